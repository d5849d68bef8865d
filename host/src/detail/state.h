// Host-internal state behind Op, Node and Engine, and the one friend that reaches into them.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "DDImage/Format.h"
#include "DDImage/Hash.h"
#include "DDImage/Iop.h"
#include "DDImage/Knob.h"
#include "DDImage/Op.h"
#include "DDImage/OutputContext.h"
#include "detail/plane_cache.h"
#include "vhost/Engine.h"
#include "vhost/Node.h"

namespace vhost {
namespace detail {

struct EngineState;

struct OpState {
  Node* node = nullptr;
  EngineState* engine = nullptr;
  DD::Image::OutputContext context;
  DD::Image::Hash hash;
  DD::Image::Hash validated_hash;
  bool valid = false;
  bool real_valid = false;
  bool opened = false;        // _open ran and _close has not
  bool open_current = false;  // _open ran since the last validate that ran
  bool in_validate = false;
  int inputs = 0;
  std::vector<std::vector<DD::Image::Op*>> splits;  // [user input][split copy]
  std::vector<DD::Image::Op*> flat;                 // splits flattened in input order
  std::vector<std::unique_ptr<DD::Image::Knob>> knobs;
  unsigned applied_revision = 0;
  const void* place = nullptr;  // the tree place currently holding this op
  mutable bool has_error = false;
  mutable std::string error;
  mutable std::string warning;
};

struct NodeState {
  Node* self = nullptr;
  EngineState* engine = nullptr;
  std::string cls;
  std::string name;
  const DD::Image::Op::Description* description = nullptr;
  std::vector<Node*> inputs;
  DD::Image::Op* panel_op = nullptr;
  unsigned revision = 1;  // bumped on every knob value change
};

// A spot in an op tree: the op there and the places of its inputs' split copies.
struct Place {
  Node* node = nullptr;
  DD::Image::Op* op = nullptr;
  bool owned = false;  // false: the node's panel op
  bool black = false;  // the host's stand-in for an unconnected image input
  std::vector<std::vector<std::unique_ptr<Place>>> children;
  ~Place();
  void release_op();
};

struct EngineState {
  Engine* self = nullptr;
  std::vector<Node*> nodes;
  std::unordered_map<std::string, Node*> nodes_by_name;  // names are unique: O(1) lookups for big graphs
  std::map<Node*, std::unique_ptr<Place>> trees;
  DD::Image::Format root_format{256, 256};
  int first_frame = 1;
  int last_frame = 1;
  std::atomic<bool> user_abort{false};
  std::atomic<bool> error_abort{false};
  std::vector<OpMessage> errors;
  std::vector<OpMessage> warnings;
  std::function<void(const std::string&, double)> progress;
  std::function<void(const OpMessage&)> warning_cb;
  std::function<void(const DD::Image::Iop&, const DD::Image::ImagePlane&)> fetch_observer;
  PlaneCache cache;
  size_t render_count = 0;
};

// Destroys an op the host made: _close() when open, then delete.
void destroy_op(DD::Image::Op* op);

// Brings the tree below `root` up to date for `node` at `ctx` (creating, reusing and dropping ops
// at places), computing every op's hash bottom-up.
void update_tree(EngineState& e, Place& root, Node* node, const DD::Image::OutputContext& ctx);
// Calls f on every op of the tree.
void for_each_op(const Place& root, const std::function<void(DD::Image::Op*)>& f);
// Makes the node's op for an extra place: build function, making pass, the panel op's values.
DD::Image::Op* make_op(Node* node, std::string* error);

struct OpAccess {
  static OpState& state(const DD::Image::Op& op) { return *op.state_; }
  static NodeState& state(const Node& n) { return *n.state_; }
  static EngineState& state(const Engine& e) { return *e.state_; }
  static EngineState* engine_of(const DD::Image::Op& op);
  static Node* make_node(NodeState* s) { return new Node(s); }
  static void delete_node(Node* n) { delete n; }
  static void set_owner(DD::Image::Knob& k, DD::Image::Op* op);
  static void set_store_pointer(DD::Image::Knob& k, void* p) { k.store_ptr_ = p; }
  static void forget_requests(DD::Image::Iop& iop) { iop.forgetRequests(); }
  static void do_fetch(DD::Image::Iop& iop, DD::Image::ImagePlane& p) { iop.doFetchPlane(p); }
  static void run_engine(DD::Image::Iop& iop, int y, int x, int r, DD::Image::ChannelMask m,
                         DD::Image::Row& row) {
    iop.engine(y, x, r, m, row);
  }
};

}  // namespace detail
}  // namespace vhost
