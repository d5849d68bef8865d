// The GPU part of both nodes' panels: the local device's name and memory, and the "GPU settings" group.
#pragma once

#include <string>
#include <vector>

#include "DDImage/Knobs.h"
#include "plugin_frame/compute_device.h"

namespace DD {
namespace Image {
class Op;
}  // namespace Image
}  // namespace DD

namespace velloran {

// The report's texts as the panel shows them. A node keeps one between the host's knobs() passes, because
// the knobs point at these strings while they are declared.
struct GpuPanelTexts {
  bool has_gpu_memory = false;  // the "GPU memory" row exists (CUDA is available)
  std::string gpu_memory;
  bool has_kernel_info = false;  // the "kernelInfo" row exists (the compute capability is known)
  std::string kernel_info;
  bool gpu_knobs_enabled = false;
  std::vector<std::string> about;  // About tab rows; only a report made for knobs() carries them

  void take(const GpuReport& report);
};

// "Local GPU" with its name, then "GPU memory" when the report has a figure for it.
void gpu_status_knobs(DD::Image::Knob_Callback f, const std::string& gpu_name, bool show_memory,
                      const std::string& memory_text);

// Opens the closed "GPU settings" group and declares the device knobs the compute-device choice reads.
// The caller adds its own knobs to the group, then closes it with EndGroup. Without a usable GPU the knobs
// stay visible (saved scripts keep their values) but are disabled.
void begin_gpu_settings(DD::Image::Knob_Callback f, int* cuda_deviceid, bool* use_gpu,
                        bool* gpu_render_override, bool enabled);

// After a `cuda_deviceid` change: shows the refreshed report's GPU name, memory and kernel rows on the open
// panel. A row the report has no text for is cleared, so that it never describes the previous GPU.
void show_gpu_report(const DD::Image::Op& node, const GpuReport& report);

}  // namespace velloran
