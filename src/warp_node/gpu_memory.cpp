#include "warp_node/gpu_memory.h"

#include <iostream>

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

void prepare_gpu_memory_check() {
#ifdef VELLORAN_WITH_CUDA
  c10::cuda::CUDACachingAllocator::emptyCache();
  cudaDeviceSynchronize();
#endif
}

}  // namespace velloran
