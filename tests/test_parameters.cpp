/*
 * Checks the number readers and the parameter table built on them. The lenient readers take
 * whatever number a text begins with and fall back to 0, while the strict ones accept a text only
 * as a whole and answer with a status. problems_of passes one text per table entry through
 * read_parameter, so a test sees the messages in table order. The later tests compare the table
 * with the document at TUNING_DOC_PATH and feed each entry's typical text back through
 * read_parameter.
 */
#include "options.h"
#include "parameters.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

// Leading white space is skipped, then one sign directly before the digits counts, so "- 5" gives
// 0. Reading stops at the first other character: "0x1F" yields its 0 and "1e3" its 1. Values
// beyond 32 bits are clamped, not wrapped: "2147483648" gives INT32_MAX.
TEST(ReadInteger, LenientPrefix) {
  struct Case {
    const char* text;
    std::int32_t value;
  } cases[] = {
      {"15", 15},
      {"  \t\n42", 42},
      {"+7", 7},
      {"-31", -31},
      {"12px", 12},
      {"abc", 0},
      {"", 0},
      {"- 5", 0},
      {"3.9", 3},
      {"0x1F", 0},
      {"1e3", 1},
      {"2147483647", 2147483647},
      {"2147483648", INT32_MAX},
      {"-2147483648", INT32_MIN},
      {"-2147483649", INT32_MIN},
      {"99999999999999999999999", INT32_MAX},
      {"00000000000000000000012", 12},
  };
  for (const Case& c : cases) EXPECT_EQ(read_integer(c.text), c.value) << '"' << c.text << '"';
}

// An exponent counts only when digits follow it: "1e+" stays 1.0, while " +1.5e2x" gives 150.
// Words such as "inf" and hexadecimal forms give 0, and a comma ends the number.
TEST(ReadReal, LenientPrefix) {
  struct Case {
    const char* text;
    double value;
  } cases[] = {
      {"0.6", 0.6}, {"-0.2", -0.2},  {" +1.5e2x", 150.0}, {".5", 0.5},       {"5.", 5.0},
      {"1e", 1.0},  {"1e+", 1.0},    {"2E-1", 0.2},       {"abc", 0.0},      {".", 0.0},
      {"-", 0.0},   {"inf", 0.0},    {"nan", 0.0},        {"infinity", 0.0}, {"0x1p3", 0.0},
      {"1,5", 1.0}, {"1e-400", 0.0}, {"  -.25e1", -2.5},
  };
  // The comparison is exact, so the reader must return the same double as the compiler makes of
  // the literal.
  for (const Case& c : cases) EXPECT_EQ(read_real(c.text), c.value) << '"' << c.text << '"';
  // Overflow turns into infinity here, unlike the integers, which are clamped.
  EXPECT_TRUE(std::isinf(read_real("1e999")));
}

