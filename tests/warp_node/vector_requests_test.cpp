#include "warp_node/vector_requests.h"

#include <gtest/gtest.h>

namespace velloran {
namespace {

using Names = std::set<std::string>;

Names smartPair(int d, bool forward) {
  return {smart_vector_channel(d, forward, false), smart_vector_channel(d, forward, true)};
}
Names join(Names a, const Names& b) {
  a.insert(b.begin(), b.end());
  return a;
}

TEST(VectorRequests, ChannelNames) {
  EXPECT_EQ(smart_vector_channel(4, true, false), "smartvector_f04_v01.p_u");
  EXPECT_EQ(smart_vector_channel(64, false, true), "smartvector_f64_v01.n_v");
  EXPECT_EQ(motion_vector_channel(false, false), "backward.u");
}

// Hybrid stabilise after the reference frame: the forward chain from the reference and the
// backward chain from the current frame share split 2; it is asked once with all four channels.
TEST(VectorRequests, SmartHybridAsksEachSplitOnceWithTheUnion) {
  TraversalPlans plans;
  plans.earlierForwardPlan = {{10, 12}, {4, 2}, {2, 2}};             // 10 -> 12 -> 14
  plans.earlierBackwardPlan = {{14, 13, 12}, {0, 1, 2}, {1, 1, 2}};  // 14 -> 13 -> 12 -> 10
  VectorRequestInputs in{2, 2, 1, 10, 14, 4, 0};
  auto req = plan_vector_requests(in, plans);
  std::map<int, Names> expected = {
      {0, join(smartPair(1, true), smartPair(1, false))},
      {1, smartPair(1, false)},
      {2, join(smartPair(2, true), smartPair(2, false))},
      {4, smartPair(2, true)},
  };
  EXPECT_EQ(req, expected);
}

TEST(VectorRequests, SmartWarpBeforeReferenceSkipsJumpZeroButReadsItsDistance) {
  TraversalPlans plans;
  plans.laterForwardPlan = {{3, 7}, {0, 4}, {4, 1}};  // hold_single 0: first jump of 4
  VectorRequestInputs in{0, 0, 1, 8, 3, 0, 5};
  auto req = plan_vector_requests(in, plans);
  std::map<int, Names> expected = {{0, join(smartPair(1, true), smartPair(4, true))},
                                   {4, smartPair(1, true)}};
  EXPECT_EQ(req, expected);
}

TEST(VectorRequests, MotionAsksEverySplitBetweenTheFrames) {
  struct Case {
    int mode, method, reference, current, pre, post;
    std::map<int, Names> expected;
  };
  const Names fw = {"forward.u", "forward.v"}, bw = {"backward.u", "backward.v"};
  const std::vector<Case> cases = {
      {1, 0, 10, 12, 2, 0, {{0, bw}, {1, bw}, {2, bw}}},             // warp after reference
      {1, 0, 10, 8, 0, 2, {{0, fw}, {1, fw}, {2, fw}}},              // warp before reference
      {3, 2, 10, 11, 1, 0, {{0, join(fw, bw)}, {1, join(fw, bw)}}},  // hybrid needs both pairs
      {2, 1, 10, 9, 0, 1, {{0, bw}, {1, bw}}},                       // reference matching before
      {0, 0, 10, 10, 0, 0, {{0, {}}}},                               // reference frame: split 0, nothing
  };
  for (const auto& c : cases) {
    VectorRequestInputs in{c.mode, c.method, 0, c.reference, c.current, c.pre, c.post};
    EXPECT_EQ(plan_vector_requests(in, TraversalPlans()), c.expected)
        << "mode " << c.mode << " current " << c.current;
  }
}

}  // namespace
}  // namespace velloran
