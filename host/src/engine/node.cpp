// Node: knob values by name as script text, buttons and panel events, input wiring.
#include "vhost/Node.h"

#include <exception>

#include "DDImage/Knob.h"
#include "DDImage/Op.h"
#include "DDImage/TextKnobI.h"
#include "detail/knob_passes.h"
#include "detail/state.h"

using namespace DD::Image;
using vhost::detail::NodeState;
using vhost::detail::OpAccess;

// Gives access to a node's knobs through its panel op, and keeps the list of nodes wired to its
// inputs. set_knob parses text and stores the result into the op; change_knob also runs the op's
// knob_changed handler, which press and show_panel run without a new value. Before a handler runs,
// the panel op is placed in a tree and its inputs are validated. Wiring only edits the node list
// here; ops are connected when a tree is next updated.
Node::Node(NodeState* s) : state_(s) {}
Node::~Node() = default;

const std::string& Node::Class() const {
  return state_->cls;
}
const std::string& Node::name() const {
  return state_->name;
}
vhost::Engine& Node::engine() const {
  return *state_->engine->self;
}

namespace {

// Returns null both for an unknown name and for a node without a panel op, and writes a reason
// only when `error` is given.
Knob* find_knob(const NodeState& s, const std::string& name, std::string* error) {
  Knob* k = s.panel_op ? s.panel_op->knob(name.c_str()) : nullptr;
  if (!k && error) *error = s.name + ": no knob named '" + name + "'";
  return k;
}

// Places the panel op in a graph before panel events, so that its inputs exist as in the host.
void ensure_placed(Node* node) {
  NodeState& s = OpAccess::state(*node);
  // An op that already has a place keeps it, along with the context it was last updated for.
  if (!s.panel_op || OpAccess::state(*s.panel_op).place) return;
  vhost::detail::EngineState& e = *s.engine;
  auto& root = e.trees[node];
  if (!root) root.reset(new vhost::detail::Place);
  OutputContext ctx;
  ctx.setFrame(e.first_frame);
  // A new update has claimed no op yet, so an empty root place takes the panel op itself and its
  // inputs get linked.
  vhost::detail::update_tree(e, *root, node, ctx);
}

void run_knob_changed(Node* node, Knob* k) {
  NodeState& s = OpAccess::state(*node);
  ensure_placed(node);
  // Panel code reads its inputs' formats and frame ranges: have them validated, as in the host.
  for (int i = 0; Op* in = s.panel_op->input(i); ++i) in->validate(true);
  try {
    // Exceptions from the handler become errors on the op, so press and change_knob still return
    // true after one.
    s.panel_op->knob_changed(k);
  } catch (const std::exception& e) {
    s.panel_op->error("%s", e.what());
  } catch (...) {
    s.panel_op->error("unknown exception in knob_changed");
  }
  // The handler may have changed other knobs, so all of them are written back, also after an
  // exception.
  vhost::detail::store_knobs(s.panel_op);
}

}  // namespace

bool Node::set_knob(const std::string& knob, const std::string& text, std::string* error) {
  Knob* k = find_knob(*state_, knob, error);
  if (!k) return false;
  // A text knob has its text replaced; other knobs without a value, such as buttons, ignore the
  // text. Both cases count as success.
  if (!k->has_value()) {
    if (auto* t = dynamic_cast<Text_KnobI*>(k)) {
      std::string copy = text;
      t->text(copy);
    }
    return true;
  }
  std::string why;
  if (!k->from_script(text.c_str(), &why)) {
    if (error) *error = state_->name + ": " + why;
    return false;
  }
  // Only the panel op is written here. Ops the node has at other places catch up in
  // Builder::update, which compares revisions.
  vhost::detail::store_knobs(state_->panel_op);
  return true;
}

bool Node::change_knob(const std::string& knob, const std::string& text, std::string* error) {
  if (!set_knob(knob, text, error)) return false;
  // The handler runs even when the new text equals the old.
  run_knob_changed(this, state_->panel_op->knob(knob.c_str()));
  return true;
}

bool Node::press(const std::string& knob, std::string* error) {
  Knob* k = find_knob(*state_, knob, error);
  if (!k) return false;
  run_knob_changed(this, k);
  return true;
}

void Node::show_panel() {
  // showPanel is a shared marker knob, not one of the node's own; a handler recognizes the event
  // by its address.
  run_knob_changed(this, &Knob::showPanel);
}

// An unknown name gives an empty string, just like an empty value; has_knob tells the two apart.
std::string Node::knob_text(const std::string& knob) const {
  Knob* k = find_knob(*state_, knob, nullptr);
  if (!k) return std::string();
  if (auto* t = dynamic_cast<Text_KnobI*>(k)) return t->text();
  return k->to_script();
}

bool Node::has_knob(const std::string& knob) const {
  return find_knob(*state_, knob, nullptr) != nullptr;
}

std::vector<std::pair<std::string, std::string>> Node::script_knobs() const {
  std::vector<std::pair<std::string, std::string>> out;
  if (!state_->panel_op) return out;
  for (int i = 0; Knob* k = state_->panel_op->knob(i); ++i)
    if (k->should_write()) out.emplace_back(k->name(), k->to_script());
  return out;
}

Op* Node::panel_op() const {
  return state_->panel_op;
}

bool Node::set_input(int n, Node* source) {
  if (n < 0) return false;
  // A negative maximum means no limit. With a maximum of 2, only inputs 0 and 1 are accepted.
  int hi = maximum_inputs();
  if (hi >= 0 && n >= hi) return false;
  if (source) {
    // Refuse loops: the source must not depend on this node.
    std::vector<Node*> todo{source};
    // Walks everything upstream of the source. If B already reads A, wiring B into A visits B,
    // then A, and is refused. The walk ends because earlier calls kept the graph free of loops.
    while (!todo.empty()) {
      Node* cur = todo.back();
      todo.pop_back();
      if (cur == this) return false;
      for (Node* up : OpAccess::state(*cur).inputs)
        if (up) todo.push_back(up);
    }
  }
  auto& ins = state_->inputs;
  // Wiring input 2 of an unwired node makes three slots, the first two null. Trailing nulls are
  // trimmed below, so disconnecting it empties the list again.
  if (int(ins.size()) <= n) ins.resize(size_t(n) + 1, nullptr);
  ins[size_t(n)] = source;
  while (!ins.empty() && !ins.back()) ins.pop_back();
  return true;
}

Node* Node::input(int n) const {
  const auto& ins = state_->inputs;
  return n >= 0 && n < int(ins.size()) ? ins[size_t(n)] : nullptr;
}

// Counts slots up to the last one, gaps included: with only input 2 wired through set_input this
// is 3.
int Node::connected_inputs() const {
  return int(state_->inputs.size());
}

int Node::minimum_inputs() const {
  return state_->panel_op ? state_->panel_op->minimum_inputs() : 0;
}
int Node::maximum_inputs() const {
  return state_->panel_op ? state_->panel_op->maximum_inputs() : 0;
}
