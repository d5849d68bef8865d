/*
 * Prepares a frame for the network in separate steps: choose the processing size, resample, apply
 * exposure and gamma, then encode with the chosen curve. The size record carries both the
 * requested scale and the ratios really reached after truncation. A frame too small, an unusable
 * gamma or a non-finite pixel ends in std::invalid_argument with a readable message.
 */
#include "flow_node/preprocess.h"

#include <torch/nn/functional/upsampling.h>

#include <cmath>
#include <sstream>
#include <stdexcept>

#include "flow_node/patch_grid.h"

namespace velloran {

ProcessingSize process_size(int width, int height, double process_scale) {
  ProcessingSize size;
  size.scale = clamp_process_scale(process_scale);
  size.W = width;
  size.H = height;
  size.Ws = static_cast<int>(static_cast<float>(width) * size.scale);
  size.Hs = static_cast<int>(static_cast<float>(height) * size.scale);
  if (size.Ws < 1 || size.Hs < 1) {
    std::ostringstream text;
    text << "a " << width << " x " << height << " frame has no pixels at process scale " << size.scale;
    throw std::invalid_argument(text.str());
  }
  // Truncation makes the real ratio differ from `scale`: a width of 1921 at 0.5 gives 960 pixels
  // and a ratio of about 0.49974.
  size.sx = static_cast<float>(size.Ws) / static_cast<float>(width);
  size.sy = static_cast<float>(size.Hs) / static_cast<float>(height);
  return size;
}

torch::Tensor resample_to_process_size(const torch::Tensor& image, const ProcessingSize& size) {
  // The result then shares storage with the input, so a later in-place exposure step also changes
  // the caller's image.
  if (size.scale == 1.0f) return image;
  namespace F = torch::nn::functional;
  return F::interpolate(image, F::InterpolateFuncOptions()
                                   .size(std::vector<int64_t>{size.Hs, size.Ws})
                                   .mode(torch::kBicubic)
                                   .align_corners(false));
}

void apply_exposure_gamma(torch::Tensor& image, double exposure, double gamma) {
  if (!std::isfinite(gamma) || gamma <= 0.0) {
    std::ostringstream text;
    text << "pre gamma must be a positive number, got " << gamma;
    throw std::invalid_argument(text.str());
  }
  if (exposure != 1.0) image.mul_(exposure);
  if (gamma != 1.0) {
    const double exponent = 1.0 / gamma;
    // The sign is taken out first because a fractional power of a negative number is NaN: -4 at
    // gamma 2 becomes -2. This assigns a new tensor to the caller's handle, unlike the exposure
    // step, which writes into the existing storage.
    image = torch::sign(image) * torch::abs(image).pow(exponent);
  }
}

torch::Tensor apply_working_colorspace(const torch::Tensor& image, int colorspace) {
  switch (static_cast<WorkingColorspace>(colorspace)) {
    case WorkingColorspace::logarithmic:
      return torch::where(image > 0.010591, 0.24719 * torch::log10(5.555556 * image + 0.052272) + 0.385537,
                          5.367655 * image + 0.092809);
    case WorkingColorspace::srgb:
      // Both branches are computed for every pixel, and the NaN that the power gives for negative
      // values is dropped because those pixels take the linear branch.
      return torch::where(image < 0.0031308, 12.92 * image, 1.055 * image.pow(0.4166666666666667) - 0.055);
    default:
      return image;
  }
}

void check_finite_pixels(const torch::Tensor& image, int width, int height, int box_x, int box_y,
                         const char* what) {
  // One pass for the clean frame every render sees; the position and count only when there is a fault.
  if (torch::isfinite(image).all().item<bool>()) return;
  const torch::Tensor bad = torch::isfinite(image.reshape({-1})).logical_not_();
  const int64_t count = bad.sum().item<int64_t>();
  // The planes are R, G, B one after another: the flat index folds back to a pixel of the frame.
  const int64_t first = bad.nonzero()[0][0].item<int64_t>();
  const int64_t plane = static_cast<int64_t>(width) * height;
  // For a 10 x 5 frame a plane has 50 values: flat index 73 folds to 23, which is x = 3, y = 2.
  const int64_t in_plane = plane > 0 ? first % plane : 0;
  std::ostringstream text;
  text << what << " has non-finite pixels at " << box_x + in_plane % std::max(width, 1) << ", "
       << box_y + in_plane / std::max(width, 1) << " (NaN or infinity; " << count << " value"
       << (count == 1 ? "" : "s") << " in all)";
  throw std::invalid_argument(text.str());
}

}  // namespace velloran
