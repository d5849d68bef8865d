// Applying an STMap to an image with the tensor library, and fitting results to the output plane.
#pragma once

#include <torch/torch.h>

namespace velloran {

// Samples `image` [N, C, Hi, Wi] (covering the box starting at bx, by) at the STMap positions
// ([1, 2, H, W], s and t over a format of fw x fh): bilinear, border padding, corners aligned.
// Throws "tensor_image must be [N, C, H, W]" for other ranks.
torch::Tensor warp_with_stmap(const torch::Tensor& image, const torch::Tensor& stmap, int bx, int by, int fw,
                              int fh);

// Makes a [1, C, H, W] result hold `planeChannels` (3 or 4): a 3-channel result gains an alpha of ones,
// a 4-channel one loses its alpha.
torch::Tensor fit_channels(const torch::Tensor& result, int planeChannels);

}  // namespace velloran
