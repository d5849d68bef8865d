// Rendered planes kept for reuse, keyed by op hash, context, channels and box; bounded in bytes
// (least recently used first out).
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <unordered_map>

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
  void erase_locked(std::list<Entry>::iterator it);
  mutable std::mutex mutex_;
  std::list<Entry> entries_;  // most recently used first
  // Entries by op hash: a graph of thousands of ops keeps thousands of planes, and a lookup must
  // not scan them all.
  std::unordered_multimap<uint64_t, std::list<Entry>::iterator> by_hash_;
  size_t limit_ = size_t(512) << 20;
  size_t usage_ = 0;
};

}  // namespace detail
}  // namespace vhost
