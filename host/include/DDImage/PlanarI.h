// Planar rendering interface: how an op wants its output planes laid out and cut into stripes.
#pragma once

#include <cstddef>
#include <set>

#include "DDImage/Box.h"
#include "DDImage/ChannelSet.h"

namespace DD {
namespace Image {

class PlanarI {
 public:
  enum PackedPreference { ePackedPreferenceNone, ePackedPreferencePacked, ePackedPreferenceUnpacked };
  typedef ChannelSet PlaneID;
  typedef std::set<PlaneID> PlaneSet;

  virtual ~PlanarI() = default;
  virtual PackedPreference packedPreference() const = 0;
  virtual size_t getStripeCount() const = 0;
  virtual Box getStripeBox(int idx) const = 0;
  virtual size_t rowToStripeIndex(int y) const = 0;
};

}  // namespace Image
}  // namespace DD
