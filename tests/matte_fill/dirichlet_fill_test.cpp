#include "matte_fill/dirichlet_fill.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "matte_fill/region_fill.h"
#include "matte_fixtures.h"

namespace velloran {
namespace {

constexpr float kTolerance = 1e-4f;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

TEST(DirichletFill, SingleUnknownBecomesTheMeanOfItsFourNeighbours) {
  // 3 x 3 frame, mask 1 everywhere: only the centre is unknown, the ring is never solved for.
  std::vector<float> mask(9, 1.0f);
  std::vector<float> plane{0, 2,  0,  //
                           6, 99, 8,  //
                           0, 4,  0};
  dirichlet::Fill fill(mask.data(), 3, 3, 1);
  EXPECT_EQ(fill.unknown_count(), 1);
  fill.fill(plane.data(), 1);
  EXPECT_NEAR(plane[4], (2.0f + 6.0f + 8.0f + 4.0f) / 4.0f, kTolerance);
  EXPECT_EQ(plane[0], 0.0f);
  EXPECT_EQ(plane[1], 2.0f);
}

// The discrete Laplacian of a linear field is 0, so the fill reproduces it exactly whatever the region.
TEST(DirichletFill, ReproducesALinearFieldInsideAnyRegion) {
  const int w = 23, h = 17;
  struct Case {
    const char* name;
    std::function<bool(int, int)> region;
  };
  const Case cases[] = {
      {"disc", [](int x, int y) { return (x - 11) * (x - 11) + (y - 8) * (y - 8) < 30; }},
      {"two blobs", [](int x, int y) { return (x > 2 && x < 7 && y > 3 && y < 12) || (x > 14 && y > 9); }},
      {"ring with a hole",
       [](int x, int y) {
         const int r2 = (x - 11) * (x - 11) + (y - 8) * (y - 8);
         return r2 > 4 && r2 < 40;
       }},
      {"everything", [](int, int) { return true; }},
  };
  auto linear = [](int x, int y) { return 0.75f * x - 0.5f * y + 3.0f; };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> mask = testing::make_mask(w, h, c.region);
    std::vector<float> plane(size_t(w) * h);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const bool unknown = mask[size_t(y) * w + x] != 0 && x > 0 && y > 0 && x < w - 1 && y < h - 1;
        plane[size_t(y) * w + x] = unknown ? kNaN : linear(x, y);  // the frame's ring is never solved for
      }
    dirichlet::Fill(mask.data(), w, h, 1).fill(plane.data(), 1);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        EXPECT_NEAR(plane[size_t(y) * w + x], linear(x, y), kTolerance) << x << ", " << y;
  }
}

TEST(DirichletFill, MaskOnlyOnTheOuterRingChangesNothing) {
  const int w = 6, h = 5;
  std::vector<float> mask =
      testing::make_mask(w, h, [&](int x, int y) { return x == 0 || y == 0 || x == w - 1 || y == h - 1; });
  std::vector<float> plane(size_t(w) * h);
  for (size_t i = 0; i < plane.size(); ++i) plane[i] = float(i) * 1.5f - 7.0f;
  const std::vector<float> before = plane;
  dirichlet::Fill fill(mask.data(), w, h, 1);
  EXPECT_EQ(fill.unknown_count(), 0);
  fill.fill(plane.data(), 1);
  EXPECT_EQ(plane, before);
  // Frames too small to have an inside have no unknowns either.
  std::vector<float> tiny(4, 1.0f), tiny_plane{1, 2, 3, 4};
  dirichlet::Fill(tiny.data(), 2, 2, 1).fill(tiny_plane.data(), 1);
  EXPECT_EQ(tiny_plane, (std::vector<float>{1, 2, 3, 4}));
}

// Values inside the region never matter; the values around it (the ring of the frame included) do. A NaN mask
// value counts as inside. Interleaved storage is addressed through the stride.
TEST(DirichletFill, OnlyTheBoundaryValuesDecideTheResult) {
  const int w = 5, h = 5;
  std::vector<float> mask(size_t(w) * h, 0.0f);
  mask[2 * w + 2] = kNaN;
  mask[2 * w + 3] = 1.0f;
  // Two interleaved planes, stride 2: plane 0 at even, plane 1 at odd elements.
  std::vector<float> data(size_t(2) * w * h, 1.0f);
  for (int i = 0; i < w * h; ++i) data[2 * i + 1] = 2.0f;
  data[2 * (2 * w + 2)] = kNaN;
  data[2 * (2 * w + 3)] = 1e30f;
  std::vector<float> mask_interleaved(size_t(2) * w * h, 0.0f);
  for (int i = 0; i < w * h; ++i) mask_interleaved[2 * i] = mask[i];
  dirichlet::Fill fill(mask_interleaved.data(), w, h, 2);
  EXPECT_EQ(fill.unknown_count(), 2);
  fill.fill(data.data(), 2);
  fill.fill(data.data() + 1, 2);
  EXPECT_NEAR(data[2 * (2 * w + 2)], 1.0f, kTolerance);
  EXPECT_NEAR(data[2 * (2 * w + 3)], 1.0f, kTolerance);
  EXPECT_NEAR(data[2 * (2 * w + 3) + 1], 2.0f, kTolerance);

  // A change just outside the region moves the fill: two unknowns side by side, the right neighbour raised.
  std::vector<float> plane(size_t(w) * h, 0.0f);
  plane[2 * w + 4] = 12.0f;
  dirichlet::Fill(mask.data(), w, h, 1).fill(plane.data(), 1);
  // 4 a - b = 0, 4 b - a = 12  =>  a = 0.8, b = 3.2
  EXPECT_NEAR(plane[2 * w + 2], 0.8f, kTolerance);
  EXPECT_NEAR(plane[2 * w + 3], 3.2f, kTolerance);
}

TEST(DirichletFill, RegionFillSolvesBothComponentsOfEachComputedDirection) {
  const int w = 12, h = 9;
  auto region = [](int x, int y) { return x > 3 && x < 9 && y > 2 && y < 7; };
  auto field = [&](float a, float b) {
    return testing::make_field(
        w, h, [&](int x, int y) { return region(x, y) ? 50.0f : a * x; },
        [&](int x, int y) { return region(x, y) ? -50.0f : b * y; });
  };
  std::vector<float> mask = testing::make_mask(w, h, region);
  MatteWork work = testing::make_work(w, h, field(1.0f, 2.0f), field(-1.0f, 0.5f), mask, mask);
  regionFill(work);
  EXPECT_NEAR(work.forwardWork[0][4][5].item<float>(), 5.0f, kTolerance);
  EXPECT_NEAR(work.forwardWork[1][4][5].item<float>(), 8.0f, kTolerance);
  EXPECT_NEAR(work.backwardWork[0][4][5].item<float>(), -5.0f, kTolerance);
  EXPECT_NEAR(work.backwardWork[1][4][5].item<float>(), 2.0f, kTolerance);

  MatteWork forward_only = testing::make_work(w, h, field(1.0f, 2.0f), torch::Tensor(), mask, mask);
  regionFill(forward_only);
  EXPECT_NEAR(forward_only.forwardWork[0][4][5].item<float>(), 5.0f, kTolerance);
}

}  // namespace
}  // namespace velloran
