/*
 * Checks which smart vector layers a frame carries, how many image splits are requested for it,
 * and how far each split lies from the current frame. The three build on one another: the due
 * layers fix the number of splits, and a split's offset then picks its frame delta. The tests
 * share no state, so they can run in any order.
 */
#include "flow_node/frame_cadence.h"

#include <gtest/gtest.h>

namespace velloran {
namespace {

// Layer i stands for a distance of 2^i frames and is due when frame minus first frame is a
// multiple of 2^i. Frame 1003 is 2 steps in, so layers 0 and 1 are due, while layer 2 needs a
// multiple of 4.
TEST(FrameCadence, LayersDueFollowTheDistanceRhythmFromTheFirstFrame) {
  struct Case {
    int framedistance, frame, first_frame;
    std::vector<int> layers;
  };
  const Case cases[] = {
      {2, 1005, 1001, {0, 1, 2}},  // "4 frames": 4 steps in
      {2, 1003, 1001, {0, 1}},
      {2, 1002, 1001, {0}},
      {2, 997, 1001, {0, 1, 2}},  // before the first frame: -4 is a multiple of 4
      {2, 999, 1001, {0, 1}},
      {6, 1001, 1001, {0, 1, 2, 3, 4, 5, 6}},  // first frame carries every enabled distance
      {6, 1065, 1001, {0, 1, 2, 3, 4, 5, 6}},
      {6, 1002, 1001, {0}},
      {0, 1001, 1001, {0}},  // "1 frame": only f01 ever
      {0, 1065, 1001, {0}},
      {9, 1001, 1001, {0, 1, 2, 3, 4, 5, 6}},  // out-of-range index clamps to "64 frames"
  };
  for (const Case& c : cases) {
    EXPECT_EQ(due_smart_vector_layers(c.framedistance, c.frame, c.first_frame), c.layers)
        << "framedistance " << c.framedistance << " frame " << c.frame;
  }
}

// Smart vectors take one split for the current frame plus two per enabled distance: index 6 gives
// 1 + 2 * 7 = 15. A multiple of 2^i is also a multiple of each smaller power, so due layers have
// no gaps and a count is enough to name the splits. Frame 2 has one due layer and requests 1 + 2 =
// 3.
TEST(FrameCadence, RequestedSplitsAreTheFirstKOffsetsOfTheDueLayers) {
  struct Case {
    FlowMode mode;
    bool forward, backward;
    int framedistance, frame, first_frame;
    int splits, requested;
  };
  const Case cases[] = {
      {FlowMode::motion_vectors, true, true, 6, 5, 1, 3, 3},
      {FlowMode::motion_vectors, true, false, 6, 5, 1, 2, 2},
      {FlowMode::motion_vectors, false, false, 6, 5, 1, 1, 1},
      {FlowMode::smart_vectors, true, true, 6, 1, 1, 15, 15},
      {FlowMode::smart_vectors, true, true, 6, 2, 1, 15, 3},
      {FlowMode::smart_vectors, false, false, 6, 7, 1, 15, 5},  // knobs ignored; distances 1 and 2
      {FlowMode::smart_vectors, true, true, 6, -3, 1, 15, 7},   // r = -4
      {FlowMode::smart_vectors, true, true, 2, 1, 1, 7, 7},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(image_split_count(c.mode, c.forward, c.backward, c.framedistance), c.splits);
    EXPECT_EQ(requested_split_count(c.mode, c.forward, c.backward, c.framedistance, c.frame, c.first_frame),
              c.requested)
        << "frame " << c.frame;
  }
}

TEST(FrameCadence, SplitFrameDeltas) {
  // Offsets 2i + 1 and 2i + 2 are plus and minus 2^i; 15 and 16 lie past the last split and give
  // 0.
  const double smart[] = {0, 1, -1, 2, -2, 4, -4, 8, -8, 16, -16, 32, -32, 64, -64, 0, 0};
  for (int offset = 0; offset < 17; ++offset) {
    EXPECT_EQ(split_frame_delta(FlowMode::smart_vectors, true, true, offset), smart[offset]) << offset;
  }
  struct Case {
    bool forward, backward;
    double deltas[4];
  };
  // The knobs change only offset 1; offset 2 is -1 in each row, and offset 3 is past the largest
  // split count.
  const Case motion[] = {{true, true, {0, 1, -1, 0}},
                         {true, false, {0, 1, -1, 0}},
                         {false, true, {0, -1, -1, 0}},  // only backward: split 1 is the previous frame
                         {false, false, {0, 0, -1, 0}}};
  for (const Case& c : motion) {
    for (int offset = 0; offset < 4; ++offset) {
      EXPECT_EQ(split_frame_delta(FlowMode::motion_vectors, c.forward, c.backward, offset), c.deltas[offset]);
    }
  }
}

TEST(FrameCadence, LayerNamesAndChannelKinds) {
  EXPECT_EQ(smart_vector_layer_index("smartvector_f01_v01"), 0);
  EXPECT_EQ(smart_vector_layer_index("smartvector_f64_v01"), 6);
  // Distances are powers of two, so 3 frames has no layer.
  EXPECT_EQ(smart_vector_layer_index("smartvector_f03_v01"), -1);
  EXPECT_EQ(smart_vector_layer_index("motion"), -1);
  EXPECT_STREQ(smart_vector_layer_name(3), "smartvector_f08_v01");
  EXPECT_EQ(smart_vector_layer_name(7), nullptr);
  EXPECT_TRUE(is_n_channel_name("smartvector_f01_v01.n_u"));
  EXPECT_FALSE(is_n_channel_name("smartvector_f01_v01.p_v"));
  EXPECT_FALSE(is_n_channel_name("n"));
}

}  // namespace
}  // namespace velloran
