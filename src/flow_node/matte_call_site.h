#pragma once
// Where the flow node's render hands over to the matte path (input 1 connected).

#include <torch/types.h>

#include "flow_node/flow_request.h"

namespace velloran {

class Velloran;

// Reads input 1's alpha over its own box and aligns it to the main box [x, y, r, t): [1, 1, H, W] on
// `device`. Runs under the matte path's own message; returns false (error raised) on failure.
bool fetch_request_matte(Velloran& node, int x, int y, int r, int t, const torch::Device& device,
                         torch::Tensor& tensor_mask, const RequestHooks& hooks);

// Replaces the vectors inside the matte in both accumulators (undefined ones are skipped). Returns false when
// a stage failed (its error raised) or the host aborted.
bool run_request_matte_path(Velloran& node, const torch::Tensor& tensor_mask, torch::Tensor& first,
                            torch::Tensor& second, const torch::Device& device, ProgressCounter& progress,
                            const RequestHooks& hooks);

}  // namespace velloran
