/*
 * Maps input-0 splits to frame offsets and back, reading every count through distance(), which is
 * non-negative.
 */
#include "warp_node/split_layout.h"

#include <climits>
#include <cstdint>
#include <cstdlib>

namespace velloran {

int SplitLayout::distance() const {
  const int64_t d = std::llabs(static_cast<int64_t>(current) - static_cast<int64_t>(reference));
  // The cap at INT_MAX - 1 lets split_count() add 1 without overflowing.
  return static_cast<int>(d < INT_MAX - 1 ? d : INT_MAX - 1);
}

int SplitLayout::frame_offset(int split) const {
  const int pre = preframes(), post = postframes();
  if (split >= 1 && split <= pre) return -split;
  // With current 10 and reference 13, split 2 gives offset 2.
  if (split > pre && split <= pre + post) return split - pre;
  return 0;
}

int SplitLayout::split_of(int frame) const {
  if (frame < range_first() || frame > range_last()) return -1;
  if (frame == current) return 0;
  return frame < current ? current - frame : preframes() + (frame - current);
}

}  // namespace velloran
