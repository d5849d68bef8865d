#pragma once
// The tensor half of one flow render request: preprocessing of the fetched frames, the patch loop with
// inference and stitching into the two full-frame accumulators. The node class fetches the frames before
// and runs the matte path and the output step after.

#include <torch/script.h>

#include <functional>

#include "flow_node/patch_inference.h"
#include "flow_node/progress_counter.h"
#include "plugin_frame/debug_log.h"
#include "plugin_frame/stage_guard.h"

namespace velloran {

struct FlowRequestSettings {
  InferenceSettings inference;  // variant, direction flags, resolved levels and iterations, device flags
  double process_scale = 1.0;
  double exposure = 1.0;
  double gamma = 1.0;
  int colorspace = 0;
  int max_size = 1500;
  int overlap = 500;
  int padding = 100;
  bool debug = false;
  int debug_patch = -1;
  bool matte_connected = false;
  bool smart_vectors = false;  // negate both flows (smart-vector sign)
  bool n_first = false;        // smart-vector layer listed with its n channels first: swap the slots
  int box_x = 0;               // main box origin, for the log only
  int box_y = 0;
};

struct RequestHooks {
  std::function<bool()> aborted;  // the host's abort flag
  ErrorReporter error;            // raises the node error
};

// The two accumulators [1, 2, H, W] on the compute device, zeros where no patch wrote. In smart-vector
// mode `first` holds the layer's first channel pair and `second` its second pair.
struct FlowAccumulators {
  torch::Tensor first;
  torch::Tensor second;
};

enum class RequestOutcome { completed, failed, aborted };

// Runs process-scale resampling, exposure/gamma/colour space and the patch loop on `frames` (full size
// [1, 3, H, W] on the compute device; forward/backward present for the requested directions) and blends
// every patch into `accumulators`. Errors are printed and reported through `hooks.error` under the fixed
// stage messages; an abort after a patch returns `aborted`. Never throws.
RequestOutcome compute_flow_accumulators(torch::jit::Module& network, const FlowRequestSettings& settings,
                                         FrameImages frames, FlowAccumulators& accumulators,
                                         ProgressCounter& progress, const RequestHooks& hooks,
                                         const DebugLog& log);

}  // namespace velloran
