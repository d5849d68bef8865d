#pragma once
// The size a node's tensor work runs at: its full-size box scaled by the node's process scale. The nodes
// round differently (the flow node truncates in single precision, the warp node rounds half away from zero),
// so each node keeps its own rule; what the rule produces has this one shape in both.

#include <cstdint>

namespace velloran {

struct ProcessingSize {
  int64_t W = 0, H = 0;    // full-size box
  int64_t Ws = 0, Hs = 0;  // processing size
  float scale = 1.0f;      // the process scale the size was made with (after the node's clamp)
  float sx = 1, sy = 1;    // Ws / W, Hs / H
  bool scaled() const { return Ws != W || Hs != H || sx != 1 || sy != 1; }
  // Full-size pixels per processing pixel: W / Ws, H / Hs (single precision).
  float ratio_x() const { return static_cast<float>(W) / static_cast<float>(Ws); }
  float ratio_y() const { return static_cast<float>(H) / static_cast<float>(Hs); }
};

}  // namespace velloran
