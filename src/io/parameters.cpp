/*
 * Turns text into numbers and numbers into checked parameter values, in a lenient and a strict
 * form. Both readers scan the characters themselves and hand strtod only text that already fits
 * their grammar. The two read_parameter functions pick the integer or the real reader by the table
 * row's `integer` flag, then store through that row's member pointer. Problems come back as
 * message text, and an empty string means accepted. Nothing is kept between calls.
 */
#include "parameters.h"

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Needs text ended by a null character, which is not a space and so stops the loop.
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
  // One more than INT32_MAX, so that "-2147483648" keeps its exact value; without a minus sign the
  // same digits are lowered to 2147483647 below.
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
    any_digit = any_digit || p != fraction;
  }
  if (!any_digit) return 0.0;
  if (*p == 'e' || *p == 'E') {
    // The exponent counts only if a digit follows, so `p` moves past it only then: "2e+" reads as
    // 2, "2e+1" as 20.
    const char* q = p + 1;
    if (*q == '+' || *q == '-') ++q;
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

strict_number read_integer_strict(std::string_view text, std::int64_t min, std::int64_t max,
                                  std::int64_t& value) {
  std::size_t at = 0;
  const bool negative = !text.empty() && text[0] == '-';
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) ++at;
  if (at == text.size()) return strict_number::not_a_number;
  // The magnitude, kept within what a 64-bit value can be: beyond it is out of
  // range whatever the range, and the remaining digits must still be checked.
  constexpr std::uint64_t cap = std::uint64_t{INT64_MAX} + 1;
  std::uint64_t magnitude = 0;
  for (; at < text.size(); ++at) {
    if (!is_digit(text[at])) return strict_number::not_a_number;
    // At most cap / 10, the magnitude times ten plus a digit reaches cap + 1 at the most, so the
    // arithmetic cannot wrap. Once past cap it stays there while the loop goes on: a long run of
    // digits ending in "x" is still not_a_number, not out_of_range.
    if (magnitude <= cap)
      magnitude =
          magnitude > cap / 10 ? cap + 1 : magnitude * 10 + static_cast<unsigned>(text[at] - '0');
  }
  if (magnitude > cap || (!negative && magnitude == cap)) return strict_number::out_of_range;
  // Negated while unsigned, since a magnitude of 2^63 has no positive signed form to negate.
  const std::int64_t read =
      negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
  if (read < min || read > max) return strict_number::out_of_range;
  value = read;
  return strict_number::ok;
}

strict_number read_real_strict(std::string_view text, double& value) {
  std::size_t at = 0;
  // Moves `at` past a run of digits and tells whether there was at least one.
  auto digits = [&] {
    const std::size_t start = at;
    while (at < text.size() && is_digit(text[at])) ++at;
    return at != start;
  };
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
  bool any_digit = digits();
  if (at < text.size() && text[at] == '.') {
    ++at;
    // digits() must come first: the other way round, "1.5" would skip the call, leave `at` on the
    // 5 and be refused.
    any_digit = digits() || any_digit;
  }
  if (!any_digit) return strict_number::not_a_number;
  if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
    ++at;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
    if (!digits()) return strict_number::not_a_number;
  }
  // Leftover text ends up here, such as the "x10" of "0x10" or a trailing space.
  if (at != text.size()) return strict_number::not_a_number;
  // A plain decimal number by now, which strtod converts with correct rounding.
  const double read = std::strtod(std::string(text).c_str(), nullptr);
  // "1e999" becomes infinity and is refused; a number too small for a double comes back as zero or
  // nearly so and is accepted.
  if (!std::isfinite(read)) return strict_number::out_of_range;
  value = read;
  return strict_number::ok;
}

std::string not_a_number(std::string_view text, bool integer, const std::string& rule) {
  return "\"" + std::string(text) + "\" is not " + (integer ? "an integer" : "a number") + " (" +
         rule + ")";
}

// Runs each row's typical text through the lenient reader, dropping the message it returns.
parameters typical_parameters() {
  parameters values;
  for (const parameter_info& info : parameter_table) read_parameter(info, info.typical, values);
  return values;
}

namespace {

std::string out_of_range(const parameter_info& info, std::string_view text) {
  return parameter_rule(info) + ", not \"" + std::string(text) + "\"";
}

}  // namespace

// The member is written before the check, so a refused value stays in `values`; the strict form
// writes only what it accepts.
std::string read_parameter(const parameter_info& info, const char* text, parameters& values) {
  if (info.integer) {
    const std::int32_t value = read_integer(text);
    values.*info.integer_member = value;
    return value < info.min || value > info.max ? out_of_range(info, text) : std::string();
  }
  const double value = read_real(text);
  values.*info.real_member = value;
  return !std::isfinite(value) || (info.one_refused && value == 1.0) ? out_of_range(info, text)
                                                                     : std::string();
}

std::string read_parameter_strict(const parameter_info& info, std::string_view text,
                                  parameters& values) {
  if (info.integer) {
    std::int64_t value = 0;
    switch (read_integer_strict(text, info.min, info.max, value)) {
      case strict_number::ok:
        // The cast keeps the value only while the row's min and max lie within 32 bits.
        values.*info.integer_member = static_cast<std::int32_t>(value);
        return {};
      case strict_number::not_a_number: return not_a_number(text, true, parameter_rule(info));
      case strict_number::out_of_range: break;
    }
    return out_of_range(info, text);
  }
  double value = 0;
  switch (read_real_strict(text, value)) {
    case strict_number::ok:
      if (info.one_refused && value == 1.0) return out_of_range(info, text);
      values.*info.real_member = value;
      return {};
    case strict_number::not_a_number: return not_a_number(text, false, parameter_rule(info));
    case strict_number::out_of_range: break;
  }
  return out_of_range(info, text);
}
