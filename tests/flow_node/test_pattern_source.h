/*
 * Produces an image whose pixels follow from a formula, so a test can predict what a downstream
 * node reads. The static value() holds the pattern without any motion, and renderStripe samples it
 * at a position moved back by shift times frame. _validate publishes box, format, channels and
 * frame range from the knobs before pixels are asked for. Both take the frame from the op's output
 * context.
 */
#pragma once
// A source node for the node tests: a smooth RGBA pattern that moves by (shift_x, shift_y) pixels per frame,
// optionally NaN on one frame or with a bounding box that grows from a given frame on.

#include <cmath>
#include <limits>

#include "DDImage/Knobs.h"
#include "DDImage/PlanarIop.h"

namespace velloran::test {

class TestPatternSource : public DD::Image::PlanarIop {
 public:
  explicit TestPatternSource(Node* node) : PlanarIop(node) { inputs(0); }
  const char* Class() const override { return "VelloranTestPattern"; }
  const char* node_help() const override { return "moving test pattern"; }
  int minimum_inputs() const override { return 0; }
  int maximum_inputs() const override { return 0; }
  PackedPreference packedPreference() const override { return ePackedPreferenceUnpacked; }

  void knobs(DD::Image::Knob_Callback f) override {
    DD::Image::Int_knob(f, &width_, "width");
    DD::Image::Int_knob(f, &height_, "height");
    DD::Image::Float_knob(f, &shift_x_, "shift_x");
    DD::Image::Float_knob(f, &shift_y_, "shift_y");
    DD::Image::Float_knob(f, &pixel_aspect_, "pixel_aspect");
    DD::Image::Int_knob(f, &grow_from_, "grow_from");
    DD::Image::Int_knob(f, &nan_frame_, "nan_frame");
    DD::Image::Int_knob(f, &first_, "first");
  }

  // Value of channel `c` (0 red .. 3 alpha) at pixel (x, y) of frame `frame`.
  static float value(int c, double x, double y) {
    switch (c) {
      case 0:
        return static_cast<float>(0.5 + 0.4 * std::sin(0.3 * x + 0.2 * y));
      case 1:
        return static_cast<float>(0.5 + 0.4 * std::cos(0.25 * x - 0.15 * y));
      case 2:
        return static_cast<float>(0.25 + 0.001 * x);
      default:
        return 1.0f;
    }
  }

 protected:
  void _validate(bool) override {
    const int frame = static_cast<int>(outputContext().frame());
    // Only the bounding box gains the 2 columns; the format below keeps the plain width.
    const int grow = frame >= grow_from_ ? 2 : 0;
    info_ = DD::Image::IopInfo();
    info_.setBox(DD::Image::Box(0, 0, width_ + grow, height_));
    DD::Image::Format f(width_, height_, pixel_aspect_);
    info_.format(f);
    info_.full_size_format(f);
    info_.channels(DD::Image::Mask_RGBA);
    info_.setFirstLastFrame(first_, first_ + 100);
  }

  void renderStripe(DD::Image::ImagePlane& plane) override {
    const double frame = outputContext().frame();
    const DD::Image::Box& b = plane.bounds();
    const bool nan = static_cast<int>(frame) == nan_frame_;
    for (DD::Image::Channel z : plane.channels()) {
      // Channel numbers start at 1 for red, so red becomes 0 and alpha 3. Channels past alpha are
      // filled with 0.
      const int c = static_cast<int>(z) - 1;
      const int zi = plane.chanNo(z);
      for (int y = b.y(); y < b.t(); ++y) {
        for (int x = b.x(); x < b.r(); ++x) {
          // With shift_x 1.5 at frame 4, pixel 10 reads the pattern at 10 - 6 = 4, so the picture
          // moves towards larger x.
          float v = c < 4 ? value(c, x - shift_x_ * frame, y - shift_y_ * frame) : 0.0f;
          if (nan && x == 3 && y == 3) v = std::numeric_limits<float>::quiet_NaN();
          plane.writableAt(x, y, zi) = v;
        }
      }
    }
  }

 private:
  int width_ = 40;
  int height_ = 24;
  float shift_x_ = 0.0f;
  float shift_y_ = 0.0f;
  float pixel_aspect_ = 1.0f;
  // This default and the one for nan_frame_ lie far from the frames the tests use, which keeps
  // both special cases off.
  int grow_from_ = 1000000;
  int nan_frame_ = -1000000;
  int first_ = 1;
};

}  // namespace velloran::test
