/*
 * Cuts script text into tokens in a single forward pass. The main loop handles blanks, separators
 * and comments, then looks at a token's first character to choose the reader that consumes the
 * rest. The readers share one position and one line counter, so whichever of them passes a line
 * end has to count it, or later tokens and errors would carry wrong lines.
 */
#include "script/script_lexer.h"

namespace vhost {
namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

bool ends_word(char c) {
  return is_space(c) || c == ';' || c == '{' || c == '}' || c == '"';
}

class Lexer {
 public:
  Lexer(std::string_view text, int first_line) : text_(text), line_(first_line) {}

  std::vector<ScriptToken> run() {
    std::vector<ScriptToken> tokens;
    bool at_line_start = true;
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c == '\n') {
        ++line_;
        ++pos_;
        at_line_start = true;
        continue;
      }
      if (is_space(c) || c == ';') {
        // ';' separates commands the way a line end does.
        if (c == ';') at_line_start = true;
        ++pos_;
        continue;
      }
      if (c == '#' && at_line_start) {
        while (pos_ < text_.size() && text_[pos_] != '\n') ++pos_;
        // The line end itself is left for the main loop, which counts it and allows a command or
        // another comment to start.
        continue;
      }
      ScriptToken token;
      token.line = line_;
      token.starts_line = at_line_start;
      at_line_start = false;
      if (c == '"') {
        token.kind = ScriptToken::Kind::Quoted;
        token.text = read_quoted();
      } else if (c == '{') {
        token.kind = ScriptToken::Kind::Braced;
        token.text = read_nested('{', '}');
      } else if (c == '[') {
        token.kind = ScriptToken::Kind::Bracket;
        token.text = read_nested('[', ']');
        // `[stack 0]` before a blank stays a Bracket token. With more text attached, the brackets
        // are put back, so the word reads as it was written.
        if (pos_ < text_.size() && !ends_word(text_[pos_])) {
          // `[file dirname [value root.name]]/plates/a.exr` is one word that starts with a command.
          token.kind = ScriptToken::Kind::Word;
          token.text = "[" + token.text + "]" + read_word();
        }
      } else if (c == '}' || c == ']') {
        throw ScriptSyntaxError(line_, std::string("unexpected '") + c + "'");
      } else {
        token.kind = ScriptToken::Kind::Word;
        token.text = read_word();
      }
      tokens.push_back(std::move(token));
    }
    return tokens;
  }

 private:
  std::string read_quoted() {
    const int start_line = line_;
    std::string out;
    ++pos_;  // opening quote
    while (pos_ < text_.size()) {
      const char c = text_[pos_++];
      if (c == '"') return out;
      if (c == '\n') ++line_;
      if (c == '\\' && pos_ < text_.size()) {
        const char e = text_[pos_++];
        if (e == '\n') ++line_;
        // `\n` and `\t` become control characters; after a backslash other characters stand for
        // themselves, so `\"` adds a quote without ending the string.
        out += e == 'n' ? '\n' : e == 't' ? '\t' : e;
        continue;
      }
      out += c;
    }
    throw ScriptSyntaxError(start_line, "unterminated quoted string");
  }

  // Expects pos_ on the opening character and leaves it just after the matching close. One kind of
  // bracket is counted at a time, and quotes have no special meaning here. Backslashes stay in the
  // result, so a body that is tokenized again still has its escapes.
  std::string read_nested(char open, char close) {
    const int start_line = line_;
    const size_t begin = ++pos_;
    int depth = 1;
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c == '\\' && pos_ + 1 < text_.size()) {
        if (text_[pos_ + 1] == '\n') ++line_;
        pos_ += 2;
        continue;
      }
      if (c == '\n') ++line_;
      if (c == open) ++depth;
      if (c == close && --depth == 0) {
        std::string inner(text_.substr(begin, pos_ - begin));
        ++pos_;
        return inner;
      }
      ++pos_;
    }
    throw ScriptSyntaxError(start_line, std::string("missing closing '") + close + "'");
  }

  // A bare word runs to the next space; a [command] inside it belongs to the word whole, spaces
  // and all, as in `/shots/v[value version]/plate.####.exr`.
  std::string read_word() {
    // Callers start on a character that does not end a word, so at least one is consumed and the
    // main loop moves on.
    const size_t begin = pos_;
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (ends_word(c)) break;
      if (c == '\\' && pos_ + 1 < text_.size() && !is_space(text_[pos_ + 1])) {
        pos_ += 2;
        continue;
      }
      if (c == '[') {
        // Called to move pos_ and line_ past the command; its text is part of the slice returned
        // below.
        read_nested('[', ']');
        continue;
      }
      ++pos_;
    }
    return std::string(text_.substr(begin, pos_ - begin));
  }

  std::string_view text_;
  size_t pos_ = 0;
  int line_;
};

}  // namespace

std::vector<ScriptToken> tokenize_script(std::string_view text, int first_line) {
  return Lexer(text, first_line).run();
}

}  // namespace vhost
