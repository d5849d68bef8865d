// Op trees: one op object per place (input n, split copy k below a parent), kept across frames.
#include <algorithm>
#include <exception>
#include <set>

#include "DDImage/Knob.h"
#include "detail/black_iop.h"
#include "detail/knob_passes.h"
#include "detail/state.h"

namespace vhost {
namespace detail {

using DD::Image::Hash;
using DD::Image::Op;
using DD::Image::OutputContext;

namespace {
// More copies than this of one input is a broken split_input, not a real graph.
constexpr int kMaxSplits = 100000;
}  // namespace

// Builds, updates and tears down the op trees that evaluation runs on. Builder::update works
// downwards from the root: it picks or makes the op for a place, brings its knob values and
// context up to date, asks it how many inputs and split copies it wants, and recurses into those.
// Hashes are computed on the way back up, since an op's hash includes those of its inputs. A
// node's panel op fills the first place that needs it in a pass, and further places get ops of
// their own.
void destroy_op(Op* op) {
  if (!op) return;
  op->close();
  try {
    delete op;
  } catch (...) {
  }
}

Place::~Place() {
  // An op goes before the ops of its inputs, as it was made after them. Places below are taken
  // down one by one from a list: a chain of thousands of nodes must not unwind as thousands of
  // nested destructor calls.
  release_op();
  std::vector<std::unique_ptr<Place>> below;
  for (auto& copies : children)
    for (auto& kid : copies) below.push_back(std::move(kid));
  children.clear();
  while (!below.empty()) {
    std::unique_ptr<Place> place = std::move(below.back());
    below.pop_back();
    for (auto& copies : place->children)
      for (auto& kid : copies) below.push_back(std::move(kid));
    place->children.clear();
  }  // each `place` is destroyed here without places below it
}

void Place::release_op() {
  if (!op) return;
  if (owned) {
    destroy_op(op);
  } else {
    OpState& s = OpAccess::state(*op);
    // Another place may have taken the panel op since, and its links then belong to that place and
    // must stay.
    if (s.place == this) {
      // These lists point at ops in the places below, which are about to be destroyed; the panel
      // op lives on and must not keep them.
      s.splits.clear();
      s.flat.clear();
      s.place = nullptr;
    }
  }
  op = nullptr;
}

// A failure to construct returns null, but a standard exception while making or storing knobs is
// recorded on the op, which is still returned.
Op* make_op(Node* node, std::string* error) {
  NodeState& ns = OpAccess::state(*node);
  Op* op = nullptr;
  try {
    op = ns.description ? ns.description->constructor(node) : nullptr;
  } catch (const std::exception& e) {
    if (error) *error = ns.name + ": cannot create a " + ns.cls + " op: " + e.what();
    return nullptr;
  } catch (...) {
    if (error) *error = ns.name + ": cannot create a " + ns.cls + " op";
    return nullptr;
  }
  if (!op) {
    if (error) *error = ns.name + ": the build function of " + ns.cls + " returned no op";
    return nullptr;
  }
  try {
    make_knobs(op);
    // The node's first op has no panel op to copy from and keeps its defaults; later ones start
    // with the panel's values.
    if (ns.panel_op) copy_knob_values(ns.panel_op, op);
    store_knobs(op);
  } catch (const std::exception& e) {
    op->error("%s", e.what());
  }
  // Marks the values as current, so the next update does not copy them again.
  OpAccess::state(*op).applied_revision = ns.revision;
  return op;
}

namespace {

struct Builder {
  EngineState& engine;
  // Ops already given a place in this pass. When one node feeds two inputs, the first takes its
  // panel op and the second finds it here and makes another.
  std::set<Op*> claimed;

  void reset(Place& p) {
    // The old contents move into a temporary place whose destructor removes the op before its
    // inputs. A panel op is only detached and not handed over, so it survives.
    Place fresh;
    std::swap(p.children, fresh.children);
    if (p.op && p.owned) {
      fresh.op = p.op;
      fresh.owned = true;
    } else if (p.op) {
      OpState& s = OpAccess::state(*p.op);
      if (s.place == &p) {
        s.splits.clear();
        s.flat.clear();
        s.place = nullptr;
      }
    }
    p.op = nullptr;
    p.owned = false;
    p.black = false;
    p.node = nullptr;
  }  // `fresh` destroys the old op and its places here

  void black(Place& p, const OutputContext& ctx) {
    // A place that is already black keeps its op, and only the context and hash are renewed.
    if (!p.black) {
      reset(p);
      p.op = new BlackIop;
      // This op is not built from a node through make_op, so its engine is set by hand.
      OpAccess::state(*p.op).engine = &engine;
      p.owned = true;
      p.black = true;
    }
    OpState& s = OpAccess::state(*p.op);
    s.context = ctx;
    // The hash depends only on the context and the root format, so black inputs that agree in both
    // have equal hashes.
    Hash h;
    h.append("Black");
    ctx.append(h);
    engine.root_format.append(h);
    s.hash = h;
  }

