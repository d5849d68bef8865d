#include "detail/plugin_file.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace vhost {
namespace detail {
namespace {

class File {
 public:
  explicit File(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    struct stat st;
    if (fd_ >= 0 && ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode))
      size_ = static_cast<unsigned long long>(st.st_size);
  }
  ~File() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0 && size_ > 0; }
  unsigned long long size() const { return size_; }
  // Reads exactly `n` bytes at `offset`, false past the end.
  bool read(unsigned long long offset, void* out, unsigned long long n) const {
    if (offset > size_ || n > size_ - offset) return false;
    return ::pread(fd_, out, n, static_cast<off_t>(offset)) == static_cast<ssize_t>(n);
  }

 private:
  int fd_ = -1;
  unsigned long long size_ = 0;
};

bool refuse(std::string* why, const std::string& text) {
  if (why) *why = text;
  return false;
}

}  // namespace

bool is_plugin_file(const std::string& path, std::string* why) {
  const File file(path);
  if (!file.ok()) return refuse(why, "not a regular file");
  Elf64_Ehdr header;
  if (!file.read(0, &header, sizeof(header)) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0)
    return refuse(why, "not a shared library");
  if (header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_type != ET_DYN ||
      header.e_phentsize != sizeof(Elf64_Phdr) || header.e_shentsize != sizeof(Elf64_Shdr))
    return refuse(why, "not a 64-bit shared library");

  // A copy cut short maps past its end; touching those pages ends the process with SIGBUS.
  for (unsigned i = 0; i < header.e_phnum; ++i) {
    Elf64_Phdr segment;
    if (!file.read(header.e_phoff + i * sizeof(segment), &segment, sizeof(segment)))
      return refuse(why, "cut short (program headers)");
    if (segment.p_type == PT_LOAD &&
        (segment.p_offset > file.size() || segment.p_filesz > file.size() - segment.p_offset))
      return refuse(why, "cut short (a segment ends past the end of the file)");
  }

  // The libraries it links, from the dynamic section and its string table.
  std::vector<Elf64_Shdr> sections(header.e_shnum);
  if (sections.empty() || !file.read(header.e_shoff, sections.data(), sections.size() * sizeof(Elf64_Shdr)))
    return refuse(why, "cut short (section headers)");
  for (const Elf64_Shdr& dynamic : sections) {
    if (dynamic.sh_type != SHT_DYNAMIC || dynamic.sh_link >= sections.size()) continue;
    const Elf64_Shdr& strings = sections[dynamic.sh_link];
    if (dynamic.sh_size > (1u << 20) || strings.sh_size > (16u << 20))
      return refuse(why, "malformed dynamic section");
    std::vector<Elf64_Dyn> entries(dynamic.sh_size / sizeof(Elf64_Dyn));
    std::vector<char> names(strings.sh_size + 1, '\0');
    if (!file.read(dynamic.sh_offset, entries.data(), entries.size() * sizeof(Elf64_Dyn)) ||
        !file.read(strings.sh_offset, names.data(), strings.sh_size))
      return refuse(why, "cut short (dynamic section)");
    for (const Elf64_Dyn& entry : entries) {
      if (entry.d_tag == DT_NULL) break;
      if (entry.d_tag != DT_NEEDED || entry.d_un.d_val >= strings.sh_size) continue;
      if (std::strncmp(names.data() + entry.d_un.d_val, "libDDImage.so", 13) == 0) return true;
    }
  }
  return refuse(why, "not a plug-in (it does not link the host library libDDImage.so)");
}

}  // namespace detail
}  // namespace vhost
