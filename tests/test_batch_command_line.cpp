// tovri_batch's command line: parse_options in-process, and the executable's
// answers to --help, --version and wrong command lines.
#include "batch_fixture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace {

// Looks up one search axis by name and returns its values by reference, so the options object must
// outlive the result. A name that is not in the grid yields an empty list, which then shows up as
// a failed comparison in the calling test.
const std::vector<double>& axis(const batch_options& options, const std::string& name) {
  for (const tune_axis& a : options.grid)
    if (a.name() == name) return a.values;
  // Static because the function returns a reference: a local vector would be gone by the time the
  // caller compares it.
  static const std::vector<double> none;
  return none;
}

}  // namespace

TEST(BatchOptions, DefaultsAreTheBestSingleSettingOnRealPages) {
  batch_options options;
  // parse answers with the text of the problem, and an empty string means success. The checks
  // below read what it filled in, so a failure here has to end the test. The first positional word
  // becomes the output and the rest the inputs.
  ASSERT_EQ(parse({"out", "a.png", "dir"}, options), "");
  // The window is a length: 15 pixels at 300 dpi, and so on a page with none.
  EXPECT_EQ(options.region.text, "1.27mm");
  // 1.27 mm is 0.05 inch, so 600 dpi gives 30 pixels and 150 dpi gives 7.5, which rounds up to 8.
  // 72 dpi and 0 are not used as page resolutions: both fall back to default_assumed_dpi and land
  // on 15 again.
  for (const auto& [dpi, pixels] : std::vector<std::pair<double, int>>{
           {300, 15}, {600, 30}, {150, 8}, {200, 10}, {400, 20}, {1200, 60}, {72, 15}, {0, 15}})
    EXPECT_EQ(region_on_page(options.region, dpi, default_assumed_dpi).pixels, pixels) << dpi;
  // The pixel value is kept beside the length and agrees with it at 300 dpi.
  EXPECT_EQ(options.values.region_size, 15);
  EXPECT_EQ(options.values.sensitivity, 0.6);
  EXPECT_EQ(options.values.lower_bound, 0);
  EXPECT_EQ(options.values.upper_bound, 255);
  EXPECT_EQ(options.values.q, 2.2);
  EXPECT_EQ(options.values.p1, 0.9);
  EXPECT_EQ(options.values.p2, 0.6);
  // tovri_thres keeps the typical values.
  EXPECT_EQ(typical_parameters().region_size, 31);
  EXPECT_EQ(typical_parameters().q, 1.0);
  EXPECT_EQ(options.output, "out");
  EXPECT_EQ(options.inputs, (std::vector<std::string>{"a.png", "dir"}));
  // --jobs accepts only 1 to 4096, so 0 can stand for the option not having been given.
  EXPECT_EQ(options.jobs, 0);
}

