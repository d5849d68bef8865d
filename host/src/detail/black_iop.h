// The host's black image: what an unconnected image input delivers.
#pragma once

#include "DDImage/PlanarIop.h"

namespace vhost {
namespace detail {

class BlackIop : public DD::Image::PlanarIop {
 public:
  BlackIop() : PlanarIop(nullptr) { inputs(0); }
  const char* Class() const override { return "Black"; }
  const char* node_help() const override { return "Black image of the project format."; }
  void _validate(bool) override;
  void renderStripe(DD::Image::ImagePlane& plane) override { plane.clear(); }
};

// A black op for callers that ask for an input an op does not have.
DD::Image::Iop& null_iop();

}  // namespace detail
}  // namespace vhost
