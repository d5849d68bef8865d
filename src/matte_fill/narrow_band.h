#pragma once
// The narrow band of a fast-marching march: an ordered multiset of (arrival value, pixel) entries.

#include <map>

namespace velloran {

struct BandPixel {
  int x;
  int y;
};

// The smallest key leaves first; among equal keys the entry inserted first leaves first (std::multimap
// inserts behind existing equal keys). Handles stay valid until their entry is removed, so a pixel can be
// re-keyed by removing its old entry through the handle.
class NarrowBand {
 public:
  using Handle = std::multimap<float, BandPixel>::iterator;

  bool empty() const { return entries_.empty(); }
  size_t size() const { return entries_.size(); }
  Handle insert(float key, BandPixel p) { return entries_.emplace(key, p); }
  void remove(Handle h) { entries_.erase(h); }
  Handle end() { return entries_.end(); }

  // Removes and returns the first entry; the band must not be empty.
  BandPixel pop_first() {
    auto first = entries_.begin();
    BandPixel p = first->second;
    entries_.erase(first);
    return p;
  }

 private:
  std::multimap<float, BandPixel> entries_;
};

}  // namespace velloran
