/*
 * Decides whether a render's vector stacks live on the GPU or in CPU memory, by weighing their
 * size times a factor against free device memory. The checks read that memory through a
 * replaceable global pointer. A refusal switches device and precision to CPU float, and `adopt`
 * reads both, so `check_restore` has to run before cached stacks are adopted. The switch is
 * one-way: once on the CPU, both checks return at once.
 */
#include "warp_node/gpu_memory.h"

#include <atomic>
#include <iostream>

#include "plugin_frame/debug_log.h"

#ifdef VELLORAN_WITH_CUDA
#include <c10/cuda/CUDACachingAllocator.h>
#include <cuda_runtime_api.h>
#endif

namespace velloran {

std::pair<uint64_t, uint64_t> queryFreeGpuMemory() {
#ifdef VELLORAN_WITH_CUDA
  size_t free_bytes = 0, total_bytes = 0;
  cudaError_t err = cudaMemGetInfo(&free_bytes, &total_bytes);
  if (err != cudaSuccess) {
    std::cerr << "CUDA error: " << cudaGetErrorString(err) << std::endl;
    return {0, 0};
  }
  return {free_bytes, total_bytes};
#else
  return {0, 0};
#endif
}

void empty_cuda_cache() {
#ifdef VELLORAN_WITH_CUDA
  c10::cuda::CUDACachingAllocator::emptyCache();
#endif
}

namespace detail {
namespace {

class CudaMemoryQueries final : public GpuMemoryQueries {
 public:
  std::pair<uint64_t, uint64_t> free_memory() const override { return queryFreeGpuMemory(); }
  // Blocks the caching allocator holds for reuse count as used for the driver, so without this
  // step the free figure would come out too low.
  void prepare_check() const override {
#ifdef VELLORAN_WITH_CUDA
    c10::cuda::CUDACachingAllocator::emptyCache();
    cudaDeviceSynchronize();
#endif
  }
};

const CudaMemoryQueries g_cuda_memory;
// Null selects `g_cuda_memory`. An installed object is only pointed to, so it must outlive its use
// here.
std::atomic<const GpuMemoryQueries*> g_memory_queries{nullptr};

}  // namespace

const GpuMemoryQueries& gpu_memory_queries() {
  const GpuMemoryQueries* installed = g_memory_queries.load();
  return installed ? *installed : g_cuda_memory;
}

void set_gpu_memory_queries(const GpuMemoryQueries* queries) {
  g_memory_queries.store(queries);
}

}  // namespace detail

bool fits_on_gpu(uint64_t bytes, uint64_t free_bytes, double factor) {
  // 64-bit product: a stack of a few GB times 1.25 must not wrap.
  const long double need = static_cast<long double>(bytes) * factor;
  // The comparison is strict: 4 GB at a factor of 1.25 needs more than 5 GB free. A failed query
  // reports 0 free bytes, so nothing fits then.
  return need < static_cast<long double>(free_bytes);
}

StackPlacement::StackPlacement(torch::Device device, bool mixedprecision, bool cpu_render_fallback,
                               double memfactor, const DebugLog& log)
    : device_(device),
      half_(mixedprecision && !device.is_cpu()),
      cpu_render_fallback_(cpu_render_fallback),
      memfactor_(memfactor),
      log_(log) {}

uint64_t StackPlacement::free_bytes() const {
  const detail::GpuMemoryQueries& queries = detail::gpu_memory_queries();
  queries.prepare_check();
  const uint64_t free = queries.free_memory().first;
  log_.line("[renderStripe]   Free GPU memory: ", free >> 20, " MB");
  return free;
}

// Replaces the caller's tensors through the pointers, skipping null and undefined ones. Half
// stacks become float, matching what `adopt` gives from now on.
void StackPlacement::fall_back_to_cpu(const std::vector<torch::Tensor*>& stacks) {
  device_ = torch::kCPU;
  half_ = false;
  for (torch::Tensor* t : stacks)
    if (t && t->defined()) *t = t->to(torch::kCPU, torch::kFloat32);
}

void StackPlacement::check_restore(const std::vector<const torch::Tensor*>& cached) {
  if (!checks()) return;
  uint64_t bytes = 0;
  for (const torch::Tensor* t : cached)
    if (t && t->defined() && t->device().is_cpu()) bytes += t->numel() * t->element_size();
  log_.line("[renderStripe]   Vector memory usage on CPU: ", bytes >> 20, " MB");
  const uint64_t free = free_bytes();
  // With nothing to move over, the render stays on the GPU however little memory is free.
  if (bytes == 0) {
    log_.line("[renderStripe]   Will process on GPU (using GPU vectors)");
  } else if (fits_on_gpu(bytes, free, memfactor_)) {
    log_.line("[renderStripe]   Will process on GPU (moving CPU vectors over)");
  } else {
    log_.line("[renderStripe]   Will keep vectors on CPU & RAM as a fallback (because lack of GPU VRAM)");
    fall_back_to_cpu({});
  }
}

void StackPlacement::check_batch(uint64_t bytes, const std::vector<torch::Tensor*>& stacks) {
  if (!checks()) return;
  log_.line("[renderStripe]   Vector memory usage: ", bytes >> 20, " MB");
  if (!fits_on_gpu(bytes, free_bytes(), memfactor_)) {
    log_.line("[renderStripe]   Will fallback to CPU & RAM due to lack of GPU VRAM");
    fall_back_to_cpu(stacks);
  } else {
    log_.line("[renderStripe]   Will continue to process on GPU");
  }
}

torch::Tensor StackPlacement::adopt(const torch::Tensor& cached) const {
  if (!cached.defined() || cached.numel() == 0) return torch::Tensor();
  // `to` returns the same tensor when device and dtype already match, so the result can share
  // storage with the cached one.
  return cached.to(device_, precision());
}

}  // namespace velloran
