#pragma once

#include <map>
#include <vector>

#include "DDImage/ImagePlane.h"
#include "DDImage/InterestRatchet.h"

namespace DD {
namespace Image {

class Iop;

// Planes fetched by samplers that share a ratchet, per op.
struct InterestRatchet::Store {
  std::multimap<const Iop*, ImagePlane> planes;
};

}  // namespace Image
}  // namespace DD
