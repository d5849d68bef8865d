/*
 * Samples an image at STMap positions through grid_sample, and adds or drops an alpha plane to fit
 * the output. The two functions are independent and keep no state.
 */
#include "warp_node/warp_apply.h"

namespace velloran {

namespace F = torch::nn::functional;

torch::Tensor warp_with_stmap(const torch::Tensor& image, const torch::Tensor& stmap, int bx, int by, int fw,
                              int fh) {
  TORCH_CHECK(image.dim() == 4, "tensor_image must be [N, C, H, W]");
  torch::NoGradGuard noGrad;
  const int64_t Hi = image.size(2), Wi = image.size(3);
  // Pixel centres lie at half positions: with fw 100 and bx 4, s = 0.105 gives 10.5 - 0.5 - 4 =
  // column 6.
  auto x = stmap.select(1, 0) * static_cast<float>(fw) - 0.5f - static_cast<float>(bx);
  auto y = stmap.select(1, 1) * static_cast<float>(fh) - 0.5f - static_cast<float>(by);
  // With aligned corners, column 0 maps to -1 and column Wi - 1 to 1.
  auto gx = 2.0f * x / static_cast<float>(Wi - 1) - 1.0f;
  auto gy = 2.0f * y / static_cast<float>(Hi - 1) - 1.0f;
  auto grid = torch::stack({gx, gy}, -1).to(image.device(), image.scalar_type());
  return F::grid_sample(
      image, grid,
      F::GridSampleFuncOptions().mode(torch::kBilinear).padding_mode(torch::kBorder).align_corners(true));
}

torch::Tensor fit_channels(const torch::Tensor& result, int planeChannels) {
  // The alpha plane is only made when it is needed: a frame-sized fill otherwise thrown away.
  if (result.size(1) == 3 && planeChannels == 4)
    return torch::cat(
        {result, torch::ones({result.size(0), 1, result.size(2), result.size(3)}, result.options())}, 1);
  // A view that shares memory with `result`, not a copy.
  if (result.size(1) == 4 && planeChannels == 3) return result.narrow(1, 0, 3);
  return result;
}

}  // namespace velloran
