// Constant: one colour over a whole format, at every frame.
#include "DDImage/Knobs.h"
#include "DDImage/PlanarIop.h"
#include "nodes/builtin_nodes.h"
#include "nodes/node_support.h"

namespace vhost {
namespace {

using namespace DD::Image;

class ConstantNode : public PlanarIop {
 public:
  explicit ConstantNode(Node* node) : PlanarIop(node) { inputs(0); }
  const char* Class() const override { return "Constant"; }
  const char* node_help() const override { return "A constant colour over a whole format."; }
  int minimum_inputs() const override { return 0; }
  int maximum_inputs() const override { return 0; }

  void knobs(Knob_Callback f) override {
    String_knob(f, &channels_, "channels", "channels");
    String_knob(f, &color_, "color", "color");  // one value, or one per channel of the layer
    String_knob(f, &format_text_, "format", "format");
    Int_knob(f, &first_, "first", "frame range");
    Int_knob(f, &last_, "last", "");
  }

  void getRequests(const Box&, const ChannelSet&, int, RequestOutput&) const override {}

 protected:
  void _validate(bool) override {
    std::string problem;
    format_ = project_format(*this);
    if (!format_text_.empty() && !parse_format(format_text_, format_, problem))
      return error("%s", problem.c_str());
    const std::vector<Channel> layer = layer_channels(channels_, ChannelSet());
    if (layer.empty()) return error("unknown channels '%s'", channels_.c_str());
    std::vector<double> values;
    if (!parse_numbers(color_, layer.size(), values, true))
      return error("color '%s' needs 1 or %d values", color_.c_str(), int(layer.size()));
    values_.clear();
    ChannelSet set;
    for (size_t i = 0; i < layer.size(); ++i) {
      set += layer[i];
      values_.emplace_back(layer[i], static_cast<float>(values[i]));
    }
    info_.format(format_);
    info_.full_size_format(format_);
    info_.setBox(Box(format_.x(), format_.y(), format_.r(), format_.t()));
    info_.channels(set);
    info_.setFirstLastFrame(first_, std::max(first_, last_));
  }

  void renderStripe(ImagePlane& plane) override {
    plane.makeWritable();
    foreach (z, plane.channels()) {
      float v = 0.0f;
      for (const auto& [chan, value] : values_) {
        if (chan == z) v = value;
      }
      plane.fillChannel(z, v);
    }
  }

 private:
  std::string channels_ = "rgba";
  std::string color_ = "0";
  std::string format_text_;
  int first_ = 1, last_ = 1;
  Format format_;
  std::vector<std::pair<Channel, float>> values_;
};

}  // namespace

Op* build_constant_node(Node* node) {
  return new ConstantNode(node);
}

}  // namespace vhost
