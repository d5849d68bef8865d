#pragma once
// The table lookups and text formats of the GPU report, as pure functions.

#include <cstdint>
#include <optional>
#include <string>

namespace velloran {
namespace detail {

// The whole of `text` as a decimal integer; empty for "", signs, spaces or other characters.
std::optional<int> parse_decimal(const std::string& text);

// Whether the build's kernels (CUDA runtime version `cuda_version`, e.g. 12080) cover compute capability
// `capability` (major then minor, e.g. 86). Unknown runtime versions cover every GPU.
bool capability_supported(int capability, std::optional<int> cuda_version);

// The highest compiled-kernel capability named by the "  - NVCC architecture flags: " line of libtorch's
// build configuration: the digits after the last 's', 'm' or '_' of the first such line. Empty when there is
// no such line or no such character.
std::string native_arch_from_config(const std::string& config);

// The native architecture a known CUDA runtime version implies ("120" for 12080); empty otherwise.
std::string native_arch_from_cuda_version(std::optional<int> cuda_version);

// Memory in GiB as the panel shows it: two significant digits ("24" for 23.99 GiB, "7.6", "0.5").
std::string format_memory_gib(uint64_t bytes);

// 12080 -> "12.8.0".
std::string format_cuda_version(int version);

// 8907 -> "8.9.7", 90701 -> "9.7.1".
std::string format_cudnn_version(int version);

}  // namespace detail
}  // namespace velloran
