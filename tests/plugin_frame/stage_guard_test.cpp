// The stage guard: which message a failing stage reports and prints, and that nothing escapes it.

#include "plugin_frame/stage_guard.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace velloran {
namespace {

// One stage run with everything the guard should do about it: what the reporter receives, what
// standard output shows and what the call returns.
struct GuardCase {
  const char* label;
  std::function<void()> work;
  // An empty text means the stage has no out-of-memory variant, so the fixed message is reported
  // instead.
  std::string oom_message;
  bool completed;
  std::string reported;  // empty: nothing reported
  std::string printed;
};

// The reporter gets one short message, while standard output gets the fixed message followed by
// the exception's own text. Running out of memory is recognised by that text, since those rows
// throw the same std::runtime_error as the shape mismatch, and it changes only the reported
// message. A UserError replaces the fixed message in both places.
TEST(StageGuard, ReportsTheFixedMessageOrItsVariants) {
  const std::string fixed = "Error during image patch processing";
  const std::string oom = "Error during image patch processing (out of GPU memory)";
  const std::vector<GuardCase> cases = {
      {"completed", [] {}, oom, true, "", ""},
      {"library error", [] { throw std::runtime_error("shape mismatch"); }, oom, false, fixed,
       fixed + "\nshape mismatch\n"},
      {"out of memory", [] { throw std::runtime_error("CUDA out of memory. Tried to allocate 2.00 GiB"); },
       oom, false, oom, fixed + "\nCUDA out of memory. Tried to allocate 2.00 GiB\n"},
      {"out of memory, no variant", [] { throw std::runtime_error("CUDA out of memory."); }, "", false, fixed,
       fixed + "\nCUDA out of memory.\n"},
      {"not a std::exception", [] { throw 42; }, oom, false, fixed, fixed + "\nunknown exception\n"},
      {"user error", [] { throw UserError("process scale must lie between 0 and 16"); }, oom, false,
       "process scale must lie between 0 and 16", "process scale must lie between 0 and 16\n"},
  };
  for (const GuardCase& c : cases) {
    SCOPED_TRACE(c.label);
    // A list and not a single string, so a message reported twice would fail the comparison.
    std::vector<std::string> reports;
    testing::internal::CaptureStdout();
    const bool completed = run_guarded_stage(
        fixed, c.work, [&](const std::string& m) { reports.push_back(m); }, c.oom_message);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed);
    EXPECT_EQ(completed, c.completed);
    if (c.reported.empty()) {
      EXPECT_TRUE(reports.empty());
    } else {
      EXPECT_EQ(reports, std::vector<std::string>{c.reported});
    }
  }
}

// The third field of StageMessages is the prefix. It marks the console line with the node's name,
// while the reporter must receive the bare text.
TEST(StageGuard, PrefixesAUserErrorOnlyOnStandardOutput) {
  std::string reported;
  testing::internal::CaptureStdout();
  const bool completed = run_guarded_stage(
      StageMessages{"Error while warping this frame.", "", "VelloranWarp: "},
      [] { throw UserError("the reference frame has no vectors"); },
      [&](const std::string& m) { reported = m; });
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "VelloranWarp: the reference frame has no vectors\n");
  EXPECT_FALSE(completed);
  EXPECT_EQ(reported, "the reference frame has no vectors");
}

TEST(StageGuard, NeverThrowsEvenWhenTheReporterDoes) {
  testing::internal::CaptureStdout();
  // Starts true so that the later check proves the guard returned false; an exception escaping the
  // call would leave it true.
  bool completed = true;
  EXPECT_NO_THROW(completed = run_guarded_stage(
                      "Error during color space handling", [] { throw std::runtime_error("bad"); },
                      [](const std::string&) { throw std::runtime_error("host failure"); }));
  // The text is dropped, but the call is still needed: GoogleTest allows one standard output
  // capture at a time, and another starts below.
  testing::internal::GetCapturedStdout();
  EXPECT_FALSE(completed);
  // Without a reporter the failure is still printed and returned.
  testing::internal::CaptureStdout();
  EXPECT_FALSE(run_guarded_stage(
      "Error during color space handling", [] { throw std::runtime_error("x"); }, ErrorReporter()));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Error during color space handling\nx\n");
}

}  // namespace
}  // namespace velloran
