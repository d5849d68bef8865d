/*
 * Replaces a stream's buffer to cut its output into lines. Both single characters and blocks end
 * up in overflow, which collects them in line_ and calls on_line_ at each newline.
 */
#include "render/plugin_output.h"

namespace vhost {

LineCapture::LineCapture(std::ostream& stream, std::function<void(const std::string&)> on_line)
    : stream_(stream), previous_(stream.rdbuf()), on_line_(std::move(on_line)) {
  // Text already buffered goes out through the old buffer before the swap.
  stream_.flush();
  stream_.rdbuf(this);
}

LineCapture::~LineCapture() {
  stream_.rdbuf(previous_);
  if (!line_.empty()) on_line_(line_);
}

LineCapture::int_type LineCapture::overflow(int_type c) {
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  const char ch = traits_type::to_char_type(c);
  if (ch == '\n') {
    // line_ is emptied first, so text written during the call starts afresh.
    const std::string line = std::move(line_);
    line_.clear();
    on_line_(line);
  } else if (line_.size() < 64 * 1024) {  // a runaway line without an end is cut, not kept whole
    line_ += ch;
  }
  return c;
}

std::streamsize LineCapture::xsputn(const char* s, std::streamsize n) {
  for (std::streamsize i = 0; i < n; ++i) overflow(traits_type::to_int_type(s[i]));
  return n;
}

}  // namespace vhost
