// Knob base: identity, flags, script-text defaults and the sentinel knobs.
#include "DDImage/Knob.h"

#include <cstring>

#include "DDImage/Knobs.h"
#include "detail/state.h"

namespace DD {
namespace Image {

bool ValueStuffI::set_value(double, int) {
  return false;
}
double ValueStuffI::get_value(int) const {
  return 0.0;
}
void ValueStuffI::set_range(double, double, bool) {}

Knob Knob::showPanel(nullptr, "showPanel");
Knob Knob::hidePanel(nullptr, "hidePanel");
Knob Knob::inputChange(nullptr, "inputChange");

Knob::Knob(Knob_Closure*, const char* name, const char* label)
    : name_(name ? name : ""), label_(label ? label : (name ? name : "")) {}

Knob::~Knob() = default;

bool Knob::startsWith(const char* v) const {
  return v && name_.compare(0, std::strlen(v), v) == 0;
}

bool Knob::from_script(const char*, std::string*) {
  return true;
}

bool Knob::should_write() const {
  if (!has_value() || name_.empty() || flag(DO_NOT_WRITE)) return false;
  return flag(ALWAYS_SAVE) || not_default();
}

void Knob::store(void*) const {}

void Knob::append(Hash& h) const {
  if (!has_value() || flag(NO_RERENDER)) return;
  h.append(name_);
  h.append(to_script());
}

void Knob::changed() {
  if (!op_) return;
  // Only the panel op's knobs are the node's values; other ops copy them.
  Node* n = op_->node();
  if (n && vhost::detail::OpAccess::state(*n).panel_op == op_) ++vhost::detail::OpAccess::state(*n).revision;
}

}  // namespace Image
}  // namespace DD
