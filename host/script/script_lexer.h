// Tokenizer for the host's saved-script syntax (.nk), a small Tcl-like language.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vhost {

// A syntax problem at a 1-based line of the text being tokenized.
class ScriptSyntaxError : public std::runtime_error {
 public:
  ScriptSyntaxError(int line, const std::string& message) : std::runtime_error(message), line_(line) {}
  int line() const { return line_; }

 private:
  int line_;
};

struct ScriptToken {
  enum class Kind {
    Word,     // bare word, text as written
    Quoted,   // "..." with the backslash escapes resolved
    Braced,   // {...}: the text between the outer braces, verbatim
    Bracket,  // [...]: the text between the outer brackets, verbatim
  };
  Kind kind = Kind::Word;
  std::string text;
  int line = 1;             // line where the token starts
  bool starts_line = true;  // first token on its line
};

// Splits `text` into tokens. Lines are counted from `first_line`. A '#' that begins the first
// token of a line starts a comment running to the end of the line; elsewhere '#' is an ordinary
// character (file patterns such as a.####.exr). Braces and brackets nest; a backslash escapes the
// next character inside quotes and protects braces from counting inside a braced word. A bare word
// keeps a bracketed command inside it whole, spaces included (`v[value version]/a.exr`).
// Throws ScriptSyntaxError on an unterminated quote, brace or bracket, or a stray closing one.
std::vector<ScriptToken> tokenize_script(std::string_view text, int first_line = 1);

}  // namespace vhost