TEST(BatchOptions, NumbersAreReadStrictly) {
  batch_options options;
  // One command line mixes the accepted spellings: values in the next word or after =, hyphens or
  // underscores in names, a leading plus, leading zeros, a bare decimal point at either end, and
  // exponents. A next word such as -2147483648 is taken as the value although it starts with a
  // dash.
  ASSERT_EQ(parse({"--region-size",
                   "+015",
                   "--sensitivity=-0.35",
                   "--lower_bound",
                   "-2147483648",
                   "--upper-bound",
                   "240",
                   "--q",
                   "5.",
                   "--p1",
                   ".25",
                   "--p2=1e-1",
                   "--jobs",
                   "+3",
                   "--decode-timeout",
                   "2.5e1",
                   "--page-timeout=90",
                   "--tune",
                   "--ground-truth",
                   "gt",
                   "--tune-q",
                   "0.5,+1.5",
                   "--tune-p2",
                   "0.8",
                   "a.png"},
                  options),
            "");
  EXPECT_EQ(options.values.region_size, 15);
  EXPECT_EQ(options.values.sensitivity, -0.35);
  // The lowest 32-bit integer has to be read without overflow, which rules out reading the digits
  // as a positive int and negating afterwards.
  EXPECT_EQ(options.values.lower_bound, INT32_MIN);
  EXPECT_EQ(options.values.upper_bound, 240);
  // These compare doubles exactly, so the text must be converted to the nearest double: 1e-1 has
  // to give the same bits as the literal 0.1 below.
  EXPECT_EQ(options.values.q, 5.0);
  EXPECT_EQ(options.values.p1, 0.25);
  EXPECT_EQ(options.values.p2, 0.1);
  EXPECT_EQ(options.jobs, 3);
  EXPECT_EQ(options.decode_timeout, 25.0);
  EXPECT_EQ(options.page_timeout, 90.0);
  EXPECT_TRUE(options.tune);
  EXPECT_EQ(axis(options, "q"), (std::vector<double>{0.5, 1.5}));
  EXPECT_EQ(axis(options, "p2"), (std::vector<double>{0.8}));
  // --region-size alone is the search's only region size.
  EXPECT_EQ(axis(options, "region_size"), (std::vector<double>{15}));
  // --sensitivity=-0.35 above does not narrow its axis the way --region-size does: the grid still
  // holds seven sensitivities.
  EXPECT_EQ(axis(options, "sensitivity").size(), 7u);  // not given: the default list
  // With --tune there is no output folder, so the single positional word is an input.
  EXPECT_EQ(options.inputs, (std::vector<std::string>{"a.png"}));

  // tovri_thres's lenient reading would take each of these as some number.
  const struct {
    // Written without the leading dashes, which the loop adds both to the argument and to the
    // expected message.
    const char* option;
    const char* text;
    const char* message;  // after "--option: "
  } refused[] = {
      {"sensitivity", "-0,2", "\"-0,2\" is not a number (sensitivity must be a finite number)"},
      {"sensitivity", " -0.2", "\" -0.2\" is not a number (sensitivity must be a finite number)"},
      {"sensitivity", "-0.2 ", "\"-0.2 \" is not a number (sensitivity must be a finite number)"},
      {"q", "1,5", "\"1,5\" is not a number (q must be a finite number)"},
      {"q", "nan", "\"nan\" is not a number (q must be a finite number)"},
      {"q", "inf", "\"inf\" is not a number (q must be a finite number)"},
      {"q", "", "\"\" is not a number (q must be a finite number)"},
      {"q", ".", "\".\" is not a number (q must be a finite number)"},
      {"p2", "1e", "\"1e\" is not a number (p2 must be a finite number)"},
      {"p1", "0x10", "\"0x10\" is not a number (p1 must be a finite number other than 1)"},
      {"region-size", "31.5",
       "\"31.5\" is not an integer (region_size must be an integer from 1 to 65535, "
       "or a length above 0 in mm, cm or in such as 2.6mm)"},
      {"region-size", "1e2",
       "\"1e2\" is not an integer (region_size must be an integer from 1 to 65535, "
       "or a length above 0 in mm, cm or in such as 2.6mm)"},
      {"region-size", "15px",
       "\"15px\" is not an integer (region_size must be an integer from 1 to 65535, "
       "or a length above 0 in mm, cm or in such as 2.6mm)"},
      {"upper-bound", "+",
       "\"+\" is not an integer (upper_bound must be an integer from -2147483648 to "
       "2147483647)"},
      {"jobs", "1e3", "\"1e3\" is not an integer (--jobs must be an integer from 1 to 4096)"},
      {"jobs", "4x", "\"4x\" is not an integer (--jobs must be an integer from 1 to 4096)"},
      {"jobs", "", "\"\" is not an integer (--jobs must be an integer from 1 to 4096)"},
      {"decode-timeout", "30s",
       "\"30s\" is not a number (--decode-timeout must be a number of seconds above 0 and at "
       "most 1000000)"},
      {"tune-q", "1.0,1,5", "\"1\" is the same value as \"1.0\" in \"1.0,1,5\""},
      {"tune-p2", "0.8,0.9x", "\"0.9x\" is not a number (p2 must be a finite number)"},
      {"tune-region-size", "15,31.0",
       "\"31.0\" is not an integer (region_size must be an integer from 1 to 65535, "
       "or a length above 0 in mm, cm or in such as 2.6mm)"},
      // Numbers out of range keep the range's wording; none saturates.
      {"lower-bound", "2147483648",
       "lower_bound must be an integer from -2147483648 to 2147483647, not \"2147483648\""},
      {"region-size", "99999999999999999999999",
       "region_size must be an integer from 1 to 65535, not \"99999999999999999999999\""},
      {"q", "1e999", "q must be a finite number, not \"1e999\""},
  };
  // Two kinds of refusal meet here. Text that is not a number at all is quoted first, with the
  // rule in brackets; a well-formed number out of range gets the rule followed by "not" and the
  // text. List options split at commas before reading, so "1.0,1,5" is the three values 1.0, 1 and
  // 5, and the second is refused because duplicates are found by value, not by spelling.
  for (const auto& c : refused) {
    SCOPED_TRACE(std::string(c.option) + " \"" + c.text + "\"");
    batch_options options;
    EXPECT_EQ(parse({std::string("--") + c.option, c.text, "out", "a"}, options),
              std::string("--") + c.option + ": " + c.message);
  }
  // These stand outside the table because their range messages have no "--option: " prefix: the
  // rule itself already begins with the option's name. Parameters such as q have rules that name
  // the parameter instead, hence the prefix there.
  EXPECT_EQ(parse({"--jobs", "99999999999", "out", "a"}, options),
            "--jobs must be an integer from 1 to 4096, not \"99999999999\"");
  EXPECT_EQ(
      parse({"--decode-timeout", "1e7", "out", "a"}, options),
      "--decode-timeout must be a number of seconds above 0 and at most 1000000, not \"1e7\"");
  // The lower limit is exclusive, so a timeout of zero is refused and does not mean "no limit".
  EXPECT_EQ(parse({"--page-timeout", "0", "out", "a"}, options),
            "--page-timeout must be a number of seconds above 0 and at most 1000000, not \"0\"");
  // --shard-count has a single wording: 3.0 is malformed rather than out of range, yet it gets the
  // "must be ..., not" form.
  EXPECT_EQ(parse({"--shard", "auto", "--shard-count", "3.0", "out", "a"}, options),
            "--shard-count must be a whole number from 1, not \"3.0\"");
}

