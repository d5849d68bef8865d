/*
 * Blurs [N, C, H, W] tensors with a normalised Gaussian, run as a horizontal and then a vertical
 * depthwise convolution over edge-replicated padding, so height and width stay unchanged. The
 * radius entry point derives sigma and kernel size from one number and passes both to the
 * separable blur, which builds its kernel in the tensor's own type and on its device.
 */
#include "VelloranWarp/gaussian_blur.h"

#include <algorithm>
#include <cmath>

namespace velloran {

namespace F = torch::nn::functional;

// Reaches three sigmas to each side: radius 2 gives 2 * 6 + 1 = 13 taps. The cap of 91 is odd as
// well, so the result passes the kernel's parity check.
int gaussianKernelSize(double radius) {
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

torch::Tensor gaussian_blur_separable(const torch::Tensor& tensor, int64_t size, double sigma) {
  TORCH_CHECK(tensor.dim() == 4, "Expects [N, C, H, W]");
  torch::NoGradGuard noGrad;
  const int64_t c = tensor.size(1);
  const int64_t half = size / 2;
  auto k1 = gaussian_kernel_1d(size, sigma, tensor);
  auto horizontal = F::pad(tensor, F::PadFuncOptions({half, half, 0, 0}).mode(torch::kReplicate));
  horizontal = F::conv2d(horizontal, k1.view({1, 1, 1, size}).expand({c, 1, 1, size}).contiguous(),
                         F::Conv2dFuncOptions().groups(c));
  auto vertical = F::pad(horizontal, F::PadFuncOptions({0, 0, half, half}).mode(torch::kReplicate));
  return F::conv2d(vertical, k1.view({1, 1, size, 1}).expand({c, 1, size, 1}).contiguous(),
                   F::Conv2dFuncOptions().groups(c));
}

torch::Tensor gaussianBlurRadius(const torch::Tensor& tensor, double radius) {
  // Hands back the input's own storage here, not a copy.
  if (radius <= 0) return tensor;
  const double sigma = std::max(static_cast<float>(radius), 0.1f);
  return gaussian_blur_separable(tensor, gaussianKernelSize(radius), sigma);
}

}  // namespace velloran
