// The knob kinds this host makes. Each holds its value and writes it into the op's member.
#pragma once

#include <string>
#include <vector>

#include "DDImage/ChannelSet.h"
#include "DDImage/Enumeration_KnobI.h"
#include "DDImage/Knob.h"
#include "DDImage/Knobs.h"
#include "DDImage/TextKnobI.h"

namespace vhost {
namespace detail {

using DD::Image::Knob;

// Five of these kinds hold a value: they answer true from has_value and compare it with a kept
// default in not_default. The text, button and tab kinds do not override has_value and keep only
// text or a marker. Node::set_knob branches on this: a value knob is fed through from_script and
// then stored into the op, while a knob without a value takes new text only if it is a Text_KnobI.
// Knobs return their text through to_script or get_text, and store receives an untyped pointer, so
// each kind must know the type it writes.
class NumberKnob : public Knob {
 public:
  // kind: INT_KNOB, BOOL_KNOB, FLOAT_KNOB or DOUBLE_KNOB; `store` its StoreType.
  NumberKnob(int kind, DD::Image::StoreType store, const char* name, const char* label, double initial);
  // One class serves four numeric kinds, so the ID comes from the constructor instead of being
  // fixed as in EnumerationKnob.
  int ClassID() const override { return kind_; }
  const char* Class() const override;
  bool set_value(double v, int channel = -1) override;
  // There is a single value, so the channel is ignored: get_value(3) returns the same as
  // get_value(0).
  double get_value(int channel = 0) const override { return value_; }
  void set_range(double a, double b, bool force = false) override;
  bool from_script(const char* text, std::string* error = nullptr) override;
  std::string to_script() const override;
  bool has_value() const override { return true; }
  // The comparison is exact, so a double that differs from the default in its last bit already
  // counts as changed.
  bool not_default() const override { return value_ != default_; }
  void store(void* pointer) const override;
  double range_min() const { return min_; }
  double range_max() const { return max_; }

 private:
  bool accept(double v, std::string* error);
  int kind_;
  // The void pointer given to store says nothing of the member behind it, so its type is
  // remembered here.
  DD::Image::StoreType store_type_;
  // Integer and boolean values are held as doubles too; a double represents each 32-bit int
  // exactly.
  double value_, default_;
  double min_ = 0.0, max_ = 1.0;
};

// A menu choice, held as an index into entries_ and not as text. Code that reads it as a number
// gets that index, so the third entry reads as 2.0.
class EnumerationKnob : public Knob, public DD::Image::Enumeration_KnobI {
 public:
  EnumerationKnob(const char* name, const char* label, const char* const* entries, int initial);
  int ClassID() const override { return DD::Image::ENUMERATION_KNOB; }
  const char* Class() const override { return "Enumeration_Knob"; }
  // Gives callers that hold a plain Knob the menu interface without a cast. It points into this
  // same object and must not outlive it.
  DD::Image::Enumeration_KnobI* enumerationKnob() override { return this; }
  bool set_value(double v, int channel = -1) override;
  double get_value(int channel = 0) const override { return index_; }
  bool from_script(const char* text, std::string* error = nullptr) override;
  std::string to_script() const override;
  bool has_value() const override { return true; }
  // Indexes are compared, not entry texts, so a different text at the default index still counts
  // as default.
  bool not_default() const override { return index_ != default_; }
  void store(void* pointer) const override;
  void menu(const std::vector<std::string>& e) override;
  // This refers to the knob's own list, so a caller that keeps entries across a menu change must
  // copy them.
  const std::vector<std::string>& menu() const override { return entries_; }
  int getSelectedItemIndex() const override { return index_; }
  std::string getSelectedItemString() const override;

