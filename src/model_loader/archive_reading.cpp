#include "model_loader/archive_reading.h"

#include <torch/script.h>

#include <memory>

#include "model_loader/mem_adapter.h"

namespace velloran {
namespace detail {

torch::jit::Module read_archive(const unsigned char* address, uint64_t size, const c10::Device& device) {
  // Only torch::jit::load holds the adapter once this scope ends, and it lets go when it returns.
  auto adapter = std::make_shared<MemAdapter>(address, size);
  return torch::jit::load(std::move(adapter), device);
}

}  // namespace detail
}  // namespace velloran
