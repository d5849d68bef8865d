// From vector stacks to the map the warp node outputs or applies, without the host: the warp map
// and the reference-matching map composed from the stacks, the inverse or hybrid blend for the
// stabilize modes, back to full resolution and expressed as an STMap over the vector box.
#pragma once

#include <torch/torch.h>

#include <functional>

#include "plugin_frame/debug_log.h"
#include "warp_node/chain_cache.h"
#include "warp_node/stack_types.h"

namespace velloran {

struct WarpSettings {
  int vector_format = 0;  // 0 motion vectors, 1 smart vectors
  int output_mode = 1;
  int stabilize_method = 2;
  int current = 1;
  int reference = 1;
  float process_scale = 0.5f;
  float pre_blur = 2.0f;
  float post_blur = 2.0f;
  int invert_iterations = 40;
  float error_threshold = 0.1f;
  float mask_dilate = 6.0f;
  float mask_smooth = 2.0f;
  bool use_caching = true;  // off: no chain work is kept between renders
  ProcessingSize ps;
  int bx = 0, by = 0;  // vector box origin
  int fw = 0, fh = 0;  // format of the vector input
};

struct WarpMaps {
  torch::Tensor stmap;  // [1, 2, H, W] on `device`: s, t of the output map
  torch::Tensor mask;   // [1, 1, H, W] split mask of the hybrid method in the STMap modes, else undefined
  torch::Device device = torch::kCPU;
  bool aborted = false;
};

// Called after each stage (warp map, reference-matching map, map selection, STMap); returning false
// aborts the pipeline.
using StageDone = std::function<bool()>;

// Composes `stacks` (built by build_vector_stacks for a frame that is not the reference frame) into
// the output map. Works on the stacks' device, which may be the CPU after a fallback. Blurred fields
// and the reference-matching chain are kept in `chains` for the next render.
WarpMaps build_warp_maps(const VectorStacks& stacks, const WarpSettings& s, ChainCache& chains,
                         const StageDone& stage_done, const DebugLog& log);

// RGB(A) float [1, plane_channels, H, W] of an STMap mode: red, green = the map, blue = the split
// mask when `with_mask` and there is one, else 1; alpha = 1.
torch::Tensor stmap_output(const WarpMaps& maps, bool with_mask, int plane_channels, const DebugLog& log);

}  // namespace velloran
