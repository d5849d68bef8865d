// Knob creation: free functions called from Op::knobs(). The same knobs() runs once to make the
// knobs (Knob_Closure::makeKnobs() true) and again on every store pass, which writes each knob's
// value into the member passed as its pointer.
#pragma once

#include <string>

#include "DDImage/ChannelSet.h"
#include "DDImage/Knob.h"
#include "DDImage/Op.h"

namespace DD {
namespace Image {

typedef const char* NAME;
typedef const char* LABEL;
typedef const char* const* ENUM_LABELS;

// Kind ids (first argument of Knob_Closure calls; also the ids of user knobs in scripts).
enum KnobTypeId {
  OBSOLETE_KNOB = 0,
  STRING_KNOB = 1,
  FILE_KNOB = 2,
  INT_KNOB = 3,
  ENUMERATION_KNOB = 4,
  BITMASK_KNOB = 5,
  BOOL_KNOB = 6,
  DOUBLE_KNOB = 7,
  FLOAT_KNOB = 8,
  ARRAY_KNOB = 9,
  CHANNEL_MASK_KNOB = 10,
  CHANNEL_KNOB = 11,
  TAB_KNOB = 20,  // extra: 0 tab, 1 open group, 2 closed group, -1 end of group
  CUSTOM_KNOB = 21,
  PYSCRIPT_KNOB = 22,
  SCRIPT_KNOB = 23,
  TEXT_KNOB = 26,
  // Calls that modify the most recently made knob instead of making one.
  TOOLTIP_CALL = -100,
  SET_FLAGS_CALL = -101,
  CLEAR_FLAGS_CALL = -102,
  SET_RANGE_CALL = -103
};

// What the pointer of a closure call points to.
enum StoreType {
  Custom = 0,
  StringPtr,     // const char**
  StdStringPtr,  // std::string*
  IntPtr,
  UnsignedIntPtr,
  BoolPtr,
  FloatPtr,
  DoublePtr,
  ChannelSetPtr,
  ChannelPtr
};

struct IRange {
  double a, b;
  bool force;
  IRange(double A, double B, bool F = false) : a(A), b(B), force(F) {}
};

// The callback object behind Knob_Callback. The host implements call().
class Knob_Closure {
 public:
  virtual ~Knob_Closure() = default;
  Knob* operator()(int type, StoreType datatype, void* pointer, const char* name, const char* label = nullptr,
                   const void* extra = nullptr) {
    return call(type, datatype, pointer, name, label, extra);
  }
  // True on the pass that makes the knobs, false on store passes.
  virtual bool makeKnobs() const = 0;

 private:
  virtual Knob* call(int type, StoreType datatype, void* pointer, const char* name, const char* label,
                     const void* extra) = 0;
};

Knob* Int_knob(Knob_Callback f, int* p, NAME n, LABEL l = nullptr);
Knob* Int_knob(Knob_Callback f, int* p, const IRange& r, NAME n, LABEL l = nullptr);
Knob* Bool_knob(Knob_Callback f, bool* p, NAME n, LABEL l = nullptr);
Knob* Float_knob(Knob_Callback f, float* p, NAME n, LABEL l = nullptr);
Knob* Float_knob(Knob_Callback f, double* p, NAME n, LABEL l = nullptr);
Knob* Float_knob(Knob_Callback f, float* p, const IRange& r, NAME n, LABEL l = nullptr);
Knob* Float_knob(Knob_Callback f, double* p, const IRange& r, NAME n, LABEL l = nullptr);
Knob* Double_knob(Knob_Callback f, double* p, NAME n, LABEL l = nullptr);
Knob* Double_knob(Knob_Callback f, double* p, const IRange& r, NAME n, LABEL l = nullptr);
// `e`: nullptr-terminated entry labels; the member holds the 0-based entry index.
Knob* Enumeration_knob(Knob_Callback f, int* p, ENUM_LABELS e, NAME n, LABEL l = nullptr);
Knob* String_knob(Knob_Callback f, const char** p, NAME n, LABEL l = nullptr);
Knob* String_knob(Knob_Callback f, std::string* p, NAME n, LABEL l = nullptr);
Knob* File_knob(Knob_Callback f, const char** p, NAME n, LABEL l = nullptr);
Knob* File_knob(Knob_Callback f, std::string* p, NAME n, LABEL l = nullptr);
Knob* Input_ChannelMask_knob(Knob_Callback f, ChannelSet* p, int input, NAME n, LABEL l = nullptr);
Knob* ChannelMask_knob(Knob_Callback f, ChannelSet* p, NAME n, LABEL l = nullptr);
Knob* Channel_knob(Knob_Callback f, Channel* p, int count, NAME n, LABEL l = nullptr);
// Text forms: static text; label + text; named (findable, replaceable through Text_KnobI).
Knob* Text_knob(Knob_Callback f, LABEL text);
Knob* Text_knob(Knob_Callback f, LABEL label, LABEL text);
Knob* Named_Text_knob(Knob_Callback f, NAME name, LABEL text);
Knob* Named_Text_knob(Knob_Callback f, NAME name, LABEL label, LABEL text);
// A button: pressing it calls knob_changed with this knob.
Knob* Button(Knob_Callback f, NAME n, LABEL l = nullptr);
// A button holding a script (`command`); this host does not run the script, pressing it calls
// knob_changed like a Button.
Knob* PyScript_knob(Knob_Callback f, NAME command, NAME n, LABEL l = nullptr);
Knob* Script_knob(Knob_Callback f, NAME command, NAME n, LABEL l = nullptr);
Knob* BeginGroup(Knob_Callback f, NAME name, LABEL label = nullptr);
Knob* BeginClosedGroup(Knob_Callback f, NAME name, LABEL label = nullptr);
Knob* EndGroup(Knob_Callback f);
Knob* Tab_knob(Knob_Callback f, LABEL label);
Knob* Divider(Knob_Callback f, LABEL label = nullptr);
Knob* Newline(Knob_Callback f, LABEL label = " ");
Knob* Spacer(Knob_Callback f, int pixels);

// These act on the most recently made knob (no effect on store passes).
void Tooltip(Knob_Callback f, const char* text);
void Tooltip(Knob_Callback f, const std::string& text);
void SetFlags(Knob_Callback f, Knob::FlagMask n);
void ClearFlags(Knob_Callback f, Knob::FlagMask n);
void SetRange(Knob_Callback f, double minimum, double maximum);

}  // namespace Image
}  // namespace DD
