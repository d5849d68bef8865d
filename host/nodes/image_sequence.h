// File-name patterns of image sequences.
#pragma once

#include <cstddef>
#include <string>

namespace vhost {

// Replaces every frame placeholder of `pattern` with `frame`: a run of N '#' pads to N digits,
// "%0Nd" pads to N digits and "%d" does not pad. Negative frames keep their sign in front of the
// padding, as printf does ("-001" for "###" and -1). A pattern without placeholder is returned as is.
std::string expand_frame_pattern(const std::string& pattern, int frame);

// The length of the printf placeholder ("%d", "%0Nd") starting at s[i], with its padding in `width`;
// 0 when none starts there.
size_t printf_placeholder(const std::string& s, size_t i, int& width);

// True when `pattern` holds a frame placeholder.
bool has_frame_placeholder(const std::string& pattern);

}  // namespace vhost
