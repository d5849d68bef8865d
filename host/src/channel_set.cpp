// ChannelSet operations, its text form and the host's plane grouping.
#include <algorithm>
#include <sstream>

#include "DDImage/ChannelSet.h"
#include "DDImage/Hash.h"
#include "detail/channel_table.h"

namespace DD {
namespace Image {

ChannelSet::ChannelSet(const Channel* a, int n) : all_(false) {
  for (int i = 0; i < n; ++i) insert(a[i]);
}

// Looks at the stored bits only and ignores all_; contains() adds that rule. Channel c is bit c %
// 64 of word c / 64, and a word past the end reads as not set.
bool ChannelSet::test(unsigned c) const {
  size_t w = c / 64;
  return w < bits_.size() && ((bits_[w] >> (c % 64)) & 1u);
}

// Keeps the rule that the last word is never zero. empty() and operator< rely on it, so whatever
// clears bits has to call this afterwards.
void ChannelSet::trim() {
  while (!bits_.empty() && bits_.back() == 0) bits_.pop_back();
}

// Channel 70 goes to word 1, bit 6. Channel 0 (black) and negative numbers are ignored, so bit 0
// stays clear and size() can simply count bits.
void ChannelSet::insert(Channel c) {
  if (int(c) <= 0) return;
  size_t w = size_t(c) / 64;
  if (bits_.size() <= w) bits_.resize(w + 1, 0);
  bits_[w] |= uint64_t(1) << (size_t(c) % 64);
}

void ChannelSet::erase(Channel c) {
  if (int(c) <= 0) return;
  if (all_) {
    // An all-set loses its open-endedness once a channel is removed.
    ChannelSet explicit_set;
    // Copies the channels that exist at this moment; ones created later are no longer members.
    for (Channel z : *this) explicit_set.insert(z);
    *this = explicit_set;
  }
  size_t w = size_t(c) / 64;
  if (w < bits_.size()) bits_[w] &= ~(uint64_t(1) << (size_t(c) % 64));
  trim();
}

// Bit b of the mask stands for channel b + 1, so a mask with bits 0 and 3 adds channels 1 and 4.
// Mask_All is tested first because it means an open-ended set, not channels 1 to 32.
void ChannelSet::operator+=(ChannelSetInit m) {
  if (m == Mask_All) {
    all_ = true;
    return;
  }
  for (unsigned b = 0; b < 32; ++b)
    if ((unsigned(m) >> b) & 1u) insert(Channel(b + 1));
}

void ChannelSet::operator+=(const ChannelSet& s) {
  if (s.all_) all_ = true;
  if (bits_.size() < s.bits_.size()) bits_.resize(s.bits_.size(), 0);
  for (size_t i = 0; i < s.bits_.size(); ++i) bits_[i] |= s.bits_[i];
}

void ChannelSet::operator-=(const ChannelSet& s) {
  if (s.all_) {
    clear();
    return;
  }
  for (Channel z : s) erase(z);
}

// An all-set changes nothing as the right side and takes over the right side's content as the
// left. Otherwise words that s lacks are dropped, and the trim is needed because the AND can leave
// zero words on top.
void ChannelSet::operator&=(const ChannelSet& s) {
  if (s.all_) return;
  if (all_) {
    *this = s;
    return;
  }
  if (bits_.size() > s.bits_.size()) bits_.resize(s.bits_.size());
  for (size_t i = 0; i < bits_.size(); ++i) bits_[i] &= s.bits_[i];
  trim();
}

// An all-set holds each channel number below the current table size, so it grows with the table.
// Bits stored beyond that size still count.
bool ChannelSet::contains(Channel c) const {
  if (int(c) <= 0) return false;
  if (all_) return size_t(c) < getChannelCount() || test(unsigned(c));
  return test(unsigned(c));
}

// Only an all-set contains an all-set; an explicit set of every current channel does not. The
// empty set is contained in any set.
bool ChannelSet::contains(const ChannelSet& s) const {
  if (s.all_) return all_;
  for (Channel z : s)
    if (!contains(z)) return false;
  return true;
}

bool ChannelSet::empty() const {
  if (all_) return getChannelCount() <= 1 && bits_.empty();
  return bits_.empty();
}

// The size of an all-set depends on the channel table, so it is counted by walking the set.
unsigned ChannelSet::size() const {
  if (all_) {
    unsigned n = 0;
    for (Channel z : *this) {
      (void)z;
      ++n;
    }
    return n;
  }
  unsigned n = 0;
  for (uint64_t w : bits_) n += unsigned(__builtin_popcountll(w));
  return n;
}

Channel ChannelSet::first() const {
  return next(Chan_Black);
}

// Returns the lowest member above c, or Chan_Black at the end, which stops loops of the form z =
// next(z). For {3, 70}, next(3) masks off bits 0 to 3 of word 0, finds nothing left, and takes bit
// 6 of word 1: 64 + 6 = 70. c itself need not be a member.
Channel ChannelSet::next(Channel c) const {
  size_t z = size_t(c) + 1;
  if (all_ && z < getChannelCount()) return Channel(z);
  size_t w = z / 64;
  if (w >= bits_.size()) return Chan_Black;
  uint64_t m = bits_[w] & (~uint64_t(0) << (z % 64));
  for (;;) {
    if (m) return Channel(w * 64 + size_t(__builtin_ctzll(m)));
    if (++w >= bits_.size()) return Chan_Black;
    m = bits_[w];
  }
}

// limit is one past the highest possible member, as previous() starts below its argument. An empty
// set gives limit 0 and so Chan_Black.
Channel ChannelSet::last() const {
  size_t limit = bits_.size() * 64;
  if (all_) limit = std::max(limit, getChannelCount());
  return previous(Channel(limit));
}

Channel ChannelSet::previous(Channel c) const {
  for (size_t z = size_t(c); z-- > 1;)
    if (contains(Channel(z))) return Channel(z);
  return Chan_Black;
}

// Explicit sets sort before all-sets, then shorter ones before longer ones, then by the highest
// differing word. Comparing lengths first is valid only because both sides are trimmed.
bool ChannelSet::operator<(const ChannelSet& s) const {
  if (all_ != s.all_) return !all_;
  if (bits_.size() != s.bits_.size()) return bits_.size() < s.bits_.size();
  for (size_t i = bits_.size(); i-- > 0;)
    if (bits_[i] != s.bits_[i]) return bits_[i] < s.bits_[i];
  return false;
}

void ChannelSet::append(Hash& h) const {
  h.append(all_);
  h.append(static_cast<unsigned long long>(bits_.size()));
  for (uint64_t w : bits_) h.append(static_cast<unsigned long long>(w));
}

std::string ChannelSet::text() const {
  if (all_) return "all";
  if (empty()) return "none";
  ChannelSet rest(*this);
  std::vector<std::pair<Channel, std::string>> parts;  // (first channel, word)
  // Takes a group only when all its channels are still in rest, then removes them so that no
  // channel is printed twice. The empty check is needed because contains() is true for an empty
  // group.
  auto take = [&](const ChannelSet& group, const std::string& word) {
    if (!group.empty() && rest.contains(group)) {
      parts.emplace_back(group.first(), word);
      rest -= group;
    }
  };
  // rgba has to come before rgb; otherwise a full colour set would print as rgb plus a separate
  // alpha.
  take(ChannelSet(Mask_RGBA), "rgba");
  take(ChannelSet(Mask_RGB), "rgb");
  take(ChannelSet(Mask_MoVec), "motion");
  take(ChannelSet(Mask_MoVecForward), "forward");
  take(ChannelSet(Mask_MoVecBackward), "backward");
  // Other whole layers print their names.
  for (Channel z = rest.first(); z; z = rest.next(z)) {
    // take() may remove z from rest during this loop; next(z) searches by number, so the walk
    // still goes on correctly.
    const char* layer = getLayerName(z);
    if (!layer || !*layer || std::string(layer) == "rgba" || std::string(layer) == "forward" ||
        std::string(layer) == "backward")
      continue;
    std::vector<Channel> members = vhost::detail::layer_channels(layer);
    ChannelSet group(members.data(), int(members.size()));
    if (rest.contains(group)) take(group, layer);
  }
  for (Channel z : rest) parts.emplace_back(z, getName(z) ? getName(z) : std::to_string(int(z)));
  // Groups are taken before single channels, so the parts are out of order here. With the built-in
  // table, {1, 5} collects `depth` first and `rgba.red` second, and prints `rgba.red depth`.
  std::stable_sort(parts.begin(), parts.end(),
                   [](const auto& a, const auto& b) { return int(a.first) < int(b.first); });
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += ' ';
    out += p.second;
  }
  return out;
}

std::ostream& operator<<(std::ostream& o, const ChannelSet& s) {
  return o << s.text();
}

// Colour channels give all of RGBA, and forward and backward motion share one plane. Others give
// their whole layer as it stands now: disparityL.x gives channels 10 and 11. A channel without a
// layer name is a plane of its own.
ChannelSet planeOf(Channel c) {
  if (int(c) <= 0) return ChannelSet();
  if (int(c) <= int(Chan_Alpha)) return ChannelSet(Mask_RGBA);
  if (int(c) >= int(Chan_U) && int(c) <= int(Chan_Backward_V)) return ChannelSet(Mask_MoVec);
  const char* layer = getLayerName(c);
  if (!layer || !*layer) return ChannelSet(c);
  std::vector<Channel> members = vhost::detail::layer_channels(layer);
  return ChannelSet(members.data(), int(members.size()));
}

}  // namespace Image
}  // namespace DD

