/*
 * Answers questions about CUDA devices and library versions by asking libtorch, and lets another
 * object take over that role. Callers reach whichever object is in use through cuda_queries. The
 * version and configuration queries turn exceptions into empty answers.
 */
#include "plugin_frame/cuda_queries.h"

#include <ATen/detail/CUDAHooksInterface.h>
#include <torch/cuda.h>
#ifdef VELLORAN_WITH_CUDA
#include <ATen/cuda/CUDAContext.h>
#endif

#include <atomic>
#include <stdexcept>

namespace velloran {
namespace detail {

namespace {

class TorchCudaQueries final : public CudaQueries {
 public:
  bool is_available() const override { return torch::cuda::is_available(); }

  int device_count() const override {
    return is_available() ? static_cast<int>(torch::cuda::device_count()) : 0;
  }

  // There is no empty answer here: a build without VELLORAN_WITH_CUDA throws, so callers should
  // establish that a device exists first.
  DeviceProperties properties(int index) const override {
#ifdef VELLORAN_WITH_CUDA
    const cudaDeviceProp* p = at::cuda::getDeviceProperties(index);
    DeviceProperties result;
    result.name = p->name;
    result.major = p->major;
    result.minor = p->minor;
    result.total_global_mem = static_cast<uint64_t>(p->totalGlobalMem);
    return result;
#else
    (void)index;
    throw std::runtime_error("CUDA is not available in this build");
#endif
  }

  // The CUDA hooks throw on a libtorch without its CUDA library.
  std::optional<int> cuda_runtime_version() const override {
    try {
      if (!at::detail::getCUDAHooks().hasCUDA()) return std::nullopt;
      return static_cast<int>(at::detail::getCUDAHooks().versionCUDART());
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }

  std::optional<int> cudnn_version() const override {
    try {
      // Tested separately from CUDA because libtorch can be built with CUDA but without cuDNN.
      if (!at::detail::getCUDAHooks().hasCuDNN()) return std::nullopt;
      return static_cast<int>(at::detail::getCUDAHooks().versionCuDNN());
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }

  std::string build_config() const override {
    try {
      return at::detail::getCUDAHooks().showConfig();
    } catch (const std::exception&) {
      return std::string();
    }
  }
};

const TorchCudaQueries g_torch_queries;
// Null means that g_torch_queries answers.
std::atomic<const CudaQueries*> g_queries{nullptr};

}  // namespace

const CudaQueries& cuda_queries() {
  // One load into a local makes the test and the dereference use the same pointer, even if another
  // thread swaps it in between.
  const CudaQueries* installed = g_queries.load();
  return installed ? *installed : g_torch_queries;
}

void set_cuda_queries(const CudaQueries* queries) {
  // Only the pointer is stored, so the object must outlive its use, including references already
  // handed out by cuda_queries.
  g_queries = queries;
}

}  // namespace detail
}  // namespace velloran
