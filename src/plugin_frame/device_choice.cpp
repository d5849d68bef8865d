/*
 * Decides where tensor work runs: on the CPU unless the knob is on and a CUDA device is present,
 * otherwise on the index that resolve_cuda_index returns. The debug lines report the decision
 * without influencing it.
 */
#include "plugin_frame/compute_device.h"

#include "plugin_frame/cuda_queries.h"
#include "plugin_frame/device_index.h"

#include <iostream>

namespace velloran {

c10::Device choose_compute_device(const DeviceKnobs& knobs, DeviceCaller caller, const std::string& node_name,
                                  std::ostream& out) {
  const detail::CudaQueries& cuda = detail::cuda_queries();
  const bool warp = caller == DeviceCaller::warp_render;
  // The count test matters for the clamp further down: with zero devices, index 0 would become
  // min(0, -1) = -1, which means the current CUDA device.
  if (!knobs.use_gpu || !cuda.is_available() || cuda.device_count() < 1) {
    const c10::Device cpu(c10::kCPU);
    if (knobs.debug && warp) out << "[renderStripe] Processing device: " << cpu << std::endl;
    return cpu;
  }

  const detail::CudaIndex index =
      detail::resolve_cuda_index(knobs, cuda.device_count(), /*apply_override=*/true);
  const c10::Device device(c10::kCUDA, static_cast<c10::DeviceIndex>(index.index));
  if (knobs.debug) {
    const std::string prefix = warp ? std::string("[renderStripe] ") : node_name + ": ";
    const bool render = caller != DeviceCaller::flow_open;
    if (render) out << prefix << "Saved cuda_deviceid: " << knobs.cuda_deviceid << std::endl;
    // This shows the variable's raw text, so with two devices an override of 9 prints as 9 here
    // and as 1 on the next line.
    if (index.override_text)
      out << "[renderStripe] Render --gpu override: " << *index.override_text << std::endl;
    if (render) out << prefix << "Set the use_cuda_device to: " << index.index << std::endl;
    if (warp) out << "[renderStripe] Processing device: " << device << std::endl;
  }
  return device;
}

c10::Device choose_compute_device(const DeviceKnobs& knobs, DeviceCaller caller,
                                  const std::string& node_name) {
  return choose_compute_device(knobs, caller, node_name, std::cout);
}

}  // namespace velloran
