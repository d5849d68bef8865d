#pragma once
// The plug-in's two node types. Each node folder defines its build function and its `Op::Description` beside
// the node class; plugin_entry.cpp registers them when Velloran.so is loaded, flow node first.

#include "DDImage/Op.h"

class Node;  // the host's opaque node handle (global namespace)

namespace velloran {

// Creates a `Velloran` flow node for the host node `node`. Throws what the constructor throws; the
// memory is released before the exception leaves.
DD::Image::Op* build_flow_node(Node* node);

// Creates a `VelloranWarp` warp node for the host node `node`; same contract as build_flow_node.
DD::Image::Op* build_warp_node(Node* node);

// The nodes' registrations ("Velloran" under "Tessarine/Velloran", "VelloranWarp" under
// "Transform/VelloranWarp"). Each is made with the host on its first call and withdrawn when the module
// unloads, in the reverse order of the first calls.
const DD::Image::Op::Description& flow_node_description();
const DD::Image::Op::Description& warp_node_description();

}  // namespace velloran
