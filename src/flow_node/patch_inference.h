#pragma once
// Running the flow network of one variant on one patch.
//
// The images are the preprocessed frames at the processing size, [1, 3, Hp, Wp], rows in host order
// (row 0 = bottom). Each patch is cut (widened with real pixels to the network's stride where the frame
// allows it, replicate-padded otherwise), flipped so that the network sees top-down images, run, flipped
// back and cropped to the patch. Results are [1, 2, h, w] in processing pixels: channel 0 is u (positive
// to the right), channel 1 is v measured downwards.

#include <torch/script.h>

#include "flow_node/patch_grid.h"
#include "flow_node/progress_counter.h"
#include "model_loader/variant_table.h"
#include "plugin_frame/debug_log.h"

namespace velloran {

struct InferenceSettings {
  FlowVariant variant = FlowVariant::AAA;
  bool forward = true;  // direction flags of the request
  bool backward = true;
  bool separate_inferences = true;
  bool mixed_precision = false;
  bool use_bfloat16 = true;
  bool bf16_capable = false;
  bool on_gpu = false;
  int pyramid_levels = 3;  // L, already resolved from the knob or the format ("AAA" only)
  int iterations = 4;      // iterations per call, already resolved (at least 1)
};

// `pyramid_levels` and `iterations` resolved from the knobs: the format's recommendation (levels) or the
// variant's default (iterations) when the matching auto switch is on, else the knob (iterations at least 1).
InferenceSettings resolve_inference_settings(InferenceSettings base, int pyramid_levels_knob,
                                             bool pyramid_levels_auto, int iterations_knob,
                                             bool iterations_auto, int format_width, int format_height);

// The patch multiple of the settings' variant (the variant table's stride rule at the resolved levels).
float output_stride(const InferenceSettings& settings);

// True when the variant's network passes may run side by side (on the CPU, where its row says so).
bool passes_side_by_side(const InferenceSettings& settings);

struct FrameImages {
  torch::Tensor current;   // frame t
  torch::Tensor forward;   // frame t + d, defined when the forward direction is requested
  torch::Tensor backward;  // frame t - d, defined when the backward direction is requested
};

struct PatchFlow {
  torch::Tensor forward;   // [1, 2, h, w], defined when requested
  torch::Tensor backward;  // [1, 2, h, w], defined when requested
};

// Runs `network` (the TorchScript module of `settings.variant`) on `patch` of `frames` and returns the
// flows cropped to the patch. Steps the progress counter after forming the pair and after each pass.
PatchFlow infer_patch(torch::jit::Module& network, const InferenceSettings& settings,
                      const PatchRecord& patch, const FrameImages& frames, const DebugLog& log,
                      ProgressCounter& progress);

}  // namespace velloran
