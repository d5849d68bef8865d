/*
 * Pins down what run_side_by_side does with its two callables. With several intra-op threads the
 * first stays on the calling thread while the second runs on another, each with half the threads;
 * with one thread they run in turn on the caller. Results come back through locals captured by
 * reference, which relies on the call not returning before both sides have ended. A ThreadCount
 * guard fixes the count in each test.
 */
#include "flow_node/side_by_side.h"

#include <ATen/Parallel.h>
#include <gtest/gtest.h>
#include <torch/torch.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include "thread_count.h"

namespace velloran {
namespace {

using test::ThreadCount;

struct Seen {
  std::thread::id thread;
  int threads = 0;
  // Starts as true so that a side which never ran fails the check for disabled gradients.
  bool grad = true;
};

Seen look() {
  return {std::this_thread::get_id(), at::get_num_threads(), at::GradMode::is_enabled()};
}

TEST(SideBySide, RunsAtOnceOnHalfTheThreadsUnderTheCallersGradMode) {
  // The odd total pins the rounding: 5 / 2 gives each side 2 threads.
  for (int total : {2, 5}) {
    ThreadCount count(total);
    torch::NoGradGuard no_grad;
    // Each side waits for the other, so this passes only when they really overlap (and fails, not hangs,
    // when they do not).
    std::promise<void> here_started, there_started;
    Seen here, there;
    bool met_here = false, met_there = false;
    run_side_by_side(
        [&] {
          here = look();
          here_started.set_value();
          met_here =
              there_started.get_future().wait_for(std::chrono::seconds(10)) == std::future_status::ready;
        },
        [&] {
          there = look();
          there_started.set_value();
          met_there =
              here_started.get_future().wait_for(std::chrono::seconds(10)) == std::future_status::ready;
        });
    SCOPED_TRACE(total);
    EXPECT_TRUE(met_here && met_there);
    EXPECT_EQ(here.thread, std::this_thread::get_id());
    EXPECT_NE(there.thread, here.thread);
    EXPECT_EQ(here.threads, total / 2);
    EXPECT_EQ(there.threads, total / 2);
    EXPECT_FALSE(here.grad);
    EXPECT_FALSE(there.grad);
    EXPECT_EQ(at::get_num_threads(), total);
  }
}

TEST(SideBySide, AFailureWaitsForTheOtherSideAndRestoresTheThreadCount) {
  ThreadCount count(2);
  struct Case {
    bool here_throws, there_throws;
    const char* message;
  };
  // When both sides throw, the first callable's exception is the one that must come out.
  for (const Case& c : {Case{true, false, "here"}, Case{false, true, "there"}, Case{true, true, "here"}}) {
    bool there_finished = false;
    try {
      run_side_by_side(
          [&] {
            if (c.here_throws) throw std::runtime_error("here");
          },
          [&] {
            // The delay lets the first side throw early, so there_finished is true only if the
            // call waited for this side.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            there_finished = true;
            if (c.there_throws) throw std::runtime_error("there");
          });
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
    EXPECT_TRUE(there_finished);
    EXPECT_EQ(at::get_num_threads(), 2);
  }
}

TEST(SideBySide, OneThreadRunsBothInTurnOnTheCallingThread) {
  ThreadCount count(1);
  std::thread::id here, there;
  int order = 0, here_at = 0, there_at = 0;
  run_side_by_side([&] { here = std::this_thread::get_id(), here_at = ++order; },
                   [&] { there = std::this_thread::get_id(), there_at = ++order; });
  EXPECT_EQ(here, std::this_thread::get_id());
  EXPECT_EQ(there, here);
  EXPECT_EQ(here_at, 1);
  EXPECT_EQ(there_at, 2);
}

}  // namespace
}  // namespace velloran
