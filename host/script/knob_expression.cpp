/*
 * Evaluates a knob's expression text to a double at the scope's frame, computing values while
 * parsing instead of building a syntax tree. evaluate_expression sends text starting with the word
 * "curve" to the keyframe evaluator and everything else to Parser, whose methods call each other
 * from the loosest operator to the tightest. Both throw ExpressionError on bad input and set
 * scope.used_frame when the frame plays a part in the result. format_number goes the other way,
 * from a double to text.
 */
#include "script/knob_expression.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <vector>

namespace vhost {
namespace {

constexpr int kMaxDepth = 200;  // nesting of parentheses and operators; deeper is hostile input

bool is_ident_start(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
// The dot belongs to the name, so "Blur1.size" reaches the knob lookup as one piece.
bool is_ident_char(char c) {
  return is_ident_start(c) || (c >= '0' && c <= '9') || c == '.';
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

bool parse_double(std::string_view text, double& out) {
  if (text.empty()) return false;
  // from_chars refuses a leading plus sign, so one is removed first. Unlike strtod it ignores the
  // locale, which keeps the dot as decimal point.
  if (text.front() == '+') text.remove_prefix(1);
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

// Holds a view of the text and a reference to the scope, so both must outlive it. pos_ is the
// single read position shared by the methods and is never reset, so one Parser serves one run().
class Parser {
 public:
  Parser(std::string_view text, const ExpressionScope& scope) : text_(text), scope_(scope) {}

  double run() {
    const double value = ternary();
    skip_space();
    // The grammar stops at what it cannot continue with; in "1 2" it returns after the 1, and the
    // leftover 2 is an error here.
    if (pos_ < text_.size()) fail("unexpected '" + std::string(1, text_[pos_]) + "'");
    return value;
  }

 private:
  [[noreturn]] void fail(const std::string& what) const {
    throw ExpressionError(what + " in expression '" + std::string(text_) + "'");
  }

  void skip_space() {
    while (pos_ < text_.size() &&
           (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' || text_[pos_] == '\r'))
      ++pos_;
  }

  // Consumes `op` when it comes next. On a mismatch only blanks have been skipped, so the caller
  // can go on to try another operator.
  bool take(std::string_view op) {
    skip_space();
    if (text_.substr(pos_, op.size()) != op) return false;
    // "<" must not take the first half of "<=", "!" not that of "!=".
    if (op.size() == 1 && pos_ + 1 < text_.size() && text_[pos_ + 1] == '=' &&
        (op == "<" || op == ">" || op == "!" || op == "="))
      return false;
    if (op.size() == 1 && (op == "&" || op == "|")) return false;
    pos_ += op.size();
    return true;
  }

  // Bounds the recursion. Each cycle in the grammar passes through ternary() or unary(), so
  // guarding those two is enough, and the destructor gives the level back so that neighbouring
  // terms do not add up. A pair of parentheses costs two levels: 99 nested pairs around a number
  // reach exactly 200 and pass, 100 fail.
  struct DepthGuard {
    explicit DepthGuard(Parser& p) : p(p) {
      if (++p.depth_ > kMaxDepth) p.fail("nesting too deep");
    }
    ~DepthGuard() { --p.depth_; }
    Parser& p;
  };

  double ternary() {
    DepthGuard guard(*this);
    const double c = logical_or();
    if (!take("?")) return c;
    const double a = ternary();
    if (!take(":")) fail("missing ':'");
    // Both branches are evaluated whatever the condition, because parsing and computing are one
    // step; an unknown name in the branch not chosen is still an error. The recursion groups
    // chained conditionals to the right.
    const double b = ternary();
    return c != 0.0 ? a : b;
  }

  double logical_or() {
    double v = logical_and();
    // There is no short circuit: the right side has to be parsed to move past it, so its errors
    // surface even when the left side already decides.
    while (take("||")) {
      const double r = logical_and();
      v = (v != 0.0 || r != 0.0) ? 1.0 : 0.0;
    }
    return v;
  }

  double logical_and() {
    double v = comparison();
    while (take("&&")) {
      const double r = comparison();
      v = (v != 0.0 && r != 0.0) ? 1.0 : 0.0;
    }
    return v;
  }

  // Ordering and equality share one level and group to the left, with 1 or 0 as the intermediate
  // result: 3 > 2 > 1 becomes 1 > 1, which is 0.
  double comparison() {
    double v = additive();
    for (;;) {
      if (take("<=")) {
        v = v <= additive();
      } else if (take(">=")) {
        v = v >= additive();
      } else if (take("==")) {
        v = v == additive();
      } else if (take("!=")) {
        v = v != additive();
      } else if (take("<")) {
        v = v < additive();
      } else if (take(">")) {
        v = v > additive();
      } else {
        return v;
      }
    }
  }

  double additive() {
    double v = multiplicative();
    for (;;) {
      if (take("+")) {
        v += multiplicative();
      } else if (take("-")) {
        v -= multiplicative();
      } else {
        return v;
      }
    }
  }

  // Division by zero follows floating-point rules and gives an infinity or NaN, not an error. The
  // remainder takes the sign of the left side, so -7 % 3 is -1.
  double multiplicative() {
    double v = unary();
    for (;;) {
      if (take("*")) {
        v *= unary();
      } else if (take("/")) {
        v /= unary();
      } else if (take("%")) {
        v = std::fmod(v, unary());
      } else {
        return v;
      }
    }
  }

  double unary() {
    DepthGuard guard(*this);
    if (take("-")) return -unary();
    if (take("+")) return unary();
    if (take("!")) return unary() == 0.0 ? 1.0 : 0.0;
    return primary();
  }

  double primary() {
    skip_space();
    if (pos_ >= text_.size()) fail("missing value");
    const char c = text_[pos_];
    if (c == '(') {
      ++pos_;
      const double v = ternary();
      if (!take(")")) fail("missing ')'");
      return v;
    }
    if (is_digit(c) || c == '.') return number();
    if (is_ident_start(c)) return identifier();
    fail("unexpected '" + std::string(1, c) + "'");
  }

  double number() {
    const size_t begin = pos_;
    while (pos_ < text_.size() && (is_digit(text_[pos_]) || text_[pos_] == '.')) ++pos_;
    // An exponent is taken only if a digit follows it, so "2e" reads as 2 and leaves the "e" for
    // run() to reject.
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      size_t p = pos_ + 1;
      if (p < text_.size() && (text_[p] == '+' || text_[p] == '-')) ++p;
      if (p < text_.size() && is_digit(text_[p])) {
        pos_ = p;
        while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
      }
    }
    double v = 0;
    // The scan above lets several dots through; "1.2.3" is refused here because the conversion
    // stops at the second one.
    if (!parse_double(text_.substr(begin, pos_ - begin), v))
      fail("bad number '" + std::string(text_.substr(begin, pos_ - begin)) + "'");
    return v;
  }

  double identifier() {
    const size_t begin = pos_;
    while (pos_ < text_.size() && is_ident_char(text_[pos_])) ++pos_;
    const std::string name(text_.substr(begin, pos_ - begin));
    skip_space();
    // The parenthesis alone decides between function and name, so a knob called "abs" can still be
    // read without one.
    if (pos_ < text_.size() && text_[pos_] == '(') {
      ++pos_;
      std::vector<double> args;
      // Tried first so that an empty argument list is legal at this point; call() then checks the
      // count.
      if (!take(")")) {
        do {
          args.push_back(ternary());
        } while (take(","));
        if (!take(")")) fail("missing ')' after the arguments of " + name);
      }
      return call(name, args);
    }
    // Built-in names are tested before the lookup, so a knob named "t" or "x" cannot be reached by
    // its bare name.
    if (name == "frame" || name == "t" || name == "x") {
      scope_.used_frame = true;
      return scope_.frame;
    }
    if (name == "pi") return M_PI;
    if (name == "curve") fail("'curve' inside a larger expression is not supported");
    if (!scope_.knob) fail("unknown name '" + name + "'");
    return scope_.knob(name);
  }

  double call(const std::string& name, const std::vector<double>& a) {
    // Must run before the arguments are indexed, since a[0] on a short list would read out of
    // bounds. The comma expressions below rely on that order.
    const auto need = [&](size_t n) {
      if (a.size() != n)
        fail(name + "() takes " + std::to_string(n) + " argument(s), not " + std::to_string(a.size()));
    };
    using Unary = double (*)(double);
    static const std::pair<const char*, Unary> kUnary[] = {
        {"abs", [](double v) { return std::fabs(v); }},
        {"fabs", [](double v) { return std::fabs(v); }},
        {"ceil", [](double v) { return std::ceil(v); }},
        {"floor", [](double v) { return std::floor(v); }},
        {"int", [](double v) { return std::trunc(v); }},
        {"trunc", [](double v) { return std::trunc(v); }},
        {"rint", [](double v) { return std::rint(v); }},
        {"round", [](double v) { return std::round(v); }},
        {"sqrt", [](double v) { return std::sqrt(v); }},
        {"exp", [](double v) { return std::exp(v); }},
        {"log", [](double v) { return std::log(v); }},
        {"log10", [](double v) { return std::log10(v); }},
        {"sin", [](double v) { return std::sin(v); }},
        {"cos", [](double v) { return std::cos(v); }},
        {"tan", [](double v) { return std::tan(v); }},
        {"asin", [](double v) { return std::asin(v); }},
        {"acos", [](double v) { return std::acos(v); }},
        {"atan", [](double v) { return std::atan(v); }},
        {"radians", [](double v) { return v * M_PI / 180.0; }},
        {"degrees", [](double v) { return v * 180.0 / M_PI; }},
    };
    for (const auto& [n, f] : kUnary) {
      if (name == n) {
        need(1);
        return f(a[0]);
      }
    }
    if (name == "pow") return need(2), std::pow(a[0], a[1]);
    if (name == "atan2") return need(2), std::atan2(a[0], a[1]);
    if (name == "fmod") return need(2), std::fmod(a[0], a[1]);
    if (name == "clamp") {
      if (a.size() == 1) return std::clamp(a[0], 0.0, 1.0);
      need(3);
      // With crossed bounds the lower one wins: clamp(5, 10, 0) gives max(10, min(5, 0)) = 10.
      // std::clamp is undefined for such bounds.
      return std::max(a[1], std::min(a[0], a[2]));
    }
    if (name == "min" || name == "max") {
      if (a.empty()) fail(name + "() needs arguments");
      return name == "min" ? *std::min_element(a.begin(), a.end()) : *std::max_element(a.begin(), a.end());
    }
    fail("function '" + name + "' is not supported");
  }

  std::string_view text_;
  const ExpressionScope& scope_;
  size_t pos_ = 0;
  int depth_ = 0;
};

struct Key {
  double frame, value;
  bool constant;  // holds its value up to the next key
};

// Reads blank-separated entries into keys, then interpolates. next_frame and constant carry over
// between entries: "x" with a number sets the frame of the next key, and a key without one lands a
// frame after the last, so "4 5 6" has keys at frames 1, 2 and 3.
double evaluate_curve(std::string_view body, const ExpressionScope& scope, std::string_view whole) {
  const auto fail = [&](const std::string& what) {
    throw ExpressionError(what + " in curve '" + std::string(whole) + "'");
  };
  std::vector<Key> keys;
  double next_frame = 1.0;
  bool constant = false;
  size_t pos = 0;
  while (pos < body.size()) {
    while (pos < body.size() && (body[pos] == ' ' || body[pos] == '\t' || body[pos] == '\n')) ++pos;
    if (pos >= body.size()) break;
    const size_t begin = pos;
    while (pos < body.size() && body[pos] != ' ' && body[pos] != '\t' && body[pos] != '\n') ++pos;
    const std::string_view word = body.substr(begin, pos - begin);
    double v = 0;
    if (word[0] == 'x' && parse_double(word.substr(1), v)) {
      next_frame = v;
    } else if (word == "K") {
      // The mode stays in force for the following keys until another letter changes it.
      constant = true;
    } else if (word == "L" || word == "S" || word == "C" || word == "R" || word == "Z") {
      constant = false;
    } else if (parse_double(word, v)) {
      // Strictly rising frames are what the binary search below needs, and they keep the divisor
      // of the interpolation above zero.
      if (!keys.empty() && next_frame <= keys.back().frame) fail("keys out of frame order");
      keys.push_back({next_frame, v, constant});
      next_frame += 1.0;
    } else if (word[0] == '{' || word[0] == 's' || word[0] == 't' || word[0] == 'u' || word[0] == 'v') {
      fail("key tangents ('" + std::string(word) + "') are not supported");
    } else {
      fail("unsupported entry '" + std::string(word) + "'");
    }
  }
  if (keys.empty()) fail("no keys");
  // A single key has the same value at every frame, so it does not mark the result as frame
  // dependent.
  if (keys.size() > 1) scope.used_frame = true;
  const double f = scope.frame;
  if (f <= keys.front().frame) return keys.front().value;
  if (f >= keys.back().frame) return keys.back().value;
  // The two returns above leave a frame strictly between the first and last key, so there is a key
  // on either side of it.
  const auto after = std::upper_bound(keys.begin(), keys.end(), f,
                                      [](double frame, const Key& k) { return frame < k.frame; });
  const Key& a = *(after - 1);
  const Key& b = *after;
  if (a.constant) return a.value;
  // For keys 0 at frame 1 and 10 at frame 11, frame 6 gives w = 5 / 10 = 0.5 and the value 5.
  const double w = (f - a.frame) / (b.frame - a.frame);
  return a.value + w * (b.value - a.value);
}

}  // namespace

double evaluate_expression(std::string_view text, const ExpressionScope& scope) {
  std::string_view body = text;
  while (!body.empty() && (body.front() == ' ' || body.front() == '\n' || body.front() == '\t'))
    body.remove_prefix(1);
  // Requires a blank or the end after the word, so a knob name such as "curve2" still goes to
  // Parser.
  if (body.substr(0, 5) == "curve" && (body.size() == 5 || body[5] == ' ' || body[5] == '\t'))
    return evaluate_curve(body.substr(5), scope, text);
  return Parser(text, scope).run();
}

std::string format_number(double value) {
  // Whole numbers below 1e15 print without a point or exponent, so 3.0 gives "3". Others get nine
  // significant digits: a third becomes "0.333333333", and infinities and NaN also take that path.
  if (std::isfinite(value) && value == std::floor(value) && std::fabs(value) < 1e15) {
    char text[32];
    std::snprintf(text, sizeof(text), "%.0f", value);
    return text;
  }
  char text[32];
  std::snprintf(text, sizeof(text), "%.9g", value);
  return text;
}

}  // namespace vhost
