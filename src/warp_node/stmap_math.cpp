/*
 * Composes motion fields into position maps, inverts those maps and blends the results.
 * composeChain starts from the identity grid and feeds it through chain_step once per entry.
 * blendHybrid inverts one map, measures the round trip error and turns it into a mask that mixes
 * the inverse with a second map. Work goes to fused kernels where they apply, with plain torch
 * operations as the other path. Maps made at processing size are brought back by
 * upscale_position_map.
 */
#include "warp_node/stmap_math.h"

#include <cmath>
#include <utility>

#include "warp_node/field_sampling.h"
#include "warp_node/gaussian_blur.h"

namespace velloran {

namespace F = torch::nn::functional;

torch::Tensor makePixelGrid(int64_t h, int64_t w, double x0, double y0, torch::Device device,
                            torch::ScalarType precision) {
  auto opts = torch::TensorOptions().dtype(precision).device(device);
  auto xs = torch::arange(w, opts);
  auto ys = torch::arange(h, opts);
  if (x0 != 0) xs = xs + x0;
  if (y0 != 0) ys = ys + y0;
  auto gx = xs.view({1, w}).expand({h, w});
  auto gy = ys.view({h, 1}).expand({h, w});
  return torch::stack({gx, gy}, 0).unsqueeze(0).contiguous();
}

torch::Tensor gridToStmap(const torch::Tensor& grid, int width, int height) {
  // The half pixel moves from indices to pixel centres: at width 4, pixel 0 maps to 0.125 and
  // pixel 3 to 0.875.
  auto g = grid + 0.5;
  return torch::stack(
      {g.select(1, 0) / static_cast<float>(width), g.select(1, 1) / static_cast<float>(height)}, 1);
}

// Maps index 0 to -1 and the last index to 1, matching align_corners(true) in the samplers; at w =
// 5, x = 3 gives 0.5.
torch::Tensor normalizeGrid(const torch::Tensor& positions, int64_t h, int64_t w) {
  auto gx = positions.select(1, 0) / static_cast<float>(w - 1) * 2.0f - 1.0f;
  auto gy = positions.select(1, 1) / static_cast<float>(h - 1) * 2.0f - 1.0f;
  return torch::stack({gx, gy}, -1);
}

torch::Tensor sample_field(const torch::Tensor& field, const torch::Tensor& positions) {
  const int64_t h = field.size(2), w = field.size(3);
  // grid_sample requires the grid and the field to share a dtype.
  auto grid = normalizeGrid(positions, h, w).to(field.scalar_type());
  return F::grid_sample(
      field, grid,
      F::GridSampleFuncOptions().mode(torch::kBilinear).padding_mode(torch::kBorder).align_corners(true));
}

torch::Tensor composeChain(const torch::Tensor& stack, const std::vector<int64_t>& entries) {
  TORCH_CHECK(stack.dim() == 4 && stack.size(1) == 2, "composeChain: stack must be [n, 2, h, w]");
  auto P = makePixelGrid(stack.size(2), stack.size(3), 0, 0, stack.device(), torch::kFloat32);
  for (int64_t k : entries) {
    TORCH_CHECK(k >= 0 && k < stack.size(0), "composeChain: entry ", k, " outside a stack of ",
                stack.size(0));
    // Each step samples at the positions the earlier steps reached, so the order of entries
    // matters.
    P = chain_step(P, stack.narrow(0, k, 1).to(torch::kFloat32));
  }
  return P;
}

torch::Tensor chain_step(const torch::Tensor& P, const torch::Tensor& field) {
  if (fused_sampling_applies(field, P)) return chain_step_fused(P, field);
  return P - sample_field(field, P);
}

namespace {

struct Inverse {
  torch::Tensor G, V;
};

// Finds V with P(V) close to G. For a constant shift P = G + 3, u starts at -3 and every iteration
// keeps it there, giving V = G - 3.
Inverse invert(const torch::Tensor& P, int64_t h, int64_t w, int iterations) {
  Inverse r;
  r.G = makePixelGrid(h, w, 0, 0, P.device(), P.scalar_type());
  // This start equals one sampling step taken at G itself, so zero iterations still return a
  // first-order inverse, 2G - P.
  auto u = r.G - P;  // -(P - G), exactly
  if (iterations > 0) {
    // Sampling -D instead of D saves a negation per step (bilinear weights commute exactly with a
    // sign change).
    const auto negD = u;
    if (fused_sampling_applies(negD, u)) {
      u = inverse_iterations_fused(negD, iterations);
    } else {
      // In grid-sample coordinates: normalizeGrid(G) + u * 2 / (size - 1) is normalizeGrid(G + u)
      // up to float rounding, two tensor operations per step instead of nine.
      const auto Gn = normalizeGrid(r.G, h, w);
      // Converts pixel offsets to grid-sample units; x comes first, as in the last dimension of
      // the grid.
      const auto scale = torch::tensor({2.0f / static_cast<float>(w - 1), 2.0f / static_cast<float>(h - 1)},
                                       torch::TensorOptions().dtype(torch::kFloat32).device(P.device()))
                             .to(P.scalar_type())
                             .view({1, 1, 1, 2});
      const auto options =
          F::GridSampleFuncOptions().mode(torch::kBilinear).padding_mode(torch::kBorder).align_corners(true);
      // Every pass samples the same negD at the latest estimate, so u is replaced, not
      // accumulated. The permute moves the two channels last, where grid_sample expects them.
      for (int i = 0; i < iterations; ++i)
        u = F::grid_sample(negD, torch::addcmul(Gn, u.permute({0, 2, 3, 1}), scale), options);
    }
  }
  r.V = r.G + u;
  return r;
}

}  // namespace

torch::Tensor invertPositionMap(const torch::Tensor& positions, int64_t h, int64_t w, int iterations) {
  return invert(positions, h, w, iterations).V;
}

std::pair<torch::Tensor, torch::Tensor> blendHybrid(const torch::Tensor& P, const torch::Tensor& Q, int64_t h,
                                                    int64_t w, int iterations, float threshold, float dilate,
                                                    float smooth) {
  Inverse inv = invert(P, h, w, iterations);
  torch::Tensor E;
  if (fused_sampling_applies(P, inv.V)) {
    E = round_trip_error_fused(P, inv.V);
  } else {
    auto T = sample_field(P, inv.V);
    // P sampled at its exact inverse would return the identity grid, so the distance from it, in
    // pixels, is the inversion error.
    E = (T - inv.G).pow(2).sum(1, true).sqrt();
  }
  if (dilate > 0) {
    // A fractional radius rounds up: dilate 1.5 gives k = 2 and a window of n = 5. The odd window
    // with padding n / 2 keeps the size unchanged.
    const int64_t k = static_cast<int64_t>(std::ceil(dilate));
    const int64_t n = 2 * k + 1;
    // An n x n max-pool is a 1 x n then an n x 1 max-pool, exactly (maxima of maxima, the same
    // -inf padding): 2n comparisons per pixel instead of n squared.
    if (E.device().is_cpu() && E.scalar_type() == torch::kFloat32 && E.size(0) == 1) {
      E = max_filter_fused(E, n / 2);
    } else {
      E = F::max_pool2d(E, F::MaxPool2dFuncOptions({1, n}).stride(1).padding({0, n / 2}).dilation(1));
      E = F::max_pool2d(E, F::MaxPool2dFuncOptions({n, 1}).stride(1).padding({n / 2, 0}).dilation(1));
    }
  }
  // The mask falls linearly over one pixel of error: with threshold 2, an error of 2 gives 1, 2.5
  // gives 0.5, and 3 or more gives 0.
  const float upper = threshold + 1.0f;
  auto M = ((upper - E) / (upper - threshold)).clamp(0, 1);
  // Blurring comes after the clamp, so it softens the borders between the two maps, not the error
  // itself.
  if (smooth > 0) M = gaussianBlurRadius(M, smooth);
  const auto Qv = Q.to(inv.V.scalar_type());
  if (fused_sampling_applies(inv.V, Qv) && M.scalar_type() == torch::kFloat32 && M.device().is_cpu())
    return {blend_maps_fused(inv.V, Qv, M), M};
  // The single-channel mask broadcasts over x and y, so both coordinates get the same weight.
  return {inv.V * M + Qv * (1 - M), M};
}

torch::Tensor upscale_position_map(const torch::Tensor& positions, int64_t H, int64_t W, float sx, float sy) {
  auto up = F::interpolate(positions, F::InterpolateFuncOptions()
                                          .size(std::vector<int64_t>{H, W})
                                          .mode(torch::kBilinear)
                                          .align_corners(false));
  // The resize changes only the grid, so the stored coordinates still need scaling. With sx = 0.5,
  // ix is 2 and low-resolution position 0 becomes 0.5, midway between full-resolution pixels 0 and
  // 1.
  const float ix = 1.0f / sx, iy = 1.0f / sy;
  auto x = up.select(1, 0) * ix + (ix - 1.0f) * 0.5f;
  auto y = up.select(1, 1) * iy + (iy - 1.0f) * 0.5f;
  return torch::stack({x, y}, 1);
}

// Mask values are weights, not coordinates, so resizing needs no rescaling afterwards.
torch::Tensor resize_mask(const torch::Tensor& mask, int64_t H, int64_t W) {
  return F::interpolate(mask, F::InterpolateFuncOptions()
                                  .size(std::vector<int64_t>{H, W})
                                  .mode(torch::kBilinear)
                                  .align_corners(false));
}

}  // namespace velloran
