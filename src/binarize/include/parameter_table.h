// The seven stage parameters, one table: what each accepts, and what the
// tools' command lines, help texts and parameter search are made from.
#pragma once

#include "tovri/tovri.h"

#include <array>
#include <cstdint>
#include <string>

using parameters = tovri::parameters;

struct parameter_info {
  const char* name;         // as on tovri_thres's usage line
  bool integer;             // a 32-bit integer, else a double
  std::int32_t min, max;    // accepted integers
  bool one_refused;         // a real that may not be 1 (p1: 1 - p1 divides)
  bool shapes_rough_mask;   // used by the rough mask and background, else by the final stage
  const char* typical;      // the typical value at 300 dpi, as typed
  const char* search;       // default values of the parameter search, "" when not searched
  const char* placeholder;  // the option's value in help texts
  const char* summary;      // what it does, for help texts
  std::int32_t parameters::*integer_member;
  double parameters::*real_member;

  // "region-size": the option name of tovri_batch.
  std::string option() const;
  // "1 to 65535", "any 32-bit integer", "any finite number except 1".
  std::string accepted() const;
  double get(const parameters& values) const;
  void set(parameters& values, double value) const;
};

extern const std::array<parameter_info, 7> parameter_table;

// What a value of `info` must be: "q must be a finite number".
std::string parameter_rule(const parameter_info& info);

// True when `value` is accepted for `info` (for an integer parameter, a whole
// number in range).
bool value_accepted(const parameter_info& info, double value);

// A number as a person would type it, the shortest text that reads back as
// the same double: 31, -0.2, 1e+300; inf, -inf and nan as such.
std::string shortest_text(double value);
