// Node: one node of a script (class, name, knob values as script text, input wiring). The plug-in
// SDK only sees `Node*` as an opaque handle; the host engine owns every Node.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace DD {
namespace Image {
class Op;
}
}  // namespace DD

namespace vhost {
class Engine;
namespace detail {
struct NodeState;
struct OpAccess;
}  // namespace detail
}  // namespace vhost

class Node {
 public:
  const std::string& Class() const;
  const std::string& name() const;
  vhost::Engine& engine() const;

  // --- knobs, by name, as script text (unquoted: `motion vectors`, `true`, `1.5`, `Keys`) ---
  // Sets a value as a script load does: no knob_changed. Enumerations take their entry text (or
  // the entry index as a number), booleans true/false/1/0. On an unknown knob or a bad value,
  // returns false with "<node>: ..." in `error` and keeps the old value.
  bool set_knob(const std::string& knob, const std::string& text, std::string* error = nullptr);
  // Sets a value as a user edit does: the value is stored, then knob_changed() runs on the panel op.
  bool change_knob(const std::string& knob, const std::string& text, std::string* error = nullptr);
  // Presses a button (Button, PyScript_knob): knob_changed() with that knob.
  bool press(const std::string& knob, std::string* error = nullptr);
  // Opens the panel: knob_changed(&Knob::showPanel).
  void show_panel();
  // Current value of a knob as script text; empty for an unknown knob.
  std::string knob_text(const std::string& knob) const;
  bool has_knob(const std::string& knob) const;
  // The knobs a script writer saves, in panel order: named value knobs that differ from their
  // default or carry ALWAYS_SAVE, never DO_NOT_WRITE ones. Values unquoted.
  std::vector<std::pair<std::string, std::string>> script_knobs() const;
  // The op that holds the node's panel (the node's first op; renders of the node at its first
  // place in a graph use this same object).
  DD::Image::Op* panel_op() const;

  // --- inputs ---
  // Connects input n to `source` (nullptr disconnects). Returns false for n < 0 or
  // n >= maximum_inputs() (when that is not open-ended), or a connection that would make a loop.
  bool set_input(int n, Node* source);
  Node* input(int n) const;
  // Index of the last connected input + 1.
  int connected_inputs() const;
  int minimum_inputs() const;
  // -1 when any number of inputs is allowed.
  int maximum_inputs() const;

 private:
  friend class vhost::Engine;
  friend struct vhost::detail::OpAccess;
  explicit Node(vhost::detail::NodeState* s);
  ~Node();
  vhost::detail::NodeState* state_;
};
