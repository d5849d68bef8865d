#pragma once
// Progress lines of a render, written only while the node's `debug` knob is on. Both nodes log through this.

#include <torch/types.h>

#include <iostream>
#include <ostream>
#include <sstream>
#include <string>

namespace velloran {

// One flushed line per call on the log's stream; nothing at all when disabled. Each line is composed first
// and written in one piece, so that lines of renders on other threads do not interleave mid-line.
class DebugLog {
 public:
  // Logs to standard output when `enabled` (the node's debug knob).
  explicit DebugLog(bool enabled) : out_(enabled ? &std::cout : nullptr) {}
  // Logs to `out`; null disables the log.
  explicit DebugLog(std::ostream* out) : out_(out) {}

  bool enabled() const { return out_ != nullptr; }

  template <class... Parts>
  void line(const Parts&... parts) const {
    if (!out_) return;
    std::ostringstream text;
    (text << ... << parts);
    *out_ << text.str() << std::endl;
  }

 private:
  std::ostream* out_;
};

// Tensor sizes in libtorch's printed form, for example "[1, 2, 1080, 1920]".
inline std::string sizes_text(const torch::Tensor& tensor) {
  std::ostringstream text;
  text << tensor.sizes();
  return text.str();
}

}  // namespace velloran
