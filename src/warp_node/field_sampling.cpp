#include "warp_node/field_sampling.h"

#include <ATen/Parallel.h>
#include <emmintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "warp_node/float4.h"

namespace velloran {

namespace {

// Bilinear taps of both channels of a field (f0, f1 its planes, h x w) at (sx, sy), clamped to the field
// (border padding); NaN positions read the first pixel rather than memory outside the field.
inline void bilinear2(const float* __restrict f0, const float* __restrict f1, int64_t h, int64_t w,
                      float maxX, float maxY, float sx, float sy, float& v0, float& v1) {
  sx = sx >= 0.0f ? (sx <= maxX ? sx : maxX) : 0.0f;
  sy = sy >= 0.0f ? (sy <= maxY ? sy : maxY) : 0.0f;
  const int64_t x0 = static_cast<int64_t>(sx), y0 = static_cast<int64_t>(sy);
  const float fx = sx - static_cast<float>(x0), fy = sy - static_cast<float>(y0);
  const int64_t dx = x0 < w - 1 ? 1 : 0, dy = y0 < h - 1 ? w : 0;
  const int64_t a = y0 * w + x0, b = a + dx, c = a + dy, d = c + dx;
  const float wa = (1.0f - fx) * (1.0f - fy), wb = fx * (1.0f - fy), wc = (1.0f - fx) * fy, wd = fx * fy;
  v0 = wa * f0[a] + wb * f0[b] + wc * f0[c] + wd * f0[d];
  v1 = wa * f1[a] + wb * f1[b] + wc * f1[c] + wd * f1[d];
}

// out = base + sign * bilinear(field, (px + gx, py + gy)) per pixel, where (gx, gy) is the pixel's
// own index when `addGrid`, else 0; base may be null (0).
// The two variants are compiled separately so the inner loop carries no per-pixel tests of them.
template <bool addGrid, bool hasBase>
void samplePassT(const float* field, int64_t h, int64_t w, const float* px, const float* py,
                 const float* base, float sign, float* out) {
  const int64_t hw = h * w;
  const float maxX = static_cast<float>(w - 1), maxY = static_cast<float>(h - 1);
  const int64_t grain = std::max<int64_t>(1, 16384 / std::max<int64_t>(w, 1));
  at::parallel_for(0, h, grain, [&](int64_t rowBegin, int64_t rowEnd) {
    // Restrict-qualified locals: `out` never aliases the inputs, so loads need not be repeated.
    const float* __restrict f0 = field;
    const float* __restrict f1 = field + hw;
    const float* __restrict b0 = base;
    const float* __restrict b1 = hasBase ? base + hw : nullptr;
    float* __restrict o0 = out;
    float* __restrict o1 = out + hw;
    for (int64_t y = rowBegin; y < rowEnd; ++y) {
      const float fy_row = static_cast<float>(y);
      for (int64_t x = 0; x < w; ++x) {
        const int64_t i = y * w + x;
        float sx = px[i], sy = py[i];
        if constexpr (addGrid) {
          sx += static_cast<float>(x);
          sy += fy_row;
        }
        float v0, v1;
        bilinear2(f0, f1, h, w, maxX, maxY, sx, sy, v0, v1);
        o0[i] = (hasBase ? b0[i] : 0.0f) + sign * v0;
        o1[i] = (hasBase ? b1[i] : 0.0f) + sign * v1;
      }
    }
  });
}

void samplePass(const float* field, int64_t h, int64_t w, const float* px, const float* py, bool addGrid,
                const float* base, float sign, float* out) {
  if (addGrid && base)
    samplePassT<true, true>(field, h, w, px, py, base, sign, out);
  else if (addGrid)
    samplePassT<true, false>(field, h, w, px, py, base, sign, out);
  else if (base)
    samplePassT<false, true>(field, h, w, px, py, base, sign, out);
  else
    samplePassT<false, false>(field, h, w, px, py, base, sign, out);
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

namespace {

// One step of the inverse at pixel (x, y) on the interleaved field: (ux, uy) <- sample(field, G + u),
// arithmetic as samplePassT.
inline void inverse_step(const float* __restrict f, int64_t h, int64_t w, float maxX, float maxY, float gx,
                         float gy, float& ux, float& uy) {
  float sx = ux + gx, sy = uy + gy;
  sx = sx >= 0.0f ? (sx <= maxX ? sx : maxX) : 0.0f;
  sy = sy >= 0.0f ? (sy <= maxY ? sy : maxY) : 0.0f;
  const int64_t x0 = static_cast<int64_t>(sx), y0 = static_cast<int64_t>(sy);
  const float fx = sx - static_cast<float>(x0), fy = sy - static_cast<float>(y0);
  const int64_t dx = x0 < w - 1 ? 2 : 0, dy = y0 < h - 1 ? 2 * w : 0;
  const int64_t a = 2 * (y0 * w + x0), b = a + dx, c = a + dy, d = c + dx;
  const float wa = (1.0f - fx) * (1.0f - fy), wb = fx * (1.0f - fy), wc = (1.0f - fx) * fy, wd = fx * fy;
  const float v0 = wa * f[a] + wb * f[b] + wc * f[c] + wd * f[d];
  const float v1 = wa * f[a + 1] + wb * f[b + 1] + wc * f[c + 1] + wd * f[d + 1];
  // 0 + v as in samplePassT without a base, which turns -0 into +0.
  ux = 0.0f + v0;
  uy = 0.0f + v1;
}

// The same step for four neighbouring pixels in vector registers (the same operations in the same
// order, so the same values); only the field reads stay scalar.
inline void inverse_step4(const float* __restrict f, int64_t h, int64_t w, Float4 maxX, Float4 maxY,
                          Float4 gx, Float4 gy, Float4& ux, Float4& uy) {
  const Float4 zero = {}, one = Float4{} + 1.0f;
  Float4 sx = ux + gx, sy = uy + gy;
  sx = sx >= zero ? (sx <= maxX ? sx : maxX) : zero;
  sy = sy >= zero ? (sy <= maxY ? sy : maxY) : zero;
  const Int4 x0 = __builtin_convertvector(sx, Int4), y0 = __builtin_convertvector(sy, Int4);
  const Float4 fx = sx - __builtin_convertvector(x0, Float4);
  const Float4 fy = sy - __builtin_convertvector(y0, Float4);
  const Float4 wa = (one - fx) * (one - fy), wb = fx * (one - fy), wc = (one - fx) * fy, wd = fx * fy;
  Float4 fa0, fb0, fc0, fd0, fa1, fb1, fc1, fd1;
  for (int k = 0; k < 4; ++k) {
    const int64_t a = 2 * (static_cast<int64_t>(y0[k]) * w + x0[k]);
    const int64_t b = a + (x0[k] < w - 1 ? 2 : 0);
    const int64_t c = a + (y0[k] < h - 1 ? 2 * w : 0);
    const int64_t d = c + (b - a);
    fa0[k] = f[a];
    fb0[k] = f[b];
    fc0[k] = f[c];
    fd0[k] = f[d];
    fa1[k] = f[a + 1];
    fb1[k] = f[b + 1];
    fc1[k] = f[c + 1];
    fd1[k] = f[d + 1];
  }
  ux = zero + (wa * fa0 + wb * fb0 + wc * fc0 + wd * fd0);
  uy = zero + (wa * fa1 + wb * fb1 + wc * fc1 + wd * fd1);
}

// A step is a fixed function of the state (u at this pixel), so once the state repeats the rest of the
// iterations are known: s_k == s_(k-2) means a fixed point or a two-cycle from there on, and the state after
// all of them is s_k or s_(k-1) by the parity of what is left. Where the field is smooth this ends after a
// few steps with exactly the value the full count gives; where it never repeats (or is NaN) all steps run.
// V is one pixel's float or four pixels' Float4, which stop together once every lane repeats.
template <typename V, typename Step, typename Repeated>
inline void run_inverse(int iterations, V& ux, V& uy, Step step, Repeated repeated) {
  V ax = ux, ay = uy, bx = ux, by = uy;
  for (int k = 1; k <= iterations; ++k) {
    bx = ax;
    by = ay;
    ax = ux;
    ay = uy;
    step(ux, uy);
    if (k >= 2 && repeated(ux, bx, uy, by)) {
      if ((iterations - k) % 2 != 0) {
        ux = ax;
        uy = ay;
      }
      return;
    }
  }
}

}  // namespace

torch::Tensor inverse_iterations_fused(const torch::Tensor& field, int iterations) {
  TORCH_CHECK(fused_sampling_applies(field, field),
              "inverse_iterations_fused: float32 CPU [1, 2, h, w] expected");
  TORCH_CHECK(iterations >= 1, "inverse_iterations_fused: at least one iteration");
  const int64_t h = field.size(2), w = field.size(3), hw = h * w;
  // [1, h, w, 2]: a bilinear tap reads both channels from one place.
  const auto pairs = field.permute({0, 2, 3, 1}).contiguous();
  auto out = torch::empty({1, 2, h, w}, field.options().memory_format(torch::MemoryFormat::Contiguous));
  const float* f = pairs.data_ptr<float>();
  float* ox = out.data_ptr<float>();
  float* oy = ox + hw;
  const float maxX = static_cast<float>(w - 1), maxY = static_cast<float>(h - 1);
  // A step reads u only at its own pixel (the field is fixed), so every pixel runs all its iterations in
  // registers: no map is written between iterations and the threads meet once, not once per iteration.
  const int64_t grain = std::max<int64_t>(1, 2048 / std::max<int64_t>(w, 1));
  at::parallel_for(0, h, grain, [&](int64_t rowBegin, int64_t rowEnd) {
    const Float4 lane = {0.0f, 1.0f, 2.0f, 3.0f};
    const Float4 vmaxX = Float4{} + maxX, vmaxY = Float4{} + maxY;
    for (int64_t y = rowBegin; y < rowEnd; ++y) {
      const float gy = static_cast<float>(y);
      int64_t x = 0;
      for (; x + 4 <= w; x += 4) {
        const int64_t i = y * w + x;
        const float* p = f + 2 * i;
        // u_0 = the field itself; its first step is sample(field, G + field).
        Float4 ux = {p[0], p[2], p[4], p[6]};
        Float4 uy = {p[1], p[3], p[5], p[7]};
        const Float4 gx4 = Float4{} + static_cast<float>(x) + lane, gy4 = Float4{} + gy;
        run_inverse(
            iterations, ux, uy,
            [&](Float4& vx, Float4& vy) { inverse_step4(f, h, w, vmaxX, vmaxY, gx4, gy4, vx, vy); },
            [](Float4 x1, Float4 x0, Float4 y1, Float4 y0) {
              const Int4 same = (x1 == x0) & (y1 == y0);
              return (same[0] & same[1] & same[2] & same[3]) != 0;
            });
        std::memcpy(ox + i, &ux, sizeof ux);
        std::memcpy(oy + i, &uy, sizeof uy);
      }
      for (; x < w; ++x) {
        const int64_t i = y * w + x;
        float ux = f[2 * i], uy = f[2 * i + 1];
        const float gx = static_cast<float>(x);
        run_inverse(
            iterations, ux, uy,
            [&](float& vx, float& vy) { inverse_step(f, h, w, maxX, maxY, gx, gy, vx, vy); },
            [](float x1, float x0, float y1, float y0) { return x1 == x0 && y1 == y0; });
        ox[i] = ux;
        oy[i] = uy;
      }
    }
  });
  return out;
}

namespace {

// The corners of four pixels' bilinear taps, one register per corner and channel, from a planar field
// (f0, f1 its planes, h x w): bilinear2's indices, the neighbours clamped to the field.
struct PlanarTaps {
  const float* f0;
  const float* f1;
  int64_t h, w;
  void operator()(Int4 x0, Int4 y0, Float4 (&v)[8]) const {
    int64_t at[4][4];  // corner, pixel
    for (int k = 0; k < 4; ++k) {
      at[0][k] = static_cast<int64_t>(y0[k]) * w + x0[k];
      at[1][k] = at[0][k] + (x0[k] < w - 1 ? 1 : 0);
      at[2][k] = at[0][k] + (y0[k] < h - 1 ? w : 0);
      at[3][k] = at[2][k] + (at[1][k] - at[0][k]);
    }
    for (int c = 0; c < 4; ++c) {
      v[c] = Float4{f0[at[c][0]], f0[at[c][1]], f0[at[c][2]], f0[at[c][3]]};
      v[4 + c] = Float4{f1[at[c][0]], f1[at[c][1]], f1[at[c][2]], f1[at[c][3]]};
    }
  }
};

// The same from a paired field (paired_field, rows of `stride` floats): its repeated last column and row
// stand in for the clamped neighbours, so a pixel's corners on a row are the 16 bytes at the first,
// {x, y of a, x, y of b} and {x, y of c, x, y of d}, transposed across the four pixels.
struct PairedTaps {
  const float* f;
  int stride;
  void operator()(Int4 x0, Int4 y0, Float4 (&v)[8]) const {
    const Int4 at = y0 * stride + x0 + x0;
    __m128 ab[4], cd[4];
    for (int k = 0; k < 4; ++k) {
      ab[k] = _mm_loadu_ps(f + at[k]);
      cd[k] = _mm_loadu_ps(f + stride + at[k]);
    }
    transpose(ab, v[0], v[4], v[1], v[5]);
    transpose(cd, v[2], v[6], v[3], v[7]);
  }
  static void transpose(const __m128* r, Float4& p0, Float4& p1, Float4& q0, Float4& q1) {
    const __m128 lo01 = _mm_unpacklo_ps(r[0], r[1]), lo23 = _mm_unpacklo_ps(r[2], r[3]);
    const __m128 hi01 = _mm_unpackhi_ps(r[0], r[1]), hi23 = _mm_unpackhi_ps(r[2], r[3]);
    p0 = _mm_movelh_ps(lo01, lo23);
    p1 = _mm_movehl_ps(lo23, lo01);
    q0 = _mm_movelh_ps(hi01, hi23);
    q1 = _mm_movehl_ps(hi23, hi01);
  }
};

// One chain step of four neighbouring pixels, (px, py) + -1 * bilinear(field, (px, py)): the operations of
// bilinear2 and the update in the same order, so the same values.
template <typename Taps>
inline void chain_step4(const Taps& taps, __m128 maxX, __m128 maxY, Float4& px, Float4& py) {
  // bilinear2's clamp s >= 0 ? (s <= max ? s : max) : 0 without its selects: min(max, s) is
  // (max < s ? max : s), which is s wherever s <= max (-0 at max = +0 too) and differs only for NaN, which
  // the mask of s >= 0 then turns into +0 as the outer select does.
  const __m128 zero = _mm_setzero_ps();
  const Float4 sx = _mm_and_ps(_mm_cmpge_ps(px, zero), _mm_min_ps(maxX, px));
  const Float4 sy = _mm_and_ps(_mm_cmpge_ps(py, zero), _mm_min_ps(maxY, py));
  const Int4 x0 = __builtin_convertvector(sx, Int4), y0 = __builtin_convertvector(sy, Int4);
  const Float4 one = {1.0f, 1.0f, 1.0f, 1.0f};
  const Float4 fx = sx - __builtin_convertvector(x0, Float4);
  const Float4 fy = sy - __builtin_convertvector(y0, Float4);
  const Float4 wa = (one - fx) * (one - fy), wb = fx * (one - fy), wc = (one - fx) * fy, wd = fx * fy;
  Float4 v[8];  // corners a, b, c, d of x, then of y
  taps(x0, y0, v);
  px = px + -1.0f * (wa * v[0] + wb * v[1] + wc * v[2] + wd * v[3]);
  py = py + -1.0f * (wa * v[4] + wb * v[5] + wc * v[6] + wd * v[7]);
}

// Every step of a chain over the map pp -> po ([2, h, w] planes), `fields` in chain order. The map is
// taken a few rows at a time through all the steps, four pixels a vector: the rows stay in the cache
// between steps, and a step reads a field's rows for several rows of the map in one go. The lanes of the
// last group past a row's end carry what they last held; the clamp keeps their reads inside the field,
// and they are never written out.
template <typename Taps>
void chain_pass(const float* pp, float* po, int64_t h, int64_t w, const std::vector<Taps>& fields) {
  const int64_t hw = h * w, groups = (w + 3) / 4, kRows = 8;
  const int64_t grain = std::max<int64_t>(1, 16384 / std::max<int64_t>(w, 1));
  at::parallel_for(0, h, grain, [&](int64_t rowBegin, int64_t rowEnd) {
    const __m128 maxX = _mm_set1_ps(static_cast<float>(w - 1)), maxY = _mm_set1_ps(static_cast<float>(h - 1));
    // Groups of four pixels, their x then their y, row after row.
    std::vector<float> buffer(static_cast<size_t>(8 * groups * kRows), 0.0f);
    float* __restrict q = buffer.data();
    for (int64_t y0 = rowBegin; y0 < rowEnd; y0 += kRows) {
      const int64_t rows = std::min(kRows, rowEnd - y0);
      for (int64_t r = 0; r < rows; ++r) {
        const float* sx = pp + (y0 + r) * w;
        float* g = q + 8 * groups * r;
        for (int64_t x = 0; x < w; x += 4) {
          const size_t bytes = sizeof(float) * static_cast<size_t>(std::min<int64_t>(4, w - x));
          std::memcpy(g + 2 * x, sx + x, bytes);
          std::memcpy(g + 2 * x + 4, sx + hw + x, bytes);
        }
      }
      const int64_t n = groups * rows;
      for (const Taps& field : fields) {
        const Taps taps = field;  // a copy, which the stores below cannot alias
        for (int64_t i = 0; i < n; ++i) {
          Float4 px = load4(q + 8 * i), py = load4(q + 8 * i + 4);
          chain_step4(taps, maxX, maxY, px, py);
          store4(q + 8 * i, px);
          store4(q + 8 * i + 4, py);
        }
      }
      for (int64_t r = 0; r < rows; ++r) {
        float* ox = po + (y0 + r) * w;
        const float* g = q + 8 * groups * r;
        for (int64_t x = 0; x < w; x += 4) {
          const size_t bytes = sizeof(float) * static_cast<size_t>(std::min<int64_t>(4, w - x));
          std::memcpy(ox + x, g + 2 * x, bytes);
          std::memcpy(ox + hw + x, g + 2 * x + 4, bytes);
        }
      }
    }
  });
}

}  // namespace

torch::Tensor chain_steps_fused(const torch::Tensor& P, const std::vector<torch::Tensor>& fields) {
  for (const auto& field : fields)
    TORCH_CHECK(fused_sampling_applies(field, P),
                "chain_steps_fused: float32 CPU [1, 2, h, w] tensors expected");
  const auto p = P.contiguous();
  const int64_t h = p.size(2), w = p.size(3);
  std::vector<torch::Tensor> kept;  // contiguous fields, alive while their pointers are used
  std::vector<PlanarTaps> taps;
  for (const auto& field : fields) {
    kept.push_back(field.contiguous());
    const float* f = kept.back().data_ptr<float>();
    taps.push_back({f, f + h * w, h, w});
  }
  auto out = torch::empty_like(p);
  chain_pass(p.data_ptr<float>(), out.data_ptr<float>(), h, w, taps);
  return out;
}

torch::Tensor paired_field(const torch::Tensor& field) {
  TORCH_CHECK(fused_sampling_applies(field, field),
              "paired_field: a float32 CPU [1, 2, h, w] field expected");
  const auto f = field.contiguous();
  const int64_t h = f.size(2), w = f.size(3), hw = h * w;
  auto out = torch::empty({h + 1, w + 1, 2}, f.options());
  if (hw == 0) return out;
  const float* f0 = f.data_ptr<float>();
  const float* f1 = f0 + hw;
  float* o = out.data_ptr<float>();
  const int64_t grain = std::max<int64_t>(1, 16384 / std::max<int64_t>(w, 1));
  at::parallel_for(0, h + 1, grain, [&](int64_t rowBegin, int64_t rowEnd) {
    for (int64_t y = rowBegin; y < rowEnd; ++y) {
      const int64_t src = std::min(y, h - 1) * w;
      float* row = o + y * 2 * (w + 1);
      for (int64_t x = 0; x < w; ++x) {
        row[2 * x] = f0[src + x];
        row[2 * x + 1] = f1[src + x];
      }
      row[2 * w] = f0[src + w - 1];
      row[2 * w + 1] = f1[src + w - 1];
    }
  });
  return out;
}

torch::Tensor chain_steps_paired(const torch::Tensor& P, const std::vector<torch::Tensor>& paired) {
  TORCH_CHECK(fused_sampling_applies(P, P), "chain_steps_paired: a float32 CPU [1, 2, h, w] map expected");
  const auto p = P.contiguous();
  const int64_t h = p.size(2), w = p.size(3), size = (h + 1) * 2 * (w + 1);
  for (const auto& f : paired)
    TORCH_CHECK(f.dim() == 3 && f.size(0) == h + 1 && f.size(1) == w + 1 && f.size(2) == 2 &&
                    f.scalar_type() == torch::kFloat32 && f.device().is_cpu() && f.is_contiguous(),
                "chain_steps_paired: fields from paired_field of the map's size expected");
  TORCH_CHECK(size <= std::numeric_limits<int>::max(), "chain_steps_paired: offsets past 32 bits");
  const int stride = static_cast<int>(2 * (w + 1));
  std::vector<PairedTaps> taps;
  for (const auto& f : paired) taps.push_back({f.data_ptr<float>(), stride});
  auto out = torch::empty_like(p);
  chain_pass(p.data_ptr<float>(), out.data_ptr<float>(), h, w, taps);
  return out;
}

torch::Tensor round_trip_error_fused(const torch::Tensor& P, const torch::Tensor& V) {
  TORCH_CHECK(fused_sampling_applies(P, V),
              "round_trip_error_fused: float32 CPU [1, 2, h, w] tensors expected");
  const auto p = P.contiguous(), v = V.contiguous();
  const int64_t h = p.size(2), w = p.size(3), hw = h * w;
  auto T = torch::empty_like(p);
  const float* vp = v.data_ptr<float>();
  float* t = T.data_ptr<float>();
  samplePass(p.data_ptr<float>(), h, w, vp, vp + hw, false, nullptr, 1.0f, t);
  auto E = torch::empty({1, 1, h, w}, p.options());
  float* e = E.data_ptr<float>();
  const int64_t grain = std::max<int64_t>(1, 16384 / std::max<int64_t>(w, 1));
  at::parallel_for(0, h, grain, [&](int64_t rowBegin, int64_t rowEnd) {
    for (int64_t y = rowBegin; y < rowEnd; ++y) {
      const float gy = static_cast<float>(y);
      for (int64_t x = 0; x < w; ++x) {
        const int64_t i = y * w + x;
        const float dx = t[i] - static_cast<float>(x), dy = t[hw + i] - gy;
        e[i] = std::sqrt(dx * dx + dy * dy);
      }
    }
  });
  return E;
}

torch::Tensor blend_maps_fused(const torch::Tensor& V, const torch::Tensor& Q, const torch::Tensor& M) {
  TORCH_CHECK(fused_sampling_applies(V, Q) && M.dim() == 4 && M.size(0) == 1 && M.size(1) == 1 &&
                  M.size(2) == V.size(2) && M.size(3) == V.size(3) && M.scalar_type() == torch::kFloat32 &&
                  M.device().is_cpu(),
              "blend_maps_fused: float32 CPU maps [1, 2, h, w] and mask [1, 1, h, w] expected");
  const auto v = V.contiguous(), q = Q.contiguous(), m = M.contiguous();
  const int64_t hw = v.size(2) * v.size(3);
  auto out = torch::empty_like(v);
  const float* vp = v.data_ptr<float>();
  const float* qp = q.data_ptr<float>();
  const float* mp = m.data_ptr<float>();
  float* o = out.data_ptr<float>();
  at::parallel_for(0, hw, 16384, [&](int64_t begin, int64_t end) {
    for (int64_t c = 0; c < 2; ++c)
      for (int64_t i = begin; i < end; ++i)
        o[c * hw + i] = vp[c * hw + i] * mp[i] + qp[c * hw + i] * (1.0f - mp[i]);
  });
  return out;
}

torch::Tensor max_filter_fused(const torch::Tensor& E, int64_t k) {
  TORCH_CHECK(E.dim() == 4 && E.size(0) == 1 && E.size(1) == 1 && E.scalar_type() == torch::kFloat32 &&
                  E.device().is_cpu() && k >= 0,
              "max_filter_fused: a [1, 1, h, w] float32 CPU tensor and k >= 0 expected");
  const auto e = E.contiguous();
  const int64_t h = e.size(2), w = e.size(3);
  auto across = torch::empty_like(e), out = torch::empty_like(e);
  const float* src = e.data_ptr<float>();
  float* mid = across.data_ptr<float>();
  float* dst = out.data_ptr<float>();
  // A NaN in the window is the window's maximum, as max_pool2d's (val > max || isnan(val)) makes it.
  // | rather than ||: no branch on the comparison, which would mispredict on noisy errors.
  auto take = [](float m, float v) { return ((v > m) | (v != v)) ? v : m; };
  const int64_t grain = std::max<int64_t>(1, 16384 / std::max<int64_t>(w, 1));
  // Along rows by van Herk and Gil-Werman: in blocks of 2k + 1 samples (the row padded with k samples of
  // -inf on each side, which the maximum ignores), g holds the maxima from each block's start and b
  // those to its end. A window spans at most two blocks, so its maximum is max(b at its start, g at its
  // end): three comparisons a pixel whatever k is. The maximum of a set does not depend on the order it
  // is taken in, so the values are those of the window-by-window loop.
  const int64_t block = 2 * k + 1, padded = w + 2 * k;
  const float none = -std::numeric_limits<float>::infinity();
  at::parallel_for(0, h, grain, [&](int64_t rowBegin, int64_t rowEnd) {
    std::vector<float> line(static_cast<size_t>(padded), none), g(line.size()), b(line.size());
    for (int64_t y = rowBegin; y < rowEnd; ++y) {
      std::copy(src + y * w, src + y * w + w, line.begin() + k);
      for (int64_t start = 0; start < padded; start += block) {
        const int64_t end = std::min(start + block, padded);
        float run = none;
        for (int64_t j = start; j < end; ++j)
          g[static_cast<size_t>(j)] = run = take(run, line[static_cast<size_t>(j)]);
        run = none;
        for (int64_t j = end - 1; j >= start; --j)
          b[static_cast<size_t>(j)] = run = take(run, line[static_cast<size_t>(j)]);
      }
      float* o = mid + y * w;
      for (int64_t x = 0; x < w; ++x)
        o[x] = take(b[static_cast<size_t>(x)], g[static_cast<size_t>(x + 2 * k)]);
    }
  });
  // Down the columns the same way, whole row segments at a time; the blocks run down the rows, so the
  // threads share out the columns.
  const int64_t rows = h + 2 * k;
  std::vector<float> g_rows(static_cast<size_t>(rows * w)), b_rows(static_cast<size_t>(rows * w));
  at::parallel_for(0, w, 256, [&](int64_t x0, int64_t x1) {
    const int64_t n = x1 - x0;
    const std::vector<float> padding(static_cast<size_t>(n), none);
    auto source = [&](int64_t j) { return j >= k && j < k + h ? mid + (j - k) * w + x0 : padding.data(); };
    for (int64_t j = 0; j < rows; ++j) {
      float* g = g_rows.data() + j * w + x0;
      const float* r = source(j);
      if (j % block == 0)
        std::copy(r, r + n, g);
      else
        for (int64_t i = 0; i < n; ++i) g[i] = take(g[i - w], r[i]);
    }
    for (int64_t j = rows - 1; j >= 0; --j) {
      float* b = b_rows.data() + j * w + x0;
      const float* r = source(j);
      if (j % block == block - 1 || j == rows - 1)
        std::copy(r, r + n, b);
      else
        for (int64_t i = 0; i < n; ++i) b[i] = take(b[i + w], r[i]);
    }
    for (int64_t y = 0; y < h; ++y) {
      const float* b = b_rows.data() + y * w + x0;
      const float* g = g_rows.data() + (y + 2 * k) * w + x0;
      float* o = dst + y * w + x0;
      for (int64_t i = 0; i < n; ++i) o[i] = take(b[i], g[i]);
    }
  });
  return out;
}

namespace {

// Source index and weight of output index `o` for a bilinear resize from n to m samples with corners
// not aligned, as the tensor library computes them.
struct Tap {
  int64_t i0, i1;
  float l1;
};

std::vector<Tap> resize_taps(int64_t n, int64_t m) {
  std::vector<Tap> taps(static_cast<size_t>(m));
  const float scale = static_cast<float>(n) / static_cast<float>(m);
  for (int64_t o = 0; o < m; ++o) {
    float src = scale * (static_cast<float>(o) + 0.5f) - 0.5f;
    if (src < 0.0f) src = 0.0f;
    const int64_t i0 = static_cast<int64_t>(src);
    taps[static_cast<size_t>(o)] = {i0, i0 < n - 1 ? i0 + 1 : i0, src - static_cast<float>(i0)};
  }
  return taps;
}

}  // namespace

torch::Tensor upscale_to_stmap_fused(const torch::Tensor& positions, int64_t H, int64_t W, float sx, float sy,
                                     int bx, int by, int fw, int fh) {
  TORCH_CHECK(positions.dim() == 4 && positions.size(0) == 1 && positions.size(1) == 2 &&
                  positions.scalar_type() == torch::kFloat32 && positions.device().is_cpu(),
              "upscale_to_stmap_fused: positions must be [1, 2, h, w] float32 on the CPU");
  const auto p = positions.contiguous();
  const int64_t hs = p.size(2), ws = p.size(3), hws = hs * ws, HW = H * W;
  const std::vector<Tap> across = resize_taps(ws, W), down = resize_taps(hs, H);
  auto out = torch::empty({1, 2, H, W}, p.options());
  const float* src = p.data_ptr<float>();
  float* dst = out.data_ptr<float>();
  // Per channel: value * scale + offset lands on the full-resolution pixel index, then the STMap.
  const float scale[2] = {1.0f / sx, 1.0f / sy};
  const float centre[2] = {(scale[0] - 1.0f) * 0.5f, (scale[1] - 1.0f) * 0.5f};
  const float origin[2] = {static_cast<float>(bx), static_cast<float>(by)};
  const float size[2] = {static_cast<float>(fw), static_cast<float>(fh)};
  const int64_t grain = std::max<int64_t>(1, 16384 / std::max<int64_t>(W, 1));
  // Each source row is interpolated along x once per channel and kept while the output rows below it
  // read it (two or three of them at a 2x upscale); the blend of two such rows and the STMap mapping then
  // run as plain vector loops. Per pixel the operations and their order are the direct formula's:
  // l0y * (l0x * a + l1x * b) + l1y * (l0x * c + l1x * d).
  at::parallel_for(0, H, grain, [&](int64_t row_begin, int64_t row_end) {
    struct Across {
      int64_t row = -1;
      std::vector<float> values;
    };
    Across kept[2][2];  // per channel, the two most recent source rows
    auto across_row = [&](int64_t c, int64_t row) -> const float* {
      Across& a = kept[c][0];
      Across& b = kept[c][1];
      if (a.row == row) return a.values.data();
      if (b.row == row) return b.values.data();
      // Output rows go down the source rows, so the lower of the two kept is not read again.
      Across& slot = a.row <= b.row ? a : b;
      slot.values.resize(static_cast<size_t>(W));
      const float* r = src + c * hws + row * ws;
      float* o = slot.values.data();
      for (int64_t x = 0; x < W; ++x) {
        const Tap& tx = across[static_cast<size_t>(x)];
        o[x] = (1.0f - tx.l1) * r[tx.i0] + tx.l1 * r[tx.i1];
      }
      slot.row = row;
      return o;
    };
    for (int64_t y = row_begin; y < row_end; ++y) {
      const Tap& ty = down[static_cast<size_t>(y)];
      const float l0y = 1.0f - ty.l1, l1y = ty.l1;
      for (int64_t c = 0; c < 2; ++c) {
        const float* h0 = across_row(c, ty.i0);
        const float* h1 = across_row(c, ty.i1);
        float* o = dst + c * HW + y * W;
        const float sc = scale[c], ce = centre[c], og = origin[c], sz = size[c];
        for (int64_t x = 0; x < W; ++x) {
          const float v = l0y * h0[x] + l1y * h1[x];
          o[x] = (v * sc + ce + og + 0.5f) / sz;
        }
      }
    }
  });
  return out;
}

}  // namespace velloran
