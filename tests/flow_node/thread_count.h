#pragma once
// Sets libtorch's intra-op thread count for one test and puts the previous count back.

#include <ATen/Parallel.h>

namespace velloran::test {

class ThreadCount {
 public:
  explicit ThreadCount(int n) : previous_(at::get_num_threads()) { at::set_num_threads(n); }
  ~ThreadCount() { at::set_num_threads(previous_); }
  ThreadCount(const ThreadCount&) = delete;
  ThreadCount& operator=(const ThreadCount&) = delete;

 private:
  int previous_;
};

}  // namespace velloran::test
