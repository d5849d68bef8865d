// Nodes that arrange or annotate the host's node graph: Dot (a bend in a connection: passes its
// input through), Viewer (shows input 0 in the host's viewer: passes it through and is never
// rendered here), BackdropNode and StickyNote (boxes and notes without inputs). The script reader
// keeps none of their knobs.
#include "DDImage/PlanarIop.h"
#include "nodes/builtin_nodes.h"

namespace vhost {
namespace {

using namespace DD::Image;

class PassThroughNode : public PlanarIop {
 public:
  PassThroughNode(Node* node, const char* class_name, int max_inputs)
      : PlanarIop(node), class_name_(class_name), max_inputs_(max_inputs) {
    inputs(1);
  }
  const char* Class() const override { return class_name_; }
  const char* node_help() const override { return "Passes input 0 through."; }
  int minimum_inputs() const override { return max_inputs_ > 0 ? 1 : 0; }
  int maximum_inputs() const override { return max_inputs_; }

  void getRequests(const Box& box, const ChannelSet& channels, int count, RequestOutput& out) const override {
    if (node_input(0)) out.request(&input0(), box, channels, count);
  }

 protected:
  void _validate(bool) override {
    if (node_input(0)) {
      copy_info();
    } else {
      info_.setBox(Box(0, 0, 0, 0));
      info_.channels(Mask_None);
    }
  }
  void renderStripe(ImagePlane& plane) override {
    if (node_input(0)) {
      input0().fetchPlane(plane);
    } else {
      plane.makeWritable();
      foreach (z, plane.channels()) plane.fillChannel(z, 0.0f);
    }
  }

 private:
  const char* class_name_;
  int max_inputs_;
};

}  // namespace

Op* build_dot_node(Node* node) {
  return new PassThroughNode(node, "Dot", 1);
}
Op* build_viewer_node(Node* node) {
  // The host's viewer takes up to ten inputs on its number keys (and more by hand).
  return new PassThroughNode(node, "Viewer", 1000);
}
Op* build_backdrop_node(Node* node) {
  return new PassThroughNode(node, "BackdropNode", 0);
}
Op* build_sticky_note_node(Node* node) {
  return new PassThroughNode(node, "StickyNote", 0);
}

}  // namespace vhost
