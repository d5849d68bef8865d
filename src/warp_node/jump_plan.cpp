/*
 * Splits the way from a start frame toward an end of the frame range into jumps, their lengths
 * taken from halvings of the distance available at each frame. `plan_traversals` picks start and
 * direction from the order of `current` and `reference`, `detail::plan` walks and records the
 * jumps, and `toPlan` adds the input for each. The walk runs on to the range's edge or until it
 * can't continue; it doesn't stop at the other of the two frames.
 */
#include "warp_node/jump_plan.h"

#include "plugin_frame/debug_log.h"

#include <algorithm>
#include <cstdlib>

namespace velloran {

void JumpPlan::clear() {
  from.clear();
  input.clear();
  distance.clear();
}

void TraversalPlans::clear() {
  earlierForwardPlan.clear();
  laterBackwardPlan.clear();
  earlierBackwardPlan.clear();
  laterForwardPlan.clear();
}

// Integer halving down to 1: 12 gives 12, 6, 3, 1. Zero or less gives an empty list.
std::vector<int> jumpCandidates(int h) {
  std::vector<int> out;
  for (int c = h; c > 0; c /= 2) out.push_back(c);
  return out;
}

namespace detail {

// First candidate of the frame's largest distance that fits the budget; 1 when none does.
int pick(const std::map<int, int>& distanceAtFrame, int frame, int budget) {
  auto it = distanceAtFrame.find(frame);
  if (it == distanceAtFrame.end()) return 1;
  // A distance of 12 with a budget of 5 skips 12 and 6 and takes 3.
  for (int c : jumpCandidates(it->second))
    if (c <= budget) return c;
  return 1;
}

// One walker for both directions: dir = -1 walks toward earlier frames, +1 toward later ones.
JumpList plan(int start, const PlannerInputs& in, int dir) {
  JumpList out;
  const auto& dist = in.distanceAtFrame;
  auto inRange = [&](int f) { return f >= in.first && f <= in.last; };
  auto usable = [&](int f) { return inRange(f) && dist.count(f) != 0; };
  auto record = [&](int from, int to, int d) {
    out.from.push_back(from);
    out.to.push_back(to);
    out.distance.push_back(d);
  };
  // Nearest frame to land on exactly, strictly past cur and up to t (inclusive), or none.
  auto landingFrame = [&](int cur, int t, int* u) {
    // Keeps the frame closest to `cur`, so the order of `frames_to_use` doesn't matter.
    bool found = false;
    for (int f : in.frames_to_use) {
      if (!inRange(f)) continue;
      bool between = dir < 0 ? (f >= t && f <= cur - 1) : (f >= cur + 1 && f <= t);
      if (!between) continue;
      if (!found || (dir < 0 ? f > *u : f < *u)) *u = f;
      found = true;
    }
    return found;
  };

  int cur = start;
  int held = 0;
  while (true) {
    auto it = dist.find(cur);
    if (it == dist.end()) return out;
    const int h = it->second;
    int budget;
    // `held` counts rounds of the outer loop, not jumps: one round may record several before its
    // budget is spent.
    if (held < in.hold_single) {
      budget = std::min(h, in.single_distance);
      ++held;
    } else {
      budget = std::min(h, in.max_distance);
    }
    if (budget < 1) return out;

    bool jumped = false;
    while (budget > 0) {
      const int o = pick(dist, cur, budget);
      const int t = cur + dir * o;
      int u = 0;
      // The landing frame lies short of the full jump, so smaller jumps cover the gap. From 10
      // going later with o = 8 and u = 13, v = 3 gives 10 to 12 to 13 when the distances are 8,
      // leaving 5 of a budget of 8. `pick` can't exceed v here, so the walk never passes u.
      if (landingFrame(cur, t, &u) && std::abs(cur - u) < o) {
        int v = std::abs(cur - u);
        while (v > 0) {
          const int c = pick(dist, cur, v);
          const int d = cur + dir * c;
          if (!usable(d)) return out;
          record(cur, d, c);
          cur = d;
          v -= c;
          budget -= c;
        }
        jumped = true;
        continue;
      }
      // An unusable target ends the walk, unless this round has already moved: then only the round
      // ends, and the next one tries from `cur` with a fresh budget.
      if (!usable(t)) {
        if (jumped) break;
        return out;
      }
      record(cur, t, o);
      jumped = true;
      cur = t;
      budget -= o;
    }
    if (dir < 0 ? cur <= in.first : cur >= in.last) return out;
  }
}

}  // namespace detail

JumpList planEarlier(int start, const PlannerInputs& in) {
  return detail::plan(start, in, -1);
}
JumpList planLater(int start, const PlannerInputs& in) {
  return detail::plan(start, in, +1);
}

namespace {

JumpPlan toPlan(const JumpList& jumps, const std::map<int, int>& inputForFrame) {
  JumpPlan p;
  for (size_t j = 0; j < jumps.from.size(); ++j) {
    auto it = inputForFrame.find(jumps.from[j]);
    p.from.push_back(jumps.from[j]);
    // A frame missing from the map falls back to input 0.
    p.input.push_back(it == inputForFrame.end() ? 0 : it->second);
    p.distance.push_back(jumps.distance[j]);
  }
  return p;
}

void log_plan(const DebugLog& log, const char* title, int start, const JumpList& jumps) {
  if (!log.enabled() || jumps.from.empty()) return;
  log.line("[_validate] ===== ", title, " from frame ", start, " =====");
  for (size_t j = 0; j < jumps.from.size(); ++j)
    log.line("[_validate] Step ", j, ": from=", jumps.from[j], " to=", jumps.to[j],
             " dist=", jumps.distance[j]);
}

}  // namespace

// Fills at most two of the four plans. With reference 100 and current 110, matching walks later
// from 100 into `earlierForwardPlan`, and the warp map walks earlier from 110 into
// `earlierBackwardPlan`.
TraversalPlans plan_traversals(int reference, int current, bool reference_matching, bool warp_map,
                               const PlannerInputs& in, const std::map<int, int>& inputForFrame,
                               const DebugLog& log) {
  TraversalPlans plans;
  if (current == reference) return plans;
  if (reference_matching) {
    if (current > reference) {
      JumpList j = planLater(reference, in);
      log_plan(log, "EARLIER traversal (forward)", reference, j);
      plans.earlierForwardPlan = toPlan(j, inputForFrame);
    } else {
      JumpList j = planEarlier(reference, in);
      log_plan(log, "LATER traversal (backward)", reference, j);
      plans.laterBackwardPlan = toPlan(j, inputForFrame);
    }
  }
  if (warp_map) {
    if (current > reference) {
      JumpList j = planEarlier(current, in);
      log_plan(log, "EARLIER traversal (backward)", current, j);
      plans.earlierBackwardPlan = toPlan(j, inputForFrame);
    } else {
      JumpList j = planLater(current, in);
      log_plan(log, "LATER traversal (forward)", current, j);
      plans.laterForwardPlan = toPlan(j, inputForFrame);
    }
  }
  return plans;
}

}  // namespace velloran
