// Shape of an image plane: box, channels, component count and layout.
#pragma once

#include "DDImage/Box.h"
#include "DDImage/ChannelSet.h"

namespace DD {
namespace Image {

class ImagePlaneDescriptor {
 public:
  ImagePlaneDescriptor() : packed_(false), ncomps_(0) {}
  // `packed`: components of a pixel next to each other (interleaved); otherwise one whole
  // channel after the other. nComps must be at least the number of channels.
  ImagePlaneDescriptor(const Box& bounds, bool packed, const ChannelSet& mask, int nComps)
      : bounds_(bounds), packed_(packed), channels_(mask), ncomps_(nComps) {}

  const Box& bounds() const { return bounds_; }
  const ChannelSet& channels() const { return channels_; }
  bool packed() const { return packed_; }
  int nComps() const { return ncomps_; }
  bool intersects(const ImagePlaneDescriptor& o) const { return bounds_.intersects(o.bounds_); }
  bool intersects(int y, int t) const { return y < bounds_.t() && bounds_.y() < t; }
  bool operator==(const ImagePlaneDescriptor& o) const {
    return bounds_ == o.bounds_ && packed_ == o.packed_ && channels_ == o.channels_ && ncomps_ == o.ncomps_;
  }

 protected:
  Box bounds_;
  bool packed_;
  ChannelSet channels_;
  int ncomps_;
};

}  // namespace Image
}  // namespace DD