TEST(BatchOptions, WrongCommandLinesNameTheProblem) {
  const struct {
    std::vector<std::string> args;
    // Only the start of the expected message, so a long one may be cut short in the table.
    const char* message;
  } cases[] = {
      {{}, "an output directory and at least one input are needed"},
      {{"out"}, "no input files or directories given"},
      {{"--region-size", "0", "out", "a"},
       "--region-size: region_size must be an integer from 1 to 65535, not \"0\""},
      {{"--region-size=70000", "out", "a"}, "--region-size: region_size must be"},
      {{"--sensitivity", "1e999", "out", "a"}, "--sensitivity: sensitivity must be a finite"},
      {{"--p1", "1", "out", "a"}, "--p1: p1 must be a finite number other than 1, not \"1\""},
      {{"--jobs", "0", "out", "a"}, "--jobs must be an integer from 1 to 4096"},
      {{"--q"}, "--q needs a value"},
      {{"--colour", "out", "a"}, "unknown option \"--colour\""},
      {{"-x", "out", "a"}, "unknown option \"-x\""},
      {{"--overwrite=yes", "out", "a"}, "--overwrite takes no value"},
      {{"--tune", "a"}, "--tune needs --ground-truth"},
      {{"--fit-auto", "--ground-truth", "g", "--auto-model", "m", "--overwrite", "a"},
       "--overwrite is not used with --fit-auto"},
      {{"--tune-q", "1", "out", "a"}, "--tune-q needs --tune or --fit-auto"},
      {{"--fit-auto", "--ground-truth", "g", "a"}, "--fit-auto needs --auto-model FILE to write"},
      {{"--fit-auto", "--auto-kind", "forest", "--ground-truth", "g", "--auto-model", "m", "a"},
       "--auto-kind must be tree or linear, not \"forest\""},
      {{"--auto-kind", "tree", "out", "a"}, "--auto-kind needs --fit-auto"},
      {{"--tune", "--ground-truth", "g", "--auto", "a"}, "--auto is not used with --tune"},
      {{"--tune", "--ground-truth", "g", "--tune-p1", "0.5,1", "a"},
       "--tune-p1: p1 must be a finite number other than 1, not \"1\""},
      {{"--tune", "--ground-truth", "g", "--tune-q", "1,,2", "a"}, "--tune-q: empty value"},
      {{"--report", "r.csv", "out", "a"}, "--report needs --ground-truth"},
      {{"--format", "jpg", "out", "a"}, "--format must be tif or png, not \"jpg\""},
      {{"--multipage", "--format=png", "out", "a"}, "--multipage needs --format tif"},
      {{"--keep-intermediate", "--multipage", "out", "a"},
       "--multipage is not used with --keep-intermediate"},
      {{"--tune", "--ground-truth", "g", "--format", "png", "a"}, "--format is not used with"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    batch_options options;
    const std::string problem = parse(c.args, options);
    // rfind with position 0 can match only at the very start, which makes this a "starts with"
    // test. An accepted command line fails it too, since an empty problem cannot begin with a
    // non-empty message.
    EXPECT_EQ(problem.rfind(c.message, 0), 0u) << problem;
  }
  batch_options options;
  // After -- words are positional even when they start with a dash, so --odd-name is the output
  // folder and -p an input, not unknown options.
  EXPECT_EQ(parse({"--", "--odd-name", "-p"}, options), "");
  EXPECT_EQ(options.output, "--odd-name");
}

TEST(BatchOptions, RegionSizeTakesALength) {
  batch_options options;
  // Lengths are stored in inches together with the text as typed; 2.6mm is 2.6 / 25.4, about
  // 0.102. The pixel count has to wait until a page's resolution is known.
  ASSERT_EQ(parse({"--region_size=2.6mm", "--assume-dpi", "600", "out", "a"}, options), "");
  EXPECT_EQ(options.region.text, "2.6mm");
  EXPECT_DOUBLE_EQ(options.region.inches, 2.6 / 25.4);
  EXPECT_EQ(options.assume_dpi, 600);
  // A repeated option is not an error and the last one counts: 1cm, or 1 / 2.54 inch, replaces
  // 0.1in.
  ASSERT_EQ(parse({"--region-size", "0.1in", "--region-size", "1cm", "out", "a"}, options), "");
  EXPECT_DOUBLE_EQ(options.region.inches, 1 / 2.54);
  ASSERT_EQ(parse({"--region-size", ".5e1mm", "out", "a"}, options), "");  // read strictly
  EXPECT_DOUBLE_EQ(options.region.inches, 5 / 25.4);
  // Pixels given after a length replace it.
  ASSERT_EQ(parse({"--region-size", "2.6mm", "--region-size", "15", "out", "a"}, options), "");
  // The length must be withdrawn, not just joined by a pixel value, because given() is what tells
  // the two ways of stating the size apart.
  EXPECT_FALSE(options.region.given());
  EXPECT_EQ(options.values.region_size, 15);

  batch_options tune;
  ASSERT_EQ(parse({"--tune", "--ground-truth", "g", "--tune-region-size", "1.3mm,2.6mm,0.2in", "a"},
                  tune),
            "");
  // The axis is found by the parameter it sets rather than by its name. info can be null, so it is
  // tested before it is followed.
  for (const tune_axis& a : tune.grid)
    if (a.info && a.info->integer_member == &parameters::region_size) {
      ASSERT_EQ(a.lengths.size(), 3u);
      EXPECT_EQ(a.lengths[2].text, "0.2in");
      // On an axis of lengths the values are inches, not pixels: 1.3mm becomes about 0.051 and
      // 0.2in stays 0.2. The lengths list runs parallel to them and keeps the typed text.
      EXPECT_EQ(a.values, (std::vector<double>{1.3 / 25.4, 2.6 / 25.4, 0.2}));
    }
  batch_options fixed;  // a length alone is the search's only region size
  ASSERT_EQ(parse({"--tune", "--ground-truth", "g", "--region-size", "2.6mm", "a"}, fixed), "");
  EXPECT_EQ(axis(fixed, "region_size"), (std::vector<double>{2.6 / 25.4}));
}

TEST(BatchOptions, BadLengthsAndResolutionsAreRefused) {
  // A unit must follow the number directly, in lower case, with nothing after it. A bare 2.6 fails
  // as well, being neither a whole number of pixels nor a length. Zero, negative and overflowing
  // lengths share the wording for malformed text, unlike plain numbers out of range.
  for (const char* text :
       {"2.6", "mm", "-1mm", "2.6 mm", " 2.6mm", "2.6mmx", "nanmm", "infmm", "0mm", "0.0cm", "-0mm",
        "1e999mm", "0x1mm", "2.6.1mm", "2,6mm", "2.6MM", "2.6px.", "15in."}) {
    SCOPED_TRACE(text);
    batch_options options;
    EXPECT_EQ(parse({"--region-size", text, "out", "a"}, options),
              std::string("--region-size: \"") + text +
                  "\" is not an integer (region_size must be an integer from 1 to 65535, or a "
                  "length above 0 in mm, cm or in such as 2.6mm)");
    if (std::string(text).find(',') != std::string::npos) continue;  // two values in a list
    // The valid 1mm in front shows that each list item is checked by itself and that the message
    // quotes the bad item, not the whole list.
    EXPECT_EQ(parse({"--tune", "--ground-truth", "g", "--tune-region-size",
                     std::string("1mm,") + text, "a"},
                    options)
                  .rfind("--tune-region-size: \"" + std::string(text) + "\" is not an integer", 0),
              0u);
  }
  batch_options options;
  // One axis holds either pixels or inches. Mixed, 15 and 2.6mm would be stored as 15 and about
  // 0.102, numbers that cannot be compared or told apart.
  EXPECT_EQ(
      parse({"--tune", "--ground-truth", "g", "--tune-region-size", "15,2.6mm", "a"}, options),
      "--tune-region-size: give every value in pixels or every value as a length, not "
      "both, in \"15,2.6mm\"");
  const std::string rule = "--assume-dpi must be an integer from 1 to 100000";
  // These are proper integers outside the range, so they get the range wording. The next loop's
  // texts are not integers in form, and even 3e2 and 300.0, which equal 300, are refused.
  for (const char* text : {"0", "100001", "-5"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse({"--assume-dpi", text, "out", "a"}, options), rule + ", not \"" + text + "\"");
  }
  for (const char* text : {"3e2", "300dpi", "", " 300", "300.0"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse({"--assume-dpi", text, "out", "a"}, options),
              std::string("--assume-dpi: \"") + text + "\" is not an integer (" + rule + ")");
  }
}

TEST(RegionOnPage, RoundsThePagesPixelsAndAssumesPlaceholders) {
  // Reads a table entry through the real length reader. EXPECT rather than ASSERT, because ASSERT
  // returns void and cannot be used in a lambda that returns a value.
  const auto length = [](const char* text) {
    region_length read;
    EXPECT_TRUE(read_length(text, read)) << text;
    return read;
  };
  const struct {
    const char* length;
    // Fractional because FreeImage stores dots per metre: 300 dpi is kept as 11811 and comes back
    // as 299.9994. The rows fix how far this is evened out: 99.9998 counts as 100 and is used,
    // while 99.9 and 4800.1 fall outside 100 to 4800 and are replaced by the assumed value.
    double dpi;
    int assume;
    // The result is held within 1 to 65535. 0.001mm at 300 dpi is about 0.01 pixel and becomes 1;
    // 1000in is 300000 and becomes 65535. The row of nines exceeds what an int can hold, so the
    // limit must be applied before the conversion, which is undefined for such a double.
    int pixels;
    const char* note;
  } cases[] = {
      {"2.6mm", 300, 300, 31, "2.6mm at 300 dpi"},             // 30.7
      {"2.6mm", 600, 300, 61, "2.6mm at 600 dpi"},             // 61.4
      {"2.6mm", 11811 * 0.0254, 300, 31, "2.6mm at 300 dpi"},  // as FreeImage gives 300 back
      {"2.6mm", 3937 * 0.0254, 600, 10, "2.6mm at 100 dpi"},   // 99.9998 is 100, plausible
      {"2.6mm", 4800, 300, 491, "2.6mm at 4800 dpi"},
      {"2.6mm", 4800.1, 300, 31, "2.6mm, 4800.1 dpi taken as 300 (--assume-dpi)"},
      {"2.6mm", 99.9, 300, 31, "2.6mm, 99.9 dpi taken as 300 (--assume-dpi)"},
      {"2.6mm", 2835 * 0.0254, 600, 61, "2.6mm, 72 dpi taken as 600 (--assume-dpi)"},
      {"2.6mm", 96, 1, 1, "2.6mm, 96 dpi taken as 1 (--assume-dpi)"},
      {"2.6mm", 0, 300, 31, "2.6mm, no resolution taken as 300 (--assume-dpi)"},
      {"0.5in", 301, 300, 151, "0.5in at 301 dpi"},  // 150.5: halves away from zero
      {"0.5in", 303, 300, 152, "0.5in at 303 dpi"},  // 151.5
      {"0.001mm", 300, 300, 1, "0.001mm at 300 dpi"},
      {"1000in", 300, 300, 65535, "1000in at 300 dpi"},
      {"99999999999999999999999999999999999999in", 0, 100000, 65535,
       "99999999999999999999999999999999999999in, no resolution taken as 100000 (--assume-dpi)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.length) + " at " + std::to_string(c.dpi));
    const page_region region = region_on_page(length(c.length), c.dpi, c.assume);
    EXPECT_EQ(region.pixels, c.pixels);
    // The note has two forms: "at N dpi" when the page's own resolution was used, and "taken as M"
    // when the assumed one replaced it. A dpi of 0 reads as "no resolution".
    EXPECT_EQ(region.note, c.note);
  }
}

TEST(BatchOptions, MaxMemoryIsASizeInPowersOf1024) {
  const struct {
    const char* text;
    std::uint64_t bytes;  // 0: refused
  } cases[] = {
      {"1", 1},
      {"4096", 4096},
      {"500M", 500ull << 20},
      {"2G", 2ull << 30},
      {"64K", 64ull << 10},
      {"3T", 3ull << 40},
      {"16777215T", 16777215ull << 40},
      {"16777216T", 0},  // 2^64 bytes
      {"18446744073709551616", 0},
      {"0", 0},
      {"0G", 0},
      {"", 0},
      {"G", 0},
      {"-1G", 0},
      {"+1G", 0},
      {" 1G", 0},
      {"1.5G", 0},
      {"1GB", 0},
      {"1GiB", 0},
      {"1g", 0},
      {"1P", 0},
      {"12 M", 0},
  };
  // The largest T value that fits is 16777215T, which is 2^64 - 2^40 bytes. One more is exactly
  // 2^64, which would wrap to 0 in 64 bits, so overflow has to be detected before scaling.
  // Suffixes are a single capital letter; signs, spaces and fractions are refused.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    batch_options options;
    const std::string problem = parse({"--max-memory", c.text, "out", "a"}, options);
    // Zero can mark the refused rows because a size of zero is itself refused.
    if (c.bytes != 0) {
      EXPECT_EQ(problem, "");
      EXPECT_EQ(options.max_memory, c.bytes);
    } else {
      EXPECT_EQ(problem, std::string("--max-memory must be a size above 0 in bytes, or with K, "
                                     "M, G or T (powers of 1024), not \"") +
                             c.text + "\"");
    }
  }
  batch_options options;
  EXPECT_EQ(parse({"--max-memory=1M", "out", "a"}, options), "");
  EXPECT_EQ(options.max_memory, 1u << 20);
  // The search keeps every page in memory at once: no budget to wait in.
  EXPECT_EQ(parse({"--tune", "--ground-truth", "g", "--max-memory", "1G", "a"}, options),
            "--max-memory is not used with --tune");
}

TEST(BatchOptions, ShortOptionsAreTheirLongOnes) {
  const struct {
    std::vector<std::string> args;
    int jobs;
    bool quiet, help, version;
    std::vector<std::string> inputs;
  } cases[] = {
      {{"-j", "2", "out", "a"}, 2, false, false, false, {"a"}},
      {{"-j2", "out", "a"}, 2, false, false, false, {"a"}},
      {{"-q", "out", "a"}, 0, true, false, false, {"a"}},
      {{"-qj3", "out", "a"}, 3, true, false, false, {"a"}},
      {{"-qj", "3", "out", "a"}, 3, true, false, false, {"a"}},
      // A value is never taken for an option, nor is what follows --.
      {{"--log", "-q", "out", "a"}, 0, false, false, false, {"a"}},
      {{"out", "--", "-q", "-j2"}, 0, false, false, false, {"-q", "-j2"}},
      {{"-h"}, 0, false, true, false, {}},
      {{"-V"}, 0, false, false, true, {}},
      {{"-qV", "out", "a"}, 0, true, false, true, {}},
  };
  // Single letters can share one dash. -j takes the rest of its word as the value, or the next
  // word if nothing is left, so -qj3 and -qj 3 both mean quiet with three jobs. In --log -q the
  // second word is the log's value, and quiet stays false.
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    batch_options options;
    EXPECT_EQ(parse(c.args, options), "");
    EXPECT_EQ(options.jobs, c.jobs);
    EXPECT_EQ(options.quiet, c.quiet);
    EXPECT_EQ(options.help, c.help);
    EXPECT_EQ(options.version, c.version);
    // For -h and -V alone parse reports no problem although output and inputs are absent. In -qV
    // out a the positional words are not sorted into inputs either, so the list stays empty.
    EXPECT_EQ(options.inputs, c.inputs);
  }

  // Each wrong short form is refused as its long form is.
  const struct {
    // In -j=4 the equals sign belongs to the value, so it matches --jobs followed by "=4", not
    // --jobs=4.
    std::vector<std::string> short_form, long_form;
  } same[] = {
      {{"-j", "x"}, {"--jobs", "x"}},  {{"-jx"}, {"--jobs=x"}},
      {{"-j0"}, {"--jobs", "0"}},      {{"-j=4"}, {"--jobs", "=4"}},
      {{"-j", "1e3"}, {"--jobs=1e3"}}, {{"-j4097"}, {"--jobs", "4097"}},
  };
  for (const auto& c : same) {
    SCOPED_TRACE(testing::PrintToString(c.short_form));
    std::vector<std::string> short_args = c.short_form, long_args = c.long_form;
    // Both forms get the same valid output and input, which leaves the job count as the only thing
    // that can be refused.
    for (auto* args : {&short_args, &long_args}) args->insert(args->end(), {"out", "a"});
    batch_options options;
    const std::string problem = parse(short_args, options);
    // Needed because two accepted forms would also compare equal, both giving an empty problem.
    EXPECT_NE(problem, "");
    EXPECT_EQ(problem, parse(long_args, options));
  }
  batch_options options;
  // The message names the long option even when the short one was typed.
  EXPECT_EQ(parse({"out", "a", "-j"}, options), "--jobs needs a value");
  EXPECT_EQ(parse({"-x", "out", "a"}, options), "unknown option \"-x\"");
  // The text quoted is a dash and the rest of the word from the unknown letter on: q is already
  // used up in -qx, while -J4 fails at its first letter and is quoted whole.
  EXPECT_EQ(parse({"-qx", "out", "a"}, options), "unknown option \"-x\"");
  EXPECT_EQ(parse({"-J4", "out", "a"}, options), "unknown option \"-J4\"");
}

