// The host's knob expressions, as a saved script holds them in double braces: `{{frame-1}}`,
// `{{root.first_frame+4}}`, `{{curve x1 0 x10 2.5}}`.
//
// Expressions: numbers, `frame` (also `t` and `x`), knob references (`first`, `Read1.first`,
// `root.last_frame`), + - * / % and unary minus, comparisons, && || !, `c ? a : b`, parentheses,
// and the functions abs ceil floor int rint round trunc sqrt exp log log10 pow sin cos tan asin
// acos atan atan2 min max clamp fmod. A curve is `curve` followed by keys: `x<frame>` sets the
// frame of the next value, a value without one sits one frame after the previous key; `K` makes the
// keys after it constant (a step), `L` linear. Between keys a curve interpolates linearly (the
// host's smooth default included); outside them it holds the first or last value.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vhost {

// A malformed or unsupported expression; what() says which part.
class ExpressionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct ExpressionScope {
  double frame = 1.0;
  // The number a knob reference stands for; throws ExpressionError when there is none.
  std::function<double(const std::string& reference)> knob;
  // Set when the value read `frame` or a curve with more than one key (it changes with the frame).
  mutable bool used_frame = false;
};

// Evaluates one expression (the text inside the inner braces). Throws ExpressionError.
double evaluate_expression(std::string_view text, const ExpressionScope& scope);

// A number as the script writes it back: integers without a decimal point, others with up to 9
// significant digits.
std::string format_number(double value);

}  // namespace vhost
