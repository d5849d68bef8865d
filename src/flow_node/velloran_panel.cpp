// The flow node's panel: knob declarations in panel order and the rules of knob_changed.
#include <array>
#include <sstream>

#include "DDImage/Knob.h"
#include "DDImage/TextKnobI.h"
#include "flow_node/Velloran.h"
#include "flow_node/patch_grid.h"
#include "flow_node/write_node_script.h"
#include "model_loader/variant_table.h"
#include "plugin_frame/compute_device.h"
#include "plugin_frame/gpu_knobs.h"
#include "plugin_frame/panel_knobs.h"

namespace velloran {

using namespace DD::Image;

namespace {

// The position in the list is the stored value. `mode_rule` and the node's split functions compare
// it with 1 for smart vectors, so reordering the entries would change what they do. The null ends
// the list for the host.
const char* const kModes[] = {"motion vectors", "smart vectors", nullptr};
// The order has to match the WorkingColorspace values 0, 1 and 2, since the index is cast straight
// to that enumeration.
const char* const kColorspaces[] = {"logarithmic", "sRGB", "raw", nullptr};
// The variant table's names in knob order, null-terminated for the enumeration knob.
const char* const* variant_entries() {
  // Built on the first call and kept for the life of the program, so the returned pointer stays
  // valid. The extra element makes room for the terminator at index `variant_count`.
  static const std::array<const char*, variant_count + 1> names = [] {
    std::array<const char*, variant_count + 1> entries{};
    for (int i = 0; i < variant_count; ++i) entries[i] = flow_variants()[i].name;
    entries[variant_count] = nullptr;
    return entries;
  }();
  return names.data();
}
// Entry i stands for 2 to the power i frames: index 3 is 8 frames and index 6 is 64.
const char* const kFrameDistances[] = {"1 frame",   "2 frames",  "4 frames",  "8 frames",
                                       "16 frames", "32 frames", "64 frames", nullptr};

// Flags go to the knob declared last, so this must directly follow the knob that should stay on
// the previous knob's line.
void same_line(Knob_Callback f) {
  ClearFlags(f, Knob::STARTLINE);
}

// Bounds that keep a render finite: past them the patch loop, the network's iterations or the dilation
// passes would run for hours (or the padded patches ask for absurd memory). The host clamps a value outside
// them and says where it was set. Iterations and dilations below the low end already counted as the low end.
void bounded(Knob_Callback f, double minimum, double maximum) {
  // SetRange alone only sets the range of the slider; FORCE_RANGE makes it binding for typed
  // values too. Both act on the knob declared just before the call.
  SetRange(f, minimum, maximum);
  SetFlags(f, Knob::FORCE_RANGE);
}

// Declares a knob of its own, so afterwards the label is the knob that flags and tooltips apply
// to. Set those of the number field before calling this.
void pixels_suffix(Knob_Callback f) {
  Text_knob(f, "px");
  same_line(f);
}

void divider(Knob_Callback f) {
  Text_knob(f, "");
}

}  // namespace

// The host runs this function both to build the panel and, later, to store knob values into the
// members whose addresses are passed here. The calls therefore have to come in the same order on
// each run. Knob names are what saved scripts and the rules further down refer to, so renaming one
// means changing both the lookups and existing scripts.
void Velloran::knobs(Knob_Callback f) {
  if (f.makeKnobs()) {
    // The GPU report is refreshed only while the knobs are being created. Its result is kept in
    // `gpu_panel_`, so the passes that merely store values can use it without asking again.
    gpu_panel_.take(refresh_gpu_report(*this, NodeKind::flow, ReportCaller::knobs));
  }

  gpu_status_knobs(f, gpu_name, gpu_panel_.has_gpu_memory, gpu_panel_.gpu_memory);
  begin_gpu_settings(f, &cuda_deviceid, &use_gpu, &gpu_render_override, gpu_panel_.gpu_knobs_enabled);
  // Closes the group of GPU settings, so that the following knobs sit at the top level of the tab.
  EndGroup(f);

  divider(f);
  Named_Text_knob(f, "image_patches", "", "Image patches: -");
  // The text is derived from the format and the patch settings and is set again by `_validate` and
  // `knob_changed`, so saving it in the script would only preserve a stale value.
  SetFlags(f, Knob::DO_NOT_WRITE);
  divider(f);

  Enumeration_knob(f, &mode, kModes, "mode", "mode");
  // An early-stored knob has its value in the member before the host asks for input splits and
  // contexts. `split_input` and `inputContext` both read `mode`, and without this flag they would
  // work with the previous value.
  SetFlags(f, Knob::EARLY_STORE);
  Tooltip(f,
          "Specify the output format of the plugin. You can choose between simple/classic motion vectors "
          "(forward "
          "and backward), or in the same type of format as native NukeX smart vectors.");
  Float_knob(f, &exposure, IRange(0.1, 2), "exposure", "pre exposure");
  SetFlags(f, Knob::STARTLINE);
  Tooltip(f, "Exposure of the material before going into the neural network.");
  Float_knob(f, &gamma, IRange(0.1, 2), "gamma", "pre gamma");
  SetFlags(f, Knob::STARTLINE);
  Tooltip(f, "Gamma of the material before going into the neural network.");
  Enumeration_knob(f, &colorspace, kColorspaces, "colorspace", "colorspace");
  // Hidden knobs are left out of the panel but still exist, so a script can set them and their
  // value is still stored.
  SetFlags(f, Knob::HIDDEN | Knob::STARTLINE);
  Tooltip(
      f,
      "Specify processing colorspace. You have to test out what gives you the best result, but logarithmic "
      "is "
      "recommended if the material is high dynamic range, and sRGB if it's low dynamic range. Use raw if you "
      "want to handle the colorspace convertions of the material yourself before being input to the node.");
  // No forced range is set here because `process_size` clamps the value itself: a typed 4 is
  // processed at 2.0 and 0.1 at 0.25.
  Float_knob(f, &process_scale, "process_scale", "process scale");
  SetFlags(f, Knob::STARTLINE);
  Tooltip(
      f,
      "The process scale defines at what resolution the optical flow algorithm calculates the result in, "
      "before scaling it up to the source input resolution again. A process scale of 1.0 means that the "
      "algorithm is run at full resolution (default). A process scale of 0.5 means the algorithm is "
      "processing "
      "at half res, i.e. a quarter of the image area, before getting scaled back up again. This will process "
      "faster, using less GPU memory, and also with fewer number of image patches. You will also get less "
      "seams between stitched image patches. The trade off is of course image fidelity/resolution/detail in "
      "the vectors, but it can definitely be worth it, so do experiment with your specific material. Valid "
      "range is 0.25 - 2.0.");
  // The stored value is the row number in the variant table, which is also how `variant_rule`
  // looks up the facts about the network.
  Enumeration_knob(f, &variant, variant_entries(), "variant", "variant");
  SetFlags(f, Knob::EARLY_STORE);
  Tooltip(
      f,
      "Specify what variant/seed of the trained neural network to be used. They will produce rather similar "
      "results, but one of them might produce a slightly better result for your particular material so it's "
      "worth testing through all of them if quality is paramount. The AA/BB variant is a new transformer "
      "based "
      "model that does perform better in most situations, so it's highly recommended to try that one. The "
      "only downside is that it's more memory hungry than the other variants and hence might need the "
      "max_size to be set lower (and it might also benefit from checking the 'separate inferences' "
      "checkbox).");
  Bool_knob(f, &mixedprecision, "mixedprecision", "mixed precision");
  same_line(f);
  Tooltip(f,
          "When mixed precision is on, the inference is only using 16bit half floats instead of 32bit full "
          "floats "
          "(for GPUs that supports it). This results in a tiny bit less accuracy in favor of faster "
          "inference and "
          "a lower memory footprint.");
  Bool_knob(f, &separateinferences, "separateinferences", "separate inferences");
  same_line(f);
  Tooltip(
      f,
      "When separate inferences is on, the calculation of the forward motion vectors and the backward motion "
      "vectors are run as separate inference/calculation passes through the neural network. This takes a "
      "little bit more time, but uses less GPU memory which (dependent on your hardware) might be a good "
      "thing. The default (having this checkbox off) is to calculate the forward and backward vectors in "
      "parallell using one inference run through the neural network (a touch faster, but uses more memory).");
  Int_knob(f, &pyramid_levels, "pyramid_levels", "pyramid levels");
  bounded(f, 0, 8);
  Tooltip(f, "Specify the amount of pyramid levels in the model.");
  // The button holds no value. A click reaches `knob_changed` under this name, and the branch
  // there fills in the pyramid levels.
  Button(f, "recommended_pyramid", " recommended ");
  Tooltip(f, "Set the amount of pyramid levels to the recommended value based on the input resolution.");
  // The automatic switch greys out both the number field and the button, as the value is then
  // resolved from the format and not from the knob.
  Bool_knob(f, &pyramid_levels_auto, "pyramid_levels_auto", "auto");
  same_line(f);
  Tooltip(
      f,
      "When this is on, the knob pyramid levels is automatically calculated and set internally in the plugin "
      "to the recommended value based on the input resolution.");
  Int_knob(f, &iterations, "iterations", "iterations");
  bounded(f, 1, 1000);
  // SetFlags adds to the flags already set, so the forced range from `bounded` stays in force.
  SetFlags(f, Knob::EARLY_STORE);
  Tooltip(f,
          "Specify the amount of iterations in the solve algorithm. A low number often results in coarse "
          "results, "
          "while a too high number often results in over processed results with artifacts. Usually the sweet "
          "spot "
          "is around 15 (default value).");
  // Like the pyramid button, this only triggers a branch of `knob_changed`, which picks the number
  // from the variant selected at that moment.
  Button(f, "recommended_iterations", " recommended ");
  Bool_knob(f, &iterations_auto, "iterations_auto", "auto");
  same_line(f);
  Tooltip(
      f,
      "When this is on, the knob iterations is automatically set internally in the plugin to the recommended "
      "value based on the picked variant (25 for variant A, and 4 for variant AAA).");
  Int_knob(f, &max_size, "max_size", "max size");
  // The lower bound rules out zero and negative patch sizes: a typed 0 becomes 32.
  bounded(f, 32, 100000);
  Tooltip(f,
          "max size sets the maximum length, in both directions/dimensions, of every image pass/patch. "
          "Measured in "
          "pixels.");
  pixels_suffix(f);
  Int_knob(f, &overlap, "overlap", "overlap");
  Tooltip(f, "overlap sets the amount of overlap between the image patches, measured in pixels.");
  pixels_suffix(f);
  Int_knob(f, &padding, "padding", "padding");
  Tooltip(f,
          "padding reduces the cross fading area from using the full overlap area, so the resulting image "
          "doesn't "
          "contain any pixels from the patches' edges. This is also measured in pixels.");
  pixels_suffix(f);
  // Declared but hidden, as is the patch selector below, so both can be switched on from a script
  // without appearing in the panel.
  Bool_knob(f, &debug, "debug", "debug info");
  SetFlags(f, Knob::HIDDEN | Knob::STARTLINE);
  Tooltip(f, "When activated, prints a lot of verbose info about internal process state to the terminal");
  Int_knob(f, &debug_patch, "debug_patch", "debug patch");
  SetFlags(f, Knob::HIDDEN | Knob::STARTLINE);
  Tooltip(
      f,
      "When debug is on, this knob sets what single processing patch to output (unless it's -1, which means "
      "process all)");
  divider(f);

  BeginGroup(f, "Motion vector settings");
  Bool_knob(f, &forward, "forward", "forward");
  // Both direction switches are stored early for the same reason as `mode`: they decide how many
  // frames the image input is split into and by how much each is shifted.
  SetFlags(f, Knob::EARLY_STORE | Knob::STARTLINE);
  Tooltip(f, "Calculate forward optical flow motion vectors.");
  Bool_knob(f, &backward, "backward", "backward");
  SetFlags(f, Knob::EARLY_STORE | Knob::STARTLINE);
  Tooltip(f, "Calculate backward optical flow motion vectors.");
  EndGroup(f);

  BeginGroup(f, "Smart vector settings");
  Enumeration_knob(f, &framedistance, kFrameDistances, "framedistance", "max");
  // `split_input` passes this value on when it counts the frames to fetch, so it too must be
  // stored before the splits are made.
  SetFlags(f, Knob::EARLY_STORE);
  Tooltip(
      f,
      "Specify the max value of what 'Frame Distance' that can be used in the VectorDistort node. Default is "
      "64 "
      "frames which will make all settings possible in the VectorDistort node. You can lower this value to "
      "optimize the render time of Velloran, if you already know that you will not use a higher 'Fframe "
      "Distance' than a certain value in the VectorDistort node.");
  // The label has a name so that `mode_rule` can enable and disable it together with the list it
  // follows.
  Named_Text_knob(f, "distance", "", " in frame distance");
  same_line(f);
  EndGroup(f);
  divider(f);

  Text_knob(f, "              For best performance, always pre-render");
  SetFlags(f, Knob::STARTLINE);
  Text_knob(f, "              your vectors before using them.\n");
  SetFlags(f, Knob::STARTLINE);
  // A click runs the Python text held in `kCreateWriteScript`, so `knob_changed` has no branch for
  // this button.
  PyScript_knob(f, kCreateWriteScript, "create_write", " Create Write node ");
  SetFlags(f, Knob::STARTLINE);

  // Knobs declared from here until the next tab call belong to this tab.
  Tab_knob(f, "Matte / Extra");
  Float_knob(f, &matte_process_scale, "matte_process_scale", "process scale");
  SetFlags(f, Knob::STARTLINE);
  Tooltip(
      f,
      "The matte process scale defines at what resolution the matte algorithms are processed at. The matting "
      "process is relatively compute heavy, and the resulting image region is very smooth, hence it's very "
      "plausible to do those calculations at a lower resolution. Valid range is 0.2 - 1.0. The enhancement "
      "neural network is rather memory hungry as well, so we recommend values of around 0.4 for 2K, and "
      "around "
      "0.25 for 4K. Since this value depends on your specific hardware, please take them with a grain of "
      "salt, "
      "and try out what works best in your scenario. It's not always that a higher value is better.");
  Bool_knob(f, &matte_inpaint, "matte_inpaint", "inpaint region");
  SetFlags(f, Knob::HIDDEN | Knob::STARTLINE);
  Tooltip(f,
          "If the matte touches the borders of the image, an inpainting is needed before the region fill.");
  Int_knob(f, &matte_border_padding, "matte_border_padding", "border padding");
  Tooltip(
      f,
      "Edge padding for the inpainting algorithm. This is only used when the inputted matte touches the "
      "border "
      "of the image. The padding amount doesn't alter the result a lot, but it's necessary to have some "
      "padding to get correct results. The default of 48 is good for most cases, but sometimes higher values "
      "(like 100) is needed. (This value is internally in steps of 8 pixels)");
  pixels_suffix(f);
  Int_knob(f, &matte_dilation, "matte_dilation", "matte dilation");
  // Zero is allowed and means no dilation, while the upper bound limits how many passes a typed
  // value can ask for.
  bounded(f, 0, 200);
  SetFlags(f, Knob::STARTLINE);
  // The tooltip has to be set before the suffix below, which would otherwise be the knob that
  // receives it.
  Tooltip(
      f,
      "The matte dilation sets the amount of pixels to dilate the matte before feeding it to the matte "
      "algorithms. The resulting matte region will always be composited back over the original optical flow "
      "vectors using the original inputted mask. This is mostly here to be able to fine tune the matte "
      "algorithm to not get artifacts in the edges from the improvement network. Usually a value between 0 "
      "and 10 is good. It's best to set this as low as possible, but high enough to hide the potential edge "
      "artifacts.");
  pixels_suffix(f);
  Bool_knob(f, &matte_fill, "matte_fill", "fill region");
  SetFlags(f, Knob::HIDDEN | Knob::STARTLINE);
  Tooltip(f,
          "Does a laplace region fill pre-process, before feeding it into the improvement neural network.");
  Bool_knob(f, &matte_network, "matte_network", "improvement network");
  SetFlags(f, Knob::STARTLINE);
  Tooltip(
      f,
      "When activated, runs the fill improvement neural network. If it's off, it only runs the pre-process "
      "diffuse fill algorithm.");
  Bool_knob(f, &use_bfloat16, "use_bfloat16", "use BFloat16 in mixed precision");
  SetFlags(f, Knob::STARTLINE);
  Tooltip(f,
          "When activated, the mixed precision will process using the datatype BFloat16 (if available) "
          "instead of "
          "half floats (Float16). This is generally a better datatype to process neural nets in when using "
          "16-bit, but is only available from Ampere GPUs and later (sm_80+).");
  Bool_knob(f, &scale_pixelaspect, "scale_pixelaspect", "scale U component with pixel aspect");
  SetFlags(f, Knob::STARTLINE);
  Tooltip(f,
          "When activated, the resulting vectors U components (horizontal) will be scaled by the incoming "
          "pixel_aspect. This will only affect anamorphic material.");

  Tab_knob(f, "About");
  divider(f);
  // Has to live until the last text knob below is made, because the references bind either to it
  // or to strings inside `gpu_panel_`.
  const std::string no_text;
  const std::vector<std::string>& about = gpu_panel_.about;
  // The three texts are the first, second and last lines of the report, and each is used only if
  // the report is long enough. Two lines fill the build and native texts and leave the last one
  // blank; with four lines the third is not shown.
  const std::string& build_text = about.size() > 0 ? about.front() : no_text;
  const std::string& native_text = about.size() > 1 ? about[1] : no_text;
  const std::string& compat_text = about.size() > 2 ? about.back() : no_text;
  Text_knob(f, build_text.c_str());
  SetFlags(f, Knob::STARTLINE);
  Text_knob(f, native_text.c_str());
  SetFlags(f, Knob::STARTLINE);
  // The row is left out altogether when there is no kernel information, instead of showing a blank
  // line.
  if (!gpu_panel_.kernel_info.empty()) {
    Named_Text_knob(f, "kernelInfo", "", gpu_panel_.kernel_info.c_str());
    SetFlags(f, Knob::STARTLINE);
  }
  Text_knob(f, " ");
  SetFlags(f, Knob::STARTLINE);
  Text_knob(f, compat_text.c_str());
  SetFlags(f, Knob::STARTLINE);
  divider(f);
  Text_knob(f, "Velloran v3.0.1");
  SetFlags(f, Knob::STARTLINE);
}

// Reads the values from the knobs and not from the members, because during `knob_changed` the
// members may still hold what was stored before the edit. For the process scale the member is the
// fallback when the knob does not exist.
void Velloran::update_patch_count_text(int width, int height) {
  set_knob_text(*this, "image_patches",
                image_patches_text(
                    width, height, knob("process_scale") ? knob("process_scale")->get_value() : process_scale,
                    knob_int(*this, "max_size", max_size), knob_int(*this, "overlap", overlap)));
}

// Mixed precision and the render override have an effect only with the GPU in use, so both are
// greyed out with it. Their values are kept and apply again once it is switched back on.
void Velloran::use_gpu_rule() {
  const bool gpu = knob_is_on(*this, "use_gpu");
  enable_knob(*this, "gpu_render_override", gpu);
  enable_knob(*this, "mixedprecision", gpu);
}

// Direction switches and frame distance exclude each other: smart vectors use the distance, motion
// vectors the two switches. Separate inferences stays available in smart mode, whereas in motion
// vector mode it depends on the switches, so that decision is passed on to
// `separate_inferences_rule`.
void Velloran::mode_rule() {
  const bool smart = knob_int(*this, "mode", mode) == 1;
  enable_knob(*this, "forward", !smart);
  enable_knob(*this, "backward", !smart);
  enable_knob(*this, "framedistance", smart);
  enable_knob(*this, "distance", smart);
  if (smart) {
    enable_knob(*this, "separateinferences", true);
  } else {
    separate_inferences_rule();
  }
}

void Velloran::separate_inferences_rule() {
  // With a single direction there is only one calculation, so there is nothing to separate:
  // forward on and backward off greys the switch out.
  enable_knob(*this, "separateinferences", knob_is_on(*this, "forward") && knob_is_on(*this, "backward"));
}

// Sets the knobs that depend on the network and returns whether it takes an iteration count.
// Callers run `iterations_rule` only on true, and after this call: that rule looks at the
// automatic switch alone and would enable the iteration knobs again for a network without them.
bool Velloran::variant_rule() {
  const int v = knob_int(*this, "variant", variant);
  // An index outside the table (a hand-edited script) gets the first row's rule.
  const VariantFacts& facts = variant_facts(v >= 0 && v < variant_count ? v : 0);
  // A default of 0 in the table marks a network without an iteration count, and all six solver
  // knobs are disabled for it.
  if (facts.default_iterations == 0) {
    for (const char* name : {"pyramid_levels", "recommended_pyramid", "pyramid_levels_auto", "iterations",
                             "recommended_iterations", "iterations_auto"}) {
      enable_knob(*this, name, false);
    }
    return false;  // the network takes no iteration count
  }
  // Networks without selectable levels still take iterations, so only the three pyramid knobs are
  // disabled and the caller goes on to the iteration rule.
  if (!facts.takes_pyramid_levels) {
    // `iterations_auto` keeps whatever enabled state it had.
    for (const char* name : {"pyramid_levels", "recommended_pyramid", "pyramid_levels_auto"}) {
      enable_knob(*this, name, false);
    }
    return true;
  }
  enable_knob(*this, "pyramid_levels_auto", true);
  enable_knob(*this, "iterations_auto", true);
  // With the automatic switch on, the number field and its button are disabled while the switch
  // itself stays usable, so the choice can be undone.
  const bool levels_auto = knob_is_on(*this, "pyramid_levels_auto");
  enable_knob(*this, "pyramid_levels", !levels_auto);
  enable_knob(*this, "recommended_pyramid", !levels_auto);
  return true;
}

// Works on the automatic switch only and does not check the variant, which is why `variant_rule`
// has to decide first when the variant may have changed.
void Velloran::iterations_rule() {
  const bool auto_iterations = knob_is_on(*this, "iterations_auto");
  enable_knob(*this, "iterations", !auto_iterations);
  enable_knob(*this, "recommended_iterations", !auto_iterations);
}

// Handles a change in the panel by running the rules that depend on the changed knob. The base
// class is called first, but its answer is returned only when no branch matches. Returning 1 tells
// the host that the change was handled and that it should keep calling for this knob.
int Velloran::knob_changed(Knob* k) {
  const int base = PlanarIop::knob_changed(k);
  // `showPanel` is the host's signal that the panel is being opened. All rules run then, so that
  // the greyed-out state fits the values of a loaded script. The three size knobs share the branch
  // because the patch count text depends on them.
  if (k == &Knob::showPanel || k->is("max_size") || k->is("overlap") || k->is("process_scale")) {
    Op* in = input(0);
    // The input may be missing or may not be an image op. The patch count text then stays as it
    // is, and the rules below still run.
    if (in && in->iop()) {
      const Format& f = in->iop()->format();
      update_patch_count_text(f.r() - f.x(), f.t() - f.y());
    }
    use_gpu_rule();
    mode_rule();
    if (variant_rule()) iterations_rule();
    return 1;
  }
  if (k->is("cuda_deviceid")) {
    // Another device changes the name, memory and compatibility texts, so the report is made again
    // and shown in the open panel.
    show_gpu_report(*this, refresh_gpu_report(*this, NodeKind::flow, ReportCaller::knob_changed));
    return 1;
  }
  if (k->is("use_gpu")) {
    use_gpu_rule();
    // The network in memory was loaded under the previous device choice. Clearing the flag marks
    // it as not loaded for `open_networks`, which is given this flag by `_open`. The matte
    // network's flag is not touched.
    flow_model_loaded = false;
    return 1;
  }
  if (k->is("variant")) {
    // The loaded network belongs to the variant chosen before. The flag is cleared first, then the
    // knobs are adjusted to what the new variant accepts.
    flow_model_loaded = false;
    if (variant_rule()) iterations_rule();
    return 1;
  }
  if (k->is("recommended_pyramid")) {
    // Uses the format size stored by the last `_validate`, not one read from the input at this
    // moment, as the patch count branch does.
    set_knob_int(*this, "pyramid_levels", recommended_pyramid_levels(format_width, format_height));
    return 1;
  }
  if (k->is("pyramid_levels_auto")) {
    // Repeats the last step of `variant_rule`, so a change to which knobs follow this switch has
    // to be made in both places.
    const bool on = knob_is_on(*this, "pyramid_levels_auto");
    enable_knob(*this, "pyramid_levels", !on);
    enable_knob(*this, "recommended_pyramid", !on);
    return 1;
  }
  if (k->is("recommended_iterations")) {
    // The variant comes from the knob itself, so a click directly after a variant change uses the
    // new selection.
    set_knob_int(*this, "iterations", recommended_iterations(knob_int(*this, "variant", variant)));
    return 1;
  }
  if (k->is("iterations_auto")) {
    iterations_rule();
    return 1;
  }
  if (k->is("forward") || k->is("backward")) {
    // Enough on its own, since the direction switches can be edited in the panel only in motion
    // vector mode, where this rule applies.
    separate_inferences_rule();
    return 1;
  }
  if (k->is("mode")) {
    mode_rule();
    return 1;
  }
  // Reached for knobs without a rule here, including those the base class handles itself.
  return base;
}

}  // namespace velloran
