/*
 * Copies the matte's alpha from the host into a float tensor over the matte's own box, replaces
 * non-finite values and hands the result to align_matte, which fits it to the image's box.
 */
#include "matte_fill/fetch_matte.h"

#include <cstring>
#include <iostream>

#include "DDImage/ImagePlane.h"

namespace velloran {

using namespace DD::Image;

torch::Tensor fetchMatte(Iop& matte_input, const PixelBox& main_box, const torch::Device& device,
                         bool debug) {
  if (debug) std::cout << "Got a mask connected" << std::endl;
  const Box& box = matte_input.info().box();
  const PixelBox matte_box{box.x(), box.y(), box.r(), box.t()};
  if (debug)
    std::cout << "Mask format mask_fx: " << matte_box.x << ", mask_fy: " << matte_box.y
              << ", mask_fr: " << matte_box.r << ", mask_ft: " << matte_box.t << std::endl;
  const int64_t mw = matte_box.width(), mh = matte_box.height();
  TORCH_CHECK(mw >= 0 && mh >= 0, "fetchMatte: the matte's bounding box is inverted");

  torch::Tensor mask = torch::zeros({mw * mh}, torch::kFloat32);
  // An empty box skips the host fetch; the zero-element mask still goes through align_matte, which
  // fills the main box with zeros.
  if (mw > 0 && mh > 0) {
    ImagePlane plane(box, false, ChannelSet(Mask_Alpha), 1);
    matte_input.fetchPlane(plane);
    TORCH_CHECK(plane.readable() != nullptr, "fetchMatte: the matte input delivered no pixels");
    // The plane was requested as one unpacked channel over exactly this box, so its floats can be
    // copied in one block.
    std::memcpy(mask.data_ptr<float>(), plane.readable(), sizeof(float) * size_t(mw * mh));
  }
  if (debug) std::cout << "Filled the masking tensor with image data" << std::endl;
  mask.requires_grad_(false);
  mask = torch::nan_to_num(mask, 0.0, 1.0, 0.0).to(device).reshape({1, 1, mh, mw});
  if (debug) std::cout << "full tensor_mask sizes: " << mask.sizes() << std::endl;
  return align_matte(mask, main_box, matte_box, debug);
}

}  // namespace velloran
