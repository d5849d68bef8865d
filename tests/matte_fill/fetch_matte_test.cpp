// fetchMatte through the host stand-in: a source op outside any graph delivers the matte's alpha.
#include "matte_fill/fetch_matte.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "DDImage/PlanarIop.h"

namespace velloran {
namespace {

using namespace DD::Image;

// Alpha over the box (x, y, r, t): 1 + x + 100 y, with a few non-finite pixels.
float source_alpha(int x, int y) {
  // These three pixels lie where the source's box and the test's main box overlap, so their
  // cleanup shows in the result.
  if (x == 3 && y == 2) return std::numeric_limits<float>::quiet_NaN();
  if (x == 4 && y == 2) return std::numeric_limits<float>::infinity();
  if (x == 5 && y == 2) return -std::numeric_limits<float>::infinity();
  return 1.0f + x + 100.0f * y;
}

// Publishes an alpha-only box in _validate and fills the requested stripe in renderStripe. With no
// parent node and no inputs, a test can build it on the stack and validate it directly.
class MatteSource : public PlanarIop {
 public:
  MatteSource(int x, int y, int r, int t) : PlanarIop(nullptr), box_(x, y, r, t) { inputs(0); }
  const char* Class() const override { return "MatteSource"; }
  const char* node_help() const override { return "Test matte."; }
  void _validate(bool) override {
    info_ = IopInfo();
    info_.format(Format(64, 64));
    info_.full_size_format(Format(64, 64));
    info_.setBox(box_);
    info_.channels(ChannelSet(Mask_Alpha));
  }
  void renderStripe(ImagePlane& plane) override {
    const Box& b = plane.bounds();
    float* data = plane.writable();
    for (Channel z : plane.channels()) {
      const int c = plane.chanNo(z);
      // Writes are offset from the stripe's own corner and use the plane's strides, so no fixed
      // memory layout is assumed.
      for (int y = b.y(); y < b.t(); ++y)
        for (int x = b.x(); x < b.r(); ++x)
          data[(y - b.y()) * plane.rowStride() + (x - b.x()) * plane.colStride() + c * plane.chanStride()] =
              source_alpha(x, y);
    }
  }

 private:
  Box box_;
};

// The source covers x 2 to 11 and y 1 to 8, the main box x 0 to 9 and y 0 to 5. Columns 0 and 1
// and row 0 must therefore read 0.
TEST(FetchMatte, ReadsAlphaOverItsOwnBoxAndAlignsIt) {
  MatteSource source(2, 1, 12, 9);
  source.validate(true);
  const PixelBox main{0, 0, 10, 6};
  const torch::Tensor mask = fetchMatte(source, main, torch::kCPU, false);
  ASSERT_EQ(mask.sizes(), torch::IntArrayRef({1, 1, 6, 10}));
  for (int y = 0; y < 6; ++y)
    for (int x = 0; x < 10; ++x) {
      float expected = 0.0f;  // outside the matte's box
      if (x >= 2 && y >= 1) {
        // Finite values are not clamped: pixel (2, 1) must stay 103, although positive infinity
        // becomes 1.
        const float a = source_alpha(x, y);
        expected = std::isnan(a) ? 0.0f : std::isinf(a) ? (a > 0 ? 1.0f : 0.0f) : a;
      }
      EXPECT_EQ(mask[0][0][y][x].item<float>(), expected) << x << ", " << y;
    }
}

}  // namespace
}  // namespace velloran
