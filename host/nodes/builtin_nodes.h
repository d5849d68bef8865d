// The render host's own node classes: Read, Write, Constant, Crop, FrameHold, Shuffle, and the
// graph's layout nodes Dot, Viewer, BackdropNode, StickyNote.
#pragma once

class Node;
namespace DD {
namespace Image {
class Op;
}
}  // namespace DD

namespace vhost {

// Registers the built-in classes with the host (once; later calls do nothing).
void register_builtin_nodes();

DD::Image::Op* build_read_node(Node* node);
DD::Image::Op* build_write_node(Node* node);
DD::Image::Op* build_constant_node(Node* node);
DD::Image::Op* build_crop_node(Node* node);
DD::Image::Op* build_frame_hold_node(Node* node);
DD::Image::Op* build_shuffle_node(Node* node);
DD::Image::Op* build_dot_node(Node* node);
DD::Image::Op* build_viewer_node(Node* node);
DD::Image::Op* build_backdrop_node(Node* node);
DD::Image::Op* build_sticky_note_node(Node* node);

}  // namespace vhost
