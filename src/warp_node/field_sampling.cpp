#include "warp_node/field_sampling.h"

#include <ATen/Parallel.h>

namespace velloran {

namespace {

// out = base + sign * bilinear(field, (px + gx, py + gy)) per pixel, where (gx, gy) is the pixel's
// own index when `addGrid`, else 0; base may be null (0). Positions are clamped to the field
// (border padding); NaN positions read the first pixel rather than memory outside the field.
void samplePass(const float* field, int64_t h, int64_t w, const float* px, const float* py, bool addGrid,
                const float* base, float sign, float* out) {
  const int64_t hw = h * w;
  const float maxX = static_cast<float>(w - 1), maxY = static_cast<float>(h - 1);
  const int64_t grain = std::max<int64_t>(1, 16384 / std::max<int64_t>(w, 1));
  at::parallel_for(0, h, grain, [&](int64_t rowBegin, int64_t rowEnd) {
    for (int64_t y = rowBegin; y < rowEnd; ++y) {
      for (int64_t x = 0; x < w; ++x) {
        const int64_t i = y * w + x;
        float sx = px[i], sy = py[i];
        if (addGrid) {
          sx += static_cast<float>(x);
          sy += static_cast<float>(y);
        }
        sx = sx >= 0.0f ? (sx <= maxX ? sx : maxX) : 0.0f;
        sy = sy >= 0.0f ? (sy <= maxY ? sy : maxY) : 0.0f;
        const int64_t x0 = static_cast<int64_t>(sx), y0 = static_cast<int64_t>(sy);
        const float fx = sx - static_cast<float>(x0), fy = sy - static_cast<float>(y0);
        const int64_t x1 = x0 < w - 1 ? x0 + 1 : x0, y1 = y0 < h - 1 ? y0 + 1 : y0;
        const int64_t a = y0 * w + x0, b = y0 * w + x1, c = y1 * w + x0, d = y1 * w + x1;
        const float wa = (1.0f - fx) * (1.0f - fy), wb = fx * (1.0f - fy), wc = (1.0f - fx) * fy,
                    wd = fx * fy;
        for (int64_t ch = 0; ch < 2; ++ch) {
          const float* f = field + ch * hw;
          const float v = wa * f[a] + wb * f[b] + wc * f[c] + wd * f[d];
          out[ch * hw + i] = (base ? base[ch * hw + i] : 0.0f) + sign * v;
        }
      }
    }
  });
}

}  // namespace

bool fused_sampling_applies(const torch::Tensor& field, const torch::Tensor& positions) {
  auto fits = [](const torch::Tensor& t) {
    return t.defined() && t.device().is_cpu() && t.scalar_type() == torch::kFloat32 && t.dim() == 4 &&
           t.size(0) == 1 && t.size(1) == 2;
  };
  return fits(field) && fits(positions) && field.size(2) == positions.size(2) &&
         field.size(3) == positions.size(3);
}

torch::Tensor chain_step_fused(const torch::Tensor& P, const torch::Tensor& field) {
  TORCH_CHECK(fused_sampling_applies(field, P),
              "chain_step_fused: float32 CPU [1, 2, h, w] tensors expected");
  const auto p = P.contiguous(), f = field.contiguous();
  const int64_t h = p.size(2), w = p.size(3);
  auto out = torch::empty_like(p);
  const float* pp = p.data_ptr<float>();
  samplePass(f.data_ptr<float>(), h, w, pp, pp + h * w, false, pp, -1.0f, out.data_ptr<float>());
  return out;
}

torch::Tensor sample_at_grid_plus_fused(const torch::Tensor& field, const torch::Tensor& u) {
  TORCH_CHECK(fused_sampling_applies(field, u),
              "sample_at_grid_plus_fused: float32 CPU [1, 2, h, w] tensors expected");
  const auto uu = u.contiguous(), f = field.contiguous();
  const int64_t h = uu.size(2), w = uu.size(3);
  auto out = torch::empty_like(uu);
  const float* up = uu.data_ptr<float>();
  samplePass(f.data_ptr<float>(), h, w, up, up + h * w, true, nullptr, 1.0f, out.data_ptr<float>());
  return out;
}

}  // namespace velloran
