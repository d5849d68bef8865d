// The compute device rule against fake devices: knobs, clamping, the batch-render override, debug lines.

#include "plugin_frame/compute_device.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <sstream>

namespace velloran {
namespace {

using testing::FakeCuda;
using testing::gpu;
using testing::kGiB;
using testing::ScopedEnv;

// Arguments follow the order use_gpu, device id, override switch, debug, so knobs(true, 3, true)
// reads as GPU on, device 3, override allowed, debug off.
DeviceKnobs knobs(bool use_gpu, int deviceid, bool override_on, bool debug = false) {
  DeviceKnobs k;
  k.use_gpu = use_gpu;
  k.cuda_deviceid = deviceid;
  k.gpu_render_override = override_on;
  k.debug = debug;
  return k;
}

TEST(DeviceChoice, DeviceTable) {
  const c10::Device cpu(c10::kCPU);
  // c10::DeviceIndex is narrower than int, so the cast spells out the conversion; -1 keeps its
  // value for the current-device row.
  auto cuda = [](int i) { return c10::Device(c10::kCUDA, static_cast<c10::DeviceIndex>(i)); };
  // Each row fixes the whole input of the rule. The variable replaces the knob only when the
  // override switch is on, and whichever index wins is then clamped to the last device. With two
  // GPUs, knob 0 and variable "9", the 9 wins and becomes cuda:1; with the switch off, variable
  // "1" is ignored and knob 0 gives cuda:0. With use_gpu off or no GPU present, the answer is the
  // CPU whatever the indices say.
  const struct {
    int gpus;
    DeviceKnobs knobs;
    // nullopt leaves the variable unset, which differs from a text that reads as 0: unset keeps
    // the knob's index, while "gpu" overrides it with 0.
    std::optional<std::string> index_variable;
    c10::Device expected;
  } cases[] = {
      {2, knobs(false, 1, true), std::nullopt, cpu},
      {0, knobs(true, 0, true), std::nullopt, cpu},
      {0, knobs(true, 0, true), std::string("1"), cpu},
      {1, knobs(true, 3, true), std::nullopt, cuda(0)},
      {2, knobs(true, 1, true), std::nullopt, cuda(1)},
      {2, knobs(true, 0, true), std::string("1"), cuda(1)},
      {2, knobs(true, 0, false), std::string("1"), cuda(0)},
      {2, knobs(true, 1, true), std::string("0"), cuda(0)},
      {2, knobs(true, 0, true), std::string("9"), cuda(1)},
      // atoi reading: junk reads as 0, leading digits count.
      {2, knobs(true, 1, true), std::string("gpu"), cuda(0)},
      {2, knobs(true, 0, true), std::string("1abc"), cuda(1)},
      // -1 is libtorch's current device; other negative indices name none and fall back to 0.
      {2, knobs(true, -1, true), std::nullopt, cuda(-1)},
      {2, knobs(true, -5, true), std::nullopt, cuda(0)},
      {2, knobs(true, 1, true), std::string("-7"), cuda(0)},
  };
  for (const auto& c : cases) {
    // Built anew for each row, so devices pushed for an earlier row cannot raise this row's count.
    FakeCuda fake;
    for (int i = 0; i < c.gpus; ++i) fake.devices.push_back(gpu("GPU" + std::to_string(i), 8, 6, 8 * kGiB));
    ScopedEnv index("TESSARINE_NUKE_GPU_INDEX", c.index_variable);
    // The caller may change only the debug lines, so every row has to give the same device for all
    // three callers.
    for (DeviceCaller caller :
         {DeviceCaller::flow_open, DeviceCaller::flow_render, DeviceCaller::warp_render}) {
      std::ostringstream console;
      EXPECT_EQ(choose_compute_device(c.knobs, caller, "Velloran1", console), c.expected)
          << c.gpus << " GPUs, knob " << c.knobs.cuda_deviceid << ", variable "
          << c.index_variable.value_or("unset");
      EXPECT_EQ(console.str(), "");  // debug is off
    }
  }
}

// Pins which lines each caller prints and in what order. Opening the flow node reports an override
// but no saved or final index; the flow render adds those two under the node's name; the warp
// render prints them under its own fixed tag and then names the device.
TEST(DeviceChoice, DebugLinesPerCaller) {
  FakeCuda fake;
  fake.devices = {gpu("GPU0", 8, 6, 8 * kGiB), gpu("GPU1", 8, 6, 8 * kGiB)};
  const struct {
    DeviceCaller caller;
    std::optional<std::string> index_variable;
    std::string expected;
  } cases[] = {
      {DeviceCaller::flow_render, std::nullopt,
       "Velloran1: Saved cuda_deviceid: 5\nVelloran1: Set the use_cuda_device to: 1\n"},
      {DeviceCaller::flow_render, std::string("0"),
       "Velloran1: Saved cuda_deviceid: 5\n[renderStripe] Render --gpu override: 0\n"
       "Velloran1: Set the use_cuda_device to: 0\n"},
      {DeviceCaller::flow_open, std::nullopt, ""},
      {DeviceCaller::flow_open, std::string("0"), "[renderStripe] Render --gpu override: 0\n"},
      {DeviceCaller::warp_render, std::nullopt,
       "[renderStripe] Saved cuda_deviceid: 5\n[renderStripe] Set the use_cuda_device to: 1\n"
       "[renderStripe] Processing device: cuda:1\n"},
      {DeviceCaller::warp_render, std::string("0"),
       "[renderStripe] Saved cuda_deviceid: 5\n[renderStripe] Render --gpu override: 0\n"
       "[renderStripe] Set the use_cuda_device to: 0\n[renderStripe] Processing device: cuda:0\n"},
  };
  for (const auto& c : cases) {
    ScopedEnv index("TESSARINE_NUKE_GPU_INDEX", c.index_variable);
    std::ostringstream console;
    // Knob 5 lies past the two fake devices, so the saved line must show the raw 5 while the final
    // line shows the clamped 1, or 0 when the variable overrides it. The returned device is
    // ignored here because DeviceTable covers it.
    choose_compute_device(knobs(true, 5, true, /*debug=*/true), c.caller, "Velloran1", console);
    EXPECT_EQ(console.str(), c.expected);
  }
  // On the CPU only the warp node names its device.
  std::ostringstream console;
  choose_compute_device(knobs(false, 0, true, /*debug=*/true), DeviceCaller::warp_render, "VelloranWarp1",
                        console);
  EXPECT_EQ(console.str(), "[renderStripe] Processing device: cpu\n");
}

TEST(DeviceChoice, LibtorchOnThisMachineAnswersWithoutThrowing) {
  // No fake installed: the real queries run. On a CPU-only libtorch every CUDA answer is "not available".
  const detail::CudaQueries& real = detail::cuda_queries();
  // With a CUDA device present the answers below would depend on the machine's hardware, so only a
  // machine without one can check them.
  if (real.is_available()) GTEST_SKIP() << "this machine has CUDA";
  EXPECT_EQ(real.device_count(), 0);
  EXPECT_FALSE(real.cuda_runtime_version().has_value());
  EXPECT_FALSE(real.cudnn_version().has_value());
  EXPECT_NO_THROW(real.build_config());
  EXPECT_EQ(choose_compute_device(knobs(true, 0, true), DeviceCaller::flow_render, "Velloran1"),
            c10::Device(c10::kCPU));
  // A named copy is needed because the refresh changes the knobs in place, and the last check
  // reads use_gpu back from it.
  DeviceKnobs k = knobs(true, 0, true);
  GpuReport report;
  std::ostringstream console;
  refresh_gpu_report(k, report, NodeKind::flow, ReportCaller::knobs, console);
  EXPECT_EQ(report.gpu_name, "Not available");
  EXPECT_FALSE(k.use_gpu);
}

}  // namespace
}  // namespace velloran
