// Knob_Closure implementations for the making pass and the store pass.
#include "detail/knob_passes.h"

#include <cstring>

#include "DDImage/Knobs.h"
#include "detail/knob_kinds.h"
#include "detail/state.h"

namespace vhost {
namespace detail {

using namespace DD::Image;

void OpAccess::set_owner(Knob& k, Op* op) {
  k.op_ = op;
}

namespace {

double initial_number(StoreType t, const void* p) {
  if (!p) return 0.0;
  switch (t) {
    case IntPtr:
      return *static_cast<const int*>(p);
    case UnsignedIntPtr:
      return *static_cast<const unsigned*>(p);
    case BoolPtr:
      return *static_cast<const bool*>(p) ? 1.0 : 0.0;
    case FloatPtr:
      return *static_cast<const float*>(p);
    case DoublePtr:
      return *static_cast<const double*>(p);
    default:
      return 0.0;
  }
}

std::string initial_string(StoreType t, const void* p) {
  if (!p) return std::string();
  if (t == StdStringPtr) return *static_cast<const std::string*>(p);
  const char* s = *static_cast<const char* const*>(p);
  return s ? s : "";
}

class MakeClosure : public Knob_Closure {
 public:
  explicit MakeClosure(Op* op) : op_(op) {}
  bool makeKnobs() const override { return true; }

 private:
  Knob* call(int type, StoreType st, void* p, const char* name, const char* label,
             const void* extra) override {
    if (type == TOOLTIP_CALL) {
      if (last_) last_->tooltip(name ? name : "");
      return last_;
    }
    if (type == SET_FLAGS_CALL || type == CLEAR_FLAGS_CALL) {
      if (last_ && p) {
        Knob::FlagMask m = *static_cast<const Knob::FlagMask*>(p);
        type == SET_FLAGS_CALL ? last_->set_flag(m) : last_->clear_flag(m);
      }
      return last_;
    }
    if (type == SET_RANGE_CALL) {
      if (last_ && p) {
        const IRange* r = static_cast<const IRange*>(p);
        bool force = last_->flag(Knob::FORCE_RANGE);
        last_->set_range(r->a, r->b, force);
      }
      return last_;
    }
    std::unique_ptr<Knob> k;
    switch (type) {
      case INT_KNOB:
      case BOOL_KNOB:
      case FLOAT_KNOB:
      case DOUBLE_KNOB: {
        auto* n = new NumberKnob(type, st, name, label, initial_number(st, p));
        if (extra) {
          const IRange* r = static_cast<const IRange*>(extra);
          n->set_range(r->a, r->b, r->force);
        }
        k.reset(n);
        break;
      }
      case ENUMERATION_KNOB:
        k.reset(new EnumerationKnob(name, label, static_cast<const char* const*>(extra),
                                    p ? *static_cast<const int*>(p) : 0));
        break;
      case STRING_KNOB:
      case FILE_KNOB:
        k.reset(new StringKnob(type, st, name, label, initial_string(st, p)));
        break;
      case CHANNEL_MASK_KNOB:
        k.reset(new ChannelSetKnob(name, label, p ? *static_cast<const ChannelSet*>(p) : ChannelSet()));
        break;
      case CHANNEL_KNOB:
        k.reset(new ChannelKnob(name, label, p ? *static_cast<const Channel*>(p) : Chan_Black));
        break;
      case TEXT_KNOB:
        k.reset(new TextKnob(name, label, static_cast<const char*>(extra)));
        break;
      case SCRIPT_KNOB:
      case PYSCRIPT_KNOB:
        k.reset(new ButtonKnob(type, name, label, static_cast<const char*>(extra)));
        break;
      case TAB_KNOB:
        k.reset(new TabKnob(name ? name : label, label, extra ? *static_cast<const int*>(extra) : 0));
        break;
      default:
        k.reset(new TextKnob(name, label, nullptr));
        break;
    }
    // Value knobs start a new panel line unless told otherwise; checkboxes and buttons follow on.
    if (type != BOOL_KNOB && type != SCRIPT_KNOB && type != PYSCRIPT_KNOB && type != TEXT_KNOB)
      k->set_flag(Knob::STARTLINE);
    OpAccess::set_owner(*k, op_);
    OpAccess::set_store_pointer(*k, p);
    last_ = k.get();
    OpAccess::state(*op_).knobs.push_back(std::move(k));
    return last_;
  }

  Op* op_;
  Knob* last_ = nullptr;
};

// Matches the calls of a later knobs() run to the knobs made on the first run: by name and kind,
// searching onward from the previous match so that repeated unnamed knobs keep their order.
class StoreClosure : public Knob_Closure {
 public:
  explicit StoreClosure(Op* op) : knobs_(OpAccess::state(*op).knobs) {}
  bool makeKnobs() const override { return false; }

 private:
  Knob* call(int type, StoreType, void* p, const char* name, const char*, const void*) override {
    if (type < 0) return nullptr;
    std::string n = name ? name : "";
    if (n.empty()) return nullptr;
    for (size_t pass = 0; pass < 2; ++pass) {
      size_t begin = pass == 0 ? cursor_ : 0, end = pass == 0 ? knobs_.size() : cursor_;
      for (size_t i = begin; i < end; ++i) {
        Knob* k = knobs_[i].get();
        if (k->name() == n && k->ClassID() == type) {
          cursor_ = i + 1;
          if (p) {
            OpAccess::set_store_pointer(*k, p);
            k->store(p);
          }
          return k;
        }
      }
    }
    return nullptr;  // a knob that knobs() did not declare on the making pass
  }

  std::vector<std::unique_ptr<Knob>>& knobs_;
  size_t cursor_ = 0;
};

}  // namespace

void make_knobs(Op* op) {
  OpState& s = OpAccess::state(*op);
  if (!s.knobs.empty()) return;
  MakeClosure make(op);
  op->knobs(make);
}

void store_knobs(Op* op) {
  StoreClosure store(op);
  op->knobs(store);
}

void copy_knob_values(const Op* from, Op* to) {
  const OpState& src = OpAccess::state(*from);
  for (const auto& k : src.knobs) {
    if (!k->has_value() || k->name().empty()) continue;
    Knob* target = to->knob(k->name().c_str());
    if (target && target->ClassID() == k->ClassID()) target->from_script(k->to_script().c_str());
  }
  store_knobs(to);
}

}  // namespace detail
}  // namespace vhost
