// File-name patterns of image sequences.
#pragma once

#include <string>

namespace vhost {

// Replaces every frame placeholder of `pattern` with `frame`: a run of N '#' pads to N digits,
// "%0Nd" pads to N digits and "%d" does not pad. Negative frames keep their sign in front of the
// padding, as printf does ("-001" for "###" and -1). A pattern without placeholder is returned as is.
std::string expand_frame_pattern(const std::string& pattern, int frame);

// True when `pattern` holds a frame placeholder.
bool has_frame_placeholder(const std::string& pattern);

}  // namespace vhost
