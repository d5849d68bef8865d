/*
 * Fits a matte to the image's box and builds the MatteWork that the later fill stages share.
 * align_matte pads and crops on the pixel grid without resampling. prepareMatte first settles the
 * working size and border padding, because the flow fields and the matte must go through the same
 * resize and the same padding to stay aligned. The matte is then made binary and dilated, and is
 * kept in three forms: as fetched for the composite, binary, and dilated.
 */
#include "matte_fill/mask_preparation.h"

#include <algorithm>
#include <iostream>

namespace velloran {

namespace F = torch::nn::functional;

namespace {

// Interpolates the values only: flow vectors on a smaller grid keep their full-size pixel lengths.
torch::Tensor resize_bilinear(const torch::Tensor& x, int height, int width) {
  return F::interpolate(x, F::InterpolateFuncOptions()
                               .size(std::vector<int64_t>{height, width})
                               .mode(torch::kBilinear)
                               .align_corners(false));
}

// The mirror excludes the edge pixel, so the padded ring continues the field's gradient across the border.
torch::Tensor reflect_pad(const torch::Tensor& x, int pad) {
  return F::pad(x, F::PadFuncOptions({pad, pad, pad, pad}).mode(torch::kReflect));
}

// The data is read through a raw float pointer, so the tensor must be float32, and contiguous()
// puts the elements in row-major order first. The vector owns its copy.
std::vector<float> to_host_array(const torch::Tensor& x) {
  const torch::Tensor host = x.to(torch::kCPU).contiguous();
  const float* p = host.data_ptr<float>();
  return std::vector<float>(p, p + host.numel());
}

}  // namespace

torch::Tensor align_matte(const torch::Tensor& matte, const PixelBox& f, const PixelBox& m, bool debug) {
  TORCH_CHECK(matte.dim() == 4 && matte.size(2) == m.height() && matte.size(3) == m.width(),
              "align_matte: matte tensor ", matte.sizes(), " does not match its box ", m.width(), " x ",
              m.height());
  int padx = 0, narrowx = 0, pady = 0, narrowy = 0, padr = 0, narrowr = 0, padt = 0, narrowt = 0;
  auto log = [&](const char* what, char side, int main_value, int matte_value) {
    if (debug)
      std::cout << "Mask need " << what << " in " << side << ", main f" << side << ": " << main_value
                << ", and mask_f" << side << ": " << matte_value << std::endl;
  };
  // For each side at most one of padding and narrowing is non-zero. With a main box from 0 to 10
  // and a matte from 12 to 15, padx is 12 and narrowr is 5: the 3 columns grow to 15, and the crop
  // keeps the first 10, all zero.
  if (m.x > f.x) padx = m.x - f.x, log("padding", 'x', f.x, m.x);
  if (m.x < f.x) narrowx = f.x - m.x, log("narrowing", 'x', f.x, m.x);
  if (m.y > f.y) pady = m.y - f.y, log("padding", 'y', f.y, m.y);
  if (m.y < f.y) narrowy = f.y - m.y, log("narrowing", 'y', f.y, m.y);
  if (m.r < f.r) padr = f.r - m.r, log("padding", 'r', f.r, m.r);
  if (m.r > f.r) narrowr = m.r - f.r, log("narrowing", 'r', f.r, m.r);
  if (m.t < f.t) padt = f.t - m.t, log("padding", 't', f.t, m.t);
  if (m.t > f.t) narrowt = m.t - f.t, log("narrowing", 't', f.t, m.t);

  torch::Tensor out = matte;
  // Padding comes before cropping and the crop starts at the low side's narrowing, so every pair of boxes,
  // disjoint ones included, yields exactly the main box.
  if (padx || pady || padr || padt) {
    if (debug)
      std::cout << "Paddings, padx: " << padx << ", pady: " << pady << ", padr: " << padr
                << ", padt: " << padt << std::endl;
    // The pad list starts with the last dimension: columns low and high, then rows low and high.
    // Row 0 is the bottom of the box, so pady goes in front.
    out = torch::constant_pad_nd(out, {padx, padr, pady, padt}, 0.0);
  }
  if (narrowx || narrowr) {
    if (debug)
      std::cout << "Narrowings horizontal, narrowx: " << narrowx << ", narrowr: " << narrowr << std::endl;
    // The kept length is the main box's width, so narrowr only decides whether a crop is needed.
    out = out.narrow(3, narrowx, f.width());
  }
  if (narrowy || narrowt) {
    if (debug)
      std::cout << "Narrowings vertical, narrowy: " << narrowy << ", narrowt: " << narrowt << std::endl;
    out = out.narrow(2, narrowy, f.height());
  }
  if (debug) std::cout << "full tensor_mask sizes after padding/narrowing: " << out.sizes() << std::endl;
  return out;
}

// Adds the element to each 3 x 3 patch, takes the maximum and subtracts 1. Where the element is 1,
// the matte value comes through unchanged; where it is 0, a matte value of 1 gives only 0. This
// holds only for a matte of zeros and ones.
torch::Tensor dilate_once(const torch::Tensor& matte, const torch::Tensor& element) {
  const torch::Tensor k = element.reshape({1, 9, 1});
  const torch::Tensor padded = torch::constant_pad_nd(matte, {1, 1, 1, 1}, 0.0);
  const torch::Tensor patches = F::unfold(padded, F::UnfoldFuncOptions({3, 3}));  // [1, 9, h * w]
  return std::get<0>((patches + k).max(1)).reshape(matte.sizes()) - 1.0;
}

MatteWork prepareMatte(const MatteSettings& s, const torch::Tensor& tensor_mask, const torch::Tensor& forward,
                       const torch::Tensor& backward, const torch::Device& device) {
  TORCH_CHECK(tensor_mask.dim() == 4 && tensor_mask.size(0) == 1 && tensor_mask.size(1) == 1,
              "prepareMatte: tensor_mask must be [1, 1, H, W], got ", tensor_mask.sizes());
  const int H = int(tensor_mask.size(2)), W = int(tensor_mask.size(3));
  for (const torch::Tensor* acc : {&forward, &backward})
    TORCH_CHECK(!acc->defined() || acc->sizes() == torch::IntArrayRef({1, 2, H, W}),
                "prepareMatte: accumulator must be [1, 2, ", H, ", ", W, "], got ", acc->sizes());
  const bool debug = s.debug;
  MatteWork work;

  // The scale is held between 0.2 and 1, so the working size is never enlarged by the scale
  // itself, only by the rounding below.
  work.scale = float(std::min(1.0, std::max(0.2, double(s.matte_process_scale))));
  work.reformat_width = int(float(W) * work.scale);
  work.reformat_height = int(float(H) * work.scale);
  if (debug)
    std::cout << "reformat_height original: " << work.reformat_height
              << ", reformat_width original: " << work.reformat_width << std::endl;
  // Rounds each side up to a multiple of 4. At scale 1 a width of 1918 becomes 1920, and
  // `resampled` records that a resize is needed although the scale is 1.
  for (int* side : {&work.reformat_width, &work.reformat_height})
    if (*side % 4 > 0) {
      *side += 4 - *side % 4;
      work.resampled = true;
    }
  if (debug)
    std::cout << "reformat_height: " << work.reformat_height << ", reformat_width: " << work.reformat_width
              << std::endl;
  // Limits the padding to 0 to 200 and rounds it up to a multiple of 4, so 30 becomes 32. The
  // padded sides therefore remain multiples of 4.
  work.borderPad = s.matte_inpaint ? (std::min(200, std::max(0, s.matte_border_padding)) + 3) / 4 * 4 : 0;

  if (debug)
    std::cout << "Got mask input, with original tensor mask size: " << tensor_mask.sizes() << std::endl;
  work.fetchedMatte = tensor_mask.detach().clone();

  torch::Tensor ring = tensor_mask.detach().clone();
  // Clearing the interior through a view of the clone leaves a ring one pixel wide. In a frame
  // with a side of 2 or less every pixel belongs to the ring, so nothing is cleared.
  if (H > 2 && W > 2) ring.narrow(2, 1, H - 2).narrow(3, 1, W - 2).zero_();
  const float border_sum = ring.sum().item<float>();
  if (debug) std::cout << "Border sum: " << border_sum << std::endl;
  work.touchesBorder = border_sum > 0;
  if (!work.touchesBorder) work.borderPad = 0;
  // A reflection pad must be smaller than the side it mirrors; small frames (under about 94 px at the default
  // scale and padding) get the largest multiple of 4 that still fits.
  work.borderPad =
      std::min(work.borderPad, (std::min(work.reformat_width, work.reformat_height) - 1) / 4 * 4);
  work.paddedWidth = work.reformat_width + 2 * work.borderPad;
  work.paddedHeight = work.reformat_height + 2 * work.borderPad;

  const bool resample = work.scale < 1.0f || work.resampled;
  const bool pad = s.matte_inpaint && work.touchesBorder;
  auto to_working_size = [&](const torch::Tensor& x) {
    return resample ? resize_bilinear(x, work.reformat_height, work.reformat_width) : x;
  };

  const char* names[2] = {"tensor_image_comp_forward", "tensor_image_comp_backward"};
  const torch::Tensor* accumulators[2] = {&forward, &backward};
  torch::Tensor* works[2] = {&work.forwardWork, &work.backwardWork};
  for (int d = 0; d < 2; ++d) {
    if (!accumulators[d]->defined()) continue;
    // The working fields end up on the CPU as [2, paddedHeight, paddedWidth] in storage of their
    // own. The accumulators must stay unchanged here, since compositeMatte still blends against
    // their old vectors.
    torch::Tensor field = to_working_size(accumulators[d]->detach().to(device).clone());
    if (debug) std::cout << "Reformatted " << names[d] << "_reformat, size: " << field.sizes() << std::endl;
    if (pad) {
      field = reflect_pad(field, work.borderPad);
      if (debug)
        std::cout << "Reformatted " << names[d] << "_reformat with padding, size: " << field.sizes()
                  << std::endl;
    }
    *works[d] = field.to(torch::kCPU).squeeze(0).contiguous().clone();
  }

  torch::Tensor matte = to_working_size(tensor_mask.detach().to(device).clone());
  if (debug) std::cout << "Reformatted tensor mask size: " << matte.sizes() << std::endl;
  if (pad) {
    matte = reflect_pad(matte, work.borderPad);
    if (debug) std::cout << "Reformatted tensor_mask with padding, size: " << matte.sizes() << std::endl;
  }

  const auto opts = torch::TensorOptions().dtype(torch::kFloat32).device(device);
  // Any coverage above 0 counts in full, so soft edges, including those made by the resize, belong
  // to the area to fill. The soft values survive in fetchedMatte.
  matte = torch::where(matte > 0, torch::ones(matte.sizes(), opts), torch::zeros(matte.sizes(), opts));
  work.binaryMatte = to_host_array(matte);
  if (debug) std::cout << "Made the tensor mask binary" << std::endl;

  const torch::Tensor element =
      torch::tensor({0.f, 0.f, 0.f, 1.f, 1.f, 1.f, 0.f, 0.f, 0.f}, opts).reshape({3, 3});
  if (debug) std::cout << "Creating structural element for dilation, sizes: " << element.sizes() << std::endl;
  // Two passes of a row element, the second on the matte turned a quarter, give a square dilation.
  // Beyond the longer side every further pass leaves the matte unchanged, so larger knob values stop there.
  const int passes = std::min(s.matte_dilation, std::max(work.paddedWidth, work.paddedHeight));
  // A dilation setting of 0 or less runs no pass and leaves the dilated matte equal to the binary
  // one.
  for (int i = 0; i < passes; ++i) matte = dilate_once(matte, element);
  // After the quarter turn the row element spreads along the original columns. Three passes each
  // way turn a single pixel into a 7 x 7 square.
  matte = matte.transpose(-2, -1).flip({-1});
  for (int i = 0; i < passes; ++i) matte = dilate_once(matte, element);
  // Undoes the turn in reverse order, flip before transpose, so the matte lines up with the fields
  // again.
  matte = matte.flip({-1}).transpose(-2, -1).contiguous();
  if (debug) std::cout << "Done dilating the mask" << std::endl;
  work.workMatte = matte;
  work.dilatedMatte = to_host_array(matte);
  return work;
}

}  // namespace velloran
