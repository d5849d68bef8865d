// Box, Format and OutputContext bodies.
#include <algorithm>

#include "DDImage/Box.h"
#include "DDImage/Format.h"
#include "DDImage/Hash.h"
#include "DDImage/OutputContext.h"

namespace DD {
namespace Image {

// Disjoint boxes give an empty box, not a negative one: 0..10 with 20..30 gives x 20 and r max(20,
// 10) = 20.
void Box::intersect(const Box& b) {
  x_ = std::max(x_, b.x_);
  y_ = std::max(y_, b.y_);
  r_ = std::max(x_, std::min(r_, b.r_));
  t_ = std::max(y_, std::min(t_, b.t_));
}

void Box::merge(const Box& b) {
  // An empty box has no pixels, so its corner must not stretch the union.
  if (b.empty()) return;
  if (empty()) {
    *this = b;
    return;
  }
  x_ = std::min(x_, b.x_);
  y_ = std::min(y_, b.y_);
  r_ = std::max(r_, b.r_);
  t_ = std::max(t_, b.t_);
}

void Box::merge(int x, int y) {
  // r and t are exclusive, so this box covers exactly one pixel.
  merge(Box(x, y, x + 1, y + 1));
}

void Format::append(Hash& h) const {
  h.append(x());
  h.append(y());
  h.append(r());
  h.append(t());
  h.append(width_);
  h.append(height_);
  h.append(pa_);
}

const std::string& OutputContext::viewname() const {
  static const std::string main("main");
  return main;
}

void OutputContext::append(Hash& h) const {
  h.append(frame_);
  h.append(view_);
}

}  // namespace Image
}  // namespace DD
