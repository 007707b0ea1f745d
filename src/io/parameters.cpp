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

namespace {

constexpr std::int32_t any_low = INT32_MIN, any_high = INT32_MAX;

}  // namespace

const std::array<parameter_info, 7> parameter_table = {{
    {"region_size", true, 1, max_region_size, false, true, "31", "11,15,21,31,45,61", "N",
     "window side of both local stages", &parameters::region_size, nullptr},
    {"sensitivity", false, 0, 0, false, true, "-0.2", "-0.4,-0.2,0,0.2,0.4,0.6,0.8", "K",
     "weight of the local standard deviation", nullptr, &parameters::sensitivity},
    {"lower_bound", true, any_low, any_high, false, true, "0", "", "N",
     "values below it are always rough ink", &parameters::lower_bound, nullptr},
    {"upper_bound", true, any_low, any_high, false, true, "255", "", "N",
     "values above it are always rough paper", &parameters::upper_bound, nullptr},
    {"q", false, 0, 0, false, false, "1.0", "0.6,1.0,1.4,1.8,2.2,2.6", "Q",
     "scale of the final threshold", nullptr, &parameters::q},
    {"p1", false, 0, 0, true, false, "0.5", "0.3,0.5,0.7,0.9", "P", "shift of the logistic curve",
     nullptr, &parameters::p1},
    {"p2", false, 0, 0, false, false, "0.8", "0.4,0.6,0.8,1.0", "P", "floor of the final threshold",
     nullptr, &parameters::p2},
}};

std::string parameter_info::option() const {
  std::string text = name;
  for (char& c : text)
    if (c == '_') c = '-';
  return text;
}

std::string parameter_info::accepted() const {
  if (integer)
    return min == any_low && max == any_high ? "any 32-bit integer"
                                             : std::to_string(min) + " to " + std::to_string(max);
  return one_refused ? "any finite number except 1" : "any finite number";
}

double parameter_info::get(const parameters& values) const {
  return integer ? values.*integer_member : values.*real_member;
}

void parameter_info::set(parameters& values, double value) const {
  if (integer)
    values.*integer_member = static_cast<std::int32_t>(value);
  else
    values.*real_member = value;
}

parameters typical_parameters() {
  parameters values;
  for (const parameter_info& info : parameter_table) read_parameter(info, info.typical, values);
  return values;
}

std::string read_parameter(const parameter_info& info, const char* text, parameters& values) {
  const std::string given = std::string(", not \"") + text + "\"";
  if (info.integer) {
    const std::int32_t value = read_integer(text);
    values.*info.integer_member = value;
    if (value < info.min || value > info.max)
      return std::string(info.name) + " must be an integer from " + std::to_string(info.min) +
             " to " + std::to_string(info.max) + given;
    return {};
  }
  const double value = read_real(text);
  values.*info.real_member = value;
  if (!std::isfinite(value) || (info.one_refused && value == 1.0))
    return std::string(info.name) + " must be a finite number" +
           (info.one_refused ? " other than 1" : "") + given;
  return {};
}
