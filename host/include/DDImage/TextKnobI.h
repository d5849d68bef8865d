// Text access to a text knob (Text_knob, Named_Text_knob); reach it with
// dynamic_cast<Text_KnobI*>(op->knob("name")).
#pragma once

#include <string>

namespace DD {
namespace Image {

class Text_KnobI {
 public:
  virtual ~Text_KnobI() = default;
  virtual const std::string& text() const = 0;
  // Replaces the shown text.
  virtual void text(std::string& text) = 0;
  void text(const char* t) {
    std::string s(t ? t : "");
    text(s);
  }
};

}  // namespace Image
}  // namespace DD
