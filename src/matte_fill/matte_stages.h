#pragma once
// The matte path of one flow-node render, stage by stage, under the fixed messages its failures report.

#include <torch/script.h>
#include <torch/torch.h>

#include <functional>
#include <string>

#include "matte_fill/matte_work.h"

namespace velloran {

// How the stages talk back to the node that runs them.
struct MatteHooks {
  std::function<void(const std::string&)> raise_error;  // the node's error (Op::error)
  std::function<void()> advance_progress;               // one step of the render's progress counter
  std::function<bool()> aborted;                        // the host's abort flag
};

// Messages of the guarded stages (printed to standard output, followed by the exception's text).
constexpr const char* kFetchMatteError = "Error while processing the mask input";
constexpr const char* kPrepareMatteError = "Error while preparing the mask";
constexpr const char* kInpaintError = "Error during telea inpainting";
constexpr const char* kRegionFillError = "Error during the laplace region fill";
constexpr const char* kNetworkError = "Error during the enhancement neural network";
constexpr const char* kNetworkOutOfMemoryError =
    "Error during the enhancement neural network (out of GPU memory)";
constexpr const char* kNoNetworkError =
    "Error during the allocation block (not doing the enhancement neural network)";
constexpr const char* kCompositeError = "Error during the final mask allocation block";

// Replaces the vectors inside the matte: prepareMatte (progress +2), inpaintTelea when the matte touches the
// border and inpainting is on, regionFill when matte_fill is on (progress +1), runImprovement,
// compositeMatte. tensor_mask [1, 1, H, W] and the accumulators [1, 2, H, W] live on `device`; an undefined
// accumulator is a direction the render does not compute and is skipped. The accumulators are blended in
// place. Returns false when a stage failed (its error has been raised) or the host aborted; the render must
// then end without writing its output. Every working tensor is released before returning.
bool run_matte_stages(const MatteSettings& settings, const torch::Tensor& tensor_mask,
                      torch::jit::Module* matte_model, torch::Tensor& forward, torch::Tensor& backward,
                      const torch::Device& device, const MatteHooks& hooks);

}  // namespace velloran
