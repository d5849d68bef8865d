#include "matte_fill/fetch_matte.h"

#include <cstring>
#include <iostream>

#include "DDImage/ImagePlane.h"

namespace velloran {

using namespace DD::Image;

torch::Tensor fetchMatte(Iop& matteInput, const PixelBox& mainBox, const torch::Device& device, bool debug) {
  if (debug) std::cout << "Got a mask connected" << std::endl;
  const Box& box = matteInput.info().box();
  const PixelBox matteBox{box.x(), box.y(), box.r(), box.t()};
  if (debug)
    std::cout << "Mask format mask_fx: " << matteBox.x << ", mask_fy: " << matteBox.y
              << ", mask_fr: " << matteBox.r << ", mask_ft: " << matteBox.t << std::endl;
  const int64_t mw = matteBox.width(), mh = matteBox.height();
  TORCH_CHECK(mw >= 0 && mh >= 0, "fetchMatte: the matte's bounding box is inverted");

  torch::Tensor mask = torch::zeros({mw * mh}, torch::kFloat32);
  if (mw > 0 && mh > 0) {
    ImagePlane plane(box, false, ChannelSet(Mask_Alpha), 1);
    matteInput.fetchPlane(plane);
    TORCH_CHECK(plane.readable() != nullptr, "fetchMatte: the matte input delivered no pixels");
    std::memcpy(mask.data_ptr<float>(), plane.readable(), sizeof(float) * size_t(mw * mh));
  }
  if (debug) std::cout << "Filled the masking tensor with image data" << std::endl;
  mask.requires_grad_(false);
  mask = torch::nan_to_num(mask, 0.0, 1.0, 0.0).to(device).reshape({1, 1, mh, mw});
  if (debug) std::cout << "full tensor_mask sizes: " << mask.sizes() << std::endl;
  return alignMatte(mask, mainBox, matteBox, debug);
}

}  // namespace velloran