TEST(ReadStrict, TheWholeTextIsOneNumber) {
  constexpr auto ok = strict_number::ok, no = strict_number::not_a_number,
                 out = strict_number::out_of_range;
  // Syntax is judged before size: 23 nines followed by an x are not_a_number, not out_of_range.
  const struct {
    const char* text;
    strict_number status;
    std::int64_t value;
  } integers[] = {
      {"31", ok, 31},
      {"+7", ok, 7},
      {"-0", ok, 0},
      {"007", ok, 7},
      {"9223372036854775807", ok, INT64_MAX},
      {"-9223372036854775808", ok, INT64_MIN},
      {"9223372036854775808", out, 0},
      {"-9223372036854775809", out, 0},
      {"184467440737095516160", out, 0},  // wraps to 0 modulo 2^64
      {"99999999999999999999999x", no, 0},
      {"", no, 0},
      {"+", no, 0},
      {"-+1", no, 0},
      {" 1", no, 0},
      {"1 ", no, 0},
      {"1.0", no, 0},
      {"1e3", no, 0},
      {"0x1F", no, 0},
      {"1,5", no, 0},
  };
  for (const auto& c : integers) {
    SCOPED_TRACE(c.text);
    // No row expects -1, so a value still at -1 shows that a refused text left the output
    // untouched, which a start at 0 could not show.
    std::int64_t value = -1;
    EXPECT_EQ(read_integer_strict(c.text, INT64_MIN, INT64_MAX, value), c.status);
    EXPECT_EQ(value, c.status == ok ? c.value : -1);
  }
  std::int64_t value = 0;
  // Both bounds are inclusive: 4096 passes, while 0 and 4097 are out of range.
  EXPECT_EQ(read_integer_strict("4097", 1, 4096, value), out);
  EXPECT_EQ(read_integer_strict("0", 1, 4096, value), out);
  EXPECT_EQ(read_integer_strict("4096", 1, 4096, value), ok);

  // Underflow is accepted as 0 ("1e-400"), but overflow of either sign is out_of_range. A dangling
  // exponent such as "1e", which the lenient reader ignores, is refused.
  const struct {
    const char* text;
    strict_number status;
    double value;
  } reals[] = {
      {"-0.2", ok, -0.2}, {"+1.5", ok, 1.5},  {"1e-1", ok, 0.1},     {".5", ok, 0.5},
      {"5.", ok, 5.0},    {"31", ok, 31.0},   {"-.25E+1", ok, -2.5}, {"1e-400", ok, 0.0},
      {"1e999", out, 0},  {"-1e999", out, 0}, {"", no, 0},           {".", no, 0},
      {"-", no, 0},       {"1e", no, 0},      {"1e+", no, 0},        {"e5", no, 0},
      {"1.5.", no, 0},    {"-0,2", no, 0},    {" -0.2", no, 0},      {"0.2\n", no, 0},
      {"inf", no, 0},     {"nan", no, 0},     {"0x1p3", no, 0},      {"1.0f", no, 0},
  };
  for (const auto& c : reals) {
    SCOPED_TRACE(c.text);
    double read = -1;
    EXPECT_EQ(read_real_strict(c.text, read), c.status);
    EXPECT_EQ(read, c.status == ok ? c.value : -1);
  }
}

namespace {

// The problems with the seven numbers, in the order of the command line.
std::vector<std::string> problems_of(const std::vector<std::string>& numbers) {
  parameters values;
  std::vector<std::string> problems;
  for (std::size_t i = 0; i < parameter_table.size(); ++i) {
    // at() throws if a caller gives fewer texts than the table has entries. An empty answer means
    // that the value was accepted.
    const std::string problem = read_parameter(parameter_table[i], numbers.at(i).c_str(), values);
    if (!problem.empty()) problems.push_back(problem);
  }
  return problems;
}

}  // namespace

TEST(CheckParameters, NamesTheParameterTheValueAndTheRange) {
  EXPECT_TRUE(problems_of({"31", "-0.2", "0", "255", "1.0", "0.5", "0.8"}).empty());
  // The integers after region_size take the full 32-bit range, and p1 is refused only at exactly
  // 1, so 1.0001 passes.
  EXPECT_TRUE(
      problems_of({"1", "1e300", "-2147483648", "2147483647", "-5", "1.0001", "9"}).empty());
  EXPECT_TRUE(problems_of({"65535", "0", "0", "0", "0", "0", "0"}).empty());

  // Each row holds one bad value among good ones, so the count of one also proves that the good
  // ones raise nothing.
  struct Case {
    std::vector<std::string> numbers;
    std::string message;
  } cases[] = {
      {{"0", "-0.2", "0", "255", "1", "0.5", "0.8"},
       "region_size must be an integer from 1 to 65535, not \"0\""},
      {{"-3", "-0.2", "0", "255", "1", "0.5", "0.8"},
       "region_size must be an integer from 1 to 65535, not \"-3\""},
      {{"65536", "-0.2", "0", "255", "1", "0.5", "0.8"},
       "region_size must be an integer from 1 to 65535, not \"65536\""},
      {{"abc", "-0.2", "0", "255", "1", "0.5", "0.8"},
       "region_size must be an integer from 1 to 65535, not \"abc\""},
      {{"15", "1e999", "0", "255", "1", "0.5", "0.8"},
       "sensitivity must be a finite number, not \"1e999\""},
      {{"15", "-0.2", "0", "255", "-1e400", "0.5", "0.8"},
       "q must be a finite number, not \"-1e400\""},
      {{"15", "-0.2", "0", "255", "1", "1", "0.8"},
       "p1 must be a finite number other than 1, not \"1\""},
      {{"15", "-0.2", "0", "255", "1", "1.0e0x", "0.8"},
       "p1 must be a finite number other than 1, not \"1.0e0x\""},
      {{"15", "-0.2", "0", "255", "1", "0.5", "2e308"},
       "p2 must be a finite number, not \"2e308\""},
  };
  for (const Case& c : cases) {
    const std::vector<std::string> problems = problems_of(c.numbers);
    // This must be an ASSERT, as problems[0] does not exist when the list is empty.
    ASSERT_EQ(problems.size(), 1u) << c.message;
    EXPECT_EQ(problems[0], c.message);
  }
  // Every bad value is reported, in the order of the command line.
  EXPECT_EQ(problems_of({"0", "1e999", "0", "255", "1", "1", "0.8"}).size(), 3u);
}

