/*
 * Spreads arrival values through a pixel grid from the band pixels, smallest value first. march()
 * repeats step(), which takes the smallest entry off the band, makes it final and recomputes its
 * open neighbours through solveEikonal(). T_, flags_, band_ and handles_ describe the same pixels
 * and must change together: handles_ is how a pixel's band entry is found again when its value
 * changes.
 */
#include "matte_fill/fast_marching.h"

#include <cmath>
#include <limits>

namespace velloran {

namespace {
constexpr float kInfinity = std::numeric_limits<float>::infinity();

bool counts_as_known(int flag) {
  return flag == Known || flag == Frozen;
}
}  // namespace

FastMarchingMethod::FastMarchingMethod(FloatGrid& T, FlagGrid& flags, int stepLimit)
    : T_(T), flags_(flags), handles_(flags.size(), band_.end()), step_limit_(stepLimit), limit_(kInfinity) {
  for (int y = 0; y < flags_.height(); ++y)
    for (int x = 0; x < flags_.width(); ++x)
      if (flags_(x, y) == Band) handles_[size_t(y) * flags_.width() + x] = band_.insert(T_(x, y), {x, y});
}

int FastMarchingMethod::march(float limit) {
  limit_ = limit;
  int steps = 0;
  while (step()) {
    if (++steps >= step_limit_) break;
  }
  return steps;
}

void FastMarchingMethod::addToBand(int x, int y) {
  flags_(x, y) = Band;
  handles_[size_t(y) * flags_.width() + x] = band_.insert(T_(x, y), {x, y});
}

bool FastMarchingMethod::step() {
  if (band_.empty()) return false;
  const BandPixel p = band_.pop_first();
  flags_(p.x, p.y) = Known;
  // The pixel stays Known but opens no neighbours; returning true lets march() go on emptying the
  // band.
  if (T_(p.x, p.y) >= limit_) return true;

  BandPixel open[4];
  int n_open = 0;
  const BandPixel around[4] = {{p.x - 1, p.y}, {p.x + 1, p.y}, {p.x, p.y - 1}, {p.x, p.y + 1}};
  for (const BandPixel& n : around) {
    if (!flags_.contains(n.x, n.y)) continue;
    const int f = flags_(n.x, n.y);
    if (f != Band && f != Inside) continue;
    open[n_open++] = n;
    if (f == Inside) addToBand(n.x, n.y);  // virtual: the inpainting march fills the pixel here
  }
  if (n_open == 0) {
    flags_(p.x, p.y) = Frozen;
    return true;
  }

  // All new values are computed before any is applied, so the neighbours of one step do not see each other.
  float best[4];
  for (int k = n_open - 1; k >= 0; --k) {
    const int a = open[k].x, b = open[k].y;
    best[k] = kInfinity;
    // Each row pairs one horizontal with one vertical neighbour. In the last column a + 1 mirrors
    // back onto the pixel itself, which does not count as known because its flag is Band.
    const int pairs[4][4] = {
        {a - 1, b, a, b - 1}, {a + 1, b, a, b - 1}, {a - 1, b, a, b + 1}, {a + 1, b, a, b + 1}};
    for (const auto& q : pairs)
      solveEikonal(flags_.at(q[0], q[1]), flags_.at(q[2], q[3]), T_.at(q[0], q[1]), T_.at(q[2], q[3]),
                   best[k]);
  }
  for (int k = 0; k < n_open; ++k) {
    if (!(best[k] < kInfinity)) continue;
    const int a = open[k].x, b = open[k].y;
    const size_t i = size_t(b) * flags_.width() + a;
    band_.remove(handles_[i]);
    handles_[i] = band_.insert(best[k], {a, b});
    T_(a, b) = best[k];
  }
  return true;
}

void FastMarchingMethod::solveEikonal(int f1, int f2, float T1, float T2, float& best) const {
  const bool k1 = counts_as_known(f1), k2 = counts_as_known(f2);
  float candidate;
  if (k1 && k2) {
    // Solves (t - T1)^2 + (t - T2)^2 = 1; c and c + s are the roots, and a root counts only if it
    // is not below either neighbour. For T1 = T2 = 0, c is about -0.707 and rejected, and c + s,
    // about 0.707, is taken.
    const float d = T1 - T2;
    const float r = 2.0f - d * d;
    if (r < 0.0f) return;
    const float s = std::sqrt(r);
    const float c = (T1 + T2 - s) * 0.5f;
    if (c >= T1 && c >= T2) {
      candidate = c;
    } else if (c + s >= T1 && c + s >= T2) {
      candidate = c + s;
    } else {
      return;
    }
  } else if (k1) {
    candidate = T1 + 1.0f;
  } else if (k2) {
    candidate = T2 + 1.0f;
  } else {
    return;
  }
  best = std::min(best, candidate);
}

}  // namespace velloran
