#include "matte_fill/telea_inpaint.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "matte_fill/modified_fast_marching.h"

namespace velloran {

namespace {
constexpr float kInfinity = std::numeric_limits<float>::infinity();

// Quantises a [2, H, W] field to 1/255 pixel in planes 0 and 1 of an Image3; plane 2 stays 0.
Image3 field_to_image(const torch::Tensor& field, int width, int height) {
  Image3 image(width, height, 0.0f);
  const float* src = field.data_ptr<float>();
  const size_t n = size_t(width) * height;
  for (int c = 0; c < 2; ++c)
    for (size_t i = 0; i < n; ++i) image.planes[c][i] = float(std::round(double(src[c * n + i]) * 255.0));
  return image;
}
}  // namespace

FlagGrid initMarch(FloatGrid& values, float threshold) {
  const int w = values.width(), h = values.height();
  FlagGrid flags(w, h, Inside);
  for (size_t i = 0; i < values.size(); ++i) {
    const float v = values[i];
    const bool known = (threshold > 0 && v < threshold) || (threshold < 0 && v > -threshold);
    values[i] = known ? 0.0f : kInfinity;
    flags[i] = known ? Known : Inside;
  }
  // Band cells are decided on the flags of the first pass only; a fresh Band cell does not count as Known.
  const FlagGrid initial = flags;
  for (int y = 1; y < h - 1; ++y)
    for (int x = 1; x < w - 1; ++x) {
      if (initial(x, y) != Inside) continue;
      if (initial(x - 1, y) == Known || initial(x + 1, y) == Known || initial(x, y - 1) == Known ||
          initial(x, y + 1) == Known) {
        flags(x, y) = Band;
        values(x, y) = 1.0f;
      }
    }
  return flags;
}

FloatGrid signedDistance(const FloatGrid& known) {
  FloatGrid A = known;
  FlagGrid flagsA = initMarch(A, -kKnownThreshold);
  const FlagGrid initial_a = flagsA;
  FastMarchingMethod(A, flagsA, kMarchStepLimit).march(kInfinity);

  FloatGrid B = known;
  FlagGrid flagsB = initMarch(B, kKnownThreshold);
  FastMarchingMethod(B, flagsB, kMarchStepLimit).march(kOutwardDistanceLimit);

  FloatGrid S = A;
  for (size_t i = 0; i < S.size(); ++i) {
    if (initial_a[i] == Known) S[i] = -B[i];
    if (flagsB[i] == Inside) S[i] = 0.0f;
  }
  return S;
}

void distanceGradient(const FloatGrid& S, FloatGrid& gx, FloatGrid& gy) {
  const int w = S.width(), h = S.height();
  gx = FloatGrid(w, h, 0.0f);
  gy = FloatGrid(w, h, 0.0f);
  for (int y = 1; y < h - 1; ++y)
    for (int x = 1; x < w - 1; ++x) {
      float dx = S(x + 1, y) - S(x, y);
      float dy = S(x, y + 1) - S(x, y);
      const float len = std::sqrt(dx * dx + dy * dy);
      if (len > 1e-5f) {
        dx /= len;
        dy /= len;
      }
      gx(x, y) = dx;
      gy(x, y) = dy;
    }
}

void clearInside(Image3& image, const FlagGrid& flags) {
  for (size_t i = 0; i < flags.size(); ++i)
    if (flags[i] == Inside)
      for (auto& plane : image.planes) plane[i] = 0.0f;
}

void inpaintImage(Image3& image, const FloatGrid& T0, const FlagGrid& flags0, const FloatGrid& gx,
                  const FloatGrid& gy) {
  FloatGrid T = T0;
  FlagGrid flags = flags0;
  ModifiedFastMarchingMethod(T, flags, image, gx, gy, kInpaintRadius, kMarchStepLimit).march(kInfinity);
}

void inpaintTelea(MatteWork& work) {
  const int w = work.paddedWidth, h = work.paddedHeight;
  const size_t n = size_t(w) * h;
  TORCH_CHECK(work.binaryMatte.size() == n && work.dilatedMatte.size() == n,
              "inpaintTelea: matte arrays do not match the working size ", w, " x ", h);

  torch::Tensor* fields[2] = {&work.forwardWork, &work.backwardWork};
  Image3 images[2];
  for (int d = 0; d < 2; ++d)
    if (fields[d]->defined()) images[d] = field_to_image(*fields[d], w, h);

  FloatGrid K(w, h);
  for (size_t i = 0; i < n; ++i) K[i] = 1.0f - work.binaryMatte[i];

  const FloatGrid S = signedDistance(K);
  FloatGrid gx, gy;
  distanceGradient(S, gx, gy);
  const FlagGrid flags0 = initMarch(K, -kKnownThreshold);  // K now holds the initial arrival values

  // The march visits the pixels in the order of T alone, whatever the image holds, so one march fills the
  // u and v planes of both directions with the values separate marches would give them. The third plane
  // of an image is never read back and is left out.
  std::vector<FloatGrid*> planes;
  for (int d = 0; d < 2; ++d)
    if (fields[d]->defined()) {
      clearInside(images[d], flags0);
      planes.push_back(&images[d].planes[0]);
      planes.push_back(&images[d].planes[1]);
    }
  if (planes.empty()) return;
  FloatGrid T = K;
  FlagGrid flags = flags0;
  ModifiedFastMarchingMethod(T, flags, planes, gx, gy, kInpaintRadius, kMarchStepLimit).march(kInfinity);

  // The weight image starts at 255 everywhere, so the march gives every pixel it reaches 255 again (the
  // gradient terms of a constant vanish) and leaves the cleared 0 where it stopped at the step limit: its
  // normaliser is 1 wherever the march arrived and 1e-6 elsewhere, read straight off the final flags.
  for (int d = 0; d < 2; ++d) {
    if (!fields[d]->defined()) continue;
    float* field = fields[d]->data_ptr<float>();
    for (size_t i = 0; i < n; ++i) {
      const float m = work.dilatedMatte[i];
      if (m == 0.0f) continue;  // outside the dilated matte the vectors stay exactly as they were
      const float wgt = flags[i] == Inside ? 1e-6f : 1.0f;
      for (int c = 0; c < 2; ++c) {
        float& v = field[c * n + i];
        v = (images[d].planes[c][i] / 255.0f) / wgt * m + (1.0f - m) * v;
      }
    }
  }
}

}  // namespace velloran
