// tovri_batch: its command line in-process, and the real executable run over
// small directory trees it makes itself.
#include "binarize.h"
#include "cli_fixture.h"
#include "fixtures.h"
#include "machine.h"
#include "options.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

using cli::read_file;
using cli::run_process;
using cli::run_result;

namespace {

// The name put in front fills the place of argv[0] in a real command line. The vector is taken by
// value because argv needs writable strings that stay put: the insert comes before any pointer is
// taken, since it may move the strings. No null pointer closes the array, so its end is known from
// the count alone. The result is the parser's message, empty when the command line is accepted.
std::string parse(std::vector<std::string> args, batch_options& options) {
  args.insert(args.begin(), "tovri_batch");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  return parse_options(static_cast<int>(argv.size()), argv.data(), options);
}

// Faint and dark strokes on a noisy, shaded page: every parameter changes the result.
image busy_page(int width, int height, std::uint64_t seed) {
  random_source random{seed};
  std::vector<std::uint8_t> values;
  for (int s = 0; s < height; ++s)
    for (int x = 0; x < width; ++x) {
      // The paper brightens from 150 at the left edge to just under 210 at the right, with noise
      // on top. At x = 40 in a row of 45 the shade is 150 + 2400 / 45 = 203 before the noise; the
      // division truncates.
      int v = 150 + (x * 60) / width + random.uniform(-25, 25);
      // Strokes are two pixels wide and start every eight (x = 0, 1, 8, 9 and so on), for three
      // rows on and three off. They deepen from left to right: at x = 0 a stroke is 30 darker than
      // its paper, at x = 40 of 45 it is 30 + 80 = 110 darker, so 203 becomes 93.
      if ((x / 2) % 4 == 0 && (s / 3) % 2 == 0) v -= 30 + (x * 90) / width;
      // The cast would wrap a value outside a byte modulo 256 and turn a dark pixel light, so the
      // clamp has to come first.
      values.push_back(static_cast<std::uint8_t>(std::clamp(v, 0, 255)));
    }
  return make_gray(width, height, values);
}

// tovri_batch's defaults on `page`: the window made from its resolution.
parameters defaults_on(FIBITMAP* page) {
  parameters values = batch_default_parameters();
  // FreeImage gives dots per metre; times 0.0254 that is dots per inch, so 11811 becomes 299.9994.
  // This has to choose the same window as the executable does for the same page, because tests
  // compare its files with results made here pixel for pixel.
  values.region_size =
      region_on_page(batch_default_region(), FreeImage_GetDotsPerMeterX(page) * 0.0254,
                     default_assumed_dpi)
          .pixels;
  return values;
}

// The typical values of tovri_thres, the batch's defaults before, for tests
// whose pages must take as long, or write as much, as they did with them.
const std::vector<std::string> typical_options = {
    "--region-size", "31", "--sensitivity", "-0.2", "--q", "1.0", "--p1", "0.5", "--p2", "0.8"};

std::vector<std::string> with_typical(std::vector<std::string> args) {
  // The typical options go in front, so the caller's own options, output folder and inputs follow
  // them in their order. An option given again by the caller comes later on the command line.
  args.insert(args.begin(), typical_options.begin(), typical_options.end());
  return args;
}

// Runs the stages in-process as the reference for what the executable writes. Without explicit
// parameters it uses the defaults for the page's own resolution. The caller keeps `stages`, whose
// rough mask and background some tests compare with the intermediate files; the returned image is
// a clone, so it outlives `stages` and can be changed without touching it.
image binarize(FIBITMAP* page, stage_results& stages, std::optional<parameters> values = {}) {
  EXPECT_TRUE(binarize_page(page, values ? *values : defaults_on(page), 0, stages));
  return image(FreeImage_Clone(stages.result.get()));
}

// The mask as an 8-bit ground truth: 0 for ink, 255 for paper.
image as_ground_truth(FIBITMAP* mask) {
  const int w = FreeImage_GetWidth(mask), h = FreeImage_GetHeight(mask);
  std::vector<std::uint8_t> values;
  // The values are collected row by row in the same row numbering that paper_at reads. If the two
  // disagreed the truth would come out upside down, and a result would no longer score 100 against
  // itself.
  for (int s = 0; s < h; ++s)
    for (int x = 0; x < w; ++x) values.push_back(paper_at(mask, s, x) ? 255 : 0);
  return make_gray(w, h, values);
}

// Each test gets its own fixture and so its own folder tree. The executable runs with root_ as its
// working directory, which is why tests pass short relative names such as "in" and "out" and can
// expect those same names in messages, logs and reports, while the helpers here put root_ in front
// of the paths they are given.
class Batch : public testing::Test {
 protected:
  const temporary_folder folder_{"tovri_batch_test"};
  void SetUp() override { root_ = folder_.path(); }

  // Both output streams are collected in files named stdout and stderr directly in root_, so a
  // test cannot use these two names for its own folders. `cap` sets a resource limit on the run,
  // such as the largest file it may write; left out, it is an empty limit.
  run_result run(const std::vector<std::string>& args, cli::limit cap = {}) {
    return run_process(TOVRI_BATCH_PATH, args, root_, root_ / "stdout", root_ / "stderr", cap);
  }

  // Returns void because a fatal gtest assertion needs that. A failed ASSERT leaves this helper
  // only, not the test that called it. The format is given by the caller and is not taken from the
  // extension, so a name and its content can be chosen apart.
  void save(FIBITMAP* bitmap, FREE_IMAGE_FORMAT format, const fs::path& relative) {
    fs::create_directories((root_ / relative).parent_path());
    ASSERT_TRUE(FreeImage_Save(format, bitmap, (root_ / relative).c_str(), 0)) << relative;
  }

  void save_multipage(const std::vector<FIBITMAP*>& pages, const fs::path& relative) {
    fs::create_directories((root_ / relative).parent_path());
    // The flags ask for a new file, writable, with the page cache held in memory. An existing file
    // of that name is replaced, which tests use to change an input between two runs.
    FIMULTIBITMAP* file =
        FreeImage_OpenMultiBitmap(FIF_TIFF, (root_ / relative).c_str(), TRUE, FALSE, TRUE, 0);
    ASSERT_NE(file, nullptr);
    for (FIBITMAP* page : pages) FreeImage_AppendPage(file, page);
    // FreeImage writes the pages out when the file is closed, so the result of closing tells
    // whether the file exists and is whole.
    ASSERT_TRUE(FreeImage_CloseMultiBitmap(file, 0));
  }

  // Reads TIFF whatever the name says, and returns an empty image when the file cannot be read.
  // Callers that go on to use its pixels check for that first or rely on the comparison to fail.
  image load(const fs::path& relative) {
    return image(FreeImage_Load(FIF_TIFF, (root_ / relative).c_str(), 0));
  }

  // Copies the files of a folder of kept inputs (not its README) into in/;
  // how many.
  std::size_t copy_kept_inputs(const fs::path& folder) {
    fs::create_directories(root_ / "in");
    std::size_t copied = 0;
    for (const auto& entry : fs::directory_iterator(folder))
      if (entry.path().extension() != ".md") {
        // copy_file throws if the name is already there, so a test's own pages in in/ must not
        // share a name with a kept input. The count returned is what tests compare with the number
        // of failures they see.
        fs::copy_file(entry.path(), root_ / "in" / entry.path().filename());
        ++copied;
      }
    return copied;
  }

  // Every file under `dir`, relative to it.
  std::set<std::string> files(const fs::path& dir) {
    // A set makes comparisons independent of the order in which the directory is read. Folders are
    // not listed, so an empty tree and a tree of empty folders look alike. The iterator throws
    // when `dir` does not exist, so a test that cannot be sure of the folder has to ask fs::exists
    // first.
    std::set<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(root_ / dir))
      if (entry.is_regular_file()) names.insert(entry.path().lexically_relative(root_ / dir));
    return names;
  }

  fs::path root_;
};

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  // The search resumes one character after each match, so overlapping matches count separately.
  // Callers use patterns that cannot overlap themselves, such as a line break or a whole log
  // field.
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Finds a search axis by its parameter name, which is spelt with underscores as in region_size,
// not as on the command line. The result refers into `options`, so it must not outlive them. A
// name with no axis gives a static empty list, so that the reference returned is still valid.
const std::vector<double>& axis(const batch_options& options, const std::string& name) {
  for (const tune_axis& a : options.grid)
    if (a.info->name == name) return a.values;
  static const std::vector<double> none;
  return none;
}

double mean_fm(const std::string& out) {
  std::smatch m;
  // Reads the mean from either kind of summary. The search prints "mean FM 100.00", caught by the
  // first group; a scoring run prints "mean over 4 scored pages: FM 99.12  Fps", caught by the
  // second. The heading "Best by mean FM:" is passed over because a colon follows it, not a
  // number. No match gives -1, which no printed score can be, as the pattern has no minus sign.
  const std::regex pattern("mean FM ([0-9.]+)|FM ([0-9.]+)  Fps");
  return std::regex_search(out, m, pattern) ? std::stod(m[1].matched ? m[1] : m[2]) : -1;
}

}  // namespace

TEST(BatchOptions, DefaultsAreTheBestSingleSettingOnRealPages) {
  batch_options options;
  // The first name that is not an option is the output folder, and those after it are inputs, so
  // "a.png" and "dir" must both end up in the list of inputs.
  ASSERT_EQ(parse({"out", "a.png", "dir"}, options), "");
  // The window is a length: 15 pixels at 300 dpi, and so on a page with none.
  EXPECT_EQ(options.region.text, "1.27mm");
  // 1.27 mm is 0.05 inch, so 300 dpi gives 15 pixels and 600 gives 30. At 150 dpi it is 7.5, which
  // rounds up to 8. The 72 and the 0 are not taken as real resolutions: the assumed one stands in
  // for them and gives 15 again.
  for (const auto& [dpi, pixels] : std::vector<std::pair<double, int>>{
           {300, 15}, {600, 30}, {150, 8}, {200, 10}, {400, 20}, {1200, 60}, {72, 15}, {0, 15}})
    EXPECT_EQ(region_on_page(options.region, dpi, default_assumed_dpi).pixels, pixels) << dpi;
  // The pixel field holds 15 beside the length of 1.27mm. While a length is given, the window used
  // on a page comes from region_on_page and not from this field.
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
  // Zero means that no number of jobs was asked for. It cannot be mistaken for a choice, since the
  // option itself refuses anything below 1.
  EXPECT_EQ(options.jobs, 0);
}

TEST(BatchOptions, NumbersAreReadStrictly) {
  batch_options options;
  // One long command line that mixes the accepted spellings: hyphen or underscore in a name, the
  // value after a space or an equals sign, values that begin with a minus sign, and numbers with a
  // leading plus, a leading or trailing point, or an exponent.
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
  // Leading zeros do not make a number octal: "+015" is fifteen, not thirteen.
  EXPECT_EQ(options.values.region_size, 15);
  EXPECT_EQ(options.values.sensitivity, -0.35);
  EXPECT_EQ(options.values.lower_bound, INT32_MIN);
  EXPECT_EQ(options.values.upper_bound, 240);
  EXPECT_EQ(options.values.q, 5.0);
  EXPECT_EQ(options.values.p1, 0.25);
  EXPECT_EQ(options.values.p2, 0.1);
  EXPECT_EQ(options.jobs, 3);
  EXPECT_EQ(options.decode_timeout, 25.0);
  EXPECT_EQ(options.page_timeout, 90.0);
  EXPECT_TRUE(options.tune);
  // The values of an axis keep the order in which they were listed, and a plus sign is accepted
  // inside a list too.
  EXPECT_EQ(axis(options, "q"), (std::vector<double>{0.5, 1.5}));
  EXPECT_EQ(axis(options, "p2"), (std::vector<double>{0.8}));
  // --region-size alone is the search's only region size.
  EXPECT_EQ(axis(options, "region_size"), (std::vector<double>{15}));
  EXPECT_EQ(axis(options, "sensitivity").size(), 7u);  // not given: the default list
  EXPECT_EQ(options.inputs, (std::vector<std::string>{"a.png"}));

  // tovri_thres's lenient reading would take each of these as some number.
  const struct {
    // The option is written without its dashes, because the loop below adds them both to the
    // command line and to the expected message.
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
  // Two kinds of refusal are told apart. Text that is not wholly a number gets the "is not a
  // number" or "is not an integer" wording with the rule in brackets. Text that is a proper number
  // but out of range gets the rule itself: "1e999" is well formed and overflows, so it is refused
  // as not finite. A decimal comma in a list, as in "1.0,1,5", splits into 1.0, 1 and 5 and shows
  // up as a repeated value.
  for (const auto& c : refused) {
    SCOPED_TRACE(std::string(c.option) + " \"" + c.text + "\"");
    // New options for each case, so that no value left by an earlier parse can hide or cause a
    // refusal.
    batch_options options;
    EXPECT_EQ(parse({std::string("--") + c.option, c.text, "out", "a"}, options),
              std::string("--") + c.option + ": " + c.message);
  }
  // The rules for --jobs and the two timeouts already begin with the name of the option, so their
  // range messages do not get it put in front a second time, unlike those of the parameters above.
  EXPECT_EQ(parse({"--jobs", "99999999999", "out", "a"}, options),
            "--jobs must be an integer from 1 to 4096, not \"99999999999\"");
  EXPECT_EQ(
      parse({"--decode-timeout", "1e7", "out", "a"}, options),
      "--decode-timeout must be a number of seconds above 0 and at most 1000000, not \"1e7\"");
  EXPECT_EQ(parse({"--page-timeout", "0", "out", "a"}, options),
            "--page-timeout must be a number of seconds above 0 and at most 1000000, not \"0\"");
  EXPECT_EQ(parse({"--shard", "auto", "--shard-count", "3.0", "out", "a"}, options),
            "--shard-count must be a whole number from 1, not \"3.0\"");
}

// Each case has a single thing wrong, and the message has to name that thing. The first two show
// the order of the checks on names: with none at all the output folder and the inputs are asked
// for, with one the inputs alone.
TEST(BatchOptions, WrongCommandLinesNameTheProblem) {
  const struct {
    std::vector<std::string> args;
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
      {{"--fit-auto", "--ground-truth", "g", "--auto-model", "m", "--report", "r", "a"},
       "--report is not used with --fit-auto"},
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
    // Searching backwards from position 0 can match at the very start and nowhere else, so this
    // asks whether the message begins with the expected text. That lets the table give just the
    // first words of a long message.
    EXPECT_EQ(problem.rfind(c.message, 0), 0u) << problem;
  }
  batch_options options;
  // After "--" a leading dash has no meaning: the first name is the output folder and "-p" is an
  // ordinary input.
  EXPECT_EQ(parse({"--", "--odd-name", "-p"}, options), "");
  EXPECT_EQ(options.output, "--odd-name");
}

TEST(BatchOptions, RegionSizeTakesALength) {
  batch_options options;
  ASSERT_EQ(parse({"--region_size=2.6mm", "--assume-dpi", "600", "out", "a"}, options), "");
  EXPECT_EQ(options.region.text, "2.6mm");
  EXPECT_DOUBLE_EQ(options.region.inches, 2.6 / 25.4);
  EXPECT_EQ(options.assume_dpi, 600);
  // The last value given wins, so 0.1in is dropped and 1cm remains, which is 1 / 2.54 inch.
  // Lengths are held in inches, whatever unit they were written in.
  ASSERT_EQ(parse({"--region-size", "0.1in", "--region-size", "1cm", "out", "a"}, options), "");
  EXPECT_DOUBLE_EQ(options.region.inches, 1 / 2.54);
  ASSERT_EQ(parse({"--region-size", ".5e1mm", "out", "a"}, options), "");  // read strictly
  EXPECT_DOUBLE_EQ(options.region.inches, 5 / 25.4);
  // Pixels given after a length replace it.
  ASSERT_EQ(parse({"--region-size", "2.6mm", "--region-size", "15", "out", "a"}, options), "");
  // Length and pixels exclude each other. A number of pixels has to clear the length given before
  // it, or the length would go on deciding the window on each page.
  EXPECT_FALSE(options.region.given());
  EXPECT_EQ(options.values.region_size, 15);

  batch_options tune;
  ASSERT_EQ(parse({"--tune", "--ground-truth", "g", "--tune-region-size", "1.3mm,2.6mm,0.2in", "a"},
                  tune),
            "");
  // The axis is found by the member it sets and not by its printed name. An axis given in lengths
  // carries the lengths as they were written, for messages, beside its numeric values.
  for (const tune_axis& a : tune.grid)
    if (a.info->integer_member == &parameters::region_size) {
      ASSERT_EQ(a.lengths.size(), 3u);
      EXPECT_EQ(a.lengths[2].text, "0.2in");
      // The values of an axis of lengths are inches, while those of an axis of pixels are pixels.
      // Code that reads them has to look at `lengths` first to know which: 2.6mm is stored as
      // about 0.102.
      EXPECT_EQ(a.values, (std::vector<double>{1.3 / 25.4, 2.6 / 25.4, 0.2}));
    }
  batch_options fixed;  // a length alone is the search's only region size
  ASSERT_EQ(parse({"--tune", "--ground-truth", "g", "--region-size", "2.6mm", "a"}, fixed), "");
  EXPECT_EQ(axis(fixed, "region_size"), (std::vector<double>{2.6 / 25.4}));
}

TEST(BatchOptions, BadLengthsAndResolutionsAreRefused) {
  // Near misses of a length: no unit, no number, a space in between, a wrong case, two points,
  // something after the unit, and lengths that are zero, negative or not finite. All are answered
  // with one message that gives both accepted forms.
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
    // The good 1mm in front shows that the whole list is read, and that the message quotes the
    // value at fault and not the list or its first member.
    EXPECT_EQ(parse({"--tune", "--ground-truth", "g", "--tune-region-size",
                     std::string("1mm,") + text, "a"},
                    options)
                  .rfind("--tune-region-size: \"" + std::string(text) + "\" is not an integer", 0),
              0u);
  }
  batch_options options;
  // An axis holds one unit for all its values, so pixels and lengths cannot share a list.
  EXPECT_EQ(
      parse({"--tune", "--ground-truth", "g", "--tune-region-size", "15,2.6mm", "a"}, options),
      "--tune-region-size: give every value in pixels or every value as a length, not "
      "both, in \"15,2.6mm\"");
  const std::string rule = "--assume-dpi must be an integer from 1 to 100000";
  // These are proper integers outside the range, so the message is the rule followed by the text.
  for (const char* text : {"0", "100001", "-5"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse({"--assume-dpi", text, "out", "a"}, options), rule + ", not \"" + text + "\"");
  }
  // These are not written as integers, so the text comes first and the rule follows in brackets.
  // "3e2" and "300.0" would have the value 300 and are refused all the same.
  for (const char* text : {"3e2", "300dpi", "", " 300", "300.0"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse({"--assume-dpi", text, "out", "a"}, options),
              std::string("--assume-dpi: \"") + text + "\" is not an integer (" + rule + ")");
  }
}

