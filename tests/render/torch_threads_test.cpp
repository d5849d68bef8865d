/*
 * Checks how the thread count is chosen and how it is handed to libtorch. The count comes from the
 * CPU affinity mask, lowered to a cgroup CPU quota, which is read from sample strings and from a
 * temporary directory tree laid out like the v1 and v2 hierarchies. Further tests pin the process
 * to one CPU and work out which environment variables must change for a given OpenBLAS folder.
 */
#include "render/torch_threads.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace vhost {
namespace {

namespace fs = std::filesystem;

// The render host does not link libtorch; the thread count reaches it once a plug-in brings it in.
TEST(TensorThreads, ReachLibtorchOnceAPluginLoadedIt) {
  // Must run before the dlopen below, since the call reports false only while libtorch is absent
  // from the process.
  EXPECT_FALSE(set_tensor_threads(3));
  // RTLD_GLOBAL puts the library's symbols in the global scope, where the RTLD_DEFAULT lookup
  // below searches.
  void* torch = dlopen("libtorch_cpu.so", RTLD_NOW | RTLD_GLOBAL);
  ASSERT_NE(torch, nullptr) << dlerror();
  EXPECT_TRUE(set_tensor_threads(3));
  const auto get = reinterpret_cast<int (*)()>(dlsym(RTLD_DEFAULT, "_ZN2at15get_num_threadsEv"));
  ASSERT_NE(get, nullptr);
  EXPECT_EQ(get(), 3);
}

TEST(TensorThreads, DefaultIsTheAffinityLoweredToTheQuota) {
  struct Case {
    const char* cpu_max;
    int quota;
  };
  // The quota is the first number divided by the second, rounded up: 150000 / 100000 gives 2 and
  // 50000 / 100000 gives 1. Zero stands for no limit, which is also the result for empty,
  // malformed or negative text and for a zero period.
  for (const Case& c :
       {Case{"max 100000\n", 0}, Case{"200000 100000\n", 2}, Case{"150000 100000", 2},
        Case{"50000 100000", 1}, Case{"", 0}, Case{"garbage", 0}, Case{"-1 100000", 0}, Case{"100000 0", 0}})
    EXPECT_EQ(cpu_max_quota(c.cpu_max), c.quota) << '"' << c.cpu_max << '"';
  // A quota of 0 leaves the CPU count alone, otherwise the smaller number wins, and the result
  // does not drop below 1 even for 0 CPUs.
  EXPECT_EQ(default_thread_count(15, 0), 15);
  EXPECT_EQ(default_thread_count(15, 2), 2);
  EXPECT_EQ(default_thread_count(2, 8), 2);
  EXPECT_EQ(default_thread_count(0, 0), 1);
}

class CgroupTree : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id in the name keeps test processes running at the same time out of each other's
    // trees.
    root_ = fs::temp_directory_path() / ("velloran_cgroup_" + std::to_string(::getpid()));
    fs::remove_all(root_);
  }
  void TearDown() override { fs::remove_all(root_); }
  void write(const std::string& relative, const std::string& text) {
    const fs::path path = root_ / relative;
    fs::create_directories(path.parent_path());
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // next read. Writing the same path again replaces its content.
    std::ofstream(path) << text;
  }
  std::string root() const { return root_.string(); }
  fs::path root_;
};

TEST_F(CgroupTree, V2QuotaOfTheProcessGroupOrAnAncestorTheTightestWins) {
  write("cpu.max", "max 100000\n");
  write("farm/cpu.max", "400000 100000\n");
  write("farm/job7/cpu.max", "max 100000\n");
  // job7 itself has no limit, so its parent's 400000 / 100000 = 4 applies.
  EXPECT_EQ(cgroup_cpu_quota("0::/farm/job7\n", root()), 4);
  write("farm/job7/cpu.max", "250000 100000\n");
  // 250000 / 100000 rounds up to 3, which is tighter than the parent's 4.
  EXPECT_EQ(cgroup_cpu_quota("0::/farm/job7\n", root()), 3);
  EXPECT_EQ(cgroup_cpu_quota("0::/elsewhere\n", root()), 0);
}

