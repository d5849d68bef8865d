#include "flow_node/side_by_side.h"

#include <ATen/Parallel.h>
#include <ATen/ThreadLocalState.h>

#include <exception>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>

namespace velloran {
namespace {

// libtorch keeps the intra-op count per thread, and a new thread adopts the process-wide count at its first
// tensor operation. Setting that count and starting the second thread happen under one lock, so that two
// side-by-side runs at once (nested ones, or two nodes) never hand a new thread the other's count.
std::mutex& start_lock() {
  static std::mutex lock;
  return lock;
}

// Puts the calling thread's intra-op count back, also when a pass throws.
class ThreadCountRestore {
 public:
  explicit ThreadCountRestore(int threads) : threads_(threads) {}
  ~ThreadCountRestore() {
    const std::lock_guard<std::mutex> hold(start_lock());
    at::set_num_threads(threads_);
  }
  ThreadCountRestore(const ThreadCountRestore&) = delete;
  ThreadCountRestore& operator=(const ThreadCountRestore&) = delete;

 private:
  int threads_;
};

}  // namespace

void run_side_by_side(const std::function<void()>& here, const std::function<void()>& there) {
  auto in_turn = [&] {
    here();
    there();
  };
  const int total = at::get_num_threads();
  if (total < 2) return in_turn();
  ThreadCountRestore restore(total);
  const at::ThreadLocalState state;
  std::exception_ptr there_error;
  std::promise<void> adopted;
  std::thread second;
  {
    const std::lock_guard<std::mutex> hold(start_lock());
    at::set_num_threads(total / 2);
    try {
      second = std::thread([&] {
        at::ThreadLocalStateGuard guard(state);
        at::init_num_threads();
        adopted.set_value();
        try {
          there();
        } catch (...) {
          there_error = std::current_exception();
        }
      });
    } catch (const std::system_error&) {
      // No thread to be had (a process or container limit): the same work, in turn, on all the threads.
      at::set_num_threads(total);
    }
    if (second.joinable()) adopted.get_future().wait();
  }
  if (!second.joinable()) return in_turn();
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
