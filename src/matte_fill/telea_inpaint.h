#pragma once
// Fast-marching inpainting of the working vector fields after Telea (2004), used when the matte touches the
// border of the frame: it fills the matte region, the frame's outer ring included, before the region fill.

#include "matte_fill/grid.h"
#include "matte_fill/matte_work.h"

namespace velloran {

// Constants of the inpainting stage.
constexpr int kInpaintRadius = 5;
constexpr float kKnownThreshold = 0.1f;
constexpr int kMarchStepLimit = 1000000;
constexpr float kOutwardDistanceLimit = 2.0f * kInpaintRadius;

// Splits `values` into known and unknown cells and rewrites it into initial arrival values. With threshold
// t > 0 a cell is known when v < t, with t < 0 when v > -t. Known cells get value 0 and flag Known, the
// others +infinity and Inside; then every Inside cell off the outer ring with a Known 4-neighbour becomes
// Band, value 1.
FlagGrid initMarch(FloatGrid& values, float threshold);

// Signed distance to the unknown region of `known` (1 = known, 0 = unknown): positive inside the unknown
// region (1 on its first ring), negative outside down to about -kOutwardDistanceLimit, 0 farther out.
FloatGrid signedDistance(const FloatGrid& known);

// Unit forward-difference gradient of S (x to the right, y along increasing rows); 0 on the outer ring and
// where the gradient is shorter than 1e-5.
void distanceGradient(const FloatGrid& S, FloatGrid& gx, FloatGrid& gy);

// Sets the three planes to 0 wherever the flag is Inside.
void clearInside(Image3& image, const FlagGrid& flags);

// Inpaints `image` by a ModifiedFastMarchingMethod over copies of T0 and flags0 (radius kInpaintRadius,
// step limit kMarchStepLimit, no value limit).
void inpaintImage(Image3& image, const FloatGrid& T0, const FlagGrid& flags0, const FloatGrid& gx,
                  const FloatGrid& gy);

// The stage: fills the undilated matte region of forwardWork / backwardWork (the computed directions) in
// place, blending by dilatedMatte so that pixels outside the dilated matte keep their exact vectors. Throws
// on failure.
void inpaintTelea(MatteWork& work);

}  // namespace velloran