namespace {

// A file that cannot be opened gives an empty string, which the caller must check for.
std::string tuning_doc() {
  std::ifstream in(TUNING_DOC_PATH);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Replaces each comma by the separator: "a,b" with ", " becomes "a, b".
std::string joined(const char* list, const char* separator) {
  std::string text;
  for (const char* c = list; *c; ++c)
    text += *c == ',' ? std::string(separator) : std::string(1, *c);
  return text;
}

}  // namespace

// The tables of the parameters in docs/scoring-and-tuning.md say what the
// table says.
TEST(ParameterTable, TheDocsAgree) {
  const std::string text = tuning_doc();
  ASSERT_FALSE(text.empty()) << TUNING_DOC_PATH;
  std::string defaults;
  for (const parameter_info& info : parameter_table) {
    SCOPED_TRACE(info.name);
    // tovri_thres's table: name, kind, accepted range, then the typical value.
    const std::string row = std::string("| `") + info.name + "` | " +
                            (info.integer ? "integer" : "real") + " | " + info.accepted() + " | ";
    // The searched row ends with the bar and space that open the next cell, so the typical value
    // starts at at + row.size() and runs to the next bar.
    const std::size_t at = text.find(row);
    ASSERT_NE(at, std::string::npos) << row;
    const std::string typical =
        text.substr(at + row.size(), text.find('|', at + row.size()) - at - row.size());
    // The cell need only contain the typical text, so further words beside it are allowed.
    EXPECT_NE(typical.find(info.typical), std::string::npos) << typical;
    // The parameter search's table.
    if (*info.search) {
      // An empty search list marks a parameter that the search table need not show; the pointer
      // itself must not be null, since it is dereferenced.
      EXPECT_NE(text.find(std::string("| ") + info.name + " | " + joined(info.search, ", ") + " |"),
                std::string::npos);
    }
    char value[32];
    // %g drops trailing zeros, so 1.0 is looked for as "1" in the document.
    std::snprintf(value, sizeof value, "%g", info.get(batch_default_parameters()));
    // The defaults are gathered in table order and looked up after the loop as one string. The
    // region size, recognised by its member pointer, uses its own text with the pixel note instead
    // of the printed number.
    defaults += (defaults.empty() ? "" : ", ") +
                (info.integer_member == &parameters::region_size
                     ? batch_default_region().text + " (15 pixels at 300 dpi)"
                     : std::string(value));
  }
  // tovri_batch's option table gives its own defaults.
  EXPECT_NE(text.find("| " + defaults + ": "), std::string::npos) << defaults;
}

TEST(ParameterTable, TypicalValuesAreAccepted) {
  for (const parameter_info& info : parameter_table) {
    parameters values;
    // The typical text must pass the same range rules as a user's value.
    EXPECT_EQ(read_parameter(info, info.typical, values), "") << info.name;
  }
  const parameters typical = typical_parameters();
  EXPECT_EQ(typical.region_size, 31);
  EXPECT_EQ(typical.sensitivity, -0.2);
  EXPECT_EQ(typical.p1, 0.5);
}
