// The VelloranWarp node: warps or stabilises its "img" input with the motion vectors or smart
// vectors of its "vectors" input, relative to a reference frame, chaining per-frame vectors over
// many frames and caching what it fetched between renders. Outputs the warped image, the warp as
// an STMap, the stabilised image or the inverse STMap.
//
// The node is a thin adapter: it fetches through the host (host_planes.h), and planning
// (jump_plan.h), requests (vector_requests.h), stacks (vector_stacks.h) with their cache
// (vector_cache.h), maps (warp_pipeline.h) and application (warp_apply.h) are host-free. Members carry the
// knob names; they are public because the shared device helpers read them by name.
#pragma once

#include <torch/torch.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "DDImage/Filter.h"
#include "DDImage/PlanarIop.h"
#include "plugin_frame/debug_log.h"
#include "plugin_frame/gpu_knobs.h"
#include "warp_node/jump_plan.h"
#include "warp_node/split_layout.h"
#include "warp_node/vector_cache.h"

namespace velloran {

class VelloranWarp : public DD::Image::PlanarIop {
 public:
  explicit VelloranWarp(Node* node);
  ~VelloranWarp() override;

  const char* Class() const override;
  const char* node_help() const override;

  // Panel (warp_node_panel.cpp).
  void knobs(DD::Image::Knob_Callback f) override;
  int knob_changed(DD::Image::Knob* k) override;

  // Inputs, splits, contexts and hash (warp_node_validate.cpp).
  int minimum_inputs() const override { return 2; }
  int maximum_inputs() const override { return 2; }
  int optional_input() const override { return 1; }
  const char* input_label(int n, char* buffer) const override;
  int split_input(int n) const override;
  const DD::Image::OutputContext& inputContext(int n, int offset,
                                               DD::Image::OutputContext& scratch) const override;
  void append(DD::Image::Hash& h) override;

  // Requests and render (warp_node_requests.cpp, warp_node_render.cpp).
  void getRequests(const DD::Image::Box& box, const DD::Image::ChannelSet& channels, int count,
                   DD::Image::RequestOutput& reqData) const override;
  void renderStripe(DD::Image::ImagePlane& plane) override;
  bool useStripes() const override { return false; }
  bool renderFullPlanes() const override { return true; }
  PackedPreference packedPreference() const override { return ePackedPreferencePacked; }

  // Samples `source` at every STMap position ([1, 2, H, W] float on the CPU, s and t in the
  // source format of Fw x Fh) through the node's filter; returns RGBA [1, 4, H, W] float.
  torch::Tensor sampleWithStmap(DD::Image::Iop* source, const torch::Tensor& stmap, int Fw, int Fh);

  // --- knobs ---
  int cuda_deviceid = 0;
  bool use_gpu = true;
  bool gpu_render_override = true;
  bool cpu_render_fallback = true;
  int reference_frame = 1;
  bool hold_frame = false;
  int vector_format = 0;
  int frame_distance = 0;
  int hold_single = 2;
  float process_scale = 0.5f;
  int output_mode = 1;
  float pre_blur = 2.0f;
  float post_blur = 2.0f;
  DD::Image::Filter filter{2};
  bool nuke_stmap = true;
  bool debug = false;
  int stabilize_method = 2;
  int invert_iterations = 40;
  float error_threshold = 0.1f;
  float mask_dilate = 6.0f;
  float mask_smooth = 2.0f;
  bool output_stabilize_mask = false;
  float cpu_fallback_memfactor = 1.25f;
  bool use_caching = true;
  bool mixedprecision = true;

  // --- GPU report ---
  std::string gpu_name = "Not available";
  std::string gpu_compute_capability;
  std::string gpu_native_arch;
  bool bf16_capable = false;

  // --- validation state ---
  int max_jump_distance = 1;
  std::vector<int> _vectors_frames;
  int _preframes = 0;
  int _postframes = 0;
  int nrinputs = 1;
  int range_first = 0;
  int range_last = 0;
  int vector_first_frame = 0;
  int vector_last_frame = 0;
  bool vector_range_known = false;  // a validate has read the vector frame range
  int image_connected = 1;
  int image_format_width = 0;
  int image_format_height = 0;
  bool image_has_alpha = false;
  int bbox_width = 0;
  int bbox_height = 0;
  std::map<int, int> distanceAtFrame;
  std::map<int, int> inputForFrame;
  JumpPlan earlierForwardPlan;
  JumpPlan laterBackwardPlan;
  JumpPlan earlierBackwardPlan;
  JumpPlan laterForwardPlan;
  bool cache_invalid = false;

  // --- vector cache, replaced whole by each render ---
  VectorCache cache;

  // The host sampler's output [1, 4, H, W], kept between renders so that a frame writes into memory
  // already faulted in (33 MB at 1080p) instead of a fresh buffer; reused only when nothing holds it.
  torch::Tensor sample_buffer;
  // The full-resolution vector pairs of a fetch, kept for the next fetch in the same way (16.6 MB a 1080p
  // pair, read down to the processing size and dropped right after).
  torch::Tensor fetch_buffer;

 protected:
  void _validate(bool for_real) override;
  void _close() override;

 private:
  int current_frame() const;
  TraversalPlans plans() const;
  // The splits of input 0 for the current frame. A reference frame outside the known vector frame
  // range renders nothing, so the traversal then stays on the current frame: no split, request or
  // hash walks toward frames that have no vectors (a reference frame of 2000000000 would otherwise
  // ask for two billion splits).
  SplitLayout split_layout() const;
  // Tells the user (Op::warning: the viewer and standard error) what a render could not use.
  void warn_missing_vectors(int current) const;
  void apply_output_mode_rule();
  void apply_stabilize_rule();
  void flush_cache();
  // The render in stages: render_plane returns false where the plane stays unwritten.
  struct Geometry;
  bool render_plane(DD::Image::ImagePlane& plane);
  bool read_source(const Geometry& g, DD::Image::Iop*& source, torch::Tensor& tensor_image,
                   const DebugLog& log);
  torch::Tensor reference_output(const Geometry& g, const torch::Tensor& tensor_image, int plane_channels,
                                 const DebugLog& log);
  torch::Tensor warped_output(const Geometry& g, DD::Image::Iop* source, const torch::Tensor& tensor_image,
                              int plane_channels, const DebugLog& log);

  // Texts shown by the GPU report rows and the About tab.
  GpuPanelTexts gpu_panel_;
};

}  // namespace velloran
