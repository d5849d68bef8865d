#include "flow_node/side_by_side.h"

#include <ATen/Parallel.h>
#include <ATen/ThreadLocalState.h>

#include <exception>
#include <thread>

namespace velloran {
namespace {

// Puts the process's intra-op count back, also when a pass throws.
class ThreadCountRestore {
 public:
  explicit ThreadCountRestore(int threads) : threads_(threads) {}
  ~ThreadCountRestore() { at::set_num_threads(threads_); }
  ThreadCountRestore(const ThreadCountRestore&) = delete;
  ThreadCountRestore& operator=(const ThreadCountRestore&) = delete;

 private:
  int threads_;
};

}  // namespace

void run_side_by_side(const std::function<void()>& here, const std::function<void()>& there) {
  const int total = at::get_num_threads();
  if (total < 2) {
    here();
    there();
    return;
  }
  ThreadCountRestore restore(total);
  // Sets this thread's team and the count that a new thread's first tensor operation adopts; the second
  // thread adopts it at once, before any of its work, so that no kernel it runs sees the default team size.
  at::set_num_threads(total / 2);
  const at::ThreadLocalState state;
  std::exception_ptr there_error;
  std::thread second([&] {
    at::ThreadLocalStateGuard guard(state);
    at::init_num_threads();
    try {
      there();
    } catch (...) {
      there_error = std::current_exception();
    }
  });
  std::exception_ptr here_error;
  try {
    here();
  } catch (...) {
    here_error = std::current_exception();
  }
  second.join();
  if (here_error) std::rethrow_exception(here_error);
  if (there_error) std::rethrow_exception(there_error);
}

}  // namespace velloran
