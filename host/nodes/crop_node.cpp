// Crop: limits the bounding box to a rectangle, optionally making the rectangle the new format.
#include <algorithm>
#include <cmath>

#include "DDImage/Knobs.h"
#include "DDImage/PlanarIop.h"
#include "nodes/builtin_nodes.h"
#include "nodes/node_support.h"

namespace vhost {
namespace {

using namespace DD::Image;

// Holds two coordinate spaces together: box_ is in input coordinates, while output coordinates lie
// shift_x_, shift_y_ below them. _validate() derives both from the knobs, and getRequests() and
// renderStripe() add the shift back to find input pixels, so the three must agree on its sign.
class CropNode : public PlanarIop {
 public:
  explicit CropNode(Node* node) : PlanarIop(node) { inputs(1); }
  const char* Class() const override { return "Crop"; }
  const char* node_help() const override { return "Crops the image to a box (x y r t)."; }
  int minimum_inputs() const override { return 1; }
  int maximum_inputs() const override { return 1; }

  void knobs(Knob_Callback f) override {
    String_knob(f, &box_text_, "box", "box");  // "x y r t", pixels from the format's bottom-left
    Bool_knob(f, &reformat_, "reformat", "reformat");
    Bool_knob(f, &intersect_, "intersect", "intersect");
    Bool_knob(f, &crop_, "crop", "black outside");
  }

  void getRequests(const Box& box, const ChannelSet& channels, int count, RequestOutput& out) const override {
    Box in = box;
    in.move(shift_x_, shift_y_);
    out.request(&input0(), in, channels, count);
  }

 protected:
  void _validate(bool) override {
    copy_info();
    const Format& in_format = input0().format();
    box_ = Box(0, 0, in_format.width(), in_format.height());
    if (!box_text_.empty()) {
      std::vector<double> v;
      if (!parse_numbers(box_text_, 4, v))
        return error("box '%s' needs 4 numbers: x y r t", box_text_.c_str());
      // Rounds to whole pixels, so 10.6 becomes 11, and the bounds keep large values within what
      // an int can hold.
      for (double& d : v) d = std::clamp(std::round(d), -1e6, 1e6);
      // Right and top never fall below left and bottom: "100 0 50 80" becomes 100 0 100 80, a box
      // of zero width rather than a negative one.
      box_ = Box(int(v[0]), int(v[1]), std::max(int(v[0]), int(v[2])), std::max(int(v[1]), int(v[3])));
    }
    Box out = input0().info().box();
    if (crop_ || intersect_) out.intersect(box_);
    // Cleared on every validation, or a shift from an earlier run would survive reformat being
    // switched off.
    shift_x_ = shift_y_ = 0;
    if (reformat_) {
      shift_x_ = box_.x();
      shift_y_ = box_.y();
      // The box's corner becomes the new origin. For "100 50 500 350" the shift is 100, 50 and the
      // format 400 x 300, so output pixel 0, 0 shows input pixel 100, 50.
      out.move(-shift_x_, -shift_y_);
      format_ = Format(std::max(1, box_.w()), std::max(1, box_.h()), in_format.pixel_aspect());
      info_.format(format_);
      info_.full_size_format(format_);
    }
    info_.setBox(out);
  }

  void renderStripe(ImagePlane& plane) override {
    Box in_box = plane.bounds();
    in_box.move(shift_x_, shift_y_);
    ImagePlane source(in_box, false, plane.channels());
    source.makeWritable();
    input0().fetchPlane(source);
    plane.makeWritable();
    const Box b = plane.bounds();
    foreach (z, plane.channels()) {
      const int out_z = plane.chanNo(z), in_z = source.chanNo(z);
      for (int y = b.y(); y < b.t(); ++y) {
        for (int x = b.x(); x < b.r(); ++x) {
          const int sx = x + shift_x_, sy = y + shift_y_;
          // Tested in input coordinates, as box_ is; r and t are exclusive.
          const bool inside = sx >= box_.x() && sx < box_.r() && sy >= box_.y() && sy < box_.t();
          plane.writableAt(x, y, out_z) = (!crop_ || inside) ? source.at(sx, sy, in_z) : 0.0f;
        }
      }
    }
  }

 private:
  std::string box_text_;
  bool reformat_ = false, intersect_ = false, crop_ = true;
  Box box_;
  int shift_x_ = 0, shift_y_ = 0;
  Format format_;
};

}  // namespace

Op* build_crop_node(Node* node) {
  return new CropNode(node);
}

}  // namespace vhost
