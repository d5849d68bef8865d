#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace vhost {

// Sets libtorch's intra-op thread count for the whole process when a loaded plug-in brought libtorch
// in (the render host itself does not link it, so scripts without such plug-ins start fast).
// Call after the plug-ins are loaded. Returns false when libtorch is not in the process.
bool set_tensor_threads(int threads);

// The default thread count: the CPUs this process may run on. A farm node often gives a job a few cores
// of a big machine, through the CPU affinity mask (taskset, cpusets) or a CPU quota of the job's cgroup
// (containers); more threads than that only take turns on the same cores. At least 1.
int available_cpus();

// The rule behind available_cpus(): the affinity count, lowered to the quota (rounded up) when one is
// set. quota_cpus <= 0 means no quota.
int default_thread_count(int affinity_cpus, int quota_cpus);

// CPUs allowed by the cgroup CPU quotas on the way from the process's cgroup up to the root, or 0 when
// none is set. proc_self_cgroup is the text of /proc/self/cgroup; cgroup_root is where the hierarchies are
// mounted (/sys/fs/cgroup). Reads cgroup v2's cpu.max ("max 100000", "150000 100000") and cgroup v1's
// cpu.cfs_quota_us / cpu.cfs_period_us (quota -1: none); the tightest limit wins.
int cgroup_cpu_quota(const std::string& proc_self_cgroup, const std::string& cgroup_root);

// CPUs a cgroup v2 cpu.max text allows, rounded up; 0 for "max" or unreadable text.
int cpu_max_quota(const std::string& cpu_max);

// Environment variables the render host starts its tensor work with, given the current environment
// (getenv-like: nullptr when unset). Returns only the variables to change.
// - OpenMP's default wait policy spins for a while after each parallel region, which on cores shared with
//   other jobs steals their time and ours: threads wait passively (OMP_WAIT_POLICY=PASSIVE) unless the
//   user chose a policy.
// - One thread pool: the pthread build of OpenBLAS keeps a pool of its own that spins beside OpenMP's. When
//   the OpenMP build is installed (openmp_blas_dir, "" when not) it is put first on LD_LIBRARY_PATH, so
//   BLAS runs on libtorch's OpenMP threads; otherwise BLAS runs single-threaded inside libtorch's
//   parallel work (OPENBLAS_NUM_THREADS=1). A user's OPENBLAS_NUM_THREADS leaves both alone.
using EnvLookup = std::function<const char*(const char*)>;
std::vector<std::pair<std::string, std::string>> thread_environment(const EnvLookup& getenv,
                                                                    const std::string& openmp_blas_dir);

// Where Debian installs the OpenMP build of OpenBLAS, or "" when it is not installed.
std::string installed_openmp_blas_dir();

}  // namespace vhost
