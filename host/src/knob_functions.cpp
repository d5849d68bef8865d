// The knob creation calls: each turns into one Knob_Closure call.
#include "DDImage/Knobs.h"

namespace DD {
namespace Image {

// The pattern of all these calls: kind, type of the member, its address, name, label and an
// optional extra whose meaning depends on the kind. The callback decides what is done with them.
Knob* Int_knob(Knob_Callback f, int* p, NAME n, LABEL l) {
  return f(INT_KNOB, IntPtr, p, n, l);
}
Knob* Int_knob(Knob_Callback f, int* p, const IRange& r, NAME n, LABEL l) {
  // The range is passed by address and may be a temporary of the caller, so a callback that wants
  // it later must copy it.
  return f(INT_KNOB, IntPtr, p, n, l, &r);
}
Knob* Bool_knob(Knob_Callback f, bool* p, NAME n, LABEL l) {
  return f(BOOL_KNOB, BoolPtr, p, n, l);
}
Knob* Float_knob(Knob_Callback f, float* p, NAME n, LABEL l) {
  return f(FLOAT_KNOB, FloatPtr, p, n, l);
}
Knob* Float_knob(Knob_Callback f, double* p, NAME n, LABEL l) {
  // The kind stays FLOAT_KNOB while the member is a double, so the store type, not the kind, tells
  // how to write it.
  return f(FLOAT_KNOB, DoublePtr, p, n, l);
}
Knob* Float_knob(Knob_Callback f, float* p, const IRange& r, NAME n, LABEL l) {
  return f(FLOAT_KNOB, FloatPtr, p, n, l, &r);
}
Knob* Float_knob(Knob_Callback f, double* p, const IRange& r, NAME n, LABEL l) {
  return f(FLOAT_KNOB, DoublePtr, p, n, l, &r);
}
Knob* Double_knob(Knob_Callback f, double* p, NAME n, LABEL l) {
  return f(DOUBLE_KNOB, DoublePtr, p, n, l);
}
Knob* Double_knob(Knob_Callback f, double* p, const IRange& r, NAME n, LABEL l) {
  return f(DOUBLE_KNOB, DoublePtr, p, n, l, &r);
}
Knob* Enumeration_knob(Knob_Callback f, int* p, ENUM_LABELS e, NAME n, LABEL l) {
  // The member receives the index of the entry, not its text; e is the list of entries.
  return f(ENUMERATION_KNOB, IntPtr, p, n, l, e);
}
Knob* String_knob(Knob_Callback f, const char** p, NAME n, LABEL l) {
  // The member is only a pointer to text owned elsewhere, whereas the std::string version receives
  // its own copy.
  return f(STRING_KNOB, StringPtr, p, n, l);
}
Knob* String_knob(Knob_Callback f, std::string* p, NAME n, LABEL l) {
  return f(STRING_KNOB, StdStringPtr, p, n, l);
}
Knob* File_knob(Knob_Callback f, const char** p, NAME n, LABEL l) {
  return f(FILE_KNOB, StringPtr, p, n, l);
}
Knob* File_knob(Knob_Callback f, std::string* p, NAME n, LABEL l) {
  return f(FILE_KNOB, StdStringPtr, p, n, l);
}
Knob* Input_ChannelMask_knob(Knob_Callback f, ChannelSet* p, int input, NAME n, LABEL l) {
  // input is a parameter of this function, so its address is good only during the call. The same
  // holds for count in Channel_knob().
  return f(CHANNEL_MASK_KNOB, ChannelSetPtr, p, n, l, &input);
}
Knob* ChannelMask_knob(Knob_Callback f, ChannelSet* p, NAME n, LABEL l) {
  return f(CHANNEL_MASK_KNOB, ChannelSetPtr, p, n, l);
}
Knob* Channel_knob(Knob_Callback f, Channel* p, int count, NAME n, LABEL l) {
  return f(CHANNEL_KNOB, ChannelPtr, p, n, l, &count);
}

Knob* Text_knob(Knob_Callback f, LABEL text) {
  // Custom with a null address: there is no member to store into, and the text travels as the
  // extra.
  return f(TEXT_KNOB, Custom, nullptr, nullptr, nullptr, text);
}
Knob* Text_knob(Knob_Callback f, LABEL label, LABEL text) {
  return f(TEXT_KNOB, Custom, nullptr, nullptr, label, text);
}
Knob* Named_Text_knob(Knob_Callback f, NAME name, LABEL text) {
  // An empty label rather than null, because Knob shows the name when the label is null.
  return f(TEXT_KNOB, Custom, nullptr, name, "", text);
}
Knob* Named_Text_knob(Knob_Callback f, NAME name, LABEL label, LABEL text) {
  return f(TEXT_KNOB, Custom, nullptr, name, label ? label : "", text);
}
Knob* Button(Knob_Callback f, NAME n, LABEL l) {
  // A script knob with no command; Script_knob() differs only in passing one.
  return f(SCRIPT_KNOB, Custom, nullptr, n, l, nullptr);
}
Knob* PyScript_knob(Knob_Callback f, NAME command, NAME n, LABEL l) {
  return f(PYSCRIPT_KNOB, Custom, nullptr, n, l, command);
}
Knob* Script_knob(Knob_Callback f, NAME command, NAME n, LABEL l) {
  return f(SCRIPT_KNOB, Custom, nullptr, n, l, command);
}

namespace {
// The extra that tells the TAB_KNOB calls apart. They are named constants because the callback
// takes an address, and at this scope the address stays valid after the call.
const int kTab = 0, kGroup = 1, kClosedGroup = 2, kEndGroup = -1;
}
Knob* BeginGroup(Knob_Callback f, NAME name, LABEL label) {
  return f(TAB_KNOB, Custom, nullptr, name, label, &kGroup);
}
Knob* BeginClosedGroup(Knob_Callback f, NAME name, LABEL label) {
  return f(TAB_KNOB, Custom, nullptr, name, label, &kClosedGroup);
}
Knob* EndGroup(Knob_Callback f) {
  return f(TAB_KNOB, Custom, nullptr, nullptr, nullptr, &kEndGroup);
}
Knob* Tab_knob(Knob_Callback f, LABEL label) {
  return f(TAB_KNOB, Custom, nullptr, nullptr, label, &kTab);
}
Knob* Divider(Knob_Callback f, LABEL label) {
  // Null text here, against the empty string that Newline() and Spacer() pass, is what lets the
  // callback tell a divider from them.
  return f(TEXT_KNOB, Custom, nullptr, nullptr, label, nullptr);
}
Knob* Newline(Knob_Callback f, LABEL label) {
  Knob* k = f(TEXT_KNOB, Custom, nullptr, nullptr, label, "");
  // No knob is named in this call, so it must come after the one it is meant for has been made. k
  // is kept because SetFlags() returns nothing.
  SetFlags(f, Knob::STARTLINE);
  return k;
}
Knob* Spacer(Knob_Callback f, int) {
  return f(TEXT_KNOB, Custom, nullptr, nullptr, "", "");
}

void Tooltip(Knob_Callback f, const char* text) {
  // The text travels in the place of the name. This and the calls below change a knob already made
  // instead of making one, so their place after it matters.
  f(TOOLTIP_CALL, Custom, nullptr, text);
}
void Tooltip(Knob_Callback f, const std::string& text) {
  f(TOOLTIP_CALL, Custom, nullptr, text.c_str());
}
void SetFlags(Knob_Callback f, Knob::FlagMask n) {
  // n is a local copy passed by address, valid only until the callback returns; the range in
  // SetRange() is too.
  f(SET_FLAGS_CALL, Custom, &n, nullptr);
}
void ClearFlags(Knob_Callback f, Knob::FlagMask n) {
  f(CLEAR_FLAGS_CALL, Custom, &n, nullptr);
}
void SetRange(Knob_Callback f, double minimum, double maximum) {
  IRange r(minimum, maximum);
  f(SET_RANGE_CALL, Custom, &r, nullptr);
}

}  // namespace Image
}  // namespace DD
