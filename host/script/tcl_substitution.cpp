/*
 * Replaces the bracketed commands in a knob's text by their results. substitute_tcl makes one
 * Substitution per call, whose text() copies plain characters and hands each bracketed part to
 * command(). That splits the part with words(), which calls text() again for bare and quoted
 * words, so nested commands are finished before the outer one runs. Knob values, the frame and the
 * script folder come from the caller's TclScope, and used_frame goes back through it. In file-name
 * mode the frame travels as a one-character mark that becomes a printf placeholder at the very
 * end.
 */
#include "script/tcl_substitution.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "script/knob_expression.h"

namespace vhost {
namespace {

// Limit on text() calls open at once. The outer text takes one level and the bare or quoted words
// of each nested command one more, so very deep nesting ends in a TclError and not in a stack
// overflow.
constexpr int kMaxDepth = 50;
// Stands for [frame] in a file name until the result is complete; never in script text.
constexpr char kFrameMark = '\x01';

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

class Substitution {
 public:
  explicit Substitution(const TclScope& scope) : scope_(scope) {}

  // Results are appended without being scanned again, so a bracket inside a knob's value is not
  // run as a command. A lone backslash at the very end has nothing to escape and is copied.
  std::string text(std::string_view s) {
    if (++depth_ > kMaxDepth) throw TclError("commands nested too deep");
    std::string out;
    for (size_t i = 0; i < s.size();) {
      const char c = s[i];
      if (c == '\\' && i + 1 < s.size()) {
        out += s[i + 1];
        i += 2;
      } else if (c == '[') {
        const size_t end = closing(s, i, '[', ']');
        out += command(s.substr(i + 1, end - i - 1));
        i = end + 1;
      } else {
        out += c;
        ++i;
      }
    }
    --depth_;
    return out;
  }

 private:
  // Index of the bracket or brace that closes the one at `open_at`.
  static size_t closing(std::string_view s, size_t open_at, char open, char close) {
    // Pairs of the same kind are counted: in `[a [b] c]` the depth goes 1, 2, 1, 0 and the last
    // bracket is returned. An escaped character is skipped and counts for nothing.
    int depth = 0;
    for (size_t i = open_at; i < s.size(); ++i) {
      if (s[i] == '\\') {
        ++i;
      } else if (s[i] == open) {
        ++depth;
      } else if (s[i] == close && --depth == 0) {
        return i;
      }
    }
    throw TclError(std::string("missing closing '") + close + "' in '" + std::string(s) + "'");
  }

  // Word bounds are found before anything is substituted, so a result with spaces stays one word:
  // `file tail [value f]` gives three words even when f holds `/a b/c.exr`.
  std::vector<std::string> words(std::string_view s) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < s.size()) {
      while (i < s.size() && is_space(s[i])) ++i;
      if (i >= s.size()) break;
      if (s[i] == '{') {
        const size_t end = closing(s, i, '{', '}');
        out.emplace_back(s.substr(i + 1, end - i - 1));
        i = end + 1;
      } else if (s[i] == '"') {
        size_t j = i + 1;
        while (j < s.size() && s[j] != '"') j += s[j] == '\\' ? 2 : 1;
        // The scan steps two over a backslash and can pass the end, so this catches that case as
        // well as a missing quote.
        if (j >= s.size()) throw TclError("unterminated quote in '" + std::string(s) + "'");
        out.push_back(text(s.substr(i + 1, j - i - 1)));
        i = j + 1;
      } else {
        size_t j = i;
        while (j < s.size() && !is_space(s[j])) {
          if (s[j] == '\\') {
            j += 2;
          } else if (s[j] == '[') {
            // Jumps over a nested command as a whole, so its spaces do not end the word: `a[value
            // x]b` is one word.
            j = closing(s, j, '[', ']') + 1;
          } else {
            ++j;
          }
        }
        // A trailing backslash takes j one past the end.
        j = std::min(j, s.size());
        out.push_back(text(s.substr(i, j - i)));
        i = j;
      }
    }
    return out;
  }

