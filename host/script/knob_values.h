// Knob values as the host evaluates them: Tcl commands (tcl_substitution.h) in any knob, and
// expressions and curves (knob_expression.h) in braced elements, `first {{root.first_frame+4}}`,
// `translate {{curve x1 0 x10 20} 0}`.
//
// References: `[value first]` and `{{first}}` read a knob of the same node (or a knob the script
// added to it), `Read1.first` one of another node, `root.first_frame` one of the Root block
// (first_frame 1, last_frame 100 and fps 24 when the script leaves them out); `root.name` is the
// script's absolute path, `name` a node's name. A reference reads the knob as evaluated itself.
//
// File names (the `file` knob of Read and Write): [frame] becomes a frame placeholder that the
// node expands for each frame it reads or writes; a relative path is taken against the Root's
// `project_directory` when the script sets one, else it stays relative to the current folder.
#pragma once

#include <string>

#include "script/script_reader.h"

namespace vhost {

// Evaluates every knob value of the known nodes and of the Root at the Root's first frame
// (or 1), in place (ScriptKnob::value), and lists the knobs whose value changes with the frame in
// script.animated. Knobs that hold text for people or Python code (label, knobChanged, ...) keep
// their text. Throws ScriptError "file:line: node: knob: ..." for an unsupported command, a
// malformed expression or a reference to a knob the script does not give.
void resolve_knob_values(Script& script);

// The value of an animated knob at `frame`. Throws ScriptError like resolve_knob_values.
std::string animated_value(const Script& script, const AnimatedKnob& knob, double frame);

}  // namespace vhost
