// Iop: an op that produces an image.
#pragma once

#include "DDImage/Box.h"
#include "DDImage/ChannelSet.h"
#include "DDImage/Format.h"
#include "DDImage/IopInfo.h"
#include "DDImage/Op.h"

namespace DD {
namespace Image {

class Filter;
class ImagePlane;
class Pixel;
class Row;
class Vector2;

class IopInfoOwner {
 public:
  typedef IopInfo Info;
  const Info& info() const { return info_; }
  int x() const { return info_.x(); }
  int y() const { return info_.y(); }
  int r() const { return info_.r(); }
  int t() const { return info_.t(); }
  int w() const { return info_.w(); }
  int h() const { return info_.h(); }
  const Format& format() const { return info_.format(); }
  const Format& full_size_format() const { return info_.full_size_format(); }
  ChannelMask channels() const { return info_.channels(); }
  int first_frame() const { return info_.first_frame(); }
  int last_frame() const { return info_.last_frame(); }
  int clampx(int v) const { return info_.clampx(v); }
  int clampy(int v) const { return info_.clampy(v); }

 protected:
  Info info_;
};

class Iop : public Op, public IopInfoOwner {
 public:
  explicit Iop(Node* node);
  ~Iop() override;

  Iop* iop() override { return this; }
  // Flattened and (input, split) forms as on Op, cast to Iop (nullptr when the op there is not an
  // image op).
  Iop* input(int n) const;
  Iop* input(int n, int offset) const;
  Iop& input0() const;
  Iop& input1() const;

  // Validates input 0 (flattened index 0) and copies its info.
  void copy_info();
  void copy_info(int input);
  void set_out_channels(const ChannelSet& c) { out_channels_ = c; }
  void set_out_channels(ChannelSetInit c) { out_channels_ = ChannelSet(c); }
  const ChannelSet& out_channels() const { return out_channels_; }

  // Asks this op for a region and channels before rendering; `count` is how many times the
  // region will be read. Accumulates over calls and passes the request upstream (_request or
  // PlanarIop::getRequests).
  void request(int x, int y, int r, int t, ChannelMask channels, int count);
  void request(const Box& box, ChannelMask channels, int count) {
    request(box.x(), box.y(), box.r(), box.t(), channels, count);
  }
  const Box& requestedBox() const { return requested_box_; }
  const ChannelSet& requestedChannels() const { return requested_channels_; }
  int requestedCount() const { return requested_count_; }
  // Forgets earlier requests (the host does this before every top-level render).
  void forgetRequests();

  // Fills `plane` (its bounds, channels and layout are kept) from this op at its output context:
  // validates and opens the op, renders or reuses a cached copy. Channels the op does not have
  // are 0; pixels outside the op's bounding box repeat its edge pixels. On an error or abort the
  // plane is filled with 0 and the error stays on the op that raised it.
  void fetchPlane(ImagePlane& plane);

  Channel channel(const char* name) { return getChannel(name); }

  // Reads one row: r - x pixels of row y into `row` for the channels in `m`.
  void get(int y, int x, int r, ChannelMask m, Row& row);

  // Area sampling of this op (box of w x h centred on (cx, cy), or the footprint spanned by the
  // derivatives dU and dV). Without a filter, Cubic is used.
  virtual void sample(float cx, float cy, float w, float h, Filter* f, Pixel& out);
  void sample(float cx, float cy, float w, float h, Pixel& out) { sample(cx, cy, w, h, nullptr, out); }
  virtual void sample(const Vector2& center, const Vector2& dU, const Vector2& dV, Filter* f, Pixel& out);
  void sample(const Vector2& center, const Vector2& dU, const Vector2& dV, Pixel& out) {
    sample(center, dU, dV, nullptr, out);
  }

 protected:
  // Default: copy_info() when there is an input, else an empty image.
  void _validate(bool for_real) override;
  void _open() override {}
  void _close() override {}
  // Default: requests the same region and channels from input 0.
  virtual void _request(int x, int y, int r, int t, ChannelMask channels, int count);
  // Row renderer of scanline ops: fill row y from x to r for the channels in `m`.
  virtual void engine(int y, int x, int r, ChannelMask m, Row& row) = 0;
  // Renders `plane` (bounds inside the bounding box, channels within channels()). Default: rows
  // through engine(); PlanarIop renders planes through renderStripe().
  virtual void doFetchPlane(ImagePlane& plane);

 private:
  friend struct vhost::detail::OpAccess;
  ChannelSet out_channels_;
  Box requested_box_{0, 0, 0, 0};
  ChannelSet requested_channels_;
  int requested_count_ = 0;
};

}  // namespace Image
}  // namespace DD
