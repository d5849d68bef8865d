#include "warp_node/split_layout.h"

#include <gtest/gtest.h>

#include <vector>

namespace velloran {
namespace {

// Split k and frame agree both ways, on either side of the reference frame and at it.
TEST(SplitLayout, SplitsAndFramesBothWays) {
  struct Case {
    int current, reference, count;
    std::vector<int> frames;  // frame of split 0, 1, ...
  };
  const std::vector<Case> cases = {
      {14, 10, 5, {14, 13, 12, 11, 10}},  // after the reference: splits walk back to it
      {7, 10, 4, {7, 8, 9, 10}},          // before it: splits walk forward
      {10, 10, 1, {10}},                  // at it: only split 0
  };
  for (const Case& c : cases) {
    const SplitLayout layout(c.current, c.reference);
    EXPECT_EQ(layout.split_count(), c.count) << c.current;
    EXPECT_EQ(layout.last_other_split() - layout.first_other_split() + 2, c.count) << c.current;
    for (int k = 0; k < c.count; ++k) {
      EXPECT_EQ(layout.frame_of(k), c.frames[static_cast<size_t>(k)]) << c.current << " split " << k;
      EXPECT_EQ(layout.split_of(c.frames[static_cast<size_t>(k)]), k) << c.current << " split " << k;
    }
    EXPECT_EQ(layout.reference_split(), c.count - 1) << c.current;
    EXPECT_EQ(layout.frame_of(c.count), c.current) << "a split past the last delivers the current frame";
    EXPECT_EQ(layout.split_of(layout.range_first() - 1), -1);
    EXPECT_EQ(layout.split_of(layout.range_last() + 1), -1);
  }
}

}  // namespace
}  // namespace velloran
