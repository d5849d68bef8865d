#include "matte_fill/fast_marching.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "matte_fill/narrow_band.h"
#include "matte_fill/telea_inpaint.h"

namespace velloran {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();

TEST(FastMarching, SolveEikonalCases) {
  struct Case {
    int f1, f2;
    float T1, T2, best_in, expected;
  };
  const Case cases[] = {
      {Known, Known, 0, 1, kInf, 1},                    // c = 0 is below T2, c + s = 1 accepted
      {Known, Known, 0, 2, kInf, kInf},                 // r < 0: no candidate
      {Known, Known, 0, 0, kInf, std::sqrt(2.0f) / 2},  // diagonal front
      {Known, Known, 3, 3.5, kInf, 3.9114378f},         // both neighbours count
      {Known, Inside, 3, 100, kInf, 4},                 // only the first known
      {Inside, Frozen, 100, 2, kInf, 3},                // Frozen counts as known
      {Band, Inside, 0, 0, kInf, kInf},                 // neither known
      {Known, Inside, 3, 0, 0.5f, 0.5f},                // never raises best
  };
  FloatGrid T(1, 1);
  FlagGrid flags(1, 1, Known);
  FastMarchingMethod march(T, flags, 10);
  for (const Case& c : cases) {
    float best = c.best_in;
    march.solveEikonal(c.f1, c.f2, c.T1, c.T2, best);
    if (std::isinf(c.expected))
      EXPECT_TRUE(std::isinf(best)) << c.T1 << ", " << c.T2;
    else
      EXPECT_NEAR(best, c.expected, 1e-5f) << c.T1 << ", " << c.T2;
  }
}

TEST(FastMarching, BandKeepsInsertionOrderOfEqualKeysAndRemovesByHandle) {
  NarrowBand band;
  band.insert(2.0f, {0, 0});
  const NarrowBand::Handle h = band.insert(1.0f, {1, 0});
  band.insert(1.0f, {2, 0});
  band.insert(1.0f, {3, 0});
  band.insert(0.5f, {4, 0});
  band.remove(h);
  band.insert(1.0f, {1, 0});  // re-keyed entries go behind the equal keys already there
  std::vector<int> order;
  while (!band.empty()) order.push_back(band.pop_first().x);
  EXPECT_EQ(order, (std::vector<int>{4, 2, 3, 1, 0}));
}

// The initial band leaves in row order, smaller keys first: march one step at a time with a value limit
// below every key, so that no neighbour is touched, and see which pixel got finished.
TEST(FastMarching, InitialBandLeavesByKeyThenRowOrder) {
  FloatGrid T(3, 2, 1.0f);
  FlagGrid flags(3, 2, Band);
  T(2, 1) = 0.5f;
  T(0, 0) = 2.0f;
  FastMarchingMethod march(T, flags, 1);
  std::vector<std::pair<int, int>> order;
  for (int i = 0; i < 6; ++i) {
    FlagGrid before = flags;
    EXPECT_EQ(march.march(0.1f), 1);
    for (int y = 0; y < 2; ++y)
      for (int x = 0; x < 3; ++x)
        if (before(x, y) != flags(x, y)) order.emplace_back(x, y);
  }
  const std::vector<std::pair<int, int>> expected{{2, 1}, {1, 0}, {2, 0}, {0, 1}, {1, 1}, {0, 0}};
  EXPECT_EQ(order, expected);
  EXPECT_FALSE(march.step());
}

TEST(FastMarching, InitMarchSplitsKnownInsideAndBand) {
  // 5 x 4 grid; the matte (unknown, value 0) covers columns 2..4 of every row.
  FloatGrid K(5, 4, 1.0f);
  for (int y = 0; y < 4; ++y)
    for (int x = 2; x < 5; ++x) K(x, y) = 0.0f;
  FloatGrid values = K;
  const FlagGrid flags = initMarch(values, -0.1f);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 5; ++x) {
      const bool known = x < 2;
      const bool band = x == 2 && y >= 1 && y <= 2;  // the outer ring never becomes Band
      const int expected = known ? Known : band ? Band : Inside;
      EXPECT_EQ(flags(x, y), expected) << x << ", " << y;
      EXPECT_EQ(values(x, y), known ? 0.0f : band ? 1.0f : kInf) << x << ", " << y;
    }
  // The opposite threshold makes the matte the known side.
  FloatGrid inverse = K;
  const FlagGrid flipped = initMarch(inverse, 0.1f);
  EXPECT_EQ(flipped(3, 1), Known);
  EXPECT_EQ(flipped(1, 1), Band);
  EXPECT_EQ(flipped(0, 1), Inside);
}

TEST(FastMarching, MarchFromAStraightFrontGivesTheDistance) {
  FloatGrid T(8, 6, 0.0f);
  for (int y = 0; y < 6; ++y) T(0, y) = 1.0f;  // known column 0
  FlagGrid flags = initMarch(T, -0.1f);
  FastMarchingMethod march(T, flags, 1000000);
  EXPECT_EQ(march.march(kInf), 8 * 6 - 6);
  for (int y = 0; y < 6; ++y)
    for (int x = 0; x < 8; ++x) {
      EXPECT_NEAR(T(x, y), float(x), 1e-5f) << x << ", " << y;
      EXPECT_NE(flags(x, y), Inside);
    }
}

TEST(FastMarching, StepAndValueLimitsStopTheFront) {
  FloatGrid T(12, 5, 0.0f);
  for (int y = 0; y < 5; ++y) T(0, y) = 1.0f;
  FloatGrid T2 = T;
  FlagGrid flags = initMarch(T, -0.1f);
  FlagGrid flags2 = flags;
  // Value limit: pixels beyond the limit are never reached.
  FastMarchingMethod(T, flags, 1000000).march(3.0f);
  EXPECT_NE(flags(3, 2), Inside);
  EXPECT_EQ(flags(6, 2), Inside);
  // Step limit: exactly that many pixels are finished.
  initMarch(T2, -0.1f);
  EXPECT_EQ(FastMarchingMethod(T2, flags2, 4).march(kInf), 4);
}

}  // namespace
}  // namespace velloran
