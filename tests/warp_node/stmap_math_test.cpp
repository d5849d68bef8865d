#include "warp_node/stmap_math.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "warp_node/field_sampling.h"
#include "warp_node/gaussian_blur.h"

namespace velloran {
namespace {

const torch::Device kCpu(torch::kCPU);

torch::Tensor constantField(int64_t n, int64_t h, int64_t w, float u, float v) {
  auto f = torch::empty({n, 2, h, w});
  f.select(1, 0).fill_(u);
  f.select(1, 1).fill_(v);
  return f;
}

float maxAbs(const torch::Tensor& t) {
  return t.abs().max().item<float>();
}

TEST(StmapMath, PixelGridAndStmapConventions) {
  auto g = makePixelGrid(2, 3, 10, 20, kCpu, torch::kFloat32);
  ASSERT_EQ(g.sizes(), (std::vector<int64_t>{1, 2, 2, 3}));
  EXPECT_EQ(g[0][0][1][2].item<float>(), 12.0f);  // x = column + x0
  EXPECT_EQ(g[0][1][1][2].item<float>(), 21.0f);  // y = row + y0
  auto st = gridToStmap(g, 100, 50);
  EXPECT_FLOAT_EQ(st[0][0][0][0].item<float>(), 10.5f / 100);
  EXPECT_FLOAT_EQ(st[0][1][1][0].item<float>(), 21.5f / 50);
}

// Zero vectors anywhere in a chain leave the map at the pixel grid, bit for bit.
TEST(StmapMath, ZeroVectorsGiveTheIdentityStmapExactly) {
  const int64_t h = 9, w = 13;
  auto stack = torch::zeros({4, 2, h, w});
  auto P = composeChain(stack, {3, 2, 1});
  auto stmap = gridToStmap(P + makePixelGrid(1, 1, 5, 7, kCpu, torch::kFloat32).view({1, 2, 1, 1}), 64, 32);
  auto clean = gridToStmap(makePixelGrid(h, w, 5, 7, kCpu, torch::kFloat32), 64, 32);
  EXPECT_TRUE(torch::equal(stmap, clean));
}

TEST(StmapMath, ChainFollowsEveryJump) {
  // Entries hold negated displacements: -1 then -2 px horizontally, +0.5 px vertically.
  auto stack = torch::cat({constantField(1, 8, 8, -1, 0), constantField(1, 8, 8, -2, 0.5f)}, 0);
  auto P = composeChain(stack, {0, 1});
  auto G = makePixelGrid(8, 8, 0, 0, kCpu, torch::kFloat32);
  EXPECT_LT(maxAbs(P.select(1, 0) - (G.select(1, 0) + 3)), 1e-5);
  EXPECT_LT(maxAbs(P.select(1, 1) - (G.select(1, 1) - 0.5f)), 1e-5);
  EXPECT_THROW(composeChain(stack, {2}), c10::Error);
}

TEST(StmapMath, NoIterationsIsThePlainNegation) {
  torch::manual_seed(3);
  const int64_t h = 6, w = 7;
  auto G = makePixelGrid(h, w, 0, 0, kCpu, torch::kFloat32);
  auto P = G + torch::randn({1, 2, h, w});
  auto V = invertPositionMap(P, h, w, 0);
  EXPECT_LT(maxAbs(V - (G - (P - G))), 1e-6);
}

// A smooth warp and its solved inverse compose to the identity away from the borders.
TEST(StmapMath, InverseOfASmoothWarpRoundTrips) {
  const int64_t h = 48, w = 64;
  auto G = makePixelGrid(h, w, 0, 0, kCpu, torch::kFloat32);
  auto x = G.select(1, 0), y = G.select(1, 1);
  auto dx = 2.5 * torch::sin(y * (2 * M_PI / h)) + 1.0;
  auto dy = 1.5 * torch::cos(x * (2 * M_PI / w));
  auto P = G + torch::stack({dx, dy}, 1);
  auto V = invertPositionMap(P, h, w, 40);
  auto roundTrip = sample_field(P, V) - G;
  const float kTolerancePx = 0.02f;
  EXPECT_LT(maxAbs(roundTrip.narrow(2, 6, h - 12).narrow(3, 6, w - 12)), kTolerancePx);
}

// A translation of 3 px to the right: the inverse leaves the frame on the left, where the round trip
// errs by 3, 2 and 1 px in columns 0, 1, 2 and is exact from column 3 on.
TEST(StmapMath, HybridMaskFollowsTheRoundTripError) {
  const int64_t h = 5, w = 16;
  auto G = makePixelGrid(h, w, 0, 0, kCpu, torch::kFloat32);
  auto P = G + constantField(1, h, w, 3, 0);
  auto Q = G + constantField(1, h, w, 0, 100);  // recognisable fallback map
  struct Case {
    float threshold, dilate;
    std::vector<float> maskByColumn;  // columns 0 .. 9
  };
  const std::vector<Case> cases = {
      {0.1f, 0, {0, 0, 0.1f, 1, 1, 1, 1, 1, 1, 1}},
      {1.5f, 0, {0, 0.5f, 1, 1, 1, 1, 1, 1, 1, 1}},
      {0.1f, 0.5f, {0, 0, 0, 0.1f, 1, 1, 1, 1, 1, 1}},  // 3 x 3 max-pool
      {0.1f, 6, {0, 0, 0, 0, 0, 0, 0, 0, 0.1f, 1}},     // 13 x 13 max-pool
  };
  for (const auto& c : cases) {
    auto [map, mask] = blendHybrid(P, Q, h, w, 40, c.threshold, c.dilate, 0);
    for (int64_t col = 0; col < 10; ++col) {
      const float m = mask[0][0][2][col].item<float>();
      EXPECT_NEAR(m, c.maskByColumn[col], 1e-5)
          << "threshold " << c.threshold << " dilate " << c.dilate << " column " << col;
      const float expectedY = m * 2 + (1 - m) * 102;  // row 2: inverse keeps y, fallback adds 100
      EXPECT_NEAR(map[0][1][2][col].item<float>(), expectedY, 1e-4);
    }
  }
  // A smoothness blurs the hard edge: column 2 is no longer exactly 0.1.
  auto soft = blendHybrid(P, Q, h, w, 40, 0.1f, 0, 2).second;
  EXPECT_GT(std::abs(soft[0][0][2][2].item<float>() - 0.1f), 0.01f);
}

// The fused CPU passes sample like the grid sampler (bilinear, border, corners aligned), inside and
// outside the field; the inverse agrees with the tensor-operation path (taken for other dtypes and
// devices, here float64).
TEST(StmapMath, FusedSamplingMatchesTheGridSampler) {
  torch::manual_seed(7);
  const int64_t h = 9, w = 13;
  auto field = torch::randn({1, 2, h, w});
  auto G = makePixelGrid(h, w, 0, 0, kCpu, torch::kFloat32);
  auto P = G + (torch::rand({1, 2, h, w}) * 2 - 1) * 4;  // reaches 4 px past every border
  ASSERT_TRUE(fused_sampling_applies(field, P));
  EXPECT_LT(maxAbs(chain_step_fused(P, field) - (P - sample_field(field, P))), 1e-5);
  // A chain's steps in one pass give exactly the values of one pass per step, positions leaving the
  // field on the way included.
  std::vector<torch::Tensor> fields;
  auto stepwise = P;
  for (int k = 0; k < 5; ++k) {
    fields.push_back(torch::randn({1, 2, h, w}) * 3);
    stepwise = chain_step_fused(stepwise, fields.back());
  }
  EXPECT_TRUE(torch::equal(chain_steps_fused(P, fields), stepwise));
  auto u = P - G;
  EXPECT_LT(maxAbs(sample_at_grid_plus_fused(field, u) - sample_field(field, G + u)), 1e-5);
  // The hybrid's fused round-trip error and blend against the tensor steps they replace.
  auto E = (sample_field(P, G + u) - G).pow(2).sum(1, true).sqrt();
  EXPECT_LT(maxAbs(round_trip_error_fused(P, G + u) - E), 1e-4);
  auto M = torch::rand({1, 1, h, w});
  EXPECT_TRUE(torch::equal(blend_maps_fused(P, field, M), P * M + field * (1 - M)));
  // The dilation's max filter is the max-pool, windows wider than the field and a NaN included.
  namespace F = torch::nn::functional;
  auto err = torch::rand({1, 1, h, w});
  err[0][0][6][2] = std::numeric_limits<float>::quiet_NaN();
  for (int64_t k : {0, 1, 6, 20}) {
    const int64_t n = 2 * k + 1;
    auto pooled = F::max_pool2d(err, F::MaxPool2dFuncOptions({n, n}).stride(1).padding({k, k}));
    EXPECT_TRUE(torch::equal(max_filter_fused(err, k).nan_to_num(-1), pooled.nan_to_num(-1))) << k;
    EXPECT_TRUE(torch::isnan(max_filter_fused(err, k)[0][0][6][2]).item<bool>()) << k;
  }
  // The inverse's iterations on channel pairs give exactly the values of the single steps they replace.
  const auto far = (torch::rand({1, 2, h, w}) * 2 - 1) * 5;
  for (int iterations : {1, 2, 7}) {
    auto step = far.clone();
    for (int i = 0; i < iterations; ++i) step = sample_at_grid_plus_fused(far, step);
    EXPECT_TRUE(torch::equal(inverse_iterations_fused(far, iterations), step)) << iterations;
  }
  // Fields whose iterations settle: a smooth one reaches a fixed point, and u = 1, 2, 1, ... along x
  // makes every third pixel alternate between 1 and 2, so an early stop must honour the parity.
  auto smooth = torch::sin(G.flip(1) * 0.3) * 0.4 + 1.25;
  auto cycle = torch::zeros({1, 2, h, w});
  for (int64_t x = 0; x < w; ++x) cycle.select(3, x).select(1, 0).fill_(x % 3 == 1 ? 2.0f : 1.0f);
  for (const auto& settling : {smooth, cycle}) {
    for (int iterations : {40, 41}) {
      auto step = settling.clone();
      for (int i = 0; i < iterations; ++i) step = sample_at_grid_plus_fused(settling, step);
      EXPECT_TRUE(torch::equal(inverse_iterations_fused(settling, iterations), step)) << iterations;
    }
  }
  EXPECT_FALSE(fused_sampling_applies(field.to(torch::kFloat64), P));

  auto warped = G + torch::sin(G.flip(1) * 0.4) * 1.5;
  auto viaTensorOps = invertPositionMap(warped.to(torch::kFloat64), h, w, 20).to(torch::kFloat32);
  EXPECT_LT(maxAbs(invertPositionMap(warped, h, w, 20) - viaTensorOps), 1e-4);

  P[0][0][3][4] = std::numeric_limits<float>::quiet_NaN();  // reads inside the field, no crash
  EXPECT_TRUE(torch::isfinite(chain_step_fused(P, field).select(1, 1)).all().item<bool>());
}

// The chain pass, four pixels at a time on paired fields or planar ones, gives bit for bit the values of
// one plain step per field. Positions past a border are clamped onto the last column or row, where the
// bilinear neighbour has weight 0 and is the edge pixel itself: the last field's edge holds infinities,
// so reading any other pixel there (0 * inf is NaN, 0 * finite is not) shows. Also -0, NaN and +inf
// positions, a one-pixel-wide field (whose clamp bound is 0) and rows that end in a partial group of four.
TEST(StmapMath, PairedChainStepsEqualThePlainStepsBitForBit) {
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<std::pair<int64_t, int64_t>> sizes = {{9, 13}, {4, 8}, {1, 6}, {5, 1}};
  for (auto [h, w] : sizes) {
    torch::manual_seed(static_cast<uint64_t>(100 * h + w));
    auto P = makePixelGrid(h, w, 0, 0, kCpu, torch::kFloat32) + (torch::rand({1, 2, h, w}) * 2 - 1) * 6;
    auto special = P.view({2, h * w});
    special[0][0] = -0.0f;
    special[1][0] = -0.0f;
    special[0][h * w - 1] = std::numeric_limits<float>::quiet_NaN();
    special[1][h * w / 2] = inf;
    std::vector<torch::Tensor> fields;
    for (int k = 0; k < 4; ++k) fields.push_back(torch::randn({1, 2, h, w}) * 2);
    // Around the -0 position, zeros whose signs make the sum of the taps -0 only with -0 weights, that is
    // only where the clamp keeps the position's sign.
    const int64_t ch = std::min<int64_t>(h, 2), cw = std::min<int64_t>(w, 2);
    auto zeros =
        torch::tensor({-0.0f, 0.0f, 0.0f, -0.0f}).view({1, 1, 2, 2}).narrow(2, 0, ch).narrow(3, 0, cw);
    fields.front().narrow(2, 0, ch).narrow(3, 0, cw).copy_(zeros.expand({1, 2, ch, cw}));
    fields.back().select(3, w - 1).fill_(inf);
    fields.back().select(2, h - 1).fill_(-inf);
    // Bits compared, signed zeros and infinities included; NaN matches any NaN: where a NaN position meets
    // a NaN sample, an addition keeps either operand's payload as the compiler orders it.
    auto bits = [](const torch::Tensor& t) {
      return torch::where(t.isnan(), torch::zeros_like(t), t).view(torch::kInt32);
    };
    // The first step alone too: a later step at the same pixel would take the sign of a zero away.
    for (size_t steps : {size_t{1}, fields.size()}) {
      const std::vector<torch::Tensor> chain(fields.begin(),
                                             fields.begin() + static_cast<std::ptrdiff_t>(steps));
      auto stepwise = P;
      std::vector<torch::Tensor> paired;
      for (const auto& field : chain) {
        stepwise = chain_step_fused(stepwise, field);
        paired.push_back(paired_field(field));
      }
      for (const auto& out : {chain_steps_paired(P, paired), chain_steps_fused(P, chain)}) {
        EXPECT_TRUE(torch::equal(bits(out), bits(stepwise))) << h << " x " << w << ", " << steps << " steps";
        EXPECT_TRUE(torch::equal(out.isnan(), stepwise.isnan()))
            << h << " x " << w << ", " << steps << " steps";
      }
    }
  }
}

TEST(GaussianBlur, KernelSizes) {
  const std::vector<std::pair<double, int>> cases = {{0.05, 3}, {0.1, 3}, {1, 7},
                                                     {2, 13},   {15, 91}, {20, 91}};
  for (auto [radius, size] : cases) EXPECT_EQ(gaussian_kernel_size(radius), size) << radius;
  auto k = gaussian_kernel_1d(7, 1.0, torch::zeros({1}));
  EXPECT_NEAR(k.sum().item<float>(), 1.0f, 1e-6);
  EXPECT_FLOAT_EQ(k[0].item<float>(), k[6].item<float>());
  EXPECT_THROW(gaussian_kernel_1d(4, 1.0, torch::zeros({1})), c10::Error);
}

TEST(GaussianBlur, BlursEachChannelAndKeepsEdgesAndMass) {
  auto t = torch::zeros({2, 2, 15, 15});
  t[0][0][7][7] = 1.0f;  // impulse in one channel
  t[1][1].fill_(4.0f);   // constant in another
  auto b = gaussianBlurRadius(t, 1.0);
  ASSERT_EQ(b.sizes(), t.sizes());
  EXPECT_NEAR(b[0][0].sum().item<float>(), 1.0f, 1e-5);
  EXPECT_NEAR(b[0][0][7][6].item<float>(), b[0][0][6][7].item<float>(), 1e-7);
  EXPECT_EQ(maxAbs(b[0][1]), 0.0f);
  EXPECT_LT(maxAbs(b[1][1] - 4.0f), 1e-5);  // replicated edges keep a constant constant
  EXPECT_TRUE(gaussianBlurRadius(t, 0).is_same(t));
  EXPECT_THROW(gaussian_blur_separable(torch::zeros({2, 5, 5}), 3, 1.0), c10::Error);
}

// The separable blur is the grouped convolution of the 1-D kernel with replicated edges, pass by
// pass, also for kernels wider than the image, and on images wider than the widest kernel.
TEST(GaussianBlur, EqualsTheGroupedConvolutionWithReplicatedEdges) {
  namespace F = torch::nn::functional;
  torch::manual_seed(3);
  for (const auto& t : {torch::rand({2, 3, 9, 11}), torch::rand({1, 3, 21, 37})})
    for (int64_t size : {3, 5, 13, 25}) {
      const double sigma = (size - 1) / 6.0;
      auto k = gaussian_kernel_1d(size, sigma, t);
      const int64_t half = size / 2;
      auto h = F::conv2d(F::pad(t, F::PadFuncOptions({half, half, 0, 0}).mode(torch::kReplicate)),
                         k.view({1, 1, 1, size}).expand({3, 1, 1, size}).contiguous(),
                         F::Conv2dFuncOptions().groups(3));
      auto expected = F::conv2d(F::pad(h, F::PadFuncOptions({0, 0, half, half}).mode(torch::kReplicate)),
                                k.view({1, 1, size, 1}).expand({3, 1, size, 1}).contiguous(),
                                F::Conv2dFuncOptions().groups(3));
      EXPECT_LT(maxAbs(gaussian_blur_separable(t, size, sigma) - expected), 1e-6) << size << " " << t.sizes();
    }
}

TEST(StmapMath, UpscaledIdentityIsTheFullResolutionIdentity) {
  auto low = makePixelGrid(10, 16, 0, 0, kCpu, torch::kFloat32);
  auto up = upscale_position_map(low, 20, 32, 0.5f, 0.5f);
  auto full = makePixelGrid(20, 32, 0, 0, kCpu, torch::kFloat32);
  EXPECT_LT(maxAbs((up - full).narrow(2, 1, 18).narrow(3, 1, 30)), 1e-4);
}

// The one-pass upscale to an STMap equals the resize, centre shift, box offset and gridToStmap it
// replaces, over sizes that round both ways and a map far from the identity.
TEST(StmapMath, FusedUpscaleToStmapMatchesTheTensorSteps) {
  struct Case {
    int64_t W, H;
    float scale;
  };
  const Case cases[] = {{480, 270, 0.5f}, {37, 23, 0.66f}, {64, 48, 0.25f}, {50, 30, 1.5f}};
  for (const Case& c : cases) {
    const int64_t Ws = std::llround(c.W * static_cast<double>(c.scale));
    const int64_t Hs = std::llround(c.H * static_cast<double>(c.scale));
    const float sx = static_cast<float>(Ws) / c.W, sy = static_cast<float>(Hs) / c.H;
    torch::manual_seed(7);
    auto P = makePixelGrid(Hs, Ws, 0, 0, kCpu, torch::kFloat32) + torch::randn({1, 2, Hs, Ws}) * 3.0f;
    const int bx = -4, by = 9, fw = static_cast<int>(c.W) + 10, fh = static_cast<int>(c.H) + 6;
    auto expected = upscale_position_map(P, c.H, c.W, sx, sy);
    expected = gridToStmap(expected + torch::tensor({float(bx), float(by)}).view({1, 2, 1, 1}), fw, fh);
    auto fused = upscale_to_stmap_fused(P, c.H, c.W, sx, sy, bx, by, fw, fh);
    ASSERT_EQ(fused.sizes(), expected.sizes());
    // STMap units: float rounding of pixel positions up to a few thousand, over the format size.
    EXPECT_LT(maxAbs(fused - expected), 2e-6f) << c.W << " x " << c.H << " at " << c.scale;
  }
}

}  // namespace
}  // namespace velloran
