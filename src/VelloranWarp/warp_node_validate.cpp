// Inputs, splits, contexts, hash and validation (with the traversal planning) of the warp node.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <set>

#include "DDImage/Knob.h"
#include "VelloranWarp/VelloranWarp.h"
#include "VelloranWarp/debug_log.h"
#include "VelloranWarp/vector_requests.h"
#include "VelloranWarp/warp_modes.h"

namespace velloran {

using namespace DD::Image;
using detail::debugLine;

// The cast drops a fractional frame toward zero, so 10.5 is handled as 10 by the split, hash and
// planning code alike.
int VelloranWarp::currentFrame() const {
  return static_cast<int>(outputContext().frame());
}

const char* VelloranWarp::input_label(int n, char*) const {
  if (n == 0) return "vectors";
  if (n == 1) return "img";
  return "";
}

// Input 0 gets one split per frame from the current one to the reference, both included: current
// 10 and reference 13 give 4 splits.
int VelloranWarp::split_input(int n) const {
  if (n != 0) return 1;
  return std::abs(currentFrame() - reference_frame) + 1;
}

// Maps a split of input 0 to its frame. Split 0 is the current frame and higher splits step toward
// the reference, so split |current - reference| is the reference itself. The result refers to the
// caller's scratch, which starts as a copy of the output context so that everything but the frame
// carries over.
const OutputContext& VelloranWarp::inputContext(int n, int offset, OutputContext& scratch) const {
  scratch = outputContext();
  const int current = currentFrame();
  const int pre = current > reference_frame ? current - reference_frame : 0;
  const int post = current < reference_frame ? reference_frame - current : 0;
  float frame = static_cast<float>(current);
  if (n == 1) {
    // The hold only applies where the panel offers it ("Warped src"): a stabilise of a held image
    // would stabilise the reference frame itself.
    const bool hold = hold_frame && output_mode == kWarpedSrc;
    frame = static_cast<float>(hold ? reference_frame : current);
  } else if (n == 0) {
    // At most one of pre and post is nonzero. Current 10 with reference 7 sends offset 3 to frame
    // 7; current 10 with reference 13 has pre 0 and sends offset 3 to frame 13. An offset outside
    // the range keeps the current frame.
    if (offset >= 1 && offset <= pre)
      frame = static_cast<float>(current) - static_cast<float>(offset);
    else if (offset > pre && offset <= pre + post)
      frame = static_cast<float>(current) + static_cast<float>(offset - pre);
  }
  scratch.setFrame(static_cast<double>(frame));
  return scratch;
}

void VelloranWarp::append(Hash& h) {
  const int current = currentFrame();
  // The path to the reference depends on the current frame, so two frames must hash differently
  // even when all knobs are equal.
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
  if (Knob* k = knob("filter")) h.append(static_cast<double>(k->get_value()));
  const int pre = current > reference_frame ? current - reference_frame : 0;
  const int post = current < reference_frame ? reference_frame - current : 0;
  h.append(pre);
  h.append(post);
  h.append(current > reference_frame ? 1 : (current < reference_frame ? -1 : 0));
  // Covers every frame that input 0 is split over: current 10 and reference 13 add 10, 11, 12 and
  // 13.
  for (int f = current - pre; f <= current + post; ++f) h.append(f);
}

TraversalPlans VelloranWarp::plans() const {
  TraversalPlans p;
  p.earlierForwardPlan = earlierForwardPlan;
  p.laterBackwardPlan = laterBackwardPlan;
  p.earlierBackwardPlan = earlierBackwardPlan;
  p.laterForwardPlan = laterForwardPlan;
  return p;
}

// Settles everything that depends on the frame and the knobs: cache state, box, channels, frame
// counts and, for smart vectors, the jump plans. The frame counts must be set before the planning
// block, which takes its range and split numbers from them.
void VelloranWarp::_validate(bool for_real) {
  std::ostream* log = debug ? &std::cout : nullptr;
  copy_info();
  const int current = currentFrame();
  const int reference = reference_frame;
  const bool vectorsConnected = node_input(0) != nullptr;

  // 1. Upstream change at the reference frame.
  if (use_caching && vectorsConnected) {
    // This split number is the reference frame under the mapping in inputContext; when both frames
    // are equal it is split 0.
    Op* refOp = input(0, std::abs(current - reference));
    if (refOp) {
      refOp->validate(true);
      const uint64_t h = refOp->hash().value();
      if (h != reference_hash) {
        debugLine(log, "[_validate] Upstream change detected at Reference Frame (", reference,
                  "). Invalidating Cache.");
        // This function raises the flag but never lowers it, so an invalidation stays pending
        // across repeated validations.
        cache_invalid = true;
        reference_hash = h;
      }
    }
  } else {
    cache_invalid = true;
    // Forgetting the stored hash keeps a reference seen before caching stopped from being taken as
    // unchanged later.
    reference_hash = kNoHash;
    if (!vectorsConnected) debugLine(log, "[_validate] Input 0 is disconnected, invalidating cache.");
  }

  // 2. Box and the vector sequence's frame range.
  bbox_width = info_.r() - info_.x();
  bbox_height = info_.t() - info_.y();
  if (Iop* v0 = input(0, 0)) {
    v0->validate(true);
    vector_first_frame = v0->first_frame();
    vector_last_frame = v0->last_frame();
  }

  // 3. Largest jump and the minimal smart-vector channels.
  ChannelSet minimalSmart;
  if (vector_format == kSmartVectors) {
    // The knob is an exponent: 0 gives a jump of 1 frame, 3 gives 8 and 6 gives 64. The clamp
    // keeps the shift in range.
    max_jump_distance = 1 << std::clamp(frame_distance, 0, 6);
    for (bool forward : {true, false})
      for (bool v : {false, true}) minimalSmart += getChannel(smartVectorChannel(1, forward, v).c_str());
  } else {
    max_jump_distance = 1;
  }

  // 4. Frames.
  _vectors_frames.clear();
  // Both entries are the same frame when the current frame is the reference, so this list may hold
  // a duplicate.
  _vectors_frames.push_back(reference);
  _vectors_frames.push_back(current);
  if (log) {
    debugLine(log, "[_validate] _vectors_frames: ");
    for (int f : _vectors_frames) debugLine(log, "[_validate]   - frame: ", f);
    debugLine(log, "[_validate] _vectors_frames min: ",
              *std::min_element(_vectors_frames.begin(), _vectors_frames.end()));
    debugLine(log, "[_validate] _vectors_frames max: ",
              *std::max_element(_vectors_frames.begin(), _vectors_frames.end()));
  }
  _preframes = current > reference ? current - reference : 0;
  _postframes = current < reference ? reference - current : 0;
  debugLine(log, "[_validate] _preframes (validate): ", _preframes);
  debugLine(log, "[_validate] _postframes (validate): ", _postframes);
  // Matches split_input(0), because one of the two counts is always zero.
  nrinputs = _preframes + _postframes + 1;
  debugLine(log, "[_validate] Set nrinputs: ", nrinputs);

  // 5. Output channels.
  image_connected = node_input(1) != nullptr ? 1 : 0;
  if (isStmapMode(output_mode)) {
    debugLine(log, "[_validate] STMap output, use RGB");
    info_.channels(Mask_RGB);
  } else {
    // Only the stabilised source falls back to the vector input for its pixels. If no source is
    // found, the image format keeps its earlier values and the output is RGB.
    const bool fromVectors = output_mode == kStabilizedSrc && !image_connected;
    const int inputNr = fromVectors ? 0 : 1;
    Iop* source = input(inputNr, 0);
    if (source) {
      source->validate(true);
      image_format_width = source->format().width();
      image_format_height = source->format().height();
    }
    image_has_alpha = source && source->channels().contains(Chan_Alpha);
    if (image_has_alpha) {
      debugLine(log, "[_validate] Image output, input nr: ", inputNr, ", has an ALPHA channel, use RGBA");
      info_.channels(Mask_RGBA);
    } else {
      debugLine(log, "[_validate] Image output, input nr: ", inputNr, ", has NO ALPHA channel, use RGB");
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
  range_first = current - _preframes;
  range_last = current + _postframes;
  // At the reference frame there is nothing to traverse, so the plans stay empty.
  if (vector_format == kSmartVectors && vectorsConnected && current != reference) {
    Iop* v0 = input(0, 0);
    if (!v0 || !v0->channels().intersects(minimalSmart)) {
      debugLine(
          log,
          "[_validate] We are using smart vectors, but the current frame doesn't provide the minimum needed "
          "smart vector channels.");
    } else {
      // 7-8. Distance discovery over every split.
      inputForFrame[current] = 0;
      // The split number is recorded before the op is checked, so a frame without an op or smart
      // vectors is still in inputForFrame but has no entry in distanceAtFrame.
      auto discover = [&](int frame, int k) {
        inputForFrame[frame] = k;
        debugLine(log, "[_validate] Retrieve channel data for frame: ", frame, ", index: ", k);
        Iop* op = input(0, k);
        if (!op) return;
        op->validate(true);
        std::set<int> distances;
        for (Channel z : op->channels()) {
          const char* name = getName(z);
          if (!name) continue;
          debugLine(log, name);
          // The prefix is 13 characters long and atoi stops at the next underscore, so
          // "smartvector_f04_v01.p_u" yields 4.
          if (std::strncmp(name, "smartvector_f", 13) == 0) distances.insert(std::atoi(name + 13));
        }
        // The set is ordered, so its last element is the longest jump the frame offers: 1, 2 and 4
        // store 4.
        if (!distances.empty()) distanceAtFrame[frame] = *distances.rbegin();
      };
      discover(current, 0);
      for (int k = 1; k <= _preframes; ++k) discover(current - k, k);
      // Later frames count upward from the current one; with _preframes 0 and current 10, k = 3 is
      // frame 13. This must agree with inputContext, or a plan would read vectors from the wrong
      // frame.
      for (int k = _preframes + 1; k <= _preframes + _postframes; ++k) discover(current + k - _preframes, k);
      if (log) {
        debugLine(log, "[_validate] Retrieved channel data for frames:");
        for (auto [f, d] : distanceAtFrame) debugLine(log, "[_validate]   - frame: ", f, ", channel: ", d);
        debugLine(log, "[_validate] Retrieved frame to input mapping for frames:");
        for (auto [f, k] : inputForFrame) debugLine(log, "[_validate]   - frame: ", f, ", input nr: ", k);
      }

      // 9-10. Plans.
      PlannerInputs in;
      in.maxDistance = max_jump_distance;
      in.singleDistance = 1;
      in.holdSingle = hold_single;
      in.first = range_first;
      in.last = range_last;
      in.framesToUse = _vectors_frames;
      // Sorting comes first because std::unique drops only adjacent duplicates.
      std::sort(in.framesToUse.begin(), in.framesToUse.end());
      in.framesToUse.erase(std::unique(in.framesToUse.begin(), in.framesToUse.end()), in.framesToUse.end());
      if (log) {
        debugLine(log, "[_validate] _frames_to_use: ");
        for (int f : in.framesToUse) debugLine(log, "[_validate]   - frame: ", f);
      }
      in.distanceAtFrame = distanceAtFrame;
      // The mode decides which chains are planned: warping the source needs only current to
      // reference, while the hybrid stabilise method needs both directions.
      TraversalPlans p =
          planTraversals(reference, current, referenceMatchingNeeded(output_mode, stabilize_method),
                         warpMapNeeded(output_mode, stabilize_method), in, inputForFrame, log);
      earlierForwardPlan = p.earlierForwardPlan;
      laterBackwardPlan = p.laterBackwardPlan;
      earlierBackwardPlan = p.earlierBackwardPlan;
      laterForwardPlan = p.laterForwardPlan;
    }
  }

  // 11. Filter.
  filter.initialize();
  if (log) std::cout << "[_validate] (end of _validate)\n\n" << std::flush;
  (void)for_real;
}

}  // namespace velloran