 private:
  std::vector<std::string> entries_;
  int index_, default_;
};

// Text for both plain strings and file names. FILE_KNOB alone changes the reported class name;
// another kind passed in reports String_Knob.
class StringKnob : public Knob {
 public:
  StringKnob(int kind, DD::Image::StoreType store, const char* name, const char* label,
             const std::string& initial);
  int ClassID() const override { return kind_; }
  const char* Class() const override { return kind_ == DD::Image::FILE_KNOB ? "File_Knob" : "String_Knob"; }
  bool from_script(const char* text, std::string* error = nullptr) override;
  // The text goes out as held; quoting for a script, if needed, is left to the caller.
  std::string to_script() const override { return value_; }
  bool has_value() const override { return true; }
  bool not_default() const override { return value_ != default_; }
  void store(void* pointer) const override;

 private:
  int kind_;
  DD::Image::StoreType store_type_;
  std::string value_, default_;
};

class ChannelSetKnob : public Knob {
 public:
  ChannelSetKnob(const char* name, const char* label, const DD::Image::ChannelSet& initial);
  int ClassID() const override { return DD::Image::CHANNEL_MASK_KNOB; }
  const char* Class() const override { return "ChannelMask_Knob"; }
  bool from_script(const char* text, std::string* error = nullptr) override;
  std::string to_script() const override { return value_.text(); }
  bool has_value() const override { return true; }
  bool not_default() const override { return !(value_ == default_); }
  void store(void* pointer) const override;

 private:
  DD::Image::ChannelSet value_, default_;
};

class ChannelKnob : public Knob {
 public:
  ChannelKnob(const char* name, const char* label, DD::Image::Channel initial);
  int ClassID() const override { return DD::Image::CHANNEL_KNOB; }
  const char* Class() const override { return "Channel_Knob"; }
  bool from_script(const char* text, std::string* error = nullptr) override;
  std::string to_script() const override;
  bool has_value() const override { return true; }
  bool not_default() const override { return value_ != default_; }
  void store(void* pointer) const override;

 private:
  DD::Image::Channel value_, default_;
};

// Static or named text, dividers, newlines and spacers. Carries no saved value.
class TextKnob : public Knob, public DD::Image::Text_KnobI {
 public:
  TextKnob(const char* name, const char* label, const char* text);
  int ClassID() const override { return DD::Image::TEXT_KNOB; }
  const char* Class() const override { return "Text_Knob"; }
  const std::string& text() const override { return text_; }
  // The argument is only copied from, but the non-const reference means a caller with a const
  // string must make its own copy first, as Node::set_knob does.
  void text(std::string& t) override { text_ = t; }
  // The pointer leads into text_, so it lasts only until the text is replaced or the knob
  // destroyed. The context is ignored.
  const char* get_text(const DD::Image::OutputContext* = nullptr) const override { return text_.c_str(); }
  using DD::Image::Text_KnobI::text;

 private:
  std::string text_;
};

// Buttons (Button, Script_knob, PyScript_knob) holding their script text.
class ButtonKnob : public Knob {
 public:
  ButtonKnob(int kind, const char* name, const char* label, const char* command);
  int ClassID() const override { return kind_; }
  const char* Class() const override {
    return kind_ == DD::Image::PYSCRIPT_KNOB ? "PyScript_Knob" : "Script_Knob";
  }
  const std::string& command() const { return command_; }
  const char* get_text(const DD::Image::OutputContext* = nullptr) const override { return command_.c_str(); }

 private:
  int kind_;
  std::string command_;
};

// Tabs and group begin/end markers. `kind`: 0 tab, 1 open group, 2 closed group, -1 end.
class TabKnob : public Knob {
 public:
  TabKnob(const char* name, const char* label, int kind) : Knob(nullptr, name, label), kind_(kind) {}
  // Tabs and group markers share this ID and the class name, so code walking the knobs must read
  // kind() to find where a group opens or ends.
  int ClassID() const override { return DD::Image::TAB_KNOB; }
  const char* Class() const override { return "Tab_Knob"; }
  int kind() const { return kind_; }

 private:
  int kind_;
};

}  // namespace detail
}  // namespace vhost