TEST_F(Batch, HelpAndVersionAnswerAndExit) {
  // The version line, then the libraries' (as test_provenance.cpp checks it).
  const std::string version = "tovri_batch " TOVRI_VERSION "\n" + library_versions() + "\n";
  const struct {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"--help"}, batch_help()},
      {{"-h"}, batch_help()},
      {{"--version"}, version},
      {{"-V"}, version},
      // Anywhere on a command line, before anything is checked or written.
      {{"-q", "--jobs", "2", "out", "missing", "-V"}, version},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    // Runs the executable itself. The text goes to standard output with status 0, and nothing goes
    // to standard error.
    const run_result r = run(c.args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
  }
  // The last case names an output folder and an input called "missing", yet -V at the end wins: no
  // folder is made and the input is not complained about.
  EXPECT_FALSE(fs::exists(root_ / "out"));
  EXPECT_EQ(batch_version(), version);
}

TEST_F(Batch, BadShortJobsIsTheUsageErrorOfTheLongOne) {
  // A valid page is in place, so the bad job count is the only reason for the run to fail.
  save(test_page(16, 8, 1).get(), FIF_PNG, "in/a.png");
  const run_result short_form = run({"-j", "x", "out", "in"});
  // Status 2 marks a wrong command line. The executable puts its name in front of the problem
  // parse returned and adds the pointer to --help after it.
  EXPECT_EQ(short_form.status, 2);
  EXPECT_EQ(short_form.err,
            "tovri_batch: --jobs: \"x\" is not an integer (--jobs must be an integer from 1 to "
            "4096) (--help explains the options)\n");
  const run_result long_form = run({"--jobs", "x", "out", "in"});
  EXPECT_EQ(long_form.status, 2);
  EXPECT_EQ(long_form.err, short_form.err);
  // The command line is refused before the output folder is created, so a typing mistake leaves
  // nothing behind.
  EXPECT_FALSE(fs::exists(root_ / "out"));
  // And the short ones run a batch as the long ones do.
  const run_result quiet = run({"-qj2", "out", "in"});
  EXPECT_EQ(quiet.status, 0) << quiet.err;
  EXPECT_EQ(quiet.err, "");
  // The default format is tif, and the page lands directly in the output folder under its own base
  // name, without the "in" folder.
  EXPECT_TRUE(fs::exists(root_ / "out/a.tif"));
}

