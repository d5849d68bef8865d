#pragma once
// The inpainting march of Telea, "An image inpainting technique based on the fast marching method" (Journal
// of Graphics Tools 9(1), 2004): each pixel is filled from the finished pixels around it at the moment the
// front reaches it, so values propagate inwards in the order of the distance field.

#include <vector>

#include "matte_fill/fast_marching.h"
#include "matte_fill/grid.h"

namespace velloran {

// A FastMarchingMethod that inpaints image planes at every pixel it adds to the band. T, flags and the
// planes are updated in place; gx, gy (the unit gradient of the signed distance) are read only. All of them
// are borrowed and must outlive the march.
class ModifiedFastMarchingMethod : public FastMarchingMethod {
 public:
  // Inpaints the three planes of `image`.
  ModifiedFastMarchingMethod(FloatGrid& T, FlagGrid& flags, Image3& image, const FloatGrid& gx,
                             const FloatGrid& gy, int radius, int stepLimit);
  // Inpaints any number of planes of the flags' size in one march. The march order depends on T and the
  // flags only, so every plane gets exactly the values a march of its own would give it.
  ModifiedFastMarchingMethod(FloatGrid& T, FlagGrid& flags, std::vector<FloatGrid*> planes,
                             const FloatGrid& gx, const FloatGrid& gy, int radius, int stepLimit);
  ~ModifiedFastMarchingMethod() override = default;

  void addToBand(int x, int y) override;
  bool step() override;

 private:
  // A neighbour of the averaging window: offset and the unit direction towards the centre.
  struct WindowTap {
    int dx, dy;
    double ux, uy;  // -dx / d, -dy / d
  };

  void inpaint(int x, int y);
  bool is_inside(int x, int y) const;
  bool window_is_interior(int x, int y) const;

  std::vector<FloatGrid*> planes_;
  const FloatGrid& gx_;
  const FloatGrid& gy_;
  int radius_;
  std::vector<WindowTap> taps_;  // in the averaging order: dx outer, dy inner
  // Per-plane sums of one pixel, kept across calls to spare the allocation.
  std::vector<double> sums_;
};

}  // namespace velloran
