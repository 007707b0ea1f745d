/*
 * Describes the binarization parameters once, as rows of a table, and derives from each row its
 * option spelling, range text, value check and error wording. Values travel as double whatever the
 * field's type, and a row's member pointer leads to the field in a parameters object. A caller
 * checks a number with value_accepted before set stores it, since set itself checks nothing.
 */
#include "parameter_table.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace {

constexpr std::int32_t any_low = INT32_MIN, any_high = INT32_MAX;

}  // namespace

// Each row fills just one of the two member pointers, and its integer flag must agree, as get and
// set follow the flag without a null test. The 0, 0 range of the real rows is never consulted
// here.
const std::array<parameter_info, 7> parameter_table = {{
    {"region_size", true, 1, tovri::max_region_size, false, true, "31", "11,15,21,31,45,61", "N",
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

// An integer row's cast is defined only for values that fit 32 bits.
void parameter_info::set(parameters& values, double value) const {
  if (integer)
    values.*integer_member = static_cast<std::int32_t>(value);
  else
    values.*real_member = value;
}

std::string parameter_rule(const parameter_info& info) {
  if (info.integer)
    return std::string(info.name) + " must be an integer from " + std::to_string(info.min) +
           " to " + std::to_string(info.max);
  return std::string(info.name) + " must be a finite number" +
         (info.one_refused ? " other than 1" : "");
}

// NaN fails the floor comparison; an infinity passes it but fails the range.
bool value_accepted(const parameter_info& info, double value) {
  if (info.integer) return value == std::floor(value) && value >= info.min && value <= info.max;
  return std::isfinite(value) && !(info.one_refused && value == 1.0);
}

std::string shortest_text(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  char text[32];
  // Keeps 100000 from becoming "1e+05", which the loop below would accept at one digit.
  if (value == std::floor(value) && std::fabs(value) < 1e15) {
    std::snprintf(text, sizeof text, "%.0f", value);
    return text;
  }
  // Seventeen significant digits always restore a double, so the loop ends with an exact text;
  // 0.25 stops at two.
  for (int precision = 1; precision <= 17; ++precision) {
    std::snprintf(text, sizeof text, "%.*g", precision, value);
    if (std::strtod(text, nullptr) == value) break;
  }
  return text;
}
