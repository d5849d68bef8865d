// Knobs whose value changes with the frame ({{frame-1}}, keyed curves, [frame] outside file
// names): the render loop sets them on their nodes before each frame. Every op of the frame's
// tree sees the value of the frame being rendered, also where a node reads its input at another
// frame.
#pragma once

#include <string>

#include "render/script_graph.h"

namespace vhost {

// Sets every animated knob of `graph` to its value at `frame`. Returns false with "<file>:<line>:
// <node>: <knob>: <text>" in `error` when a value cannot be evaluated or set.
bool apply_animated_knobs(const ScriptGraph& graph, double frame, std::string& error);

}  // namespace vhost
