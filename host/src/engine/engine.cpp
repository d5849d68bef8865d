// Engine: node creation, project settings, rendering entry points, abort, progress and cache.
#include "vhost/Engine.h"

#include <algorithm>
#include <exception>

#include "DDImage/Iop.h"
#include "DDImage/Knob.h"
#include "detail/knob_passes.h"
#include "detail/state.h"

namespace vhost {

using namespace DD::Image;
using detail::EngineState;
using detail::NodeState;
using detail::OpAccess;

// Owns the nodes, their panel ops and one op tree for each node that was evaluated. Evaluation
// runs through op_at, which brings the tree up to date for a context, clears earlier failures and
// validates the root op; render then requests and fetches a plane from that op. Failures are
// gathered in the shared EngineState, so the error list is checked after each stage and its first
// entry becomes the reported reason. Abort flags, callbacks, project settings and the plane cache
// live in the same state.
Engine::Engine() : state_(new EngineState) {
  state_->self = this;
}

Engine::~Engine() {
  // Trees go first, because a place that holds a panel op still reads and clears that op's state
  // when it lets go.
  state_->trees.clear();
  // The panel ops are destroyed in a pass of their own, while every Node and NodeState still
  // exists.
  for (Node* n : state_->nodes) {
    NodeState& ns = OpAccess::state(*n);
    detail::destroy_op(ns.panel_op);
    ns.panel_op = nullptr;
  }
  for (Node* n : state_->nodes) {
    delete &OpAccess::state(*n);
    OpAccess::delete_node(n);
  }
}

Engine& Engine::default_engine() {
  // Made on first use and not deleted, so no engine teardown runs during static destruction at
  // exit.
  static Engine* e = new Engine;
  return *e;
}

bool Engine::class_exists(const std::string& name) {
  return Op::Description::find(name.c_str()) != nullptr;
}

std::vector<std::string> Engine::class_names() {
  std::vector<std::string> out;
  // The index runs until find returns null. Descriptions without a name are skipped, and a name
  // registered twice is listed once, at its first position.
  for (int i = 0; const Op::Description* d = Op::Description::find(i); ++i)
    if (d->name && std::find(out.begin(), out.end(), d->name) == out.end()) out.push_back(d->name);
  return out;
}

Node* Engine::create_node(const std::string& class_name, const std::string& name, std::string* error) {
  const Op::Description* d = Op::Description::find(class_name.c_str());
  if (!d) {
    if (error) *error = "unknown node class '" + class_name + "'";
    return nullptr;
  }
  std::string n = name;
  if (n.empty()) {
    // Takes the first free number: with Blur1 and Blur2 present it tries both and settles on
    // Blur3. The empty test forces the first pass, which builds the first candidate.
    for (int i = 1; n.empty() || find_node(n); ++i) n = class_name + std::to_string(i);
  } else if (find_node(n)) {
    if (error) *error = "a node named '" + n + "' exists already";
    return nullptr;
  }
  auto* ns = new NodeState;
  ns->engine = state_.get();
  ns->cls = class_name;
  ns->name = n;
  ns->description = d;
  Node* node = OpAccess::make_node(ns);
  ns->self = node;
  std::string err;
  // panel_op is still null here, so make_op has no values to copy and the new op keeps its
  // defaults. The node is registered only after this succeeds.
  Op* op = detail::make_op(node, &err);
  if (!op) {
    if (error) *error = err;
    OpAccess::delete_node(node);
    delete ns;
    return nullptr;
  }
  ns->panel_op = op;
  state_->nodes.push_back(node);
  state_->nodes_by_name[n] = node;
  return node;
}

Node* Engine::find_node(const std::string& name) const {
  const auto found = state_->nodes_by_name.find(name);
  return found == state_->nodes_by_name.end() ? nullptr : found->second;
}

std::vector<Node*> Engine::nodes() const {
  return state_->nodes;
}

void Engine::delete_node(Node* node) {
  auto& list = state_->nodes;
  auto it = std::find(list.begin(), list.end(), node);
  if (it == list.end()) return;
  // All trees are dropped, since the node may sit at any depth in any of them. The next op_at
  // builds them again.
  state_->trees.clear();
  for (Node* other : list) {
    auto& ins = OpAccess::state(*other).inputs;
    // Slots are set to null instead of erased, so the inputs after them keep their numbers.
    std::replace(ins.begin(), ins.end(), node, static_cast<Node*>(nullptr));
  }
  list.erase(it);
  // This must precede the deletion of the state, because name() returns a reference into it.
  state_->nodes_by_name.erase(node->name());
  NodeState& ns = OpAccess::state(*node);
  detail::destroy_op(ns.panel_op);
  delete &ns;
  OpAccess::delete_node(node);
}

void Engine::set_root_format(const Format& f) {
  state_->root_format = f;
}
const Format& Engine::root_format() const {
  return state_->root_format;
}
void Engine::set_frame_range(int first, int last) {
  state_->first_frame = first;
  state_->last_frame = last;
}
int Engine::first_frame() const {
  return state_->first_frame;
}
int Engine::last_frame() const {
  return state_->last_frame;
}

// The returned op belongs to the engine: it is the node's panel op or one owned by the tree. The
// caller must not delete it or keep it past a change to the tree.
Op* Engine::op_at(Node* node, const OutputContext& context, std::string* error) {
  EngineState& e = *state_;
  if (!node || std::find(e.nodes.begin(), e.nodes.end(), node) == e.nodes.end()) {
    if (error) *error = "op_at: not a node of this engine";
    return nullptr;
  }
  e.errors.clear();
  e.warnings.clear();
  // Only the error flag is reset for a new evaluation; a user abort stays set until clear_abort.
  e.error_abort = false;
  auto& root = e.trees[node];
  if (!root) root.reset(new detail::Place);
  detail::update_tree(e, *root, node, context);
  // update_tree returns nothing and leaves its failures in this list, for example a build function
  // that gave no op.
  if (!e.errors.empty()) {
    if (error) *error = e.errors.front().text();
    return nullptr;
  }
  // A new render: forget old requests, and let ops that failed before raise their errors again.
  detail::for_each_op(*root, [](Op* op) {
    if (op->hasError()) {
      op->clearError();
      op->invalidate();
    }
    if (Iop* i = op->iop()) OpAccess::forget_requests(*i);
  });
  Op* op = root->op;
  op->validate(true);
  if (!e.errors.empty()) {
    if (error) *error = e.errors.front().text();
    return nullptr;
  }
  return op;
}

Op* Engine::op_at(Node* node, double frame, std::string* error) {
  OutputContext c;
  c.setFrame(frame);
  return op_at(node, c, error);
}

bool Engine::render(Node* node, double frame, const ChannelSet& channels, ImagePlane& plane,
                    std::string* error) {
  Op* op = op_at(node, frame, error);
  if (!op) return false;
  Iop* iop = op->iop();
  if (!iop) {
    if (error) *error = node->name() + ": not an image op";
    return false;
  }
  // Only a blank plane gets its box and channels filled in here. Otherwise the plane's own bounds
  // and channels rule, and the `channels` argument is not used.
  if (plane.channels().empty() && plane.nComps() == 0) {
    // An op may report a box with r < x (a malformed format): that is an empty plane, not an error.
    Box box = iop->info().box();
    // With x = 10 and r = 4 the right edge becomes 10, giving width 0 instead of -6.
    box.set(box.x(), box.y(), std::max(box.x(), box.r()), std::max(box.y(), box.t()));
    plane = ImagePlane(box, false, channels);
  }
  // The request goes ahead of the fetch so that ops can prepare for the area, and an error raised
  // by it skips the fetch.
  iop->request(plane.bounds(), plane.channels(), 1);
  if (state_->errors.empty()) iop->fetchPlane(plane);
  if (!state_->errors.empty()) {
    if (error) *error = state_->errors.front().text();
    return false;
  }
  // Tested after the errors, so a failure is reported with its own reason even when the user also
  // aborted.
  if (state_->user_abort) {
    if (error) *error = node->name() + ": render aborted";
    return false;
  }
  return true;
}

std::vector<OpMessage> Engine::errors() const {
  return state_->errors;
}
std::vector<OpMessage> Engine::warnings() const {
  return state_->warnings;
}

void Engine::close_all() {
  for (const auto& t : state_->trees)
    if (t.second) detail::for_each_op(*t.second, [](Op* op) { op->close(); });
  // Reaches the panel ops that no tree holds at the moment.
  for (Node* n : state_->nodes)
    if (Op* op = OpAccess::state(*n).panel_op) op->close();
}

void Engine::abort() {
  // The flag is atomic, so another thread may set it while a render is running.
  state_->user_abort = true;
}
void Engine::clear_abort() {
  state_->user_abort = false;
}
bool Engine::aborted() const {
  return state_->user_abort || state_->error_abort;
}

void Engine::set_progress_callback(std::function<void(const std::string&, double)> cb) {
  state_->progress = std::move(cb);
}
void Engine::set_warning_callback(std::function<void(const OpMessage&)> cb) {
  state_->warning_cb = std::move(cb);
}

void Engine::set_plane_cache_limit(size_t bytes) {
  state_->cache.set_limit(bytes);
}
size_t Engine::plane_cache_limit() const {
  return state_->cache.limit();
}
size_t Engine::plane_cache_usage() const {
  return state_->cache.usage();
}
void Engine::clear_plane_cache() {
  state_->cache.clear();
}
void Engine::set_fetch_observer(std::function<void(const Iop&, const ImagePlane&)> cb) {
  state_->fetch_observer = std::move(cb);
}
size_t Engine::render_count() const {
  return state_->render_count;
}

}  // namespace vhost
