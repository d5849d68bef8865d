/*
 * Restarts the program with environment settings that are only read at start-up, and does nothing
 * once no setting needs changing.
 */
#include "render/huge_pages.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>
#include <vector>

#include "render/torch_threads.h"

namespace vhost {

std::string huge_page_tunables(const char* tunables, const char* opt_out, const std::string& thp_mode) {
  if (opt_out && std::strcmp(opt_out, "0") == 0) return {};
  const std::string current = tunables ? tunables : "";
  // Any existing value counts, even one that turns the feature off; this also ends the cycle after
  // one restart.
  if (current.find("glibc.malloc.hugetlb") != std::string::npos) return {};
  // The kernel marks the active mode with brackets: "always [madvise] never".
  if (thp_mode.find("[always]") == std::string::npos && thp_mode.find("[madvise]") == std::string::npos)
    return {};
  // Tunables are separated by colons, so the user's own entries are kept.
  return current.empty() ? "glibc.malloc.hugetlb=1" : current + ":glibc.malloc.hugetlb=1";
}

void reexec_with_render_environment(char** argv) {
  // If the file cannot be read the mode stays empty, no bracketed word is found and the tunable is
  // not added.
  std::ifstream file("/sys/kernel/mm/transparent_hugepage/enabled");
  std::stringstream mode;
  mode << file.rdbuf();
  std::vector<std::pair<std::string, std::string>> changes =
      thread_environment([](const char* name) { return static_cast<const char*>(std::getenv(name)); },
                         installed_openmp_blas_dir());
  const std::string tunables =
      huge_page_tunables(std::getenv("GLIBC_TUNABLES"), std::getenv("VELLORAN_HUGE_PAGES"), mode.str());
  if (!tunables.empty()) changes.emplace_back("GLIBC_TUNABLES", tunables);
  if (changes.empty()) return;
  // Overwriting loses no tunables, since the new value begins with the old one. This must precede
  // execv, which passes on the current environment.
  for (const auto& [name, value] : changes) setenv(name.c_str(), value.c_str(), 1);
  execv("/proc/self/exe", argv);
  // exec failed: go on as is; the variables stay set, so nothing re-executes later.
}

}  // namespace vhost
