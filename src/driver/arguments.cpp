/*
 * Turns the command line's text into parameter values and then judges them. Reading never fails:
 * text without a number becomes 0 and oversized integers are clamped, so errors surface only in
 * the separate check. That check takes argv again to quote the user's own text in its messages.
 */
#include "arguments.h"

#include "binarize.h"

#include <cmath>
#include <cstdlib>
#include <string>

namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }

const char* skip_space(const char* p) {
  while (is_space(*p)) ++p;
  return p;
}

}  // namespace

std::int32_t read_integer(const char* text) {
  const char* p = skip_space(text);
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  std::int64_t value = 0;
  // One past INT32_MAX, so that "-2147483648" keeps its full magnitude; an unsigned "2147483648"
  // is lowered to 2147483647 after the sign is applied. Clamping at every digit also keeps the
  // 64-bit product from overflowing.
  constexpr std::int64_t limit = std::int64_t{INT32_MAX} + 1;
  for (; is_digit(*p); ++p) {
    value = value * 10 + (*p - '0');
    if (value > limit) value = limit;  // saturated; the digits that follow cannot lower it
  }
  if (negative) value = -value;
  if (value > INT32_MAX) value = INT32_MAX;
  return static_cast<std::int32_t>(value);
}

double read_real(const char* text) {
  const char* start = skip_space(text);
  const char* p = start;
  if (*p == '+' || *p == '-') ++p;
  const char* digits = p;
  while (is_digit(*p)) ++p;
  bool any_digit = p != digits;
  if (*p == '.') {
    const char* fraction = ++p;
    while (is_digit(*p)) ++p;
    // Digits on either side of the point are enough: "5." and ".5" are numbers, while "." alone
    // reads as 0.
    any_digit = any_digit || p != fraction;
  }
  if (!any_digit) return 0.0;
  if (*p == 'e' || *p == 'E') {
    const char* q = p + 1;
    if (*q == '+' || *q == '-') ++q;
    // Without a digit the exponent is dropped and p stays at the "e", so "2e+" reads as 2.
    if (is_digit(*q)) {
      while (is_digit(*q)) ++q;
      p = q;
    }
  }
  // The prefix is now a plain decimal number, which strtod converts with
  // correct rounding; it never sees the forms this grammar leaves out.
  const std::string prefix(start, p);
  return std::strtod(prefix.c_str(), nullptr);
}

// The caller must have made sure that argv reaches argv[8]; the count is not tested here.
parameters read_parameters(char* const* argv) {
  parameters values;
  values.region_size = read_integer(argv[2]);
  values.sensitivity = read_real(argv[3]);
  values.lower_bound = read_integer(argv[4]);
  values.upper_bound = read_integer(argv[5]);
  values.q = read_real(argv[6]);
  values.p1 = read_real(argv[7]);
  values.p2 = read_real(argv[8]);
  return values;
}

std::vector<std::string> check_parameters(const parameters& values, char* const* argv) {
  std::vector<std::string> problems;
  auto quoted = [](const char* text) { return std::string("\"") + text + "\""; };
  // Text without a number was read as 0, so the lower limit rejects it too.
  if (values.region_size < 1 || values.region_size > max_region_size)
    problems.push_back("region_size must be an integer from 1 to " +
                       std::to_string(max_region_size) + ", not " + quoted(argv[2]));
  const struct {
    const char* name;
    double value;
    const char* text;
    bool not_one;  // p1 = 1 makes 1 - p1 a zero divisor
  } reals[] = {{"sensitivity", values.sensitivity, argv[3], false},
               {"q", values.q, argv[6], false},
               {"p1", values.p1, argv[7], true},
               {"p2", values.p2, argv[8], false}};
  for (const auto& real : reals) {
    // Tests the converted value, not the text: "1e999" arrives as infinity and is refused, and p1
    // is refused for "1.0" as for "1".
    if (!std::isfinite(real.value) || (real.not_one && real.value == 1.0))
      problems.push_back(std::string(real.name) + " must be a finite number" +
                         (real.not_one ? " other than 1" : "") + ", not " + quoted(real.text));
  }
  return problems;
}
