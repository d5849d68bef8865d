// The GPU report against fake devices: what the panel shows, when the GPU knobs switch off, and the
// console lines of the constructors.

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

// Two architectures are listed and the last one counts, so tests using this text get "90" as the
// native architecture.
const char* const kConfig90 =
    "PyTorch built with:\n  - NVCC architecture flags: -gencode;arch=compute_86,code=sm_86;"
    "-gencode;arch=compute_90,code=sm_90\n";

// Everything one refresh can change, kept together so a test can check the panel data, the
// switched knobs and the printed text of the same call.
struct Outcome {
  GpuReport report;
  DeviceKnobs knobs;
  std::string console;
};

// The knobs and the report are taken by value because refresh_gpu_report edits both in place; the
// edits land in these copies and come back in the Outcome, leaving the test's own objects alone.
// Passing a report in lets a test continue from an earlier pass, while the default starts from an
// empty one.
Outcome refresh(DeviceKnobs knobs, ReportCaller caller, NodeKind node = NodeKind::flow,
                GpuReport report = {}) {
  std::ostringstream console;
  refresh_gpu_report(knobs, report, node, caller, console);
  return {report, knobs, console.str()};
}

// The defaults describe the common starting point: GPU on, device 0, no debug output and the index
// override allowed. use_gpu starts true so that a refresh switching it off can be seen.
DeviceKnobs gpu_on(int deviceid = 0, bool debug = false, bool override_on = true) {
  DeviceKnobs knobs;
  knobs.use_gpu = true;
  knobs.cuda_deviceid = deviceid;
  knobs.gpu_render_override = override_on;
  knobs.debug = debug;
  return knobs;
}

// GoogleTest builds a new fixture object for each test, so devices and versions set on cuda_ do
// not carry over to the next one. A test that needs a variable set declares a local ScopedEnv,
// whose lifetime ends before that of the members here.
class GpuReportTest : public ::testing::Test {
 protected:
  // Every test starts from an environment without the three variables.
  ScopedEnv index_{"TESSARINE_NUKE_GPU_INDEX", std::nullopt};
  ScopedEnv suppress_{"TESSARINE_SUPPRESS_KERNEL_WARNINGS", std::nullopt};
  ScopedEnv cache_{"CUDA_CACHE_MAXSIZE", std::nullopt};
  // Tests describe the machine by filling this object: the device list, the CUDA and cuDNN
  // versions and the build configuration text. Its queried list records the device indices that
  // were asked for.
  FakeCuda cuda_;
};

// All three callers must give the same empty report and print nothing; they differ only in what
// happens to use_gpu.
TEST_F(GpuReportTest, WithoutCudaNothingIsShownAndTheGpuKnobsSwitchOff) {
  cuda_.cudart = std::nullopt;
  for (ReportCaller caller : {ReportCaller::constructor, ReportCaller::knobs, ReportCaller::knob_changed}) {
    const Outcome out = refresh(gpu_on(), caller);
    EXPECT_EQ(out.report.gpu_name, "Not available");
    EXPECT_FALSE(out.report.cuda_available);
    EXPECT_FALSE(out.report.has_gpu_memory);
    EXPECT_FALSE(out.report.has_kernel_info);
    EXPECT_FALSE(out.report.gpu_knobs_enabled);
    EXPECT_FALSE(out.report.bf16_capable);
    EXPECT_TRUE(out.console.empty()) << out.console;
    // The constructors only skip the warnings; the panel passes switch use_gpu off.
    EXPECT_EQ(out.knobs.use_gpu, caller == ReportCaller::constructor);
  }
  const Outcome knobs = refresh(gpu_on(), ReportCaller::knobs);
  // The rows are indexed next, so a wrong count has to stop the test here. With the kernel row
  // gone, the blank spacer moves up from index 3 to index 2.
  ASSERT_EQ(knobs.report.about.size(), 4u);  // no kernel row without a compute capability
  EXPECT_EQ(knobs.report.about[0], "This version is built against no CUDA and no cuDNN");
  EXPECT_EQ(knobs.report.about[2], " ");
}

