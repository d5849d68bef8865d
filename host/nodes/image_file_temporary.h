// The temporary file behind an atomic write, and the cleanup a signal handler runs.
#pragma once

#include <cstddef>
#include <string>

namespace vhost {

// A new file "<final>.tmp-<pid>-<random>" beside `final`, created exclusively (O_CREAT | O_EXCL |
// O_NOFOLLOW): a name planted in a shared folder, a symlink to someone's file say, is never opened
// or written through; another name is drawn instead. While it exists the name is on a process-wide
// list that remove_temporary_files() empties, so that a process ended by a signal leaves nothing.
// The destructor removes the file unless commit() renamed it over `final`. Throws ImageFileError
// naming `final`.
class TemporaryFile {
 public:
  explicit TemporaryFile(std::string final_path);
  ~TemporaryFile();
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  const std::string& path() const { return path_; }
  // "/proc/self/fd/<n>": opens this very file, whatever its name in the folder has become since.
  std::string descriptor_path() const { return "/proc/self/fd/" + std::to_string(fd_); }
  // Writes all of `data`, failing on any short write (a full disk, a quota, a file size limit).
  void write(const void* data, size_t size);
  // Closes the file (some file systems report a full disk only there) and renames it over the
  // final name; a symlink at the final name is replaced, not followed.
  void commit();

 private:
  void discard();
  std::string final_, path_;
  int fd_ = -1;
  int slot_ = -1;
  bool committed_ = false;
};

// Removes the temporary files of writes in progress. Async-signal-safe (unlink on a fixed table),
// for a handler that ends the process in the middle of a write.
void remove_temporary_files();

}  // namespace vhost