TEST_F(CgroupTree, V1CfsQuotaUnderEitherMountName) {
  write("cpu,cpuacct/job/cpu.cfs_quota_us", "200000\n");
  write("cpu,cpuacct/job/cpu.cfs_period_us", "100000\n");
  const std::string proc = "12:memory:/job\n4:cpu,cpuacct:/job\n1:name=systemd:/job\n0::/job\n";
  EXPECT_EQ(cgroup_cpu_quota(proc, root()), 2);
  write("cpu,cpuacct/job/cpu.cfs_quota_us", "-1\n");
  EXPECT_EQ(cgroup_cpu_quota(proc, root()), 0);
  write("cpu/cpu.cfs_quota_us", "100000\n");
  write("cpu/cpu.cfs_period_us", "100000\n");
  // The job folder under the first mount name still says -1, no limit. The quota at the root of
  // the `cpu` mount applies to the groups below it, giving 1.
  EXPECT_EQ(cgroup_cpu_quota(proc, root()), 1);
}

TEST(TensorThreads, AvailableCpusFollowsTheAffinityMask) {
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof(all), &all), 0);
  // CPU 0 may be outside the allowed mask, so the test pins to the first CPU that is in it.
  int first = 0;
  while (!CPU_ISSET(first, &all)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
  const int pinned = available_cpus();
  // The old mask is restored before the result is checked, so a wrong count cannot leave later
  // tests pinned to one CPU.
  ASSERT_EQ(sched_setaffinity(0, sizeof(all), &all), 0);
  EXPECT_EQ(pinned, 1);
  EXPECT_LE(available_cpus(), CPU_COUNT(&all));
}

TEST(TensorThreads, OneThreadPoolThatWaitsPassivelyUnlessTheUserChose) {
  using Env = std::map<std::string, std::string>;
  const std::string omp_blas = "/usr/lib/x86_64-linux-gnu/openblas-openmp";
  struct Case {
    Env env;
    std::string blas_dir;
    Env expected;  // the variables changed
  };
  // The OpenMP folder goes in front of an existing search path, and nothing is added when the path
  // already lists it, even in second place. With no such folder OpenBLAS is held to one thread
  // instead. A thread count set by the user leaves the search path untouched.
  const Case cases[] = {
      {{}, omp_blas, {{"OMP_WAIT_POLICY", "PASSIVE"}, {"LD_LIBRARY_PATH", omp_blas}}},
      {{{"LD_LIBRARY_PATH", "/opt/lib"}},
       omp_blas,
       {{"OMP_WAIT_POLICY", "PASSIVE"}, {"LD_LIBRARY_PATH", omp_blas + ":/opt/lib"}}},
      {{{"OMP_WAIT_POLICY", "ACTIVE"}, {"LD_LIBRARY_PATH", "/a:" + omp_blas}}, omp_blas, {}},
      {{}, "", {{"OMP_WAIT_POLICY", "PASSIVE"}, {"OPENBLAS_NUM_THREADS", "1"}}},
      {{{"OPENBLAS_NUM_THREADS", "4"}}, omp_blas, {{"OMP_WAIT_POLICY", "PASSIVE"}}},
  };
  for (const Case& c : cases) {
    Env env = c.env;
    // Captures env by reference, so the second call below sees the changes applied in between.
    const EnvLookup lookup = [&](const char* name) -> const char* {
      const auto it = env.find(name);
      return it == env.end() ? nullptr : it->second.c_str();
    };
    Env changed;
    for (const auto& [name, value] : thread_environment(lookup, c.blas_dir)) changed[name] = value;
    EXPECT_EQ(changed, c.expected);
    // With the changes applied nothing is left to change: the re-executed process goes on.
    for (const auto& [name, value] : changed) env[name] = value;
    EXPECT_TRUE(thread_environment(lookup, c.blas_dir).empty());
  }
}

}  // namespace
}  // namespace vhost
