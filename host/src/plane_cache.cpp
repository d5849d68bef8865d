#include "detail/plane_cache.h"

#include <iterator>
#include <vector>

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
  by_hash_.clear();
  usage_ = 0;
}

bool PlaneCache::find(uint64_t op_hash, const OutputContext& ctx, const Box& box, const ChannelSet& channels,
                      ImagePlane& out) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto [begin, end] = by_hash_.equal_range(op_hash);
  for (auto i = begin; i != end; ++i) {
    const auto it = i->second;
    if (it->ctx != ctx) continue;
    if (!it->plane.bounds().contains(box) || !it->plane.channels().contains(channels)) continue;
    entries_.splice(entries_.begin(), entries_, it);  // iterators stay valid
    out = entries_.front().plane;                     // shares the buffer; writers detach (copy-on-write)
    return true;
  }
  return false;
}

void PlaneCache::put(uint64_t op_hash, const OutputContext& ctx, const ImagePlane& plane) {
  size_t bytes = plane.usage();
  std::lock_guard<std::mutex> lock(mutex_);
  if (bytes == 0 || bytes > limit_) return;
  // A plane that covers an older entry of the same op and context replaces it.
  const auto [begin, end] = by_hash_.equal_range(op_hash);
  std::vector<std::list<Entry>::iterator> covered;
  for (auto i = begin; i != end; ++i) {
    const auto it = i->second;
    if (it->ctx == ctx && plane.bounds().contains(it->plane.bounds()) &&
        plane.channels().contains(it->plane.channels()))
      covered.push_back(it);
  }
  for (const auto it : covered) erase_locked(it);
  entries_.push_front(Entry{op_hash, ctx, plane});
  by_hash_.emplace(op_hash, entries_.begin());
  usage_ += bytes;
  evict_locked();
}

void PlaneCache::erase_locked(std::list<Entry>::iterator it) {
  const auto [begin, end] = by_hash_.equal_range(it->hash);
  for (auto i = begin; i != end; ++i) {
    if (i->second == it) {
      by_hash_.erase(i);
      break;
    }
  }
  usage_ -= it->plane.usage();
  entries_.erase(it);
}

void PlaneCache::evict_locked() {
  while (usage_ > limit_ && !entries_.empty()) erase_locked(std::prev(entries_.end()));
}

}  // namespace detail
}  // namespace vhost
