#pragma once
// Bringing patch flows back to full size and cross-fading them into the full-frame accumulators, and the
// conversion of the accumulators to the host's vector conventions.
//
// Accumulators are [1, 2, H, W] at the full input size, rows in host order (row 0 = bottom), u in
// channel 0, v in channel 1 pointing down until `to_host_vectors` turns it up.

#include <torch/types.h>

#include "flow_node/patch_grid.h"

namespace velloran {

// A patch's geometry in full-size pixels: each value is trunc(processing value * ratio), single precision,
// except that the last patch of a row ends at the frame's right edge and a patch of the last row at its top
// edge: W / Wp * Wp can fall just below W in single precision, which would leave the edge unwritten.
struct FullSizePatch {
  int sx = 0, sy = 0, ex = 0, ey = 0;  // patch box
  int px = 0, py = 0;                  // fade padding
  int ox = 0, oy = 0;                  // overlap
  int width() const { return ex - sx; }
  int height() const { return ey - sy; }
};

FullSizePatch full_size_patch(const PatchRecord& patch, const TileGrid& grid, float ratio_x, float ratio_y,
                              int frame_width, int frame_height);

// Resamples a patch flow [1, 2, h, w] to [1, 2, height, width] (bicubic, align_corners false) and
// multiplies it by 1 / scale, since displacements in processing pixels are `scale` times full-size ones.
torch::Tensor upscale_patch_flow(const torch::Tensor& flow, int height, int width, float scale);

// The cross-fade weights [rows, cols] (float32, CPU) of a patch whose full-size flow has `rows` x `cols`
// pixels. Each patch fades in over its leading overlap (zero over the first px columns / py rows, then a
// linear ramp up to ox - px / oy - py) and fades out over its last px columns / py rows, except at the
// frame's edges: no fade-in in the first column or row, no fade-out in the last.
torch::Tensor cross_fade_weights(int rows, int cols, const FullSizePatch& geometry, const PatchRecord& patch);

// accumulator[:, :, top - R : top, left : left + C] = region * (1 - w) + flow * w, in place;
// `flow` is [1, 2, R, C], `weights` [R, C] (any device).
void blend_patch(torch::Tensor& accumulator, const torch::Tensor& flow, const torch::Tensor& weights,
                 int left, int top);

// Turns the accumulators into the packed output [H, W, 4] (u, v of the first, then of the second), on their
// device: v is negated to the host's upward axis and u multiplied by `u_factor` (the pixel aspect when
// it is applied, else 1). Directions not requested keep their zeros.
torch::Tensor to_host_vectors(const torch::Tensor& first, const torch::Tensor& second, bool convert_first,
                              bool convert_second, float u_factor);

}  // namespace velloran

namespace velloran {

// Copies [H, W, 4] vectors (any device) into a host image buffer addressed by strides in floats, row 0 of
// the tensor at `base`. Works for packed (col stride 4, chan stride 1) and unpacked layouts alike.
void copy_to_plane_buffer(const torch::Tensor& vectors, float* base, int64_t row_stride, int64_t col_stride,
                          int64_t chan_stride);

}  // namespace velloran
