// Position maps, STMaps, chain composition, the fixed-point inverse and the hybrid blend.
//
// A position map is [1, 2, h, w]: channel 0 = x, channel 1 = y in pixel-index coordinates of its
// grid (pixel i has coordinate i, rows in host order, bottom row first). An STMap is [1, 2, H, W]
// with s = (x + 0.5) / format width and t = (y + 0.5) / format height.
#pragma once

#include <torch/torch.h>

#include <utility>
#include <vector>

namespace velloran {

// [1, 2, h, w]: channel 0 = column + x0, channel 1 = row + y0.
torch::Tensor makePixelGrid(int64_t h, int64_t w, double x0, double y0, torch::Device device,
                            torch::ScalarType precision);

// (grid + 0.5) / (width, height).
torch::Tensor gridToStmap(const torch::Tensor& grid, int width, int height);

// Position map [1, 2, h, w] -> grid-sample coordinates [1, h, w, 2] (corners aligned).
torch::Tensor normalizeGrid(const torch::Tensor& positions, int64_t h, int64_t w);

// Samples field [N, C, h, w] at positions [N, 2, h', w'] (bilinear, border, corners aligned).
torch::Tensor sample_field(const torch::Tensor& field, const torch::Tensor& positions);

// P = identity; for each entry k in order: P <- P - sample(stack[k], P). Float32 result.
// Stack entries hold negated displacements, so each step follows the motion of one jump.
torch::Tensor composeChain(const torch::Tensor& stack, const std::vector<int64_t>& entries);
// One step of a chain: P - sample(field, P), field [1, 2, h, w] float32.
torch::Tensor chain_step(const torch::Tensor& P, const torch::Tensor& field);

// Fixed-point inverse of a position map: G + u with u <- -sample(P - G, G + u), `iterations` times.
torch::Tensor invertPositionMap(const torch::Tensor& positions, int64_t h, int64_t w, int iterations);

// Blend of the inverse of P (where its round trip error is small) with Q (elsewhere).
// Returns (map [1, 2, h, w], split mask [1, 1, h, w] in [0, 1], 1 = inverse used).
std::pair<torch::Tensor, torch::Tensor> blendHybrid(const torch::Tensor& P, const torch::Tensor& Q, int64_t h,
                                                    int64_t w, int iterations, float threshold, float dilate,
                                                    float smooth);

// Brings a map at processing size back to (H, W): bilinear resize, then low-resolution pixel centres
// onto full-resolution centres (x * 1/sx + (1/sx - 1) * 0.5). Masks use resize_mask (resize only).
torch::Tensor upscale_position_map(const torch::Tensor& positions, int64_t H, int64_t W, float sx, float sy);
torch::Tensor resize_mask(const torch::Tensor& mask, int64_t H, int64_t W);

}  // namespace velloran
