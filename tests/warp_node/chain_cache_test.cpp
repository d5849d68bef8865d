#include "warp_node/chain_cache.h"

#include <gtest/gtest.h>

#include "warp_node/gaussian_blur.h"
#include "warp_node/stmap_math.h"

namespace velloran {
namespace {

const int64_t kH = 12, kW = 16;
const float kTolerance = 1e-5f;  // float rounding of a few grid samples, in pixels

// A stack of n smooth, distinct displacement fields [n, 2, kH, kW].
torch::Tensor smoothStack(int64_t n) {
  auto grid = makePixelGrid(kH, kW, 0, 0, torch::kCPU, torch::kFloat32);
  std::vector<torch::Tensor> fields;
  for (int64_t k = 0; k < n; ++k)
    fields.push_back(torch::cat({torch::sin(grid.narrow(1, 1, 1) * 0.3f + k) * (0.6f + 0.1f * k),
                                 torch::cos(grid.narrow(1, 0, 1) * 0.2f - k) * 0.8f},
                                1));
  return torch::cat(fields, 0);
}

std::vector<uint64_t> idsFrom(uint64_t first, int64_t n) {
  std::vector<uint64_t> ids;
  for (int64_t k = 0; k < n; ++k) ids.push_back(first + static_cast<uint64_t>(k));
  return ids;
}

float maxAbs(const torch::Tensor& t) {
  return t.abs().max().item<float>();
}

// The reference-matching chain grows by one jump per frame: each render composes only the new
// jump and blurs only the new field, and its map equals a fresh composition of the blurred stack.
TEST(ChainCache, ReferenceChainContinuesAndEqualsAFreshComposition) {
  const double blur = 1.0;
  auto stack = smoothStack(6);
  auto ids = idsFrom(1, 6);
  auto blurred = gaussianBlurRadius(stack, blur);
  ChainCache cache;
  for (int64_t length = 1; length <= 5; ++length) {
    std::vector<int64_t> entries;
    for (int64_t k = 0; k < length; ++k) entries.push_back(k);
    ChainWork work;
    auto map = compose_chain_cached(stack, ids, entries, blur, true, cache, &work);
    EXPECT_EQ(work.steps, 1) << length;
    EXPECT_EQ(work.blurred, 1) << length;
    EXPECT_LT(maxAbs(map - composeChain(blurred, entries)), kTolerance) << length;
  }
}

// Work is reused only on the same fields, the same settings and a chain that extends the cached one.
TEST(ChainCache, ReusesNothingWhenFieldsSettingsOrTheChainStartChange) {
  auto stack = smoothStack(4);
  const std::vector<int64_t> three = {0, 1, 2}, two = {0, 1}, fromOne = {1, 2, 3};
  struct Case {
    const char* what;
    std::vector<uint64_t> ids;
    double blur;
    std::vector<int64_t> entries;
    int64_t steps, blurredCount;
  };
  const std::vector<Case> cases = {
      {"same fields, longer chain", idsFrom(1, 4), 1.0, {0, 1, 2, 3}, 1, 1},
      {"fresh fields (refetched)", idsFrom(11, 4), 1.0, three, 3, 3},
      {"another pre-blur", idsFrom(1, 4), 2.0, three, 3, 3},
      {"shorter chain (frame nearer the reference)", idsFrom(1, 4), 1.0, two, 2, 0},
      {"chain starting elsewhere", idsFrom(1, 4), 1.0, fromOne, 3, 1},
  };
  for (const Case& c : cases) {
    ChainCache cache;
    compose_chain_cached(stack, idsFrom(1, 4), three, 1.0, true, cache);
    ChainWork work;
    auto map = compose_chain_cached(stack, c.ids, c.entries, c.blur, true, cache, &work);
    EXPECT_EQ(work.steps, c.steps) << c.what;
    EXPECT_EQ(work.blurred, c.blurredCount) << c.what;
    EXPECT_LT(maxAbs(map - composeChain(gaussianBlurRadius(stack, c.blur), c.entries)), kTolerance) << c.what;
  }
}

// The warp chain starts at the current frame, so it is always composed in full, but its blurred
// fields carry over; retain() drops the fields that left the stacks.
TEST(ChainCache, WarpChainReusesBlurredFieldsOnly) {
  auto stack = smoothStack(4);
  auto ids = idsFrom(1, 4);
  ChainCache cache;
  compose_chain_cached(stack, ids, {3, 2, 1}, 1.0, false, cache);
  ChainWork work;
  auto map = compose_chain_cached(stack, ids, {3, 2, 1, 0}, 1.0, false, cache, &work);
  EXPECT_EQ(work.steps, 4);
  EXPECT_EQ(work.blurred, 1);
  EXPECT_LT(maxAbs(map - composeChain(gaussianBlurRadius(stack, 1.0), {3, 2, 1, 0})), kTolerance);
  EXPECT_TRUE(cache.prefix_ids.empty());

  std::vector<uint64_t> kept = {1, 2};
  cache.retain({&kept, nullptr});
  EXPECT_EQ(cache.blurred.size(), 2u);
  EXPECT_THROW(compose_chain_cached(stack, idsFrom(1, 3), {0}, 1.0, false, cache), c10::Error);
}

}  // namespace
}  // namespace velloran
