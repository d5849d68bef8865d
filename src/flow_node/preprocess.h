#pragma once
// Preparing the fetched frames for the flow network: process-scale resampling, exposure, gamma and the
// working colour space. All functions work on image tensors [1, 3, H, W] (R, G, B planes, rows in host
// order) on any device.

#include <torch/types.h>

#include "plugin_frame/processing_size.h"

namespace velloran {

enum class WorkingColorspace { logarithmic = 0, srgb = 1, raw = 2 };

// Processing size of a W x H frame: scale = the knob clamped to [0.25, 2.0], Ws = trunc(W * scale) and
// Hs = trunc(H * scale) in single precision. Throws when the frame is too small to give at least one
// processing pixel per axis.
ProcessingSize process_size(int width, int height, double process_scale);

// Resamples [1, 3, H, W] to [1, 3, Hp, Wp] (bicubic, align_corners false); returns the input unchanged
// when the scale is exactly 1.
torch::Tensor resample_to_process_size(const torch::Tensor& image, const ProcessingSize& size);

// x * exposure (skipped at 1), then sign(x) * |x|^(1 / gamma) (skipped at 1), in place. Throws when gamma
// is not a positive finite number, since the curve is undefined there.
void apply_exposure_gamma(torch::Tensor& image, double exposure, double gamma);

// The working colour space curve by the `colorspace` knob: ARRI LogC (EI 800) encoding, the sRGB
// encoding (exponent 1 / 2.4), or none. Values outside a curve's natural domain pass through its linear
// segment.
torch::Tensor apply_working_colorspace(const torch::Tensor& image, int colorspace);

// Throws when the R, G, B planes in `image` (W * H * 3 floats or [1, 3, H, W], rows bottom-up) hold a NaN or
// infinite value. The message names the frame (`what`) and the first such pixel in the host's coordinates,
// (`box_x`, `box_y`) being the frame's lower-left corner, as "non-finite pixels at x, y".
void check_finite_pixels(const torch::Tensor& image, int width, int height, int box_x, int box_y,
                         const char* what);

}  // namespace velloran
