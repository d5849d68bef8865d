#pragma once
// Compute device choice and GPU report, shared by the flow node and the warp node.
//
// Both nodes keep the knob members `use_gpu`, `cuda_deviceid`, `gpu_render_override`, `debug` and the
// report members `gpu_name`, `gpu_compute_capability`, `gpu_native_arch`, `bf16_capable`. The templates
// at the end of this header read and write those members by name, so a node calls, for example,
//
//   device = velloran::choose_compute_device(*this, velloran::DeviceCaller::flow_render);
//   const velloran::GpuReport r = velloran::refresh_gpu_report(*this, velloran::NodeKind::flow,
//                                                              velloran::ReportCaller::knobs);
//
// and then shows r.gpu_memory / r.kernel_info / r.about on its panel. All diagnostics go to standard output.

#include <c10/core/Device.h>

#include <iosfwd>
#include <string>
#include <vector>

namespace velloran {

enum class NodeKind { flow, warp };

// Who asks for the device: the debug lines and the override line differ per caller.
enum class DeviceCaller { flow_open, flow_render, warp_render };

// Who asks for the report: the device-ID fallback line, the native-architecture fallback, the About
// texts and the treatment of an unreadable compute capability differ per caller.
enum class ReportCaller { constructor, knobs, knob_changed };

// The knob values the device rules read (same names as the knobs on both nodes).
struct DeviceKnobs {
  bool use_gpu = false;
  int cuda_deviceid = 0;
  bool gpu_render_override = true;
  bool debug = false;
};

// Everything the report produces. The first four fields are copied into the node's members of the same
// names; the texts are the panel rows.
struct GpuReport {
  std::string gpu_name = "Not available";
  std::string gpu_compute_capability;  // decimal major then minor, e.g. "86", "120"; empty when unknown
  std::string gpu_native_arch;         // highest compiled-kernel capability, e.g. "90"; empty when unknown
  bool bf16_capable = false;           // compute capability major > 7

  bool cuda_available = false;
  bool gpu_supported = false;      // the build's kernels cover this GPU (false without CUDA)
  bool gpu_knobs_enabled = false;  // knobs: cuda_deviceid, use_gpu, gpu_render_override (and the
                                   // warp node's cpu_render_fallback) are enabled only when true
  int device_index = 0;            // the clamped CUDA index the report describes

  bool has_gpu_memory = false;   // gpuMemory row exists only while CUDA is available
  std::string gpu_memory;        // e.g. "24Gb   Compute capability: sm_86" (may hold HTML font tags)
  bool has_kernel_info = false;  // kernelInfo row exists only when the compute capability is known
  std::string kernel_info;
  std::vector<std::string> about;  // About tab rows, filled for ReportCaller::knobs only
};

// The device for tensor work: CUDA with the clamped (and possibly overridden) index when `use_gpu` is on and
// CUDA is available, otherwise the CPU. "TESSARINE_NUKE_GPU_INDEX" replaces `cuda_deviceid` when
// `gpu_render_override` is on; it is read at every call. Debug lines go to `out`.
c10::Device choose_compute_device(const DeviceKnobs& knobs, DeviceCaller caller, const std::string& node_name,
                                  std::ostream& out);
c10::Device choose_compute_device(const DeviceKnobs& knobs, DeviceCaller caller,
                                  const std::string& node_name);

// Builds the GPU report for the knob values in `knobs` into `report`. `report` comes in holding the node's
// current `gpu_compute_capability` and `gpu_native_arch` (a refresh that cannot read them keeps them);
// everything else is rebuilt. Clears `knobs.use_gpu` when the GPU is unsupported (or, outside the
// constructors, when its compute capability is unknown). The constructors' start-up warnings about
// JIT-compiled kernels are printed here too (ReportCaller::constructor only). Lines go to `out`.
void refresh_gpu_report(DeviceKnobs& knobs, GpuReport& report, NodeKind node, ReportCaller caller,
                        std::ostream& out);
void refresh_gpu_report(DeviceKnobs& knobs, GpuReport& report, NodeKind node, ReportCaller caller);

// Convenience forms over a node that has the knob and report members named as above.
template <class NodeT>
c10::Device choose_compute_device(const NodeT& node, DeviceCaller caller) {
  const DeviceKnobs knobs{node.use_gpu, node.cuda_deviceid, node.gpu_render_override, node.debug};
  return choose_compute_device(knobs, caller, node.node_name());
}

template <class NodeT>
GpuReport refresh_gpu_report(NodeT& node, NodeKind kind, ReportCaller caller) {
  DeviceKnobs knobs{node.use_gpu, node.cuda_deviceid, node.gpu_render_override, node.debug};
  GpuReport report;
  report.gpu_compute_capability = node.gpu_compute_capability;
  report.gpu_native_arch = node.gpu_native_arch;
  refresh_gpu_report(knobs, report, kind, caller);
  node.use_gpu = knobs.use_gpu;
  node.gpu_name = report.gpu_name;
  node.gpu_compute_capability = report.gpu_compute_capability;
  node.gpu_native_arch = report.gpu_native_arch;
  node.bf16_capable = report.bf16_capable;
  return report;
}

}  // namespace velloran
