// Shuffle: copies the channels of one layer into another (in -> out), each output channel picking
// an input channel by position (red, green, blue, alpha) or a constant (black, white).
#include "DDImage/Knobs.h"
#include "DDImage/PlanarIop.h"
#include "nodes/builtin_nodes.h"
#include "nodes/node_support.h"

namespace vhost {
namespace {

using namespace DD::Image;

// Serves as knob names, as the default picks and as positions: "red" means the first channel of
// the `in` layer, which is forward.u when that layer is "forward".
const char* const kPickNames[] = {"red", "green", "blue", "alpha"};

// _validate turns the knobs into `targets_` and `sources_`; getRequests and renderStripe read only
// these, so they need it to have run.
class ShuffleNode : public PlanarIop {
 public:
  explicit ShuffleNode(Node* node) : PlanarIop(node) { inputs(1); }
  const char* Class() const override { return "Shuffle"; }
  const char* node_help() const override { return "Copies the channels of layer `in` into layer `out`."; }
  int minimum_inputs() const override { return 1; }
  int maximum_inputs() const override { return 1; }

  void knobs(Knob_Callback f) override {
    String_knob(f, &in_, "in", "in");
    String_knob(f, &out_, "out", "out");
    for (int i = 0; i < 4; ++i) String_knob(f, &pick_[i], kPickNames[i], kPickNames[i]);
  }

  void getRequests(const Box& box, const ChannelSet& channels, int count, RequestOutput& out) const override {
    // The sources are added because an output channel may be built from an input channel nobody
    // downstream asked for.
    out.request(&input0(), box, channels + ChannelSet(sources_), count);
  }

 protected:
  void _validate(bool) override {
    copy_info();
    const std::vector<Channel> in = layer_channels(in_, input0().channels());
    const std::vector<Channel> out = layer_channels(out_, input0().channels());
    if (out.empty()) return error("out: no layer '%s'", out_.c_str());
    targets_.clear();
    sources_.clear();
    // There are four pick knobs, so further channels of a larger layer get no target and pass
    // through unchanged.
    for (size_t k = 0; k < out.size() && k < 4; ++k) {
      // An emptied knob falls back to the channel at its own position.
      const std::string& pick = pick_[k].empty() ? std::string(kPickNames[k]) : pick_[k];
      Target t{out[k], Chan_Black, 0.0f};
      if (pick == "white") {
        t.constant = 1.0f;
      } else if (pick != "black") {
        int index = -1;
        for (int i = 0; i < 4; ++i) {
          if (pick == kPickNames[i]) index = i;
        }
        if (index < 0) return error("%s: unknown source '%s'", kPickNames[k], pick.c_str());
        // A position the `in` layer lacks keeps the constant 0: "blue" from the two-channel
        // "forward" layer gives black.
        if (index < static_cast<int>(in.size())) t.source = in[index];
      }
      if (t.source != Chan_Black) sources_ += t.source;
      targets_.push_back(t);
      // Adds the target to the input's channels from copy_info, so the other layers remain in the
      // output.
      info_.turn_on(ChannelSet(t.target));
    }
  }

  void renderStripe(ImagePlane& plane) override {
    // The input goes into a buffer of its own because a target may also be a source. Swapping red
    // and green in place would overwrite red before green had read it.
    ImagePlane source(plane.bounds(), false, plane.channels() + sources_);
    source.makeWritable();
    input0().fetchPlane(source);
    plane.makeWritable();
    const Box b = plane.bounds();
    foreach (z, plane.channels()) {
      const Target* target = nullptr;
      for (const Target& t : targets_) {
        if (t.target == z) target = &t;
      }
      // A channel without a target is copied from itself. Chan_Black as the source selects the
      // target's constant instead.
      const Channel from = target ? target->source : z;
      for (int y = b.y(); y < b.t(); ++y) {
        for (int x = b.x(); x < b.r(); ++x) {
          plane.writableAt(x, y, plane.chanNo(z)) =
              from != Chan_Black ? source.at(x, y, source.chanNo(from)) : target->constant;
        }
      }
    }
  }

 private:
  // One output channel and its origin; `constant` counts only while `source` is Chan_Black.
  struct Target {
    Channel target, source;
    float constant;
  };
  std::string in_ = "rgba", out_ = "rgba";
  std::string pick_[4] = {"red", "green", "blue", "alpha"};
  std::vector<Target> targets_;
  ChannelSet sources_;
};

}  // namespace

Op* build_shuffle_node(Node* node) {
  return new ShuffleNode(node);
}

}  // namespace vhost
