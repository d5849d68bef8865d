#include "stage_guard.h"

#include <exception>
#include <iostream>

namespace velloran {

bool run_guarded_stage(const std::string& message, const std::function<void()>& work,
                       const ErrorReporter& report, const std::string& oom_message) {
  std::string what;
  try {
    work();
    return true;
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = "unknown exception";
  }
  std::cout << message << "\n" << what << std::endl;
  const bool out_of_memory = !oom_message.empty() && what.find("CUDA out of memory") != std::string::npos;
  try {
    if (report) report(out_of_memory ? oom_message : message);
  } catch (...) {
    // The reporter belongs to the host; a failure there must not escape the render.
  }
  return false;
}

}  // namespace velloran
