// Reading and checking the command line's numbers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Lenient number reading: leading white space, an optional sign and the longest
// well-formed prefix (digits for an integer; digits with an optional point,
// fraction and exponent for a real); the rest is ignored and no prefix reads
// as 0. Integers saturate to 32 bits. "inf", "nan" and hexadecimal forms are
// not numbers here and read as 0. A real too large for a double reads as
// infinity, which the checks below reject.
std::int32_t read_integer(const char* text);
double read_real(const char* text);

struct parameters {
  std::int32_t region_size = 0;
  double sensitivity = 0;
  std::int32_t lower_bound = 0;
  std::int32_t upper_bound = 0;
  double q = 0;
  double p1 = 0;
  double p2 = 0;
};

// Reads the seven numbers that follow the input path (argv[2] .. argv[8]).
parameters read_parameters(char* const* argv);

// One message per value outside its accepted range, naming the parameter, the
// value as given and the range; empty when all are valid.
std::vector<std::string> check_parameters(const parameters& values, char* const* argv);
