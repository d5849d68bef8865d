// Where a render keeps its vector stacks: on the GPU while device memory allows, else the CPU; and
// the few CUDA runtime services that decision needs (harmless stand-ins when libtorch has no CUDA).
#pragma once

#include <torch/torch.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "plugin_frame/debug_log.h"

namespace velloran {

namespace detail {

// The memory facts the placement reads, behind one interface so that tests drive the placement
// with fake free memory. The real implementation asks the CUDA runtime.
class GpuMemoryQueries {
 public:
  virtual ~GpuMemoryQueries() = default;
  // (free bytes, total bytes) of the current device.
  virtual std::pair<uint64_t, uint64_t> free_memory() const = 0;
  // Empties libtorch's caching allocator and synchronises the device before a memory check.
  virtual void prepare_check() const = 0;
};

// The queries in use: the CUDA runtime's, unless a test installed others.
const GpuMemoryQueries& gpu_memory_queries();
// Installs `queries` (not owned; null restores the CUDA runtime's). For tests.
void set_gpu_memory_queries(const GpuMemoryQueries* queries);

}  // namespace detail

// (free bytes, total bytes) of the current CUDA device; on error prints "CUDA error: " and the
// runtime's text to standard error and returns (0, 0). Always (0, 0) without CUDA.
std::pair<uint64_t, uint64_t> queryFreeGpuMemory();

// Hands the free blocks of libtorch's CUDA caching allocator back to the driver (no-op without CUDA).
void empty_cuda_cache();

// GPU placement rule: vectors of `bytes` may go to the GPU when bytes * factor < free bytes.
bool fits_on_gpu(uint64_t bytes, uint64_t free_bytes, double factor);

// The device and precision of one render's stacks. Starts on the processing device (half with
// mixed precision on a GPU); with `cpu_render_fallback` on a GPU, the checks below may move the
// render to the CPU (float) when device memory is short. Debug lines go to `log`.
class StackPlacement {
 public:
  StackPlacement(torch::Device device, bool mixedprecision, bool cpu_render_fallback, double memfactor,
                 const DebugLog& log);

  torch::Device device() const { return device_; }
  torch::ScalarType precision() const { return half_ ? torch::kHalf : torch::kFloat32; }
  bool half() const { return half_; }

  // Before cached stacks are brought back: counts the cached entries that live on the CPU as they
  // are stored and decides whether the render stays on the GPU (moving them over) or falls back to
  // the CPU. `adopt` then brings each stack to the chosen device.
  void check_restore(const std::vector<const torch::Tensor*>& cached);

  // Before a batch of `bytes` more is read: falls back to the CPU when it does not fit, moving
  // the stacks built so far there.
  void check_batch(uint64_t bytes, const std::vector<torch::Tensor*>& stacks);

  // A cached stack on this render's device and precision; undefined when it holds nothing.
  torch::Tensor adopt(const torch::Tensor& cached) const;

 private:
  bool checks() const { return device_.is_cuda() && cpu_render_fallback_; }
  uint64_t free_bytes() const;
  void fall_back_to_cpu(const std::vector<torch::Tensor*>& stacks);

  torch::Device device_;
  bool half_;
  bool cpu_render_fallback_;
  double memfactor_;
  DebugLog log_;
};

}  // namespace velloran
