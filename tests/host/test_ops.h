// Ops registered by the test executable itself (built-in classes, as the render host registers its own).
#pragma once

#include <string>
#include <vector>

#include "DDImage/Filter.h"
#include "DDImage/Knobs.h"
#include "DDImage/PlanarIop.h"

namespace host_test {

// Value of channel z at pixel (x, y) of FrameRamp at `frame` with `offset`.
inline float ramp_value(double frame, float offset, int x, int y, int z) {
  return float(frame * 1000.0 + offset + x + 10 * y + 100 * z);
}

// No inputs; a w x h image whose every channel (rgba and motion) is ramp_value().
class FrameRamp : public DD::Image::PlanarIop {
 public:
  explicit FrameRamp(Node* node) : PlanarIop(node) { inputs(0); }
  const char* Class() const override { return "FrameRamp"; }
  const char* node_help() const override { return "Test ramp."; }
  void knobs(DD::Image::Knob_Callback f) override;
  void _validate(bool for_real) override;
  PackedPreference packedPreference() const override {
    if (any_layout) return ePackedPreferenceNone;
    return packed ? ePackedPreferencePacked : ePackedPreferenceUnpacked;
  }
  void renderStripe(DD::Image::ImagePlane& plane) override;

  int width = 8, height = 4;
  float offset = 0.0f;
  bool packed = false;
  bool any_layout = false;  // no preference: `packed` is ignored
  // What renderStripe saw.
  std::vector<bool> planes_packed;
  std::vector<std::string> planes_text;
};

// Lifecycle probe: counts the host's calls and multiplies input 0 by `gain`.
struct LifeCounts {
  int constructed = 0, destroyed = 0, validates = 0, opens = 0, closes = 0, renders = 0;
};
LifeCounts& life_counts();

class LifeProbe : public DD::Image::PlanarIop {
 public:
  explicit LifeProbe(Node* node);
  ~LifeProbe() override;
  const char* Class() const override { return "LifeProbe"; }
  const char* node_help() const override { return "Lifecycle probe."; }
  void knobs(DD::Image::Knob_Callback f) override;
  void _validate(bool for_real) override;
  void _open() override;
  void _close() override;
  void renderStripe(DD::Image::ImagePlane& plane) override;

  float gain = 1.0f;
  int fail = 0;  // 0 none, 1 in _validate, 2 in renderStripe, 3 throw in renderStripe
  // Frames this op object rendered, in order: survives from frame to frame.
  std::vector<double> frames_rendered;
};

// A scanline op: engine() reads rows of input 0 and adds `add`.
class RowAdd : public DD::Image::Iop {
 public:
  explicit RowAdd(Node* node) : Iop(node) { inputs(1); }
  const char* Class() const override { return "RowAdd"; }
  const char* node_help() const override { return "Row op."; }
  void knobs(DD::Image::Knob_Callback f) override { DD::Image::Float_knob(f, &add, "add"); }
  void engine(int y, int x, int r, DD::Image::ChannelMask m, DD::Image::Row& row) override;

  float add = 0.0f;
};

// Reads (frame mod 4) + 1 split copies of input 0 at frames t, t - 1, ... and writes their sum.
class VarSplit : public DD::Image::PlanarIop {
 public:
  explicit VarSplit(Node* node) : PlanarIop(node) { inputs(1); }
  const char* Class() const override { return "VarSplit"; }
  const char* node_help() const override { return "Varying split count."; }
  int split_input(int n) const override { return n == 0 ? copies() : 1; }
  const DD::Image::OutputContext& inputContext(int n, int k,
                                               DD::Image::OutputContext& scratch) const override;
  void getRequests(const DD::Image::Box& box, const DD::Image::ChannelSet& channels, int count,
                   DD::Image::RequestOutput& req) const override;
  void renderStripe(DD::Image::ImagePlane& plane) override;
  int copies() const { return int(outputContext().frame()) % 4 + 1; }
};

// Every knob kind, stored into public members; knob_changed records what it was called with.
class KnobZoo : public DD::Image::PlanarIop {
 public:
  explicit KnobZoo(Node* node) : PlanarIop(node) { inputs(0); }
  const char* Class() const override { return "KnobZoo"; }
  const char* node_help() const override { return "Knob kinds."; }
  void knobs(DD::Image::Knob_Callback f) override;
  int knob_changed(DD::Image::Knob* k) override;
  void renderStripe(DD::Image::ImagePlane& plane) override { plane.clear(); }

  int count = 3;
  int never_saved = 7;
  bool on = true;
  float amount = 0.5f;
  double precise = 2.25;
  float clamped = 1.0f;
  int mode = 1;
  std::string label_text = "abc";
  DD::Image::ChannelSet layers = DD::Image::Mask_RGBA;
  DD::Image::Filter filter{DD::Image::Filter::Keys};
  std::vector<std::string> changed;  // knob names knob_changed received
};

}  // namespace host_test