  std::string command(std::string_view inner) {
    const std::vector<std::string> w = words(inner);
    if (w.empty()) return "";
    const std::string& verb = w[0];
    // n counts the verb too, so need(2) asks for exactly one argument.
    const auto need = [&](size_t n) {
      if (w.size() != n)
        throw TclError("[" + std::string(inner) + "]: " + verb + " takes " + std::to_string(n - 1) +
                       " argument(s)");
    };
    if (verb == "value") {
      need(2);
      if (!scope_.value) throw TclError("[value " + w[1] + "]: no knobs to look up");
      return scope_.value(w[1]);
    }
    if (verb == "frame") {
      need(1);
      scope_.used_frame = true;
      // The mark lets format and expr recognise the frame among their words, which a literal `%d`
      // could not.
      if (scope_.frame_as_placeholder) return std::string(1, kFrameMark);
      return format_number(scope_.frame);
    }
    if (verb == "file") return file_command(w, inner);
    if (verb == "format") return format_command(w, inner);
    if (verb == "expr") {
      std::string expression;
      // words() has already dropped the braces, so `expr {1 + 2}` and `expr 1 + 2` both give `1 +
      // 2`.
      for (size_t i = 1; i < w.size(); ++i) expression += (i > 1 ? " " : "") + w[i];
      if (expression.find(kFrameMark) != std::string::npos)
        throw TclError("[" + std::string(inner) +
                       "]: arithmetic on the frame number is not supported in a file name");
      ExpressionScope e;
      e.frame = scope_.frame;
      e.knob = scope_.number;
      try {
        const double v = evaluate_expression(expression, e);
        // The expression reports into its own scope; passing the flag on makes a frame read inside
        // [expr] count like [frame].
        if (e.used_frame) scope_.used_frame = true;
        return format_number(v);
      } catch (const ExpressionError& error) {
        throw TclError("[" + std::string(inner) + "]: " + error.what());
      }
    }
    if (verb == "getenv") {
      need(2);
      const char* v = std::getenv(w[1].c_str());
      return v ? v : "";
    }
    if (verb == "python" || verb == "python2" || verb == "python3") {
      std::string code;
      // Joined without spaces, so `-exec nuke.script_directory()` turns into the second literal
      // below.
      for (size_t i = 1; i < w.size(); ++i) code += w[i];
      if (code == "nuke.script_directory()" || code == "-execnuke.script_directory()")
        return scope_.script_folder;
      throw TclError("[" + std::string(inner) + "]: Python is not supported (only nuke.script_directory())");
    }
    throw TclError("[" + std::string(inner) + "]: the command '" + verb + "' is not supported");
  }

  std::string file_command(const std::vector<std::string>& w, std::string_view inner) {
    namespace fs = std::filesystem;
    if (w.size() < 3) throw TclError("[" + std::string(inner) + "]: file needs an operation and a path");
    const std::string& op = w[1];
    if (op == "join") {
      fs::path p(w[2]);
      // An absolute part replaces what came before it: on POSIX, `/a` and `b` give `/a/b`, but
      // `/a` and `/b` give `/b`.
      for (size_t i = 3; i < w.size(); ++i) p /= w[i];
      return p.string();
    }
    if (w.size() != 3) throw TclError("[" + std::string(inner) + "]: file " + op + " takes one path");
    const fs::path p(w[2]);
    if (op == "dirname") {
      const std::string d = p.parent_path().string();
      return d.empty() ? "." : d;
    }
    if (op == "tail") return p.filename().string();
    if (op == "extension") return p.extension().string();
    if (op == "rootname") {
      const std::string ext = p.extension().string();
      // Cuts only the last extension: `/a/plate.1001.exr` loses the 4 characters of `.exr` and
      // gives `/a/plate.1001`.
      return w[2].substr(0, w[2].size() - ext.size());
    }
    throw TclError("[" + std::string(inner) + "]: 'file " + op + "' is not supported");
  }

