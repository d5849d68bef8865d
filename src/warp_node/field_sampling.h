// Bilinear sampling of displacement fields fused with the update it feeds, for float32 fields on
// the CPU: one pass over the pixels instead of a grid-sample call wrapped in five to nine tensor
// operations (normalising the positions, stacking them, the update). Sampling matches the tensor
// library's grid sampler (bilinear, border padding, corners aligned) on normalizeGrid(positions), up
// to float rounding: positions stay in pixels here instead of a round trip through [-1, 1].
#pragma once

#include <torch/torch.h>

#include <vector>

namespace velloran {

// True when the fused passes below apply: field and positions float32 on the CPU, [1, 2, h, w].
bool fused_sampling_applies(const torch::Tensor& field, const torch::Tensor& positions);

// One chain step P - sample(field, P). P, field: [1, 2, h, w] float32 CPU; returns a new map.
torch::Tensor chain_step_fused(const torch::Tensor& P, const torch::Tensor& field);

// chain_step_fused over `fields` in order, in one pass over the pixels, four at a time in vector registers
// (the same values: each pixel's steps are the same operations in the same order, without the map written
// between steps).
torch::Tensor chain_steps_fused(const torch::Tensor& P, const std::vector<torch::Tensor>& fields);

// A float32 CPU field [1, 2, h, w] as (x, y) pairs side by side, [h + 1, w + 1, 2], its last column and
// row repeated once more: a chain step reads a bilinear tap's two corners on a row, both channels, with
// one 16-byte load, and the repeated edge stands in for the clamp of the neighbour's index. Made once
// per field, it serves every chain the field is in (the chain cache keeps fields in this form).
torch::Tensor paired_field(const torch::Tensor& field);

// chain_steps_fused on fields in paired_field form (the same values), four pixels at a time.
torch::Tensor chain_steps_paired(const torch::Tensor& P, const std::vector<torch::Tensor>& paired);

// sample(field, G + u) with G the pixel grid (one step of the fixed-point inverse).
torch::Tensor sample_at_grid_plus_fused(const torch::Tensor& field, const torch::Tensor& u);

// The fixed-point iterations of the inverse: u_0 = field, u_k+1 = sample(field, G + u_k), `iterations`
// steps (at least 1); returns the last u, [1, 2, h, w]. The same values as repeated
// sample_at_grid_plus_fused, computed on (x, y) pairs stored together: a bilinear tap reads both channels
// from one place, so an iteration touches half the cache lines.
torch::Tensor inverse_iterations_fused(const torch::Tensor& field, int iterations);

// The round-trip error of the hybrid blend: |sample(P, V) - G| per pixel, [1, 1, h, w], for P and V
// [1, 2, h, w] float32 on the CPU; the distance is taken as sqrt(dx^2 + dy^2) as the tensor steps do.
torch::Tensor round_trip_error_fused(const torch::Tensor& P, const torch::Tensor& V);

// V * M + Q * (1 - M) for maps V, Q [1, 2, h, w] and a mask M [1, 1, h, w], float32 on the CPU, in one
// pass (the same products and sum per value as the broadcast tensor steps).
torch::Tensor blend_maps_fused(const torch::Tensor& V, const torch::Tensor& Q, const torch::Tensor& M);

// Maximum over a (2k + 1) x (2k + 1) window centred on every pixel of a [1, 1, h, w] float32 CPU tensor,
// the window cut at the borders (max_pool2d with stride 1, padding k); NaN wins, as in max_pool2d. Taken
// as a row pass and a column pass, which is exact for a maximum.
torch::Tensor max_filter_fused(const torch::Tensor& E, int64_t k);

// The position map [1, 2, hs, ws] (float32, CPU) of the processing size brought to the STMap over the
// full-size vector box [1, 2, H, W] in one pass: the bilinear resize of upscale_position_map (corners
// not aligned), the shift of low-resolution pixel centres onto full-resolution ones, the box origin
// (bx, by) and gridToStmap over a format of fw x fh. Equals those steps up to float rounding.
torch::Tensor upscale_to_stmap_fused(const torch::Tensor& positions, int64_t H, int64_t W, float sx, float sy,
                                     int bx, int by, int fw, int fh);

}  // namespace velloran
