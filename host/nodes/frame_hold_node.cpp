// FrameHold: shows one frame of the input at every frame (or every `increment` frames a new one).
#include <cmath>

#include "DDImage/Knobs.h"
#include "DDImage/PlanarIop.h"
#include "nodes/builtin_nodes.h"

namespace vhost {
namespace {

using namespace DD::Image;

class FrameHoldNode : public PlanarIop {
 public:
  explicit FrameHoldNode(Node* node) : PlanarIop(node) { inputs(1); }
  const char* Class() const override { return "FrameHold"; }
  const char* node_help() const override { return "Holds the input at first_frame."; }
  int minimum_inputs() const override { return 1; }
  int maximum_inputs() const override { return 1; }

  void knobs(Knob_Callback f) override {
    Int_knob(f, &first_frame_, "first_frame", "first frame");
    Int_knob(f, &increment_, "increment", "increment");
  }

  const OutputContext& inputContext(int, int, OutputContext& scratch) const override {
    scratch = outputContext();
    scratch.setFrame(held_frame());
    return scratch;
  }

  void getRequests(const Box& box, const ChannelSet& channels, int count, RequestOutput& out) const override {
    out.request(&input0(), box, channels, count);
  }

 protected:
  void _validate(bool) override { copy_info(); }
  void renderStripe(ImagePlane& plane) override { input0().fetchPlane(plane); }

 private:
  // With an increment, the held frame steps every `increment` frames starting at first_frame.
  double held_frame() const {
    if (increment_ <= 0) return first_frame_;
    const double frame = outputContext().frame();
    return first_frame_ + std::floor((frame - first_frame_) / increment_) * increment_;
  }

  int first_frame_ = 1;
  int increment_ = 0;
};

}  // namespace

Op* build_frame_hold_node(Node* node) {
  return new FrameHoldNode(node);
}

}  // namespace vhost
