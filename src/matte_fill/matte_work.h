#pragma once
// The per-render working record of the flow node's matte path, and the knob values the path reads.

#include <torch/torch.h>

#include <vector>

namespace velloran {

// Knob values of the flow node that steer the matte path (read only; copied from the node per render).
struct MatteSettings {
  float matte_process_scale = 0.35f;  // working resolution relative to the frame, clamped to [0.2, 1]
  bool matte_inpaint = true;          // inpaint first when the matte touches the frame border
  int matte_border_padding = 32;      // reflection padding for the inpainting, pixels, clamped to [0, 200]
  int matte_dilation = 1;             // square dilation radius of the working matte, pixels
  bool matte_fill = true;             // Laplace region fill
  bool matte_network = true;          // improvement network
  bool debug = false;                 // progress lines on standard output
};

// Created by prepareMatte, changed in place by the inpainting, region fill and composite stages, released
// when the render returns. Tensors and arrays at working size share one layout: paddedWidth columns,
// paddedHeight rows, row 0 the bottom row, so one pixel index addresses the same pixel in all of them.
struct MatteWork {
  float scale = 1.0f;      // clamped matte_process_scale
  int reformat_width = 0;  // working size before border padding, multiples of 4
  int reformat_height = 0;
  bool resampled = false;  // a rounding to a multiple of 4 happened
  int borderPad = 0;       // reflection padding on each side, a multiple of 4; 0 when not used
  bool touchesBorder = false;
  int paddedWidth = 0;  // reformat_width + 2 * borderPad
  int paddedHeight = 0;

  torch::Tensor fetchedMatte;  // [1, 1, H, W], compute device: the matte as fetched, for the final composite
  torch::Tensor forwardWork;   // [2, paddedHeight, paddedWidth], host, contiguous (u, v); undefined when the
  torch::Tensor backwardWork;  //   render does not compute that direction
  torch::Tensor workMatte;     // [1, 1, paddedHeight, paddedWidth], compute device: binary, dilated
  std::vector<float> binaryMatte;   // workMatte before dilation (0 or 1)
  std::vector<float> dilatedMatte;  // workMatte after dilation (0 or 1)
};

}  // namespace velloran