TEST(RegionOnPage, RoundsThePagesPixelsAndAssumesPlaceholders) {
  // read_length reports success by its result and stores the length in its second argument. Every
  // text in the table below is a proper length, so a failure here means the reading is wrong and
  // not the rounding.
  const auto length = [](const char* text) {
    region_length read;
    EXPECT_TRUE(read_length(text, read)) << text;
    return read;
  };
  // `dpi` is what the page says and `assume` is what stands in when that is not plausible. From
  // 100 to 4800 the page is believed; 99.9 and 4800.1 are not. A value that misses a whole number
  // by a rounding error in dots per metre counts as that number, so 3937 * 0.0254 = 99.9998 is
  // taken as 100 and passes.
  const struct {
    const char* length;
    double dpi;
    int assume;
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
    // The pixels are kept within 1 to 65535: 0.001mm at 300 dpi is 0.01 pixel and gives 1, 1000in
    // gives 300000 and becomes 65535. The longest length gives about 10^43, which fits no integer
    // type, so the limit has to be applied while the value is still a double.
    const page_region region = region_on_page(length(c.length), c.dpi, c.assume);
    EXPECT_EQ(region.pixels, c.pixels);
    EXPECT_EQ(region.note, c.note);
  }
}

TEST(BatchOptions, MaxMemoryIsASizeInPowersOf1024) {
  // The edge is 2^64. 16777215T is 2^64 - 2^40 and still fits; one T more is exactly 2^64, which
  // would wrap to 0 in 64 bits and has to be refused instead. The suffixes are single capital
  // letters directly after a whole number.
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
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    batch_options options;
    const std::string problem = parse({"--max-memory", c.text, "out", "a"}, options);
    // A budget of zero is itself refused, so 0 in the table is free to mark the refused texts.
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
  // Short options may be joined: in "-qj3" the q takes no value, so reading goes on to j, which
  // takes the rest as its value. When nothing follows j, as in "-qj", the next argument is the
  // value.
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
  // The last case leaves the inputs empty although "out" and "a" are given: asking for the version
  // answers at once, without the names being stored.
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    batch_options options;
    EXPECT_EQ(parse(c.args, options), "");
    EXPECT_EQ(options.jobs, c.jobs);
    EXPECT_EQ(options.quiet, c.quiet);
    EXPECT_EQ(options.help, c.help);
    EXPECT_EQ(options.version, c.version);
    EXPECT_EQ(options.inputs, c.inputs);
  }

  // Each wrong short form is refused as its long form is.
  const struct {
    // The long form shows how the short one has to be understood. "-j=4" corresponds to the value
    // "=4", so an equals sign is part of the value after a short option and is not a separator.
    std::vector<std::string> short_form, long_form;
  } same[] = {
      {{"-j", "x"}, {"--jobs", "x"}},  {{"-jx"}, {"--jobs=x"}},
      {{"-j0"}, {"--jobs", "0"}},      {{"-j=4"}, {"--jobs", "=4"}},
      {{"-j", "1e3"}, {"--jobs=1e3"}}, {{"-j4097"}, {"--jobs", "4097"}},
  };
  for (const auto& c : same) {
    SCOPED_TRACE(testing::PrintToString(c.short_form));
    std::vector<std::string> short_args = c.short_form, long_args = c.long_form;
    // Both forms get the same names at the end, so the option is the one thing that can be
    // refused.
    for (auto* args : {&short_args, &long_args}) args->insert(args->end(), {"out", "a"});
    batch_options options;
    const std::string problem = parse(short_args, options);
    // Two empty messages would be equal as well, so it is first checked that the short form is
    // refused at all.
    EXPECT_NE(problem, "");
    EXPECT_EQ(problem, parse(long_args, options));
  }
  batch_options options;
  EXPECT_EQ(parse({"out", "a", "-j"}, options), "--jobs needs a value");
  EXPECT_EQ(parse({"-x", "out", "a"}, options), "unknown option \"-x\"");
  // The q is accepted and the letter after it is not, so that letter is named alone with a dash.
  // When the first letter is already unknown, as in "-J4" below, the whole argument is quoted.
  EXPECT_EQ(parse({"-qx", "out", "a"}, options), "unknown option \"-x\"");
  EXPECT_EQ(parse({"-J4", "out", "a"}, options), "unknown option \"-J4\"");
}

TEST_F(Batch, HelpAndVersionAnswerAndExit) {
  const struct {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"--help"}, batch_help()},
      {{"-h"}, batch_help()},
      {{"--version"}, "tovri_batch " TOVRI_VERSION "\n"},
      {{"-V"}, "tovri_batch " TOVRI_VERSION "\n"},
      // Anywhere on a command line, before anything is checked or written.
      {{"-q", "--jobs", "2", "out", "missing", "-V"}, "tovri_batch " TOVRI_VERSION "\n"},
  };
  // The text goes to standard output with nothing on standard error, so that it can be piped. The
  // last case also names an input that does not exist, which is no failure here because inputs are
  // not looked at.
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const run_result r = run(c.args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
  }
  // One of the command lines names "out" as its output folder, and even so the folder must not
  // have been made.
  EXPECT_FALSE(fs::exists(root_ / "out"));
  EXPECT_EQ(batch_version(), "tovri_batch " TOVRI_VERSION "\n");
}

TEST_F(Batch, BadShortJobsIsTheUsageErrorOfTheLongOne) {
  // A good input is there, so the bad option is the sole reason for the run to stop.
  save(test_page(16, 8, 1).get(), FIF_PNG, "in/a.png");
  const run_result short_form = run({"-j", "x", "out", "in"});
  // Exit status 2 stands for a wrong command line. The tests also use 0 for success, 1 for
  // failures that lie in the data, and 75 for a lack of resources that a retry may get past.
  EXPECT_EQ(short_form.status, 2);
  EXPECT_EQ(short_form.err,
            "tovri_batch: --jobs: \"x\" is not an integer (--jobs must be an integer from 1 to "
            "4096) (--help explains the options)\n");
  const run_result long_form = run({"--jobs", "x", "out", "in"});
  EXPECT_EQ(long_form.status, 2);
  // The message names the long option for both forms, so the two runs cannot be told apart by
  // their errors.
  EXPECT_EQ(long_form.err, short_form.err);
  EXPECT_FALSE(fs::exists(root_ / "out"));
  // And the short ones run a batch as the long ones do.
  const run_result quiet = run({"-qj2", "out", "in"});
  EXPECT_EQ(quiet.status, 0) << quiet.err;
  EXPECT_EQ(quiet.err, "");
  EXPECT_TRUE(fs::exists(root_ / "out/a.tif"));
}

