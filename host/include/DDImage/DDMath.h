/*
 * Inline, stateless scalar helpers that limit, blend and floor values.
 */
#pragma once

#include <cmath>

namespace DD {
namespace Image {

template <class T>
inline T clamp(T v, T lo = T(0), T hi = T(1)) {
  return v < lo ? lo : (v > hi ? hi : v);
}
template <class T>
inline T lerp(T a, T b, T t) {
  return a + (b - a) * t;
}
inline int fast_floor(float x) {
  // Floors before the cast, which truncates: -0.5 gives -1, not 0.
  return int(std::floor(x));
}

}  // namespace Image
}  // namespace DD
