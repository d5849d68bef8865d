/*
 * Turns a GPU report into panel content and declares the knobs that show it and control GPU use.
 * The declaring functions run inside a knob callback, while show_gpu_report writes new text to
 * knobs by name.
 */
#include "plugin_frame/gpu_knobs.h"

#include "plugin_frame/panel_knobs.h"

namespace velloran {

using namespace DD::Image;

void GpuPanelTexts::take(const GpuReport& report) {
  // A row that the report lacks gets an empty string, so text from an earlier report cannot
  // linger.
  has_gpu_memory = report.has_gpu_memory;
  gpu_memory = report.has_gpu_memory ? report.gpu_memory : std::string();
  has_kernel_info = report.has_kernel_info;
  kernel_info = report.has_kernel_info ? report.kernel_info : std::string();
  gpu_knobs_enabled = report.gpu_knobs_enabled;
  about = report.about;
}

void show_gpu_report(const Op& node, const GpuReport& report) {
  // These names must match the ones given when the knobs are declared, such as "gpuName" in
  // gpu_status_knobs.
  set_knob_text(node, "gpuName", report.gpu_name);
  set_knob_text(node, "gpuMemory", report.has_gpu_memory ? report.gpu_memory : std::string());
  set_knob_text(node, "kernelInfo", report.has_kernel_info ? report.kernel_info : std::string());
}

void gpu_status_knobs(Knob_Callback f, const std::string& gpu_name, bool show_memory,
                      const std::string& memory_text) {
  Text_knob(f, "Local GPU: ", "");
  Named_Text_knob(f, "gpuName", "", gpu_name.c_str());
  Text_knob(f, " ", "");
  // Without memory text the whole row is left out, label and spacer included.
  if (show_memory) {
    Text_knob(f, "GPU memory: ", "");
    Named_Text_knob(f, "gpuMemory", "", memory_text.c_str());
    Text_knob(f, " ", "");
  }
}

void begin_gpu_settings(Knob_Callback f, int* cuda_deviceid, bool* use_gpu, bool* gpu_render_override,
                        bool enabled) {
  // SetFlags acts on the knob declared last, so this has to be called after each knob it should
  // grey out, before the next one is declared.
  auto disable_without_gpu = [&] {
    if (!enabled) SetFlags(f, Knob::DISABLED);
  };
  // The group is still open on return, so knobs the caller declares next land inside it until the
  // caller ends it.
  BeginClosedGroup(f, "GPU settings");
  Int_knob(f, cuda_deviceid, "cuda_deviceid", "CUDA device ID");
  Tooltip(
      f,
      "This sets what CUDA device to use for GPU processing. The default is 0 meaning the 'cuda:0' "
      "device will be used. To check your available CUDA devuices, please run 'nvidia-smi' in a terminal.");
  disable_without_gpu();
  Bool_knob(f, use_gpu, "use_gpu", "Use GPU if available");
  Tooltip(f,
          "When this is on, the processing will happen using the GPU instead of the CPU which is generally A "
          "LOT faster.");
  disable_without_gpu();
  Bool_knob(f, gpu_render_override, "gpu_render_override", "Use --gpu device override");
  SetFlags(f, Knob::STARTLINE);
  Tooltip(
      f,
      "When this is on, the node will look at the Nuke command line --gpu argument when rendering in batch "
      "render mode, and use that CUDA device for processing instead of the saved device ID above on the "
      "cuda_deviceid knob.");
  disable_without_gpu();
}

}  // namespace velloran
