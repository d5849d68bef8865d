// The warp node's traffic with host planes: vector pairs read from the input-0 splits into tensors,
// and results written into the output plane.
#pragma once

#include <torch/torch.h>

#include <vector>

#include "DDImage/Box.h"
#include "DDImage/ImagePlane.h"
#include "DDImage/Iop.h"
#include "warp_node/stack_types.h"

namespace velloran {

// Reads vector pairs from the input-0 splits of `node` over `box`, one unpacked plane per pair,
// into page-locked memory when `pinned`. Pairs the host has no plane or channel for read as zero;
// non-finite values throw UserError naming the frame.
class HostVectorSource : public VectorSource {
 public:
  // `buffer` is reused for the pairs of a fetch when nothing else holds it (the caller keeps it between
  // renders, so that fetches write into memory already faulted in).
  HostVectorSource(DD::Image::Iop& node, const DD::Image::Box& box, bool pinned, torch::Tensor& buffer)
      : node_(node), box_(box), pinned_(pinned), buffer_(buffer) {}

  torch::Tensor fetch(const std::vector<FetchItem>& items) override;

 private:
  DD::Image::Iop& node_;
  DD::Image::Box box_;
  bool pinned_;
  torch::Tensor& buffer_;
};

// Copies [1, C, H, W] (C = R, G, B[, A]) over `box` into the plane, within the plane's box.
void write_plane(DD::Image::ImagePlane& plane, const torch::Tensor& out, const DD::Image::Box& box);

}  // namespace velloran