// The full path for a covered GPU: capability 8.6 becomes "86", which CUDA 12.8 covers, and 86
// does not exceed the native 90, so the kernel row speaks of native kernels and the GPU stays on.
TEST_F(GpuReportTest, SupportedGpuRowsAndAbout) {
  cuda_.devices = {gpu("NVIDIA RTX A5000", 8, 6, 24 * kGiB)};
  cuda_.cudart = 12080;
  cuda_.cudnn = 90701;
  cuda_.config = kConfig90;
  const Outcome out = refresh(gpu_on(), ReportCaller::knobs);
  EXPECT_EQ(out.report.gpu_name, "NVIDIA RTX A5000");
  EXPECT_EQ(out.report.gpu_compute_capability, "86");
  EXPECT_EQ(out.report.gpu_native_arch, "90");
  EXPECT_TRUE(out.report.bf16_capable);
  EXPECT_TRUE(out.report.gpu_supported);
  EXPECT_TRUE(out.report.gpu_knobs_enabled);
  EXPECT_TRUE(out.knobs.use_gpu);
  // A covered GPU gets plain spaces between the two parts; the rows for GPUs that are switched off
  // use non-breaking spaces and red markup instead.
  EXPECT_EQ(out.report.gpu_memory, "24Gb   Compute capability: sm_86");
  EXPECT_EQ(out.report.kernel_info, "Since your current GPU is sm_86, you will rely on native kernels.");
  const std::vector<std::string> about = {
      "This version is built against CUDA 12.8.0 and cuDNN 9.7.1",
      "with native support for GPUs up to compute capability sm_90.",
      "Since your current GPU is sm_86, you will rely on native kernels.",
      " ",
      "This exact combination of CUDA/cuDNN versions is matching\nwhat this current build of Nuke is using, "
      "which "
      "makes this plugin\nfully compatible with Foundry's AIR tools.",
  };
  // The whole list is compared, so the order of the rows and the spacer count as well as the
  // texts.
  EXPECT_EQ(out.report.about, about);
  EXPECT_TRUE(out.console.empty()) << out.console;
}

// Changing the versions to 11.8.0 and 8.9.7 must turn the closing row from matching to NOT
// matching, while a GPU of capability 75 still gets all five rows.
TEST_F(GpuReportTest, AboutNamesOtherVersionCombinationsAsNotMatching) {
  cuda_.devices = {gpu("GPU", 7, 5, 12 * kGiB)};
  cuda_.cudart = 11080;
  cuda_.cudnn = 8907;
  const Outcome out = refresh(gpu_on(), ReportCaller::knobs);
  ASSERT_EQ(out.report.about.size(), 5u);
  EXPECT_EQ(out.report.about[0], "This version is built against CUDA 11.8.0 and cuDNN 8.9.7");
  // No architecture line in the configuration: the runtime version names it.
  EXPECT_EQ(out.report.about[1], "with native support for GPUs up to compute capability sm_89.");
  // rfind with position 0 can match only at the start, so this checks how the row begins and
  // leaves the rest of its text open.
  EXPECT_EQ(out.report.about[4].rfind("This exact combination of CUDA/cuDNN versions is NOT matching\n", 0),
            0u);
  EXPECT_FALSE(out.report.bf16_capable);  // major 7
}

// sm_80 is older than the native sm_90 and is still refused, because coverage follows the list for
// CUDA 12.8 and not the highest architecture.
TEST_F(GpuReportTest, UnsupportedGpuShowsItsCapabilityInRedAndSwitchesTheGpuOff) {
  cuda_.devices = {gpu("NVIDIA A100", 8, 0, static_cast<uint64_t>(11.99 * kGiB))};
  cuda_.cudart = 12080;
  cuda_.config = kConfig90;
  // Here the constructor switches use_gpu off too, unlike the case without CUDA, where it leaves
  // the knob alone.
  for (ReportCaller caller : {ReportCaller::constructor, ReportCaller::knobs, ReportCaller::knob_changed}) {
    const Outcome out = refresh(gpu_on(), caller, NodeKind::warp);
    EXPECT_FALSE(out.knobs.use_gpu);
    EXPECT_FALSE(out.report.gpu_knobs_enabled);
    EXPECT_EQ(out.report.gpu_memory,
              "12Gb&nbsp;&nbsp;&nbsp;Compute capability: <font color='red'>sm_80</font>");
  }
}

