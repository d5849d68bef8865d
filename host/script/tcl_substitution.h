// Tcl command substitution in knob values, for the commands saved scripts commonly hold:
//   [value knob] [value Node.knob] [value root.name]   the text of a knob
//   [frame]                                              the frame being rendered
//   [file dirname|tail|rootname|extension PATH] [file join A B ...]
//   [format %04d N] (d, i, s, f, g with flags, width and precision)
//   [expr EXPRESSION]                                    a knob expression (knob_expression.h)
//   [getenv NAME]                                        an environment variable ("" when unset)
//   [python nuke.script_directory()] (also braced)       the script's folder
// Words inside a command may be braced (taken as written), quoted or hold nested commands. A
// backslash keeps the next character as it is (`\[` is a bracket, not a command). Any other
// command is an error that names it.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vhost {

class TclError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct TclScope {
  // Text of a `[value REF]` reference; throws TclError when there is none.
  std::function<std::string(const std::string& reference)> value;
  // Number of a knob reference inside [expr ...]; throws when there is none.
  std::function<double(const std::string& reference)> number;
  std::string script_folder;
  double frame = 1.0;
  // File names: [frame] (and [format %0Nd [frame]]) become the frame placeholders "%d" / "%0Nd",
  // which the Read and Write expand for the frame they are asked for (an input at frame t-1 reads
  // file t-1). Arithmetic on the frame cannot be written as a placeholder and is an error.
  bool frame_as_placeholder = false;
  mutable bool used_frame = false;  // set when [frame] was evaluated
};

// True when `text` holds a command to substitute (an unescaped '[').
bool has_tcl_command(std::string_view text);

// The text with every command replaced by its result and backslash escapes removed. Throws TclError.
std::string substitute_tcl(std::string_view text, const TclScope& scope);

}  // namespace vhost
