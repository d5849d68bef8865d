// 64-bit hash accumulator used to decide whether an op must validate again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace DD {
namespace Image {

typedef uint64_t U64;

class Hash {
 public:
  typedef U64 HashType;

  Hash();
  Hash(const Hash&) = default;
  explicit Hash(U64 v);
  Hash& operator=(const Hash&) = default;

  void reset();
  void reset(U64 v);
  U64 value() const { return value_; }
  U64 getHash() const { return value_; }
  // Moves to a fresh value that differs from any earlier one (forces a re-validate).
  void newvalue();

  void append(const void* data, size_t length);
  void append(const char* text);
  void append(const std::string& text);
  void append(bool v);
  void append(int v);
  void append(unsigned v);
  void append(long v);
  void append(unsigned long v);
  void append(long long v);
  void append(unsigned long long v);
  void append(float v);
  void append(double v);
  void append(const Hash& other);
  void append(const std::set<int>& values);
  void append(const std::map<int, int>& values);
  template <class T>
  void append(const std::vector<T>& values) {
    append(static_cast<unsigned long long>(values.size()));
    for (const T& v : values) append(v);
  }
  template <class T>
  Hash& operator<<(const T& v) {
    append(v);
    return *this;
  }

  bool operator==(const Hash& o) const { return value_ == o.value_; }
  bool operator!=(const Hash& o) const { return value_ != o.value_; }
  bool operator<(const Hash& o) const { return value_ < o.value_; }

 private:
  U64 value_;
};

}  // namespace Image
}  // namespace DD
