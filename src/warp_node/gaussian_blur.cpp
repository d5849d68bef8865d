#include "warp_node/gaussian_blur.h"

#include <ATen/Parallel.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "warp_node/float4.h"

namespace velloran {

namespace F = torch::nn::functional;

int gaussian_kernel_size(double radius) {
  const float sigma = std::max(static_cast<float>(radius), 0.1f);
  const int size = 2 * static_cast<int>(std::ceil(3.0 * static_cast<double>(sigma))) + 1;
  return std::min(size, 91);
}

torch::Tensor gaussian_kernel_1d(int64_t size, double sigma, const torch::Tensor& like) {
  TORCH_CHECK(size % 2 == 1, "kernel_size must be odd");
  auto opts = torch::TensorOptions().dtype(like.scalar_type()).device(like.device());
  auto x = torch::arange(-(size / 2), size / 2 + 1, opts);
  auto g = torch::exp(-0.5 * (x / sigma).pow(2));
  return g / g.sum();
}

namespace {

// One pass of the separable blur along `dim` (2 = rows, 3 = columns): edges replicated, then a
// weighted sum of `size` shifted views. Depthwise conv2d with a [C, 1, 1, size] weight is 10-50x
// slower than this on the CPU build of the tensor library, while the sum is the same arithmetic
// (one multiply-add per tap, taps in kernel order) and runs on any device.
torch::Tensor blurPass(const torch::Tensor& tensor, const torch::Tensor& k1, int64_t dim) {
  const int64_t size = k1.size(0), half = size / 2, n = tensor.size(dim);
  const std::vector<int64_t> pad =
      dim == 3 ? std::vector<int64_t>{half, half, 0, 0} : std::vector<int64_t>{0, 0, half, half};
  auto padded = F::pad(tensor, F::PadFuncOptions(pad).mode(torch::kReplicate));
  auto weights = k1.to(torch::kCPU, torch::kDouble);
  const double* w = weights.data_ptr<double>();
  auto out = padded.narrow(dim, 0, n) * w[0];
  for (int64_t i = 1; i < size; ++i) out.add_(padded.narrow(dim, i, n), w[i]);
  return out;
}

// o[x] = sum over t of taps[t][x] * k[t], the terms added in kernel order. Sixteen outputs at a time stay
// in registers through all taps, so each tap costs a load and a multiply-add instead of also reading and
// writing the output back; every output's sum is the same operations in the same order as one pass per
// tap, so the values are those of the plain loop.
void weighted_sum(const float* const* taps, const float* k, int64_t size, int64_t w, float* __restrict o) {
  int64_t x = 0;
  for (; x + 16 <= w; x += 16) {
    const Float4 k0 = Float4{} + k[0];
    Float4 a0 = load4(taps[0] + x) * k0, a1 = load4(taps[0] + x + 4) * k0;
    Float4 a2 = load4(taps[0] + x + 8) * k0, a3 = load4(taps[0] + x + 12) * k0;
    for (int64_t t = 1; t < size; ++t) {
      const Float4 kt = Float4{} + k[t];
      const float* p = taps[t] + x;
      a0 += load4(p) * kt;
      a1 += load4(p + 4) * kt;
      a2 += load4(p + 8) * kt;
      a3 += load4(p + 12) * kt;
    }
    store4(o + x, a0);
    store4(o + x + 4, a1);
    store4(o + x + 8, a2);
    store4(o + x + 12, a3);
  }
  for (; x < w; ++x) {
    float a = taps[0][x] * k[0];
    for (int64_t t = 1; t < size; ++t) a += taps[t][x] * k[t];
    o[x] = a;
  }
}

// Both passes over float32 planes on the CPU, in row blocks on libtorch's threads: the same taps in
// the same order as blurPass, without its padded copies and the read-modify-write of the whole output
// per tap (13 passes over a 16 MB STMap for the default radius of 2).
torch::Tensor blur_cpu_float(const torch::Tensor& tensor, const torch::Tensor& k1) {
  const auto in = tensor.contiguous();
  const int64_t planes = in.size(0) * in.size(1), h = in.size(2), w = in.size(3);
  const auto weights = k1.to(torch::kCPU, torch::kFloat32).contiguous();
  const float* k = weights.data_ptr<float>();
  const int64_t size = weights.size(0), half = size / 2;
  auto across = torch::empty_like(in);
  auto out = torch::empty_like(in);
  const float* src = in.data_ptr<float>();
  float* mid = across.data_ptr<float>();
  float* dst = out.data_ptr<float>();
  const int64_t grain = std::max<int64_t>(1, 16384 / std::max<int64_t>(w, 1));
  // Horizontal: each row is copied once with its edge pixels repeated, then the taps run along it.
  at::parallel_for(0, planes * h, grain, [&](int64_t begin, int64_t end) {
    std::vector<float> padded(static_cast<size_t>(w + 2 * half));
    std::vector<const float*> tap_rows(static_cast<size_t>(size));
    for (int64_t r = begin; r < end; ++r) {
      const float* row = src + r * w;
      float* o = mid + r * w;
      for (int64_t i = 0; i < half; ++i) {
        padded[static_cast<size_t>(i)] = row[0];
        padded[static_cast<size_t>(w + half + i)] = row[w - 1];
      }
      std::copy(row, row + w, padded.begin() + half);
      const float* p = padded.data();
      for (int64_t t = 0; t < size; ++t) tap_rows[static_cast<size_t>(t)] = p + t;
      weighted_sum(tap_rows.data(), k, size, w, o);
    }
  });
  // Vertical: the rows above and below the edge are the edge row.
  at::parallel_for(0, planes * h, grain, [&](int64_t begin, int64_t end) {
    std::vector<const float*> rows(static_cast<size_t>(size));
    for (int64_t r = begin; r < end; ++r) {
      const int64_t plane = r / h, y = r % h;
      const float* base = mid + plane * h * w;
      for (int64_t t = 0; t < size; ++t)
        rows[static_cast<size_t>(t)] = base + std::min(std::max(y + t - half, int64_t{0}), h - 1) * w;
      weighted_sum(rows.data(), k, size, w, dst + r * w);
    }
  });
  return out;
}

}  // namespace

torch::Tensor gaussian_blur_separable(const torch::Tensor& tensor, int64_t size, double sigma) {
  TORCH_CHECK(tensor.dim() == 4, "Expects [N, C, H, W]");
  torch::NoGradGuard noGrad;
  auto k1 = gaussian_kernel_1d(size, sigma, tensor);
  if (tensor.device().is_cpu() && tensor.scalar_type() == torch::kFloat32 && tensor.numel() > 0)
    return blur_cpu_float(tensor, k1);
  // Half tensors accumulate in float, as a half convolution would.
  if (tensor.scalar_type() == torch::kHalf)
    return blurPass(blurPass(tensor.to(torch::kFloat32), k1, 3), k1, 2).to(torch::kHalf);
  return blurPass(blurPass(tensor, k1, 3), k1, 2);
}

torch::Tensor gaussianBlurRadius(const torch::Tensor& tensor, double radius) {
  if (radius <= 0) return tensor;
  const double sigma = std::max(static_cast<float>(radius), 0.1f);
  return gaussian_blur_separable(tensor, gaussian_kernel_size(radius), sigma);
}

}  // namespace velloran