namespace vhost {
namespace detail {

// Words add up, so `none` adds nothing rather than clearing, and empty text gives an empty set.
// out is written only on success.
bool parse_channel_set(const std::string& text, DD::Image::ChannelSet& out, std::string* error) {
  using namespace DD::Image;
  ChannelSet result;
  std::istringstream words(text);
  std::string w;
  while (words >> w) {
    if (w == "none") continue;
    if (w == "all") {
      result += Mask_All;
    } else if (w == "rgba") {
      result += Mask_RGBA;
    } else if (w == "rgb") {
      result += Mask_RGB;
    } else if (w == "motion") {
      result += Mask_MoVec;
    } else if (w == "forward") {
      result += Mask_MoVecForward;
    } else if (w == "backward") {
      result += Mask_MoVecBackward;
    } else if (w.find('.') != std::string::npos) {
      // getChannel creates a name the table lacks, so only words without a dot can fail.
      result += getChannel(w.c_str());
    } else {
      // A layer name wins over a channel name: `mask` is the layer with mask.a, while `red`
      // matches no layer and is found as a channel alias.
      std::vector<Channel> members = layer_channels(w);
      if (members.empty()) {
        Channel c = findChannel(w.c_str());
        if (!c) {
          if (error) *error = "unknown layer or channel '" + w + "'";
          return false;
        }
        result += c;
      } else {
        for (Channel c : members) result += c;
      }
    }
  }
  out = result;
  return true;
}

}  // namespace detail
}  // namespace vhost
