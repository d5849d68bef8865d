// Separable Gaussian blur used on vector stacks, STMaps and the hybrid split mask.
#pragma once

#include <torch/torch.h>

namespace velloran {

// Kernel size for a blur radius: sigma = max(r, 0.1), size = 2 * ceil(3 * sigma) + 1, capped at 91.
int gaussian_kernel_size(double radius);

// Normalised 1-D Gaussian of odd `size` over x = -(size/2) .. size/2, in `like`'s dtype and device.
torch::Tensor gaussian_kernel_1d(int64_t size, double sigma, const torch::Tensor& like);

// Blurs every channel of every batch entry of a [N, C, H, W] tensor independently, edges replicated.
torch::Tensor gaussian_blur_separable(const torch::Tensor& tensor, int64_t size, double sigma);

// r <= 0 returns the tensor unchanged; otherwise the blur of gaussian_kernel_size(r) taps.
torch::Tensor gaussianBlurRadius(const torch::Tensor& tensor, double radius);

}  // namespace velloran
