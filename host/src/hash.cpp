/*
 * Folds values into one running 64-bit number, used to tell states apart. The typed appends end in
 * append(data, length), which mixes the length and then the bytes into value_, so the order of
 * calls matters. Numbers go in as their raw memory, which makes the result depend on type size and
 * byte order: an int 1 and a long long 1 hash differently.
 */
#include "DDImage/Hash.h"

#include <atomic>
#include <cstring>

namespace DD {
namespace Image {

namespace {
// FNV-1a over bytes, 64-bit; mixing in a length prefix keeps "ab"+"c" apart from "a"+"bc".
constexpr U64 kOffset = 1469598103934665603ull;
constexpr U64 kPrime = 1099511628211ull;

U64 mix(U64 h, const void* data, size_t n) {
  const unsigned char* p = static_cast<const unsigned char*>(data);
  for (size_t i = 0; i < n; ++i) {
    h ^= p[i];
    h *= kPrime;
  }
  return h;
}
}  // namespace

Hash::Hash() : value_(kOffset) {}
Hash::Hash(U64 v) : value_(v) {}

void Hash::reset() {
  value_ = kOffset;
}
void Hash::reset(U64 v) {
  value_ = v;
}

// The atomic counter hands each call its own number, whichever thread makes it, so two hashes with
// equal contents part ways here.
void Hash::newvalue() {
  static std::atomic<U64> counter{1};
  U64 c = counter.fetch_add(1);
  value_ = mix(value_ ^ 0x9e3779b97f4a7c15ull, &c, sizeof(c));
}

void Hash::append(const void* data, size_t length) {
  U64 n = length;
  value_ = mix(value_, &n, sizeof(n));
  value_ = mix(value_, data, length);
}
void Hash::append(const char* text) {
  // A null text adds only a zero length, the same as an empty string does.
  if (text)
    append(text, std::strlen(text));
  else
    append(static_cast<const void*>(nullptr), 0);
}
void Hash::append(const std::string& text) {
  append(text.data(), text.size());
}
void Hash::append(bool v) {
  unsigned char c = v ? 1 : 0;
  append(&c, 1);
}
void Hash::append(int v) {
  append(&v, sizeof(v));
}
void Hash::append(unsigned v) {
  append(&v, sizeof(v));
}
void Hash::append(long v) {
  append(&v, sizeof(v));
}
void Hash::append(unsigned long v) {
  append(&v, sizeof(v));
}
void Hash::append(long long v) {
  append(&v, sizeof(v));
}
void Hash::append(unsigned long long v) {
  append(&v, sizeof(v));
}
void Hash::append(float v) {
  if (v == 0.0f) v = 0.0f;  // -0 and +0 hash alike
  append(&v, sizeof(v));
}
void Hash::append(double v) {
  if (v == 0.0) v = 0.0;
  append(&v, sizeof(v));
}
void Hash::append(const Hash& other) {
  U64 v = other.value_;
  append(&v, sizeof(v));
}
void Hash::append(const std::set<int>& values) {
  // The count goes first so that the elements cannot run into whatever is appended next. The set
  // is sorted, so insertion order has no effect.
  append(static_cast<unsigned long long>(values.size()));
  for (int v : values) append(v);
}
void Hash::append(const std::map<int, int>& values) {
  append(static_cast<unsigned long long>(values.size()));
  for (const auto& kv : values) {
    append(kv.first);
    append(kv.second);
  }
}

}  // namespace Image
}  // namespace DD
