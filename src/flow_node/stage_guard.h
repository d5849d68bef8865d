#pragma once
// Runs one guarded stage of a render under its fixed message.

#include <functional>
#include <string>

namespace velloran {

// Called with the message that becomes the node's error (`Op::error` on the node).
using ErrorReporter = std::function<void(const std::string&)>;

// Runs `work`. If it throws, prints `message` and, on the next line, the exception's text to standard
// output, then reports `message` through `report` (or `oom_message`, when one is given and the exception's
// text contains "CUDA out of memory"). Returns true when `work` completed. Never throws.
bool run_guarded_stage(const std::string& message, const std::function<void()>& work,
                       const ErrorReporter& report, const std::string& oom_message = std::string());

}  // namespace velloran
