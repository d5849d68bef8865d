/*
 * Picks the saved device number or the environment override, then fits it to the devices present.
 */
#include "plugin_frame/device_index.h"

#include <algorithm>
#include <cstdlib>

namespace velloran {
namespace detail {

CudaIndex resolve_cuda_index(const DeviceKnobs& knobs, int device_count, bool apply_override) {
  CudaIndex result;
  result.requested = knobs.cuda_deviceid;
  if (apply_override && knobs.gpu_render_override) {
    if (const char* text = std::getenv(gpu_index_variable)) {
      result.override_text = text;
      result.requested = std::atoi(text);
    }
  }
  // With two devices, 5 becomes 1, -1 passes through and -4 becomes 0.
  result.index = std::min(result.requested, device_count - 1);
  if (result.index < -1) result.index = 0;
  return result;
}

}  // namespace detail
}  // namespace velloran
