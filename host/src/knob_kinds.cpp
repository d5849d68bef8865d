// Values of the knob kinds: parsing script text, range rules and stores into members.
#include "detail/knob_kinds.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "detail/channel_table.h"

namespace vhost {
namespace detail {

using namespace DD::Image;

namespace {

// The whole text must be one number, with blanks allowed around it: " 3 " is read, "3 px" is not.
// On failure out keeps its old value.
bool parse_number(const char* text, double& out) {
  if (!text) return false;
  while (*text == ' ' || *text == '\t') ++text;
  if (!*text) return false;
  char* end = nullptr;
  // strtod sets errno on a range error but does not reset it on success, so an old ERANGE would
  // otherwise reject a good number.
  errno = 0;
  double v = std::strtod(text, &end);
  while (end && (*end == ' ' || *end == '\t')) ++end;
  if (!end || *end || errno == ERANGE) return false;
  out = v;
  return true;
}

// Shortest text that reads back to the same value (as a float when `as_float`).
std::string format_number(double v, bool as_float = false) {
  // Tries more digits until the text reads back the same. The float 0.1 is 0.10000000149 as a
  // double: compared as a float, 6 digits give "0.1", while compared as a double it would need 17.
  for (int digits = as_float ? 6 : 15; digits <= 17; ++digits) {
    std::ostringstream o;
    o.precision(digits);
    o << v;
    double back = std::strtod(o.str().c_str(), nullptr);
    if (as_float ? float(back) == float(v) : back == v) return o.str();
  }
  // Reached by a NaN, which is not equal even to itself.
  std::ostringstream o;
  o.precision(17);
  o << v;
  return o.str();
}

void set_error(std::string* error, const std::string& knob, const std::string& what) {
  // Callers that do not want a message pass null.
  if (error) *error = "knob " + knob + ": " + what;
}

}  // namespace

NumberKnob::NumberKnob(int kind, StoreType store, const char* name, const char* label, double initial)
    : Knob(nullptr, name, label), kind_(kind), store_type_(store), value_(initial), default_(initial) {
  if (kind_ == FLOAT_KNOB || kind_ == DOUBLE_KNOB) set_flag(SLIDER);
}

const char* NumberKnob::Class() const {
  switch (kind_) {
    case INT_KNOB:
      return "Int_Knob";
    case BOOL_KNOB:
      return "Boolean_Knob";
    case DOUBLE_KNOB:
      return "Double_Knob";
    default:
      return "Float_Knob";
  }
}

// The one way in for new values. The checks come before the first assignment, so a refused value
// leaves value_ and the member as they were.
bool NumberKnob::accept(double v, std::string* error) {
  if (!std::isfinite(v)) {
    set_error(error, name(), "value is not a finite number");
    return false;
  }
  if (kind_ == BOOL_KNOB) v = (v != 0.0) ? 1.0 : 0.0;
  if (kind_ == INT_KNOB) {
    // A fraction is refused, not rounded: 2.5 fails while 2.0 passes.
    if (v != std::floor(v)) {
      set_error(error, name(), "expected an integer, got " + format_number(v));
      return false;
    }
    // Checked here because store() casts to int, and that cast is undefined for a double outside
    // the range.
    if (v < double(INT_MIN) || v > double(INT_MAX)) {
      set_error(error, name(), "integer out of range: " + format_number(v));
      return false;
    }
  }
  // Depends on the member, not just the kind: a FLOAT_KNOB backed by a double may hold larger
  // values.
  if (kind_ == FLOAT_KNOB && store_type_ == FloatPtr && std::fabs(v) > 3.4028234e38) {
    set_error(error, name(), "value out of range of a float: " + format_number(v));
    return false;
  }
  // Clamped before the comparison below, so with a range of 0 to 10, setting 12 on a knob that
  // holds 10 is no change.
  if (flag(FORCE_RANGE) && kind_ != BOOL_KNOB) v = std::min(std::max(v, min_), max_);
  bool differs = v != value_;
  value_ = v;
  // The member is written even when the value is equal, which brings it back in line if other code
  // altered it. It comes before changed(), so that the member is current by then.
  if (store_ptr_) store(store_ptr_);
  if (differs) changed();
  return true;
}

bool NumberKnob::set_value(double v, int) {
  return accept(v, nullptr);
}

void NumberKnob::set_range(double a, double b, bool force) {
  min_ = a;
  max_ = b;
  // Passing false does not lift a limit set earlier. The value already held is not clamped until
  // the next accept().
  if (force) set_flag(FORCE_RANGE);
}

bool NumberKnob::from_script(const char* text, std::string* error) {
  std::string t = text ? text : "";
  double v = 0;
  // The words are matched in lower case only; other text falls through to the number path, where
  // "1" and "0" work too.
  if (kind_ == BOOL_KNOB && (t == "true" || t == "on" || t == "yes")) return accept(1.0, error);
  if (kind_ == BOOL_KNOB && (t == "false" || t == "off" || t == "no")) return accept(0.0, error);
  if (!parse_number(t.c_str(), v)) {
    set_error(error, name(), "not a number: '" + t + "'");
    return false;
  }
  return accept(v, error);
}

std::string NumberKnob::to_script() const {
  if (kind_ == BOOL_KNOB) return value_ != 0.0 ? "true" : "false";
  if (kind_ == INT_KNOB) return std::to_string(static_cast<long long>(value_));
  // Float precision is used only for a float member, so the saved text stays short without losing
  // anything.
  return format_number(value_, store_type_ == FloatPtr);
}

void NumberKnob::store(void* p) const {
  if (!p) return;
  // p is untyped, so store_type_ must match the real type of the member; a wrong one would write
  // the wrong number of bytes.
  switch (store_type_) {
    case IntPtr:
      *static_cast<int*>(p) = int(value_);
      break;
    case UnsignedIntPtr:
      *static_cast<unsigned*>(p) = unsigned(value_ < 0 ? 0 : value_);
      break;
    case BoolPtr:
      *static_cast<bool*>(p) = value_ != 0.0;
      break;
    case FloatPtr:
      *static_cast<float*>(p) = float(value_);
      break;
    case DoublePtr:
      *static_cast<double*>(p) = value_;
      break;
    // Other store types leave the member alone.
    default:
      break;
  }
}

EnumerationKnob::EnumerationKnob(const char* name, const char* label, const char* const* entries, int initial)
    : Knob(nullptr, name, label), index_(initial), default_(initial) {
  // The list ends at a null entry; a null list gives a knob without entries.
  for (const char* const* e = entries; e && *e; ++e) entries_.emplace_back(*e);
  // A bad start index moves the default along with it, so the knob does not begin out of step with
  // its own default.
  if (index_ < 0 || index_ >= int(entries_.size())) index_ = default_ = 0;
}

bool EnumerationKnob::set_value(double v, int) {
  // Only whole numbers that index an entry pass; with three entries, 2 is accepted while 3 and 1.5
  // are refused. NaN is caught first, so the cast below is in range.
  if (!std::isfinite(v) || v != std::floor(v) || v < 0 || v >= double(entries_.size())) return false;
  int i = int(v);
  bool differs = i != index_;
  index_ = i;
  if (store_ptr_) store(store_ptr_);
  if (differs) changed();
  return true;
}

bool EnumerationKnob::from_script(const char* text, std::string* error) {
  std::string t = text ? text : "";
  // Names are tried before numbers, so an entry called "2" wins over the entry at index 2.
  for (size_t i = 0; i < entries_.size(); ++i)
    if (entries_[i] == t) return set_value(double(i));
  double v = 0;
  if (parse_number(t.c_str(), v) && set_value(v)) return true;
  std::string entries;
  for (const std::string& e : entries_) entries += (entries.empty() ? "'" : ", '") + e + "'";
  set_error(error, name(), "unknown entry '" + t + "' (one of: " + entries + ")");
  return false;
}

std::string EnumerationKnob::to_script() const {
  return getSelectedItemString();
}

std::string EnumerationKnob::getSelectedItemString() const {
  // With no entries even index 0 is out of range, and the text is then empty.
  return index_ >= 0 && index_ < int(entries_.size()) ? entries_[size_t(index_)] : std::string();
}

void EnumerationKnob::store(void* p) const {
  if (p) *static_cast<int*>(p) = index_;
}

void EnumerationKnob::menu(const std::vector<std::string>& e) {
  entries_ = e;
  // The index is kept, not the text, so the selection can now name another entry. If the list
  // became too short the last entry is chosen: index 4 with two entries left becomes 1. Going
  // through set_value() updates the member as well.
  if (index_ >= int(entries_.size())) set_value(entries_.empty() ? 0 : double(entries_.size() - 1));
}

StringKnob::StringKnob(int kind, StoreType store, const char* name, const char* label,
                       const std::string& initial)
    : Knob(nullptr, name, label), kind_(kind), store_type_(store), value_(initial), default_(initial) {}

bool StringKnob::from_script(const char* text, std::string*) {
  std::string t = text ? text : "";
  bool differs = t != value_;
  value_ = t;
  // Needed on every assignment: value_ may have moved its characters, and a const char* member
  // would still point at the old ones.
  if (store_ptr_) store(store_ptr_);
  if (differs) changed();
  return true;
}

void StringKnob::store(void* p) const {
  if (!p) return;
  if (store_type_ == StdStringPtr)
    *static_cast<std::string*>(p) = value_;
  else
    *static_cast<const char**>(p) = value_.c_str();  // lives as long as the knob's value
}

ChannelSetKnob::ChannelSetKnob(const char* name, const char* label, const ChannelSet& initial)
    : Knob(nullptr, name, label), value_(initial), default_(initial) {}

bool ChannelSetKnob::from_script(const char* text, std::string* error) {
  ChannelSet parsed;
  std::string why;
  // Parsed into a local set first, so text that fails leaves the current channels in place.
  if (!parse_channel_set(text ? text : "", parsed, &why)) {
    set_error(error, name(), why);
    return false;
  }
  bool differs = !(parsed == value_);
  value_ = parsed;
  if (store_ptr_) store(store_ptr_);
  if (differs) changed();
  return true;
}

void ChannelSetKnob::store(void* p) const {
  if (p) *static_cast<ChannelSet*>(p) = value_;
}

ChannelKnob::ChannelKnob(const char* name, const char* label, Channel initial)
    : Knob(nullptr, name, label), value_(initial), default_(initial) {}

bool ChannelKnob::from_script(const char* text, std::string* error) {
  std::string t = text ? text : "";
  // Empty text and "none" both mean Chan_Black. Any other name goes to getChannel(), and this
  // function does not report failure.
  Channel c = (t.empty() || t == "none") ? Chan_Black : getChannel(t.c_str());
  bool differs = c != value_;
  value_ = c;
  if (store_ptr_) store(store_ptr_);
  if (differs) changed();
  return true;
}

std::string ChannelKnob::to_script() const {
  const char* n = getName(value_);
  // A channel without a name is written as "none", which from_script() reads back as Chan_Black.
  return n ? n : "none";
}

void ChannelKnob::store(void* p) const {
  if (p) *static_cast<Channel*>(p) = value_;
}

TextKnob::TextKnob(const char* name, const char* label, const char* text)
    : Knob(nullptr, name, label ? label : ""), text_(text ? text : "") {}

ButtonKnob::ButtonKnob(int kind, const char* name, const char* label, const char* command)
    : Knob(nullptr, name, label), kind_(kind), command_(command ? command : "") {}

}  // namespace detail
}  // namespace vhost