// sm_120 is on the CUDA 12.8 list, so the GPU stays usable, but it is above the native 90, so its
// kernels have to be compiled on the device. That needs a large enough cache, which is why the
// constructor goes on to judge CUDA_CACHE_MAXSIZE.
TEST_F(GpuReportTest, NewerGpuThanTheKernelsReliesOnJitAndWarnsAtConstruction) {
  cuda_.devices = {gpu("NVIDIA RTX PRO 6000", 12, 0, 96 * kGiB)};
  cuda_.cudart = 12080;
  cuda_.config = kConfig90;
  const std::string jit_line =
      "Velloran: This plugin build natively supports up to compute capability sm_90. Since your current GPU "
      "is "
      "sm_120, you will rely on JIT-compiled kernels.\n";
  // The limit is inclusive: exactly 4000000000 passes, while 1073741824 is too low. 4294967296 is
  // 2^32 and does not fit 32 bits, so the value has to be read into a wider type for that row to
  // pass.
  const struct {
    std::optional<std::string> cache;
    std::optional<std::string> suppress;
    std::string expected;
  } cases[] = {
      {std::nullopt, std::nullopt,
       jit_line + "Velloran: WARNING, the CUDA_CACHE_MAXSIZE environment variable is not set. Please check "
                  "the manual on "
                  "how to set it for the JIT-compilation to be able to succeed.\n"},
      {"1073741824", std::nullopt,
       jit_line +
           "Velloran: WARNING, the CUDA_CACHE_MAXSIZE environment variable is set too low. It should be set "
           "to at "
           "least 4000000000. Please check the manual on how to set it for the JIT-compilation to be able to "
           "succeed.\n"},
      {"4294967296", std::nullopt,
       jit_line + "Velloran: The CUDA_CACHE_MAXSIZE environment variable is set and meets the minimum "
                  "requirement.\n"},
      {"4000000000", std::nullopt,
       jit_line + "Velloran: The CUDA_CACHE_MAXSIZE environment variable is set and meets the minimum "
                  "requirement.\n"},
      {"4294967296", "1", ""},
      // Only exactly "1" suppresses.
      {"4294967296", "yes",
       jit_line + "Velloran: The CUDA_CACHE_MAXSIZE environment variable is set and meets the minimum "
                  "requirement.\n"},
  };
  for (const auto& c : cases) {
    // These locals override the fixture's unset variables for one row only and end with the loop
    // body, so the next row starts clean.
    ScopedEnv cache("CUDA_CACHE_MAXSIZE", c.cache);
    ScopedEnv suppress("TESSARINE_SUPPRESS_KERNEL_WARNINGS", c.suppress);
    // Both node kinds must print the same text, so the "Velloran:" prefix does not change for the
    // warp node.
    for (NodeKind node : {NodeKind::flow, NodeKind::warp}) {
      const Outcome out = refresh(gpu_on(), ReportCaller::constructor, node);
      EXPECT_EQ(out.console, c.expected)
          << c.cache.value_or("unset") << " / " << c.suppress.value_or("unset");
      EXPECT_TRUE(out.knobs.use_gpu);
      // Suppression silences only the console; this panel text is expected in the suppressed row
      // as well.
      EXPECT_EQ(out.report.kernel_info,
                "Since your current GPU is sm_120, you will rely on JIT-compiled kernels.");
    }
    // The panel passes never print the warnings.
    EXPECT_EQ(refresh(gpu_on(), ReportCaller::knobs).console, "");
  }
}

// An id past the end is clamped before any device is queried: with one device 3 becomes 0, and
// with two devices 7 becomes 1. The fallback holds for every caller and node kind, and the debug
// knob decides only whether it is announced.
TEST_F(GpuReportTest, InvalidDeviceIdFallsBackToTheLastDeviceWithADebugLine) {
  cuda_.devices = {gpu("GPU0", 8, 6, 8 * kGiB)};
  cuda_.cudart = 12080;
  for (ReportCaller caller : {ReportCaller::constructor, ReportCaller::knobs, ReportCaller::knob_changed}) {
    for (NodeKind node : {NodeKind::flow, NodeKind::warp}) {
      // The list keeps growing across refreshes, so it is emptied before the call whose queries
      // are checked.
      cuda_.queried.clear();
      const Outcome quiet = refresh(gpu_on(3), caller, node);
      EXPECT_EQ(quiet.report.device_index, 0);
      // One entry, index 0, shows that the raw id 3 never reached a device query. The check has to
      // come before the debug refresh, which works on the same fake.
      EXPECT_EQ(cuda_.queried, std::vector<int>{0});
      EXPECT_EQ(quiet.console, "");
      const Outcome debug = refresh(gpu_on(3, /*debug=*/true), caller, node);
      EXPECT_EQ(debug.console, "Invalid CUDA device ID, falling back to cuda:0\n");
    }
  }
  cuda_.devices.push_back(gpu("GPU1", 8, 9, 16 * kGiB));
  const Outcome two = refresh(gpu_on(7, /*debug=*/true), ReportCaller::knob_changed);
  EXPECT_EQ(two.report.gpu_name, "GPU1");
  EXPECT_EQ(two.console, "Invalid CUDA device ID, falling back to cuda:1\n");
  // A valid index prints nothing.
  EXPECT_EQ(refresh(gpu_on(1, /*debug=*/true), ReportCaller::knobs).console, "");
}

