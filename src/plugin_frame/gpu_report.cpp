/*
 * Builds the GPU texts for the node panel and the console from CUDA queries, and decides whether
 * the GPU may be used. One refresh clears the old texts, reads the chosen device, judges its
 * compute capability against the CUDA runtime version, and then formats the rows from the results.
 * That order matters, because the text helpers read report fields that earlier steps fill in. The
 * caller kind selects the extras: a knobs pass gets the About rows, a constructor gets the startup
 * warnings.
 */
#include "plugin_frame/compute_device.h"

#include "plugin_frame/cuda_queries.h"
#include "plugin_frame/device_index.h"
#include "plugin_frame/gpu_report_rules.h"

#include <cstdlib>
#include <cstring>
#include <iostream>

namespace velloran {

namespace {

using detail::parse_decimal;

// Written as a long long because the value exceeds a 32-bit int. The warning text below spells out
// the same figure, so the two must change together.
constexpr long long kMinimumJitCacheBytes = 4000000000LL;

// Needs a capability that parses as a number: `device` is dereferenced unchecked, and the refresh
// calls this only after that parse has succeeded.
std::string kernel_info_text(const GpuReport& report) {
  const std::string head = "Since your current GPU is sm_" + report.gpu_compute_capability;
  const std::optional<int> device = parse_decimal(report.gpu_compute_capability);
  const std::optional<int> native = parse_decimal(report.gpu_native_arch);
  // Without the build's architecture there is nothing to compare against; claim neither kind of kernel.
  if (!native) return head + ", the kernel support of this build is unknown.";
  // Compared as integers because text order would be wrong: "120" sorts before "86". Equal values
  // count as native, so sm_86 on a build for 86 relies on native kernels, while sm_120 on a build
  // for 89 relies on JIT.
  return head + (*native < *device ? ", you will rely on JIT-compiled kernels."
                                   : ", you will rely on native kernels.");
}

// Reads `gpu_supported`, so the refresh has to settle that flag first. A supported 8.6 device with
// 24 GiB gives "24Gb   Compute capability: sm_86"; an unsupported one gets the same facts as
// markup with the capability in red.
std::string gpu_memory_text(const GpuReport& report, uint64_t total_bytes) {
  if (report.gpu_supported) {
    return detail::format_memory_gib(total_bytes) + "Gb   Compute capability: sm_" +
           report.gpu_compute_capability;
  }
  // An unreadable capability also makes the device unsupported, but leaves no number worth marking
  // in red, so the row shows a dash.
  if (!parse_decimal(report.gpu_compute_capability)) return "-";
  return detail::format_memory_gib(total_bytes) +
         "Gb&nbsp;&nbsp;&nbsp;Compute capability: <font color='red'>sm_" + report.gpu_compute_capability +
         "</font>";
}

std::vector<std::string> about_texts(const GpuReport& report, std::optional<int> cuda_version,
                                     std::optional<int> cudnn_version) {
  std::string build = "This version is built against ";
  build += cuda_version ? "CUDA " + detail::format_cuda_version(*cuda_version) : std::string("no CUDA");
  build += cudnn_version ? " and cuDNN " + detail::format_cudnn_version(*cudnn_version)
                         : std::string(" and no cuDNN");
  std::vector<std::string> about;
  about.push_back(build);
  about.push_back("with native support for GPUs up to compute capability sm_" + report.gpu_native_arch + ".");
  // The kernel sentence is copied from the report, so the kernel row must be filled in before the
  // About rows are built.
  if (report.has_kernel_info) about.push_back(report.kernel_info);
  about.push_back(" ");
  // An empty optional never equals a number, so a build without CUDA or without cuDNN takes the
  // NOT matching branch.
  if (cuda_version == 12080 && cudnn_version == 90701) {
    about.push_back(
        "This exact combination of CUDA/cuDNN versions is matching\nwhat this current build of Nuke is "
        "using, "
        "which makes this plugin\nfully compatible with Foundry's AIR tools.");
  } else {
    about.push_back(
        "This exact combination of CUDA/cuDNN versions is NOT matching\nwhat this current build of Nuke is "
        "using, "
        "which makes this plugin\nincompatible with Foundry's AIR tools. Please be careful with\nmixing "
        "these nodes "
        "in the same Nuke scripts.");
  }
  return about;
}

void print_startup_warnings(const GpuReport& report, std::ostream& out) {
  const std::optional<int> device = parse_decimal(report.gpu_compute_capability);
  const std::optional<int> native = parse_decimal(report.gpu_native_arch);
  // Warns only when the device is newer than the native architecture. If either number is
  // unreadable there is no comparison and nothing is printed.
  if (!device || !native || *native >= *device) return;
  const char* suppress = std::getenv("TESSARINE_SUPPRESS_KERNEL_WARNINGS");
  // Only the exact value "1" silences the messages, and it silences the cache size checks below
  // along with the first line.
  if (suppress && std::strcmp(suppress, "1") == 0) return;

  out << "Velloran: This plugin build natively supports up to compute capability sm_"
      << report.gpu_native_arch << ". Since your current GPU is sm_" << report.gpu_compute_capability
      << ", you will rely on JIT-compiled kernels." << std::endl;
  // The cache size matters only to JIT compilation, so it is looked at after the early returns.
  // Text without a leading number is read as 0 and therefore counts as too low; "4GB" is read as
  // 4.
  const char* cache_size = std::getenv("CUDA_CACHE_MAXSIZE");
  if (!cache_size) {
    out << "Velloran: WARNING, the CUDA_CACHE_MAXSIZE environment variable is not set. Please check the "
           "manual on "
           "how to set it for the JIT-compilation to be able to succeed."
        << std::endl;
  } else if (std::strtoll(cache_size, nullptr, 10) < kMinimumJitCacheBytes) {
    out << "Velloran: WARNING, the CUDA_CACHE_MAXSIZE environment variable is set too low. It should be set "
           "to at "
           "least 4000000000. Please check the manual on how to set it for the JIT-compilation to be able to "
           "succeed."
        << std::endl;
  } else {
    out << "Velloran: The CUDA_CACHE_MAXSIZE environment variable is set and meets the minimum requirement."
        << std::endl;
  }
}

}  // namespace

// Both nodes print and show the same texts; the node kind only names the caller.
void refresh_gpu_report(DeviceKnobs& knobs, GpuReport& report, NodeKind /*node*/, ReportCaller caller,
                        std::ostream& out) {
  const detail::CudaQueries& cuda = detail::cuda_queries();
  // Clears what describes the previous device. The capability, native architecture and device
  // index are not reset and keep their earlier values until something below overwrites them.
  report.gpu_name = "Not available";
  report.bf16_capable = false;
  report.has_gpu_memory = false;
  report.gpu_memory.clear();
  report.has_kernel_info = false;
  report.kernel_info.clear();
  report.about.clear();
  // Requiring a device count above zero means an index is resolved only when there is a device to
  // choose.
  report.cuda_available = cuda.is_available() && cuda.device_count() > 0;

  uint64_t total_bytes = 0;
  if (report.cuda_available) {
    const detail::CudaIndex index =
        detail::resolve_cuda_index(knobs, cuda.device_count(), caller == ReportCaller::constructor);
    report.device_index = index.index;
    if (knobs.debug && index.requested != index.index) {
      out << "Invalid CUDA device ID, falling back to cuda:" << index.index << std::endl;
    }
    const detail::DeviceProperties properties = cuda.properties(index.index);
    report.bf16_capable = properties.major > 7;
    // Major and minor are joined as text: 8 and 6 give "86", 12 and 0 give "120". The support
    // table and the native architecture use the same form.
    report.gpu_compute_capability = std::to_string(properties.major) + std::to_string(properties.minor);
    report.gpu_name = properties.name;
    total_bytes = properties.total_global_mem;
    const std::string native = detail::native_arch_from_config(cuda.build_config());
    // An empty result does not overwrite an architecture the report already holds.
    if (!native.empty()) report.gpu_native_arch = native;
  }

  const std::optional<int> cuda_version = cuda.cuda_runtime_version();
  // Falls back to the architecture implied by the runtime version, for example "120" for 12080,
  // and only in a knobs pass. In the constructor an unknown architecture stays unknown, which also
  // keeps the startup warnings quiet.
  if (caller == ReportCaller::knobs && report.gpu_native_arch.empty()) {
    report.gpu_native_arch = detail::native_arch_from_cuda_version(cuda_version);
  }

  const std::optional<int> capability = parse_decimal(report.gpu_compute_capability);
  // After a knob change the native architecture must be readable too; the other callers need only
  // the capability.
  const bool unreadable =
      !capability || (caller == ReportCaller::knob_changed && !parse_decimal(report.gpu_native_arch));
  // The `unreadable` test has to come before the table lookup, since it guards the dereference of
  // `capability`.
  report.gpu_supported =
      report.cuda_available && !unreadable && detail::capability_supported(*capability, cuda_version);
  // The constructors leave `use_gpu` alone for an unreadable capability; there it only skips the warnings.
  const bool known_unsupported = capability && !detail::capability_supported(*capability, cuda_version);
  // This line only clears the flag; a supported result does not switch it back on here.
  if (caller == ReportCaller::constructor ? known_unsupported : !report.gpu_supported) knobs.use_gpu = false;
  report.gpu_knobs_enabled = report.cuda_available && report.gpu_supported;

  if (report.cuda_available) {
    report.has_gpu_memory = true;
    report.gpu_memory = gpu_memory_text(report, total_bytes);
  }
  if (capability) {
    report.has_kernel_info = true;
    report.kernel_info = kernel_info_text(report);
  }
  if (caller == ReportCaller::knobs) report.about = about_texts(report, cuda_version, cuda.cudnn_version());
  if (caller == ReportCaller::constructor) print_startup_warnings(report, out);
}

// Sends the debug fallback notice and the startup warnings to standard output.
void refresh_gpu_report(DeviceKnobs& knobs, GpuReport& report, NodeKind node, ReportCaller caller) {
  refresh_gpu_report(knobs, report, node, caller, std::cout);
}

}  // namespace velloran