TEST_F(Batch, NumberWithTextAfterItIsAUsageError) {
  save(test_page(16, 8, 1).get(), FIF_PNG, "in/a.png");
  // A decimal comma has to stop the run: read leniently, 1,5 would become 1 and the batch would
  // finish with the wrong q.
  const run_result r = run({"--q", "1,5", "out", "in"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err,
            "tovri_batch: --q: \"1,5\" is not a number (q must be a finite number) (--help "
            "explains the options)\n");
  EXPECT_FALSE(fs::exists(root_ / "out"));
}

TEST(BatchOptions, OutputOptionNamesTheFolderInAnyPosition) {
  // Once the option names the output, the first positional word is an input like the others. The
  // short form also takes its value attached, as in -oout, or at the end of a group, as in -qo
  // out.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"scans", "-o", "out"},
           {"-o", "out", "scans"},
           {"scans", "--output", "out"},
           {"--output=out", "scans"},
           {"-oout", "scans"},
           {"-qo", "out", "scans"}}) {
    batch_options options;
    ASSERT_EQ(parse(args, options), "") << args[0] << " " << args[1];
    EXPECT_EQ(options.output, "out");
    EXPECT_EQ(options.inputs, std::vector<std::string>{"scans"});
  }
  batch_options options;
  ASSERT_EQ(parse({"scans", "a.png", "-o", "out"}, options), "");
  EXPECT_EQ(options.inputs, (std::vector<std::string>{"scans", "a.png"}));
  // The output is known here, so the message asks only for inputs, not for both as an empty
  // command line's does.
  EXPECT_EQ(parse({"-o", "out"}, options), "no input files or directories given");
  EXPECT_EQ(parse({"--tune", "--ground-truth", "gt", "-o", "out", "scans"}, options),
            "--output is not used with --tune");
}

