// Rendered planes kept for reuse, keyed by op hash, context, channels and box; bounded in bytes
// (least recently used first out).
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>

#include "DDImage/ImagePlane.h"
#include "DDImage/OutputContext.h"

namespace vhost {
namespace detail {

class PlaneCache {
 public:
  void set_limit(size_t bytes);
  size_t limit() const { return limit_; }
  size_t usage() const;
  void clear();
  // A cached plane of this op hash and context whose box and channels cover the request.
  bool find(uint64_t op_hash, const DD::Image::OutputContext& ctx, const DD::Image::Box& box,
            const DD::Image::ChannelSet& channels, DD::Image::ImagePlane& out);
  void put(uint64_t op_hash, const DD::Image::OutputContext& ctx, const DD::Image::ImagePlane& plane);

 private:
  struct Entry {
    uint64_t hash;
    DD::Image::OutputContext ctx;
    DD::Image::ImagePlane plane;
  };
  void evict_locked();
  mutable std::mutex mutex_;
  std::list<Entry> entries_;  // most recently used first
  size_t limit_ = size_t(512) << 20;
  size_t usage_ = 0;
};

}  // namespace detail
}  // namespace vhost
