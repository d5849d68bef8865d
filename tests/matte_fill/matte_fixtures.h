#pragma once
// Small analytic fixtures shared by the matte-path tests.

#include <torch/torch.h>

#include <functional>
#include <vector>

#include "matte_fill/matte_work.h"

namespace velloran::testing {

// A [2, h, w] CPU field with u = fu(x, y), v = fv(x, y) (x column, y row).
inline torch::Tensor make_field(int w, int h, const std::function<float(int, int)>& fu,
                                const std::function<float(int, int)>& fv) {
  torch::Tensor t = torch::empty({2, h, w});
  auto a = t.accessor<float, 3>();
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      a[0][y][x] = fu(x, y);
      a[1][y][x] = fv(x, y);
    }
  return t;
}

inline std::vector<float> make_mask(int w, int h, const std::function<bool(int, int)>& inside) {
  std::vector<float> m(size_t(w) * h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) m[size_t(y) * w + x] = inside(x, y) ? 1.0f : 0.0f;
  return m;
}

// A working record at scale 1 without padding, for the host-side stages.
inline MatteWork make_work(int w, int h, torch::Tensor forward, torch::Tensor backward,
                           std::vector<float> binary, std::vector<float> dilated) {
  MatteWork work;
  work.reformat_width = work.paddedWidth = w;
  work.reformat_height = work.paddedHeight = h;
  work.forwardWork = std::move(forward);
  work.backwardWork = std::move(backward);
  work.binaryMatte = std::move(binary);
  work.dilatedMatte = std::move(dilated);
  return work;
}

}  // namespace velloran::testing