TEST_F(Batch, NumberWithTextAfterItIsAUsageError) {
  save(test_page(16, 8, 1).get(), FIF_PNG, "in/a.png");
  // The text after the number stops the run instead of being dropped, which would have set q to 1
  // in silence. The output folder does not exist afterwards.
  const run_result r = run({"--q", "1,5", "out", "in"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err,
            "tovri_batch: --q: \"1,5\" is not a number (q must be a finite number) (--help "
            "explains the options)\n");
  EXPECT_FALSE(fs::exists(root_ / "out"));
}

// A page's whole work has a time limit; a page over it fails as a data
// failure, and each other page is still tried. The limit is checked between
// the page's steps, so one far below any page's time fails every page at its
// first check, after it is read.
TEST_F(Batch, APageOverItsTimeLimitFailsAndTheOthersGoOn) {
  save(test_page(40, 30, 1).get(), FIF_PNG, "in/a.png");
  save(test_page(30, 20, 2).get(), FIF_PNG, "in/b.png");
  // The limit of 1e-9 s has passed by the first check whatever the speed of the machine, so the
  // result does not depend on timing.
  run_result r = run({"--quiet", "--page-timeout", "1e-9", "--log", "log.jsonl", "out", "in"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(files("out").empty());
  for (const char* page : {"in/a.png", "in/b.png"})
    EXPECT_NE(r.err.find(std::string("tovri_batch: \"") + page +
                         "\": its work took longer than its time limit of 1e-09 s "
                         "(--page-timeout)\n"),
              std::string::npos)
        << r.err;
  // The log marks both pages as data failures, in line with the exit status of 1: the page was too
  // slow for its limit, and the machine did not run out of anything.
  EXPECT_EQ(count_of(read_file(root_ / "log.jsonl"), "\"error_class\":\"data\""), 2u);
  // The default grows with the page: 60 s and 1 s a million pixels.
  r = run({"--quiet", "out", "in"});
  // The same folder is used without --overwrite. That works because the run that timed out left no
  // output behind.
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(files("out"), (std::set<std::string>{"a.tif", "b.tif"}));
}

TEST_F(Batch, MaxMemoryRefusesWhatCannotFitAndMakesTheRestWait) {
  // Each 1000 x 1000 page needs 2.6 to 3.2 MiB (the stages' rows for each
  // band, as many as the cores); 8M holds two or three at once, not four,
  // and not the 2000 x 2000 page (9.5 to 10.7 MiB) even alone.
  image small = make_uniform(1000, 1000, 200), large = make_uniform(2000, 2000, 200);
  for (const char* name : {"a", "b", "c", "d"})
    save(small.get(), FIF_PNG, fs::path("in") / (std::string(name) + ".png"));
  save(large.get(), FIF_PNG, "in/large.png");
  // Four workers are allowed, so the memory budget and not the number of jobs is what holds pages
  // back. The four small pages have to take turns.
  run_result r = run({"--jobs", "4", "--max-memory", "8M", "--log", "log.jsonl", "out", "in"});
  EXPECT_EQ(r.status, 75);  // a resource failure: a retry may succeed
  // Exactly one resource failure, the large page. A small page that had been refused instead of
  // made to wait would raise the count.
  EXPECT_EQ(count_of(read_file(root_ / "log.jsonl"), "\"error_class\":\"resource\""), 1u);
  EXPECT_EQ(files("out"), (std::set<std::string>{"a.tif", "b.tif", "c.tif", "d.tif"}));
  EXPECT_TRUE(std::regex_search(
      r.err, std::regex("tovri_batch: \"in/large\\.png\": not enough memory to binarize it \\(2000 "
                        "x 2000 pixels need about (9\\.[0-9]|10(\\.[0-9])?) MiB, 8 MiB are "
                        "available\\)\n")))
      << r.err;
  EXPECT_NE(r.err.find("\n4 pages done, 1 failed"), std::string::npos) << r.err;

  // Sizes below a MiB are not rounded to nothing.
  r = run({"--max-memory", "1", "out3", "in/a.png"});
  // A budget of one byte is below what any page needs. The message gives such sizes in bytes, with
  // the singular for one, where a figure in MiB would read as zero.
  EXPECT_EQ(r.status, 75);
  EXPECT_TRUE(std::regex_search(
      r.err, std::regex("\\(1000 x 1000 pixels need about [23]\\.[0-9] MiB, 1 byte is available\\)\n")))
      << r.err;

  // The command line is checked before any work.
  r = run({"--max-memory", "5MB", "out2", "in"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("tovri_batch: --max-memory must be a size"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(root_ / "out2"));
}

// Under a real cgroup memory limit, pages that fit one at a time but not
// together used to pass the check all at once and get the run killed.
TEST_F(Batch, PagesWaitForMemoryUnderACgroupLimit) {
#ifdef TOVRI_SANITIZE
  GTEST_SKIP() << "the sanitizers' shadow memory and quarantine are not in a page's need";
#endif
  // The two versions of cgroups name their limit file differently, so cgroup_folder also reports
  // through `v2` which one it found.
  bool v2 = false;
  const std::string own = cgroup_folder("memory", v2);
  if (own.empty()) GTEST_SKIP() << "this process is in no memory cgroup";
  // The process id in the name keeps test processes that run at the same time from using one
  // group.
  const fs::path limited = fs::path(own) / ("tovri_test_" + std::to_string(getpid()));
  std::error_code error;
  // create_directory also returns false when the folder is already there, so from here on the
  // group is known to have been made by this test.
  if (!fs::create_directory(limited, error))
    GTEST_SKIP() << "cannot make a child cgroup under " << own << ": " << error.message();
  // Removes the group on every way out of the test, including the skips below, which return early.
  // rmdir is used because the control files in a cgroup cannot be deleted one by one; the kernel
  // accepts it once no process is left in the group.
  struct removed {
    fs::path folder;
    ~removed() { rmdir(folder.c_str()); }
  } cleanup{limited};
  {
    std::ofstream limit(limited / (v2 ? "memory.max" : "memory.limit_in_bytes"));
    // The flush sends the number to the kernel now, so that a refusal shows in the stream's state
    // on the next line and not when it is destroyed. The block around it then closes the file
    // before the tool starts.
    limit << (300 << 20) << std::flush;
    if (!limit) GTEST_SKIP() << "cannot set a memory limit in " << limited;
  }
  // Each page needs about 111 MiB: four together are far more than the
  // limit, two fit beside the tool and its decoder processes, three do not.
  image page = make_uniform(7000, 7000, 200);
  save(page.get(), FIF_PNG, "in/a.png");
  for (const char* name : {"b", "c", "d"})
    fs::copy_file(root_ / "in/a.png", root_ / "in" / (std::string(name) + ".png"));
  // The shell writes its own process id into the group and then becomes the tool by exec, so the
  // tool and the decoders it starts all fall under the limit while the test process stays outside.
  // Within the script $0 is the cgroup.procs file, and the remaining arguments are the command to
  // run.
  const run_result r =
      run_process("/bin/sh",
                  {"-c", "echo $$ > \"$0\" && exec \"$@\"", (limited / "cgroup.procs").string(),
                   TOVRI_BATCH_PATH, "--jobs", "4", "out", "in"},
                  root_, root_ / "stdout", root_ / "stderr");
  // Two pages of 111 MiB fit into 300 and three, at 333, do not. Had all four started together,
  // the kernel would have ended the run and this would not be 0.
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(files("out"), (std::set<std::string>{"a.tif", "b.tif", "c.tif", "d.tif"}));
}

TEST_F(Batch, DirectoryTreeWithFailuresAndMultiPageTiff) {
  image a = test_page(41, 29, 1), b = test_page(37, 23, 2);
  image p1 = test_page(30, 20, 3), p2 = test_page(33, 21, 4), p3 = test_page(25, 26, 5);
  // The two resolutions of this page differ, so an output with horizontal and vertical swapped
  // would be noticed. The second page of the TIFF has one of its own, to show that it is carried
  // page by page.
  FreeImage_SetDotsPerMeterX(a.get(), 11811);
  FreeImage_SetDotsPerMeterY(a.get(), 23622);
  FreeImage_SetDotsPerMeterX(p2.get(), 7874);
  FreeImage_SetDotsPerMeterY(p2.get(), 7874);
  save(a.get(), FIF_PNG, "in/a.png");
  save(b.get(), FIF_BMP, "in/sub/deeper/b.bmp");
  save_multipage({p1.get(), p2.get(), p3.get()}, "in/scan.tif");
  image doubles(FreeImage_ConvertToType(a.get(), FIT_DOUBLE));  // no conversion to grey takes it
  save(doubles.get(), FIF_TIFF, "in/doubles.tif");
  // A text file in a searched folder is not counted as a page at all, whereas broken.png has the
  // name and signature of an image and counts as a failed one.
  std::ofstream(root_ / "in/notes.txt") << "not an image";
  std::ofstream(root_ / "in/broken.png") << "\x89PNG\r\n\x1a\n then nothing useful";

  // Eight pages in all: a.png, b.bmp, three in scan.tif, doubles.tif, broken.png and the missing
  // file, which counts as one because it was named on the command line.
  const run_result r = run({"--jobs", "3", "out", "in", "missing.png"});
  EXPECT_EQ(r.status, 1);
  // The tree below "in" is kept below "out", each name gets the extension .tif, and a file of
  // several pages gives one output a page, numbered from 1.
  EXPECT_EQ(files("out"), (std::set<std::string>{"a.tif", "sub/deeper/b.tif", "scan-p1.tif",
                                                 "scan-p2.tif", "scan-p3.tif"}));
  // Each output holds the stage result of its page, 1-bit, with its resolution.
  const std::pair<const char*, FIBITMAP*> expected[] = {{"out/a.tif", a.get()},
                                                        {"out/sub/deeper/b.tif", b.get()},
                                                        {"out/scan-p1.tif", p1.get()},
                                                        {"out/scan-p2.tif", p2.get()},
                                                        {"out/scan-p3.tif", p3.get()}};
  // Each output is compared with the same stages run in this process, so the files show that
  // decoding, the parameters and saving in the tool change nothing.
  for (const auto& [name, page] : expected) {
    SCOPED_TRACE(name);
    stage_results stages;
    image result = binarize(page, stages);
    image written = load(name);
    ASSERT_TRUE(written);
    EXPECT_EQ(FreeImage_GetBPP(written.get()), 1u);
    EXPECT_EQ(mask_values(written.get()), mask_values(result.get()));
    EXPECT_EQ(FreeImage_GetDotsPerMeterX(written.get()), FreeImage_GetDotsPerMeterX(page));
    EXPECT_EQ(FreeImage_GetDotsPerMeterY(written.get()), FreeImage_GetDotsPerMeterY(page));
  }
  // Standard error is no terminal: one line per page, then each failure with
  // its path and reason, then the summary.
  EXPECT_EQ(count_of(r.err, "/8] "), 8u) << r.err;
  EXPECT_NE(
      r.err.find("tovri_batch: \"in/doubles.tif\": unsupported: double image of 64 bits per pixel"),
      std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("tovri_batch: \"in/broken.png\": cannot be read"), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("tovri_batch: \"missing.png\": No such file or directory"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("\"in/scan.tif\" page 2: "), std::string::npos) << r.err;
  // The summary has to be the last line: a, b and three pages of the scan are done; doubles,
  // broken and missing failed.
  EXPECT_TRUE(
      std::regex_search(r.err, std::regex("\n5 pages done, 3 failed, [0-9.]+ s elapsed\n$")))
      << r.err;
  EXPECT_EQ(r.out, "");
}

TEST_F(Batch, ExistingOutputsAreKeptUnlessOverwriteIsGiven) {
  image a = test_page(41, 29, 1), b = test_page(37, 23, 2);
  save(a.get(), FIF_PNG, "in/a.png");
  save(b.get(), FIF_PNG, "in/b.png");
  ASSERT_EQ(run({"--quiet", "out", "in"}).status, 0);
  // The text replaces a finished output, so that any write to the file, even of the same pixels,
  // would show.
  std::ofstream(root_ / "out/a.tif") << "older";

  // The intermediate files asked for here do not exist yet, but the main outputs do, and that is
  // enough to refuse both pages.
  const run_result refused = run({"--quiet", "--keep-intermediate", "out", "in"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(read_file(root_ / "out/a.tif"), "older");
  EXPECT_NE(refused.err.find("\"out/a.tif\" already exists"), std::string::npos) << refused.err;
  EXPECT_EQ(count_of(refused.err, "\n"), 2u) << refused.err;  // both pages, nothing else
  EXPECT_EQ(refused.out, "");

  const run_result replaced =
      run({"--quiet", "--overwrite", "--keep-intermediate", "--jobs=1", "out", "in/a.png"});
  EXPECT_EQ(replaced.status, 0) << replaced.err;
  EXPECT_EQ(replaced.err, "");
  // Only a.png was given to the last run, so b has no intermediate files. Their absence also shows
  // that the refused run wrote none before it noticed the existing b.tif.
  EXPECT_EQ(files("out"),
            (std::set<std::string>{"a.tif", "a.rough.tif", "a.background.tif", "b.tif"}));
  stage_results stages;
  image result = binarize(a.get(), stages);
  EXPECT_EQ(mask_values(load("out/a.tif").get()), mask_values(result.get()));
  EXPECT_EQ(mask_values(load("out/a.rough.tif").get()), mask_values(stages.rough_mask.get()));
  EXPECT_EQ(gray_values(load("out/a.background.tif").get()), gray_values(stages.background.get()));
}

TEST_F(Batch, ClashingOutputNamesFailTheLaterPage) {
  image a = test_page(20, 20, 1);
  // Two formats of one page differ in nothing but the extension, which the output replaces, so
  // both want a.tif. The .bmp gets it, and the error names both files so that the user can see
  // which one lost.
  save(a.get(), FIF_PNG, "in/a.png");
  save(a.get(), FIF_BMP, "in/a.bmp");
  const run_result r = run({"--quiet", "out", "in"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(files("out"), std::set<std::string>{"a.tif"});
  EXPECT_NE(r.err.find("\"in/a.png\": its output name \"a.tif\" is already that of \"in/a.bmp\""),
            std::string::npos)
      << r.err;
}

TEST_F(Batch, ScoresAgainstGroundTruthAndWritesTheReport) {
  // The tool's own results as ground truth score perfectly, under every
  // accepted name; a flipped ground truth scores less; a missing or
  // differently sized one fails its page.
  image pages[] = {test_page(41, 29, 1), test_page(37, 23, 2), test_page(30, 20, 3),
                   test_page(33, 21, 4), test_page(35, 22, 5), test_page(36, 22, 6)};
  save(pages[0].get(), FIF_PNG, "in/a.png");
  save(pages[1].get(), FIF_PNG, "in/sub/b.png");
  save_multipage({pages[2].get(), pages[3].get()}, "in/m.tif");
  save(pages[4].get(), FIF_PNG, "in/nogt.png");
  save(pages[5].get(), FIF_PNG, "in/small.png");
  // A truth may be named with _gt, with -gt or with nothing after the page's stem, in any of
  // several formats and in a matching subfolder. The pages of m.tif are named by -p1 and -p2, as
  // their outputs are.
  const char* truth_names[] = {"gt/a_gt.png", "gt/sub/b.tif", "gt/m-p1-gt.bmp", "gt/m-p2.png"};
  for (int i = 0; i < 4; ++i) {
    stage_results stages;
    image result = binarize(pages[i].get(), stages);
    image truth = as_ground_truth(result.get());
    // The truth of the second page of m.tif is turned upside down, which gives this page a score
    // below 100 without changing its size.
    if (i == 3) FreeImage_FlipVertical(truth.get());
    const fs::path name = truth_names[i];
    // The format is chosen from the extension, so each truth really is the PNG, TIFF or BMP it
    // claims to be.
    save(truth.get(), FreeImage_GetFIFFromFilename(name.c_str()), name);
  }
  image small = make_uniform(10, 10, 0);
  save(small.get(), FIF_PNG, "gt/small_gt.png");

  const run_result r = run({"--ground-truth", "gt", "--report", "report.csv", "out", "in"});
  EXPECT_EQ(r.status, 1);
  // All six pages have an output. Scoring comes after the result and does not take it back, so a
  // missing truth costs the exit status but not the work.
  EXPECT_EQ(files("out").size(), 6u);  // a failed score still leaves the result
  EXPECT_NE(r.err.find("\"in/nogt.png\": no ground truth for it in \"gt\""), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("\"in/small.png\": ground truth \"gt/small_gt.png\" is 10 x 10, the page "
                       "36 x 22"),
            std::string::npos)
      << r.err;

  std::istringstream report(read_file(root_ / "report.csv"));
  std::vector<std::string> rows;
  for (std::string line; std::getline(report, line);) rows.push_back(line);
  // A header, six pages and a final row of means.
  ASSERT_EQ(rows.size(), 8u) << read_file(root_ / "report.csv");
  EXPECT_EQ(rows[0], "path,page,width,height,fm,fps,psnr,drd,seconds,error");
  EXPECT_TRUE(std::regex_match(
      rows[1], std::regex(R"(in/a\.png,1,41,29,100\.0000,100\.0000,inf,0\.0000,[0-9.]+,)")))
      << rows[1];
  EXPECT_TRUE(std::regex_match(
      rows[2], std::regex(R"(in/m\.tif,1,30,20,100\.0000,100\.0000,inf,0\.0000,[0-9.]+,)")))
      << rows[2];
  EXPECT_TRUE(std::regex_match(
      rows[3], std::regex(R"(in/m\.tif,2,33,21,([0-9.]+),[0-9.]+,[0-9.]+,[0-9.]+,[0-9.]+,)")))
      << rows[3];
  // The seven characters of ",33,21," are skipped to reach the FM that follows. The flipped truth
  // must pull it clearly below a perfect score.
  EXPECT_LT(std::stod(rows[3].substr(rows[3].find(",33,21,") + 7)), 90.0);
  // A page without scores keeps its size and time and leaves the four score fields empty. The
  // quotation marks inside the error are doubled, as CSV needs.
  EXPECT_TRUE(std::regex_match(
      rows[4],
      std::regex(R"(in/nogt\.png,1,35,22,,,,,[0-9.]+,"no ground truth for it in ""gt"".*)")))
      << rows[4];
  EXPECT_TRUE(std::regex_match(
      rows[6], std::regex(R"(in/sub/b\.png,1,37,23,100\.0000,100\.0000,inf,0\.0000,[0-9.]+,)")))
      << rows[6];
  // The last row holds the means and leaves page, width and height empty.
  EXPECT_EQ(rows[7].rfind("mean,,,,", 0), 0u);
  // Only a, b and the two pages of m.tif were scored; the two that failed do not pull the mean
  // down.
  EXPECT_NE(r.out.find("mean over 4 scored pages: FM "), std::string::npos) << r.out;
}

TEST_F(Batch, GroundTruthAndOutputInsideTheSearchedDirectoryAreNotPages) {
  image a = test_page(41, 29, 1);
  stage_results stages;
  image result = binarize(a.get(), stages);
  save(a.get(), FIF_PNG, "set/a.png");
  save(as_ground_truth(result.get()).get(), FIF_PNG, "set/a_gt.png");
  save(a.get(), FIF_PNG, "plain/a.png");
  // The ground truth beside the pages is not a page; the output directory
  // inside the searched one is passed over, so a second run finds the same
  // single page.
  for (int pass = 0; pass < 2; ++pass) {
    // The ground-truth folder and the searched folder are the same here, so a_gt.png has to be
    // recognised as a truth. Taken for a page, it would add a line to the errors and a file to the
    // output.
    const run_result scored = run({"--overwrite", "--ground-truth", "set", "out", "set"});
    EXPECT_EQ(scored.status, 0) << scored.err;
    EXPECT_EQ(count_of(scored.err, "\n"), 2u) << scored.err;  // one page line and the summary
    EXPECT_EQ(mean_fm(scored.out), 100.0) << scored.out;
    // On the second pass plain/out already holds a.tif, which has the name and content of an
    // image. Only leaving out the output folder keeps the number of pages at one.
    const run_result inside = run({"--overwrite", "plain/out", "plain"});
    EXPECT_EQ(inside.status, 0) << inside.err;
    EXPECT_EQ(count_of(inside.err, "\n"), 2u) << inside.err;
  }
  EXPECT_EQ(files("out"), std::set<std::string>{"a.tif"});
  EXPECT_EQ(files("plain/out"), std::set<std::string>{"a.tif"});
}

TEST_F(Batch, TuneFindsTheBestGridPointAndBatchScoringAgrees) {
  // Ground truth made with region_size 9 and q 0.8: the grid holds that
  // point, which alone scores 100.
  const parameters made{9, -0.2, 0, 255, 0.8, 0.5, 0.8};
  // Pages of different widths and seeds, so that the best setting has to hold over several pages
  // and not for one alone.
  for (int i = 0; i < 3; ++i) {
    image page = busy_page(45 + i, 30, 10 + i);
    stage_results stages;
    image result = binarize(page.get(), stages, made);
    const std::string name = "p" + std::to_string(i);
    save(page.get(), FIF_PNG, "in/" + name + ".png");
    save(as_ground_truth(result.get()).get(), FIF_PNG, "gt/" + name + "_gt.png");
  }
  // Two region sizes, two sensitivities and two values of q, with p1 and p2 fixed, make 2 x 2 x 2
  // = 8 settings. The setting the truths were made with is one of them and not the first, so it
  // has to be found by its score.
  const run_result tuned =
      run({"--tune", "--ground-truth", "gt", "--report", "grid.csv", "--tune-region-size", "5,9",
           "--tune-sensitivity", "-0.2,0.2", "--tune-q", "0.8,1.2", "--tune-p1", "0.5", "--tune-p2",
           "0.8", "--jobs", "2", "in"});
  EXPECT_EQ(tuned.status, 0) << tuned.err;
  EXPECT_NE(tuned.out.find("Tuned on 3 pages: 8 settings (2 region_size x 2 sensitivity x 2 q x "
                           "1 p1 x 1 p2)"),
            std::string::npos)
      << tuned.out;
  EXPECT_NE(tuned.out.find("Best by mean FM: --region-size 9 --sensitivity -0.2 --q 0.8 --p1 0.5 "
                           "--p2 0.8\n  mean FM 100.00  Fps 100.00  PSNR inf  DRD 0.00\n"),
            std::string::npos)
      << tuned.out;
  for (const char* axis : {"region_size", "sensitivity", "q", "p1", "p2"})
    EXPECT_NE(tuned.out.find(std::string("\n  ") + axis + " "), std::string::npos) << axis;
  EXPECT_NE(tuned.out.find("9* 100.00"), std::string::npos) << tuned.out;
  // One header and a row for each of the 8 settings.
  EXPECT_EQ(count_of(read_file(root_ / "grid.csv"), "\n"), 9u);

  // Another grid point, scored by the batch run and by the search alike.
  const std::regex row(R"(\n5,0\.2,1\.2,0\.5,0\.8,([0-9.]+),)");
  // The row of a setting other than the best is picked, so that the comparison is between ordinary
  // scores and not between two times 100.
  std::smatch m;
  const std::string grid = read_file(root_ / "grid.csv");
  ASSERT_TRUE(std::regex_search(grid, m, row)) << grid;
  const run_result batch =
      run({"--quiet", "--ground-truth", "gt", "--region-size", "5", "--sensitivity", "0.2", "--q",
           "1.2", "--p1", "0.5", "--p2", "0.8", "out", "in"});
  EXPECT_EQ(batch.status, 0) << batch.err;
  // The batch run prints its mean with two decimals and the grid has more, so rounding alone can
  // part them by 0.005. The tolerance is just above that.
  EXPECT_NEAR(mean_fm(batch.out), std::stod(m[1]), 0.006) << batch.out;
}

TEST_F(Batch, RegionSizeLengthFollowsEachPagesResolution) {
  // Two expected sizes a page, because the assumed resolution matters only to some. 2.6 mm is 30.7
  // pixels at 300 dpi, 61.4 at 600 and 10.2 at 100, the same in both runs. 72 dpi, no tag and 4801
  // dpi are not believed, so those pages go from 31 to 61 when 600 is assumed.
  const struct {
    const char* name;
    FREE_IMAGE_FORMAT format;
    unsigned dots_per_meter;    // 0: untagged
    int pixels, pixels_at_600;  // of 2.6mm, with --assume-dpi 300 and 600
  } pages[] = {
      {"p300.png", FIF_PNG, 11811, 31, 31}, {"p600.png", FIF_PNG, 23622, 61, 61},
      {"p100.png", FIF_PNG, 3937, 10, 10},  {"p72.png", FIF_PNG, 2835, 31, 61},
      {"untagged.bmp", FIF_BMP, 0, 31, 61}, {"p4801.tif", FIF_TIFF, 189016, 31, 61},
  };
  // Pages with faint strokes, noise and shading are used because their results change with the
  // window; on plain pages different sizes could give equal files and the test would show nothing.
  for (std::size_t i = 0; i < std::size(pages); ++i) {
    image page = busy_page(70, 50, 40 + i);
    FreeImage_SetDotsPerMeterX(page.get(), pages[i].dots_per_meter);
    FreeImage_SetDotsPerMeterY(page.get(), pages[i].dots_per_meter);
    save(page.get(), pages[i].format, fs::path("in") / pages[i].name);
  }
  const run_result at300 = run({"--region-size", "2.6mm", "--log", "l.jsonl", "out", "in"});
  const run_result at600 = run({"--region-size=2.6mm", "--assume-dpi", "600", "out600", "in"});
  ASSERT_EQ(at300.status, 0) << at300.err;
  ASSERT_EQ(at600.status, 0) << at600.err;
  // The same pages once more with the window given in pixels. These runs are the reference: a
  // length must give the very file that the matching number of pixels gives.
  for (const char* pixels : {"10", "31", "61"})
    ASSERT_EQ(run({"--quiet", "--region-size", pixels, std::string("px") + pixels, "in"}).status,
              0);
  // The three sizes give three results: the comparisons below can tell them.
  EXPECT_NE(read_file(root_ / "px31/p300.tif"), read_file(root_ / "px61/p300.tif"));
  EXPECT_NE(read_file(root_ / "px31/p300.tif"), read_file(root_ / "px10/p300.tif"));
  const std::string log = read_file(root_ / "l.jsonl");
  for (const auto& page : pages) {
    SCOPED_TRACE(page.name);
    const std::string output = fs::path(page.name).replace_extension(".tif").string();
    // Whole files are compared byte by byte, so the resolution stored in them has to agree as well
    // as the pixels.
    for (const auto& [folder, pixels] :
         {std::pair<std::string, int>{"out", page.pixels}, {"out600", page.pixels_at_600}})
      EXPECT_EQ(read_file(root_ / folder / output),
                read_file(root_ / ("px" + std::to_string(pixels)) / output))
          << folder;
    EXPECT_NE(log.find("\"output\":\"out/" + output + "\""), std::string::npos);
  }
  // The log holds both the pixels used on a page and the length they came from. Only p600.png
  // gives 61 in this run.
  EXPECT_NE(log.find("\"parameters\":{\"region_size\":61,\"region_size_length\":\"2.6mm\","
                     "\"sensitivity\":0.6,"),
            std::string::npos)
      << log;
  EXPECT_EQ(count_of(log, "\"region_size_length\":\"2.6mm\""), std::size(pages));
  // The name and the note on the window are looked for apart, since they are separate entries in
  // this list and what stands between them in a line is not compared.
  for (const char* line :
       {"\"in/p600.png\": ", ", region_size 61 (2.6mm at 600 dpi)\n",
        "\"in/p100.png\": ", ", region_size 10 (2.6mm at 100 dpi)\n", "\"in/p72.png\": ",
        ", region_size 31 (2.6mm, 72 dpi taken as 300 (--assume-dpi))\n", "\"in/untagged.bmp\": ",
        ", region_size 31 (2.6mm, no resolution taken as 300 (--assume-dpi))\n"})
    EXPECT_NE(at300.err.find(line), std::string::npos) << line << "\n" << at300.err;
  // 189016 dots per metre are 4801 dpi, just above the highest resolution that is believed, so
  // even a page with a tag is taken at the assumed value.
  EXPECT_NE(at600.err.find(", region_size 61 (2.6mm, 4801 dpi taken as 600 (--assume-dpi))\n"),
            std::string::npos)
      << at600.err;

  // A bad length or resolution is a wrong command line.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--region-size", "2.6"}, {"--assume-dpi", "72dpi"}}) {
    std::vector<std::string> all = args;
    all.insert(all.end(), {"bad", "in"});
    const run_result r = run(all);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_EQ(r.err.rfind("tovri_batch: " + args[0], 0), 0u) << r.err;
    EXPECT_FALSE(fs::exists(root_ / "bad"));
  }
}

TEST_F(Batch, TuneInLengthsFindsOneBestPointOverResolutions) {
  // One page at 300 dpi and a copy at 600, each with a ground truth made with
  // 0.5mm in its own pixels: 6 and 12.
  image small = busy_page(40, 30, 7);
  // Doubling with a box filter turns each pixel into a block of two by two, so the copy shows the
  // same page at twice the resolution.
  image large(FreeImage_Rescale(small.get(), 80, 60, FILTER_BOX));
  const struct {
    FIBITMAP* page;
    unsigned dots_per_meter;
    std::int32_t pixels;
    const char* name;
  } copies[] = {{small.get(), 11811, 6, "p300"}, {large.get(), 23622, 12, "p600"}};
  for (const auto& c : copies) {
    FreeImage_SetDotsPerMeterX(c.page, c.dots_per_meter);
    FreeImage_SetDotsPerMeterY(c.page, c.dots_per_meter);
    // The typical parameters match the fixed axes used below, so the region size is the one thing
    // left to find.
    parameters made = typical_parameters();
    made.region_size = c.pixels;
    stage_results stages;
    save(c.page, FIF_PNG, std::string("in/") + c.name + ".png");
    save(as_ground_truth(binarize(c.page, stages, made).get()).get(), FIF_PNG,
         std::string("gt/") + c.name + "_gt.png");
  }
  const std::vector<std::string> fixed = {"--tune-sensitivity", "-0.2", "--tune-q",  "1.0",
                                          "--tune-p1",          "0.5",  "--tune-p2", "0.8"};
  // Adds what all three searches share, so that a call names only how the region size is given.
  // The inputs come last, and no output folder is named since a search writes no pages.
  auto tune = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"--tune", "--ground-truth", "gt"});
    args.insert(args.end(), fixed.begin(), fixed.end());
    args.push_back("in");
    return run(args);
  };
  const run_result lengths =
      tune({"--report", "grid.csv", "--tune-region-size", "0.25mm,0.5mm,1mm"});
  EXPECT_EQ(lengths.status, 0) << lengths.err;
  EXPECT_NE(lengths.out.find("Best by mean FM: --region-size 0.5mm --sensitivity -0.2 --q 1 "
                             "--p1 0.5 --p2 0.8\n  mean FM 100.00 "),
            std::string::npos)
      << lengths.out;
  EXPECT_NE(lengths.out.find("  region_size  spread "), std::string::npos) << lengths.out;
  // The star marks the best value within its axis, and the values stand in the order given, as
  // lengths and not as pixels.
  EXPECT_NE(lengths.out.find("0.5mm* 100.00  1mm:"), std::string::npos) << lengths.out;
  EXPECT_NE(read_file(root_ / "grid.csv").find("\n0.5mm,-0.2,1,0.5,0.8,100.0000,"),
            std::string::npos);
  EXPECT_NE(lengths.err.find("\"in/p600.png\" at region_size 12 (0.5mm at 600 dpi), sensitivity"),
            std::string::npos)
      << lengths.err;
  // --region-size alone: the one length searched.
  const run_result one = tune({"--region-size", "0.5mm"});
  EXPECT_EQ(one.status, 0) << one.err;
  EXPECT_NE(one.out.find("Tuned on 2 pages: 1 settings (1 region_size x "), std::string::npos)
      << one.out;
  EXPECT_NE(one.out.find("--region-size 0.5mm --sensitivity -0.2 --q 1 --p1 0.5 --p2 0.8\n"
                         "  mean FM 100.00 "),
            std::string::npos)
      << one.out;
  // In pixels no one setting fits both resolutions.
  const run_result pixels = tune({"--quiet", "--tune-region-size", "6,12"});
  EXPECT_EQ(pixels.status, 0) << pixels.err;
  // 6 pixels suit the page at 300 dpi and 12 the one at 600, so either choice is wrong for one of
  // the two pages and the mean stays below 100. The length above reached 100 on both.
  EXPECT_LT(mean_fm(pixels.out), 99.9) << pixels.out;
}

TEST_F(Batch, ProgressBarOnATerminal) {
  for (int i = 0; i < 3; ++i) {
    image page = test_page(40, 30, i);
    save(page.get(), FIF_PNG, "in/p" + std::to_string(i) + ".png");
  }
  // A page of doubles cannot be binarized, which puts a failure on the screen beside the three
  // successes.
  image doubles(FreeImage_ConvertToType(test_page(20, 20, 9).get(), FIT_DOUBLE));
  save(doubles.get(), FIF_TIFF, "in/doubles.tif");
  // Standard error on a pseudo-terminal; standard output to a file.
  const fs::path out = root_ / "stdout";
  int terminal = -1;
  // The child starts with all three standard streams on the new terminal. Its standard output is
  // then sent to a file, so what the test reads from the terminal is standard error, the stream
  // that decides whether a bar is drawn.
  const pid_t child = forkpty(&terminal, nullptr, nullptr, nullptr);
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // _exit leaves without running the test process's own cleanup in the forked copy. 127 is also
    // what a shell gives when a command cannot be started, so the check for status 1 below cannot
    // pass by mistake.
    if (o < 0 || chdir(root_.c_str()) != 0) _exit(127);
    dup2(o, 1);
    execl(TOVRI_BATCH_PATH, TOVRI_BATCH_PATH, "out", "in", static_cast<char*>(nullptr));
    _exit(127);
  }
  std::string screen;
  char buffer[4096];
  // The terminal is read to its end before the child is waited for. Its buffer is small, and a
  // child blocked on a full one would never exit. On Linux the read fails once the child has
  // closed its side, which ends the loop like an end of file.
  for (ssize_t n; (n = read(terminal, buffer, sizeof buffer)) > 0;) screen.append(buffer, n);
  int status = 0;
  waitpid(child, &status, 0);
  close(terminal);
  EXPECT_EQ(WEXITSTATUS(status), 1);
  // A carriage return followed by the erase-line sequence lets the bar be drawn again on the same
  // line.
  EXPECT_NE(screen.find("\r\033[K["), std::string::npos) << screen;
  EXPECT_NE(screen.find("4/4 pages"), std::string::npos) << screen;
  EXPECT_NE(screen.find("pages/s"), std::string::npos) << screen;
  EXPECT_NE(screen.find("left"), std::string::npos) << screen;
  EXPECT_NE(screen.find("1 failed"), std::string::npos) << screen;
  EXPECT_EQ(count_of(screen, "] \"in/p"), 0u) << screen;  // successes: only the bar
  EXPECT_NE(screen.find("\"in/doubles.tif\": failed: unsupported"), std::string::npos) << screen;
  EXPECT_NE(screen.find("3 pages done, 1 failed"), std::string::npos) << screen;
}

TEST_F(Batch, FailedSaveFailsOnlyItsPage) {
  image a = test_page(21, 17, 3), b = test_page(23, 19, 4);
  save(a.get(), FIF_PNG, "in/a.png");
  save(b.get(), FIF_PNG, "in/b.png");
  fs::create_directories(root_ / "out/a.tif");  // the name is taken by a directory
  // With --overwrite an existing name does not stop the page early, so the tool really tries to
  // write and meets the directory. That takes the test to the failure of the save itself.
  const run_result r = run({"--quiet", "--overwrite", "out", "in"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("tovri_batch: \"in/a.png\": cannot write \"out/a.tif\": Is a directory\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(count_of(r.err, "cannot write"), 1u) << r.err;
  EXPECT_EQ(files("out"), std::set<std::string>{"b.tif"});
}

TEST_F(Batch, PageOfAMultiPageTiffTooLargeForMemoryIsRefusedAlone) {
  // The middle page's header claims 10^12 pixels; its neighbours are real.
  image first = test_page(16, 8, 1), last = test_page(12, 10, 2);
  // FreeImage numbers its rows from the bottom, so the loop runs from the highest row down to 0 to
  // give the order the TIFF needs.
  const auto pixels = [](FIBITMAP* page) {  // TIFF rows run top down
    std::string bytes;
    for (int s = static_cast<int>(FreeImage_GetHeight(page)) - 1; s >= 0; --s)
      for (unsigned x = 0; x < FreeImage_GetWidth(page); ++x)
        bytes += static_cast<char>(gray_at(page, s, x));
    return bytes;
  };
  fs::create_directories(root_ / "in");
  // The middle page has 64 bytes of data for a claimed 1000000 x 1000000. It has to be refused
  // from its size, before memory for it is asked for, and reading has to go on with the page after
  // it.
  cli::write_file(root_ / "in/m.tif",
                  cli::tiff_directory_first({{16, 8, pixels(first.get())},
                                             {1000000, 1000000, std::string(64, '\x80')},
                                             {12, 10, pixels(last.get())}}));
  const run_result r = run({"--log", "log.jsonl", "out", "in/m.tif"});
  // No retry can give it more than all the memory there is: the page failed.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(count_of(read_file(root_ / "log.jsonl"), "\"error_class\":\"data\""), 1u);
  // The third page keeps its number. The gap at 2 shows which page is lacking, and a name means
  // the same page whether or not its neighbours failed.
  EXPECT_EQ(files("out"), (std::set<std::string>{"m-p1.tif", "m-p3.tif"}));
  EXPECT_TRUE(std::regex_search(
      r.err, std::regex("tovri_batch: \"in/m\\.tif\" page 2: too large to binarize on this "
                        "machine \\(1000000 x 1000000 pixels need about 2\\.2 TiB, more than "
                        "the [0-9.]+ [GT]iB of memory this process can ever have\\)\n")))
      << r.err;
  EXPECT_NE(r.err.find("\n2 pages done, 1 failed"), std::string::npos) << r.err;
  // The pages that fit are the stages' results, as for separate files.
  stage_results stages;
  image result = binarize(last.get(), stages);
  // The page after the bad one is compared with its own source, which shows that it was not
  // mistaken for another or read from the wrong place.
  EXPECT_EQ(mask_values(load("out/m-p3.tif").get()), mask_values(result.get()));
}

// A GIF's logical screen says nothing of its frame's size. Its 3000 x 3000
// frame, converted from 1 bit, needs 22 to 24 MiB; a budget that cannot hold
// it refuses it by that size, one that can lets it through.
TEST_F(Batch, PageLargerThanItsHeaderSaidIsAdmittedByItsRealSize) {
  fs::create_directories(root_ / "in");
  // The file announces 19 x 13 and holds a frame of 3000 x 3000. A check of the need by the
  // announced size alone would let it through under any of the budgets here.
  cli::write_file(root_ / "in/lie.gif", gif_frame_beyond_screen(19, 13, 3000, 3000, 1));
  save(test_page(16, 8, 1).get(), FIF_PNG, "in/a.png");

  run_result r = run({"--max-memory", "20M", "out", "in"});
  EXPECT_EQ(r.status, 75);  // the machine's memory, not the page, failed
  // The small page is done even though the other one cannot fit, so the refusal gives back
  // whatever was set aside for it.
  EXPECT_EQ(files("out"), std::set<std::string>{"a.tif"});
  EXPECT_TRUE(std::regex_search(
      r.err, std::regex("tovri_batch: \"in/lie\\.gif\": not enough memory to binarize it \\(3000 x "
                        "3000 pixels need about 2[1-4](\\.[0-9])? MiB, 20 MiB are "
                        "available\\)\n")))
      << r.err;
  EXPECT_NE(r.err.find("\n1 page done, 1 failed"), std::string::npos) << r.err;

  r = run({"--max-memory", "40M", "out2", "in"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(files("out2"), (std::set<std::string>{"a.tif", "lie.tif"}));
  const image result = load("out2/lie.tif");
  ASSERT_TRUE(result);
  // The output has the size of the frame and not of the announced screen.
  EXPECT_EQ(FreeImage_GetWidth(result.get()), 3000u);
  EXPECT_EQ(FreeImage_GetHeight(result.get()), 3000u);
}

TEST_F(Batch, ReportThatCannotBeWrittenSaysWhyAndLeavesNoPartialFile) {
  // Long names make long rows: the report outgrows a file-size limit that
  // every page's output fits under.
  const std::string stem(120, 'p');
  // Each path in the report is 128 characters long: "in/", 120 letters, a digit and ".png". Eight
  // of them take 1024 bytes, and with the scores the report passes the limit of 1200, while the
  // 1-bit outputs of 20 x 16 pixels stay well below it.
  for (int i = 0; i < 8; ++i) {
    image page = test_page(20, 16, i);
    stage_results stages;
    image result = binarize(page.get(), stages);
    const std::string name = stem + std::to_string(i);
    save(page.get(), FIF_PNG, "in/" + name + ".png");
    save(as_ground_truth(result.get()).get(), FIF_PNG, "gt/" + name + "_gt.png");
  }
  fs::create_directories(root_ / "reports");
  cli::write_file(root_ / "reports/old.csv", "older report");

  const run_result full =
      run({"--quiet", "--overwrite", "--ground-truth", "gt", "--report", "reports/old.csv", "out",
           "in"},
          {RLIMIT_FSIZE, 1200});
  // These two checks make sure the limit hit the report and nothing else. A page that failed to
  // save would give a similar exit status for a different reason.
  ASSERT_EQ(files("out").size(), 8u) << full.err;
  for (const std::string& name : files("out"))
    ASSERT_LT(fs::file_size(root_ / "out" / name), 1200u);
  EXPECT_EQ(full.status, 75);  // a full disk: a retry may succeed
  EXPECT_EQ(full.err, "tovri_batch: cannot write the report \"reports/old.csv\": File too large\n");
  EXPECT_EQ(cli::read_file(root_ / "reports/old.csv"), "older report");  // left whole
  EXPECT_EQ(files("reports"), std::set<std::string>{"old.csv"});         // no temporary left

  const run_result missing = run(
      {"--quiet", "--overwrite", "--ground-truth", "gt", "--report", "nowhere/r.csv", "out", "in"});
  // A folder that does not exist will not appear by trying again, so this is an ordinary failure,
  // 1 and not 75.
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err,
            "tovri_batch: cannot write the report \"nowhere/r.csv\": No such file or directory\n");

  // Root is not held back by permission bits, so the refusal can be seen only by a run as another
  // user, and changing to that user needs root in turn.
  if (geteuid() != 0 || !fs::exists("/usr/bin/setpriv"))
    GTEST_SKIP() << "needs root and setpriv to run the tool as an unprivileged user";
  // A folder the user may not write to, the rest of the tree open to it.
  fs::permissions(root_, fs::perms::all);
  // The unprivileged run has to read the pages and truths and replace the outputs made by root
  // above. Whatever it is refused has to be the report.
  for (const char* dir : {"in", "gt", "out"})
    for (const auto& entry : fs::recursive_directory_iterator(root_ / dir))
      fs::permissions(entry.path(), fs::perms::all);
  fs::permissions(root_ / "in", fs::perms::all);
  fs::permissions(root_ / "gt", fs::perms::all);
  fs::permissions(root_ / "out", fs::perms::all);
  // The owner may write and others may only read and enter. A new file cannot be made here by the
  // other user, whatever the permissions of old.csv itself.
  fs::permissions(root_ / "reports", fs::perms::owner_all | fs::perms::group_read |
                                         fs::perms::group_exec | fs::perms::others_read |
                                         fs::perms::others_exec);
  const run_result closed = run_process(
      "/usr/bin/setpriv",
      {"--reuid=65534", "--regid=65534", "--clear-groups", TOVRI_BATCH_PATH, "--quiet",
       "--overwrite", "--ground-truth", "gt", "--report", "reports/old.csv", "out", "in"},
      root_, "/tmp/" + root_.filename().string() + ".out",
      "/tmp/" + root_.filename().string() + ".err");
  fs::remove("/tmp/" + root_.filename().string() + ".out");
  fs::remove("/tmp/" + root_.filename().string() + ".err");
  // setpriv gives 127 when the program cannot be found or reached, which says something about
  // where the tool was built and nothing about the report.
  if (closed.status == 127) GTEST_SKIP() << "the tool's folder is not open to an unprivileged user";
  EXPECT_EQ(closed.status, 1) << closed.err;
  EXPECT_EQ(closed.err,
            "tovri_batch: cannot write the report \"reports/old.csv\": Permission denied\n");
  EXPECT_EQ(cli::read_file(root_ / "reports/old.csv"), "older report");
  EXPECT_EQ(files("reports"), std::set<std::string>{"old.csv"});
}

namespace {

// Starts tovri_batch in `directory` without waiting; standard output and error
// go to the files given.
pid_t start_batch(const std::vector<std::string>& args, const fs::path& directory,
                  const fs::path& out, const fs::path& err) {
  // The arguments are copied behind the path of the executable, which becomes argv[0]. Unlike run,
  // this returns as soon as the child exists, so a test can signal it or start a second one. The
  // caller has to wait for the child it gets back.
  std::vector<std::string> all = {TOVRI_BATCH_PATH};
  all.insert(all.end(), args.begin(), args.end());
  const pid_t child = fork();
  if (child == 0) {
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    // execv has no count and finds the end of the arguments by this null pointer.
    argv.push_back(nullptr);
    const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // If a stream cannot be opened or the folder cannot be entered the child ends with 127, a
    // status that none of the tests expects from the tool.
    if (o < 0 || e < 0 || chdir(directory.c_str()) != 0) _exit(127);
    dup2(o, 1);
    dup2(e, 2);
    execv(argv[0], argv.data());
    _exit(127);
  }
  return child;
}

}  // namespace

TEST_F(Batch, ConcurrentRunsIntoOneFolderNeverReplaceEachOthersPages) {
  // Both runs take the pages in the same order, so they reach each page at
  // about the same time: each page's output must be made by exactly one of
  // them, and the other must fail that page.
  constexpr int pages = 120;
  for (int i = 0; i < pages; ++i) {
    image page = test_page(24, 16, i);
    // Counting from 1000 gives all names the same length, so sorting by name and by number agree
    // and both runs go through the pages in one order.
    save(page.get(), FIF_BMP, "in/p" + std::to_string(1000 + i) + ".bmp");
  }
  const pid_t first =
      start_batch({"--quiet", "--jobs", "2", "out", "in"}, root_, root_ / "out1", root_ / "err1");
  const pid_t second =
      start_batch({"--quiet", "--jobs", "2", "out", "in"}, root_, root_ / "out2", root_ / "err2");
  int status1 = 0, status2 = 0;
  // Both children have ended before anything is read, so the errors and the folder no longer
  // change.
  waitpid(first, &status1, 0);
  waitpid(second, &status2, 0);
  const std::string err = read_file(root_ / "err1") + read_file(root_ / "err2");
  // Every page failed exactly once, with "already exists"; nothing else failed.
  EXPECT_EQ(count_of(err, " already exists (--overwrite replaces it)\n"), std::size_t{pages})
      << err;
  // Each page is done by one run and refused by the other, so the 120 pages give 120 lines over
  // both runs together. Counting all line breaks as well as the expected message shows that there
  // was no other complaint.
  EXPECT_EQ(count_of(err, "\n"), std::size_t{pages}) << err;
  EXPECT_EQ(files("out").size(), std::size_t{pages});
  // Neither run leaves a file whose name begins with .tmp.
  for (const std::string& name : files("out")) EXPECT_NE(name.find(".tmp"), 0u) << name;
}

TEST_F(Batch, ConcurrentResumedRunsLogEachPageOnceAsWritten) {
  // As above, but resuming: a page the other run wrote meanwhile is skipped.
  constexpr int pages = 120;
  for (int i = 0; i < pages; ++i) {
    image page = test_page(24, 16, i);
    save(page.get(), FIF_BMP, "in/p" + std::to_string(1000 + i) + ".bmp");
  }
  // Both runs are given the same log file and add to it at the same time, so whole records from
  // two processes have to end up side by side in it.
  const std::vector<std::string> args = {"--quiet", "--jobs",    "2",   "--skip-existing",
                                         "--log",   "log.jsonl", "out", "in"};
  const pid_t first = start_batch(args, root_, root_ / "out1", root_ / "err1");
  const pid_t second = start_batch(args, root_, root_ / "out2", root_ / "err2");
  int status1 = 0, status2 = 0;
  waitpid(first, &status1, 0);
  waitpid(second, &status2, 0);
  // With --skip-existing a page the other run has finished is no failure, even if it appeared
  // after this run had started, so both succeed.
  EXPECT_EQ(status1, 0);
  EXPECT_EQ(status2, 0);
  const std::string log = read_file(root_ / "log.jsonl");
  // For each page the log has one "ok" from the run that wrote it and one "skipped" from the
  // other. Two "ok" for one page would mean that one run replaced the other's file.
  EXPECT_EQ(count_of(log, "\"status\":\"ok\""), std::size_t{pages}) << log;
  EXPECT_EQ(count_of(log, "\"status\":\"skipped\""), std::size_t{pages}) << log;
  EXPECT_EQ(files("out").size(), std::size_t{pages});
}

TEST_F(Batch, NamesAreShownSafelyAndQuotedInTheReport) {
  // A name that would clear the screen and print a red line, with a newline
  // and a carriage return in it, and a name of bytes that are not UTF-8.
  const std::string hostile = "\x1b[2J\x1b[31mALL PAGES OK\nnext\r.png";
  fs::create_directories(root_ / "in");
  cli::write_file(root_ / "in" / hostile, "not an image at all");
  // The bytes ff and fe never occur in UTF-8, so this name cannot be shown as text.
  cli::write_file(root_ / "in/\xff\xfe.png", "not an image either");
  image page = test_page(20, 16, 1);
  save(page.get(), FIF_PNG, "in/good.png");
  stage_results stages;
  save(as_ground_truth(binarize(page.get(), stages).get()).get(), FIF_PNG, "gt/good_gt.png");
  const run_result r = run({"--ground-truth", "gt", "--report", "r.csv", "out", "in"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find('\r'), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find('\xff'), std::string::npos) << r.err;
  // Three page lines, two failure lines and the summary: no line was split.
  EXPECT_EQ(count_of(r.err, "\n"), 6u) << r.err;
  // Each control character is written as \x and two digits, so the name stays on one line and can
  // still be told from others.
  EXPECT_NE(r.err.find("\"in/\\x1b[2J\\x1b[31mALL PAGES OK\\x0anext\\x0d.png\": cannot be read"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("\"in/\\xff\\xfe.png\""), std::string::npos) << r.err;
  // The report keeps the bytes, each field quoted as RFC 4180 asks.
  const std::string report = read_file(root_ / "r.csv");
  // The report is data and not a display: the field holds the real bytes, line break included. It
  // has to be in quotation marks, or the row would end in the middle of the name.
  EXPECT_NE(report.find("\n\"in/" + hostile + "\",1,"), std::string::npos) << report;
}

TEST_F(Batch, LongestNamesWork) {
  // The output name is as long as a name may be; the temporary must fit too.
  const long name_max = pathconf(root_.c_str(), _PC_NAME_MAX);
  // Four characters are kept for the extension, which is as long for .png as for .tif. Where names
  // may have 255 bytes the stem has 251, so a temporary name made by adding anything to the
  // output's name would be too long.
  const std::string stem(static_cast<std::size_t>(name_max) - 4, 'p');
  image page = test_page(20, 16, 3);
  save(page.get(), FIF_PNG, "in/" + stem + ".png");
  const run_result r = run({"--quiet", "out", "in"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(files("out"), std::set<std::string>{stem + ".tif"});
}

TEST_F(Batch, InputsAreNeverReplaced) {
  image page = test_page(24, 16, 4);
  save(page.get(), FIF_TIFF, "scan.tif");
  save(page.get(), FIF_TIFF, "in/p.tif");
  save(page.get(), FIF_TIFF, "in/q.tif");
  save(page.get(), FIF_PNG, "in/r.png");
  // The bytes are kept from before the runs. Comparing them, and not only asking whether the files
  // exist, shows a replacement even by a file of the same name and size.
  const std::string scan = read_file(root_ / "scan.tif"), p = read_file(root_ / "in/p.tif"),
                    q = read_file(root_ / "in/q.tif");
  // The output name of a page given in the output folder is its own name.
  run_result r = run({"--quiet", "--overwrite", ".", "scan.tif"});
  // --overwrite gives leave to replace earlier outputs but not the inputs of the run itself.
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("\"./scan.tif\" is an input of this run and is never written over"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(read_file(root_ / "scan.tif"), scan);
  // Output folder = input folder: its files are outputs, never pages.
  r = run({"--quiet", "--overwrite", "in", "in"});
  // When both folders are the same nothing is searched, so the run fails with a reason instead of
  // ending well with no pages.
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("\"in\": is the output folder or lies inside it"), std::string::npos)
      << r.err;
  EXPECT_EQ(read_file(root_ / "in/p.tif"), p);
  // A symbolic link and a hard link at output names, to inputs.
  fs::create_directories(root_ / "out");
  fs::create_symlink(root_ / "in/p.tif", root_ / "out/p.tif");
  // A hard link has a name of its own and is the same file as in/q.tif. A comparison of paths
  // cannot see that, so the files themselves have to be compared.
  fs::create_hard_link(root_ / "in/q.tif", root_ / "out/q.tif");
  r = run({"--quiet", "--overwrite", "out", "in"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("\"out/p.tif\" is an input of this run"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("\"out/q.tif\" is an input of this run"), std::string::npos) << r.err;
  EXPECT_EQ(read_file(root_ / "in/p.tif"), p);
  EXPECT_EQ(read_file(root_ / "in/q.tif"), q);
  // The link is still a link, so it was neither written through, which would have destroyed the
  // input, nor replaced by a new file.
  EXPECT_TRUE(fs::is_symlink(root_ / "out/p.tif"));
  EXPECT_TRUE(fs::is_regular_file(root_ / "out/r.tif"));  // the other page went on
}

TEST_F(Batch, EveryNameAPageWritesIsInTheClashCheck) {
  image a = test_page(24, 16, 1), rough = test_page(22, 14, 2);
  // With intermediate files kept, a.png writes a.rough.tif as well, and that is the very name of
  // the main output of a.rough.png. Comparing main outputs alone would miss the clash.
  save(a.get(), FIF_PNG, "in/a.png");
  save(rough.get(), FIF_PNG, "in/a.rough.png");
  const run_result r = run({"--quiet", "--keep-intermediate", "out", "in"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("\"in/a.rough.png\": its output name \"a.rough.tif\" is already that of "
                       "\"in/a.png\""),
            std::string::npos)
      << r.err;
  EXPECT_EQ(files("out"), (std::set<std::string>{"a.tif", "a.rough.tif", "a.background.tif"}));
  stage_results stages;
  binarize(a.get(), stages);
  // The name was given to the earlier page, and its content has to be the rough mask of a.png and
  // not the result of the other page.
  EXPECT_EQ(mask_values(load("out/a.rough.tif").get()), mask_values(stages.rough_mask.get()));
  // Nor may a page write the report.
  const run_result report = run({"--quiet", "--overwrite", "--ground-truth", "in", "--report",
                                 "out/a.tif", "out", "in/a.png"});
  // The report's name counts as taken before the pages get theirs, so the page loses the clash and
  // the report does not end up on top of an image.
  EXPECT_NE(report.err.find("its output name \"a.tif\" is already that of the report"),
            std::string::npos)
      << report.err;
}

TEST_F(Batch, GroundTruthIsNeverTheOutput) {
  image page = test_page(24, 16, 1);
  save(page.get(), FIF_PNG, "in/a.png");
  // The folders exist, so that the refusals below are about how the two lie to each other and not
  // about a missing folder.
  fs::create_directories(root_ / "out/gt");
  fs::create_directories(root_ / "gt/out");
  // Same folder, truth inside the output, output inside the truth, and the same folder in another
  // spelling. In each of them results could be read back as their own truth.
  for (const auto& [truth, output] : std::vector<std::pair<std::string, std::string>>{
           {"out", "out"}, {"out/gt", "out"}, {"gt", "gt/out"}, {"./out/", "out"}}) {
    SCOPED_TRACE(truth + " " + output);
    const run_result r = run({"--ground-truth", truth, output, "in"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("is the output folder, or lies inside or around it"), std::string::npos)
        << r.err;
    EXPECT_EQ(r.out, "");
  }
  // Only files are counted, so the folder out/gt made above does not matter.
  EXPECT_TRUE(files("out").empty());
}

TEST_F(Batch, GroundTruthThatCannotBeRightIsNotScoredSilently) {
  image page = test_page(40, 30, 3);
  stage_results stages;
  image result = binarize(page.get(), stages);
  image truth = as_ground_truth(result.get());
  // One page under three names, so that its result is the same each time and any difference in the
  // messages comes from the truth.
  save(page.get(), FIF_PNG, "in/grey.png");
  save(page.get(), FIF_PNG, "in/inverted.png");
  save(page.get(), FIF_PNG, "in/good.png");
  // Ink stored as dark grey, ink and paper swapped, and a good one.
  image grey(FreeImage_Clone(truth.get())), inverted(FreeImage_Clone(truth.get()));
  // Both copies are changed in place, pixel by pixel. In the grey one ink moves from 0 to 30 and
  // paper stays; in the inverted one 0 and 255 change places.
  for (int s = 0; s < 30; ++s)
    for (int x = 0; x < 40; ++x) {
      BYTE& g = FreeImage_GetScanLine(grey.get(), s)[x];
      g = g == 0 ? 30 : g;
      BYTE& v = FreeImage_GetScanLine(inverted.get(), s)[x];
      v = 255 - v;
    }
  save(grey.get(), FIF_PNG, "gt/grey_gt.png");
  save(inverted.get(), FIF_PNG, "gt/inverted_gt.png");
  save(truth.get(), FIF_PNG, "gt/good_gt.png");
  const run_result r = run({"--quiet", "--ground-truth", "gt", "out", "in"});
  EXPECT_EQ(r.status, 0) << r.err;  // scored, with warnings
  EXPECT_NE(r.err.find("\"in/grey.png\": warning: ground truth \"gt/grey_gt.png\" has no pixel "
                       "at 0 (ink) but "),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("\"in/inverted.png\": warning: ground truth \"gt/inverted_gt.png\""),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("is it inverted?"), std::string::npos) << r.err;
  // The good truth causes no message, so the warnings are not simply given for every page.
  EXPECT_EQ(r.err.find("\"in/good.png\""), std::string::npos) << r.err;

  // A mistyped ground-truth folder scores nothing: no means, and a failure.
  const run_result none = run({"--quiet", "--overwrite", "--ground-truth", "gtt", "out", "in"});
  // Not a single page could be scored, which is a failure of the run although each output may be
  // written. Without means on standard output, a script cannot take an empty result for a score.
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.out, "");
  EXPECT_NE(none.err.find("no page was scored against the ground truth in \"gtt\""),
            std::string::npos)
      << none.err;
}

TEST_F(Batch, NothingIsPassedOverWithoutAWord) {
  image page = test_page(24, 16, 5);
  save(page.get(), FIF_PNG, "in/a.png");
  save(page.get(), FIF_PNG, "elsewhere/linked.png");
  fs::create_directory_symlink(root_ / "elsewhere", root_ / "in/folder");
  // The link is made through in/folder, so it lies in "elsewhere" and leads back to "in". A search
  // that follows links has to notice that it has been there, or it would go round for ever.
  fs::create_directory_symlink(root_ / "in", root_ / "in/folder/loop");  // a loop
  fs::create_symlink(root_ / "missing.png", root_ / "in/ghost.png");
  fs::create_symlink(root_ / "missing.txt", root_ / "in/ghost.txt");  // not named like an image
  // A second name for the same file. It is one page and gets one output, like the other spellings
  // of a.png on the command line below.
  fs::create_hard_link(root_ / "in/a.png", root_ / "in/hard.png");
  ASSERT_EQ(mkfifo((root_ / "in/pipe.png").c_str(), 0644), 0);
  std::ofstream(root_ / "in/notes.txt") << "a note, not a page";
  // a.png is also named itself, and through the link: it is one page.
  const run_result r = run({"--quiet", "out", "in", "in/a.png", "in/./a.png"});
  EXPECT_EQ(r.status, 1);
  // The page behind the linked folder is found and named by the way that leads to it. Neither
  // hard.tif nor anything from the loop may appear.
  EXPECT_EQ(files("out"), (std::set<std::string>{"a.tif", "folder/linked.tif"}));
  EXPECT_NE(r.err.find("\"in/ghost.png\": is a symbolic link to a missing file"), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("\"in/pipe.png\": is a FIFO"), std::string::npos) << r.err;
  // Only the two things that look like pages and cannot be read are reported. notes.txt and
  // ghost.txt are not named like images and cost no line, and neither do the repeated names.
  EXPECT_EQ(count_of(r.err, "\n"), 2u) << r.err;

  if (geteuid() != 0 || !fs::exists("/usr/bin/setpriv"))
    GTEST_SKIP() << "needs root and setpriv to run the tool as an unprivileged user";
  fs::remove(root_ / "in/ghost.png");
  fs::remove(root_ / "in/pipe.png");
  save(page.get(), FIF_PNG, "in/closed/b.png");
  save(page.get(), FIF_PNG, "in/unreadable.png");
  std::ofstream(root_ / "in/unreadable.dat") << "whatever it is";
  fs::permissions(root_, fs::perms::all);
  // Setting permissions follows a link to its target, and ghost.txt has none, which would throw.
  // So links are left out.
  for (const auto& entry : fs::recursive_directory_iterator(root_))
    if (!entry.is_symlink()) fs::permissions(entry.path(), fs::perms::all);
  fs::permissions(root_ / "in/closed", fs::perms::none);
  // Write permission for the owner alone: the name can be seen in its folder by the other user and
  // the content cannot be read.
  fs::permissions(root_ / "in/unreadable.png", fs::perms::owner_write);
  fs::permissions(root_ / "in/unreadable.dat", fs::perms::owner_write);
  fs::remove_all(root_ / "out");
  const std::string name = root_.filename().string();
  const run_result closed = run_process("/usr/bin/setpriv",
                                        {"--reuid=65534", "--regid=65534", "--clear-groups",
                                         TOVRI_BATCH_PATH, "--quiet", "out", "in"},
                                        root_, "/tmp/" + name + ".out", "/tmp/" + name + ".err");
  fs::remove("/tmp/" + name + ".out");
  fs::remove("/tmp/" + name + ".err");
  fs::permissions(root_ / "in/closed", fs::perms::all);
  if (closed.status == 127) GTEST_SKIP() << "the tool's folder is not open to an unprivileged user";
  EXPECT_EQ(closed.status, 1);
  EXPECT_NE(closed.err.find("\"in/closed\": cannot be searched: Permission denied"),
            std::string::npos)
      << closed.err;
  EXPECT_NE(closed.err.find("\"in/unreadable.png\": cannot be read: Permission denied"),
            std::string::npos)
      << closed.err;
  // The extension does not say whether this is an image, and its content cannot be looked at to
  // find out, so it is reported instead of being passed over like a text file.
  EXPECT_NE(closed.err.find("\"in/unreadable.dat\": Permission denied"), std::string::npos)
      << closed.err;
}

TEST_F(Batch, TruncatedMultiPageTiffKeepsThePagesThatRead) {
  // `pages` owns the images and `handles` borrows them for save_multipage. Moving an image when
  // the vector grows does not move the bitmap it owns, so the handles stay good.
  std::vector<image> pages;
  std::vector<FIBITMAP*> handles;
  for (int i = 0; i < 40; ++i) {
    pages.push_back(test_page(32, 24, i));
    handles.push_back(pages.back().get());
  }
  fs::create_directories(root_ / "in");
  save_multipage(handles, "in/m.tif");
  const std::string whole = read_file(root_ / "in/m.tif");
  // Half the bytes are cut away while the header and the first pages stay, as after a copy that
  // was broken off.
  cli::write_file(root_ / "in/m.tif", whole.substr(0, whole.size() / 2));
  const run_result r = run({"--quiet", "out", "in/m.tif"});
  EXPECT_EQ(r.status, 1);
  const std::size_t written = files("out").size();
  // About half of the 40 pages should survive. The bounds leave room for where the directories
  // happen to lie: at least 15 and at most 20.
  EXPECT_GE(written, 15u);
  EXPECT_LT(written, 21u);
  // The pages that read are the stages' results; the rest is one entry.
  stage_results stages;
  EXPECT_EQ(mask_values(load("out/m-p3.tif").get()),
            mask_values(binarize(pages[2].get(), stages).get()));
  EXPECT_NE(r.err.find(": damaged file: the pages after page "), std::string::npos) << r.err;
  // The lost pages are one entry and not one for each page, since their number cannot be known
  // once the chain of directories is broken. Some twenty lines would appear otherwise.
  EXPECT_LE(count_of(r.err, "\n"), 2u) << r.err;
}

// Bytes this process and the children it has waited for have read, as the
// kernel counts them: a measure of work that no timing noise disturbs.
std::uint64_t bytes_read() {
  // The counter also includes children once they have been waited for, so the work of a run is
  // visible here as soon as run returns. Without the file or the key the result is 0, which the
  // test takes as a reason to skip.
  std::ifstream io("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value)
    if (key == "rchar:") return value;
  return 0;
}

TEST_F(Batch, PagesOfALongMultiPageTiffCostNoMoreReadingThanThoseOfAShortOne) {
  // Finding a page by walking the chain of directories from the first made a
  // file's pages cost the square of their number.
  image page = test_page(16, 12, 7);
  // Makes a file of `count` equal pages and gives the bytes read for each. The count is taken
  // after the file has been made, so that only the run is measured, along with the little this
  // process reads itself.
  const auto per_page = [&](int count) {
    const std::string name = "m" + std::to_string(count) + ".tif";
    save_multipage(std::vector<FIBITMAP*>(count, page.get()), name);
    const std::uint64_t before = bytes_read();
    const run_result r = run({"--quiet", "--jobs", "2", "out" + std::to_string(count), name});
    EXPECT_EQ(r.status, 0) << r.err;
    return static_cast<double>(bytes_read() - before) / count;
  };
  if (bytes_read() == 0) GTEST_SKIP() << "no /proc/self/io";
  const double short_file = per_page(30), long_file = per_page(300);
  // The long file has ten times the pages. If each page were found by walking from the first, the
  // reading for a page would grow with the length of the file; with direct access it stays about
  // the same, and 1.3 leaves room for fixed costs.
  EXPECT_LT(long_file, 1.3 * short_file)
      << short_file << " bytes read per page of 30, " << long_file << " per page of 300";
}

TEST_F(Batch, ReportThatIsAnInputIsRefusedBeforeAnyWork) {
  image page = test_page(24, 16, 2);
  save(page.get(), FIF_PNG, "in/a.png");
  save(page.get(), FIF_PNG, "in/b.png");
  const std::string before = read_file(root_ / "in/b.png");
  // There is no folder "gt" here, and the run still ends with the message about the report alone:
  // that check comes before truths are looked for and before a page is read.
  const run_result r = run({"--ground-truth", "gt", "--report", "in/b.png", "out", "in"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "tovri_batch: cannot write the report: \"in/b.png\" is an input of this run "
            "and is never written over\n");
  EXPECT_EQ(read_file(root_ / "in/b.png"), before);
  EXPECT_TRUE(files("out").empty());
}

TEST_F(Batch, PagesThroughAPipe) {
  image page = test_page(30, 20, 6);
  save(page.get(), FIF_PNG, "a.png");
  // The process substitution hands the tool a path to a pipe, which can be read once and from
  // front to back only. In the script $0 is the tool itself.
  const run_result r =
      run_process("/bin/bash", {"-c", "exec \"$0\" --quiet out <(cat a.png)", TOVRI_BATCH_PATH},
                  root_, root_ / "stdout", root_ / "stderr");
  EXPECT_EQ(r.status, 0) << r.err;
  // The name of the pipe is chosen by the shell, so the test does not know the name of the output.
  // It checks that there is exactly one and then takes that.
  ASSERT_EQ(files("out").size(), 1u);
  stage_results stages;
  EXPECT_EQ(mask_values(load("out/" + *files("out").begin()).get()),
            mask_values(binarize(page.get(), stages).get()));
}

TEST_F(Batch, TuneGridTooLargeForMemoryIsRefusedWithItsSize) {
  for (int i = 0; i < 2; ++i) {
    image page = busy_page(30, 20, i);
    stage_results stages;
    save(page.get(), FIF_PNG, "in/p" + std::to_string(i) + ".png");
    save(as_ground_truth(binarize(page.get(), stages).get()).get(), FIF_PNG,
         "gt/p" + std::to_string(i) + "_gt.png");
  }
  // Writes 200 different values with six decimals, from one step to 200 steps. With 0.001 this
  // ends at 0.2, which keeps p1 away from the forbidden value 1.
  auto list = [](double step) {
    std::string values;
    for (int i = 1; i <= 200; ++i)
      values += (values.empty() ? "" : ",") +
                (step == 1 ? std::to_string(i) : std::to_string(i * step));  // integers as such
    return values;
  };
  std::string sizes;  // whole numbers: a decimal point makes a length
  for (int i = 1; i <= 200; ++i) sizes += (sizes.empty() ? "" : ",") + std::to_string(i);
  // Five lists of 200 values make 200^5 = 3.2 * 10^11 settings for each page. The size has to be
  // worked out and refused before anything is set aside for the scores, and the exit status is 1
  // because no retry would help.
  const run_result r = run({"--tune", "--quiet", "--ground-truth", "gt", "--tune-region-size",
                            sizes, "--tune-sensitivity", list(0.01), "--tune-q", list(0.01),
                            "--tune-p1", list(0.001), "--tune-p2", list(0.01), "in"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("tovri_batch: the grid of 200 x 200 x 200 x 200 x 200 settings on 2 "
                        "pages needs about ",
                        0),
            0u)
      << r.err;
  EXPECT_EQ(r.out, "");
}

TEST_F(Batch, KnownDecoderFaultsCostOnePage) {
  image page = test_page(30, 20, 7);
  save(page.get(), FIF_PNG, "in/good.png");
  // The number of kept files is the number of failures expected, so inputs can be added to the
  // folder without a change here.
  std::size_t faults = copy_kept_inputs(FUZZ_FAULTS_DIR);
  // Not decoded at all by default: archives do not hold these formats.
  run_result r = run({"--quiet", "out", "in"});
  EXPECT_EQ(r.status, 1);
  // The page that sorts among the bad files is written in spite of them, here and in the run with
  // all formats.
  EXPECT_EQ(files("out"), std::set<std::string>{"good.tif"});
  EXPECT_EQ(count_of(r.err, " is not enabled (--formats)\n"), faults) << r.err;
  // Decoded when asked for: each crash is one failed page; the run goes on.
  r = run({"--formats", "all", "--jobs", "2", "out2", "in"});
  EXPECT_EQ(r.status, 1);
#ifdef TOVRI_SANITIZE
  // The sanitizers' allocators do not all catch what glibc's does (the ICO
  // overrun): there a fault may decode; the run must go on either way.
  EXPECT_EQ(files("out2").count("good.tif"), 1u);
  // Whatever was written besides good.tif is a kept input that decoded after all, and is taken off
  // the number of failures expected below.
  faults -= files("out2").size() - 1;
#else
  EXPECT_EQ(files("out2"), std::set<std::string>{"good.tif"});
#endif
  // Each in its line and in the list; under the sanitizers the decoder
  // reports the fault itself and exits.
  EXPECT_EQ(count_of(r.err, " decoder crashed (SIG") +
                count_of(r.err, " decoder ended unexpectedly (exit status "),
            2 * faults)
      << r.err;
  // The summary is printed at the end of a run, so finding it shows that the tool itself outlived
  // the crashes of its decoders.
  EXPECT_TRUE(std::regex_search(r.err, std::regex("\n[0-9]+ pages? done, [0-9]+ failed, ")))
      << r.err;
}

TEST_F(Batch, HangingDecoderIsStoppedByTheTimeout) {
  image page = test_page(30, 20, 8);
  save(page.get(), FIF_PNG, "in/good.png");
  const fs::path fifo = root_ / "in/hangs.png";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  // A writer that opens the FIFO and never writes: its reader waits for ever.
  const pid_t writer = fork();
  if (writer == 0) {
    // Opening a FIFO for writing waits until someone opens it for reading. From then on the reader
    // has a writer that sends nothing and does not close, so it gets neither data nor an end of
    // file.
    const int fd = open(fifo.c_str(), O_WRONLY);
    sleep(60);
    _exit(fd >= 0 ? 0 : 1);
  }
  ASSERT_GT(writer, 0);
  // The FIFO is named on the command line itself; one found while searching a folder is reported
  // without being opened. The limit of one second keeps the test short.
  const run_result r =
      run({"--quiet", "--decode-timeout", "1", "out", "in/good.png", "in/hangs.png"});
  // The writer would sleep for a minute. It is ended and then waited for, so that no process is
  // left behind by the test.
  kill(writer, SIGKILL);
  waitpid(writer, nullptr, 0);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(files("out"), std::set<std::string>{"good.tif"});
  EXPECT_NE(r.err.find("\"in/hangs.png\": the decoder did not finish within 1 s"),
            std::string::npos)
      << r.err;
}

TEST_F(Batch, FormatsByPolicy) {
  image page = test_page(30, 20, 9);
  save(page.get(), FIF_TARGA, "in/page.tga");
  run_result r = run({"--quiet", "out", "in"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "tovri_batch: \"in/page.tga\": format TARGA is not enabled (--formats)\n");
  // A format can be enabled by "all", by a file extension or by FreeImage's name for it, and in a
  // list with others. --overwrite is needed from the second turn on, when page.tif is already
  // there.
  for (const char* formats : {"all", "tga,png", "TARGA"}) {
    SCOPED_TRACE(formats);
    r = run({"--quiet", "--overwrite", "--formats", formats, "out", "in"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(files("out"), std::set<std::string>{"page.tif"});
  }
  // One unknown name makes the whole list a wrong command line, even beside a good one. The
  // message shows the name in capitals.
  r = run({"--formats", "png,nonsense", "out", "in"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("--formats: unknown format \"NONSENSE\""), std::string::npos) << r.err;
}

TEST_F(Batch, KnownDecoderHangsAreStoppedByTheTimeout) {
  // Files on which a decoder runs on and on: each stopped after its time, the
  // others written. (tovri_thres stops them after its default time, 30 s and
  // more, too long for a test.)
  image page = test_page(30, 20, 10);
  save(page.get(), FIF_PNG, "in/good.png");
  // As with the crashes, the number of files is the number of failures expected. The check that
  // there are at least two keeps the test from passing on an empty folder.
  const std::size_t hangs = copy_kept_inputs(FUZZ_HANGS_DIR);
  ASSERT_GE(hangs, 2u);
  const run_result r = run({"--quiet", "--formats", "all", "--decode-timeout", "1", "out", "in"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(files("out"), std::set<std::string>{"good.tif"});
  EXPECT_EQ(count_of(r.err, " decoder did not finish within 1 s\n"), hangs) << r.err;
}

namespace {

// Waits for a child and puts both ways of ending into one number as a shell does: the exit status,
// or 128 plus the signal. SIGKILL gives 137.
int exit_status(pid_t child) {
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A last line without a line break counts as a line, so a record that has been written in part is
// included. Empty text gives no lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Waits (at most a minute) until the file has at least `count` lines.
bool wait_for_lines(const fs::path& file, std::size_t count) {
  // 6000 looks, 10 ms apart, make the minute. Looking at the file lets a test act at a known point
  // of a run that is still going, where a fixed sleep would depend on the speed of the machine.
  for (int i = 0; i < 6000; ++i) {
    if (lines_of(read_file(file)).size() >= count) return true;
    usleep(10000);
  }
  return false;
}

// How many of the log's records have this status.
std::size_t with_status(const std::string& log, const std::string& status) {
  return count_of(log, "\"status\":\"" + status + "\"");
}

}  // namespace

// Adds what the tests of interrupted runs share: pages that keep a run busy, and a comparison of a
// resumed folder with one made in a single run.
class BatchResume : public Batch {
 protected:
  // `count` pages large enough that a run over them takes a while.
  void make_pages(int count, int width = 700, int height = 900) {
    for (int i = 0; i < count; ++i) {
      image page = noisy_page(width, height, 100 + i);
      char name[32];
      // Two digits keep the names in numerical order for up to 100 pages.
      std::snprintf(name, sizeof name, "in/page%02d.png", i);
      save(page.get(), FIF_PNG, name);
    }
  }

  // Every output equals that of an uninterrupted run, and nothing else is there.
  void expect_complete(const fs::path& out) {
    // The reference run is made once and used again if "whole" is already there. A test whose run
    // had other options has to make "whole" with those options before it calls this, or the files
    // would be compared with results of the defaults.
    if (!fs::exists(root_ / "whole")) {
      ASSERT_EQ(run({"--quiet", "whole", "in"}).status, 0);
    }
    EXPECT_EQ(files(out), files("whole"));
    for (const std::string& name : files("whole"))
      EXPECT_EQ(read_file(root_ / out / name), read_file(root_ / "whole" / name)) << name;
  }
};

TEST_F(BatchResume, FinishedPagesAreSkippedAndScoredFromTheirOutputs) {
  image a = test_page(41, 29, 1), b = test_page(37, 23, 2);
  save(a.get(), FIF_PNG, "in/a.png");
  save(b.get(), FIF_PNG, "in/b.png");
  // The truths come from other parameters than the run uses, so the scores are ordinary numbers.
  // With perfect scores, a report that lost them and filled in 100 could pass.
  for (auto [page, name] : {std::pair{a.get(), "gt/a_gt.png"}, {b.get(), "gt/b_gt.png"}}) {
    stage_results stages;
    image truth =
        as_ground_truth(binarize(page, stages, parameters{11, 0.1, 0, 255, 1.4, 0.4, 0.7}).get());
    save(truth.get(), FIF_PNG, name);
  }
  const std::vector<std::string> scored = {"--ground-truth", "gt", "--keep-intermediate",
                                           "--report", "r.csv"};
  // Puts the shared options in front and the names at the end, so that the runs differ only in
  // what is passed here.
  auto with = [&](std::vector<std::string> args) {
    args.insert(args.begin(), scored.begin(), scored.end());
    args.insert(args.end(), {"out", "in"});
    return args;
  };
  ASSERT_EQ(run(with({})).status, 0);
  const std::string first_report = read_file(root_ / "r.csv");
  const std::string written = read_file(root_ / "out/a.tif");

  // Rerun as it was: its report is refused before any work, and without the
  // report every finished page is a failure.
  const run_result refused = run(with({}));
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err,
            "tovri_batch: cannot write the report: \"r.csv\" already exists (--overwrite "
            "replaces it)\n");
  const run_result again = run({"--ground-truth", "gt", "--keep-intermediate", "out", "in"});
  EXPECT_EQ(again.status, 1);
  // Each page twice: its progress line and its failure line.
  EXPECT_EQ(count_of(again.err, "already exists (--overwrite replaces it)"), 4u) << again.err;

  // Resumed: skipped, and the report covers every page with the same scores.
  fs::remove(root_ / "out/b.rough.tif");  // one intermediate lost: only it is written
  // The time of the finished output is kept in order to show that the file was left alone, since
  // writing it again would give the same bytes.
  const auto before = fs::last_write_time(root_ / "out/b.tif");
  const run_result resumed = run(with({"--skip-existing", "--log", "log.jsonl"}));
  EXPECT_EQ(resumed.status, 0) << resumed.err;
  EXPECT_NE(resumed.err.find("\"in/a.png\": skipped, its outputs exist, FM "), std::string::npos)
      << resumed.err;
  EXPECT_NE(resumed.err.find("1 page done, 0 failed, 1 skipped"), std::string::npos) << resumed.err;
  EXPECT_EQ(read_file(root_ / "r.csv").substr(0, 40), first_report.substr(0, 40));
  const auto rows = lines_of(read_file(root_ / "r.csv")), first_rows = lines_of(first_report);
  ASSERT_EQ(rows.size(), first_rows.size());
  // The last two fields are the seconds and the error. Looking for the last comma and then for the
  // one before it cuts both off: a row that ends in "0.0000,0.123," is compared up to "0.0000".
  for (std::size_t i = 0; i < rows.size(); ++i)  // the same but for the seconds
    EXPECT_EQ(rows[i].substr(0, rows[i].rfind(',', rows[i].rfind(',') - 1)),
              first_rows[i].substr(0, first_rows[i].rfind(',', first_rows[i].rfind(',') - 1)));
  EXPECT_EQ(read_file(root_ / "out/a.tif"), written);
  EXPECT_TRUE(fs::exists(root_ / "out/b.rough.tif"));
  // Only the lost intermediate file was written. The result of b was there already and still has
  // its old time.
  EXPECT_EQ(fs::last_write_time(root_ / "out/b.tif"), before);
  const std::string log = read_file(root_ / "log.jsonl");
  // a has all its files and is skipped. b lacked one, so it was worked on and counts as "ok".
  EXPECT_EQ(with_status(log, "skipped"), 1u) << log;
  EXPECT_EQ(with_status(log, "ok"), 1u) << log;
  EXPECT_NE(log.find("\"scores\":{\"fm\":"), std::string::npos) << log;

  // One option keeps finished outputs and the other replaces them, so both together are a wrong
  // command line.
  EXPECT_EQ(run({"--skip-existing", "--overwrite", "out", "in"}).status, 2);
}

TEST_F(BatchResume, ExitStatusAndLogTellDataFromResourceFailures) {
  image a = noisy_page(300, 200, 1);
  save(a.get(), FIF_PNG, "in/a.png");
  FreeImage_SetDotsPerMeterX(a.get(), 11811);
  FreeImage_SetDotsPerMeterY(a.get(), 11811);
  // The byte e9 alone is not UTF-8, and the name has a space and quotation marks as well. That
  // tests the escaping in the log for the input and for the output made from it.
  save(a.get(), FIF_PNG, "in/sub/caf\xe9 \"1\".png");
  fs::create_directories(root_ / "broken");
  std::ofstream(root_ / "broken/bad.png") << "\x89PNG\r\n\x1a\n then nothing useful";
  // The outputs cannot be written under this limit; each log of three records can.
  const cli::limit small_files{RLIMIT_FSIZE, 2000};

  // One run with its own log, its limit and the status it should end with. The log is named apart
  // from the arguments because each run gets one, even the run whose command line is wrong.
  struct expectation {
    std::string log;
    std::vector<std::string> args;
    cli::limit cap;
    int status;
  };
  const expectation cases[] = {
      {"o1", {"o1", "in"}, {}, 0},
      {"o1s", {"--skip-existing", "o1", "in"}, {}, 0},  // all skipped
      {"o2", {"o2", "in", "broken"}, {}, 1},            // a bad page
      // Results as large as the typical values make them, past the limit.
      {"o3", with_typical({"o3", "in"}), small_files, 75},           // only the disk failed
      {"o4", with_typical({"o4", "in", "broken"}), small_files, 1},  // both: the page is to blame
      {"o5", {"--no-such-option", "o5", "in"}, {}, 2},               // usage
      {"o6", {"o6", "nothing-there"}, {}, 1},
  };
  std::map<std::string, std::string> logs;
  // The order matters: the second case skips what the first one wrote to o1. A data failure
  // decides the status when both kinds occur, since a retry cannot cure the bad page.
  for (const expectation& c : cases) {
    std::vector<std::string> args = {"--log", c.log + ".jsonl"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const run_result r = run(args, c.cap);
    EXPECT_EQ(r.status, c.status) << c.log << "\n" << r.err;
    logs[c.log] = read_file(root_ / (c.log + ".jsonl"));
    for (const std::string& record : lines_of(logs[c.log])) {
      EXPECT_EQ(record.front(), '{') << record;
      EXPECT_EQ(record.back(), '}') << record;
    }
  }
  // A name that is not UTF-8 can still be told; quotes are escaped.
  EXPECT_NE(logs["o1"].find("{\"input\":\"in/sub/caf\\udce9 \\\"1\\\".png\",\"page\":1,"
                            "\"output\":\"o1/sub/caf\\udce9 \\\"1\\\".tif\",\"status\":\"ok\","
                            "\"reason\":\"\",\"error_class\":null,\"seconds\":"),
            std::string::npos)
      << logs["o1"];
  EXPECT_NE(
      logs["o1"].find(",\"width\":300,\"height\":200,\"resolution\":[300,300],\"conversion\":null,"
                      "\"parameters\":{\"region_size\":15,\"region_size_length\":\"1.27mm\","
                      "\"sensitivity\":0.6,\"lower_bound\":0,\"upper_bound\":255,\"q\":2.2,"
                      "\"p1\":0.9,\"p2\":0.6},"
                      "\"version\":\""),
      std::string::npos)
      << logs["o1"];
  // The resumed run has a log of its own, and the skipped pages are in it, so a log accounts for
  // each page of its run whether or not there was work to do.
  EXPECT_EQ(with_status(logs["o1s"], "skipped"), 2u) << logs["o1s"];
  EXPECT_EQ(lines_of(logs["o2"]).size(), 3u);
  EXPECT_NE(logs["o2"].find("{\"input\":\"broken/bad.png\",\"page\":1,\"output\":\"o2/bad.tif\","
                            "\"status\":\"failed\",\"reason\":\"cannot be read"),
            std::string::npos)
      << logs["o2"];
  EXPECT_EQ(count_of(logs["o2"], "\"error_class\":\"data\""), 1u) << logs["o2"];
  EXPECT_EQ(count_of(logs["o3"], "\"error_class\":\"resource\""), 2u) << logs["o3"];
  EXPECT_EQ(count_of(logs["o3"], "File too large"), 2u) << logs["o3"];
  EXPECT_EQ(count_of(logs["o4"], "\"error_class\":"), 3u) << logs["o4"];
  // A wrong command line ends the run before the log is opened.
  EXPECT_FALSE(fs::exists(root_ / "o5.jsonl"));
  EXPECT_NE(logs["o6"].find("\"output\":null,\"status\":\"failed\",\"reason\":\"No such file or "
                            "directory\",\"error_class\":\"data\""),
            std::string::npos)
      << logs["o6"];
}

TEST_F(Batch, ExistingReportIsReplacedOnlyAsAnOutputWouldBe) {
  image page = test_page(24, 16, 2);
  save(page.get(), FIF_PNG, "in/a.png");
  stage_results stages;
  save(as_ground_truth(binarize(page.get(), stages).get()).get(), FIF_PNG, "gt/a_gt.png");
  // A scan that is not an input of the run, given as the report by mistake.
  save(page.get(), FIF_PNG, "elsewhere/scan.png");
  const std::string scan = read_file(root_ / "elsewhere/scan.png");
  // A single setting, since this test is about the report's file and not about the search.
  const std::vector<std::string> tune = {"--tune", "--tune-region-size", "5", "--tune-sensitivity",
                                         "0.2", "--tune-q", "1", "--tune-p1", "0.5",
                                         "--tune-p2", "0.8"};
  const std::string refused =
      "tovri_batch: cannot write the report: \"elsewhere/scan.png\" already exists (--overwrite "
      "replaces it)\n";
  struct attempt {
    std::vector<std::string> mode;
    int status;
  };
  // --skip-existing does not give leave to replace this file: it is no report of an earlier run.
  // Only --overwrite does, even though the file is an image.
  for (const attempt& a : {attempt{{"out"}, 1}, {{"--skip-existing", "out"}, 1}, {tune, 1},
                           {{"--overwrite", "out"}, 0}}) {
    SCOPED_TRACE(a.mode.front());
    // The scan is put back and the outputs are removed before each attempt, so the attempts do not
    // depend on their order.
    cli::write_file(root_ / "elsewhere/scan.png", scan);
    fs::remove_all(root_ / "out");
    std::vector<std::string> args = {"--quiet", "--ground-truth", "gt", "--report",
                                     "elsewhere/scan.png"};
    args.insert(args.end(), a.mode.begin(), a.mode.end());
    args.push_back("in");
    const run_result r = run(args);
    EXPECT_EQ(r.status, a.status) << r.err;
    if (a.status == 0) {
      // The report now stands where the scan was, beginning with its header.
      EXPECT_EQ(read_file(root_ / "elsewhere/scan.png").rfind("path,page,", 0), 0u);
      continue;
    }
    // Refused before any work: no page written, nothing scored or printed.
    EXPECT_EQ(r.err, refused);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(read_file(root_ / "elsewhere/scan.png"), scan);
    // The folder may or may not have been made by a refused run, and listing one that does not
    // exist would throw, so its existence is asked first. No file may be in it.
    EXPECT_FALSE(fs::exists(root_ / "out") && !files("out").empty());
  }
  // A resumed run writes its report over the report of the run it resumes.
  ASSERT_EQ(run({"--quiet", "--ground-truth", "gt", "--report", "r.csv", "out2", "in"}).status, 0);
  const run_result resumed = run(
      {"--quiet", "--skip-existing", "--ground-truth", "gt", "--report", "r.csv", "out2", "in"});
  EXPECT_EQ(resumed.status, 0) << resumed.err;
  // A header, the one page and the row of means: the report was written anew and not added to.
  EXPECT_EQ(lines_of(read_file(root_ / "r.csv")).size(), 3u);
  // --tune's report is replaced with --overwrite.
  std::vector<std::string> again = {"--quiet", "--overwrite", "--ground-truth", "gt", "--report",
                                    "r.csv"};
  again.insert(again.end(), tune.begin(), tune.end());
  again.push_back("in");
  const run_result tuned = run(again);
  EXPECT_EQ(tuned.status, 0) << tuned.err;
  EXPECT_EQ(read_file(root_ / "r.csv").rfind("region_size,sensitivity,", 0), 0u);
}

TEST_F(BatchResume, LogRecordsAreWholeOrAbsentWhenTheDiskFills) {
  for (int i = 0; i < 6; ++i) {
    image page = test_page(20, 16, i);
    save(page.get(), FIF_PNG, "in/p" + std::to_string(i) + ".png");
  }
  // A log that ends inside a line, as a writer stopped by a crash leaves it.
  cli::write_file(root_ / "log.jsonl", "{\"torn\":");
  // The first line must still be the torn one and nothing more, so a new record was not glued to
  // it, and the last byte must be a line break. Every line after the first has to be one complete
  // record.
  const auto expect_whole_records = [&](std::size_t count) {
    const std::string log = read_file(root_ / "log.jsonl");
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), '\n') << log;
    const std::vector<std::string> lines = lines_of(log);
    ASSERT_EQ(lines.size(), count + 1) << log;
    EXPECT_EQ(lines.front(), "{\"torn\":");
    for (std::size_t i = 1; i < lines.size(); ++i) {
      EXPECT_EQ(lines[i].rfind("{\"input\":", 0), 0u) << lines[i];
      EXPECT_EQ(lines[i].back(), '}') << lines[i];
    }
  };
  // The limit falls inside the third record; every output fits far below it.
  const run_result full = run({"--jobs", "1", "--log", "log.jsonl", "out", "in"}, {RLIMIT_FSIZE, 1200});
  // The outputs are all good and only the log could not grow, which is a failure of the disk, so a
  // retry is worth while.
  EXPECT_EQ(full.status, 75) << full.err;
  EXPECT_EQ(files("out").size(), 6u);
  EXPECT_NE(full.err.find("cannot write the log \"log.jsonl\": "), std::string::npos) << full.err;
  // The torn line was there before the run and is taken off. Some records fit under the limit and
  // not all of them; a record that did not fit whole may not leave a part of itself behind.
  const std::size_t logged = lines_of(read_file(root_ / "log.jsonl")).size() - 1;
  EXPECT_GE(logged, 1u);
  EXPECT_LT(logged, 6u);
  expect_whole_records(logged);

  // Without the limit, the second run adds a record for each of the six pages behind those already
  // there, which shows that the log can be continued after a failed write.
  const run_result resumed = run({"--skip-existing", "--log", "log.jsonl", "out", "in"});
  EXPECT_EQ(resumed.status, 0) << resumed.err;
  expect_whole_records(logged + 6);
}

TEST_F(BatchResume, StoppedBySigtermLosesNoFinishedPageAndResumes) {
  make_pages(16);
  // A single worker keeps most of the 16 pages waiting when the signal comes, so that there are
  // some to report as not started.
  const pid_t batch = start_batch({"--jobs", "1", "--log", "log.jsonl", "out", "in"}, root_,
                                  root_ / "stdout", root_ / "stderr");
  ASSERT_TRUE(wait_for_lines(root_ / "log.jsonl", 2));
  kill(batch, SIGTERM);
  // 143 is 128 + 15, the status a shell gives for a process ended by SIGTERM, although the tool
  // here finishes its page and its log first.
  EXPECT_EQ(exit_status(batch), 143);
  const std::string err = read_file(root_ / "stderr"), log = read_file(root_ / "log.jsonl");
  // The page in flight finished; the log has every page, once.
  const std::size_t ok = with_status(log, "ok"), not_started = with_status(log, "not-started");
  EXPECT_EQ(ok + not_started, 16u) << log;
  EXPECT_GT(not_started, 0u) << log;
  // As many files as pages logged "ok": no output without a record and no record without its
  // output.
  EXPECT_EQ(files("out").size(), ok);
  EXPECT_NE(err.find(std::to_string(not_started) + " not started"), std::string::npos) << err;
  EXPECT_NE(err.find("tovri_batch: stopped by SIGTERM; --skip-existing resumes the run"),
            std::string::npos)
      << err;

  const run_result resumed = run({"--skip-existing", "--log", "log.jsonl", "out", "in"});
  EXPECT_EQ(resumed.status, 0) << resumed.err;
  // The second run adds to the same log. It skips exactly the pages the first one had finished and
  // does the others.
  EXPECT_EQ(with_status(read_file(root_ / "log.jsonl"), "skipped"), ok);
  expect_complete("out");
}

TEST_F(BatchResume, KilledRunLeavesACompleteLogAndAResumableFolder) {
  make_pages(16);
  const pid_t batch = start_batch({"--log", "log.jsonl", "--keep-intermediate", "out", "in"}, root_,
                                  root_ / "stdout", root_ / "stderr");
  ASSERT_TRUE(wait_for_lines(root_ / "log.jsonl", 3));
  // SIGKILL cannot be caught, so the tool has no chance to tidy up. Whatever is on the disk at
  // this moment has to be good enough to go on from.
  kill(batch, SIGKILL);
  EXPECT_EQ(exit_status(batch), 128 + SIGKILL);
  const std::string log = read_file(root_ / "log.jsonl");
  ASSERT_FALSE(log.empty());
  // Each record was written whole, so the log ends with a line break even though its writer was
  // stopped at an arbitrary moment.
  EXPECT_EQ(log.back(), '\n');
  for (const std::string& record : lines_of(log)) {
    EXPECT_EQ(record.front(), '{');
    EXPECT_EQ(record.back(), '}');
  }

  const run_result resumed = run({"--skip-existing", "--keep-intermediate", "out", "in"});
  EXPECT_EQ(resumed.status, 0) << resumed.err;
  std::set<std::string> left = files("out");
  // Temporary files may have been left by the killed run. The resumed one must not leave any in
  // the folder.
  for (const std::string& name : left) EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
  // Made here because the reference needs the intermediate files too; expect_complete would
  // otherwise make one without them.
  ASSERT_EQ(run({"--quiet", "--keep-intermediate", "whole", "in"}).status, 0);
  expect_complete("out");
}

TEST_F(BatchResume, SigtermDuringASearchTellsWhatWasScored) {
  for (int i = 0; i < 3; ++i) {
    image page = busy_page(300, 240, 70 + i);
    const std::string name = "p" + std::to_string(i);
    save(page.get(), FIF_PNG, "in/" + name + ".png");
    stage_results stages;
    save(as_ground_truth(binarize(page.get(), stages).get()).get(), FIF_PNG,
         "gt/" + name + "_gt.png");
  }
  cli::write_file(root_ / "model.txt", "an older model");
  // 5 x 7 rough masks a page, each with the 96 default final settings: seconds of work.
  const std::vector<std::string> grid = {"--jobs", "1", "--ground-truth", "gt",
                                         "--tune-region-size", "5,9,15,21,31"};
  struct search {
    std::vector<std::string> mode;
  };
  // Both kinds of search stop in the same way and differ in what they leave behind: the first a
  // partial report, the second nothing at all.
  for (const search& s : {search{{"--tune", "--report", "grid.csv"}},
                          search{{"--fit-auto", "--auto-model", "model.txt"}}}) {
    SCOPED_TRACE(s.mode.front());
    std::vector<std::string> args = s.mode;
    args.insert(args.end(), grid.begin(), grid.end());
    args.push_back("in");
    const fs::path out_file = root_ / (s.mode.front() + ".out"),
                   err_file = root_ / (s.mode.front() + ".err");
    const pid_t batch = start_batch(args, root_, out_file, err_file);
    // Three steps: the first rough mask's 96 settings are scored on every page.
    ASSERT_TRUE(wait_for_lines(err_file, 3));
    kill(batch, SIGTERM);
    EXPECT_EQ(exit_status(batch), 143);
    const std::string out = read_file(out_file), err = read_file(err_file);
    std::smatch counted;
    ASSERT_TRUE(std::regex_search(out, counted,
                                  std::regex("on 3 pages: ([0-9]+) of 3360 settings scored")))
        << out;
    // The settings are counted in blocks of 96, one for each rough mask. 5 region sizes and 7
    // sensitivities make 35 masks and 3360 settings. A number that is no multiple of 96 would mean
    // that a mask was counted while some of its settings were not scored.
    const std::size_t scored = std::stoul(counted[1]);
    EXPECT_GE(scored, 96u);
    EXPECT_LT(scored, 3360u);
    EXPECT_EQ(scored % 96, 0u);
    EXPECT_NE(err.find("tovri_batch: stopped by SIGTERM"), std::string::npos) << err;
    if (s.mode.front() == "--fit-auto") {
      EXPECT_NE(err.find("no model is written"), std::string::npos) << err;
      // A model fitted to part of the settings could mislead later runs, so the older file has to
      // stay as it was.
      EXPECT_EQ(read_file(root_ / "model.txt"), "an older model");
      continue;
    }
    // The masks are scored in the order of the grid, and the stop is expected while the smallest
    // region size is still at work, so the best of those scored has region size 5.
    EXPECT_NE(out.find("Best by mean FM of the settings scored: --region-size 5 "),
              std::string::npos)
        << out;
    // Every grid point has its row; those not scored have no scores.
    const std::vector<std::string> rows = lines_of(read_file(root_ / "grid.csv"));
    ASSERT_EQ(rows.size(), 3361u);
    EXPECT_EQ(rows[0], "region_size,sensitivity,q,p1,p2,fm,fps,psnr,drd");
    // A row without scores ends in four commas, since its last four fields are empty. Together
    // with the number of settings scored, these rows have to make up the whole grid.
    const std::size_t empty = std::count_if(rows.begin() + 1, rows.end(), [](const std::string& r) {
      return r.size() > 4 && r.compare(r.size() - 4, 4, ",,,,") == 0;
    });
    EXPECT_EQ(empty, 3360 - scored);
    // The first setting of the grid was scored before the signal, so its row has values to the
    // end.
    EXPECT_EQ(rows[1].rfind("5,-0.4,0.6,0.3,0.4,", 0), 0u) << rows[1];
    EXPECT_NE(rows[1].back(), ',');
  }
}

TEST_F(BatchResume, SecondSignalAbandonsThePagesInFlight) {
  // More pages than workers: with idle cores lent to them, two pages can be
  // done before the first signal.
  make_pages(4, 3000, 4000);
  // The typical values' results take long enough to encode for pages to be in flight.
  const pid_t batch = start_batch(with_typical({"--jobs", "2", "out", "in"}), root_,
                                  root_ / "stdout", root_ / "stderr");
  usleep(300000);  // decoding or binarizing
  // The first signal asks the run to finish the pages it has begun, and the second, 20 ms later,
  // asks it not to wait for them. They are different signals so that the exit status can tell
  // which one counted: 130 is 128 + 2, the first.
  kill(batch, SIGINT);
  usleep(20000);
  kill(batch, SIGTERM);
  EXPECT_EQ(exit_status(batch), 130) << read_file(root_ / "stderr");
  // The run may have been stopped before it made the folder, and listing a folder that is not
  // there would throw. If it exists, pages given up halfway must not have left temporary files.
  if (fs::exists(root_ / "out")) {
    for (const std::string& name : files("out"))
      EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
  }
}

namespace {

// Page `index` of a multi-page TIFF, as FreeImage reads it.
image page_of(const fs::path& path, int index) {
  FIMULTIBITMAP* file = FreeImage_OpenMultiBitmap(FIF_TIFF, path.c_str(), FALSE, TRUE, TRUE, 0);
  if (!file) return nullptr;
  image copy;
  // A locked page belongs to the open file, so it is cloned before it is given back. The copy
  // stays valid after the file is closed. A page that cannot be read gives an empty image.
  if (FIBITMAP* page = FreeImage_LockPage(file, index)) {
    copy.reset(FreeImage_Clone(page));
    FreeImage_UnlockPage(file, page, FALSE);
  }
  FreeImage_CloseMultiBitmap(file, 0);
  return copy;
}

// The compression of every directory of a TIFF, in order.
std::vector<int> compressions(const fs::path& path) {
  std::vector<int> found;
  TIFF* tiff = TIFFOpen(path.c_str(), "r");
  if (!tiff) return found;
  // Opening the file has already read its first directory, so that one is looked at before the
  // next is asked for.
  do {
    std::uint16_t compression = 0;
    TIFFGetField(tiff, TIFFTAG_COMPRESSION, &compression);
    found.push_back(compression);
  } while (TIFFReadDirectory(tiff));
  TIFFClose(tiff);
  return found;
}

}  // namespace

TEST_F(Batch, PngOutputsAreTheTiffOutputsPixelForPixel) {
  image a = test_page(41, 29, 1), b = test_page(30, 20, 2);
  FreeImage_SetDotsPerMeterX(a.get(), 11811);
  FreeImage_SetDotsPerMeterY(a.get(), 23622);
  save(a.get(), FIF_PNG, "in/a.png");
  save(b.get(), FIF_BMP, "in/sub/b.bmp");
  // The TIFF outputs of the same pages serve as the reference, so any difference comes from the
  // format alone.
  ASSERT_EQ(run({"--quiet", "--keep-intermediate", "tif", "in"}).status, 0);
  const run_result r =
      run({"--keep-intermediate", "--format", "png", "--log", "log.jsonl", "png", "in"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(files("png"),
            (std::set<std::string>{"a.png", "a.rough.png", "a.background.png", "sub/b.png",
                                   "sub/b.rough.png", "sub/b.background.png"}));
  // The stems have dots in them, so the extension is added to the name and not put in place of
  // what follows the last dot, which would turn a.rough into a.tif.
  for (const std::string stem : {"a", "a.rough", "a.background", "sub/b", "sub/b.rough"}) {
    SCOPED_TRACE(stem);
    image tif(FreeImage_Load(FIF_TIFF, (root_ / "tif" / (stem + ".tif")).c_str(), 0));
    image png(FreeImage_Load(FIF_PNG, (root_ / "png" / (stem + ".png")).c_str(), 0));
    ASSERT_TRUE(tif && png);
    const bool background = stem.find("background") != std::string::npos;
    EXPECT_EQ(FreeImage_GetBPP(png.get()), background ? 8u : 1u);
    if (background)
      EXPECT_EQ(gray_values(png.get()), gray_values(tif.get()));
    else
      EXPECT_EQ(mask_values(png.get()), mask_values(tif.get()));
    EXPECT_EQ(FreeImage_GetDotsPerMeterX(png.get()), FreeImage_GetDotsPerMeterX(tif.get()));
    EXPECT_EQ(FreeImage_GetDotsPerMeterY(png.get()), FreeImage_GetDotsPerMeterY(tif.get()));
  }
  image png(FreeImage_Load(FIF_PNG, (root_ / "png/a.png").c_str(), 0));
  EXPECT_EQ(FreeImage_GetDotsPerMeterY(png.get()), 23622u);
  EXPECT_NE(read_file(root_ / "log.jsonl").find("\"output\":\"png/a.png\",\"status\":\"ok\""),
            std::string::npos);

  // Resuming, existing names and clashes are told by the names in the format.
  const run_result resumed =
      run({"--keep-intermediate", "--format", "png", "--skip-existing", "png", "in"});
  // The PNG names are what is looked for. Had the check asked for .tif, nothing would have been
  // found and both pages would have been done again.
  EXPECT_EQ(resumed.status, 0) << resumed.err;
  EXPECT_NE(resumed.err.find("0 pages done, 0 failed, 2 skipped"), std::string::npos)
      << resumed.err;
  const run_result again = run({"--quiet", "--format", "png", "png", "in/a.png"});
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("\"png/a.png\" already exists"), std::string::npos) << again.err;
  // The same clash as with TIFF, told by the .png names: the rough mask of the first page has the
  // name of the second page's result.
  save(b.get(), FIF_PNG, "in2/a.png");
  save(b.get(), FIF_PNG, "in2/a.rough.png");
  const run_result clash = run({"--quiet", "--keep-intermediate", "--format=png", "o2", "in2"});
  EXPECT_EQ(clash.status, 1);
  EXPECT_NE(clash.err.find("its output name \"a.rough.png\" is already that of \"in2/a.png\""),
            std::string::npos)
      << clash.err;
}

class BatchMultipage : public Batch {
 protected:
  // The base class has to go first, since it sets root_, which the saving of files here depends
  // on.
  void SetUp() override {
    Batch::SetUp();
    // Sizes 30 x 20, 33 x 22 and 36 x 24. Since they differ, pages joined in the wrong order
    // cannot agree with the separate files.
    for (int i = 0; i < 3; ++i) pages_.push_back(test_page(30 + 3 * i, 20 + 2 * i, 3 + i));
    FreeImage_SetDotsPerMeterX(pages_[0].get(), 11811);
    FreeImage_SetDotsPerMeterY(pages_[0].get(), 11811);
    FreeImage_SetDotsPerMeterX(pages_[1].get(), 7874);
    FreeImage_SetDotsPerMeterY(pages_[1].get(), 23622);
    save_multipage({pages_[0].get(), pages_[1].get(), pages_[2].get()}, "in/scan.tif");
    single_ = test_page(20, 20, 9);
    save(single_.get(), FIF_PNG, "in/single.png");
  }

  // Ground truth for each page of in/scan.tif but `missing`: its own result.
  void make_ground_truth(int missing = -1) {
    for (int i = 0; i < 3; ++i) {
      // Indexes count from 0 and names from 1, so leaving out 1 leaves out the truth
      // scan-p2_gt.png. The default of -1 matches no page and makes all three.
      if (i == missing) continue;
      stage_results stages;
      image truth = as_ground_truth(binarize(pages_[i].get(), stages).get());
      save(truth.get(), FIF_PNG, "gt/scan-p" + std::to_string(i + 1) + "_gt.png");
    }
  }

  // The source pages are kept for the whole test so that truths can be made from them, even after
  // a test has replaced in/scan.tif by another file.
  std::vector<image> pages_;
  image single_;
};

TEST_F(BatchMultipage, OneFileOfEveryPageInOrderEachAsItsOwnFile) {
  // The same inputs without --multipage give one file a page, against which the joined file is
  // checked.
  ASSERT_EQ(run({"--quiet", "apart", "in"}).status, 0);
  const run_result r = run({"--jobs", "3", "--log", "log.jsonl", "--multipage", "out", "in"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(files("out"), (std::set<std::string>{"scan.tif", "single.tif"}));
  // A file of a single page comes out the same, byte for byte, with and without the option.
  EXPECT_EQ(read_file(root_ / "out/single.tif"), read_file(root_ / "apart/single.tif"));
  EXPECT_EQ(compressions(root_ / "out/scan.tif"),
            std::vector<int>(3, COMPRESSION_CCITTFAX4));  // the pages were not re-encoded
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    // Resolution is compared page by page, because the three pages of the source do not share one
    // and a joined file could easily carry the first for all.
    image joined = page_of(root_ / "out/scan.tif", i);
    image own = load("apart/scan-p" + std::to_string(i + 1) + ".tif");
    ASSERT_TRUE(joined && own);
    EXPECT_EQ(FreeImage_GetBPP(joined.get()), 1u);
    EXPECT_EQ(mask_values(joined.get()), mask_values(own.get()));
    EXPECT_EQ(FreeImage_GetDotsPerMeterX(joined.get()), FreeImage_GetDotsPerMeterX(own.get()));
    EXPECT_EQ(FreeImage_GetDotsPerMeterY(joined.get()), FreeImage_GetDotsPerMeterY(own.get()));
  }
  EXPECT_EQ(
      count_of(read_file(root_ / "log.jsonl"), "\"output\":\"out/scan.tif\",\"status\":\"ok\""),
      3u);

  // An existing file fails every page of it, as one output.
  const run_result again = run({"--quiet", "--multipage", "out", "in/scan.tif"});
  // The file is one output for three pages. Its existence therefore refuses all three, and each
  // gets its own line.
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(count_of(again.err, "\"out/scan.tif\" already exists"), 3u) << again.err;

  // The refused combinations end before any work.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--multipage", "--format", "png", "o2", "in"},
        {"--multipage", "--keep-intermediate", "o2", "in"}}) {
    // Status 2 and no output folder: the options contradict each other, which shows before any
    // page is looked at.
    const run_result refused = run(args);
    EXPECT_EQ(refused.status, 2) << refused.err;
    EXPECT_FALSE(fs::exists(root_ / "o2"));
  }
}

TEST_F(BatchMultipage, SkipExistingTakesTheFileAsOneAndScoresItsPages) {
  make_ground_truth();
  ASSERT_EQ(run({"--quiet", "--multipage", "out", "in/scan.tif"}).status, 0);
  const std::string written = read_file(root_ / "out/scan.tif");
  // The truths are given only to the resumed run, so the scores must come from the pages of the
  // file written before. All three are skipped and still scored.
  const run_result resumed = run({"--multipage", "--skip-existing", "--ground-truth", "gt", "--log",
                                  "log.jsonl", "out", "in/scan.tif"});
  EXPECT_EQ(resumed.status, 0) << resumed.err;
  EXPECT_NE(resumed.err.find("0 pages done, 0 failed, 3 skipped"), std::string::npos)
      << resumed.err;
  EXPECT_EQ(resumed.out, "mean over 3 scored pages: FM 100.00  Fps 100.00  PSNR inf  DRD 0.00\n");
  EXPECT_EQ(with_status(read_file(root_ / "log.jsonl"), "skipped"), 3u);
  EXPECT_EQ(read_file(root_ / "out/scan.tif"), written);

  fs::remove(root_ / "out/scan.tif");
  // Without the file no page counts as finished, so the whole file is made again and gives the
  // same bytes as the first time.
  EXPECT_EQ(run({"--quiet", "--multipage", "--skip-existing", "out", "in/scan.tif"}).status, 0);
  EXPECT_EQ(read_file(root_ / "out/scan.tif"), written);
}

TEST_F(BatchMultipage, AFailedPageKeepsTheFileUnwrittenAndTheOthersAreScored) {
  // The middle page's header claims more pixels than --max-memory holds.
  const auto pixels = [](FIBITMAP* page) {  // TIFF rows run top down
    std::string bytes;
    for (int s = static_cast<int>(FreeImage_GetHeight(page)) - 1; s >= 0; --s)
      for (unsigned x = 0; x < FreeImage_GetWidth(page); ++x)
        bytes += static_cast<char>(gray_at(page, s, x));
    return bytes;
  };
  // The middle page claims 16 million pixels and carries 64 bytes. It is too much for a budget of
  // 20 MiB, whereas the two small pages on either side fit easily.
  cli::write_file(root_ / "in/scan.tif",
                  cli::tiff_directory_first({{30, 20, pixels(pages_[0].get())},
                                             {4000, 4000, std::string(64, '\x80')},
                                             {36, 24, pixels(pages_[2].get())}}));
  make_ground_truth(1);
  const run_result r = run({"--multipage", "--ground-truth", "gt", "--max-memory", "20M", "--log",
                            "log.jsonl", "out", "in/scan.tif"});
  EXPECT_EQ(r.status, 75);  // the memory failed, so the whole file is worth a retry
  // No output; the pages done are kept for the retry, under names no output has.
  const std::set<std::string> left = files("out");
  // The first and the third page were done and are kept, the second was not. The extension .page
  // sets them apart from finished outputs.
  EXPECT_EQ(left.size(), 2u);
  for (const std::string& name : left) EXPECT_EQ(fs::path(name).extension(), ".page") << name;
  const std::string log = read_file(root_ / "log.jsonl");
  // All three count as failed, because the file they belong to was not written. Two of them were
  // done and fail only on account of page 2; they take over its error class, so the log too shows
  // that a retry may help.
  EXPECT_EQ(with_status(log, "failed"), 3u) << log;
  EXPECT_EQ(count_of(log,
                     "\"reason\":\"its file's output \\\"out/scan.tif\\\" is not written: "
                     "page 2 failed\",\"error_class\":\"resource\""),
            2u)
      << log;
  EXPECT_EQ(count_of(log, "\"scores\":{\"fm\":100.0000"), 2u) << log;
  EXPECT_EQ(r.out, "mean over 2 scored pages: FM 100.00  Fps 100.00  PSNR inf  DRD 0.00\n");
  EXPECT_NE(r.err.find("tovri_batch: \"in/scan.tif\" page 3: its file's output"), std::string::npos)
      << r.err;

  // A page bad in itself fails every rerun too: nothing is kept for one.
  image colour(FreeImage_ConvertTo24Bits(pages_[1].get()));
  // A colour page is refused under --strict-input, and it would be each time, in contrast to the
  // lack of memory above.
  save_multipage({pages_[0].get(), colour.get(), pages_[2].get()}, "in/scan.tif");
  const run_result strict = run({"--quiet", "--multipage", "--strict-input", "out", "in/scan.tif"});
  EXPECT_EQ(strict.status, 1) << strict.err;
  EXPECT_TRUE(files("out").empty());
}

TEST_F(BatchResume, StopKeepsTheFinishedPagesOfAMultipageFileAndTheRerunGoesOnFromThem) {
  std::vector<image> first, second;
  for (int i = 0; i < 2; ++i) first.push_back(test_page(40, 30, i));
  // Pages that take a while with the typical values, so that the stop comes halfway.
  for (int i = 0; i < 16; ++i) second.push_back(noisy_page(1000, 1400, 50 + i));
  // Collects the bitmaps without taking them over, so the vector of images has to live until the
  // file has been saved.
  const auto handles = [](const std::vector<image>& pages) {
    std::vector<FIBITMAP*> all;
    for (const image& page : pages) all.push_back(page.get());
    return all;
  };
  save_multipage(handles(first), "in/a.tif");
  save_multipage(handles(second), "in/b.tif");
  // The files under out/ that are not the outputs: the kept pages of b.tif.
  const auto kept = [&](const fs::path& out) {
    std::size_t count = 0;
    for (const std::string& name : files(out)) count += name != "a.tif";
    return count;
  };
  // A single worker takes the files in order, so a.tif is finished before b.tif is begun and the
  // stop can be placed inside the second.
  const pid_t batch = start_batch(with_typical({"--multipage", "--jobs", "1", "--log", "log.jsonl", "out", "in"}),
                                  root_, root_ / "stdout", root_ / "stderr");
  ASSERT_TRUE(wait_for_lines(root_ / "log.jsonl", 2));  // a.tif is written
  // The log says nothing of single pages of b.tif while the file is unfinished, so the kept pages
  // themselves are counted. The wait ends after a minute at the latest, and the checks below then
  // show whether enough were there.
  for (int i = 0; i < 6000 && kept("out") < 3; ++i) usleep(10000);
  kill(batch, SIGTERM);
  EXPECT_EQ(exit_status(batch), 143);
  EXPECT_TRUE(fs::exists(root_ / "out/a.tif"));
  EXPECT_FALSE(fs::exists(root_ / "out/b.tif"));
  // Nothing kept looks like a finished output.
  for (const std::string& name : files("out"))
    EXPECT_TRUE(name == "a.tif" || fs::path(name).extension() != ".tif") << name;
  const std::string log = read_file(root_ / "log.jsonl");
  EXPECT_EQ(with_status(log, "ok"), 2u) << log;
  // All 16 pages of b.tif are logged as not started, even those already done, since their output
  // does not exist. The reason given is what tells the two apart.
  EXPECT_EQ(with_status(log, "not-started"), 16u) << log;
  const std::size_t done = count_of(log,
                                    "not written: the run was stopped by SIGTERM before the other "
                                    "pages of its file were done; --skip-existing goes on from it");
  EXPECT_GE(done, 3u) << log;
  EXPECT_LT(done, 16u) << log;
  // Every page the log calls done has its file in the folder, and there is nothing there beyond
  // them and a.tif.
  EXPECT_EQ(kept("out"), done);
  // The stopped state is copied now because resuming uses up the kept pages. The copy is for the
  // second half of the test, in which the input changes.
  fs::copy(root_ / "out", root_ / "out2", fs::copy_options::recursive);

  // The rerun does only the pages not done, and joins them with those kept.
  const run_result resumed = run(with_typical({"--multipage", "--skip-existing", "out", "in"}));
  EXPECT_EQ(resumed.status, 0) << resumed.err;
  // Pages taken from the kept files count as skipped along with the two of a.tif. If 5 were kept,
  // the run does 11 and skips 7, which adds up to the 18 pages of both files.
  EXPECT_NE(resumed.err.find(std::to_string(16 - done) + " pages done, 0 failed, " +
                             std::to_string(2 + done) + " skipped"),
            std::string::npos)
      << resumed.err;
  // The reference has to be made with the same options as the run, before expect_complete would
  // make one with the defaults.
  ASSERT_EQ(run(with_typical({"--quiet", "--multipage", "whole", "in"})).status, 0);
  expect_complete("out");  // the kept pages are gone with it

  // Kept pages of a file that has changed since are not joined to its new pages.
  second.pop_back();
  // One page fewer makes it another file under the same name. The pages kept from the old one can
  // no longer be relied on to match.
  save_multipage(handles(second), "in/b.tif");
  const run_result changed = run(with_typical({"--multipage", "--skip-existing", "out2", "in"}));
  EXPECT_EQ(changed.status, 0) << changed.err;
  // All 15 pages are done anew and only the two of a.tif are skipped, so none of the kept pages
  // was used although they lay in the folder.
  EXPECT_NE(changed.err.find("15 pages done, 0 failed, 2 skipped"), std::string::npos)
      << changed.err;
  ASSERT_EQ(run(with_typical({"--quiet", "--multipage", "whole2", "in"})).status, 0);
  // The list of files is compared too, which shows that the outdated pages were cleared away and
  // not just ignored.
  EXPECT_EQ(files("out2"), files("whole2"));
  EXPECT_EQ(read_file(root_ / "out2/b.tif"), read_file(root_ / "whole2/b.tif"));
}
