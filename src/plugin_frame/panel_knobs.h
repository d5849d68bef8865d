#pragma once
// Small knob accessors both panels' knob_changed rules use. A knob that does not exist (not declared in this
// build or this panel state) reads as its fallback and ignores writes, so a rule never has to test for it.

#include <string>

namespace DD {
namespace Image {
class Op;
}  // namespace Image
}  // namespace DD

namespace velloran {

// A knob counts as on when its value is exactly 1.
bool knob_is_on(const DD::Image::Op& node, const char* name);

// The knob's value truncated to int, or `fallback` when the knob does not exist.
int knob_int(const DD::Image::Op& node, const char* name, int fallback);

void enable_knob(const DD::Image::Op& node, const char* name, bool enabled);

void set_knob_int(const DD::Image::Op& node, const char* name, int value);

// Replaces the shown text of a Text_knob or Named_Text_knob.
void set_knob_text(const DD::Image::Op& node, const char* name, const std::string& text);

}  // namespace velloran
