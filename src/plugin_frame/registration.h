#pragma once
// Build functions of the two node types. Each node folder defines its own; registration.cpp hands
// them to the host's Op::Description objects, flow node first.

class Node;  // the host's opaque node handle (global namespace)

namespace DD {
namespace Image {
class Op;
}  // namespace Image
}  // namespace DD

namespace velloran {

// Creates a `Velloran` flow node for the host node `node`. Throws what the constructor throws; the
// memory is released before the exception leaves.
DD::Image::Op* build_flow_node(Node* node);

// Creates a `VelloranWarp` warp node for the host node `node`; same contract as build_flow_node.
DD::Image::Op* build_warp_node(Node* node);

}  // namespace velloran
