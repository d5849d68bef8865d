/*
 * Holds the GPU report's support table, its parsers and its number formats. The functions keep no
 * changing state, and unknown input gives an empty result, except in the support check, where an
 * unknown runtime version counts as supported.
 */
#include "plugin_frame/gpu_report_rules.h"

#include <algorithm>
#include <climits>
#include <sstream>

namespace velloran {
namespace detail {

std::optional<int> parse_decimal(const std::string& text) {
  // Nine digits is the most that fits a 32-bit int whatever the digits are, so the loop below
  // cannot overflow.
  if (text.empty() || text.size() > 9) return std::nullopt;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

bool capability_supported(int capability, std::optional<int> cuda_version) {
  struct Row {
    int cuda_version;
    int listed[9];  // capabilities supported one by one (0 ends the list)
    int open_from;  // and every capability from this one up
  };
  // With 11080, capability 75 is listed and 90 passes through `open_from` 89, but 87 is neither
  // and is refused. A new runtime version needs a row here, or every capability passes.
  static const Row rows[] = {
      {10010, {35, 50, 52, 60, 61, 70, 0}, 75},          {11010, {35, 50, 52, 60, 61, 70, 75, 0}, 86},
      {11020, {35, 50, 52, 60, 61, 70, 75, 0}, 86},      {11080, {35, 50, 52, 60, 61, 70, 75, 86, 0}, 89},
      {12080, {50, 52, 60, 61, 70, 75, 86, 89, 0}, 120},
  };
  if (!cuda_version) return true;
  for (const Row& row : rows) {
    if (row.cuda_version != *cuda_version) continue;
    if (capability >= row.open_from) return true;
    for (int listed : row.listed) {
      if (listed == 0) break;
      if (listed == capability) return true;
    }
    return false;
  }
  return true;
}

std::string native_arch_from_config(const std::string& config) {
  static const std::string marker = "  - NVCC architecture flags: ";
  std::istringstream lines(config);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.find(marker) == std::string::npos) continue;
    // `find_last_of` matches any one of the three characters, not the whole string. A line ending
    // in "sm_86 sm_90" gives "90": the last entry wins, so it is the highest only when the flags
    // are in ascending order.
    const std::size_t last = line.find_last_of("sm_");
    if (last == std::string::npos) return std::string();
    std::string digits;
    for (std::size_t i = last + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i)
      digits += line[i];
    return digits;
  }
  return std::string();
}

std::string native_arch_from_cuda_version(std::optional<int> cuda_version) {
  if (!cuda_version) return std::string();
  switch (*cuda_version) {
    case 10010:
      return "75";
    case 11010:
    case 11020:
      return "86";
    case 11080:
      return "89";
    case 12080:
      return "120";
    default:
      return std::string();
  }
}

std::string format_memory_gib(uint64_t bytes) {
  const float gib = static_cast<float>(static_cast<double>(bytes) / static_cast<double>(1ull << 30));
  std::ostringstream text;
  text.precision(2);
  text << gib;
  return text.str();
}

std::string format_cuda_version(int version) {
  return std::to_string(version / 1000) + "." + std::to_string((version % 1000) / 10) + "." +
         std::to_string(version % 10);
}

std::string format_cudnn_version(int version) {
  // Versions from 90000 up have two digits for the minor part. 8907 splits into 8, 9 and 7; 90701
  // splits into 9, 7 and 1.
  const int major = version < 90000 ? version / 1000 : version / 10000;
  const int minor = version < 90000 ? (version % 1000) / 100 : (version % 10000) / 100;
  return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(version % 100);
}

}  // namespace detail
}  // namespace velloran
