// PlanarIop: an Iop rendered a plane at a time through renderStripe().
//
// How the host cuts a fetch into renderStripe calls: the requested channels are grouped into
// planes (planeOf(): "rgba", the four-channel "motion" plane, or one other layer). With
// renderFullPlanes() true each call gets all channels of its plane, otherwise only the requested
// channels of that plane; with useStripes() false each call covers the whole requested box.
// The plane handed over has the layout packedPreference() asks for (None: the layout of the plane
// being fetched), is allocated and zero-filled; what the op leaves in it is the result.
#pragma once

#include "DDImage/ImagePlane.h"
#include "DDImage/Iop.h"
#include "DDImage/PlanarI.h"
#include "DDImage/RequestData.h"
#include "DDImage/RequestOutput.h"

namespace DD {
namespace Image {

class PlanarIop : public Iop, public PlanarI {
 public:
  explicit PlanarIop(Node* node);

  // Non-recursive request hook: add the upstream requests this op needs to render `box` of
  // `channels`. Default: the same box and channels from input 0.
  virtual void getRequests(const Box& box, const ChannelSet& channels, int count,
                           RequestOutput& reqData) const;
  virtual void renderStripe(ImagePlane& plane) = 0;
  virtual bool useStripes() const { return false; }
  virtual size_t stripeHeight() const { return 64; }
  virtual bool renderFullPlanes() const { return false; }
  PackedPreference packedPreference() const override { return ePackedPreferenceNone; }
  size_t getStripeCount() const override;
  Box getStripeBox(int idx) const override;
  size_t rowToStripeIndex(int y) const override;

 protected:
  void _open() override {}
  void _request(int x, int y, int r, int t, ChannelMask channels, int count) override;
  void engine(int y, int x, int r, ChannelMask m, Row& row) override;
  void doFetchPlane(ImagePlane& plane) override;
};

}  // namespace Image
}  // namespace DD
