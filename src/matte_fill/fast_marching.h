#pragma once
// Fast marching of arrival times over a pixel grid (Sethian, "A fast marching level set method for
// monotonically advancing fronts", PNAS 1996), with the first-order two-neighbour Eikonal update used by
// Telea's inpainting (Telea, "An image inpainting technique based on the fast marching method", 2004).

#include <vector>

#include "matte_fill/grid.h"
#include "matte_fill/narrow_band.h"

namespace velloran {

// Marches the arrival values T outward from the `Band` pixels into the `Inside` ones. T and flags are
// borrowed and updated in place; they must outlive the march. Every `Band` pixel of the flags at construction
// enters the band in row order (rows from 0, columns from 0).
class FastMarchingMethod {
 public:
  FastMarchingMethod(FloatGrid& T, FlagGrid& flags, int stepLimit);
  virtual ~FastMarchingMethod() = default;
  FastMarchingMethod(const FastMarchingMethod&) = delete;
  FastMarchingMethod& operator=(const FastMarchingMethod&) = delete;

  // Runs step() until the band is empty or `stepLimit` steps were made; pixels popped with T >= limit are
  // finished without reaching further. Returns the number of steps.
  virtual int march(float limit);
  // Turns the pixel into a band pixel keyed by its current T.
  virtual void addToBand(int x, int y);
  // Finishes the smallest band pixel and re-keys its open neighbours; false when the band is empty.
  virtual bool step();
  // Lowers `best` to the arrival value from two neighbours with flags f1, f2 and values T1, T2, when the
  // known ones (Known or Frozen) give one.
  virtual void solveEikonal(int f1, int f2, float T1, float T2, float& best) const;

 protected:
  FloatGrid& T_;
  FlagGrid& flags_;
  NarrowBand band_;
  std::vector<NarrowBand::Handle> handles_;  // one per pixel, valid while the pixel is Band
  int step_limit_;
  float limit_;
};

}  // namespace velloran
