#pragma once
// Fakes for the plug-in frame tests: CUDA devices behind the query seam and scoped environment variables.

#include "plugin_frame/cuda_queries.h"

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace velloran {
namespace testing {

constexpr uint64_t kGiB = 1ull << 30;

// A machine with the given devices and build versions; installs itself while it lives.
class FakeCuda final : public detail::CudaQueries {
 public:
  FakeCuda() { detail::set_cuda_queries(this); }
  ~FakeCuda() override { detail::set_cuda_queries(nullptr); }
  FakeCuda(const FakeCuda&) = delete;
  FakeCuda& operator=(const FakeCuda&) = delete;

  std::vector<detail::DeviceProperties> devices;
  std::optional<int> cudart;
  std::optional<int> cudnn;
  std::string config;
  mutable std::vector<int> queried;  // indices passed to properties()

  bool is_available() const override { return !devices.empty(); }
  int device_count() const override { return static_cast<int>(devices.size()); }
  detail::DeviceProperties properties(int index) const override {
    queried.push_back(index);
    return devices.at(index < 0 ? 0 : index);
  }
  std::optional<int> cuda_runtime_version() const override { return cudart; }
  std::optional<int> cudnn_version() const override { return cudnn; }
  std::string build_config() const override { return config; }
};

inline detail::DeviceProperties gpu(const std::string& name, int major, int minor, uint64_t bytes) {
  detail::DeviceProperties p;
  p.name = name;
  p.major = major;
  p.minor = minor;
  p.total_global_mem = bytes;
  return p;
}

// Sets (or, with no value, unsets) an environment variable and restores it on scope exit.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace testing
}  // namespace velloran
