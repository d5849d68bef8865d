/*
 * Runs a render stage and turns whatever it throws into console output, a reported error and a
 * false result. The text is printed before it is reported, so the details reach the console even
 * if the reporter fails.
 */
#include "plugin_frame/stage_guard.h"

#include <exception>
#include <iostream>

namespace velloran {

namespace {

constexpr const char* out_of_memory_marker = "CUDA out of memory";

void report_safely(const ErrorReporter& report, const std::string& text) {
  try {
    // An empty reporter is allowed and is skipped.
    if (report) report(text);
  } catch (...) {
    // The reporter belongs to the host; a failure there must not escape the render.
  }
}

}  // namespace

bool run_guarded_stage(const StageMessages& messages, const std::function<void()>& work,
                       const ErrorReporter& report) {
  std::string what;
  try {
    work();
    return true;
  } catch (const UserError& e) {
    // This handler must stay ahead of the `std::exception` one, which would also catch a UserError
    // and replace its text with the fixed message.
    std::cout << messages.user_log_prefix << e.what() << std::endl;
    report_safely(report, e.what());
    return false;
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = "unknown exception";
  }
  std::cout << messages.message << "\n" << what << std::endl;
  // An empty variant turns the out-of-memory check off.
  const bool out_of_memory =
      !messages.oom_message.empty() && what.find(out_of_memory_marker) != std::string::npos;
  report_safely(report, out_of_memory ? messages.oom_message : messages.message);
  return false;
}

bool run_guarded_stage(const std::string& message, const std::function<void()>& work,
                       const ErrorReporter& report, const std::string& oom_message) {
  return run_guarded_stage(StageMessages{message, oom_message, std::string()}, work, report);
}

}  // namespace velloran
