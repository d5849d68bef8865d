#include "nodes/builtin_nodes.h"

#include "DDImage/Op.h"

namespace vhost {

void register_builtin_nodes() {
  // Function statics: registered on the first call, in this order, and kept for the process.
  static const DD::Image::Op::Description read("Read", "Image/Read", build_read_node);
  static const DD::Image::Op::Description write("Write", "Image/Write", build_write_node);
  static const DD::Image::Op::Description constant("Constant", "Image/Constant", build_constant_node);
  static const DD::Image::Op::Description crop("Crop", "Transform/Crop", build_crop_node);
  static const DD::Image::Op::Description hold("FrameHold", "Time/FrameHold", build_frame_hold_node);
  static const DD::Image::Op::Description shuffle("Shuffle", "Channel/Shuffle", build_shuffle_node);
  static const DD::Image::Op::Description dot("Dot", "Other/Dot", build_dot_node);
  static const DD::Image::Op::Description viewer("Viewer", "Image/Viewer", build_viewer_node);
  static const DD::Image::Op::Description backdrop("BackdropNode", "Other/Backdrop", build_backdrop_node);
  static const DD::Image::Op::Description note("StickyNote", "Other/StickyNote", build_sticky_note_node);
}

}  // namespace vhost
