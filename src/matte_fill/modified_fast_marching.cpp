#include "matte_fill/modified_fast_marching.h"

#include <cmath>

namespace velloran {

ModifiedFastMarchingMethod::ModifiedFastMarchingMethod(FloatGrid& T, FlagGrid& flags, Image3& image,
                                                       const FloatGrid& gx, const FloatGrid& gy, int radius,
                                                       int stepLimit)
    : ModifiedFastMarchingMethod(T, flags, {&image.planes[0], &image.planes[1], &image.planes[2]}, gx, gy,
                                 radius, stepLimit) {}

ModifiedFastMarchingMethod::ModifiedFastMarchingMethod(FloatGrid& T, FlagGrid& flags,
                                                       std::vector<FloatGrid*> planes, const FloatGrid& gx,
                                                       const FloatGrid& gy, int radius, int stepLimit)
    : FastMarchingMethod(T, flags, stepLimit), planes_(std::move(planes)), gx_(gx), gy_(gy), radius_(radius) {
  // Pixels in the same row or column as p carry no directional weight and never contribute; the rest of
  // the disc of radius R is visited in a fixed order, so the sums round the same way at every pixel.
  for (int dx = -radius_; dx <= radius_; ++dx)
    for (int dy = -radius_; dy <= radius_; ++dy) {
      if (dx == 0 || dy == 0) continue;
      const double d = std::sqrt(double(dx * dx + dy * dy));
      if (d > radius_) continue;
      taps_.push_back({dx, dy, -dx / d, -dy / d});
    }
  sums_.assign(3 * planes_.size(), 0.0);
}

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

// True when the window and the gradient reads one pixel beyond it stay inside the grid, so that no read
// needs mirroring.
bool ModifiedFastMarchingMethod::window_is_interior(int x, int y) const {
  const int reach = radius_ + 1;
  return x - reach >= 0 && y - reach >= 0 && x + reach < flags_.width() && y + reach < flags_.height();
}

// The sums are kept in double precision: the normalised gradient term below turns any rounding difference
// between neighbours into a full unit, so a constant region must come out exactly constant.
void ModifiedFastMarchingMethod::inpaint(int x, int y) {
  const size_t n_planes = planes_.size();
  double* V = sums_.data();
  double* Gx = V + n_planes;
  double* Gy = Gx + n_planes;
  for (double& s : sums_) s = 0.0;
  double W = 0, Nx = 0, Ny = 0;
  const double px = gx_(x, y), py = gy_(x, y);
  const int width = flags_.width();
  const bool interior = window_is_interior(x, y);
  const int* flag = flags_.data();

  for (const WindowTap& tap : taps_) {
    const int qx = x + tap.dx, qy = y + tap.dy;
    if (interior) {
      // Direct reads: the same cells at() would reach, without the mirroring arithmetic.
      const size_t q = size_t(qy) * width + qx;
      if (flag[q] != Known) continue;
      const double w = std::fabs(tap.uy * py + tap.ux * px);
      W += w;
      const bool x_open = flag[q + 1] != Inside && flag[q - 1] != Inside;
      const bool y_open = flag[q + width] != Inside && flag[q - width] != Inside;
      if (x_open) Nx += w;
      if (y_open) Ny += w;
      for (size_t c = 0; c < n_planes; ++c) {
        const float* I = planes_[c]->data();
        V[c] += w * I[q];
        if (x_open) Gx[c] += (double(I[q + 1]) - I[q - 1]) * w * -tap.dx;
        if (y_open) Gy[c] += (double(I[q + width]) - I[q - width]) * w * -tap.dy;
      }
      continue;
    }
    if (qx < 0 || qy < 0 || flags_.at(qx, qy) != Known) continue;
    const double w = std::fabs(tap.uy * py + tap.ux * px);
    W += w;
    const bool x_open = !is_inside(qx + 1, qy) && !is_inside(qx - 1, qy);
    const bool y_open = !is_inside(qx, qy + 1) && !is_inside(qx, qy - 1);
    if (x_open) Nx += w;
    if (y_open) Ny += w;
    for (size_t c = 0; c < n_planes; ++c) {
      const FloatGrid& I = *planes_[c];
      V[c] += w * I.at(qx, qy);
      if (x_open) Gx[c] += (double(I.at(qx + 1, qy)) - I.at(qx - 1, qy)) * w * -tap.dx;
      if (y_open) Gy[c] += (double(I.at(qx, qy + 1)) - I.at(qx, qy - 1)) * w * -tap.dy;
    }
  }

  if (W != 0 && Nx != 0 && Ny != 0) {
    for (size_t c = 0; c < n_planes; ++c) {
      double gxc = Gx[c] / Nx, gyc = Gy[c] / Ny;
      const double len = std::sqrt(gyc * gyc + gxc * gxc);
      if (len > 1e-5f) {
        gxc /= len;
        gyc /= len;
      }
      (*planes_[c])(x, y) = float(V[c] / W + gyc + gxc);
    }
    return;
  }

  // No directional weight (for example on the frame's outer ring, where the gradient is 0): plain mean of the
  // 5 x 5 window over every pixel the march has already reached.
  for (size_t c = 0; c < n_planes; ++c) {
    FloatGrid& I = *planes_[c];
    double sum = 0;
    int count = 0;
    for (int wx = x - 2; wx <= x + 2; ++wx)
      for (int wy = y - 2; wy <= y + 2; ++wy)
        if (flags_.at(wx, wy) != Inside) {
          sum += I.at(wx, wy);
          ++count;
        }
    if (count > 0) I(x, y) = float(sum / count);
  }
}

}  // namespace velloran