  std::string format_command(const std::vector<std::string>& w, std::string_view inner) {
    if (w.size() < 2) throw TclError("[" + std::string(inner) + "]: format needs a pattern");
    const std::string& pattern = w[1];
    std::string out;
    // w[0] is the verb and w[1] the pattern, so values start at 2. Each conversion takes the next
    // one; `%%` takes none.
    size_t arg = 2;
    for (size_t i = 0; i < pattern.size(); ++i) {
      if (pattern[i] != '%') {
        out += pattern[i];
        continue;
      }
      if (i + 1 < pattern.size() && pattern[i + 1] == '%') {
        out += '%';
        ++i;
        continue;
      }
      size_t j = i + 1;
      while (j < pattern.size() && std::string_view("-+ 0#").find(pattern[j]) != std::string_view::npos) ++j;
      while (j < pattern.size() &&
             (std::isdigit(static_cast<unsigned char>(pattern[j])) || pattern[j] == '.'))
        ++j;
      // j - i includes the percent sign, so flags, width and precision may have at most 11
      // characters together. A pattern that ends before its conversion letter is refused too.
      if (j >= pattern.size() || j - i > 12)
        throw TclError("[" + std::string(inner) + "]: bad format '" + pattern + "'");
      const char conv = pattern[j];
      const std::string spec = pattern.substr(i, j - i);
      if (arg >= w.size())
        throw TclError("[" + std::string(inner) + "]: not enough arguments for the format");
      const std::string& a = w[arg++];
      char buffer[128];
      if (a.size() == 1 && a[0] == kFrameMark) {
        // A padded frame number in a file name stays a placeholder for the Read or Write.
        if (conv != 'd' && conv != 'i')
          throw TclError("[" + std::string(inner) + "]: the frame can only be formatted with %d");
        out += spec + "d";
      } else if (conv == 's') {
        out += a;
      } else if (conv == 'd' || conv == 'i' || conv == 'x' || conv == 'f' || conv == 'g' || conv == 'e') {
        char* end = nullptr;
        const double v = std::strtod(a.c_str(), &end);
        // The end check refuses trailing text such as `12px`; strtod also accepts `inf` and `nan`,
        // which the finite check refuses.
        if (a.empty() || *end != '\0' || !std::isfinite(v))
          throw TclError("[" + std::string(inner) + "]: '" + a + "' is not a number");
        if (conv == 'f' || conv == 'g' || conv == 'e') {
          // For `%08.3f` and 2.5, spec is `%08.3`, the letter is put back, and the result is
          // `0002.500`.
          std::snprintf(buffer, sizeof(buffer), (spec + conv).c_str(), v);
        } else {
          // The bound lies below 2^63 (about 9.22e18), which keeps the cast to long long defined.
          // The cast drops the fraction, so 7.9 prints as 7.
          if (std::fabs(v) > 9e18)
            throw TclError("[" + std::string(inner) + "]: '" + a + "' is out of range");
          std::snprintf(buffer, sizeof(buffer), (spec + "ll" + (conv == 'x' ? 'x' : 'd')).c_str(),
                        static_cast<long long>(v));
        }
        out += buffer;
      } else {
        throw TclError("[" + std::string(inner) + "]: format '%" + std::string(1, conv) +
                       "' is not supported");
      }
      i = j;
    }
    return out;
  }

  // Must outlive the call. used_frame is mutable, so it can be set through this const reference;
  // it is never cleared here, which leaves resetting it to the caller.
  const TclScope& scope_;
  int depth_ = 0;
};

}  // namespace

// Skips escapes just as text() does. Text with escapes but no command gives false, although
// substitute_tcl would still remove its backslashes.
bool has_tcl_command(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '[') {
      return true;
    }
  }
  return false;
}

std::string substitute_tcl(std::string_view text, const TclScope& scope) {
  std::string out = Substitution(scope).text(text);
  for (size_t i = 0; (i = out.find(kFrameMark, i)) != std::string::npos;) out.replace(i, 1, "%d");
  return out;
}

}  // namespace vhost
