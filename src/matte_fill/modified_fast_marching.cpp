#include "matte_fill/modified_fast_marching.h"

#include <cmath>

namespace velloran {

ModifiedFastMarchingMethod::ModifiedFastMarchingMethod(FloatGrid& T, FlagGrid& flags, Image3& image,
                                                       const FloatGrid& gx, const FloatGrid& gy, int radius,
                                                       int stepLimit)
    : FastMarchingMethod(T, flags, stepLimit), image_(image), gx_(gx), gy_(gy), radius_(radius) {}

void ModifiedFastMarchingMethod::addToBand(int x, int y) {
  inpaint(x, y);
  FastMarchingMethod::addToBand(x, y);
}

// Same march as the base; the neighbour checks reach the inpainting addToBand through the virtual slot.
bool ModifiedFastMarchingMethod::step() {
  return FastMarchingMethod::step();
}

// The inside test of the gradient estimate clamps negative rows to row 0 instead of mirroring them.
bool ModifiedFastMarchingMethod::is_inside(int x, int y) const {
  return flags_.at(x, y < 0 ? 0 : y) == Inside;
}

// The sums are kept in double precision: the normalised gradient term below turns any rounding difference
// between neighbours into a full unit, so a constant region must come out exactly constant.
void ModifiedFastMarchingMethod::inpaint(int x, int y) {
  double V[3] = {0, 0, 0}, Gx[3] = {0, 0, 0}, Gy[3] = {0, 0, 0};
  double W = 0, Nx = 0, Ny = 0;
  const double px = gx_(x, y), py = gy_(x, y);
  const double R = radius_;

  for (int dx = -radius_; dx <= radius_; ++dx) {
    for (int dy = -radius_; dy <= radius_; ++dy) {
      // Pixels in the same row or column as p carry no directional weight and never contribute.
      if (dx == 0 || dy == 0) continue;
      const int qx = x + dx, qy = y + dy;
      if (qx < 0 || qy < 0) continue;
      if (flags_.at(qx, qy) != Known) continue;
      const double d = std::sqrt(double(dx * dx + dy * dy));
      if (d > R) continue;
      const double w = std::fabs((-dy / d) * py + (-dx / d) * px);
      W += w;
      const bool x_open = !is_inside(qx + 1, qy) && !is_inside(qx - 1, qy);
      const bool y_open = !is_inside(qx, qy + 1) && !is_inside(qx, qy - 1);
      if (x_open) Nx += w;
      if (y_open) Ny += w;
      for (int c = 0; c < 3; ++c) {
        const FloatGrid& I = image_.planes[c];
        V[c] += w * I.at(qx, qy);
        if (x_open) Gx[c] += (double(I.at(qx + 1, qy)) - I.at(qx - 1, qy)) * w * -dx;
        if (y_open) Gy[c] += (double(I.at(qx, qy + 1)) - I.at(qx, qy - 1)) * w * -dy;
      }
    }
  }

  if (W != 0 && Nx != 0 && Ny != 0) {
    for (int c = 0; c < 3; ++c) {
      double gxc = Gx[c] / Nx, gyc = Gy[c] / Ny;
      const double len = std::sqrt(gyc * gyc + gxc * gxc);
      if (len > 1e-5f) {
        gxc /= len;
        gyc /= len;
      }
      image_.planes[c](x, y) = float(V[c] / W + gyc + gxc);
    }
    return;
  }

  // No directional weight (for example on the frame's outer ring, where the gradient is 0): plain mean of the
  // 5 x 5 window over every pixel the march has already reached.
  for (int c = 0; c < 3; ++c) {
    const FloatGrid& I = image_.planes[c];
    double sum = 0;
    int count = 0;
    for (int wx = x - 2; wx <= x + 2; ++wx)
      for (int wy = y - 2; wy <= y + 2; ++wy)
        if (flags_.at(wx, wy) != Inside) {
          sum += I.at(wx, wy);
          ++count;
        }
    if (count > 0) image_.planes[c](x, y) = float(sum / count);
  }
}

}  // namespace velloran
