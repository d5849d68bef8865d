// An image format: width x height with a pixel aspect; the Box part is the image area inside it.
#pragma once

#include <string>

#include "DDImage/Box.h"

namespace DD {
namespace Image {

class Hash;

class Format : public Box {
 public:
  Format() : Box(0, 0, 0, 0), width_(0), height_(0), pa_(1.0) {}
  Format(int w, int h, double pa = 1.0) : Box(0, 0, w, h), width_(w), height_(h), pa_(pa) {}
  Format(int w, int h, int x, int y, int r, int t, double pa = 1.0)
      : Box(x, y, r, t), width_(w), height_(h), pa_(pa) {}

  const char* name() const { return name_.empty() ? nullptr : name_.c_str(); }
  void name(const char* n) { name_ = n ? n : ""; }
  int width() const { return width_; }
  void width(int v) { width_ = v; }
  int height() const { return height_; }
  void height(int v) { height_ = v; }
  double pixel_aspect() const { return pa_; }
  void pixel_aspect(double v) { pa_ = v; }
  void append(Hash& h) const;

  bool operator==(const Format& o) const {
    return Box::operator==(o) && width_ == o.width_ && height_ == o.height_ && pa_ == o.pa_;
  }
  bool operator!=(const Format& o) const { return !(*this == o); }

 private:
  std::string name_;
  int width_, height_;
  double pa_;
};

}  // namespace Image
}  // namespace DD
