#include "render/huge_pages.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace vhost {

std::string huge_page_tunables(const char* tunables, const char* opt_out, const std::string& thp_mode) {
  if (opt_out && std::strcmp(opt_out, "0") == 0) return {};
  const std::string current = tunables ? tunables : "";
  if (current.find("glibc.malloc.hugetlb") != std::string::npos) return {};
  // The kernel marks the active mode with brackets: "always [madvise] never".
  if (thp_mode.find("[always]") == std::string::npos && thp_mode.find("[madvise]") == std::string::npos)
    return {};
  return current.empty() ? "glibc.malloc.hugetlb=1" : current + ":glibc.malloc.hugetlb=1";
}

void reexec_with_huge_pages(char** argv) {
  std::ifstream file("/sys/kernel/mm/transparent_hugepage/enabled");
  std::stringstream mode;
  mode << file.rdbuf();
  const std::string tunables =
      huge_page_tunables(std::getenv("GLIBC_TUNABLES"), std::getenv("VELLORAN_HUGE_PAGES"), mode.str());
  if (tunables.empty()) return;
  setenv("GLIBC_TUNABLES", tunables.c_str(), 1);
  execv("/proc/self/exe", argv);
  // exec failed: go on without huge pages; the tunable stays set, so nothing re-executes later.
}

}  // namespace vhost
