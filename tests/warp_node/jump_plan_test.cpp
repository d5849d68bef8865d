/*
 * Checks how a walk between two frames is split into jumps. A walk starts at one frame, heads
 * earlier or later toward the end of the range, and is compared as parallel lists, where entry k
 * of each list describes jump k. The two helpers build the planner's input, mainly a map from
 * frame to the largest distance that frame carries. Single walks are tested first, then
 * plan_traversals, which picks the walks from the positions of the reference and current frames
 * and adds an input number to each jump.
 */
#include "warp_node/jump_plan.h"

#include <gtest/gtest.h>

namespace velloran {
namespace {

// Both ends are included, so (1, 10, 64) fills ten entries; a frame left out of the map counts as
// having no vectors.
std::map<int, int> everyFrameCarries(int first, int last, int distance) {
  std::map<int, int> m;
  for (int f = first; f <= last; ++f) m[f] = distance;
  return m;
}

PlannerInputs inputs(int max_distance, int hold_single, int first, int last, std::vector<int> frames,
                     std::map<int, int> dist) {
  PlannerInputs in;
  in.max_distance = max_distance;
  in.hold_single = hold_single;
  in.first = first;
  in.last = last;
  in.frames_to_use = std::move(frames);
  in.distanceAtFrame = std::move(dist);
  return in;
}

TEST(JumpCandidates, HalvesDownToOne) {
  EXPECT_EQ(jumpCandidates(64), (std::vector<int>{64, 32, 16, 8, 4, 2, 1}));
  // Integer halving drops the remainder, so 3 is followed by 1 and the list still ends in a single
  // step.
  EXPECT_EQ(jumpCandidates(12), (std::vector<int>{12, 6, 3, 1}));
  EXPECT_EQ(jumpCandidates(1), (std::vector<int>{1}));
  EXPECT_TRUE(jumpCandidates(0).empty());
}

// The worked example: current 10 toward reference 1, hold 2, max 4, every frame up to 64.
TEST(Planner, WorkedExampleLandsExactlyOnTheReference) {
  auto in = inputs(4, 2, 1, 10, {1, 10}, everyFrameCarries(1, 10, 64));
  JumpList j = planEarlier(10, in);
  EXPECT_EQ(j.from, (std::vector<int>{10, 9, 8, 4, 2}));
  // The two held single steps come first, 10 to 9 to 8. The carried 64 is capped at 4, giving 8 to
  // 4; from there only 3 frames remain, so 4 would overshoot frame 1 and the walk takes 2, then 1.
  EXPECT_EQ(j.distance, (std::vector<int>{1, 1, 4, 2, 1}));
  EXPECT_EQ(j.to, (std::vector<int>{9, 8, 4, 2, 1}));

  // The mirror walk from 1 toward 10 lands on 10 the same way.
  JumpList later = planLater(1, in);
  EXPECT_EQ(later.from, (std::vector<int>{1, 2, 3, 7, 9}));
  EXPECT_EQ(later.distance, (std::vector<int>{1, 1, 4, 2, 1}));
  // The other direction ends at once.
  EXPECT_TRUE(planLater(10, in).from.empty());
  EXPECT_TRUE(planEarlier(1, in).from.empty());
}

// One table row: the walk begins at start and heads for first; from and distance are the expected
// lists, both empty when no jump is possible.
struct PlanCase {
  const char* name;
  int start, max_distance, hold_single, first, last;
  std::map<int, int> dist;
  std::vector<int> from, distance;
};

TEST(Planner, Cases) {
  std::map<int, int> twelveAt20 = everyFrameCarries(0, 20, 1);
  // Only frames 20 and 8 carry 12. The walk to 0 jumps 20 to 8, where 12 and then 8 - 6 = 2 are
  // weighed: 12 would pass 0, so 6 is taken. Frame 2 carries 1, which leaves two single steps.
  twelveAt20[20] = 12;
  twelveAt20[8] = 12;
  std::map<int, int> gap = everyFrameCarries(0, 20, 1);
  // Frame 17 still carries 1, but its jump would land on 16, which has no entry. The expected walk
  // therefore stops at 17, short of the reference 10.
  gap.erase(16);
  const std::vector<PlanCase> cases = {
      {"hold 0 starts with the largest distance",
       20,
       8,
       0,
       4,
       20,
       everyFrameCarries(0, 20, 8),
       {20, 12},
       {8, 8}},
      // 12 -> candidates 12 6 3 1; budget 12 (max 16) takes 12 at once, then 8 -> 4 lands on the reference.
      {"largest distance 12 (not a power of two)",
       20,
       16,
       0,
       0,
       20,
       twelveAt20,
       {20, 8, 2, 1},
       {12, 6, 1, 1}},
      {"frame without vectors ends the chain", 20, 1, 2, 10, 20, gap, {20, 19, 18}, {1, 1, 1}},
      {"current next to reference", 11, 64, 2, 10, 11, everyFrameCarries(0, 20, 64), {11}, {1}},
      {"start without vectors gives nothing", 21, 4, 2, 10, 21, everyFrameCarries(0, 20, 4), {}, {}},
  };
  for (const auto& c : cases) {
    auto in = inputs(c.max_distance, c.hold_single, c.first, c.last, {c.first, c.last}, c.dist);
    JumpList j = planEarlier(c.start, in);
    EXPECT_EQ(j.from, c.from) << c.name;
    EXPECT_EQ(j.distance, c.distance) << c.name;
  }
}

// On the flow node's cadence a long jump may only start from a frame that carries it.
TEST(Planner, LongJumpsOnlyFromFramesThatCarryThem) {
  std::map<int, int> cadence;
  for (int f = 1; f <= 40; ++f) {
    // Doubles while the offset from frame 1 is divisible by the next distance, up to 8: frame 5
    // (offset 4) carries 4, frame 9 carries 8, and frame 40 (offset 39) only 1.
    int d = 1;
    while (d < 8 && (f - 1) % (d * 2) == 0) d *= 2;
    cadence[f] = d;
  }
  auto in = inputs(8, 2, 1, 40, {1, 40}, cadence);
  JumpList j = planEarlier(40, in);
  ASSERT_FALSE(j.from.empty());
  int cur = 40;
  for (size_t k = 0; k < j.from.size(); ++k) {
    EXPECT_EQ(j.from[k], cur);
    EXPECT_LE(j.distance[k], cadence.at(cur)) << "jump " << k;
    // Replaying the distances ties the lists together: each from must be the frame where the
    // previous jump landed, and the sum must end exactly on 1.
    cur -= j.distance[k];
  }
  EXPECT_EQ(cur, 1);
}

TEST(Planner, TraversalsFollowTheOutputNeeds) {
  auto in = inputs(4, 2, 1, 10, {1, 10}, everyFrameCarries(1, 10, 4));
  std::map<int, int> inputForFrame;
  // Inputs count back from frame 10, so a jump from frame 7 must report input 3.
  for (int f = 1; f <= 10; ++f) inputForFrame[f] = 10 - f;
  // Hybrid after the reference frame: both chains, on the same side.
  TraversalPlans both = plan_traversals(1, 10, true, true, in, inputForFrame, DebugLog(false));
  EXPECT_EQ(both.earlierForwardPlan.from, (std::vector<int>{1, 2, 3, 7, 9}));
  EXPECT_EQ(both.earlierForwardPlan.input, (std::vector<int>{9, 8, 7, 3, 1}));
  EXPECT_EQ(both.earlierBackwardPlan.from, (std::vector<int>{10, 9, 8, 4, 2}));
  EXPECT_EQ(both.earlierBackwardPlan.input, (std::vector<int>{0, 1, 2, 6, 8}));
  EXPECT_TRUE(both.laterBackwardPlan.empty());
  EXPECT_TRUE(both.laterForwardPlan.empty());
  // Warp only, before the reference frame.
  TraversalPlans warp = plan_traversals(10, 1, false, true, in, inputForFrame, DebugLog(false));
  // With the third argument false, only the chain that starts at the current frame, 1, is left.
  EXPECT_EQ(warp.laterForwardPlan.from, (std::vector<int>{1, 2, 3, 7, 9}));
  EXPECT_TRUE(warp.earlierBackwardPlan.empty() && warp.laterBackwardPlan.empty() &&
              warp.earlierForwardPlan.empty());
  // Reference frame: nothing.
  TraversalPlans none = plan_traversals(5, 5, true, true, in, inputForFrame, DebugLog(false));
  EXPECT_TRUE(none.earlierForwardPlan.empty() && none.earlierBackwardPlan.empty());
}

TEST(Planner, DebugLinesNameEveryStep) {
  // Two held single steps cover the whole way from 3 to 1, so the carried distance of 4 never
  // shows in the log.
  auto in = inputs(4, 2, 1, 3, {1, 3}, everyFrameCarries(1, 3, 4));
  std::ostringstream log;
  plan_traversals(1, 3, false, true, in, {{3, 0}, {2, 1}, {1, 2}}, DebugLog(&log));
  EXPECT_EQ(log.str(),
            "[_validate] ===== EARLIER traversal (backward) from frame 3 =====\n"
            "[_validate] Step 0: from=3 to=2 dist=1\n"
            "[_validate] Step 1: from=2 to=1 dist=1\n");
}

}  // namespace
}  // namespace velloran
