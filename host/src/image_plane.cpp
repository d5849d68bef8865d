// ImagePlane storage: shared buffers with copy-on-write, layout conversion on copies.
#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>

#include "DDImage/ImagePlane.h"
#include "detail/plane_buffers.h"

namespace DD {
namespace Image {

namespace {
void check_shape(const Box& bounds, const ChannelSet& mask, int nComps) {
  if (nComps < 0 || unsigned(nComps) < mask.size())
    throw std::invalid_argument("ImagePlane: nComps smaller than the number of channels");
  if (bounds.w() < 0 || bounds.h() < 0) throw std::invalid_argument("ImagePlane: negative bounds");
}
}  // namespace

ImagePlane::ImagePlane() : ImagePlaneDescriptor(Box(0, 0, 0, 0), false, ChannelSet(), 0) {}

ImagePlane::ImagePlane(const Box& bounds) : ImagePlaneDescriptor(bounds, false, Mask_RGBA, 4) {}

ImagePlane::ImagePlane(const Box& bounds, bool packed, const ChannelSet& mask)
    : ImagePlaneDescriptor(bounds, packed, mask, int(mask.size())) {
  check_shape(bounds_, channels_, ncomps_);
}

ImagePlane::ImagePlane(const Box& bounds, bool packed, const ChannelSet& mask, int nComps)
    : ImagePlaneDescriptor(bounds, packed, mask, nComps) {
  check_shape(bounds_, channels_, ncomps_);
}

ImagePlane::ImagePlane(const ImagePlaneDescriptor& d) : ImagePlaneDescriptor(d) {
  check_shape(bounds_, channels_, ncomps_);
}

void ImagePlane::allocate() {
  // A plane beyond this is a corrupt header or a mistyped format, not an image: refuse it with its
  // size before the allocator (or the kernel's out-of-memory killer) gets to decide.
  constexpr long long kMaxValues = 1LL << 31;
  const long long values = bounds_.area() * (ncomps_ > 0 ? ncomps_ : 0);
  if (bounds_.area() > std::numeric_limits<int>::max() || values > kMaxValues)
    throw std::length_error("image plane of " + std::to_string(bounds_.w()) + " x " +
                            std::to_string(bounds_.h()) + " pixels and " + std::to_string(ncomps_) +
                            " channels is larger than the host's limit of 2^31 values");
  data_ = plane_buffer(size());
}

void ImagePlane::makeWritable(size_t /*alignment*/) {
  if (!data_ || data_->size() != size())
    allocate();
  else
    makeUnique();
}

void ImagePlane::makeUnique() {
  if (data_ && data_.use_count() > 1) data_ = std::make_shared<std::vector<float>>(*data_);
}

bool ImagePlane::isWritable() const {
  return data_ && data_.use_count() == 1;
}

float* ImagePlane::writable() {
  makeWritable();
  return data_->data();
}

const float* ImagePlane::readable() const {
  return data_ ? data_->data() : nullptr;
}

int ImagePlane::chanNo(Channel z) const {
  if (!channels_.contains(z)) return -1;
  int i = 0;
  for (Channel c : channels_) {
    if (c == z) return i;
    ++i;
  }
  return -1;
}

void ImagePlane::copyIntersectionFrom(const ImagePlane& other, bool forceDeep) {
  if (!forceDeep && other.data_ && bounds_ == other.bounds_ && channels_ == other.channels_ &&
      packed_ == other.packed_ && ncomps_ == other.ncomps_) {
    data_ = other.data_;
    return;
  }
  makeWritable();
  if (!other.data_) return;
  Box common = bounds_;
  common.intersect(other.bounds_);
  if (common.empty()) return;
  float* dst = data_->data();
  const float* src = other.data_->data();
  if (packed_ == other.packed_ && ncomps_ == other.ncomps_ && channels_ == other.channels_) {
    // The same layout over other bounds (a stripe into its plane): the common box row by row.
    const size_t span = size_t(common.w()) * size_t(packed_ ? ncomps_ : 1);
    const int planes = packed_ ? 1 : int(channels_.size());
    for (int c = 0; c < planes; ++c)
      for (int y = common.y(); y < common.t(); ++y)
        std::copy_n(src + other.offset(common.x(), y, c), span, dst + offset(common.x(), y, c));
    return;
  }
  // Another layout (an unpacked render read packed by a sampler): channel by channel along each row,
  // with the strides hoisted out of the loop.
  const int w = common.w();
  const long dcol = colStride(), scol = other.colStride();
  for (Channel z : channels_) {
    const int dz = chanNo(z), sz = other.chanNo(z);
    if (sz < 0) continue;
    for (int y = common.y(); y < common.t(); ++y) {
      float* d = dst + offset(common.x(), y, dz);
      const float* s = src + other.offset(common.x(), y, sz);
      if (dcol == 1 && scol == 1)
        std::copy_n(s, w, d);
      else
        for (int x = 0; x < w; ++x) d[x * dcol] = s[x * scol];
    }
  }
}

void ImagePlane::fillChannel(Channel z, float value) {
  int c = chanNo(z);
  if (c < 0) return;
  float* dst = writable();
  for (int y = bounds_.y(); y < bounds_.t(); ++y)
    for (int x = bounds_.x(); x < bounds_.r(); ++x) dst[offset(x, y, c)] = value;
}

void ImagePlane::clear() {
  makeWritable();
  std::fill(data_->begin(), data_->end(), 0.0f);
}

size_t ImagePlane::usage() const {
  return data_ ? data_->size() * sizeof(float) : 0;
}

}  // namespace Image
}  // namespace DD
