// Traversal planning of the warp node: chains of frame jumps between the current frame and the
// reference frame over smart vectors that exist only at some distances on some frames.
#pragma once

#include <cstddef>
#include <map>
#include <vector>

#include "plugin_frame/debug_log.h"

namespace velloran {

// One planned chain of frame jumps, in step order. The three vectors always have equal length.
struct JumpPlan {
  std::vector<int> from;      // from-frame of each jump
  std::vector<int> input;     // input-0 split that delivers the from-frame
  std::vector<int> distance;  // jump distance in frames (always > 0)

  bool empty() const { return from.empty(); }
  size_t size() const { return from.size(); }
  void clear();
};

// Result of one planner walk: to-frames exist only while planning and for the debug log.
struct JumpList {
  std::vector<int> from;
  std::vector<int> to;
  std::vector<int> distance;
};

// h, h/2, h/4, ... while > 0 (integer halving): 64 -> 64 32 16 8 4 2 1, 12 -> 12 6 3 1.
std::vector<int> jumpCandidates(int h);

// Planner inputs shared by both directions.
struct PlannerInputs {
  int max_distance = 1;     // largest jump allowed after the held single jumps
  int single_distance = 1;  // jump used while holding
  int hold_single = 2;      // number of outer steps held at single_distance
  int first = 0;            // closed frame range the chain may visit
  int last = 0;
  std::vector<int> frames_to_use;      // frames the chain must land on exactly, ascending
  std::map<int, int> distanceAtFrame;  // frame -> largest smart-vector distance it carries
};

// Walks from `start` toward earlier (planEarlier) or later (planLater) frames. A start frame
// without a distanceAtFrame entry yields an empty list; the walk never loops without progress.
JumpList planEarlier(int start, const PlannerInputs& in);
JumpList planLater(int start, const PlannerInputs& in);

// The four chains of one validated frame (see traversal rules in VelloranWarp.h).
struct TraversalPlans {
  JumpPlan earlierForwardPlan;   // reference -> current, current > reference, forward vectors
  JumpPlan laterBackwardPlan;    // reference -> current, current < reference, backward vectors
  JumpPlan earlierBackwardPlan;  // current -> reference, current > reference, backward vectors
  JumpPlan laterForwardPlan;     // current -> reference, current < reference, forward vectors
  void clear();
};

// Builds the plans that the output needs. `inputForFrame` maps frames to input-0 splits; plans
// are stored with their split indices. With `log` set, the debug lines of the plans are written.
TraversalPlans plan_traversals(int reference, int current, bool reference_matching, bool warp_map,
                               const PlannerInputs& in, const std::map<int, int>& inputForFrame,
                               const DebugLog& log);

}  // namespace velloran
