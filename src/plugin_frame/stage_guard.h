#pragma once
// The one error boundary of a render: runs a stage under its fixed message, so that no exception crosses
// from the tensor work into the host.

#include <functional>
#include <stdexcept>
#include <string>

namespace velloran {

// Called with the message that becomes the node's error (`Op::error` on the node).
using ErrorReporter = std::function<void(const std::string&)>;

// Bad input the user can fix (a knob value, a missing input). Its own text is the node's error instead of
// the stage's fixed message, because that text tells the user what to change.
class UserError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What a guarded stage reports when it fails.
struct StageMessages {
  std::string message;      // the fixed message of the stage
  std::string oom_message;  // used instead when the exception's text holds "CUDA out of memory"; empty: none
  std::string user_log_prefix;  // put before a UserError's text on standard output, e.g. the node's name
};

// Runs `work`. If it throws, prints the stage's message and, on the next line, the exception's text to
// standard output, then reports the message through `report` (the out-of-memory variant when one is given
// and the text contains "CUDA out of memory"). A UserError prints `user_log_prefix` and its text on one line
// and reports its text. Returns true when `work` completed. Never throws, not even when `report` does.
bool run_guarded_stage(const StageMessages& messages, const std::function<void()>& work,
                       const ErrorReporter& report);

// The same with a fixed message and an optional out-of-memory variant.
bool run_guarded_stage(const std::string& message, const std::function<void()>& work,
                       const ErrorReporter& report, const std::string& oom_message = std::string());

}  // namespace velloran
