/*
 * Carries an atomic write from exclusive creation to the final rename, while a fixed table lets a
 * signal handler find unfinished files. The constructor claims a slot, creates the file, copies
 * its path into the slot and only then marks it ready. Calls to write() follow, then one commit();
 * without a successful commit the destructor discards the file. remove_temporary_files() goes by
 * the ready flags alone.
 */
#include "nodes/image_file_temporary.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>

#include "nodes/image_file.h"

namespace vhost {
namespace {

// The names of temporary files in existence. Plain arrays and atomics only: the signal handler
// reads them.
constexpr int kSlots = 64;
constexpr size_t kSlotBytes = 4096;
// An entry may be read only while its ready flag is set.
char g_slot_path[kSlots][kSlotBytes];
std::atomic<bool> g_slot_claimed[kSlots];  // owned by a TemporaryFile
std::atomic<bool> g_slot_ready[kSlots];    // the file exists under this complete name

[[noreturn]] void fail(const std::string& path, const std::string& message) {
  throw ImageFileError(path + ": " + message);
}

// Holds back the signals that end the process, so that creating a file and listing it (or removing
// it and unlisting it) is one step to the handler.
class SignalsHeld {
 public:
  SignalsHeld() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &set, &old_);
  }
  // Restores the caller's earlier mask, so signals that were already blocked stay blocked.
  ~SignalsHeld() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }

 private:
  sigset_t old_;
};

int claim_slot() {
  for (int i = 0; i < kSlots; ++i) {
    bool expected = false;
    if (g_slot_claimed[i].compare_exchange_strong(expected, true)) return i;
  }
  // With all slots taken the write still goes ahead, but its file is not listed for cleanup.
  return -1;
}

}  // namespace

TemporaryFile::TemporaryFile(std::string final_path) : final_(std::move(final_path)) {
  slot_ = claim_slot();
  std::random_device random;
  for (int attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
    char suffix[40];
    std::snprintf(suffix, sizeof(suffix), "%d-%08x", static_cast<int>(getpid()),
                  static_cast<unsigned>(random()));
    path_ = final_ + ".tmp-" + suffix;
    SignalsHeld held;
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    // A name that already exists leads to another draw; any other error ends the attempts at once.
    if (fd_ < 0 && errno != EEXIST) {
      const int e = errno;
      // A constructor that throws gets no destructor call, so the slot is given back here.
      if (slot_ >= 0) g_slot_claimed[slot_].store(false);
      fail(final_, std::string("cannot create a temporary file: ") + std::strerror(e));
    }
    if (fd_ >= 0 && slot_ >= 0 && path_.size() < kSlotBytes) {
      // The path is complete before the flag is set, so the handler cannot see half a name.
      std::memcpy(g_slot_path[slot_], path_.c_str(), path_.size() + 1);
      g_slot_ready[slot_].store(true);
    }
  }
  if (fd_ < 0) {
    if (slot_ >= 0) g_slot_claimed[slot_].store(false);
    fail(final_, "cannot create a temporary file: every name tried exists");
  }
}

TemporaryFile::~TemporaryFile() {
  // Discarding comes before releasing the slot, or a new owner could claim it while the old path
  // is still marked ready.
  if (!committed_) discard();
  if (slot_ >= 0) g_slot_claimed[slot_].store(false);
}

void TemporaryFile::discard() {
  SignalsHeld held;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!path_.empty()) ::unlink(path_.c_str());
  path_.clear();
  if (slot_ >= 0) g_slot_ready[slot_].store(false);
}

void TemporaryFile::write(const void* data, size_t size) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  for (size_t done = 0; done < size;) {
    const ssize_t n = ::write(fd_, bytes + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A return of 0 sets no errno, so it is reported as a full disk. The code is saved before
      // discard(), whose calls may change errno.
      const int e = n < 0 ? errno : ENOSPC;
      discard();
      fail(final_, std::string("cannot write: ") + std::strerror(e));
    }
    done += size_t(n);
  }
}

void TemporaryFile::commit() {
  const int fd = fd_;
  // Cleared before closing so that discard() cannot close the same number again after it has been
  // reused.
  fd_ = -1;
  if (::close(fd) != 0) {
    const int e = errno;
    discard();
    fail(final_, std::string("cannot write: ") + std::strerror(e));
  }
  SignalsHeld held;
  if (std::rename(path_.c_str(), final_.c_str()) != 0) {
    const int e = errno;
    discard();
    fail(final_, std::string("cannot move the finished file into place: ") + std::strerror(e));
  }
  if (slot_ >= 0) g_slot_ready[slot_].store(false);
  committed_ = true;
}

void remove_temporary_files() {
  for (int i = 0; i < kSlots; ++i) {
    if (g_slot_ready[i].load()) ::unlink(g_slot_path[i]);
  }
}

}  // namespace vhost
