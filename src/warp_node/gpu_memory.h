// The few CUDA runtime services the warp node needs, compiled to harmless stand-ins when libtorch
// has no CUDA (the CPU-only build).
#pragma once

#include <cstdint>
#include <utility>

namespace velloran {

// (free bytes, total bytes) of the current CUDA device; on error prints "CUDA error: " and the
// runtime's text to standard error and returns (0, 0). Always (0, 0) without CUDA.
std::pair<uint64_t, uint64_t> queryFreeGpuMemory();

// Hands the free blocks of libtorch's CUDA caching allocator back to the driver (no-op without CUDA).
void empty_cuda_cache();

// Empties the caching allocator and synchronises the device before a memory check.
void prepare_gpu_memory_check();

}  // namespace velloran
