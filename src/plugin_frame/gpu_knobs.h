// The GPU part of both nodes' panels: the local device's name and memory, and the "GPU settings" group.
#pragma once

#include <string>

#include "DDImage/Knobs.h"

namespace velloran {

// "Local GPU" with its name, then "GPU memory" when the report has a figure for it.
void gpu_status_knobs(DD::Image::Knob_Callback f, const std::string& gpu_name, bool show_memory,
                      const std::string& memory_text);

// Opens the closed "GPU settings" group and declares the device knobs the compute-device choice reads.
// The caller adds its own knobs to the group, then closes it with EndGroup. Without a usable GPU the knobs
// stay visible (saved scripts keep their values) but are disabled.
void begin_gpu_settings(DD::Image::Knob_Callback f, int* cuda_deviceid, bool* use_gpu, bool* gpu_render_override,
                        bool enabled);

}  // namespace velloran
