/*
 * Expands frame placeholders in one left-to-right pass, leaving the '%' forms to
 * printf_placeholder, and tells a sequence pattern from a plain name by whether expansion changes
 * it.
 */
#include "image_sequence.h"

#include <cstdio>

namespace vhost {
namespace {

std::string padded(int frame, int width) {
  char buffer[64];
  // The cap of 32 keeps the result well inside the 64-byte buffer; the width 0 of "%d" adds no
  // padding.
  std::snprintf(buffer, sizeof(buffer), "%0*d", width > 32 ? 32 : width, frame);
  return buffer;
}

}  // namespace

size_t printf_placeholder(const std::string& s, size_t i, int& width) {
  if (s[i] != '%') return 0;
  size_t j = i + 1;
  // At most three digits are read, so "%012d" gives 12 while "%0004d" is not a placeholder and
  // stays literal text.
  width = 0;
  while (j < s.size() && s[j] >= '0' && s[j] <= '9' && j - i < 4) width = width * 10 + (s[j++] - '0');
  if (j < s.size() && s[j] == 'd') return j + 1 - i;
  return 0;
}

std::string expand_frame_pattern(const std::string& pattern, int frame) {
  std::string out;
  for (size_t i = 0; i < pattern.size();) {
    if (pattern[i] == '#') {
      size_t j = i;
      while (j < pattern.size() && pattern[j] == '#') ++j;
      out += padded(frame, static_cast<int>(j - i));
      i = j;
      continue;
    }
    int width = 0;
    if (size_t n = printf_placeholder(pattern, i, width)) {
      out += padded(frame, width);
      i += n;
      continue;
    }
    out += pattern[i++];
  }
  return out;
}

bool has_frame_placeholder(const std::string& pattern) {
  return expand_frame_pattern(pattern, 1) != pattern;
}

}  // namespace vhost
