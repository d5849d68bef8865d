#include "detail/plane_cache.h"

namespace vhost {
namespace detail {

using DD::Image::Box;
using DD::Image::ChannelSet;
using DD::Image::ImagePlane;
using DD::Image::OutputContext;

void PlaneCache::set_limit(size_t bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  limit_ = bytes;
  evict_locked();
}

size_t PlaneCache::usage() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return usage_;
}

void PlaneCache::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  entries_.clear();
  usage_ = 0;
}

bool PlaneCache::find(uint64_t op_hash, const OutputContext& ctx, const Box& box, const ChannelSet& channels,
                      ImagePlane& out) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->hash != op_hash || it->ctx != ctx) continue;
    if (!it->plane.bounds().contains(box) || !it->plane.channels().contains(channels)) continue;
    entries_.splice(entries_.begin(), entries_, it);
    out = entries_.front().plane;  // shares the buffer; writers detach (copy-on-write)
    return true;
  }
  return false;
}

void PlaneCache::put(uint64_t op_hash, const OutputContext& ctx, const ImagePlane& plane) {
  size_t bytes = plane.usage();
  std::lock_guard<std::mutex> lock(mutex_);
  if (bytes == 0 || bytes > limit_) return;
  // A plane that covers an older entry of the same op and context replaces it.
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->hash == op_hash && it->ctx == ctx && plane.bounds().contains(it->plane.bounds()) &&
        plane.channels().contains(it->plane.channels())) {
      usage_ -= it->plane.usage();
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
  entries_.push_front(Entry{op_hash, ctx, plane});
  usage_ += bytes;
  evict_locked();
}

void PlaneCache::evict_locked() {
  while (usage_ > limit_ && !entries_.empty()) {
    usage_ -= entries_.back().plane.usage();
    entries_.pop_back();
  }
}

}  // namespace detail
}  // namespace vhost
