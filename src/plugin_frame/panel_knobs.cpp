/*
 * Looks up a node's knobs by name for each read or write, and tests the pointer every time, so a
 * missing knob is harmless.
 */
#include "plugin_frame/panel_knobs.h"

#include "DDImage/Knob.h"
#include "DDImage/Op.h"
#include "DDImage/TextKnobI.h"

namespace velloran {

using namespace DD::Image;

bool knob_is_on(const Op& node, const char* name) {
  Knob* k = node.knob(name);
  return k && k->get_value() == 1.0;
}

int knob_int(const Op& node, const char* name, int fallback) {
  Knob* k = node.knob(name);
  return k ? static_cast<int>(k->get_value()) : fallback;
}

void enable_knob(const Op& node, const char* name, bool enabled) {
  if (Knob* k = node.knob(name)) k->enable(enabled);
}

void set_knob_int(const Op& node, const char* name, int value) {
  if (Knob* k = node.knob(name)) k->set_value(value);
}

void set_knob_text(const Op& node, const char* name, const std::string& text) {
  // The cast gives null both for a missing knob and for one that is not a text knob; either way
  // nothing is written.
  if (auto* t = dynamic_cast<Text_KnobI*>(node.knob(name))) t->text(text.c_str());
}

}  // namespace velloran
