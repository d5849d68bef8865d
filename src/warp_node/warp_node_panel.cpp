// Panel of the warp node: knobs, enable rules, buttons, construction and destruction.
#include <iostream>

#include "DDImage/Knobs.h"
#include "plugin_frame/compute_device.h"
#include "plugin_frame/gpu_knobs.h"
#include "plugin_frame/panel_knobs.h"
#include "plugin_frame/registration.h"
#include "warp_node/gpu_memory.h"
#include "warp_node/warp_modes.h"
#include "warp_node/warp_node.h"

namespace velloran {

using namespace DD::Image;

namespace {

// The list order is the stored value: vector_format holds the index, and code in the node compares
// it with enumerators such as kSmartVectors, so an entry may only move together with its
// enumerator. The trailing nullptr ends the list for Enumeration_knob.
const char* const kVectorFormats[] = {"motion vectors", "smart vectors", nullptr};
// Entry i stands for a distance of 2 to the power i: index 0 is 1 frame, index 3 is 8 frames and
// index 6 is 64 frames. The field holds the index, not the frame count.
const char* const kFrameDistances[] = {"1 frame",   "2 frames",  "4 frames",  "8 frames",
                                       "16 frames", "32 frames", "64 frames", nullptr};
// The same order is used by kModeLines in the render code, which is indexed with output_mode, so
// the two tables and the mode enumerators have to change together.
const char* const kOutputModes[] = {"Warped src", "STMap (warp)", "Stabilized src",
                                    "STMap inverse (stabilize)", nullptr};
const char* const kStabilizeMethods[] = {"prio round-trip/reversability", "prio reference matching",
                                         "hybrid method", nullptr};

}  // namespace

// Input 0 carries the vectors and input 1 the image to warp. The GPU report is taken here so that
// gpu_panel_ is filled before the panel is first described.
VelloranWarp::VelloranWarp(Node* node) : PlanarIop(node) {
  inputs(2);
  gpu_panel_.take(refresh_gpu_report(*this, NodeKind::warp, ReportCaller::constructor));
}

VelloranWarp::~VelloranWarp() {
  if (debug) std::cout << "Running destructor" << std::endl;
  empty_cuda_cache();
  if (debug && use_gpu) std::cout << "Released GPU memory" << std::endl;
}

// Nuke saves this name in scripts and looks the node up by it, so it has to equal the name given
// to the Op::Description below.
const char* VelloranWarp::Class() const {
  return "VelloranWarp";
}
const char* VelloranWarp::node_help() const {
  return "Warp an image using motion vectors or smart vectors.";
}

// Drops the reusable buffers once Nuke closes the op. Nothing needs restoring afterwards:
// sampleWithStmap allocates its buffer again when it finds it undefined. The tensors are released
// before the CUDA cache is emptied, because emptying returns only blocks that no tensor holds.
void VelloranWarp::_close() {
  PlanarIop::_close();
  sample_buffer = torch::Tensor();
  fetch_buffer = torch::Tensor();
  empty_cuda_cache();
}

// Nuke runs this both to create the knobs and to store their values into the members, so the
// sequence of knobs must be the same on each pass. SetFlags, ClearFlags and Tooltip act on the
// knob declared just before them, which is why a new knob must not be slipped between a knob and
// its modifiers. The GPU report is refreshed only on the creating pass; storing passes reuse
// gpu_panel_.
void VelloranWarp::knobs(Knob_Callback f) {
  if (f.makeKnobs()) gpu_panel_.take(refresh_gpu_report(*this, NodeKind::warp, ReportCaller::knobs));
  // Greys out the knob declared last when the GPU report leaves the GPU knobs disabled, so it has
  // to be called directly after that knob.
  auto disableWithoutGpu = [&] {
    if (!gpu_panel_.gpu_knobs_enabled) SetFlags(f, Knob::DISABLED);
  };
  // Without STARTLINE a knob stays on the row of the one before it.
  auto sameLine = [&] { ClearFlags(f, Knob::STARTLINE); };

  gpu_status_knobs(f, gpu_name, gpu_panel_.has_gpu_memory, gpu_panel_.gpu_memory);
  begin_gpu_settings(f, &cuda_deviceid, &use_gpu, &gpu_render_override, gpu_panel_.gpu_knobs_enabled);
  Bool_knob(f, &cpu_render_fallback, "cpu_render_fallback", "Auto fallback to CPU/RAM");
  SetFlags(f, Knob::STARTLINE);
  Tooltip(f,
          "When this is on, the node will check if the available GPU VRAM is enough to hold the necessary "
          "data. If "
          "it's not, it will automatically fallback to using CPU and normal RAM instead. If this knob is "
          "off, the node "
          "will error if the GPU VRAM is not enough for doing the accelerated calculations.");
  disableWithoutGpu();
  // Closes the settings group opened by begin_gpu_settings, which makes cpu_render_fallback the
  // last knob inside it.
  EndGroup(f);
  Divider(f);

  Int_knob(f, &reference_frame, "reference_frame", "reference frame");
  // EARLY_STORE makes Nuke store the value before it asks the op about its inputs. The reference
  // frame decides which input frames are needed, so a late store would plan the requests with the
  // previous value.
  SetFlags(f, Knob::EARLY_STORE);
  Tooltip(f, "Specifies what frame that should be the reference frame, i.e. the frame that is not warped.");
  // The button has no member behind it; knob_changed recognises it by this name, so both strings
  // must stay equal.
  Button(f, "button_set_to_current", " set to current frame ");
  sameLine();
  Tooltip(f, "Set the reference frame to the current frame");
  Bool_knob(f, &hold_frame, "hold_frame", "hold frame");
  sameLine();
  SetFlags(f, Knob::EARLY_STORE);
  Tooltip(
      f,
      "If hold frame is on/checked, the input material that is warped is locked to the image that is input "
      "on the "
      "reference frame (similar to having a FrameHold set to the reference frame before feeding it into the "
      "VelloranWarp node). Leave it unchecked if you want the input material to be moving (and use the "
      "current "
      "frame for the warp all the time).");
  Enumeration_knob(f, &vector_format, kVectorFormats, "vector_format", "vector format");
  SetFlags(f, Knob::EARLY_STORE);
  Tooltip(
      f,
      "Specify the input format of the motion vectors that should be used. You can choose between "
      "simple/classic "
      "motion vectors (forward and backward), or in the same type of format as native NukeX smart vectors.");
  Enumeration_knob(f, &frame_distance, kFrameDistances, "frame_distance", "max frame distance");
  Int_knob(f, &hold_single, "hold_single", "hold single");
  sameLine();
  // HIDDEN removes the knob from the panel only; its value is still stored into the member and can
  // be set by name.
  SetFlags(f, Knob::EARLY_STORE | Knob::HIDDEN);
  Tooltip(f,
          "Specifies the number of frame jumps to stay on a 1-frame jump before stepping up to larger frame "
          "distances.");
  Float_knob(f, &process_scale, "process_scale", "process scale");
  SetFlags(f, Knob::STARTLINE);
  Tooltip(f,
          "The process scale defines at what resolution the distortion algorithm calculates the result in, "
          "before "
          "scaling it up to the source input resolution again. A process scale of 1.0 means that the "
          "algorithm is run "
          "at full resolution (default). A process scale of 0.5 means the algorithm is processing at half "
          "res, i.e. a "
          "quarter of the image area, before getting scaled back up again. This will process faster and "
          "using less "
          "GPU memory.");
  Enumeration_knob(f, &output_mode, kOutputModes, "output_mode", "mode");
  SetFlags(f, Knob::EARLY_STORE);
  Float_knob(f, &pre_blur, IRange(0, 4), "pre_blur", "blur vectors");
  Tooltip(f, "Gaussian blur radius before warping.");
  Float_knob(f, &post_blur, IRange(0, 4), "post_blur", "blur STMap");
  Tooltip(f, "Gaussian blur radius after warping.");
  // Adds the choice for the filter member, which sampleWithStmap hands to Nuke's Sampler. The
  // LibTorch warp takes no filter argument.
  filter.knobs(f, "filter");
  Bool_knob(f, &nuke_stmap, "nuke_stmap", "nuke STMap");
  SetFlags(f, Knob::HIDDEN);
  Tooltip(
      f,
      "If nuke_stmap is on/checked, the warped src will use Nuke to do the STMap warp and filtering (instead "
      "of LibTorch).");
  Bool_knob(f, &debug, "debug", "debug info");
  SetFlags(f, Knob::EARLY_STORE | Knob::HIDDEN | Knob::STARTLINE);
  Tooltip(f, "When activated, prints a lot of verbose info about internal process state to the terminal");

  Tab_knob(f, "Extra settings");
  Divider(f, "Advanced stabilize settings    ");
  Enumeration_knob(f, &stabilize_method, kStabilizeMethods, "stabilize_method", "stabilize method");
  SetFlags(f, Knob::EARLY_STORE);
  Int_knob(f, &invert_iterations, "invert_iterations", "invert iterations");
  SetFlags(f, Knob::STARTLINE);
  Tooltip(f, "Number of iterations for the inverse solver.");
  Float_knob(f, &error_threshold, "error_threshold", " threshold");
  sameLine();
  // Clearing SLIDER leaves a plain number field, which fits on the shared row.
  ClearFlags(f, Knob::SLIDER);
  Tooltip(
      f, "The pixel error threshold that defines the blending point for the invert/stabilize hybrid method.");
  Float_knob(f, &mask_dilate, "mask_dilate", "mask dilate");
  SetFlags(f, Knob::STARTLINE);
  ClearFlags(f, Knob::SLIDER);
  Tooltip(f, "Expands the fallback region (Trace map) into the Inverse map.");
  Float_knob(f, &mask_smooth, "mask_smooth", " smoothness");
  sameLine();
  ClearFlags(f, Knob::SLIDER);
  Tooltip(f, "Blurs the edge between the Inverse and Trace maps.");
  Bool_knob(f, &output_stabilize_mask, "output_stabilize_mask", "output stabilize mask");
  SetFlags(f, Knob::STARTLINE);
  Tooltip(
      f,
      "If output_stabilize_mask is on/checked, the blue channel of the output STMap node will contain the "
      "split "
      "mask used for the hybrid method. The white region represents the 'round-trip/reversability' regions, "
      "the "
      "black represents the 'reference matching' regions while the gray in-between values represents regions "
      "that are mixed. You can use this output as a visualization when tweaking the knobs error_threshold, "
      "mask_dilate and mask_smooth.");
  Divider(f);
  Float_knob(f, &cpu_fallback_memfactor, IRange(1, 1.5), "cpu_fallback_memfactor",
             " CPU fallback memory factor");
  SetFlags(f, Knob::STARTLINE);
  Tooltip(
      f,
      "The CPU fallback memory factor is defining a multiplier of how much GPU VRAM headroom that needs to "
      "exist "
      "before the vectors are transferred to the GPU. If it's set to 1.0, the exact same amount of memory as "
      "the "
      "vector is taking up needs to be available (this will likely fail due to some other small things might "
      "also allocate to the GPU during the calculation process). The default is 1.25x which is a rather safe "
      "headroom to have.");
  Bool_knob(f, &use_caching, "use_caching", "use caching");
  SetFlags(f, Knob::STARTLINE);
  Tooltip(
      f,
      "When us caching is on (default), the plugin internally caches as much of already retrieved vectors as "
      "possible, so consecutive frames will be processed much faster. It is fully automatic, so you don't "
      "need "
      "to think about it. It does use some extra RAM/VRAM of course, so if you can't afford that, turn it "
      "off.");
  Button(f, "button_flush_cache", " flush cache ");
  sameLine();
  Tooltip(
      f,
      "Flushes the current cache. You basically should never need to do this, but here you have it available "
      "just in case.");
  Bool_knob(f, &mixedprecision, "mixedprecision", "mixed precision");
  SetFlags(f, Knob::STARTLINE);
  Tooltip(f,
          "When mixed precision is on, the processing of the internal STMap is only using 16bit half floats "
          "instead "
          "of 32bit full floats (for GPUs that supports it). This results in a tiny bit less accuracy in "
          "favor of "
          "faster inference and a lower memory footprint.");

  Tab_knob(f, "About");
  Divider(f);
  // About rows: build, native support, [kernel], " ", compatibility.
  const size_t n = gpu_panel_.about.size();
  for (size_t i = 0; i < n; ++i) {
    const std::string& text = gpu_panel_.about[i];
    // Row 2 is the kernel row only when kernel info exists. With it the rows are build, native
    // support, kernel, blank and compatibility; without it index 2 is the blank row, so testing
    // the index alone would give the blank row the kernelInfo name.
    if (gpu_panel_.has_kernel_info && i == 2) {
      Named_Text_knob(f, "kernelInfo", "", text.c_str());
    } else {
      Text_knob(f, text.c_str());
    }
    SetFlags(f, Knob::STARTLINE);
  }
  Divider(f);
  Text_knob(f, "VelloranWarp v3.0.1");
  SetFlags(f, Knob::STARTLINE);
}

// Sets the knobs that depend on the stabilize method. Both prio methods leave the switch with
// break and reach the closing step, which disables the four blend knobs. The hybrid method takes
// the default branch, enables the blend knobs and returns before that step, since falling through
// would disable them again.
void VelloranWarp::apply_stabilize_rule() {
  switch (stabilize_method) {
    case kPrioRoundTrip:
      enable_knob(*this, "invert_iterations", true);
      break;
    case kPrioReferenceMatching:
      enable_knob(*this, "invert_iterations", false);
      break;
    default:
      enable_knob(*this, "invert_iterations", true);
      enable_knob(*this, "error_threshold", true);
      enable_knob(*this, "mask_dilate", true);
      enable_knob(*this, "mask_smooth", true);
      // The mask is written into the blue channel of the inverse STMap, so the knob has an effect
      // in that output mode alone, even with the hybrid method.
      enable_knob(*this, "output_stabilize_mask", output_mode == kStmapInverse);
      return;
  }
  // Closing step.
  for (const char* name : {"error_threshold", "mask_dilate", "mask_smooth", "output_stabilize_mask"})
    enable_knob(*this, name, false);
}

// Outer rule of the panel: the output mode decides whether stabilizing applies at all, and only
// then does apply_stabilize_rule decide about the knobs below it. In the two warp modes the solver
// and blend knobs are disabled whatever method is selected.
void VelloranWarp::apply_output_mode_rule() {
  const bool stabilize = is_stabilize_mode(output_mode);
  enable_knob(*this, "stabilize_method", stabilize);
  enable_knob(*this, "hold_frame", output_mode == kWarpedSrc);
  // The filter knob follows the two modes that output an image; the STMap modes output coordinates
  // and resample no source.
  enable_knob(*this, "filter", output_mode == kWarpedSrc || output_mode == kStabilizedSrc);
  if (stabilize) {
    apply_stabilize_rule();
    return;
  }
  enable_knob(*this, "invert_iterations", false);
  for (const char* name : {"error_threshold", "mask_dilate", "mask_smooth", "output_stabilize_mask"})
    enable_knob(*this, name, false);
}

// The cached tensors are dropped first, so that emptying the CUDA cache can hand their memory back
// to the driver. cache_invalid then tells the next build_vector_stacks call that earlier contents
// no longer count.
void VelloranWarp::flush_cache() {
  cache.flush();
  empty_cuda_cache();
  cache_invalid = true;
  if (debug) std::cout << "[knob_changed] Flushed cache!" << std::endl;
}

// Returns 1 for knobs handled here; for the rest the base class result is passed on. The base runs
// first in either case, so its own reactions are never lost.
int VelloranWarp::knob_changed(Knob* k) {
  const int base = PlanarIop::knob_changed(k);
  // The enable rules are small lambdas because each is needed twice: when its own knob changes and
  // when the panel opens.
  auto useGpuRule = [&] {
    for (const char* name : {"gpu_render_override", "cpu_render_fallback", "mixedprecision"})
      enable_knob(*this, name, use_gpu);
  };
  auto fallbackRule = [&] { enable_knob(*this, "cpu_fallback_memfactor", cpu_render_fallback); };
  auto formatRule = [&] { enable_knob(*this, "frame_distance", vector_format == kSmartVectors); };
  auto cachingRule = [&] { enable_knob(*this, "button_flush_cache", use_caching); };

  // showPanel is a pseudo knob compared by address. A loaded script may hold any combination of
  // values, so every rule runs once to bring the enabled states in line. The early return keeps
  // the vector cache, since opening the panel changes no value.
  if (k == &Knob::showPanel) {
    useGpuRule();
    fallbackRule();
    formatRule();
    cachingRule();
    apply_output_mode_rule();
    return 1;
  }
  if (k->is("cuda_deviceid")) {
    show_gpu_report(*this, refresh_gpu_report(*this, NodeKind::warp, ReportCaller::knob_changed));
    cache_invalid = false;
    return 1;
  }
  if (k->is("use_gpu")) {
    useGpuRule();
  } else if (k->is("cpu_render_fallback")) {
    fallbackRule();
  } else if (k->is("vector_format")) {
    formatRule();
  } else if (k->is("output_mode")) {
    apply_output_mode_rule();
  } else if (k->is("stabilize_method")) {
    apply_stabilize_rule();
  } else if (k->is("use_caching")) {
    cachingRule();
  } else if (k->is("button_set_to_current")) {
    // The cast drops the fraction of the frame, so frame 12.5 gives reference frame 12.
    if (Knob* ref = knob("reference_frame")) ref->set_value(static_cast<int>(outputContext().frame()), -1);
  } else if (k->is("button_flush_cache")) {
    flush_cache();
  } else if (!k->is("reference_frame") && !k->is("process_scale") && !k->is("mixedprecision")) {
    // Knobs that no branch names, such as pre_blur or debug, leave here and do not touch
    // cache_invalid. The three names in the condition need no enable rule but must still reach the
    // invalidation below.
    return base;
  }
  // Shared end of the branches above: a changed setting makes the next render rebuild its vector
  // stacks instead of trusting the cached ones.
  cache_invalid = true;
  return 1;
}

// Factory called by Nuke for each new op; the returned pointer is owned by the caller.
Op* build_warp_node(Node* node) {
  return new VelloranWarp(node);
}

const Op::Description& warp_node_description() {
  // A function-local static is built on the first call and lives until the program ends.
  // Constructing it registers the node class with Nuke, so this function has to be called once
  // before the node can be created.
  static const Op::Description description("VelloranWarp", "Transform/VelloranWarp", build_warp_node);
  return description;
}

}  // namespace velloran
