// A knob: one named control of an op's panel, holding the value that store passes write into the
// op's member.
#pragma once

#include <string>

#include "DDImage/Hash.h"
#include "DDImage/ValueStuffI.h"

namespace vhost {
namespace detail {
struct OpAccess;
}
}  // namespace vhost

namespace DD {
namespace Image {

class Knob_Closure;
class Enumeration_KnobI;
class Op;
class OutputContext;

class Knob : public ValueStuffI {
 public:
  typedef U64 FlagMask;

  // Numeric-knob bits (their meaning depends on the knob kind).
  static constexpr FlagMask MAGNITUDE = 0x1;
  static constexpr FlagMask SLIDER = 0x2;
  static constexpr FlagMask LOG_SLIDER = 0x4;
  static constexpr FlagMask STORE_INTEGER = 0x8;
  static constexpr FlagMask FORCE_RANGE = 0x10;
  // Generic bits.
  static constexpr FlagMask DISABLED = 0x80;
  static constexpr FlagMask NO_ANIMATION = 0x100;
  static constexpr FlagMask DO_NOT_WRITE = 0x200;  // never written to scripts
  static constexpr FlagMask INVISIBLE = 0x400;
  static constexpr FlagMask RESIZABLE = 0x800;
  static constexpr FlagMask STARTLINE = 0x1000;
  static constexpr FlagMask ENDLINE = 0x2000;
  static constexpr FlagMask NO_RERENDER = 0x4000;  // value not part of the op's hash
  static constexpr FlagMask KNOB_CHANGED_ALWAYS = 0x10000;
  static constexpr FlagMask NO_KNOB_CHANGED = 0x20000;
  static constexpr FlagMask HIDDEN = 0x40000;  // kept in scripts, not shown
  static constexpr FlagMask NO_UNDO = 0x80000;
  static constexpr FlagMask ALWAYS_SAVE = 0x100000;
  static constexpr FlagMask SAVE_MENU = 0x2000000;
  static constexpr FlagMask KNOB_CHANGED_RECURSIVE = 0x8000000;
  static constexpr FlagMask READ_ONLY = 0x10000000;
  static constexpr FlagMask NO_MULTIVIEW = 0x40000000;
  static constexpr FlagMask EARLY_STORE = 0x80000000ull;
  static constexpr FlagMask EXPAND_TO_WIDTH = 0x1000000000ull;

  Knob(Knob_Closure* c, const char* name, const char* label = nullptr);
  ~Knob() override;
  Knob(const Knob&) = delete;
  Knob& operator=(const Knob&) = delete;

  const std::string& name() const { return name_; }
  const std::string& label() const { return label_; }
  void label(const char* l) { label_ = l ? l : ""; }
  bool is(const char* v) const { return v && name_ == v; }
  bool startsWith(const char* v) const;

  // Knob kind id (the numbers of the creation calls: 3 int, 4 enumeration, 6 bool, ...).
  virtual int ClassID() const { return 0; }
  virtual const char* Class() const { return "Knob"; }

  void enable() { clear_flag(DISABLED); }
  void disable() { set_flag(DISABLED); }
  void enable(bool e) { e ? enable() : disable(); }
  bool isEnabled() const { return !flag(DISABLED); }
  void visible(bool v) { v ? show() : hide(); }
  void hide() { set_flag(HIDDEN); }
  void show() { clear_flag(HIDDEN); }
  bool isVisible() const { return !flag(HIDDEN) && !flag(INVISIBLE); }

  void set_flag(FlagMask f) { flags_ |= f; }
  void clear_flag(FlagMask f) { flags_ &= ~f; }
  bool flag(FlagMask f) const { return (flags_ & f) != 0; }
  FlagMask flags() const { return flags_; }

  const std::string& tooltip() const { return tooltip_; }
  void tooltip(const std::string& t) { tooltip_ = t; }

  virtual Enumeration_KnobI* enumerationKnob() { return nullptr; }

  // The op whose panel holds this knob (nullptr for the pseudo-knobs below).
  Op* op() const { return op_; }

  // --- value as script text (how the host reads and writes scripts) ---
  // Parses `text` as this knob's value. Returns false, with a reason in `error`, when the text is
  // not a valid value; the old value is kept then. Knobs without a value accept and ignore text.
  virtual bool from_script(const char* text, std::string* error = nullptr);
  // The value as script text, unquoted (an enumeration gives its entry text, a bool true/false).
  virtual std::string to_script() const { return std::string(); }
  // Text of text knobs and the script of script buttons; nullptr for other knobs.
  virtual const char* get_text(const OutputContext* = nullptr) const { return nullptr; }
  // Whether the knob carries a value that a script saves.
  virtual bool has_value() const { return false; }
  // Whether the value differs from the one the op's member held when the knob was made.
  virtual bool not_default() const { return false; }
  // Whether a script writer should save this knob.
  bool should_write() const;
  // Writes the value into the member the knob was declared with (`pointer` of the store pass).
  virtual void store(void* pointer) const;
  // Adds the value to `h` (used for the op hash unless NO_RERENDER is set).
  virtual void append(Hash& h) const;

  // Sentinel knobs passed to Op::knob_changed: the panel opened / closed, inputs re-wired.
  static Knob showPanel;
  static Knob hidePanel;
  static Knob inputChange;

 protected:
  void changed();

 private:
  friend struct vhost::detail::OpAccess;
  std::string name_, label_, tooltip_;
  FlagMask flags_ = 0;
  Op* op_ = nullptr;

 protected:
  // The member the knob was made with; set_value and from_script store into it at once.
  void* store_ptr_ = nullptr;
};

}  // namespace Image
}  // namespace DD
