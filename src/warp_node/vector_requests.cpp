/*
 * Works out which vector channels one frame has to request from which split of input 0. The modes
 * decide which chains are needed, and the side of the reference decides which direction each one
 * reads. Smart vectors then follow the jump plans, while motion vectors ask every split of the
 * layout for the same names. Sets merge the names where two chains meet on one split.
 */
#include "warp_node/vector_requests.h"

#include <cstdio>

#include "warp_node/split_layout.h"
#include "warp_node/warp_modes.h"

namespace velloran {

std::string smart_vector_channel(int distance, bool forward, bool vComponent) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "smartvector_f%02d_v01.%s_%s", distance, forward ? "p" : "n",
                vComponent ? "v" : "u");
  return buf;
}

std::string motion_vector_channel(bool forward, bool vComponent) {
  return std::string(forward ? "forward." : "backward.") + (vComponent ? "v" : "u");
}

namespace {

void addSmartPair(std::set<std::string>& set, int distance, bool forward) {
  set.insert(smart_vector_channel(distance, forward, false));
  set.insert(smart_vector_channel(distance, forward, true));
}

void addPlan(std::map<int, std::set<std::string>>& out, const JumpPlan& plan, size_t firstJump,
             bool forward) {
  // An empty plan adds nothing even when firstJump is 1, because the bound is tested first.
  for (size_t j = firstJump; j < plan.size(); ++j)
    addSmartPair(out[plan.input[j]], plan.distance[j], forward);
}

}  // namespace

std::map<int, std::set<std::string>> plan_vector_requests(const VectorRequestInputs& in,
                                                          const TraversalPlans& plans) {
  std::map<int, std::set<std::string>> out;
  const bool refMatch = reference_matching_needed(in.output_mode, in.stabilize_method);
  const bool warp = warp_map_needed(in.output_mode, in.stabilize_method);
  const bool later = in.current > in.reference;  // current after the reference frame
  // Creating the entry before the early return keeps split 0 in the result; the reference survives
  // later insertions, as map nodes do not move.
  std::set<std::string>& current = out[0];
  if (in.current == in.reference) return out;

  // Reference matching reads forward vectors when walking later, the warp map backward ones.
  const bool refForward = later;
  const bool warpForward = !later;

  if (in.vector_format == 1) {
    if (refMatch) addSmartPair(current, 1, refForward);
    if (warp) {
      addSmartPair(current, 1, warpForward);
      const JumpPlan& wp = later ? plans.earlierBackwardPlan : plans.laterForwardPlan;
      if (!wp.empty() && wp.distance[0] != 1) addSmartPair(current, wp.distance[0], warpForward);
    }
    if (refMatch) addPlan(out, later ? plans.earlierForwardPlan : plans.laterBackwardPlan, 0, refForward);
    // Starts at jump 1 because the pair for the first jump, which leaves from the current frame,
    // was added to split 0 above.
    if (warp) addPlan(out, later ? plans.earlierBackwardPlan : plans.laterForwardPlan, 1, warpForward);
    return out;
  }

  std::set<std::string> set;
  for (bool forward : {true, false}) {
    // When both chains are needed they read opposite directions, so all four channels are
    // requested.
    const bool wanted = (refMatch && forward == refForward) || (warp && forward == warpForward);
    if (!wanted) continue;
    set.insert(motion_vector_channel(forward, false));
    set.insert(motion_vector_channel(forward, true));
  }
  current = set;
  const SplitLayout layout(in.current, in.reference);
  for (int k = layout.first_other_split(); k <= layout.last_other_split(); ++k) out[k] = set;
  return out;
}

}  // namespace velloran
