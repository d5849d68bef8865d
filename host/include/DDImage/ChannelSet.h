// A set of channels with the host's text form.
//
// Text form (operator<< and text()), used to recognise which plane an op is asked to render:
//   - the empty set prints "none", a set made with Mask_All prints "all";
//   - rgba.red, rgba.green, rgba.blue together print "rgb" (with rgba.alpha: "rgba");
//   - forward.u, forward.v, backward.u, backward.v together print "motion"; forward.u and forward.v
//     alone print "forward", backward.u and backward.v alone print "backward";
//   - any other layer whose channels are all in the set prints its layer name, e.g.
//     "smartvector_f04_v01" or "depth";
//   - remaining channels print their full names ("rgba.red", "smartvector_f01_v01.p_u");
//   - the parts are separated by single spaces, in order of each part's first channel number.
// So a plane holding exactly one layer prints that layer's name, and the four motion channels
// print "motion".
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "DDImage/Channel.h"

namespace DD {
namespace Image {

class Hash;

// Mask_X = 1 << (Chan_X - 1).
enum ChannelSetInit : unsigned {
  Mask_None = 0,
  Mask_Red = 1u << 0,
  Mask_Green = 1u << 1,
  Mask_Blue = 1u << 2,
  Mask_Alpha = 1u << 3,
  Mask_Z = 1u << 4,
  Mask_U = 1u << 5,
  Mask_V = 1u << 6,
  Mask_Backward_U = 1u << 7,
  Mask_Backward_V = 1u << 8,
  Mask_Stereo_Disp_Left_X = 1u << 9,
  Mask_Stereo_Disp_Left_Y = 1u << 10,
  Mask_Stereo_Disp_Right_X = 1u << 11,
  Mask_Stereo_Disp_Right_Y = 1u << 12,
  Mask_Mask = 1u << 13,
  Mask_RotoPaint_Mask = 1u << 14,
  Mask_DeepFront = 1u << 15,
  Mask_DeepBack = 1u << 16,
  Mask_RGB = 7,
  Mask_RGBA = 15,
  Mask_UV = 96,
  Mask_MoVecForward = 96,
  Mask_MoVecBackward = 384,
  Mask_MoVec = 480,
  Mask_Stereo_Disp_Left = Mask_Stereo_Disp_Left_X | Mask_Stereo_Disp_Left_Y,
  Mask_Stereo_Disp_Right = Mask_Stereo_Disp_Right_X | Mask_Stereo_Disp_Right_Y,
  Mask_Deep = Mask_DeepFront | Mask_DeepBack,
  Mask_All = 0xFFFFFFFFu
};

class ChannelSet {
 public:
  ChannelSet() : all_(false) {}
  ChannelSet(ChannelSetInit m) : all_(false) { *this += m; }
  ChannelSet(Channel c) : all_(false) { insert(c); }
  ChannelSet(const Channel* a, int n);
  ChannelSet(const ChannelSet&) = default;
  ChannelSet& operator=(const ChannelSet&) = default;

  void operator+=(const ChannelSet& s);
  void operator+=(ChannelSetInit m);
  void operator+=(Channel c) { insert(c); }
  void operator-=(const ChannelSet& s);
  void operator-=(ChannelSetInit m) { *this -= ChannelSet(m); }
  void operator-=(Channel c) { erase(c); }
  void operator&=(const ChannelSet& s);
  void operator&=(ChannelSetInit m) { *this &= ChannelSet(m); }
  void operator&=(Channel c) { *this &= ChannelSet(c); }

  template <class T>
  ChannelSet operator+(T v) const {
    ChannelSet r(*this);
    r += v;
    return r;
  }
  template <class T>
  ChannelSet operator-(T v) const {
    ChannelSet r(*this);
    r -= v;
    return r;
  }
  template <class T>
  ChannelSet intersection(T v) const {
    ChannelSet r(*this);
    r &= v;
    return r;
  }

  bool contains(const ChannelSet& s) const;
  bool contains(ChannelSetInit m) const { return contains(ChannelSet(m)); }
  bool contains(Channel c) const;
  bool intersects(const ChannelSet& s) const { return !intersection(s).empty(); }

  void insert(Channel c);
  void erase(Channel c);
  void clear() {
    bits_.clear();
    all_ = false;
  }
  bool empty() const;
  // True for a set made with Mask_All: it contains every channel, including ones created later.
  bool all() const { return all_; }
  operator bool() const { return !empty(); }
  // Number of channels (for an all-set: channels existing in the table now).
  unsigned size() const;

  // Iteration in channel-number order; Chan_Black (0) ends it.
  Channel first() const;
  Channel next(Channel c) const;
  Channel last() const;
  Channel previous(Channel c) const;

  // Inline: a sampler compares its wanted channels on every read.
  bool operator==(const ChannelSet& s) const {
    if (all_ != s.all_ || bits_.size() != s.bits_.size()) return false;
    for (size_t i = 0; i < bits_.size(); ++i)
      if (bits_[i] != s.bits_[i]) return false;
    return true;
  }
  bool operator!=(const ChannelSet& s) const { return !(*this == s); }
  bool operator<(const ChannelSet& s) const;
  void append(Hash& h) const;

  // The text form described at the top of this header.
  std::string text() const;

  class iterator {
   public:
    iterator(const ChannelSet* s, Channel c) : s_(s), c_(c) {}
    Channel operator*() const { return c_; }
    iterator& operator++() {
      c_ = s_->next(c_);
      return *this;
    }
    bool operator!=(const iterator& o) const { return c_ != o.c_; }
    bool operator==(const iterator& o) const { return c_ == o.c_; }

   private:
    const ChannelSet* s_;
    Channel c_;
  };
  iterator begin() const { return iterator(this, first()); }
  iterator end() const { return iterator(this, Chan_Black); }

 private:
  bool test(unsigned c) const;
  void trim();

  std::vector<uint64_t> bits_;  // bit c set = channel c present (bit 0 unused)
  bool all_;
};

typedef const ChannelSet& ChannelMask;

std::ostream& operator<<(std::ostream& o, const ChannelSet& s);

// The host's plane grouping: rgba.* -> "rgba", forward.* and backward.* -> the four-channel
// "motion" plane, any other channel -> all channels of its layer.
ChannelSet planeOf(Channel c);

}  // namespace Image
}  // namespace DD

#ifndef foreach
#define foreach(VAR, CHANNELS) \
  for (DD::Image::Channel VAR = (CHANNELS).first(); VAR; VAR = (CHANNELS).next(VAR))
#endif
