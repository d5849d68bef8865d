// Menu access to an enumeration knob (Knob::enumerationKnob()).
#pragma once

#include <string>
#include <vector>

namespace DD {
namespace Image {

class Enumeration_KnobI {
 public:
  virtual ~Enumeration_KnobI() = default;
  // Replaces the entries; the selected index is clamped into the new list.
  virtual void menu(const std::vector<std::string>& e) = 0;
  virtual const std::vector<std::string>& menu() const = 0;
  virtual int getSelectedItemIndex() const = 0;
  virtual std::string getSelectedItemString() const = 0;
};

}  // namespace Image
}  // namespace DD