  void update(Place& p, Node* node, const OutputContext& ctx) {
    NodeState& ns = OpAccess::state(*node);
    if (p.node != node || p.black) reset(p);
    p.node = node;
    // An earlier place took this panel op during the same pass, so this one gives it up and makes
    // its own below. reset clears the node, which is why it is set again.
    if (p.op && !p.owned && claimed.count(p.op)) reset(p), p.node = node;
    if (!p.op) {
      if (ns.panel_op && !claimed.count(ns.panel_op)) {
        p.op = ns.panel_op;
        p.owned = false;
      } else {
        std::string err;
        p.op = make_op(node, &err);
        p.owned = true;
        if (!p.op) {
          engine.errors.push_back({ns.name, err});
          // The place stays without an op and the parent sees a null input; op_at then stops on
          // the recorded error.
          return;
        }
      }
    }
    Op* op = p.op;
    claimed.insert(op);
    OpState& s = OpAccess::state(*op);
    s.place = &p;
    // Only owned ops hold copies of the knob values; the panel op is where those values are set.
    if (p.owned && s.applied_revision != ns.revision) {
      copy_knob_values(ns.panel_op, op);
      s.applied_revision = ns.revision;
    }
    // Members are stored again for the new context before the op is asked about its inputs.
    if (s.context != ctx) {
      s.context = ctx;
      store_knobs(op);
    }

    int connected = 0;
    for (size_t i = 0; i < ns.inputs.size(); ++i)
      if (ns.inputs[i]) connected = int(i) + 1;
    // Takes the larger of the op's current count and the highest wired slot plus one. With 1
    // current, slot 2 wired and a maximum of 2, that is 3, cut to 2.
    int n_inputs = std::max(s.inputs, connected);
    int lo = 0, hi = -1;
    try {
      lo = op->minimum_inputs();
      hi = op->maximum_inputs();
    } catch (...) {
    }
    if (hi >= 0) n_inputs = std::min(n_inputs, hi);
    // The minimum is applied last, so it wins if the two limits conflict.
    n_inputs = std::max(n_inputs, lo);
    s.inputs = n_inputs;
    s.splits.assign(size_t(n_inputs), {});
    s.flat.clear();
    // Resizing keeps the places of the remaining inputs, so their ops are reused from frame to
    // frame.
    p.children.resize(size_t(n_inputs));
    for (int n = 0; n < n_inputs; ++n) {
      int copies = 1;
      try {
        copies = op->split_input(n);
      } catch (const std::exception& e) {
        op->error("%s", e.what());
      }
      // A count of zero or less becomes 1, so each input has at least one place.
      copies = std::min(std::max(copies, 1), kMaxSplits);
      auto& kids = p.children[size_t(n)];
      while (int(kids.size()) > copies) kids.pop_back();
      while (int(kids.size()) < copies) kids.emplace_back(new Place);
      Node* up = n < int(ns.inputs.size()) ? ns.inputs[size_t(n)] : nullptr;
      for (int k = 0; k < copies; ++k) {
        // inputContext may build its answer in this scratch copy, and the result is copied into
        // `c`. If it throws, `c` is still the parent's context.
        OutputContext scratch = ctx;
        OutputContext c = ctx;
        try {
          c = op->inputContext(n, k, scratch);
        } catch (const std::exception& e) {
          op->error("%s", e.what());
        }
        Place& kid = *kids[size_t(k)];
        if (up)
          update(kid, up, c);
        else if (op->iop())
          black(kid, c);
        else
          reset(kid);
        // The entry may be null, for an unwired input of an op that is not an image op. It is
        // added anyway, so positions match the copy numbers.
        s.splits[size_t(n)].push_back(kid.op);
        s.flat.push_back(kid.op);
      }
    }

    Hash h;
    h.append(op->Class());
    for (const auto& k : s.knobs) k->append(h);
    try {
      op->append(h);
    } catch (const std::exception& e) {
      op->error("%s", e.what());
    }
    ctx.append(h);
    // A missing input adds a zero hash instead of being skipped, so it still takes up its
    // position.
    for (Op* in : s.flat) h.append(in ? OpAccess::state(*in).hash : Hash(0));
    s.hash = h;
  }
};

}  // namespace

void update_tree(EngineState& e, Place& root, Node* node, const OutputContext& ctx) {
  // Each call starts with nothing claimed, so different trees can take the same panel op in turn.
  Builder b{e, {}};
  b.update(root, node, ctx);
}

// Visits an op before its inputs, going one call deeper per level of the tree.
void for_each_op(const Place& root, const std::function<void(Op*)>& f) {
  if (root.op) f(root.op);
  for (const auto& copies : root.children)
    for (const auto& kid : copies)
      if (kid) for_each_op(*kid, f);
}

}  // namespace detail
}  // namespace vhost
