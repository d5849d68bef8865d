// Four floats (or ints) in one vector register, for the CPU loops of the warp engines. GCC and Clang keep
// these in SSE / NEON registers; the loads and stores go through memcpy, so any alignment serves.
#pragma once

#include <cstring>

namespace velloran {

using Float4 = float __attribute__((vector_size(16)));
using Int4 = int __attribute__((vector_size(16)));

inline Float4 load4(const float* p) {
  Float4 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline void store4(float* p, Float4 v) {
  std::memcpy(p, &v, sizeof v);
}

}  // namespace velloran
