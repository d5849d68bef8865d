/*
 * Checks the rules behind the GPU report by calling the detail functions directly with plain
 * numbers and texts, so no device, environment variable or knob is involved. The rules decide
 * which compute capabilities a CUDA version covers, which native architecture a build has, and how
 * memory sizes and versions are written. The tests share no state and can run in any order.
 * Versions and capabilities travel as packed integers, with nullopt standing for a build without
 * CUDA.
 */
#include "plugin_frame/gpu_report_rules.h"

#include <gtest/gtest.h>

#include <cmath>

namespace velloran {
namespace {

using detail::capability_supported;

// A capability is major times ten plus minor, so 8.6 is 86 and 12.0 is 120; a CUDA version of
// 12080 means 12.8. Coverage is a list and not an upper bound: under 11020, 75 and 86 are covered
// but 80 between them is not.
TEST(GpuReportRules, SupportedCapabilitiesFollowTheBuildsCudaVersion) {
  struct Case {
    std::optional<int> cuda;
    std::vector<int> supported;
    std::vector<int> unsupported;
  };
  const Case cases[] = {
      {10010, {35, 50, 52, 60, 61, 70, 75, 80, 86, 120}, {30, 37, 53, 62, 72, 74}},
      {11010, {35, 50, 52, 60, 61, 70, 75, 86, 89, 90}, {30, 72, 80, 85}},
      {11020, {35, 70, 75, 86, 87, 120}, {80, 85}},
      {11080, {35, 61, 75, 86, 89, 90, 120}, {80, 87, 88}},
      {12080, {50, 52, 60, 61, 70, 75, 86, 89, 120, 121}, {35, 37, 80, 87, 90, 100, 119}},
      // Runtime versions outside the table, and builds without CUDA, claim every GPU.
      {12040, {30, 80, 90}, {}},
      {std::nullopt, {30, 80, 90}, {}},
  };
  for (const Case& c : cases) {
    const std::string label = c.cuda ? std::to_string(*c.cuda) : std::string("no CUDA");
    for (int cc : c.supported) EXPECT_TRUE(capability_supported(cc, c.cuda)) << label << " sm_" << cc;
    for (int cc : c.unsupported) EXPECT_FALSE(capability_supported(cc, c.cuda)) << label << " sm_" << cc;
  }
}

// The result is the run of digits after the last 's', 'm' or '_' on the line. In the first row
// that is the '_' of the final sm_90, so the earlier sm_80 is passed over and the text is "90".
TEST(GpuReportRules, NativeArchitectureComesFromTheFirstNvccFlagsLine) {
  const struct {
    const char* config;
    const char* expected;
  } cases[] = {
      {"PyTorch built with:\n  - CUDA Runtime 12.8\n  - NVCC architecture flags: "
       "-gencode;arch=compute_80,code=sm_80;-gencode;arch=compute_90,code=sm_90\n  - CuDNN 9.7.1\n",
       "90"},
      // compute_120 after the last sm_: the last of 's', 'm', '_' wins, whichever it is.
      {"  - NVCC architecture flags: "
       "-gencode;arch=compute_86,code=sm_86;-gencode;arch=compute_120,code=compute_120\n",
       "120"},
      // Only the first matching line is read.
      {"  - NVCC architecture flags: code=sm_75\n  - NVCC architecture flags: code=sm_90\n", "75"},
      // The marker needs its two leading spaces.
      {" - NVCC architecture flags: code=sm_90\n", ""},
      // No s, m or _ on the line: nothing.
      {"  - NVCC architecture flags: 8.6 9.0\n", ""},
      // Last such character followed by no digits gives empty text.
      {"  - NVCC architecture flags: code=sm_90;opt=fast\n", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::native_arch_from_config(c.config), c.expected) << c.config;
}

// Versions outside the table, such as 12040, give an empty text and not the nearest entry, so
// callers must cope with an unknown architecture.
TEST(GpuReportRules, NativeArchitectureFallbackByCudaVersion) {
  const std::pair<std::optional<int>, const char*> cases[] = {
      {10010, "75"},  {11010, "86"}, {11020, "86"},     {11080, "89"},
      {12080, "120"}, {12040, ""},   {std::nullopt, ""}};
  for (const auto& [cuda, expected] : cases) EXPECT_EQ(detail::native_arch_from_cuda_version(cuda), expected);
}

TEST(GpuReportRules, MemoryShowsTwoSignificantDigitsOfGib) {
  const std::pair<uint64_t, const char*> cases[] = {
      {24ull << 30, "24"},
      {static_cast<uint64_t>(23.99 * (1ull << 30)), "24"},
      {static_cast<uint64_t>(11.99 * (1ull << 30)), "12"},
      {static_cast<uint64_t>(7.6 * (1ull << 30)), "7.6"},
      {1ull << 29, "0.5"},
      {80ull << 30, "80"},
      {static_cast<uint64_t>(141.0 * (1ull << 30)), "1.4e+02"},
  };
  for (const auto& [bytes, expected] : cases) EXPECT_EQ(detail::format_memory_gib(bytes), expected) << bytes;
}

// cuDNN numbers come in two packings: 8907 is 8*1000 + 9*100 + 7, while 90701 is 9*10000 + 7*100 +
// 1. Reading one with the other's divisors would give a wrong version.
TEST(GpuReportRules, VersionTexts) {
  EXPECT_EQ(detail::format_cuda_version(12080), "12.8.0");
  EXPECT_EQ(detail::format_cuda_version(11020), "11.2.0");
  EXPECT_EQ(detail::format_cuda_version(10010), "10.1.0");
  EXPECT_EQ(detail::format_cudnn_version(8907), "8.9.7");
  EXPECT_EQ(detail::format_cudnn_version(90701), "9.7.1");
  EXPECT_EQ(detail::format_cudnn_version(90100), "9.1.0");
}

// The whole text must be digits: a sign, a space or a prefix makes the result empty instead of a
// partial number. Ten digits are refused too, even though 1234567890 would fit a 32-bit int.
TEST(GpuReportRules, DecimalTextsOnly) {
  EXPECT_EQ(detail::parse_decimal("86"), 86);
  EXPECT_EQ(detail::parse_decimal("120"), 120);
  EXPECT_EQ(detail::parse_decimal("0"), 0);
  for (const char* bad : {"", "-1", "8.6", " 86", "86 ", "sm_86", "1234567890"}) {
    EXPECT_FALSE(detail::parse_decimal(bad).has_value()) << '"' << bad << '"';
  }
}

}  // namespace
}  // namespace velloran