TEST(BatchOptions, NumberAfterQuietThatIsNoFolderIsRefusedWithAHint) {
  const temporary_folder folder("tovri_quiet_number");
  batch_options options;
  // Since -q takes no value, 3 would be the output folder and "out" an input. The check looks for
  // a folder of that name, so this expects none called 3 or 2.5 in the working directory.
  EXPECT_EQ(parse({"-q", "3", "out", "scans"}, options),
            "\"3\" is not a folder, and -q is --quiet, which takes no value: did you mean --q 3?");
  EXPECT_EQ(parse({"-q", "2.5", "out", "scans"}, options),
            "\"2.5\" is not a folder, and -q is --quiet, which takes no value: did you mean "
            "--q 2.5?");
  // A folder of that name is an output folder like any other.
  const std::string existing = (folder.path() / "3").string();
  fs::create_directories(existing);
  ASSERT_EQ(parse({"-q", existing, "scans"}, options), "");
  EXPECT_EQ(options.output, existing);
  // Neither of these draws the hint: --q does take the 3 as its value, and "out" after -q is not a
  // number, so it may name a folder that does not exist yet.
  EXPECT_EQ(parse({"--q", "3", "out", "scans"}, options), "");
  EXPECT_EQ(parse({"-q", "out", "scans"}, options), "");
}
