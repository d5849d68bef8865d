/*
 * Works out how many threads tensor work should use and passes a count on to libtorch when it is
 * loaded. available_cpus counts the CPUs of the affinity mask and lowers that to the tightest
 * quota cgroup_cpu_quota finds between the process's group and the root. Among the quota helpers 0
 * means no limit, so a missing or malformed file restricts nothing. thread_environment returns its
 * changes as name and value pairs and leaves applying them to the caller.
 */
#include "render/torch_threads.h"

#include <dlfcn.h>
#include <sched.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace vhost {

bool set_tensor_threads(int threads) {
  // at::set_num_threads(int), looked up in the global scope the plug-ins were loaded into.
  using SetThreads = void (*)(int);
  const auto set = reinterpret_cast<SetThreads>(dlsym(RTLD_DEFAULT, "_ZN2at15set_num_threadsEi"));
  if (!set) return false;
  set(threads);
  return true;
}

namespace {

bool read_text(const std::string& path, std::string& text) {
  std::ifstream file(path);
  if (!file) return false;
  std::stringstream content;
  content << file.rdbuf();
  text = content.str();
  return true;
}

int ceil_ratio(long long quota, long long period) {
  if (quota <= 0 || period <= 0) return 0;
  // Rounds up so that a part of a CPU counts as one: 150000 over 100000 becomes 249999 / 100000,
  // which is 2.
  return static_cast<int>((quota + period - 1) / period);
}

// A plain minimum would let "no limit" win as the smallest number, so non-positive values are
// sorted out first: 0 and 4 give 4, 2 and 4 give 2.
int tighter(int a, int b) {
  if (a <= 0) return b;
  if (b <= 0) return a;
  return std::min(a, b);
}

// The cgroup path and its ancestors, deepest first: "/a/b" -> "/a/b", "/a", "".
std::vector<std::string> path_and_ancestors(std::string path) {
  std::vector<std::string> out;
  while (!path.empty() && path.back() == '/') path.pop_back();
  for (;;) {
    out.push_back(path);
    const size_t slash = path.rfind('/');
    // The empty string stands for the hierarchy's root and ends the list. A path of "/" loses its
    // slash above and yields just that entry.
    if (slash == std::string::npos || path.empty()) break;
    path.erase(slash);
  }
  return out;
}

// An unlimited group holds -1 as its quota, which ceil_ratio turns into 0. The end pointer tells
// text without digits from a real zero.
int cgroup_v1_quota(const std::string& dir) {
  std::string quota_text, period_text;
  if (!read_text(dir + "/cpu.cfs_quota_us", quota_text) ||
      !read_text(dir + "/cpu.cfs_period_us", period_text))
    return 0;
  char* end = nullptr;
  const long long quota = std::strtoll(quota_text.c_str(), &end, 10);
  if (end == quota_text.c_str()) return 0;
  const long long period = std::strtoll(period_text.c_str(), &end, 10);
  if (end == period_text.c_str()) return 0;
  return ceil_ratio(quota, period);
}

}  // namespace

int cpu_max_quota(const std::string& cpu_max) {
  std::istringstream in(cpu_max);
  std::string quota;
  long long period = 0;
  // The quota is read as a word first because it may be "max"; a text without a period fails the
  // extraction and counts as no limit.
  if (!(in >> quota >> period) || quota == "max") return 0;
  char* end = nullptr;
  const long long q = std::strtoll(quota.c_str(), &end, 10);
  if (end == quota.c_str() || *end != '\0') return 0;
  return ceil_ratio(q, period);
}

int cgroup_cpu_quota(const std::string& proc_self_cgroup, const std::string& cgroup_root) {
  int limit = 0;
  std::istringstream lines(proc_self_cgroup);
  std::string line;
  while (std::getline(lines, line)) {
    // "hierarchy-id:controllers:path"; cgroup v2 has id 0 and no controllers.
    const size_t first = line.find(':');
    const size_t second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    // Only the first two colons separate fields, so a colon inside the cgroup's own path is kept.
    const std::string path = line.substr(second + 1);
    if (controllers.empty()) {
      for (const std::string& dir : path_and_ancestors(path)) {
        std::string text;
        // A parent's quota also binds its children, so a group allowed 4 CPUs under a parent
        // allowed 2 comes out as 2.
        if (read_text(cgroup_root + dir + "/cpu.max", text)) limit = tighter(limit, cpu_max_quota(text));
      }
      continue;
    }
    std::istringstream names(controllers);
    std::string name;
    // Compares whole names, so "cpuset" or "cpuacct" alone does not select the line.
    bool cpu = false;
    while (std::getline(names, name, ',')) cpu = cpu || name == "cpu";
    if (!cpu) continue;
    // Mounted as "cpu" or as the joint "cpu,cpuacct" (often both, one a link to the other).
    for (const std::string& mount : {controllers, std::string("cpu")}) {
      for (const std::string& dir : path_and_ancestors(path))
        limit = tighter(limit, cgroup_v1_quota(cgroup_root + "/" + mount + dir));
    }
  }
  return limit;
}

int default_thread_count(int affinity_cpus, int quota_cpus) {
  const int cpus = std::max(1, affinity_cpus);
  return quota_cpus > 0 ? std::min(cpus, quota_cpus) : cpus;
}

int available_cpus() {
  int affinity = 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) affinity = CPU_COUNT(&set);
  // Covers a failed affinity call, as on machines with more CPUs than cpu_set_t holds.
  // hardware_concurrency may itself return 0, which default_thread_count raises to 1.
  if (affinity <= 0) affinity = static_cast<int>(std::thread::hardware_concurrency());
  std::string cgroups;
  const int quota = read_text("/proc/self/cgroup", cgroups) ? cgroup_cpu_quota(cgroups, "/sys/fs/cgroup") : 0;
  return default_thread_count(affinity, quota);
}

std::vector<std::pair<std::string, std::string>> thread_environment(const EnvLookup& getenv,
                                                                    const std::string& openmp_blas_dir) {
  std::vector<std::pair<std::string, std::string>> changes;
  const char* policy = getenv("OMP_WAIT_POLICY");
  if (!policy || !*policy) changes.emplace_back("OMP_WAIT_POLICY", "PASSIVE");
  // Being set is enough here, even to an empty value, whereas an empty OMP_WAIT_POLICY above
  // counts as unset.
  if (getenv("OPENBLAS_NUM_THREADS")) return changes;
  if (openmp_blas_dir.empty()) {
    changes.emplace_back("OPENBLAS_NUM_THREADS", "1");
    return changes;
  }
  const char* path = getenv("LD_LIBRARY_PATH");
  const std::string current = path ? path : "";
  // The added colons let one search match a whole entry at the start, middle or end; a folder
  // whose name merely begins the same is not taken for it.
  const std::string entries = ":" + current + ":";
  if (entries.find(":" + openmp_blas_dir + ":") == std::string::npos)
    changes.emplace_back("LD_LIBRARY_PATH",
                         current.empty() ? openmp_blas_dir : openmp_blas_dir + ":" + current);
  return changes;
}

std::string installed_openmp_blas_dir() {
  // Debian's multiarch folder of the libopenblas0-openmp package.
  const std::string dir = "/usr/lib/x86_64-linux-gnu/openblas-openmp";
  return std::ifstream(dir + "/libopenblas.so.0").good() ? dir : std::string();
}

}  // namespace vhost
