#pragma once
// The inpainting march of Telea, "An image inpainting technique based on the fast marching method" (Journal
// of Graphics Tools 9(1), 2004): each pixel is filled from the finished pixels around it at the moment the
// front reaches it, so values propagate inwards in the order of the distance field.

#include "matte_fill/fast_marching.h"
#include "matte_fill/grid.h"

namespace velloran {

// A FastMarchingMethod that inpaints the three planes of `image` at every pixel it adds to the band.
// T, flags and image are updated in place; gx, gy (the unit gradient of the signed distance) are read only.
// All of them are borrowed and must outlive the march.
class ModifiedFastMarchingMethod : public FastMarchingMethod {
 public:
  ModifiedFastMarchingMethod(FloatGrid& T, FlagGrid& flags, Image3& image, const FloatGrid& gx,
                             const FloatGrid& gy, int radius, int stepLimit);
  ~ModifiedFastMarchingMethod() override = default;

  void addToBand(int x, int y) override;
  bool step() override;

 private:
  void inpaint(int x, int y);
  bool is_inside(int x, int y) const;

  Image3& image_;
  const FloatGrid& gx_;
  const FloatGrid& gy_;
  int radius_;
};

}  // namespace velloran