// The knob says 0 and the variable says 1, and the two GPU names show which index won. The
// constructor follows the variable while the override knob is on; both panel passes keep showing
// the device the user picked.
TEST_F(GpuReportTest, GpuIndexOverrideAppliesToTheConstructorsReportOnly) {
  cuda_.devices = {gpu("GPU0", 8, 6, 8 * kGiB), gpu("GPU1", 8, 9, 16 * kGiB)};
  cuda_.cudart = 12080;
  ScopedEnv index("TESSARINE_NUKE_GPU_INDEX", std::string("1"));
  EXPECT_EQ(refresh(gpu_on(0), ReportCaller::constructor).report.gpu_name, "GPU1");
  EXPECT_EQ(refresh(gpu_on(0, false, /*override_on=*/false), ReportCaller::constructor).report.gpu_name,
            "GPU0");
  EXPECT_EQ(refresh(gpu_on(0), ReportCaller::knobs).report.gpu_name, "GPU0");
  EXPECT_EQ(refresh(gpu_on(0), ReportCaller::knob_changed).report.gpu_name, "GPU0");
  // An overriding index that is valid is not an invalid device ID.
  EXPECT_EQ(refresh(gpu_on(0, /*debug=*/true), ReportCaller::constructor).console, "");
}

// A version outside the table claims every GPU as covered, so coverage alone would keep the GPU
// on. The knobs pass accepts that and calls the kernel support unknown; the knob_changed pass also
// needs a native architecture and turns the GPU off without one.
TEST_F(GpuReportTest, UnreadableNativeArchitectureSwitchesTheGpuOffOnlyInKnobChanged) {
  cuda_.devices = {gpu("GPU", 8, 9, 8 * kGiB)};
  cuda_.cudart = 12040;  // outside the version table, no architecture line: the native arch stays unknown
  const Outcome knobs = refresh(gpu_on(), ReportCaller::knobs);
  EXPECT_TRUE(knobs.knobs.use_gpu);
  EXPECT_EQ(knobs.report.gpu_native_arch, "");
  EXPECT_EQ(knobs.report.kernel_info,
            "Since your current GPU is sm_89, the kernel support of this build is unknown.");
  // Starts again from gpu_on() and an empty report, so the result owes nothing to the knobs pass
  // above.
  const Outcome changed = refresh(gpu_on(), ReportCaller::knob_changed);
  EXPECT_FALSE(changed.knobs.use_gpu);
  EXPECT_FALSE(changed.report.gpu_knobs_enabled);
  EXPECT_EQ(changed.report.gpu_memory,
            "8Gb&nbsp;&nbsp;&nbsp;Compute capability: <font color='red'>sm_89</font>");
}

// A report outlives a single refresh: what the knobs pass worked out from the version must still
// be there when a later pass receives the same report.
TEST_F(GpuReportTest, NativeArchitectureFilledByTheKnobsPassSurvivesLaterRefreshes) {
  cuda_.devices = {gpu("GPU", 8, 9, 8 * kGiB)};
  cuda_.cudart = 11080;  // no architecture line; the knobs pass fills "89" from the version
  const Outcome knobs = refresh(gpu_on(), ReportCaller::knobs);
  ASSERT_EQ(knobs.report.gpu_native_arch, "89");
  // Handing back the first report plays the part of a node that keeps its data between calls. The
  // fifth argument needs the node kind spelled out before it.
  const Outcome changed = refresh(gpu_on(), ReportCaller::knob_changed, NodeKind::flow, knobs.report);
  EXPECT_EQ(changed.report.gpu_native_arch, "89");
  EXPECT_TRUE(changed.knobs.use_gpu);
  EXPECT_TRUE(changed.report.gpu_supported);
}

// The node-facing template copies the report into the node's members.
struct FakeNode {
  // use_gpu is both input and output: it starts true and the refresh may clear it.
  bool use_gpu = true;
  int cuda_deviceid = 0;
  bool gpu_render_override = true;
  bool debug = false;
  // These start empty, and bf16_capable starts false, so the values expected later can only come
  // from the refresh.
  std::string gpu_name;
  std::string gpu_compute_capability;
  std::string gpu_native_arch;
  bool bf16_capable = false;
  std::string node_name() const { return "Velloran1"; }
};

// Uses a GPU that the build does not cover, to show that the name, capability and native
// architecture still reach the node when use_gpu is switched off.
TEST_F(GpuReportTest, NodeMembersReceiveTheReport) {
  cuda_.devices = {gpu("NVIDIA A100", 8, 0, 40 * kGiB)};
  cuda_.cudart = 12080;
  cuda_.config = kConfig90;
  FakeNode node;
  const GpuReport report = refresh_gpu_report(node, NodeKind::flow, ReportCaller::knobs);
  EXPECT_EQ(node.gpu_name, "NVIDIA A100");
  EXPECT_EQ(node.gpu_compute_capability, "80");
  EXPECT_EQ(node.gpu_native_arch, "90");
  EXPECT_TRUE(node.bf16_capable);
  EXPECT_FALSE(node.use_gpu);  // sm_80 is not covered by a CUDA 12.8 build
  // The node has no member for this flag, so it is read from the returned report.
  EXPECT_FALSE(report.gpu_knobs_enabled);
}

}  // namespace
}  // namespace velloran
