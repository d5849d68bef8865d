// Iop: info copying, requests and fetchPlane (the host's render-or-reuse of a plane).
#include "DDImage/Iop.h"

#include <algorithm>
#include <exception>

#include "DDImage/ImagePlane.h"
#include "DDImage/Row.h"
#include "detail/black_iop.h"
#include "detail/state.h"

namespace DD {
namespace Image {

using vhost::detail::EngineState;
using vhost::detail::OpAccess;

Iop::Iop(Node* node) : Op(node) {}
Iop::~Iop() = default;

Iop* Iop::input(int n) const {
  Op* o = Op::input(n);
  return o ? o->iop() : nullptr;
}

Iop* Iop::input(int n, int offset) const {
  Op* o = Op::input(n, offset);
  return o ? o->iop() : nullptr;
}

// Falls back to a shared substitute operator, so callers can use the reference without a null
// check.
Iop& Iop::input0() const {
  Iop* i = input(0);
  return i ? *i : vhost::detail::null_iop();
}

Iop& Iop::input1() const {
  Iop* i = input(1);
  return i ? *i : vhost::detail::null_iop();
}

void Iop::copy_info() {
  copy_info(0);
}

void Iop::copy_info(int n) {
  Iop* in = input(n);
  if (!in) {
    // Without an input the formats come from the project root, if there is an engine; the rest of
    // info_ keeps its defaults.
    EngineState* e = OpAccess::engine_of(*this);
    info_ = IopInfo();
    if (e) {
      info_.format(e->root_format);
      info_.full_size_format(e->root_format);
    }
    return;
  }
  // The input must be validated first, as its info_ may be out of date until then.
  in->validate(true);
  info_ = in->info_;
}

void Iop::_validate(bool) {
  if (Op::inputs() > 0 && input(0)) {
    copy_info();
    return;
  }
  // An operator with no image input describes itself by the root format and, unlike copy_info(),
  // takes over the project's frame range too.
  EngineState* e = OpAccess::engine_of(*this);
  info_ = IopInfo();
  if (e) {
    info_.format(e->root_format);
    info_.full_size_format(e->root_format);
    info_.setFirstLastFrame(e->first_frame, e->last_frame);
  }
}

void Iop::forgetRequests() {
  requested_box_ = Box(0, 0, 0, 0);
  requested_channels_.clear();
  // Zero marks "nothing requested": the next request() then starts a new box instead of merging.
  requested_count_ = 0;
}

void Iop::request(int x, int y, int r, int t, ChannelMask channels, int count) {
  // _request() overrides may rely on info_, so it has to be current before they run.
  if (!real_valid()) validate(true);
  Box b(x, y, r, t);
  if (requested_count_ == 0) {
    requested_box_ = b;
    requested_channels_ = channels;
  } else {
    requested_box_.merge(b);
    requested_channels_ += channels;
  }
  // A count of 0 or less still adds 1, so the total cannot stay at "nothing requested".
  requested_count_ += count > 0 ? count : 1;
  try {
    _request(x, y, r, t, channels, count);
  } catch (const std::exception& e) {
    // Exceptions stop here and become the operator's error state, which fetchPlane() tests through
    // hasError().
    error("%s", e.what());
  } catch (...) {
    error("unknown exception in request");
  }
}

void Iop::_request(int x, int y, int r, int t, ChannelMask channels, int count) {
  Iop* in = input(0);
  if (in) in->request(x, y, r, t, channels, count);
}

namespace {

// Copies `src` into `dst`; pixels of dst outside src's box take the nearest pixel of src's box.
void copy_clamped(const ImagePlane& src, ImagePlane& dst) {
  const Box& sb = src.bounds();
  const Box& db = dst.bounds();
  float* out = dst.writable();
  const float* in = src.readable();
  for (Channel z : dst.channels()) {
    int dz = dst.chanNo(z), sz = src.chanNo(z);
    // A channel missing from src leaves dst as it was, so the caller clears dst beforehand.
    if (sz < 0 || !in) continue;
    for (int y = db.y(); y < db.t(); ++y) {
      int yy = sb.clampy(y);
      for (int x = db.x(); x < db.r(); ++x) out[dst.offset(x, y, dz)] = in[src.offset(sb.clampx(x), yy, sz)];
    }
  }
}

}  // namespace

void Iop::fetchPlane(ImagePlane& plane) {
  EngineState* e = OpAccess::engine_of(*this);
  // Each return below goes through this, so the observer also hears of aborted, failed and empty
  // fetches.
  auto done = [&] {
    if (e && e->fetch_observer) e->fetch_observer(*this, plane);
  };
  // Every way out gives the plane its buffer: clear() allocates one, and a rendered or cached plane
  // of the same layout is shared, so the caller's plane is not allocated and zero-filled up front
  // only to be dropped (33 MB for an RGBA 1080p fetch).
  if (aborted()) {
    plane.clear();
    return done();
  }
  validate(true);
  const Box& bbox = info_.box();
  // Only channels this operator has are rendered; the others stay at the zeros set by clear().
  ChannelSet want = plane.channels();
  want &= info_.channels();
  const Box& pb = plane.bounds();
  if (hasError() || aborted() || bbox.empty() || want.empty() || pb.empty()) {
    plane.clear();
    return done();
  }
  // The part of the plane to render, pulled inside bbox. The last pixel is clamped and 1 added
  // back because r and t are exclusive: with bbox 0..100, a plane of 90..120 gives 90 to 99+1 =
  // 100. A plane wholly outside, 150..160, gives 99..100, the edge column that copy_clamped() then
  // spreads.
  Box region(bbox.clampx(pb.x()), bbox.clampy(pb.y()), bbox.clampx(pb.r() - 1) + 1,
             bbox.clampy(pb.t() - 1) + 1);
  // A fetch beyond what was announced has to be requested before open(), so that the inputs hear
  // of it too.
  if (requested_count_ == 0 || !requested_box_.contains(region) || !requested_channels_.contains(want))
    request(region, want, 1);
  open();
  if (hasError() || aborted()) {
    plane.clear();
    return done();
  }
  ImagePlane src;
  // The key includes the operator's hash, the context, the area and the channels. Without an
  // engine there is no cache and each fetch renders.
  if (!e || !e->cache.find(hash().value(), outputContext(), region, want, src)) {
    src = ImagePlane(region, plane.packed(), want);
    src.makeWritable();
    try {
      doFetchPlane(src);
    } catch (const std::exception& ex) {
      error("%s", ex.what());
    } catch (...) {
      error("unknown exception while rendering");
    }
    // A half-rendered src is dropped and the caller gets zeros instead.
    if (hasError() || aborted()) {
      plane.clear();
      return done();
    }
  }
  // With an identical layout the buffer is shared, not copied. Otherwise the plane is cleared
  // first, because copy_clamped() skips channels it cannot find.
  if (src.bounds() == pb && src.channels() == plane.channels() && src.packed() == plane.packed() &&
      src.nComps() == plane.nComps()) {
    plane.copyIntersectionFrom(src);
  } else {
    plane.clear();
    copy_clamped(src, plane);
  }
  done();
}

void Iop::doFetchPlane(ImagePlane& plane) {
  const Box& b = plane.bounds();
  EngineState* e = OpAccess::engine_of(*this);
  // Abort is checked once per row, so a cancelled render stops after the current line with the
  // remaining rows unfilled.
  for (int y = b.y(); y < b.t() && !aborted(); ++y) {
    Row row(b.x(), b.r());
    engine(y, b.x(), b.r(), plane.channels(), row);
    for (Channel z : plane.channels()) {
      int c = plane.chanNo(z);
      const float* src = row[z];
      for (int x = b.x(); x < b.r(); ++x) plane.writableAt(x, y, c) = src[x];
    }
  }
  if (e) {
    ++e->render_count;
    // Only a complete plane may be cached; a partial one would be served again under the same key.
    if (!aborted() && !hasError()) e->cache.put(hash().value(), outputContext(), plane);
  }
}

void Iop::get(int y, int x, int r, ChannelMask m, Row& row) {
  validate(true);
  // Fetch the whole requested area once; later rows come from the plane cache.
  Box area = requested_count_ > 0 ? requested_box_ : info_.box();
  // The row may lie outside the requested area, so it is added to make sure p covers it.
  area.merge(Box(x, y, r, y + 1));
  ChannelSet ch = m;
  ch += requested_channels_;
  ch &= info_.channels();
  // The channels asked for are put back after the cut to info_, so those the operator lacks still
  // have a place in p and read as zero.
  ch += m;
  ImagePlane p(area, false, ch);
  fetchPlane(p);
  for (Channel z : m) {
    float* out = row.writable(z);
    int c = p.chanNo(z);
    for (int xx = x; xx < r; ++xx) out[xx] = c >= 0 ? p.at(xx, y, c) : 0.0f;
  }
}

}  // namespace Image
}  // namespace DD
