/*
 * Serves an in-memory archive to libtorch through copies bounded by its length.
 */
#include "model_loader/mem_adapter.h"

#include <algorithm>
#include <cstring>

namespace velloran {

size_t MemAdapter::size() const {
  return static_cast<size_t>(length_);
}

size_t MemAdapter::read(uint64_t pos, void* buf, size_t n, const char* /*what*/) const {
  // This also keeps the unsigned length_ - pos below from wrapping around.
  if (pos >= length_) return 0;
  const uint64_t count = std::min<uint64_t>(n, length_ - pos);
  std::memcpy(buf, address_ + pos, static_cast<size_t>(count));
  return static_cast<size_t>(count);
}

}  // namespace velloran
