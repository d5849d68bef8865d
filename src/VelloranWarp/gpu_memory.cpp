/*
 * Reports the current CUDA device's free and total bytes and flushes the caching allocator; built
 * without VELLORAN_WITH_CUDA, the query returns zeros and the rest does nothing.
 */
#include "VelloranWarp/gpu_memory.h"

#include <iostream>

#ifdef VELLORAN_WITH_CUDA
#include <c10/cuda/CUDACachingAllocator.h>
#include <cuda_runtime_api.h>
#endif

namespace velloran {

std::pair<uint64_t, uint64_t> queryFreeGpuMemory() {
#ifdef VELLORAN_WITH_CUDA
  size_t freeBytes = 0, totalBytes = 0;
  cudaError_t err = cudaMemGetInfo(&freeBytes, &totalBytes);
  if (err != cudaSuccess) {
    std::cerr << "CUDA error: " << cudaGetErrorString(err) << std::endl;
    return {0, 0};
  }
  return {freeBytes, totalBytes};
#else
  return {0, 0};
#endif
}

void emptyCudaCache() {
#ifdef VELLORAN_WITH_CUDA
  c10::cuda::CUDACachingAllocator::emptyCache();
#endif
}

void prepareGpuMemoryCheck() {
#ifdef VELLORAN_WITH_CUDA
  // Blocks the allocator holds unused count as occupied in cudaMemGetInfo until released.
  c10::cuda::CUDACachingAllocator::emptyCache();
  cudaDeviceSynchronize();
#endif
}

}  // namespace velloran
