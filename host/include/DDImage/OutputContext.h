// Where an op renders: the frame (fractional frames are allowed) and the view.
#pragma once

#include <string>

namespace DD {
namespace Image {

// A small value type pairing a frame with a view; equality and ordering use both fields.
class Hash;

class OutputContext {
 public:
  OutputContext() : frame_(0.0), view_(1) {}

  double frame() const { return frame_; }
  void setFrame(double v) { frame_ = v; }
  void frame(double v) { frame_ = v; }
  int view() const { return view_; }
  void setView(int v) { view_ = v; }
  const std::string& viewname() const;
  static int viewcount() { return 1; }
  float scale_x() const { return 1.0f; }
  float scale_y() const { return 1.0f; }
  void append(Hash& h) const;

  // Frames compare exactly, with no tolerance: 1.0 and 1.001 are different contexts.
  bool operator==(const OutputContext& o) const { return frame_ == o.frame_ && view_ == o.view_; }
  bool operator!=(const OutputContext& o) const { return !(*this == o); }
  // Frame decides first and view breaks ties: frame 1.0 view 2 sorts before frame 1.5 view 1, but
  // after frame 1.0 view 1.
  bool operator<(const OutputContext& o) const {
    return frame_ < o.frame_ || (frame_ == o.frame_ && view_ < o.view_);
  }

 private:
  double frame_;
  int view_;
};

}  // namespace Image
}  // namespace DD
