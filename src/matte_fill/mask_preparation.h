#pragma once
// Front of the matte path: aligning the fetched matte to the image's bounding box, and turning the matte and
// the flow accumulators into the working record of the fill stages.

#include <torch/torch.h>

#include "matte_fill/matte_work.h"

namespace velloran {

// A bounding box in host coordinates: x, y inclusive, r, t exclusive, y growing upwards.
struct PixelBox {
  int x = 0, y = 0, r = 0, t = 0;
  int width() const { return r - x; }
  int height() const { return t - y; }
};

// Aligns `matte` ([1, 1, matte_box.height(), matte_box.width()], row 0 = matte_box.y) to `main_box` by zero
// padding and cropping side by side. Returns [1, 1, main_box.height(), main_box.width()]; pixels of the main
// box that the matte box does not cover read 0, disjoint boxes included.
torch::Tensor align_matte(const torch::Tensor& matte, const PixelBox& main_box, const PixelBox& matte_box,
                          bool debug);

// Settles the working size, tests whether the matte touches the frame's outer ring, resamples (and, for the
// inpainting, reflection-pads) the accumulators and the matte, binarises and dilates the matte.
// tensor_mask: [1, 1, H, W] on `device`. forward / backward: the accumulators [1, 2, H, W] on `device`,
// full-size pixel units, v pointing down; pass an undefined tensor for a direction the render does not
// compute. Neither input is changed. Throws on failure (for example a border padding larger than the working
// size).
MatteWork prepareMatte(const MatteSettings& settings, const torch::Tensor& tensor_mask,
                       const torch::Tensor& forward, const torch::Tensor& backward,
                       const torch::Device& device);

// One 3 x 3 dilation pass with the row structuring element (0 0 0 / 1 1 1 / 0 0 0) over a binary [1, 1, h, w]
// matte: a pixel becomes 1 when it or its left or right neighbour is 1; pixels outside count as 0.
torch::Tensor dilate_once(const torch::Tensor& matte, const torch::Tensor& element);

}  // namespace velloran
