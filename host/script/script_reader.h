// Reader for the host's saved scripts (.nk): node blocks, the Root block and the node stack
// (`set VAR [stack N]`, `push $VAR`, `push 0`), resolved into a list of nodes with their inputs.
// The reader knows no node classes itself: it asks a catalog how many inputs a block without an
// `inputs` line pops, and whether a class exists at all.
#pragma once

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vhost {

// A knob line of a block. `written` is the text with its quotes or outer braces removed, so a
// multi-value knob `size {4 4}` has "4 4". `value` is what the knob is set to: `written` with its
// Tcl commands and expressions evaluated (knob_values.h), else the same text.
struct ScriptKnob {
  std::string name;
  std::string value;
  int line = 0;
  std::string written;
  bool braced = false;  // written in braces: `{{frame-1}}` is an expression, "{{x}}" is text
};

struct ScriptNode {
  std::string class_name;
  std::string name;               // from `name`, or Class + counter ("Read1") when the block has none
  int line = 0;                   // line of the class word
  std::vector<ScriptKnob> knobs;  // in file order, without `name` and `inputs`
  // Input i is inputs[i]: an index into Script::nodes, or -1 for an unconnected input (`push 0`).
  std::vector<int> inputs;
  // False for a class no plug-in defines (a Group, a gizmo, another vendor's node): the script
  // still loads, and only a render that needs the node fails.
  bool known = true;
  // Knobs the script adds to the node (`addUserKnob`); only expressions read them.
  std::vector<ScriptKnob> user_knobs;
};

// A knob whose value changes with the frame: script.nodes[node].knobs[knob].
struct AnimatedKnob {
  int node = 0;
  size_t knob = 0;
};

struct Script {
  std::string file;
  std::vector<ScriptKnob> root;        // knobs of the Root block (first_frame, last_frame, format, ...)
  std::vector<ScriptNode> nodes;       // in file order; a node's inputs always come before it
  std::vector<std::string> warnings;   // "file:line: text"
  std::vector<AnimatedKnob> animated;  // evaluated again for every frame (knob_values.h)

  // Index of the node called `name`, or -1.
  int find(std::string_view name) const;
};

// Error of a malformed script; what() is "file:line: text".
class ScriptError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Minimum input count of a class (popped by a block without `inputs`), or nullopt when the
// class is unknown. An unknown block pops its `inputs` count, else one input when the stack has
// one; it is kept with `known` false.
using ClassInputs = std::function<std::optional<int>(const std::string& class_name)>;

// Parses a whole script and resolves its knob values (resolve_knob_values). `file` names the script
// in messages and is `root.name` for expressions. Layout and interface blocks (Viewer,
// BackdropNode, StickyNote, Dot) keep their place in the stack but none of their knobs;
// `define_window_layout_xml` and `addUserKnob` lines are read and set aside. Throws ScriptError.
Script read_script_text(std::string_view text, const std::string& file, const ClassInputs& class_inputs);

// Reads and parses a script file. Throws ScriptError, also when the file cannot be read.
Script read_script_file(const std::string& path, const ClassInputs& class_inputs);

}  // namespace vhost
