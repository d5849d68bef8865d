// Sampler and Iop::sample: separable filtering over a fetched plane, widened by the footprint.
#include "DDImage/Sampler.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "DDImage/Iop.h"
#include "detail/cubic_filters.h"
#include "detail/ratchet_store.h"

namespace DD {
namespace Image {

namespace {

// Kernel samples per pixel of distance in a sampler's kernel table: linear interpolation between
// them stays below 1e-7 of the exact kernel for every filter of the menu (all are C1 or smoother
// inside their support), so table weights equal computed ones up to float rounding.
constexpr int kTablePerPixel = 4096;

// Fills the scratch's kernel table for `f` (kernels are symmetric: the table covers [0, radius]).
void prepare_table(const Filter& f, Sampler::Scratch& s) {
  if (s.tableType == f.type()) return;
  s.tableRadius = f.radius();
  const int n = int(std::ceil(s.tableRadius * kTablePerPixel)) + 2;
  // Value i at 2i, its difference to value i + 1 at 2i + 1 (the last value is never interpolated from).
  s.table.assign(size_t(2 * n), 0.0f);
  float next = f.value(0.0f);
  for (int i = 0; i + 1 < n; ++i) {
    const float value = next;
    next = f.value(float(i + 1) / kTablePerPixel);
    s.table[size_t(2 * i)] = value;
    s.table[size_t(2 * i + 1)] = next - value;
  }
  s.tableLast = float(n - 2);
  float B = 0.0f, C = 0.0f;
  s.cubic = cubic_filter_parameters(f.type(), B, C);
  if (s.cubic) {
    s.inner[0] = (12.0f - 9.0f * B - 6.0f * C) / 6.0f;
    s.inner[1] = (-18.0f + 12.0f * B + 6.0f * C) / 6.0f;
    s.inner[2] = (6.0f - 2.0f * B) / 6.0f;
    s.outer[0] = (-B - 6.0f * C) / 6.0f;
    s.outer[1] = (6.0f * B + 30.0f * C) / 6.0f;
    s.outer[2] = (-12.0f * B - 48.0f * C) / 6.0f;
    s.outer[3] = (8.0f * B + 24.0f * C) / 6.0f;
  }
  s.tableType = f.type();
}

float table_value(const Sampler::Scratch& s, float d) {
  const float a = std::fabs(d);
  if (!(a < s.tableRadius)) return 0.0f;
  const float x = a * kTablePerPixel;
  const size_t i = size_t(x);
  const float t = x - float(i);
  return s.table[2 * i] + t * s.table[2 * i + 1];
}

// floor and ceil to int for |x| < 2^31 without a library call (truncation of a float is exact).
inline int floor_int(float x) {
  const int i = int(x);
  return float(i) > x ? i - 1 : i;
}
inline int ceil_int(float x) {
  const int i = int(x);
  return float(i) < x ? i + 1 : i;
}

// filterWeights with kernel values from the scratch's table (same support, order and normalisation).
int table_weights(const Filter& f, const Sampler::Scratch& s, float center, float scale,
                  std::vector<float>& weights) {
  if (!(scale >= 1.0f)) scale = 1.0f;
  // Impulse needs no kernel values; far-away or huge footprints take the general path.
  if (f.impulse() || !(std::fabs(center) < 1e9f) || !(scale < 1e6f))
    return filterWeights(f, center, scale, weights);
  const float support = s.tableRadius * scale;
  const int first = ceil_int(center - support - 0.5f);
  const int last = floor_int(center + support - 0.5f);
  // resize to the size of the previous sample (the usual case) neither allocates nor clears.
  weights.resize(last >= first ? size_t(last - first + 1) : 0);
  const size_t n = weights.size();
  float* wp = weights.data();
  float sum = 0.0f;
  if (scale == 1.0f) {
    for (size_t k = 0; k < n; ++k) {
      const float w = table_value(s, float(first + int(k)) + 0.5f - center);
      wp[k] = w;
      sum += w;
    }
  } else {
    for (size_t k = 0; k < n; ++k) {
      const float w = table_value(s, (float(first + int(k)) + 0.5f - center) / scale);
      wp[k] = w;
      sum += w;
    }
  }
  if (n == 0 || std::fabs(sum) < 1e-8f) {
    weights.assign(1, 1.0f);
    return int(std::floor(center));
  }
  for (size_t k = 0; k < n; ++k) wp[k] /= sum;
  return first;
}

// Four floats or ints in one vector register: the compiler keeps these in SSE/NEON registers.
using Float4 = float __attribute__((vector_size(16)));
using Int4 = int __attribute__((vector_size(16)));

// Taps of one axis for the sampler's RGBA path: `n` normalised weights and the plane offsets of their
// pixels, clamped to the box once per sample instead of once per tap. The weights are computed four
// taps at a time, so their array holds whole blocks.
constexpr int kMaxAxisTaps = 16;
struct AxisTaps {
  int n = 0;
  alignas(16) float w[kMaxAxisTaps];
  long o[kMaxAxisTaps];
};

using Float2 = float __attribute__((vector_size(8)));

// table_value on four distances at once: the index is clamped into the table and the radius test is a
// select, so lanes past the last tap read valid memory and come out 0. Each lane reads its value and
// the difference to the next one as one pair.
__attribute__((always_inline)) inline Float4 table_taps(const Sampler::Scratch& s, Float4 d) {
  const Int4 abs_mask = Int4{} + 0x7fffffff;
  const Float4 a = reinterpret_cast<Float4>(reinterpret_cast<Int4>(d) & abs_mask);
  Float4 x = a * float(kTablePerPixel);
  const Float4 last_index = Float4{} + s.tableLast;
  x = x < last_index ? x : last_index;
  const Int4 i = __builtin_convertvector(x, Int4);
  const Float4 f = x - __builtin_convertvector(i, Float4);
  const float* pairs = s.table.data();
  Float2 p0, p1, p2, p3;
  std::memcpy(&p0, pairs + 2 * i[0], sizeof p0);
  std::memcpy(&p1, pairs + 2 * i[1], sizeof p1);
  std::memcpy(&p2, pairs + 2 * i[2], sizeof p2);
  std::memcpy(&p3, pairs + 2 * i[3], sizeof p3);
  const Float4 lo = __builtin_shufflevector(p0, p1, 0, 1, 2, 3);  // t0, d0, t1, d1
  const Float4 hi = __builtin_shufflevector(p2, p3, 0, 1, 2, 3);
  const Float4 t = __builtin_shufflevector(lo, hi, 0, 2, 4, 6);
  const Float4 dt = __builtin_shufflevector(lo, hi, 1, 3, 5, 7);
  const Float4 v = t + f * dt;
  return a < (Float4{} + s.tableRadius) ? v : Float4{};
}

// Kernel values at four distances for the RGBA read. A cubic's two polynomial pieces cost a few
// multiplies and no memory, where the table costs eight dependent reads a pixel spread over 64 KB.
__attribute__((always_inline)) inline Float4 kernel_taps(const Sampler::Scratch& s, Float4 d) {
  if (!s.cubic) return table_taps(s, d);
  const Int4 abs_mask = Int4{} + 0x7fffffff;
  const Float4 a = reinterpret_cast<Float4>(reinterpret_cast<Int4>(d) & abs_mask);
  const Float4 in = ((Float4{} + s.inner[0]) * a + s.inner[1]) * a * a + s.inner[2];
  const Float4 out = (((Float4{} + s.outer[0]) * a + s.outer[1]) * a + s.outer[2]) * a + s.outer[3];
  const Float4 v = a < (Float4{} + 1.0f) ? in : out;
  return a < (Float4{} + s.tableRadius) ? v : Float4{};
}

// table_weights into fixed arrays (same support, order and normalisation up to float rounding). False
// when the footprint needs more than kMaxAxisTaps taps or the centre is far away: the general path
// handles those.
bool axis_taps(const Sampler::Scratch& s, float center, float scale, int lo, int hi, int origin, long stride,
               AxisTaps& t) {
  if (!(scale >= 1.0f)) scale = 1.0f;
  if (!(std::fabs(center) < 1e9f) || !(scale < 1e6f)) return false;
  const float support = s.tableRadius * scale;
  const int first = ceil_int(center - support - 0.5f);
  const int last = floor_int(center + support - 0.5f);
  int n = last >= first ? last - first + 1 : 0;
  if (n > kMaxAxisTaps) return false;
  const float inv_scale = scale == 1.0f ? 1.0f : 1.0f / scale;
  const Float4 lane = {0.0f, 1.0f, 2.0f, 3.0f};
  for (int k = 0; k < n; k += 4) {
    // float(first + k) + 0.5 - center as the scalar code computes it (the sum of small ints is exact).
    const Float4 w = kernel_taps(s, ((Float4{} + float(first + k) + lane) + 0.5f - center) * inv_scale);
    std::memcpy(t.w + k, &w, sizeof w);
  }
  float sum = 0.0f;
  for (int k = 0; k < n; ++k) sum += t.w[k];
  int start = first;
  if (n == 0 || std::fabs(sum) < 1e-8f) {
    n = 1;
    t.w[0] = 1.0f;
    start = floor_int(center);
  } else {
    const float inv = 1.0f / sum;
    for (int k = 0; k < n; ++k) t.w[k] *= inv;
  }
  t.n = n;
  if (start >= lo && start + n <= hi) {
    // Inside the box (nearly every tap of a warp): no clamping.
    const long base = long(start - origin) * stride;
    for (int k = 0; k < n; ++k) t.o[k] = base + long(k) * stride;
  } else {
    for (int k = 0; k < n; ++k) {
      const int p = std::min(std::max(start + k, lo), hi - 1);
      t.o[k] = long(p - origin) * stride;
    }
  }
  return true;
}

// Four floats of one packed pixel, loaded and accumulated together.
using Rgba = Float4;

inline Rgba load_rgba(const float* p) {
  Rgba v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// The filtered RGBA of a packed four-component plane with clamped edges: the warp node's read of every
// output pixel. The sums run in the order of filter_sample (rows outer, columns inner) in float.
Rgba filter_rgba(const float* data, const AxisTaps& tx, const AxisTaps& ty) {
  Rgba acc = {0.0f, 0.0f, 0.0f, 0.0f};
  for (int j = 0; j < ty.n; ++j) {
    if (ty.w[j] == 0.0f) continue;
    const float* row = data + ty.o[j];
    Rgba r = {0.0f, 0.0f, 0.0f, 0.0f};
    for (int i = 0; i < tx.n; ++i) r += tx.w[i] * load_rgba(row + tx.o[i]);
    acc += ty.w[j] * r;
  }
  return acc;
}

// The common read of a warp: exactly four taps on each axis, all inside the box. Computes what
// axis_taps and filter_rgba compute, in the same order, without going through their arrays; false
// (nothing written) for any other case, which the general RGBA path handles. sx and sy are at least 1.
__attribute__((always_inline)) inline bool four_by_four(const Sampler::Scratch& s, float cx, float cy,
                                                        float sx, float sy, const Box& box, int plane_x,
                                                        int plane_y, long col_stride, long row_stride,
                                                        const float* data, Rgba& out) {
  if (!(std::fabs(cx) < 1e9f) || !(std::fabs(cy) < 1e9f) || !(sx < 1e6f) || !(sy < 1e6f)) return false;
  const float support_x = s.tableRadius * sx, support_y = s.tableRadius * sy;
  const int fx = ceil_int(cx - support_x - 0.5f), fy = ceil_int(cy - support_y - 0.5f);
  if (floor_int(cx + support_x - 0.5f) - fx != 3 || floor_int(cy + support_y - 0.5f) - fy != 3) return false;
  if (fx < box.x() || fx + 4 > box.r() || fy < box.y() || fy + 4 > box.t()) return false;
  // 1 / scale for both axes in one division (1 / 1 is exactly the unit scale's 1).
  const Float4 inv_scale = Float4{1.0f, 1.0f, 1.0f, 1.0f} / Float4{sx, sy, 1.0f, 1.0f};
  const Float4 lane = {0.0f, 1.0f, 2.0f, 3.0f};
  const Float4 wx = kernel_taps(s, ((Float4{} + float(fx) + lane) + 0.5f - cx) * inv_scale[0]);
  const Float4 wy = kernel_taps(s, ((Float4{} + float(fy) + lane) + 0.5f - cy) * inv_scale[1]);
  const float sum_x = ((wx[0] + wx[1]) + wx[2]) + wx[3], sum_y = ((wy[0] + wy[1]) + wy[2]) + wy[3];
  if (std::fabs(sum_x) < 1e-8f || std::fabs(sum_y) < 1e-8f) return false;
  const Float4 inv_sum = Float4{1.0f, 1.0f, 1.0f, 1.0f} / Float4{sum_x, sum_y, 1.0f, 1.0f};
  const Float4 nx = wx * inv_sum[0], ny = wy * inv_sum[1];
  const float* base = data + long(fy - plane_y) * row_stride + long(fx - plane_x) * col_stride;
  const Rgba n0 = Rgba{} + nx[0], n1 = Rgba{} + nx[1], n2 = Rgba{} + nx[2], n3 = Rgba{} + nx[3];
  Rgba acc = {0.0f, 0.0f, 0.0f, 0.0f};
  for (int j = 0; j < 4; ++j) {
    if (ny[j] == 0.0f) continue;
    const float* row = base + long(j) * row_stride;
    Rgba r = n0 * load_rgba(row);
    r += n1 * load_rgba(row + col_stride);
    r += n2 * load_rgba(row + 2 * col_stride);
    r += n3 * load_rgba(row + 3 * col_stride);
    acc += ny[j] * r;
  }
  out = acc;
  return true;
}

// Any other footprint of the RGBA read, through the per-axis tap arrays (kept out of line: the four-tap
// read above is nearly every pixel of a warp).
__attribute__((noinline)) bool other_taps(const Sampler::Scratch& s, float cx, float cy, float sx, float sy,
                                          const Box& box, int plane_x, int plane_y, long col_stride,
                                          long row_stride, const float* data, Rgba& out) {
  AxisTaps tx, ty;
  if (!axis_taps(s, cx, sx, box.x(), box.r(), plane_x, col_stride, tx) ||
      !axis_taps(s, cy, sy, box.y(), box.t(), plane_y, row_stride, ty))
    return false;
  out = filter_rgba(data, tx, ty);
  return true;
}

// Plane component of every channel of `wanted` (-1: the plane lacks it), kept while `wanted` and the
// plane's channels stay the same.
void prepare_channels(const ChannelSet& wanted, const ImagePlane& plane, Sampler::Scratch& s) {
  if (s.mapValid && s.mapWanted == wanted && s.mapPlane == plane.channels()) return;
  s.channelMap.clear();
  for (Channel z : wanted) s.channelMap.emplace_back(z, plane.channels().contains(z) ? plane.chanNo(z) : -1);
  s.mapRun = Chan_Black;
  if (s.channelMap.size() == 4) {
    bool run = true;
    for (int k = 0; k < 4; ++k)
      run = run && s.channelMap[size_t(k)].second == k &&
            s.channelMap[size_t(k)].first == Channel(s.channelMap[0].first + k);
    if (run) s.mapRun = s.channelMap[0].first;
  }
  s.mapWanted = wanted;
  s.mapPlane = plane.channels();
  s.mapValid = true;
}

// Filters `plane` around (cx, cy) with footprint scales sx, sy into `out`. Pixels outside `box`
// read 0 (zero_edges) or the nearest pixel of `box`; `box` lies inside the plane's bounds. With
// `use_table` the kernel comes from the scratch's table (a Sampler's repeated reads).
void filter_sample(const Filter& f, float cx, float cy, float sx, float sy, const ImagePlane& plane,
                   const Box& box, bool zero_edges, bool use_table, Sampler::Scratch& s, Pixel& out) {
  const float* data = plane.readable();
  if (!data || box.empty()) {
    out.erase();
    return;
  }
  int x0, y0;
  if (use_table) {
    prepare_table(f, s);
    x0 = table_weights(f, s, cx, sx, s.wx);
    y0 = table_weights(f, s, cy, sy, s.wy);
  } else {
    x0 = filterWeights(f, cx, sx, s.wx);
    y0 = filterWeights(f, cy, sy, s.wy);
  }
  const Box& pb = plane.bounds();
  const long colStride = plane.colStride(), rowStride = plane.rowStride();
  s.ox.resize(s.wx.size());
  s.oy.resize(s.wy.size());
  for (size_t i = 0; i < s.wx.size(); ++i) {
    int x = x0 + int(i);
    bool outside = x < box.x() || x >= box.r();
    s.ox[i] = (outside && zero_edges) ? -1 : long(box.clampx(x) - pb.x()) * colStride;
  }
  for (size_t j = 0; j < s.wy.size(); ++j) {
    int y = y0 + int(j);
    bool outside = y < box.y() || y >= box.t();
    s.oy[j] = (outside && zero_edges) ? -1 : long(box.clampy(y) - pb.y()) * rowStride;
  }
  prepare_channels(out.channels, plane, s);
  const long chanStride = plane.chanStride();
  const size_t nx = s.wx.size(), ny = s.wy.size();
  // Local pointers: the writes into `out` below cannot alias them, so the loops keep them in registers.
  const float* wx = s.wx.data();
  const float* wy = s.wy.data();
  const long* ox = s.ox.data();
  const long* oy = s.oy.data();
  // All channels of a pixel are accumulated together so the offsets are read once per tap; each
  // channel's sums still run in the same order (rows outer, columns inner), so values do not change.
  // Requested channels the plane does not hold are 0.
  constexpr size_t kBatch = 4;
  const size_t nc = s.channelMap.size();
  for (size_t c0 = 0; c0 < nc; c0 += kBatch) {
    const size_t nb = std::min(kBatch, nc - c0);
    const float* base[kBatch] = {};
    double acc[kBatch] = {};  // double: large pixel values keep their low digits
    size_t held = 0;
    for (size_t k = 0; k < nb; ++k) {
      const int comp = s.channelMap[c0 + k].second;
      if (comp >= 0) base[held++] = data + long(comp) * chanStride;
    }
    if (held == kBatch && !zero_edges) {
      // The common case (RGBA, clamped edges): every offset is valid, no per-tap test.
      for (size_t j = 0; j < ny; ++j) {
        if (wy[j] == 0.0f) continue;
        const long rowOffset = oy[j];
        const float* r0 = base[0] + rowOffset;
        const float* r1 = base[1] + rowOffset;
        const float* r2 = base[2] + rowOffset;
        const float* r3 = base[3] + rowOffset;
        double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
        for (size_t i = 0; i < nx; ++i) {
          const double w = double(wx[i]);
          const long o = ox[i];
          s0 += w * r0[o];
          s1 += w * r1[o];
          s2 += w * r2[o];
          s3 += w * r3[o];
        }
        const double v = double(wy[j]);
        acc[0] += v * s0;
        acc[1] += v * s1;
        acc[2] += v * s2;
        acc[3] += v * s3;
      }
    } else if (held > 0) {
      for (size_t j = 0; j < ny; ++j) {
        if (oy[j] < 0 || wy[j] == 0.0f) continue;
        double r[kBatch] = {};
        for (size_t i = 0; i < nx; ++i) {
          if (ox[i] < 0) continue;
          const double w = double(wx[i]);
          for (size_t k = 0; k < held; ++k) r[k] += w * base[k][oy[j] + ox[i]];
        }
        for (size_t k = 0; k < held; ++k) acc[k] += double(wy[j]) * r[k];
      }
    }
    size_t next = 0;
    for (size_t k = 0; k < nb; ++k) {
      const auto& zc = s.channelMap[c0 + k];
      out[zc.first] = zc.second >= 0 ? float(acc[next++]) : 0.0f;
    }
  }
}

// Footprint of the parallelogram spanned by dU and dV, in pixels per axis (at least one pixel).
void footprint(const Vector2& dU, const Vector2& dV, float& sx, float& sy) {
  sx = std::max(1.0f, std::fabs(dU.x) + std::fabs(dV.x));
  sy = std::max(1.0f, std::fabs(dU.y) + std::fabs(dV.y));
  if (!std::isfinite(sx)) sx = 1.0f;
  if (!std::isfinite(sy)) sy = 1.0f;
}

// A plane of `iop` covering `box` and `channels`, reused from the ratchet when one holds it.
ImagePlane fetch_for_sampling(Iop* iop, const Box& box, const ChannelSet& channels,
                              InterestRatchet* ratchet) {
  if (ratchet && ratchet->store()) {
    auto range = ratchet->store()->planes.equal_range(iop);
    for (auto it = range.first; it != range.second; ++it)
      if (it->second.bounds().contains(box) && it->second.channels().contains(channels)) return it->second;
  }
  // Packed: the channels of a pixel lie together, so a filter tap reads them in one load.
  ImagePlane p(box, true, channels);
  iop->fetchPlane(p);
  if (ratchet && ratchet->store()) ratchet->store()->planes.emplace(iop, p);
  return p;
}

}  // namespace

Sampler::Sampler(Iop* iop, const Box& box, const ChannelSet& channels, Filter* filter, EdgeHandling edges,
                 InterestRatchet* ir, bool loadOnDemand, bool)
    : iop_(iop), box_(box), channels_(channels), filter_(filter), edges_(edges), ratchet_(ir) {
  if (!filter_) filter_ = &default_filter_;
  if (!loadOnDemand) load();
}

Sampler::Sampler(Iop* iop, int x, int y, int r, int t, const ChannelSet& channels, Filter* filter,
                 EdgeHandling edges, InterestRatchet* ir, bool loadOnDemand, bool threadSafe)
    : Sampler(iop, Box(x, y, r, t), channels, filter, edges, ir, loadOnDemand, threadSafe) {}

Sampler::~Sampler() = default;

const Format& Sampler::format() const {
  static const Format none;
  return iop_ ? iop_->format() : none;
}

void Sampler::load() const {
  if (loaded_) return;
  loaded_ = true;
  if (!iop_ || box_.empty()) return;
  plane_ = fetch_for_sampling(iop_, box_, channels_, ratchet_);
  if (edges_ != eEdgeZero && plane_.packed() && plane_.nComps() == 4 && plane_.readable()) {
    rgba_.data = plane_.readable();
    rgba_.col = plane_.colStride();
    rgba_.row = plane_.rowStride();
    rgba_.planeX = plane_.bounds().x();
    rgba_.planeY = plane_.bounds().y();
  }
}

float Sampler::fetch(int x, int y, int comp) const {
  if (box_.empty()) return 0.0f;
  if (x < box_.x() || x >= box_.r() || y < box_.y() || y >= box_.t()) {
    if (edges_ == eEdgeZero) return 0.0f;
    x = box_.clampx(x);
    y = box_.clampy(y);
  }
  const float* data = plane_.readable();
  return data ? data[plane_.offset(x, y, comp)] : 0.0f;
}

float Sampler::at(int x, int y, Channel z) const {
  load();
  int comp = plane_.chanNo(z);
  return comp < 0 ? 0.0f : fetch(x, y, comp);
}

void Sampler::at(int x, int y, Pixel& out) const {
  for (Channel z : out.channels) out[z] = at(x, y, z);
}

void Sampler::sample(float cx, float cy, float W, float H, Filter* filter, Pixel& out) {
  load();
  const Filter& f = filter ? *filter : *filter_;
  float sx = std::isfinite(W) ? std::max(1.0f, std::fabs(W)) : 1.0f;
  float sy = std::isfinite(H) ? std::max(1.0f, std::fabs(H)) : 1.0f;
  if (!std::isfinite(cx) || !std::isfinite(cy)) {
    out.erase();
    return;
  }
  if (rgba_.data && !f.impulse()) {
    prepare_table(f, scratch_);
    Rgba v;
    const bool done = four_by_four(scratch_, cx, cy, sx, sy, box_, rgba_.planeX, rgba_.planeY, rgba_.col,
                                   rgba_.row, rgba_.data, v) ||
                      other_taps(scratch_, cx, cy, sx, sy, box_, rgba_.planeX, rgba_.planeY, rgba_.col,
                                 rgba_.row, rgba_.data, v);
    if (done) {
      // The plane stays the one load() fetched, so only the wanted channels can differ from the map's.
      if (!scratch_.mapValid || !(scratch_.mapWanted == out.channels))
        prepare_channels(out.channels, plane_, scratch_);
      const auto& map = scratch_.channelMap;
      if (map.empty()) return;
      // The map is in channel order: making room for its last channel makes room for all of them.
      out[map.back().first] = 0.0f;
      float* values = out.array();
      if (scratch_.mapRun != Chan_Black) {
        std::memcpy(values + scratch_.mapRun, &v, sizeof v);
        return;
      }
      for (const auto& zc : map) values[zc.first] = zc.second >= 0 ? v[zc.second] : 0.0f;
      return;
    }
  }
  filter_sample(f, cx, cy, sx, sy, plane_, box_, edges_ == eEdgeZero, true, scratch_, out);
}

void Sampler::sample(const Vector2& center, const Vector2& dU, const Vector2& dV, Filter* filter,
                     Pixel& out) {
  float sx, sy;
  footprint(dU, dV, sx, sy);
  // The read of nearly every pixel of a warp, in the fewest steps: four taps on each axis inside the
  // box of an RGBA plane with the kernel table ready and the map of the previous read. It computes
  // what the general entry below computes for it, in the same order; anything else goes there.
  const Filter* f = filter ? filter : filter_;
  if (loaded_ && rgba_.data && f->type() == scratch_.tableType && !f->impulse() && scratch_.mapValid &&
      scratch_.mapRun != Chan_Black && scratch_.mapWanted == out.channels) {
    Rgba v;
    if (four_by_four(scratch_, center.x, center.y, sx, sy, box_, rgba_.planeX, rgba_.planeY, rgba_.col,
                     rgba_.row, rgba_.data, v)) {
      out[scratch_.channelMap.back().first] = 0.0f;
      std::memcpy(out.array() + scratch_.mapRun, &v, sizeof v);
      return;
    }
  }
  sample(center.x, center.y, sx, sy, filter, out);
}

void Iop::sample(float cx, float cy, float w, float h, Filter* f, Pixel& out) {
  validate(true);
  ChannelSet ch = out.channels;
  ch &= info_.channels();
  Box box = info_.box();
  if (box.empty() || ch.empty() || !std::isfinite(cx) || !std::isfinite(cy)) {
    out.erase();
    return;
  }
  ImagePlane p = fetch_for_sampling(this, box, ch, out.interestRatchet());
  Filter fallback;
  const Filter& filter = f ? *f : fallback;
  float sx = std::isfinite(w) ? std::max(1.0f, std::fabs(w)) : 1.0f;
  float sy = std::isfinite(h) ? std::max(1.0f, std::fabs(h)) : 1.0f;
  Sampler::Scratch scratch;
  filter_sample(filter, cx, cy, sx, sy, p, box, false, false, scratch, out);
}

void Iop::sample(const Vector2& center, const Vector2& dU, const Vector2& dV, Filter* f, Pixel& out) {
  float sx, sy;
  footprint(dU, dV, sx, sy);
  sample(center.x, center.y, sx, sy, f, out);
}

}  // namespace Image
}  // namespace DD
