#include "matte_fill/telea_inpaint.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "matte_fixtures.h"

namespace velloran {
namespace {

using testing::make_field;
using testing::make_mask;
using testing::make_work;

constexpr float kQuantum = 1.0f / 255.0f;

TEST(TeleaInpaint, SignedDistanceAndGradientOfAStraightEdge) {
  // Unknown region: columns 20 and up of a 34 x 9 grid.
  FloatGrid K(34, 9, 1.0f);
  for (int y = 0; y < 9; ++y)
    for (int x = 20; x < 34; ++x) K(x, y) = 0.0f;
  const FloatGrid S = signedDistance(K);
  for (int y = 1; y < 8; ++y) {
    EXPECT_NEAR(S(20, y), 1.0f, 1e-5f);   // first ring inside
    EXPECT_NEAR(S(25, y), 6.0f, 1e-5f);   // grows inwards
    EXPECT_NEAR(S(19, y), -1.0f, 1e-5f);  // negative outside
    EXPECT_NEAR(S(10, y), -10.0f, 1e-5f);
    EXPECT_EQ(S(9, y), 0.0f) << "beyond the outward limit";
  }
  FloatGrid gx, gy;
  distanceGradient(S, gx, gy);
  EXPECT_NEAR(gx(22, 4), 1.0f, 1e-6f);
  EXPECT_NEAR(gy(22, 4), 0.0f, 1e-6f);
  for (int x = 0; x < 34; ++x) EXPECT_EQ(gx(x, 0), 0.0f) << "outer ring keeps gradient 0";
}

TEST(TeleaInpaint, ClearInsideZeroesOnlyInsidePixels) {
  Image3 image(3, 1, 7.0f);
  FlagGrid flags(3, 1, Known);
  flags(1, 0) = Inside;
  flags(2, 0) = Band;
  clearInside(image, flags);
  for (const FloatGrid& p : image.planes) {
    EXPECT_EQ(p(0, 0), 7.0f);
    EXPECT_EQ(p(1, 0), 0.0f);
    EXPECT_EQ(p(2, 0), 7.0f);
  }
}

// The matte touches the left border (as the stage is used) or lies inside the frame; the field is constant
// outside the matte and on the matte's first inner ring (the march's initial band, which keeps its own
// values) and garbage deeper inside. Every reached pixel comes back as the constant, up to the 1/255
// quantisation, and pixels outside the dilated matte keep their exact bits.
TEST(TeleaInpaint, ReproducesAConstantFieldAndKeepsPixelsOutsideTheDilatedMatte) {
  const int w = 32, h = 24;
  struct Case {
    const char* name;
    std::function<bool(int, int)> matte;
  };
  const Case cases[] = {
      {"touching the left border", [](int x, int y) { return x < 9 && y > 6 && y < 17; }},
      {"in a corner", [](int x, int y) { return x < 7 && y < 6; }},
      {"inside the frame", [](int x, int y) { return (x - 16) * (x - 16) + (y - 12) * (y - 12) < 30; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto binary = make_mask(w, h, c.matte);
    auto dilated = make_mask(w, h, [&](int x, int y) {
      for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx)
          if (x + dx >= 0 && y + dy >= 0 && x + dx < w && y + dy < h && c.matte(x + dx, y + dy)) return true;
      return false;
    });
    auto deep = [&](int x, int y) {
      return c.matte(x, y) && c.matte(x - 1, y) && c.matte(x + 1, y) && c.matte(x, y - 1) &&
             c.matte(x, y + 1);
    };
    // Beyond the inpainting radius of the matte the field carries a pattern, so a blend there would show.
    auto far = [&](int x, int y) {
      for (int dy = -7; dy <= 7; ++dy)
        for (int dx = -7; dx <= 7; ++dx)
          if (c.matte(x + dx, y + dy)) return false;
      return true;
    };
    auto u = [&](int x, int y) {
      if (deep(x, y)) return 1000.0f;
      return far(x, y) ? 3.0f + 0.001f * float((x * 7 + y * 3) % 11) : 3.0f;
    };
    auto v = [&](int x, int y) { return deep(x, y) ? -500.0f : -1.5f; };
    const torch::Tensor original = make_field(w, h, u, v);
    MatteWork work = make_work(w, h, original.clone(), torch::Tensor(), binary, dilated);
    inpaintTelea(work);

    const float* before = original.data_ptr<float>();
    const float* after = work.forwardWork.data_ptr<float>();
    for (int i = 0; i < w * h; ++i) {
      for (int comp = 0; comp < 2; ++comp) {
        const int k = comp * w * h + i;
        if (dilated[i] == 0)
          EXPECT_EQ(std::memcmp(&before[k], &after[k], sizeof(float)), 0) << "pixel " << i;
        else
          EXPECT_NEAR(after[k], comp == 0 ? 3.0f : -1.5f, kQuantum) << "pixel " << i;
      }
    }
  }
}

TEST(TeleaInpaint, FillsBothDirectionsAndLeavesAMissingOneAlone) {
  const int w = 16, h = 12;
  auto matte = [](int x, int y) { return x < 5 && y < 5; };
  auto binary = make_mask(w, h, matte);
  MatteWork work = make_work(w, h,
                             make_field(
                                 w, h, [](int, int) { return 2.0f; }, [](int, int) { return 1.0f; }),
                             make_field(
                                 w, h, [](int, int) { return -4.0f; }, [](int, int) { return 0.5f; }),
                             binary, binary);
  work.forwardWork[0][2][2] = 99.0f;
  work.backwardWork[1][1][1] = 99.0f;
  inpaintTelea(work);
  EXPECT_NEAR(work.forwardWork[0][2][2].item<float>(), 2.0f, kQuantum);
  EXPECT_NEAR(work.backwardWork[1][1][1].item<float>(), 0.5f, kQuantum);
  EXPECT_NEAR(work.backwardWork[1][0][0].item<float>(), 0.5f, kQuantum) << "corner of the outer ring";

  MatteWork only_backward = make_work(w, h, torch::Tensor(),
                                      make_field(
                                          w, h, [](int, int) { return 1.0f; }, [](int, int) { return 1.0f; }),
                                      binary, binary);
  EXPECT_NO_THROW(inpaintTelea(only_backward));
  EXPECT_FALSE(only_backward.forwardWork.defined());
}

// The stage runs one march for all planes and reads the weight off the march's flags; it must give what the
// step-by-step recipe gives: a march per direction over three planes, plus a march of the weight image.
TEST(TeleaInpaint, OneMarchForAllPlanesMatchesAMarchPerImage) {
  const int w = 41, h = 29;
  auto matte = [](int x, int y) { return std::hypot(x - 3.0, y - 14.0) < 11.0; };  // touches the left edge
  auto near_matte = [](int x, int y) { return std::hypot(x - 3.0, y - 14.0) < 13.0; };
  const std::vector<float> binary = make_mask(w, h, matte);
  std::vector<float> dilated = make_mask(w, h, near_matte);
  for (size_t i = 0; i < dilated.size(); ++i)
    if (dilated[i] != 0 && binary[i] == 0) dilated[i] = 0.5f;  // a soft rim blends the fill in
  auto u = [](int x, int y) { return 3.0f * std::sin(x * 0.31f) + 0.2f * y; };
  auto v = [](int x, int y) { return -2.0f + std::cos(y * 0.45f + x * 0.1f); };
  const torch::Tensor forward = make_field(w, h, u, v);
  const torch::Tensor backward = make_field(w, h, v, u) * -1.5f;

  MatteWork work = make_work(w, h, forward.clone(), backward.clone(), binary, dilated);
  inpaintTelea(work);

  FloatGrid K(w, h);
  for (size_t i = 0; i < K.size(); ++i) K[i] = 1.0f - binary[i];
  const FloatGrid S = signedDistance(K);
  FloatGrid gx, gy;
  distanceGradient(S, gx, gy);
  const FlagGrid flags0 = initMarch(K, -kKnownThreshold);
  Image3 weight(w, h, 255.0f);
  clearInside(weight, flags0);
  inpaintImage(weight, K, flags0, gx, gy);
  const size_t n = size_t(w) * h;
  for (const auto& [field, result] :
       {std::make_pair(forward, work.forwardWork), std::make_pair(backward, work.backwardWork)}) {
    Image3 image(w, h, 0.0f);
    const float* src = field.data_ptr<float>();
    for (int c = 0; c < 2; ++c)
      for (size_t i = 0; i < n; ++i) image.planes[c][i] = float(std::round(double(src[c * n + i]) * 255.0));
    clearInside(image, flags0);
    inpaintImage(image, K, flags0, gx, gy);
    const float* got = result.data_ptr<float>();
    for (int c = 0; c < 2; ++c)
      for (size_t i = 0; i < n; ++i) {
        const float wgt = std::min(1.0f, std::max(1e-6f, weight.planes[0][i] / 255.0f));
        const float m = dilated[i];
        const float want = (image.planes[c][i] / 255.0f) / wgt * m + (1.0f - m) * src[c * n + i];
        ASSERT_EQ(got[c * n + i], want) << "plane " << c << " pixel " << i % w << ", " << i / w;
      }
  }
}

TEST(TeleaInpaint, RejectsMatteArraysOfAnotherSize) {
  MatteWork work = make_work(8, 8, torch::zeros({2, 8, 8}), torch::Tensor(), std::vector<float>(10, 0.0f),
                             std::vector<float>(64, 0.0f));
  EXPECT_THROW(inpaintTelea(work), c10::Error);
}

}  // namespace
}  // namespace velloran
