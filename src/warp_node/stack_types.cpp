/*
 * Derives the processing size from the full size and a scale.
 */
#include "warp_node/stack_types.h"

#include <cmath>

namespace velloran {

ProcessingSize compute_processing_size(int64_t W, int64_t H, float process_scale) {
  ProcessingSize ps;
  ps.W = ps.Ws = W;
  ps.H = ps.Hs = H;
  ps.scale = process_scale;
  if (process_scale != 1.0f) {
    // Width 1001 at 0.5 rounds to 501, so sx becomes 501/1001: positions must scale by the real
    // size ratio.
    ps.Ws = std::llround(static_cast<double>(W) * process_scale);
    ps.Hs = std::llround(static_cast<double>(H) * process_scale);
    ps.sx = static_cast<float>(ps.Ws) / static_cast<float>(W);
    ps.sy = static_cast<float>(ps.Hs) / static_cast<float>(H);
  }
  return ps;
}

}  // namespace velloran
