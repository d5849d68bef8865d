#pragma once
// The device facts the device choice and the GPU report read, behind one interface so that the report's
// rules run against fake devices in tests. The real implementation asks libtorch; on a libtorch without
// CUDA every query answers "not available" and nothing throws.

#include <cstdint>
#include <optional>
#include <string>

namespace velloran {
namespace detail {

struct DeviceProperties {
  std::string name;
  int major = 0;
  int minor = 0;
  uint64_t total_global_mem = 0;  // bytes
};

class CudaQueries {
 public:
  virtual ~CudaQueries() = default;
  virtual bool is_available() const = 0;
  virtual int device_count() const = 0;
  // Properties of device `index` (0 <= index < device_count(), or -1 for the current device).
  virtual DeviceProperties properties(int index) const = 0;
  // CUDA runtime version of the build, major * 1000 + minor * 10 (12080); empty without CUDA.
  virtual std::optional<int> cuda_runtime_version() const = 0;
  // cuDNN version of the build (8907, 90701); empty without cuDNN.
  virtual std::optional<int> cudnn_version() const = 0;
  // libtorch's multi-line build configuration text; empty when it cannot be read.
  virtual std::string build_config() const = 0;
};

// The queries in use: libtorch's, unless a test installed others.
const CudaQueries& cuda_queries();

// Installs `queries` (not owned; null restores libtorch's). For tests.
void set_cuda_queries(const CudaQueries* queries);

}  // namespace detail
}  // namespace velloran
