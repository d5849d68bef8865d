// What _validate() decides about an Iop's output: bounding box (the Box part), channels, format and
// frame range.
#pragma once

#include "DDImage/Box.h"
#include "DDImage/ChannelSet.h"
#include "DDImage/Format.h"

namespace DD {
namespace Image {

// Holds the parts of an output description side by side: the bounding box is the inherited Box
// itself, the rest are private members. A setter changes its own part and leaves the others alone,
// so values persist until replaced. Nothing here checks that the parts agree with one another.
class IopInfo : public Box {
 public:
  IopInfo() : Box(0, 0, 0, 0) {}

  // The reference is to this same object, so it follows later setBox() calls; copy it to keep the
  // old box.
  const Box& box() const { return *this; }
  void setBox(const Box& b) { Box::set(b); }

  const ChannelSet& channels() const { return channels_; }
  void channels(const ChannelSet& c) { channels_ = c; }
  void channels(ChannelSetInit c) { channels_ = ChannelSet(c); }
  void channels(Channel c) { channels_ = ChannelSet(c); }
  // Adds to the current set, whereas channels(c) replaces it.
  void turn_on(const ChannelSet& c) { channels_ += c; }
  void turn_off(const ChannelSet& c) { channels_ -= c; }

  const Format& format() const { return format_; }
  void format(const Format& f) { format_ = f; }
  const Format& full_size_format() const { return full_size_format_; }
  void full_size_format(const Format& f) { full_size_format_ = f; }

  int first_frame() const { return first_frame_; }
  int last_frame() const { return last_frame_; }
  void first_frame(int v) { first_frame_ = v; }
  void last_frame(int v) { last_frame_ = v; }
  int firstFrame() const { return first_frame_; }
  int lastFrame() const { return last_frame_; }
  // Both ends are stored as given, without ordering them.
  void setFirstLastFrame(int a, int b) {
    first_frame_ = a;
    last_frame_ = b;
  }

  bool black_outside() const { return black_outside_; }
  void black_outside(bool b) { black_outside_ = b; }

 private:
  ChannelSet channels_;
  Format format_;
  Format full_size_format_;
  int first_frame_ = 1;
  int last_frame_ = 1;
  bool black_outside_ = false;
};

}  // namespace Image
}  // namespace DD
