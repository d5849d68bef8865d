// Inputs, splits, contexts, hash and validation (with the traversal planning) of the warp node.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <set>

#include "DDImage/Knob.h"
#include "plugin_frame/debug_log.h"
#include "warp_node/split_layout.h"
#include "warp_node/vector_requests.h"
#include "warp_node/warp_modes.h"
#include "warp_node/warp_node.h"

namespace velloran {

using namespace DD::Image;

// Truncates the host's frame toward zero, so a render at frame 12.5 works with frame 12.
int VelloranWarp::current_frame() const {
  return static_cast<int>(outputContext().frame());
}

const char* VelloranWarp::input_label(int n, char*) const {
  if (n == 0) return "vectors";
  if (n == 1) return "img";
  return "";
}

// Input 0 is asked for once per split of the layout, so its count follows the current and
// reference frames; other inputs get a single op.
int VelloranWarp::split_input(int n) const {
  if (n != 0) return 1;
  return split_layout().split_count();
}

// The answer is written into the caller's scratch and returned by reference, so it lives no longer
// than scratch does. An input number other than 0 or 1 would get the current whole frame.
const OutputContext& VelloranWarp::inputContext(int n, int offset, OutputContext& scratch) const {
  scratch = outputContext();
  const int current = current_frame();
  float frame = static_cast<float>(current);
  if (n == 1) {
    // The hold only applies where the panel offers it ("Warped src"): a stabilise of a held image
    // would stabilise the reference frame itself.
    const bool hold = hold_frame && output_mode == kWarpedSrc;
    // At frame 10 with reference 3 and the hold on, img is read at frame 3 for the warped source
    // and at frame 10 for the other output modes.
    frame = static_cast<float>(hold ? reference_frame : current);
  } else if (n == 0) {
    // The offset is added in single precision, as the host adds frame offsets.
    frame += static_cast<float>(split_layout().frame_offset(offset));
  }
  scratch.setFrame(static_cast<double>(frame));
  return scratch;
}

// Mixes the frame, the settings and the layout into the hash by which the host tells one result
// from another. The frame must be part of it, since the same settings give a different map at each
// distance from the reference.
void VelloranWarp::append(Hash& h) {
  const int current = current_frame();
  h.append(current);
  h.append(reference_frame);
  h.append(vector_format);
  h.append(frame_distance);
  h.append(hold_frame);
  h.append(hold_single);
  h.append(output_mode);
  h.append(stabilize_method);
  h.append(process_scale);
  h.append(invert_iterations);
  h.append(error_threshold);
  h.append(mask_dilate);
  h.append(mask_smooth);
  h.append(nuke_stmap);
  h.append(mixedprecision);
  h.append(use_gpu);
  h.append(cuda_deviceid);
  // The filter is read through its knob, and nothing is added when the knob does not exist.
  if (Knob* k = knob("filter")) h.append(static_cast<double>(k->get_value()));
  const SplitLayout layout = split_layout();
  h.append(layout.preframes());
  h.append(layout.postframes());
  // Only the side of the reference counts here: frame 10 with reference 3 adds 1, frame 1 adds -1,
  // frame 3 adds 0. The side decides which vector direction build_warp_maps composes.
  h.append(current > reference_frame ? 1 : (current < reference_frame ? -1 : 0));
  // The frames visited are the closed range between its two ends: the ends say it all, without a
  // walk over every frame of a long range.
  h.append(layout.range_first());
  h.append(layout.range_last());
}

// Once the vector range is known, a reference outside it collapses the layout to the current
// frame: with a range of 1 to 12 and reference 20, frame 5 gives the layout (5, 5). Until a range
// has been read, the reference is taken as it stands.
SplitLayout VelloranWarp::split_layout() const {
  const int current = current_frame();
  if (vector_range_known && (reference_frame < vector_first_frame || reference_frame > vector_last_frame))
    return SplitLayout(current, current);
  return SplitLayout(current, reference_frame);
}

// Bundles the plans left by the latest _validate. They are empty when that call skipped the
// planning.
TraversalPlans VelloranWarp::plans() const {
  TraversalPlans p;
  p.earlierForwardPlan = earlierForwardPlan;
  p.laterBackwardPlan = laterBackwardPlan;
  p.earlierBackwardPlan = earlierBackwardPlan;
  p.laterForwardPlan = laterForwardPlan;
  return p;
}

// Sets up the per-frame state in a fixed order: cache check, box and vector range, frames, output
// channels, then traversal plans. The argument does not matter, so a validate that is not for real
// does the same work.
void VelloranWarp::_validate(bool for_real) {
  const DebugLog log(debug);
  copy_info();
  const int current = current_frame();
  const int reference = reference_frame;
  const bool vectorsConnected = node_input(0) != nullptr;
  // Rests on the range read by an earlier validate, if there was one; it is built again below once
  // this call has read the range.
  SplitLayout layout = split_layout();

  // 1. Upstream change at the reference frame.
  if (use_caching && vectorsConnected) {
    if (Op* refOp = input(0, layout.reference_split())) {
      refOp->validate(true);
      if (cache.reference_changed(refOp->hash().value())) {
        log.line("[_validate] Upstream change detected at Reference Frame (", reference,
                 "). Invalidating Cache.");
        // The flag is set but not cleared in this function, so it outlives a later validate that
        // finds no change.
        cache_invalid = true;
      }
    }
  } else {
    cache_invalid = true;
    cache.forget_reference();
    if (!vectorsConnected) log.line("[_validate] Input 0 is disconnected, invalidating cache.");
  }

  // 2. Box and the vector sequence's frame range.
  bbox_width = info_.r() - info_.x();
  bbox_height = info_.t() - info_.y();
  if (Iop* v0 = input(0, 0)) {
    // The range can only be asked for after the op is validated.
    v0->validate(true);
    vector_first_frame = v0->first_frame();
    vector_last_frame = v0->last_frame();
    vector_range_known = true;
  }
  // The range just read may shut the reference out or let it in again, so the steps below must not
  // use the earlier layout.
  layout = split_layout();

  // 3. Largest jump and the minimal smart-vector channels.
  ChannelSet minimalSmart;
  if (vector_format == kSmartVectors) {
    // The setting is an exponent: 0 gives a jump of 1 frame, 3 gives 8, and the clamp stops it at
    // 6, which gives 64.
    max_jump_distance = 1 << std::clamp(frame_distance, 0, 6);
    for (bool forward : {true, false})
      for (bool v : {false, true}) minimalSmart += getChannel(smart_vector_channel(1, forward, v).c_str());
  } else {
    max_jump_distance = 1;
  }

  // 4. Frames.
  _vectors_frames.clear();
  // The list is unsorted and holds the same frame twice when current and reference are equal; the
  // planner gets a cleaned copy.
  _vectors_frames.push_back(reference);
  _vectors_frames.push_back(current);
  if (log.enabled()) {
    log.line("[_validate] _vectors_frames: ");
    for (int f : _vectors_frames) log.line("[_validate]   - frame: ", f);
    log.line("[_validate] _vectors_frames min: ",
             *std::min_element(_vectors_frames.begin(), _vectors_frames.end()));
    log.line("[_validate] _vectors_frames max: ",
             *std::max_element(_vectors_frames.begin(), _vectors_frames.end()));
  }
  _preframes = layout.preframes();
  _postframes = layout.postframes();
  log.line("[_validate] _preframes (validate): ", _preframes);
  log.line("[_validate] _postframes (validate): ", _postframes);
  nrinputs = layout.split_count();
  log.line("[_validate] Set nrinputs: ", nrinputs);

  // 5. Output channels.
  image_connected = node_input(1) != nullptr ? 1 : 0;
  if (is_stmap_mode(output_mode)) {
    log.line("[_validate] STMap output, use RGB");
    info_.channels(Mask_RGB);
  } else {
    // A stabilise without img works on the vector input, so format and alpha come from input 0.
    // The other image output looks at img alone.
    const bool fromVectors = output_mode == kStabilizedSrc && !image_connected;
    const int inputNr = fromVectors ? 0 : 1;
    Iop* source = input(inputNr, 0);
    // Without a source the format keeps its earlier values and the output falls to RGB.
    if (source) {
      source->validate(true);
      image_format_width = source->format().width();
      image_format_height = source->format().height();
    }
    image_has_alpha = source && source->channels().contains(Chan_Alpha);
    if (image_has_alpha) {
      log.line("[_validate] Image output, input nr: ", inputNr, ", has an ALPHA channel, use RGBA");
      info_.channels(Mask_RGBA);
    } else {
      log.line("[_validate] Image output, input nr: ", inputNr, ", has NO ALPHA channel, use RGB");
      info_.channels(Mask_RGB);
    }
  }

  // 6. Smart-vector gate; planning runs only when it passes, so no plan of another frame survives.
  distanceAtFrame.clear();
  inputForFrame.clear();
  earlierForwardPlan.clear();
  laterBackwardPlan.clear();
  earlierBackwardPlan.clear();
  laterForwardPlan.clear();
  range_first = layout.range_first();
  range_last = layout.range_last();
  // The two frames are equal on the reference frame and also when the layout collapsed because the
  // reference is out of range; neither needs a traversal.
  if (vector_format == kSmartVectors && vectorsConnected && layout.current != layout.reference) {
    Iop* v0 = input(0, 0);
    if (!v0 || !v0->channels().intersects(minimalSmart)) {
      log.line(
          "[_validate] We are using smart vectors, but the current frame doesn't provide the minimum needed "
          "smart vector channels.");
    } else {
      // 7-8. Distance discovery over every split.
      inputForFrame[current] = 0;
      // Records which split delivers a frame and the longest jump its channels offer. A frame
      // without smart-vector layers is still mapped to its split but gets no distance.
      auto discover = [&](int frame, int k) {
        inputForFrame[frame] = k;
        log.line("[_validate] Retrieve channel data for frame: ", frame, ", index: ", k);
        Iop* op = input(0, k);
        if (!op) return;
        op->validate(true);
        std::set<int> distances;
        for (Channel z : op->channels()) {
          const char* name = getName(z);
          if (!name) continue;
          log.line(name);
          // The prefix is 13 characters long and atoi stops at the first non-digit, so
          // "smartvector_f08_v01.p_u" yields 8.
          if (std::strncmp(name, "smartvector_f", 13) == 0) distances.insert(std::atoi(name + 13));
        }
        // The set is sorted, so its last element is the largest: 1, 2 and 4 give 4.
        if (!distances.empty()) distanceAtFrame[frame] = *distances.rbegin();
      };
      discover(current, 0);
      for (int k = layout.first_other_split(); k <= layout.last_other_split(); ++k)
        discover(layout.frame_of(k), k);
      if (log.enabled()) {
        log.line("[_validate] Retrieved channel data for frames:");
        for (auto [f, d] : distanceAtFrame) log.line("[_validate]   - frame: ", f, ", channel: ", d);
        log.line("[_validate] Retrieved frame to input mapping for frames:");
        for (auto [f, k] : inputForFrame) log.line("[_validate]   - frame: ", f, ", input nr: ", k);
      }

      // 9-10. Plans.
      PlannerInputs in;
      in.max_distance = max_jump_distance;
      in.single_distance = 1;
      in.hold_single = hold_single;
      in.first = range_first;
      in.last = range_last;
      in.frames_to_use = _vectors_frames;
      // unique only drops neighbours, so the sort has to come first: 8, 3 becomes 3, 8, and 5, 5
      // becomes 5.
      std::sort(in.frames_to_use.begin(), in.frames_to_use.end());
      in.frames_to_use.erase(std::unique(in.frames_to_use.begin(), in.frames_to_use.end()),
                             in.frames_to_use.end());
      if (log.enabled()) {
        log.line("[_validate] _frames_to_use: ");
        for (int f : in.frames_to_use) log.line("[_validate]   - frame: ", f);
      }
      in.distanceAtFrame = distanceAtFrame;
      // build_warp_maps picks its chains with the same two tests, so both places must agree for
      // the plans to cover what is composed.
      TraversalPlans p =
          plan_traversals(reference, current, reference_matching_needed(output_mode, stabilize_method),
                          warp_map_needed(output_mode, stabilize_method), in, inputForFrame, log);
      earlierForwardPlan = p.earlierForwardPlan;
      laterBackwardPlan = p.laterBackwardPlan;
      earlierBackwardPlan = p.earlierBackwardPlan;
      laterForwardPlan = p.laterForwardPlan;
    }
  }

  // 11. Filter.
  filter.initialize();
  log.line("[_validate] (end of _validate)\n");
  (void)for_real;
}

}  // namespace velloran
