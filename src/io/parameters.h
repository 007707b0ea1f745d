// The seven stage parameters: one table that both command lines, both help
// texts and the parameter search are made from; the lenient number reading of
// tovri_thres and the strict one of tovri_batch.
#pragma once

#include "binarize.h"
#include "parameter_table.h"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

// Lenient number reading: leading white space, an optional sign and the longest
// well-formed prefix (digits for an integer; digits with an optional point,
// fraction and exponent for a real); the rest is ignored and no prefix reads
// as 0. Integers saturate to 32 bits. "inf", "nan" and hexadecimal forms are
// not numbers here and read as 0. A real too large for a double reads as
// infinity, which the checks reject.
std::int32_t read_integer(const char* text);
double read_real(const char* text);

// Strict number reading, for every numeric option of tovri_batch: the whole
// text is one number, with nothing before or after it (no white space).
// An integer is an optional sign and digits; a real is an optional sign,
// digits with an optional point and fraction (".5" and "5." too) and an
// optional exponent (e or E, optional sign, digits). No hexadecimal, inf or
// nan. Nothing saturates: an integer outside [min, max], or a real beyond a
// double's range, is out_of_range. `value` is set only when ok.
enum class strict_number { ok, not_a_number, out_of_range };
strict_number read_integer_strict(std::string_view text, std::int64_t min, std::int64_t max,
                                  std::int64_t& value);
strict_number read_real_strict(std::string_view text, double& value);

// The line for a text that is not a number: `"1,5" is not a number (RULE)`,
// or "is not an integer"; `rule` says what the value must be, as in
// "q must be a finite number".
std::string not_a_number(std::string_view text, bool integer, const std::string& rule);

// The typical values of every parameter.
parameters typical_parameters();

// Reads `text` into `info`'s member of `values` and checks it. Returns the
// problem, naming the parameter, the text as given and the accepted range;
// empty when the value is accepted.
std::string read_parameter(const parameter_info& info, const char* text, parameters& values);

// The same with the strict reading; a text that is not a number gets
// not_a_number's line, one out of range the same line as read_parameter's.
std::string read_parameter_strict(const parameter_info& info, std::string_view text,
                                  parameters& values);
