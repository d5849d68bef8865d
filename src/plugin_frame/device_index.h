#pragma once
// The CUDA index rule shared by the device choice and the GPU report.

#include "plugin_frame/compute_device.h"

#include <optional>
#include <string>

namespace velloran {
namespace detail {

constexpr const char* gpu_index_variable = "TESSARINE_NUKE_GPU_INDEX";

struct CudaIndex {
  int index = 0;      // the index to use: clamped to the last device; -1 is libtorch's current device
  int requested = 0;  // what the knob (or the override) asked for
  std::optional<std::string> override_text;  // the variable's text when the override applied
};

// `cuda_deviceid`, or with `gpu_render_override` on and the variable set, the variable's value (read like
// atoi), clamped to device_count - 1. Indices below -1 name no device and become 0.
CudaIndex resolve_cuda_index(const DeviceKnobs& knobs, int device_count, bool apply_override);

}  // namespace detail
}  // namespace velloran
