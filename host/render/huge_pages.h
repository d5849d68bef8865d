#pragma once

#include <string>

namespace vhost {

// Network inference allocates and frees buffers of hundreds of megabytes per frame (feature maps, the
// correlation volume). glibc hands each one to mmap, and faulting it in 4 KB pages costs more than the
// arithmetic: a 1504 x 1080 RAFT pair took 25 s with plain pages and 9 s with transparent huge pages.
// glibc only reads its tunables at start-up, so the render host re-executes itself once with
// glibc.malloc.hugetlb=1 added. VELLORAN_HUGE_PAGES=0 turns this off.

// The GLIBC_TUNABLES value to re-execute with, or "" when no re-execution is wanted: the tunable is
// already set (also by a previous re-execution), the user opted out, or the kernel has transparent huge
// pages disabled (thp_mode is the content of /sys/kernel/mm/transparent_hugepage/enabled).
std::string huge_page_tunables(const char* tunables, const char* opt_out, const std::string& thp_mode);

// Re-executes the running program once with the environment its tensor work needs: huge-page
// allocations when huge_page_tunables asks for them, and the thread settings of thread_environment
// (torch_threads.h), which the OpenMP runtime, loaded with the program, only reads at start-up.
// Returns only when no re-execution happened (nothing to change, or exec failed: the render then runs
// as is). The re-executed process finds everything set and goes on.
void reexec_with_render_environment(char** argv);

}  // namespace vhost
