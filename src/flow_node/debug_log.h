#pragma once
// Progress lines of the flow node's render, written only while the node's `debug` knob is on.

#include <torch/types.h>

#include <iostream>
#include <sstream>
#include <string>

namespace velloran {

// One flushed line on standard output per call, when enabled.
class DebugLog {
 public:
  explicit DebugLog(bool enabled) : enabled_(enabled) {}
  bool enabled() const { return enabled_; }

  template <class... Parts>
  void line(const Parts&... parts) const {
    if (!enabled_) return;
    std::ostringstream text;
    (text << ... << parts);
    std::cout << text.str() << std::endl;
  }

 private:
  bool enabled_;
};

// Tensor sizes in libtorch's printed form, for example "[1, 2, 1080, 1920]".
inline std::string sizes_text(const torch::Tensor& tensor) {
  std::ostringstream text;
  text << tensor.sizes();
  return text.str();
}

}  // namespace velloran
