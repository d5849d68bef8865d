// Op: a node's operation at one place in the graph and one output context.
//
// Lifecycle, as the host drives it (see vhost/Engine.h):
//   build function (Op::Description) -> knobs() making pass -> store passes (knob values written
//   into members) -> knob_changed() on panel edits -> for every frame: setOutputContext, store pass,
//   split_input()/inputContext() to build the inputs, _validate() (skipped while hash() is
//   unchanged), requests, _open(), renders, and when the host is done with the op: _close(), delete.
// One op object serves one place in the graph (input n, split copy k of the op below it) and is
// reused as the frame changes: members survive from frame to frame.
#pragma once

#include <cstddef>
#include <string>

#include "DDImage/Hash.h"
#include "DDImage/OutputContext.h"

class Node;  // the host's script node; defined by the host (vhost/Node.h)

namespace vhost {
namespace detail {
struct OpState;
struct OpAccess;
}  // namespace detail
}  // namespace vhost

namespace DD {
namespace Image {

class Knob;
class Knob_Closure;
typedef Knob_Closure& Knob_Callback;
class Iop;
class License;

// Base of registrations by name.
class Description {
 public:
  const char* name = nullptr;
  const char* menu = nullptr;  // menu path, or nullptr
};

class Op {
 public:
  class Description;

  explicit Op(Node* node);
  virtual ~Op();
  Op(const Op&) = delete;
  Op& operator=(const Op&) = delete;

  // Ops are allocated through these (build functions use `new`).
  static void* operator new(size_t size);
  static void operator delete(void* p);

  virtual const char* Class() const = 0;
  virtual const char* node_help() const = 0;

  // --- panel ---
  virtual void knobs(Knob_Callback f);
  // Called after a knob's new value has been stored (and with &Knob::showPanel when the panel
  // opens). Return non-zero when handled. This host calls it for every user change whatever an
  // earlier call returned; script loads do not call it.
  virtual int knob_changed(Knob* k);
  // This op's knob with this name, or nullptr.
  Knob* knob(const char* name) const;
  // Number of knobs made, and knob i in panel order.
  int knob_count() const;
  Knob* knob(int i) const;

  // --- inputs ---
  // User inputs (the arrows). Set in the constructor; the host widens it up to maximum_inputs()
  // for every connected arrow.
  void inputs(int n);
  int inputs() const;
  virtual int minimum_inputs() const;
  virtual int maximum_inputs() const;
  // First optional input (default: inputs(), i.e. none).
  virtual int optional_input() const;
  virtual const char* input_label(int n, char* buffer) const;
  virtual float uses_input(int n) const { return 1.0f; }
  virtual bool inputs_clockwise() const { return true; }
  // Number of frame-shifted copies ("splits") of user input n this op uses (default 1).
  virtual int split_input(int n) const;
  // Context of split copy `offset` of input n; default outputContext(). Usual override: copy into
  // scratch, setFrame, return scratch.
  virtual const OutputContext& inputContext(int n, int offset, OutputContext& scratch) const;
  virtual const OutputContext* inputUIContext(int n, OutputContext& scratch) const { return nullptr; }
  // Inputs in the flattened list: all splits of input 0 first (input(0) ... input(split_input(0)-1)),
  // then those of input 1, and so on. An unconnected input of an Iop holds the host's black op,
  // never nullptr; use node_input() to tell whether something is connected.
  Op* input(int n) const;
  // Split copy `offset` of user input n.
  Op* input(int n, int offset) const;
  Op* input0() const { return input(0); }
  Op* input1() const { return input(1); }
  // Number of entries in the flattened list.
  int num_split_inputs() const;
  enum GenerateType {
    OUTPUT_OP,
    ANY_CONTEXT,
    INPUT_OP,
    INPUT_OP_PEEK,
    EXECUTABLE,
    EXECUTABLE_SKIP,
    EXECUTABLE_INPUT,
    UICONTEXT_ONLY
  };
  // The op of whatever node is wired to user input n (its split copy 0), or nullptr when nothing
  // is connected there.
  Op* node_input(int n, GenerateType = OUTPUT_OP) const;
  Op* node_input(int n, GenerateType, const OutputContext* ctx) const;

  // --- identity and context ---
  Node* node() const;
  std::string node_name() const;
  const OutputContext& outputContext() const;
  void setOutputContext(const OutputContext& c);
  // Hash of this op: class, knob values, append(), output context and the inputs' hashes. Rendered
  // planes are cached by it, so state that changes the output and is not a knob value must be
  // added in append().
  const Hash& hash() const;
  virtual void append(Hash& h) {}

  // --- lifecycle services ---
  // Runs _validate(for_real) unless the op is valid for this hash already.
  void validate(bool for_real = true);
  // Runs _open() once after each validate that changed something.
  void open();
  void close();
  bool valid() const;
  bool real_valid() const;
  bool opened() const;
  // Marks the op stale so the next validate() runs _validate again.
  void invalidate();

  // --- errors and progress ---
  // Sets the op's error (printf form). The host reports it with the node's name and stops the
  // render that hit it.
  void error(const char* fmt, ...) const;
  void warning(const char* fmt, ...) const;
  void critical(const char* fmt, ...) const;
  bool hasError() const;
  const std::string& errorMessage() const;
  const std::string& warningMessage() const;
  void clearError() const;
  // True once the host asked the running work to stop (Ctrl-C, an error elsewhere).
  bool aborted() const;
  bool cancelled() const { return aborted(); }
  void abort() const;
  enum StatusFlags { StatusNone, StatusModal, StatusUseCallback };
  void progressFraction(double fraction, StatusFlags flags = StatusNone);
  void progressFraction(int a, int b, StatusFlags flags = StatusNone) {
    progressFraction(b ? double(a) / double(b) : 0.0, flags);
  }

  virtual Iop* iop() { return nullptr; }

 protected:
  virtual void _validate(bool for_real);
  virtual void _open();
  virtual void _close();

 private:
  friend struct vhost::detail::OpAccess;
  vhost::detail::OpState* state_;
};

class License;

class Op::Description : public DD::Image::Description {
 public:
  typedef Op* (*OpConstructor)(Node*);

  Description(const char* name, OpConstructor c, License* lic = nullptr);
  Description(const char* name, const char* menu, OpConstructor c);
  Description(const char* name, const char* menu, Iop* (*ctor)(Node*));
  ~Description();
  Description(const Description&) = delete;
  Description& operator=(const Description&) = delete;

  // Runs the build function; nullptr when it returns nullptr (exceptions propagate).
  Op* constructor(Node* node) const;
  // Registration i in registration order (nullptr past the end). Registrations of unloaded
  // libraries are removed.
  static const Description* find(int i);
  // The registration with this class name (the latest one when a name was registered twice).
  static const Description* find(const char* name);

 private:
  OpConstructor ctor_ = nullptr;
  Iop* (*iop_ctor_)(Node*) = nullptr;
};

}  // namespace Image
}  // namespace DD
