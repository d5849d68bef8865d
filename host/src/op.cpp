// Op: inputs, context, hash, the validate/open/close lifecycle, errors and progress.
#include "DDImage/Op.h"

#include <cstdarg>
#include <cstdio>
#include <exception>
#include <iostream>
#include <new>
#include <vector>

#include "DDImage/Knob.h"
#include "detail/state.h"

namespace DD {
namespace Image {

using vhost::detail::EngineState;
using vhost::detail::OpAccess;
using vhost::detail::OpState;

namespace {
std::string vformat(const char* fmt, va_list ap) {
  if (!fmt) return std::string();
  va_list copy;
  va_copy(copy, ap);
  int n = std::vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  if (n <= 0) return std::string();
  std::string out(size_t(n) + 1, '\0');
  std::vsnprintf(&out[0], out.size(), fmt, ap);
  out.resize(size_t(n));
  return out;
}
}  // namespace

Op::Op(Node* node) : state_(new OpState) {
  state_->node = node;
  state_->engine = node ? OpAccess::state(*node).engine : &OpAccess::state(vhost::Engine::default_engine());
  // Until a graph computes it, the hash is unique to this op: cached planes of two ops made outside a
  // graph never stand in for each other.
  state_->hash.newvalue();
}

Op::~Op() {
  delete state_;
}

void* Op::operator new(size_t size) {
  return ::operator new(size);
}
void Op::operator delete(void* p) {
  ::operator delete(p);
}

void Op::knobs(Knob_Callback) {}
int Op::knob_changed(Knob*) {
  return 0;
}

Knob* Op::knob(const char* name) const {
  if (!name) return nullptr;
  for (const auto& k : state_->knobs)
    if (k->name() == name) return k.get();
  return nullptr;
}

int Op::knob_count() const {
  return int(state_->knobs.size());
}
Knob* Op::knob(int i) const {
  return i >= 0 && i < int(state_->knobs.size()) ? state_->knobs[size_t(i)].get() : nullptr;
}

void Op::inputs(int n) {
  state_->inputs = n < 0 ? 0 : n;
}
int Op::inputs() const {
  return state_->inputs;
}
int Op::minimum_inputs() const {
  return inputs();
}
int Op::maximum_inputs() const {
  return inputs();
}
int Op::optional_input() const {
  return inputs();
}
const char* Op::input_label(int, char*) const {
  return nullptr;
}
int Op::split_input(int) const {
  return 1;
}
const OutputContext& Op::inputContext(int, int, OutputContext&) const {
  return outputContext();
}

Op* Op::input(int n) const {
  return n >= 0 && n < int(state_->flat.size()) ? state_->flat[size_t(n)] : nullptr;
}

Op* Op::input(int n, int offset) const {
  if (n < 0 || n >= int(state_->splits.size())) return nullptr;
  const auto& copies = state_->splits[size_t(n)];
  return offset >= 0 && offset < int(copies.size()) ? copies[size_t(offset)] : nullptr;
}

int Op::num_split_inputs() const {
  return int(state_->flat.size());
}

Op* Op::node_input(int n, GenerateType) const {
  if (!state_->node) return input(n, 0);
  const auto& wired = OpAccess::state(*state_->node).inputs;
  if (n < 0 || n >= int(wired.size()) || !wired[size_t(n)]) return nullptr;
  return input(n, 0);
}

Op* Op::node_input(int n, GenerateType g, const OutputContext*) const {
  return node_input(n, g);
}

Node* Op::node() const {
  return state_->node;
}

std::string Op::node_name() const {
  return state_->node ? state_->node->name() : std::string();
}

const OutputContext& Op::outputContext() const {
  return state_->context;
}
void Op::setOutputContext(const OutputContext& c) {
  state_->context = c;
}
const Hash& Op::hash() const {
  return state_->hash;
}

void Op::validate(bool for_real) {
  OpState& s = *state_;
  if (s.in_validate) return;
  bool stale = !s.valid || s.validated_hash != s.hash || (for_real && !s.real_valid);
  if (!stale) return;
  bool same_hash = s.valid && s.validated_hash == s.hash;
  s.has_error = false;
  s.error.clear();
  s.in_validate = true;
  try {
    _validate(for_real);
  } catch (const std::exception& e) {
    error("%s", e.what());
  } catch (...) {
    error("unknown exception in _validate");
  }
  s.in_validate = false;
  s.real_valid = for_real || (same_hash && s.real_valid);
  s.valid = true;
  s.validated_hash = s.hash;
  s.open_current = false;
}

void Op::open() {
  OpState& s = *state_;
  if (!s.valid || !s.real_valid || s.validated_hash != s.hash) validate(true);
  if (s.open_current || s.has_error) return;
  EngineState* e = s.engine;
  const size_t errors_before = e ? e->errors.size() : 0;
  const bool abort_before = e && e->error_abort.load();
  bool threw = false;
  try {
    _open();
  } catch (const std::exception& ex) {
    error("%s", ex.what());
    threw = true;
  } catch (...) {
    error("unknown exception in _open");
    threw = true;
  }
  // An op that raises an error in _open and returns goes on to render (a loader can flag a damaged model
  // and still use it): the message is shown, as a warning, but does not fail the render. Only an _open
  // that throws stops it.
  if (!threw && s.has_error) {
    std::vector<vhost::OpMessage> raised;
    if (e && e->errors.size() > errors_before) {
      raised.assign(e->errors.begin() + static_cast<std::ptrdiff_t>(errors_before), e->errors.end());
      e->errors.resize(errors_before);
      e->error_abort = abort_before;
    }
    s.has_error = false;
    for (const vhost::OpMessage& m : raised) warning("%s", m.message.c_str());
    if (raised.empty() && !s.error.empty()) warning("%s", s.error.c_str());
  }
  s.opened = s.open_current = true;
}

void Op::close() {
  OpState& s = *state_;
  if (!s.opened) return;
  try {
    _close();
  } catch (const std::exception& e) {
    error("%s", e.what());
  } catch (...) {
  }
  s.opened = s.open_current = false;
}

bool Op::valid() const {
  return state_->valid && state_->validated_hash == state_->hash;
}
bool Op::real_valid() const {
  return valid() && state_->real_valid;
}
bool Op::opened() const {
  return state_->opened;
}
void Op::invalidate() {
  state_->valid = false;
  state_->real_valid = false;
}

void Op::_validate(bool) {}
void Op::_open() {}
void Op::_close() {}

void Op::error(const char* fmt, ...) const {
  va_list ap;
  va_start(ap, fmt);
  std::string msg = vformat(fmt, ap);
  va_end(ap);
  state_->has_error = true;
  state_->error = msg;
  EngineState* e = state_->engine;
  if (e) {
    e->errors.push_back({node_name(), msg});
    e->error_abort = true;
  }
}

void Op::critical(const char* fmt, ...) const {
  va_list ap;
  va_start(ap, fmt);
  std::string msg = vformat(fmt, ap);
  va_end(ap);
  error("%s", msg.c_str());
}

void Op::warning(const char* fmt, ...) const {
  va_list ap;
  va_start(ap, fmt);
  std::string msg = vformat(fmt, ap);
  va_end(ap);
  state_->warning = msg;
  EngineState* e = state_->engine;
  vhost::OpMessage m{node_name(), msg};
  if (e) {
    e->warnings.push_back(m);
    if (e->warning_cb) {
      e->warning_cb(m);
      return;
    }
  }
  std::cerr << "Warning: " << m.text() << std::endl;
}

bool Op::hasError() const {
  return state_->has_error;
}
const std::string& Op::errorMessage() const {
  return state_->error;
}
const std::string& Op::warningMessage() const {
  return state_->warning;
}
void Op::clearError() const {
  state_->has_error = false;
  state_->error.clear();
}

bool Op::aborted() const {
  EngineState* e = state_->engine;
  return e && (e->user_abort.load() || e->error_abort.load());
}

void Op::abort() const {
  if (state_->engine) state_->engine->error_abort = true;
}

void Op::progressFraction(double fraction, StatusFlags) {
  EngineState* e = state_->engine;
  if (!e || !e->progress) return;
  if (!(fraction >= 0.0)) fraction = 0.0;
  if (fraction > 1.0) fraction = 1.0;
  e->progress(node_name(), fraction);
}

}  // namespace Image
}  // namespace DD

namespace vhost {
namespace detail {
EngineState* OpAccess::engine_of(const DD::Image::Op& op) {
  return op.state_->engine;
}
}  // namespace detail
}  // namespace vhost
