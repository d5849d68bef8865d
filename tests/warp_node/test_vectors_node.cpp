/*
 * Produces a moving pattern together with the vectors that describe its motion exactly, so
 * expected values can be computed instead of stored. _validate announces the channels for the
 * current frame, and renderStripe fills the requested ones, colour from testImageValue and the
 * rest from vectorValue. Both use the same a and b, which keeps image and vectors in agreement.
 * channelName writes the layer names that vectorValue parses back, so the two patterns must change
 * together.
 */
#include "test_vectors_node.h"

#include <cmath>
#include <cstdio>
#include <string>

#include "DDImage/Knobs.h"
#include "DDImage/PlanarIop.h"

namespace velloran::testing {

using namespace DD::Image;

float testImageValue(int channel, float x, float y, float t, float a, float b) {
  // Pixel centres move by (a, b) per frame: the value at (x, y) on frame t is the pattern at the
  // point that was at (x - a t, y - b t) on frame 0.
  const float X = x + 0.5f - a * t, Y = y + 0.5f - b * t;
  // With a = 1.5 and b = -1, pixel (13, 5) on frame 2 equals pixel (10, 7) on frame 0. The
  // divisors below are periods in pixels.
  const float k = 2.0f * static_cast<float>(M_PI);
  switch (channel) {
    case 0:
      return 0.5f + 0.25f * std::sin(k * X / 23.0f) + 0.2f * std::cos(k * Y / 17.0f);
    case 1:
      return 0.5f + 0.3f * std::sin(k * (X + Y) / 29.0f);
    case 2:
      return 0.4f + 0.2f * std::cos(k * X / 13.0f) * std::sin(k * Y / 19.0f);
    default:
      return 1.0f;
  }
}

namespace {

class TestVectors : public PlanarIop {
 public:
  explicit TestVectors(Node* n) : PlanarIop(n) { inputs(0); }
  const char* Class() const override { return "WarpTestVectors"; }
  const char* node_help() const override { return "synthetic moving image with exact vectors"; }
  int minimum_inputs() const override { return 0; }
  int maximum_inputs() const override { return 0; }

  void knobs(Knob_Callback f) override {
    Int_knob(f, &width, "width");
    Int_knob(f, &height, "height");
    Float_knob(f, &a, "a");
    Float_knob(f, &b, "b");
    Int_knob(f, &first, "first");
    Int_knob(f, &last, "last");
    Bool_knob(f, &smart, "smart");
    Int_knob(f, &max_distance, "max_distance");
    Bool_knob(f, &alpha, "alpha");
    Int_knob(f, &nan_frame, "nan_frame");
  }

  // Floor rather than a plain cast, so that -0.5 belongs to frame -1 and not to 0.
  int frame() const { return static_cast<int>(std::floor(outputContext().frame())); }

  void _validate(bool) override {
    info_.setBox(Box(0, 0, width, height));
    info_.format(Format(width, height));
    info_.full_size_format(Format(width, height));
    info_.first_frame(first);
    info_.last_frame(last);
    ChannelSet c(alpha ? Mask_RGBA : Mask_RGB);
    if (!smart) {
      c += Mask_MoVec;
    } else {
      for (int d = 1; d <= max_distance; d *= 2) {
        // The channel set changes from frame to frame: with first = 1, frame 5 has distances 1, 2
        // and 4 but not 8, while frame 9 has all four.
        if (((frame() - first) % d) != 0) continue;
        for (const char* s : {"p_u", "p_v", "n_u", "n_v"}) c += getChannel(channelName(d, s).c_str());
      }
    }
    info_.channels(c);
  }

  static std::string channelName(int d, const char* suffix) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "smartvector_f%02d_v01.%s", d, suffix);
    return buf;
  }

  float vectorValue(Channel z) const {
    switch (z) {
      case Chan_U:
        return a;
      case Chan_V:
        return b;
      case Chan_Backward_U:
        return -a;
      case Chan_Backward_V:
        return -b;
      default:
        break;
    }
    const std::string name = getName(z) ? getName(z) : "";
    int d = 0;
    char which = 0, comp = 0;
    // All three fields must match, otherwise the channel is filled with 0.
    // "smartvector_f04_v01.p_u" gives d = 4, 'p' and 'u', so a = 1.5 yields -6, and n_u yields 6.
    if (std::sscanf(name.c_str(), "smartvector_f%d_v01.%c_%c", &d, &which, &comp) != 3) return 0.0f;
    const float motion = (comp == 'u' ? a : b) * static_cast<float>(d);
    return which == 'p' ? -motion : motion;  // negated forward and negated backward motion
  }

  void renderStripe(ImagePlane& plane) override {
    plane.makeWritable();
    const Box box = plane.bounds();
    const float t = static_cast<float>(outputContext().frame());
    for (Channel z : plane.channels()) {
      const int comp = plane.chanNo(z);
      const bool colour = z >= Chan_Red && z <= Chan_Alpha;
      // Worked out once per channel, since it does not depend on the pixel. On nan_frame only the
      // vectors turn to NaN; the colour stays valid.
      const float constant = colour ? 0.0f : (frame() == nan_frame ? NAN : vectorValue(z));
      for (int y = box.y(); y < box.t(); ++y)
        for (int x = box.x(); x < box.r(); ++x)
          plane.writableAt(x, y, comp) =
              colour ? testImageValue(z - Chan_Red, static_cast<float>(x), static_cast<float>(y), t, a, b)
                     : constant;
    }
  }

  int width = 48, height = 32;
  float a = 1.5f, b = -1.0f;
  int first = 1, last = 40;
  bool smart = false;
  int max_distance = 8;
  bool alpha = true;
  int nan_frame = -999;  // frame whose vectors are NaN
};

Op* build(Node* n) {
  return new TestVectors(n);
}

}  // namespace

void registerTestVectorsNode() {
  // A function-local static is constructed on the first call only, so repeated calls register the
  // class once.
  static Op::Description description("WarpTestVectors", nullptr, build);
  (void)description;
}

}  // namespace velloran::testing
