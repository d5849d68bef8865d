#pragma once
// The flow node `Velloran`: computes optical flow between neighbouring frames of input 0 ("img") with the
// flow network of the selected variant and writes it as motion vectors (forward.u/v, backward.u/v) or as
// the smart-vector layers "smartvector_fNN_v01" (p_u, p_v, n_u, n_v). The optional input 1 ("matte")
// marks regions whose vectors the matte path replaces.
//
// The class adapts knobs, channels and planes; the tensor work lives in the engines beside it
// (preprocess, patch_grid, patch_inference, patch_stitch, flow_request).

#include <torch/script.h>

#include <string>
#include <vector>

#include "DDImage/Knobs.h"
#include "DDImage/PlanarIop.h"
#include "plugin_frame/gpu_knobs.h"

namespace velloran {

class Velloran : public DD::Image::PlanarIop {
 public:
  explicit Velloran(Node* node);
  ~Velloran() override;

  // Host operations.
  void knobs(DD::Image::Knob_Callback f) override;
  int knob_changed(DD::Image::Knob* k) override;
  bool inputs_clockwise() const override { return true; }
  int optional_input() const override { return 1; }
  int minimum_inputs() const override { return 1; }
  int maximum_inputs() const override { return 2; }
  void append(DD::Image::Hash&) override {}
  float uses_input(int) const override { return 1.0f; }
  int split_input(int n) const override;
  const DD::Image::OutputContext& inputContext(int n, int offset,
                                               DD::Image::OutputContext& scratch) const override;
  const DD::Image::OutputContext* inputUIContext(int n, DD::Image::OutputContext& scratch) const override;
  const char* node_help() const override { return "Neural Network Optical Flow plugin"; }
  const char* input_label(int n, char* buffer) const override;
  const char* Class() const override { return "Velloran"; }
  void getRequests(const DD::Image::Box& box, const DD::Image::ChannelSet& channels, int count,
                   DD::Image::RequestOutput& requests) const override;
  void renderStripe(DD::Image::ImagePlane& plane) override;
  bool useStripes() const override { return false; }
  bool renderFullPlanes() const override { return true; }
  PackedPreference packedPreference() const override { return ePackedPreferencePacked; }

  // Knob values (named like the knobs; enumerations hold the 0-based entry index).
  int cuda_deviceid = 0;
  bool use_gpu = true;
  bool gpu_render_override = true;
  int mode = 0;  // 0 "motion vectors", 1 "smart vectors"
  float exposure = 1.0f;
  float gamma = 1.0f;
  int colorspace = 0;  // 0 "logarithmic", 1 "sRGB", 2 "raw"
  float process_scale = 1.0f;
  int variant = 0;  // 0 "AAA", 1 "AA", 2 "A"
  bool mixedprecision = false;
  bool separateinferences = true;
  int pyramid_levels = 3;
  bool pyramid_levels_auto = true;
  int iterations = 4;
  bool iterations_auto = true;
  int max_size = 1500;
  int overlap = 500;
  int padding = 100;
  bool debug = false;
  int debug_patch = -1;
  bool forward = true;
  bool backward = true;
  int framedistance = 6;  // 0 "1 frame" .. 6 "64 frames"
  float matte_process_scale = 0.35f;
  bool matte_inpaint = true;
  int matte_border_padding = 32;
  int matte_dilation = 1;
  bool matte_fill = true;
  bool matte_network = true;
  bool use_bfloat16 = true;
  bool scale_pixelaspect = false;

  // GPU report (filled by refresh_gpu_report).
  std::string gpu_name;
  std::string gpu_compute_capability;
  std::string gpu_native_arch;
  bool bf16_capable = false;

  // Networks (loaded by the open step, used by the render).
  torch::jit::Module flow_model;
  torch::jit::Module matte_model;
  bool flow_model_loaded = false;
  bool matte_model_loaded = false;

  // Written by _validate.
  int format_width = 0;
  int format_height = 0;
  float pixel_aspect = 1.0f;
  int first_frame = 0;
  bool matte_connected = false;

 protected:
  void _validate(bool for_real) override;
  void _open() override;
  void _close() override;

 private:
  GpuPanelTexts gpu_panel_;

  void update_patch_count_text(int width, int height);
  // Panel rules of knob_changed; variant_rule returns false when the iterations rule does not apply.
  void use_gpu_rule();
  void mode_rule();
  void separate_inferences_rule();
  bool variant_rule();
  void iterations_rule();
};

}  // namespace velloran
