#pragma once
// Reading the flow node's matte input from the host.

#include <torch/torch.h>

#include "DDImage/Iop.h"
#include "matte_fill/mask_preparation.h"

namespace velloran {

// Fetches the alpha of `matte_input` (the flow node's input 1, split 0) over the matte's own bounding box and
// aligns it to `main_box`, the image input's box. Returns tensor_mask: float32 [1, 1, H, W] on `device`, rows
// bottom-up, 0 where the matte has no data; non-finite alpha reads as 0 (NaN, -inf) or 1 (+inf), so a broken
// matte cannot poison the composite. Throws on any host or libtorch failure.
torch::Tensor fetchMatte(DD::Image::Iop& matte_input, const PixelBox& main_box, const torch::Device& device,
                         bool debug);

}  // namespace velloran
