/*
 * Turns the flow of single patches into one full-frame result. A patch's box is first scaled to
 * full size, its flow is resampled to that box, and a weight mask of the same rows and columns is
 * built for it. Blending mixes the flow with whatever the accumulator already holds there, so the
 * result depends on the order in which patches arrive. The sign and aspect conversion changes the
 * accumulators in place and therefore belongs after the last blend, followed by the copy into the
 * host's buffer.
 */
#include "flow_node/patch_stitch.h"

#include <torch/nn/functional/upsampling.h>

namespace velloran {
namespace {

// Truncates toward zero instead of rounding: 101 at ratio 1.5 is 151.5 and gives 151.
int scaled(int value, float ratio) {
  return static_cast<int>(static_cast<float>(value) * ratio);
}

// 1 - ratio, the subtraction in double precision and kept as a float.
float one_minus(float ratio) {
  return static_cast<float>(1.0 - static_cast<double>(ratio));
}

// Weight of the fade-out at position i of an axis of length n with fade padding p, or -1 where the fade
// does not apply. A zero-length fade span (p of 1 or 2) holds weight 1 at its single position.
float fade_out(int i, int n, int p) {
  // With n = 100 and p = 20, `end` is 89: positions 80 to 89 ramp from 1 down to 0 over a span of
  // 9, and 90 to 99 stay at 0.
  const int end = n - p / 2 - 1;
  if (i > end) return 0.0f;
  if (i >= n - p) {
    const int span = end - (n - p);
    if (span <= 0) return 1.0f;
    return one_minus(static_cast<float>(i - (n - p)) / static_cast<float>(span));
  }
  return -1.0f;
}

// With p = 20 and o = 100 the weight is 0 below 20, 0.5 at 50 and 1 from 80 on. When o is at most
// 2 * p the ramp has no positions, so the division by o - 2 * p is not reached with a zero
// divisor.
float fade_in(int i, int p, int o) {
  if (i < p) return 0.0f;
  if (i < o - p) return static_cast<float>(i - p) / static_cast<float>(o - 2 * p);
  return 1.0f;
}

}  // namespace

FullSizePatch full_size_patch(const PatchRecord& patch, const TileGrid& grid, float ratio_x, float ratio_y,
                              int frame_width, int frame_height) {
  FullSizePatch g;
  g.sx = scaled(patch.start_x, ratio_x);
  g.sy = scaled(patch.start_y, ratio_y);
  g.ex = patch.last_in_row ? frame_width : scaled(patch.end_x, ratio_x);
  g.ey = patch.last_row ? frame_height : scaled(patch.end_y, ratio_y);
  g.px = scaled(grid.padding_x, ratio_x);
  g.py = scaled(grid.padding_y, ratio_y);
  g.ox = scaled(grid.overlap_x, ratio_x);
  g.oy = scaled(grid.overlap_y, ratio_y);
  return g;
}

torch::Tensor upscale_patch_flow(const torch::Tensor& flow, int height, int width, float scale) {
  namespace F = torch::nn::functional;
  torch::Tensor up = F::interpolate(flow.contiguous(), F::InterpolateFuncOptions()
                                                           .size(std::vector<int64_t>{height, width})
                                                           .mode(torch::kBicubic)
                                                           .align_corners(false));
  // At scale 0.5 a displacement of 3 processing pixels becomes 6 full-size ones. One factor serves
  // both channels.
  up.mul_(1.0f / scale);
  return up;
}

// The mask is the product of a row factor and a column factor, so a pixel halfway up both ramps
// gets 0.5 * 0.5 = 0.25. Row factors are worked out once, ahead of the pixel loop.
torch::Tensor cross_fade_weights(int rows, int cols, const FullSizePatch& g, const PatchRecord& patch) {
  torch::Tensor mask = torch::ones({static_cast<int64_t>(rows) * cols}, torch::kFloat32);
  float* w = mask.data_ptr<float>();
  const bool first_row = patch.row == 0;
  const bool first_col = patch.column == 0;
  std::vector<float> row_weight(rows, 1.0f);
  for (int r = 0; r < rows; ++r) {
    float wy = 1.0f;
    if (!first_row) wy = fade_in(r, g.py, g.oy);
    if (first_row || !patch.last_row) {
      const float out = fade_out(r, rows, g.py);
      if (out >= 0.0f) wy = out;
    }
    row_weight[r] = wy;
  }
  for (int r = 0; r < rows; ++r) {
    const float wy = row_weight[r];
    for (int c = 0; c < cols; ++c) {
      float wx;
      if (first_col) {
        const float out = fade_out(c, cols, g.px);
        wx = out >= 0.0f ? out * wy : wy;
      } else {
        const float in = fade_in(c, g.px, g.ox);
        if (in < 1.0f || c < g.ox - g.px) {
          wx = in * wy;
        } else if (patch.last_in_row) {
          wx = wy;
        } else {
          const float out = fade_out(c, cols, g.px);
          wx = out >= 0.0f ? out * wy : wy;
        }
      }
      w[static_cast<int64_t>(r) * cols + c] = wx;
    }
  }
  return mask.view({rows, cols});
}

void blend_patch(torch::Tensor& accumulator, const torch::Tensor& flow, const torch::Tensor& weights,
                 int left, int top) {
  const int64_t rows = flow.size(2);
  const int64_t cols = flow.size(3);
  TORCH_CHECK(weights.size(0) == rows && weights.size(1) == cols, "weights ", weights.sizes(),
              " do not match the patch flow ", flow.sizes());
  TORCH_CHECK(
      top - rows >= 0 && left >= 0 && top <= accumulator.size(2) && left + cols <= accumulator.size(3),
      "patch [", left, ", ", top - rows, ", ", left + cols, ", ", top, ") lies outside the frame ",
      accumulator.sizes());
  // The two leading axes of size 1 let one mask broadcast over both the u and v channels.
  torch::Tensor w = weights.to(accumulator.device()).view({1, 1, rows, cols});
  torch::Tensor region = accumulator.narrow(2, top - rows, rows).narrow(3, left, cols);
  // `region` is a view, so the copy lands in the accumulator itself. The right-hand side is
  // complete before anything is overwritten: an old value of 4 and a flow of 8 at weight 0.25 give
  // 5.
  region.copy_(region * (1 - w) + flow * w);
}

torch::Tensor to_host_vectors(const torch::Tensor& first, const torch::Tensor& second, bool convert_first,
                              bool convert_second, float u_factor) {
  torch::Tensor factor =
      torch::tensor({u_factor, -1.0f}, torch::TensorOptions().dtype(torch::kFloat32).device(first.device()))
          .view({1, 2, 1, 1});
  // Multiplies the caller's tensor in place, so converting the same accumulator twice would turn v
  // back again.
  if (convert_first) first.mul_(factor);
  if (convert_second) second.mul_(factor);
  return torch::cat({first, second}, 1).squeeze(0).permute({1, 2, 0}).contiguous();
}

}  // namespace velloran

namespace velloran {

void copy_to_plane_buffer(const torch::Tensor& vectors, float* base, int64_t row_stride, int64_t col_stride,
                          int64_t chan_stride) {
  TORCH_CHECK(vectors.dim() == 3, "vectors must be [H, W, C], got ", vectors.sizes());
  // The tensor only wraps the host's memory and does not own it, so the buffer must stay valid
  // until the copy below has finished.
  torch::Tensor target = torch::from_blob(base, vectors.sizes(), {row_stride, col_stride, chan_stride},
                                          torch::TensorOptions().dtype(torch::kFloat32));
  target.copy_(vectors);
}

}  // namespace velloran
