#pragma once
// End of the matte path: the optional improvement network over the filled working fields, and the composite
// of the fill back over the flow accumulators with the matte as fetched.

#include <torch/script.h>
#include <torch/torch.h>

#include "matte_fill/matte_work.h"

namespace velloran {

// Filled fields of the computed directions, [1, 2, paddedHeight, paddedWidth] on the compute device
// (undefined for a direction the render does not compute).
struct FilledFields {
  torch::Tensor forward;
  torch::Tensor backward;
};

// Moves forwardWork / backwardWork to `device`. With settings.matte_network on, each field is completed by
// matte_model.forward(flows [1, 2, h, w], masks = workMatte [1, 1, h, w]) (result element 0); otherwise the
// filled field is the working field itself. Vectors stay in full-size pixel units. matte_model may be null
// when the network is off. Throws on failure.
FilledFields runImprovement(MatteWork& work, const MatteSettings& settings, torch::jit::Module* matte_model,
                            const torch::Device& device);

// Crops the border padding, resizes back to [H, W] when the working size differs, and blends in place:
// accumulator = accumulator * (1 - fetchedMatte) + filled * fetchedMatte. Pixels where fetchedMatte is 0
// keep their vectors exactly. forward / backward are the accumulators [1, 2, H, W]; a direction whose filled
// field is undefined is not touched. Throws on failure.
void compositeMatte(const MatteWork& work, const FilledFields& filled, torch::Tensor& forward,
                    torch::Tensor& backward, bool debug);

}  // namespace velloran
