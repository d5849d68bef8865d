// VelloranModels.so: the four getters over embedded archives, and the library's own linkage.

#include "model_loader/mem_adapter.h"
#include "model_loader/structure_check.h"

#include <gtest/gtest.h>
#include <torch/script.h>

#include <dlfcn.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace velloran {
namespace {

using Getter = const unsigned char* (*)(uint64_t*);
// The byte-for-byte test pairs these names with its files[] array by index, so both lists must
// keep the same order.
const char* const kGetterNames[] = {"pm_get_model_A", "pm_get_model_AA", "pm_get_model_AAA",
                                    "pm_get_model_masking"};

// Standard error is folded into the result, so a tool that is absent or refuses the file shows up
// as text and not as silence. The exit status is dropped and a failed popen gives an empty string,
// so callers have to look for output they can recognise.
std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  pclose(pipe);
  return out;
}

// A file that cannot be opened gives an empty vector and no error; the caller has to check for
// that.
std::vector<unsigned char> read_file(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::vector<unsigned char>(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// EXPECT_NE records a failure but lets the test run on, so a null pointer can come back. Callers
// assert on it again before calling through it.
Getter getter(void* library, const char* name) {
  Getter g = reinterpret_cast<Getter>(dlsym(library, name));
  EXPECT_NE(g, nullptr) << name;
  return g;
}

// Checks the getter contract that does not depend on the archive's content; returns the bytes.
std::vector<unsigned char> check_getter(Getter g, const char* name) {
  // The two sizes start from different values on purpose: a getter that never wrote its argument
  // would leave 0xDEADBEEF here and 0 in again, and the comparison below would fail.
  uint64_t size = 0xDEADBEEF;
  const unsigned char* first = g(&size);
  EXPECT_NE(first, nullptr) << name;
  uint64_t again = 0;
  EXPECT_EQ(g(&again), first) << name;
  EXPECT_EQ(again, size) << name;
  EXPECT_EQ(g(nullptr), first) << name;
  EXPECT_LT(size, 1ull << 32) << name;
  return std::vector<unsigned char>(first, first + size);
}

// Reads little-endian one byte at a time, so p needs no alignment: 50 4B 01 02 gives 0x02014b50.
// The top byte is cast first because shifting a value of 0x80 or more by 24 would not fit in an
// int.
uint32_t u32(const unsigned char* p) {
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}
uint16_t u16(const unsigned char* p) {
  return static_cast<uint16_t>(p[0] | p[1] << 8);
}

// A zip reader handed exactly these bytes finds the end record at the very end and every entry.
void expect_complete_zip(const std::vector<unsigned char>& zip, const char* name) {
  // An end record without a comment takes 22 bytes. A shorter buffer must stop here, or the
  // unsigned subtraction in the search below would wrap. An ASSERT leaves only this helper, so the
  // calling test still goes on to load the archive.
  ASSERT_GE(zip.size(), 22u) << name;
  EXPECT_EQ(std::memcmp(zip.data(), "PK\x03\x04", 4), 0) << name;
  size_t eocd = std::string::npos;
  // Searches backwards, because the end record may be followed by a comment of up to 65535 bytes.
  // The decrement sits in the condition, so with 100 bytes i starts at 79 and the first position
  // tried is 78, which is 100 - 22; the last one tried is 0.
  for (size_t i = zip.size() - 22 + 1; i-- > 0 && zip.size() - i <= 22 + 65535;) {
    if (u32(&zip[i]) == 0x06054b50) {
      eocd = i;
      break;
    }
  }
  ASSERT_NE(eocd, std::string::npos) << name << ": no end-of-central-directory record";
  // The field at offset 20 is the comment length. Record plus comment must reach the last byte
  // exactly, so a getter that reports too large a size fails here.
  EXPECT_EQ(eocd + 22 + u16(&zip[eocd + 20]), zip.size()) << name << ": bytes after the end record";
  const unsigned entries = u16(&zip[eocd + 10]);
  const size_t directory_size = u32(&zip[eocd + 12]);
  size_t at = u32(&zip[eocd + 16]);
  EXPECT_GT(entries, 0u) << name;
  // The directory has to end at or before the end record, which also keeps the entry reads below
  // inside the buffer.
  ASSERT_LE(at + directory_size, eocd) << name;
  for (unsigned e = 0; e < entries; ++e) {
    ASSERT_LE(at + 46, eocd) << name << " entry " << e;
    ASSERT_EQ(u32(&zip[at]), 0x02014b50u) << name << " entry " << e;
    // Offset 42 holds the position of the entry's local header. The bound on the next line comes
    // first so that the four signature bytes can be read.
    const size_t local = u32(&zip[at + 42]);
    ASSERT_LT(local + 4, zip.size()) << name << " entry " << e;
    EXPECT_EQ(u32(&zip[local]), 0x04034b50u) << name << " entry " << e;
    // A directory entry is 46 fixed bytes followed by name, extra field and comment, whose lengths
    // are at 28, 30 and 32. A 20-byte name with nothing else moves on by 66.
    at += 46 + u16(&zip[at + 28]) + u16(&zip[at + 30]) + u16(&zip[at + 32]);
  }
}

TEST(ModelLibraryFixture, GettersServeTheFilesByteForByte) {
  void* library = dlopen(VELLORAN_FIXTURE_MODEL_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  const char* files[] = {"A.bin", "AA.bin", "AAA.bin", "masking.bin"};
  for (int i = 0; i < 4; ++i) {
    const std::vector<unsigned char> expected =
        read_file(std::string(VELLORAN_FIXTURE_BYTES_DIR) + "/" + files[i]);
    ASSERT_FALSE(expected.empty()) << files[i];
    const Getter g = getter(library, kGetterNames[i]);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(check_getter(g, kGetterNames[i]), expected) << files[i];
    // Archives start 64-byte aligned, as torch.jit.save aligns its tensor records.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(g(nullptr)) % 64, 0u) << kGetterNames[i];
  }
}

TEST(ModelLibraryFixture, ExportsOnlyTheFourGettersAndNeedsOnlyTheCRuntime) {
  for (const char* library : {VELLORAN_FIXTURE_MODEL_LIBRARY, VELLORAN_MODEL_LIBRARY}) {
    if (!*library) continue;  // the shipped library is not configured in this checkout
    const std::string dynamic = run(std::string("readelf -d '") + library + "'");
    std::istringstream lines(dynamic);
    std::vector<std::string> needed;
    for (std::string line; std::getline(lines, line);) {
      if (line.find("(NEEDED)") == std::string::npos) continue;
      // Keeps the text between the brackets: a line ending in [libc.so.6] gives libc.so.6.
      needed.push_back(line.substr(line.find('[') + 1, line.find(']') - line.find('[') - 1));
    }
    // The getters call nothing, so the linker may drop even the C runtime.
    for (const std::string& name : needed) EXPECT_EQ(name, "libc.so.6") << library << "\n" << dynamic;
    // Without this, a readelf that failed would yield no NEEDED lines and the loop above would
    // pass with nothing to compare.
    EXPECT_NE(dynamic.find("Dynamic section"), std::string::npos) << library << "\n" << dynamic;

    const std::string symbols = run(std::string("nm -D --defined-only '") + library + "'");
    std::istringstream entries(symbols);
    std::vector<std::string> exported;
    for (std::string address, type, name; entries >> address >> type >> name;) exported.push_back(name);
    // Sorting removes any dependence on the order nm prints. The expected list is in byte order,
    // where capitals come before lower case, so masking is last.
    std::sort(exported.begin(), exported.end());
    const std::vector<std::string> expected = {"pm_get_model_A", "pm_get_model_AA", "pm_get_model_AAA",
                                               "pm_get_model_masking"};
    EXPECT_EQ(exported, expected) << library;
  }
}

TEST(ShippedModelLibrary, ArchivesAreCompleteAndLoadAsCheckedNetworks) {
  if (!*VELLORAN_MODEL_LIBRARY) GTEST_SKIP() << "VelloranModels.so is not part of this build";
  void* library = dlopen(VELLORAN_MODEL_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  // getter name -> variant index of the structure check (-1: the matte network, which is not checked)
  const std::pair<const char*, int> archives[] = {
      {"pm_get_model_AAA", 0}, {"pm_get_model_AA", 1}, {"pm_get_model_A", 2}, {"pm_get_model_masking", -1}};
  for (const auto& [name, variant] : archives) {
    const Getter g = getter(library, name);
    ASSERT_NE(g, nullptr);
    const std::vector<unsigned char> bytes = check_getter(g, name);
    expect_complete_zip(bytes, name);

    // The vector above is a copy. Asking the getter again makes TorchScript read the library's own
    // memory, as the plug-in's load does.
    uint64_t size = 0;
    const unsigned char* address = g(&size);
    torch::jit::Module module =
        torch::jit::load(std::make_shared<MemAdapter>(address, size), c10::Device(c10::kCPU));
    if (variant >= 0) {
      EXPECT_TRUE(detail::matches_structure(module, detail::expected_structure(variant))) << name;
    }
  }
}

}  // namespace
}  // namespace velloran
