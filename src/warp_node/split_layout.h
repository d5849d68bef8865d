// Which input-0 split delivers which frame. Input 0 is split into |current - reference| + 1
// copies: split 0 holds the current frame, splits 1 .. preframes the frames before it (current - k,
// only when the current frame lies after the reference frame), splits preframes + 1 .. preframes +
// postframes the frames after it (current + k - preframes, only when it lies before). Every place
// that turns a split into a frame or back reads it here.
#pragma once

namespace velloran {

struct SplitLayout {
  int current = 0;
  int reference = 0;

  SplitLayout(int current_frame, int reference_frame) : current(current_frame), reference(reference_frame) {}

  // current - reference after the reference frame, else 0; both counted in 64 bits and held below
  // INT_MAX, so that frames at the ends of int cannot overflow them.
  int preframes() const { return current > reference ? distance() : 0; }
  // reference - current before the reference frame, else 0.
  int postframes() const { return current < reference ? distance() : 0; }
  int split_count() const { return preframes() + postframes() + 1; }

  // Closed frame range between the current and the reference frame.
  int range_first() const { return current - preframes(); }
  int range_last() const { return current + postframes(); }

  // Signed frame offset of `split` from the current frame (0 for split 0 and splits out of range).
  int frame_offset(int split) const;
  int frame_of(int split) const { return current + frame_offset(split); }
  // Split that delivers `frame`; -1 outside the range.
  int split_of(int frame) const;
  int reference_split() const { return split_of(reference); }

  // The splits other than split 0, in ascending order: [first_other_split, last_other_split]
  // (empty when last < first, at the reference frame).
  int first_other_split() const { return current < reference ? preframes() + 1 : 1; }
  int last_other_split() const { return preframes() + postframes(); }

 private:
  int distance() const;
};

}  // namespace velloran
