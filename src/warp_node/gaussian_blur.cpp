#include "warp_node/gaussian_blur.h"

#include <algorithm>
#include <cmath>
#include <vector>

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

}  // namespace

torch::Tensor gaussian_blur_separable(const torch::Tensor& tensor, int64_t size, double sigma) {
  TORCH_CHECK(tensor.dim() == 4, "Expects [N, C, H, W]");
  torch::NoGradGuard noGrad;
  auto k1 = gaussian_kernel_1d(size, sigma, tensor);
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
