#pragma once
// Fixture archives (written at build time by fixtures/make_archives.py) served through counting getters,
// the way the model library serves its archives.

#include "model_loader/model_library.h"

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace velloran {
namespace testing {

enum Slot { kAAA, kAA, kA, kMasking, kSlotCount };

struct ServedArchive {
  std::vector<unsigned char> bytes;
  int calls = 0;
};

inline ServedArchive& served(int slot) {
  static ServedArchive archives[kSlotCount];
  return archives[slot];
}

template <int S>
const unsigned char* serve(uint64_t* size) {
  ServedArchive& archive = served(S);
  ++archive.calls;
  if (size) *size = archive.bytes.size();
  return archive.bytes.data();
}

inline std::vector<unsigned char> read_fixture(const std::string& name) {
  std::ifstream file(std::string(VELLORAN_FIXTURE_ARCHIVES) + "/" + name, std::ios::binary);
  return std::vector<unsigned char>(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// Serves the named fixture files and returns the getter table over them; resets the call counts.
inline detail::ModelGetters serve_archives(const std::string& aaa, const std::string& aa,
                                           const std::string& a, const std::string& masking) {
  const std::string names[kSlotCount] = {aaa, aa, a, masking};
  for (int s = 0; s < kSlotCount; ++s) served(s) = ServedArchive{read_fixture(names[s]), 0};
  detail::ModelGetters getters;
  getters.AAA = &serve<kAAA>;
  getters.AA = &serve<kAA>;
  getters.A = &serve<kA>;
  getters.masking = &serve<kMasking>;
  return getters;
}

inline detail::ModelGetters serve_good_archives() {
  return serve_archives("AAA.pt", "AA.pt", "A.pt", "masking.pt");
}

}  // namespace testing
}  // namespace velloran
