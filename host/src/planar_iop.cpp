// PlanarIop: requests through getRequests, rendering through renderStripe of whole planes.
#include "DDImage/PlanarIop.h"

#include <exception>

#include "DDImage/Row.h"
#include "detail/black_iop.h"
#include "detail/state.h"

namespace DD {
namespace Image {

using vhost::detail::EngineState;
using vhost::detail::OpAccess;

PlanarIop::PlanarIop(Node* node) : Iop(node) {}

void PlanarIop::getRequests(const Box& box, const ChannelSet& channels, int count,
                            RequestOutput& reqData) const {
  Iop* in = input(0);
  if (in) reqData.request(in, box, channels, count);
}

void PlanarIop::_request(int x, int y, int r, int t, ChannelMask channels, int count) {
  RequestOutput out;
  getRequests(Box(x, y, r, t), channels, count, out);
  out.doRequest();
}

void PlanarIop::engine(int y, int x, int r, ChannelMask m, Row& row) {
  get(y, x, r, m, row);
}

size_t PlanarIop::getStripeCount() const {
  if (!useStripes()) return 1;
  size_t sh = stripeHeight() ? stripeHeight() : 1;
  return (size_t(info_.h() > 0 ? info_.h() : 0) + sh - 1) / sh;
}

Box PlanarIop::getStripeBox(int idx) const {
  if (!useStripes()) return info_.box();
  int sh = int(stripeHeight() ? stripeHeight() : 1);
  Box b(info_.x(), info_.y() + idx * sh, info_.r(), info_.y() + (idx + 1) * sh);
  b.intersect(info_.box());
  return b;
}

size_t PlanarIop::rowToStripeIndex(int y) const {
  if (!useStripes()) return 0;
  int sh = int(stripeHeight() ? stripeHeight() : 1);
  return size_t((y - info_.y()) / sh);
}

void PlanarIop::doFetchPlane(ImagePlane& plane) {
  EngineState* e = OpAccess::engine_of(*this);
  // An op without a preference renders in the layout it is asked for: a layout of its own would cost a
  // second frame-sized buffer and a converting copy on every fetch.
  const PackedPreference preference = packedPreference();
  const bool packed =
      preference == ePackedPreferenceNone ? plane.packed() : preference == ePackedPreferencePacked;
  ChannelSet remaining = plane.channels();
  while (!remaining.empty() && !aborted()) {
    ChannelSet group = planeOf(remaining.first());
    ChannelSet chans = group;
    if (!renderFullPlanes()) chans &= plane.channels();
    remaining -= group;
    ImagePlane sub;
    if (!e || !e->cache.find(hash().value(), outputContext(), plane.bounds(), chans, sub)) {
      // One group in the plane's own layout, in one stripe: rendered into the plane itself, without a
      // second frame-sized buffer and a copy.
      if (!useStripes() && chans == plane.channels() && packed == plane.packed() &&
          int(chans.size()) == plane.nComps()) {
        plane.makeWritable();
        renderStripe(plane);
        if (e) ++e->render_count;
        if (aborted() || hasError()) return;
        if (e) e->cache.put(hash().value(), outputContext(), plane);
        return;
      }
      sub = ImagePlane(plane.bounds(), packed, chans);
      sub.makeWritable();
      if (!useStripes()) {
        renderStripe(sub);
        if (e) ++e->render_count;
      } else {
        int sh = int(stripeHeight() ? stripeHeight() : 1);
        const Box& b = plane.bounds();
        for (int y = b.y(); y < b.t() && !aborted(); y += sh) {
          ImagePlane stripe(Box(b.x(), y, b.r(), std::min(b.t(), y + sh)), packed, chans);
          stripe.makeWritable();
          renderStripe(stripe);
          if (e) ++e->render_count;
          sub.copyIntersectionFrom(stripe, true);
        }
      }
      if (aborted() || hasError()) return;
      if (e) e->cache.put(hash().value(), outputContext(), sub);
    }
    plane.copyIntersectionFrom(sub, true);
  }
}

void RequestOutput::doRequest() const {
  for (const RequestData& d : data_) d.getOp()->request(d.getBox(), d.getChannels(), d.getCount());
}

}  // namespace Image
}  // namespace DD

namespace vhost {
namespace detail {

void BlackIop::_validate(bool) {
  EngineState* e = OpAccess::engine_of(*this);
  DD::Image::Format f = e ? e->root_format : DD::Image::Format(256, 256);
  info_ = DD::Image::IopInfo();
  info_.format(f);
  info_.full_size_format(f);
  info_.setBox(f);
  info_.channels(DD::Image::Mask_RGBA);
  if (e) info_.setFirstLastFrame(e->first_frame, e->last_frame);
}

DD::Image::Iop& null_iop() {
  static BlackIop* black = new BlackIop;
  return *black;
}

}  // namespace detail
}  // namespace vhost
