// tovri_batch --auto and --fit-auto: the model's text form, the parameters a
// page gets and says it got, and a fit end to end.
#include "auto_parameters.h"
#include "binarize.h"
#include "cli_fixture.h"
#include "fixtures.h"
#include "options.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

namespace fs = std::filesystem;

using cli::read_file;
using cli::run_process;
using cli::run_result;
using cli::write_file;

namespace {

// Every line of the form write_auto_model gives, both kinds of region size.
const char* const two_level_model = R"(# a comment
#
tovri-auto-model 1
if stroke_width < 3.5
  setting region_size 11 sensitivity 0.2 q 1.4 p1 0.5 p2 0.8  # 4 training pages, mean FM 90.00
else
  if dpi < 450
    setting region_size 2.6mm sensitivity -0.2 q 1.8 p1 0.7 p2 0.6
  else
    setting region_size 0.1in sensitivity 0 q 2.2 p1 0.9 p2 1
)";

// The same tree with the ranges of its training pages.
const char* const ranged_model = R"(tovri-auto-model 2
range dpi 150 600
range stroke_width 1.25 12
if stroke_width < 3.5
  setting region_size 11 sensitivity 0.2 q 1.4 p1 0.5 p2 0.8
else
  setting region_size 2.6mm sensitivity -0.2 q 1.8 p1 0.7 p2 0.6
)";

// Sets two measures by their position in values: dpi is at 0 and stroke_width at 2, the order of
// the report's columns. A change of that order would make the trees below branch on the wrong
// number. Those trees ask for no other measure.
page_measures measures_with(double stroke_width, double dpi) {
  page_measures m;
  m.values[2] = stroke_width;
  m.values[0] = dpi;
  return m;
}

TEST(AutoModel, RoundTripsThroughItsTextAndChoosesByTheMeasures) {
  auto_model model;
  ASSERT_EQ(read_auto_model(two_level_model, model), "");
  // String equality makes the round trip strict: indentation, the note after a setting, the unit
  // of a region size and the way numbers are printed must all come back unchanged.
  EXPECT_EQ(write_auto_model(model), two_level_model);
  // A comment is kept without its "# ", and a bare "#" as an empty string, which is what lets the
  // writer give both lines back.
  EXPECT_EQ(model.comments, (std::vector<std::string>{"a comment", ""}));
  const auto_setting& thin = model.choose(measures_with(2, 300));
  // A region size in plain pixels leaves region not given and fills region_pixels. One with a unit
  // keeps its text instead, as the 2.6mm and 0.1in leaves show, because its pixels depend on the
  // page's resolution.
  EXPECT_FALSE(thin.region.given());
  EXPECT_EQ(thin.region_pixels, 11);
  EXPECT_EQ(thin.q, 1.4);
  const auto_setting& at300 = model.choose(measures_with(5, 300));
  EXPECT_EQ(at300.region.text, "2.6mm");
  EXPECT_EQ(at300.sensitivity, -0.2);
  const auto_setting& at600 = model.choose(measures_with(3.5, 600));  // a threshold goes above
  EXPECT_EQ(at600.region.text, "0.1in");
  EXPECT_EQ(at600.p2, 1);
  EXPECT_EQ(model.outside(measures_with(100, 5000)), "");  // a model without ranges fits all

  // A page beyond the training pages' range of any measure is told apart.
  auto_model ranged;
  ASSERT_EQ(read_auto_model(ranged_model, ranged), "");
  EXPECT_EQ(write_auto_model(ranged), ranged_model);
  // Both ends belong to the range, so 1.25 with 150 and 12 with 600 raise nothing. NaN compares
  // false with every number, so a plain "below low or above high" test would let it pass; the last
  // case requires that it is reported.
  for (const auto& [stroke_width, dpi, outside] :
       {std::tuple<double, double, const char*>{1.25, 150, ""},
        {12, 600, ""},
        {1.2, 300, "its stroke_width 1.2 is outside the training pages' 1.25 to 12"},
        {3, 1200, "its dpi 1200 is outside the training pages' 150 to 600"},
        {NAN, 300, "its stroke_width nan is outside the training pages' 1.25 to 12"}})
    EXPECT_EQ(ranged.outside(measures_with(stroke_width, dpi)), outside) << stroke_width;

  // What is wrong, and on which line.
  const struct {
    std::string text;
    const char* problem;
  } bad[] = {
      {"# a comment only\n", "not a model: no \"tovri-auto-model\" line"},
      {"setting region_size 11 sensitivity 0 q 1 p1 0.5 p2 0.8\n", "line 1: expected \"tovri"},
      {"tovri-auto-model 4\n",
       "line 1: expected \"tovri-auto-model 1\", \"tovri-auto-model 2\" or \"tovri-auto-model 3\""},
      {"tovri-auto-model 1\n", "line 2: the tree ends early"},
      {"tovri-auto-model 2\nrange dpi 1 2\n", "line 3: the tree ends early"},
      {"tovri-auto-model 1\nrange dpi 1 2\n", "line 2: a range needs \"tovri-auto-model 2\""},
      {"tovri-auto-model 2\nrange ink 1 2\n", "line 2: unknown measure \"ink\""},
      {"tovri-auto-model 2\nrange dpi 2 1\n", "line 2: expected \"range MEASURE LOW HIGH\""},
      {"tovri-auto-model 2\nrange dpi 1\n", "line 2: expected \"range MEASURE LOW HIGH\""},
      {"tovri-auto-model 2\nrange dpi 1 2 3\n", "line 2: expected \"range MEASURE LOW HIGH\""},
      {"tovri-auto-model 2\nrange dpi 1 2\nrange dpi 1 3\n", "line 3: a second range for \"dpi\""},
      {"tovri-auto-model 2\nsetting region_size 11 sensitivity 0 q 1 p1 0.5 p2 0.8\n"
       "range dpi 1 2\n",
       "line 3: text after the end of the tree"},
      {"tovri-auto-model 1\nif ink < 3\n", "line 2: unknown measure \"ink\""},
      {"tovri-auto-model 1\nif dpi <= 3\n", "line 2: expected \"if MEASURE < NUMBER\""},
      {"tovri-auto-model 1\nif dpi < 3x\n", "line 2: expected \"if MEASURE < NUMBER\""},
      {"tovri-auto-model 1\nsetting region_size 11 sensitivity 0 q 1,5 p1 0.5 p2 0.8\n",
       "line 2: \"1,5\" is not a number"},
      {"tovri-auto-model 1\nsetting region_size 0 sensitivity 0 q 1 p1 0.5 p2 0.8\n",
       "line 2: region_size must be an integer from 1 to 65535"},
      {"tovri-auto-model 1\nsetting region_size 11 sensitivity 0 q 1 p1 1 p2 0.8\n",
       "line 2: p1 must be a finite number other than 1"},
      {"tovri-auto-model 1\nsetting region_size 11 q 1 p1 0.5 p2 0.8\n",
       "line 2: a setting needs region_size, sensitivity, q, p1 and p2"},
      {"tovri-auto-model 1\nsetting region_size 11 sensitivity 0 q 1 p1 0.5 p2 0.8 lower_bound 3\n",
       "line 2: unknown parameter \"lower_bound\""},
      {"tovri-auto-model 1\nif dpi < 3\nsetting region_size 11 sensitivity 0 q 1 p1 0.5 p2 0.8\n",
       "line 4: expected \"else\""},
      {"tovri-auto-model 1\nsetting region_size 11 sensitivity 0 q 1 p1 0.5 p2 0.8\nelse\n",
       "line 3: text after the end of the tree"},
  };
  for (const auto& c : bad) {
    // A new model for each text, so that nothing left by one failed read can influence the next.
    auto_model read;
    const std::string problem = read_auto_model(c.text, read);
    // rfind with position 0 can match only at the start, so 0 means the message begins with the
    // expected words. An empty message, that is a text wrongly accepted, gives npos and fails.
    EXPECT_EQ(problem.rfind(c.problem, 0), 0u) << c.text << problem;
  }
}

// A linear model of one feature: candidate A gains 2 z, B 1.5 - z, with z
// the page's snr standardized (snr 10 is z 0, snr 15 z 1).
const char* const linear_model = R"(tovri-auto-model 3
range snr 2 40
linear margin 1
feature snr plain 10 5
candidate 0 2 setting region_size 2.6mm sensitivity -0.2 q 1 p1 0.5 p2 0.8  # chosen for 3 training pages
candidate 1.5 -1 setting region_size 11 sensitivity 0.2 q 1.4 p1 0.5 p2 0.8
otherwise setting region_size 1.27mm sensitivity 0.6 q 2.2 p1 0.9 p2 0.6
)";

TEST(AutoModel, ALinearModelTakesTheLargestPredictedGainOverItsMargin) {
  auto_model model;
  ASSERT_EQ(read_auto_model(linear_model, model), "");
  EXPECT_EQ(write_auto_model(model), linear_model);
  // Asserted because the next line dereferences linear, which would be undefined if the text had
  // been read as a tree.
  ASSERT_TRUE(model.linear);
  EXPECT_EQ(model.linear->candidates[0].note, "chosen for 3 training pages");
  // z is (snr - 10) / 5, and a candidate's gain is its first weight plus its second times z. For
  // snr 20, z is 2, so A gains 0 + 2 * 2 = 4 and B 1.5 - 2 = -0.5. At 12.5 both gains are exactly
  // 1: equalling the margin is not enough, and the "otherwise" setting is taken.
  for (const auto& [snr, region] : {std::pair<double, const char*>{20, "2.6mm"},  // A 4, B -0.5
                                    {5, "11"},                                    // A -2, B 2.5
                                    {10, "11"},                                   // A 0, B 1.5
                                    {12.5, "1.27mm"},  // A 1, B 1: neither over the margin
                                    {12, "11"},        // A 0.8, B 1.1
                                    {13, "2.6mm"}}) {  // A 1.2, B 0.9
    page_measures m;
    // The snr is at position 5, and it is the one measure this model's single feature reads.
    m.values[5] = snr;
    const auto_setting& s = model.choose(m);
    // Brings both kinds of region size to one text, the length as written or the pixel count, so
    // that a single column of expected values identifies the chosen setting.
    EXPECT_EQ(s.region.given() ? s.region.text : std::to_string(s.region_pixels), region) << snr;
  }
  const std::string head = "tovri-auto-model 3\nlinear margin 1\nfeature snr plain 10 5\n";
  const std::string otherwise =
      "otherwise setting region_size 11 sensitivity 0 q 1 p1 0.5 p2 0.8\n";
  const struct {
    std::string text;
    const char* problem;
  } bad[] = {
      {"tovri-auto-model 3\nif dpi < 3\n", "line 2: expected \"linear margin NUMBER\""},
      {"tovri-auto-model 3\nlinear margin 1\nfeature snr cube 10 5\n" + otherwise,
       "line 3: expected \"feature MEASURE log|plain CENTRE SCALE\""},
      {"tovri-auto-model 3\nlinear margin 1\nfeature snr plain 10 0\n" + otherwise,
       "line 3: expected \"feature MEASURE log|plain CENTRE SCALE\", SCALE above 0"},
      {"tovri-auto-model 3\nlinear margin 1\nfeature ink plain 10 1\n" + otherwise,
       "line 3: unknown measure \"ink\""},
      {head + "candidate 1 setting region_size 11 sensitivity 0 q 1 p1 0.5 p2 0.8\n" + otherwise,
       "line 4: a candidate needs 2 weights"},
      {head + "candidate 1 x setting region_size 11 sensitivity 0 q 1 p1 0.5 p2 0.8\n" + otherwise,
       "line 4: \"x\" is not a weight"},
      {head + "candidate 1 2 setting region_size 11 q 1 p1 0.5 p2 0.8\n" + otherwise,
       "line 4: a setting needs region_size"},
      {head, "line 4: expected \"otherwise setting ...\""},
      {head + otherwise + "else\n", "line 5: text after the end"},
  };
  for (const auto& c : bad) {
    auto_model read;
    const std::string problem = read_auto_model(c.text, read);
    EXPECT_EQ(problem.rfind(c.problem, 0), 0u) << c.text << problem;
  }
}

// The fit's candidates and choice on a tiny case: setting 1 gains 10 FM
// over setting 0 (the fallback) on pages of high snr and loses 10 on pages of
// low snr, so the fit takes it for high snr only.
TEST(AutoModel, ALinearFitTakesTheSettingWherePagesLikeItGain) {
  std::vector<page_measures> pages;
  // Scores lie page by page, one for each setting in grid order: setting s of page p is at 2 * p +
  // s. Each turn of the loop therefore pushes exactly two values.
  std::vector<float> fm;
  for (int i = 0; i < 20; ++i) {
    page_measures m;
    // Only the snr, at position 5, differs between pages: 10 to 28 for the first ten and 30 to 48
    // for the others. No other measure can explain why the second setting loses on one half and
    // wins on the other.
    m.values = {300, 50, 3, 0.25, 2, 10.0 + i * 2, 5, 0.1, 0.2, 200};
    pages.push_back(m);
    fm.push_back(80);
    fm.push_back(i < 10 ? 70 : 90);
  }
  std::vector<auto_setting> grid(2);
  grid[0].region_pixels = 15;
  grid[1].region_pixels = 31;
  const fit_result fit = fit_linear_model(pages, fm, grid, 0, 1.0, 1.0, 5, 1);
  ASSERT_TRUE(fit.model.linear);
  // The fallback is no candidate itself; it is what choose returns when no predicted gain is large
  // enough, as page 2 shows.
  ASSERT_EQ(fit.model.linear->candidates.size(), 1u);
  EXPECT_EQ(fit.model.linear->candidates[0].setting.region_pixels, 31);
  // Page 2 has snr 14, where setting 1 scores 70 against 80; page 17 has snr 44, where it scores
  // 90 against 80.
  EXPECT_EQ(fit.model.choose(pages[2]).region_pixels, 15);
  EXPECT_EQ(fit.model.choose(pages[17]).region_pixels, 31);
  // Either setting alone averages 80 over the twenty pages, since (10 * 70 + 10 * 90) / 20 is 80
  // as well. A higher mean is possible only by choosing between them page by page.
  EXPECT_GT(fit.training_fm, 80.0);
  // The mean when each page gets its own best setting: ten pages at 80 and ten at 90 give 85, the
  // most that any choice from this grid can reach.
  EXPECT_EQ(fit.best_fm, 85.0);
  // Read back, the model chooses as fitted.
  auto_model read;
  // The weights, centre and scale pass through text here, so the digits written must be enough to
  // keep the choice.
  ASSERT_EQ(read_auto_model(write_auto_model(fit.model), read), "");
  EXPECT_EQ(read.choose(pages[17]).region_pixels, 31);
}

TEST(AutoModel, SettingDefaultsIsTheBatchDefaultsWhenRead) {
  auto_model model;
  const char* text = "tovri-auto-model 2\nrange dpi 150 600\nsetting defaults  # note\n";
  ASSERT_EQ(read_auto_model(text, model), "");
  // The word "defaults" has to be written back as a word. Were it replaced by numbers on reading,
  // a saved model would hold on to today's defaults after the program's own had changed.
  EXPECT_EQ(write_auto_model(model), text);
  const auto_setting& s = model.choose(measures_with(3, 300));
  const parameters defaults = batch_default_parameters();
  // The default region size is compared as a length, because its pixel count is known only once a
  // page's resolution is.
  EXPECT_EQ(s.region.text, batch_default_region().text);
  EXPECT_EQ(s.sensitivity, defaults.sensitivity);
  EXPECT_EQ(s.q, defaults.q);
  EXPECT_EQ(s.p1, defaults.p1);
  EXPECT_EQ(s.p2, defaults.p2);
  // Two near misses: the right word with something after it, and the word misspelt. Both must be
  // refused, not taken for the defaults.
  for (const char* bad :
       {"tovri-auto-model 1\nsetting defaults 1\n", "tovri-auto-model 1\nsetting default\n"}) {
    auto_model read;
    EXPECT_EQ(read_auto_model(bad, read).rfind("line 2: expected \"defaults\" or region_size", 0),
              0u)
        << bad;
  }
}

TEST(AutoModel, TheBuiltInModelReads) {
  // Asks just for a node and a comment and pins no setting, so a newly fitted tree can replace the
  // built-in one without a change here.
  EXPECT_FALSE(default_auto_model().nodes.empty());
  EXPECT_FALSE(default_auto_model().comments.empty());
}

TEST(AutoFit, ANodeKeepsTheFallbackUnlessItsPagesGainMoreThanTheMargin) {
  // Two settings on ten pages; the second beats the first, the fallback, by
  // `gain` FM on every page.
  std::vector<auto_setting> grid(2);
  grid[0].region_pixels = 15;
  grid[1].region_pixels = 31;
  std::vector<page_measures> measures(10);
  // Position 1 is the contrast. Giving each page a different one leaves the fit free to split, so
  // a single node in the result means that splitting did not pay, not that it was impossible.
  for (std::size_t p = 0; p < measures.size(); ++p) measures[p].values[1] = static_cast<double>(p);
  // The margin is 1.0 FM. A gain of 0.5 or of exactly 1.0 keeps the fallback's 15, and 1.5 is
  // enough for 31. With -1 there is no fallback to protect, so the better setting wins even by
  // 0.5.
  for (const auto& [gain, fallback, expected] :
       {std::tuple<float, int, int>{0.5f, 0, 15}, {1.0f, 0, 15}, {1.5f, 0, 31}, {0.5f, -1, 31}}) {
    std::vector<float> fm;
    for (std::size_t p = 0; p < measures.size(); ++p) fm.insert(fm.end(), {80.0f, 80.0f + gain});
    const fit_result fit = fit_auto_model(measures, fm, grid, 2, 3, 1, 1, fallback, 1.0);
    // All ten pages prefer the same setting, so no division of them can raise the mean. The
    // assertion also guards nodes[0] below.
    ASSERT_EQ(fit.model.nodes.size(), 1u) << gain;  // no split gains anything
    EXPECT_EQ(fit.model.nodes[0].setting.region_pixels, expected) << gain << " " << fallback;
  }
}

TEST(AutoFit, TheModelKeepsTheTrainingPagesRangeAndPagesBeyondItGetTheFallback) {
  // 1000 pages whose contrast is their number; the second setting wins on
  // all of them.
  std::vector<auto_setting> grid(2);
  grid[0].region_pixels = 15;
  grid[1].region_pixels = 31;
  std::vector<page_measures> measures(1000);
  std::vector<float> fm;
  for (std::size_t p = 0; p < measures.size(); ++p) {
    measures[p].values[1] = static_cast<double>(p);
    fm.insert(fm.end(), {80.0f, 85.0f});
  }
  const fit_result fit = fit_auto_model(measures, fm, grid, 1, 100, 10, 2, 0, 1.0);
  const auto_model::range contrast = fit.model.ranges[1];
  EXPECT_TRUE(contrast.given);
  // Contrasts run from 0 to 999. The limits are the tenth value from either end: nine pages lie
  // below 9 and nine above 990.
  EXPECT_EQ(contrast.low, 9);  // the 1st and the 99th percentile
  EXPECT_EQ(contrast.high, 990);
  EXPECT_EQ(fit.model.choose(measures[500]).region_pixels, 31);
  // Held out, the pages at either end lie beyond the other pages' range and
  // score as the fallback does.
  EXPECT_LT(fit.held_out[0], 85.0 - 0.01);
  // Some 18 pages fall outside the limits and score 80 instead of 85, which lowers the mean by
  // about 18 * 5 / 1000 = 0.09. The bounds of 0.01 and 0.2 stand for 2 and 40 such pages, room
  // enough for the limits to shift when pages are held out.
  EXPECT_GT(fit.held_out[0], 85.0 - 0.2);
}

TEST(AutoMeasures, ABlankPageCannotBeMeasuredAndAPageWithStrokesCan) {
  // Declared before cores, which is built on it, so that it is destroyed after it.
  core_pool pool(1);
  page_cores cores(pool);
  // Black, grey and white alike: a uniform page has no contrast to tell ink from paper, so even an
  // all-black one must be reported as having none.
  for (const int value : {0, 200, 255}) {
    image blank = make_uniform(300, 200, static_cast<std::uint8_t>(value));
    EXPECT_EQ(measure_page(blank.get(), 300, cores).problem, "no ink in the first pass") << value;
  }
  image page = test_page(400, 300, 3);
  const page_measures m = measure_page(page.get(), 300, cores);
  EXPECT_EQ(m.problem, "");
  // The measures go into a model's ranges and thresholds, where a NaN or an infinity could not be
  // compared sensibly, so each must be finite as well as not negative.
  for (std::size_t i = 0; i < page_measures::count; ++i)
    EXPECT_TRUE(std::isfinite(m.values[i]) && m.values[i] >= 0) << page_measures::names[i];
  EXPECT_GT(m.values[1], 10);  // contrast
  EXPECT_GE(m.values[2], 1);   // stroke width
}

// Gives each test a folder of its own in which the real program runs, so that relative names such
// as "in" and "out" in its arguments, messages and log mean folders under root_.
class Auto : public testing::Test {
 protected:
  const temporary_folder folder_{"tovri_auto_test"};
  // Initialised from folder_, so it must stay declared after it: members are initialised in the
  // order of their declaration.
  fs::path root_ = folder_.path();

  run_result run(const std::vector<std::string>& args) {
    return run_process(TOVRI_BATCH_PATH, args, root_, root_ / "stdout", root_ / "stderr");
  }
  // Returns void because ASSERT_TRUE needs it. A failed assertion leaves only this helper; the
  // test that called it is marked as failed but goes on.
  void save(FIBITMAP* bitmap, const fs::path& relative) {
    fs::create_directories((root_ / relative).parent_path());
    ASSERT_TRUE(FreeImage_Save(FIF_PNG, bitmap, (root_ / relative).c_str(), 0)) << relative;
  }
  image result(const fs::path& relative) {
    return image(FreeImage_Load(FIF_TIFF, (root_ / relative).c_str(), 0));
  }
  // Returns the text from the first occurrence of name to the end of that line, so what stands
  // before the name is not included. If no newline follows, npos - at is still longer than the
  // rest, and substr takes everything left.
  std::string line_of(const std::string& text, const std::string& name) {
    const std::size_t at = text.find(name);
    return at == std::string::npos ? "" : text.substr(at, text.find('\n', at) - at);
  }
};

// FreeImage counts dots per metre: the 11811 used below is 300 dpi and 23622 is 600 dpi. The page
// is taken by value and handed back, so a temporary can be passed straight through.
image at_dpi(image page, unsigned dots_per_metre) {
  FreeImage_SetDotsPerMeterX(page.get(), dots_per_metre);
  FreeImage_SetDotsPerMeterY(page.get(), dots_per_metre);
  return page;
}

// The batch's result with `values`: the stages, then its default speck filter.
void batch_result(FIBITMAP* page, const parameters& values, stage_results& stages) {
  ASSERT_TRUE(binarize_page(page, values, 0, stages));
  // The filter's limits are physical sizes and become pixels at the page's resolution. With the
  // logged 0.35mm2 and 0.5mm, 300 dpi has 11.8 dots per mm, giving 0.35 * 139.5 = 48.8, so 49
  // pixels, and 5.9, so 6. At 600 dpi they are 195 and 12.
  const page_specks specks = specks_on_page(
      default_speck_filter(), resolution_taken(FreeImage_GetDotsPerMeterX(page) * 0.0254, 300));
  // despeckle reads the old result, and as an argument it has finished before reset lets that
  // bitmap go. The background and rough mask come from binarize_page above, which therefore has to
  // run first with the same values.
  stages.result.reset(despeckle(stages.result.get(), page, stages.background.get(),
                                stages.rough_mask.get(), values.q, values.p1, values.p2,
                                specks.area, specks.distance, 0));
  ASSERT_TRUE(stages.result);
}

// Repeats in this process what the program should have done with these values, so that comparing
// the mask with an output file proves that the reported parameters are those really used.
std::vector<bool> binarized(FIBITMAP* page, const parameters& values) {
  stage_results stages;
  batch_result(page, values, stages);
  return mask_values(stages.result.get());
}

TEST_F(Auto, EachPageGetsTheModelsSettingSaysItAndExplicitOptionsWin) {
  image p300 = at_dpi(test_page(400, 300, 1), 11811);
  image p600 = at_dpi(test_page(400, 300, 2), 23622);
  image blank = at_dpi(make_uniform(200, 100, 230), 11811);
  save(p300.get(), "in/p300.png");
  save(p600.get(), "in/p600.png");
  save(blank.get(), "in/blank.png");
  write_file(root_ / "model.txt", R"(tovri-auto-model 1
if dpi < 450
  setting region_size 9 sensitivity 0.2 q 1.4 p1 0.5 p2 0.8
else
  setting region_size 1mm sensitivity -0.2 q 1.8 p1 0.7 p2 0.6
)");
  // --q and --p1 given: they stay; the model chooses the rest.
  const run_result r = run(
      {"--auto-model", "model.txt", "--q", "1.0", "--p1=0.3", "--log", "log.jsonl", "out", "in"});
  // The run counts as a success although one page could not be measured: that is a warning, not an
  // error.
  ASSERT_EQ(r.status, 0) << r.err;
  // The model's 9 is a pixel count, so no length follows in brackets. Its own q 1.4 and p1 0.5
  // must not appear, as both were given as options, one with a space and one with "=".
  EXPECT_NE(line_of(r.err, "\"in/p300.png\"")
                .find(" s, region_size 9, sensitivity 0.2, q 1, p1 0.3, p2 0.8"),
            std::string::npos)
      << r.err;
  // 1mm at 600 dpi is 600 / 25.4 = 23.6 dots, rounded to 24.
  EXPECT_NE(line_of(r.err, "\"in/p600.png\"")
                .find(" s, region_size 24 (1mm at 600 dpi), sensitivity -0.2, q 1, p1 0.3, p2 0.6"),
            std::string::npos)
      << r.err;
  // A page that cannot be measured gets the defaults, the given ones kept, and says so.
  EXPECT_NE(line_of(r.err, "\"in/blank.png\"")
                .find("region_size 15 (1.27mm at 300 dpi), sensitivity 0.6, q 1, p1 0.3, p2 0.6; "
                      "warning: --auto cannot measure the page (no ink in the first pass): "
                      "defaults used"),
            std::string::npos)
      << r.err;
  // The warning also has to appear as a message that starts with the program's name, besides
  // standing at the end of the page's progress line.
  EXPECT_NE(r.err.find("tovri_batch: \"in/blank.png\": warning: --auto cannot measure"),
            std::string::npos);

  const std::string log = read_file(root_ / "log.jsonl");
  const std::string l300 = line_of(log, "\"in/p300.png\""), l600 = line_of(log, "\"in/p600.png\""),
                    lblank = line_of(log, "\"in/blank.png\"");
  // There is no "region_size_length" here because the setting was in pixels; the 600 dpi page,
  // whose setting was 1mm, has both fields.
  EXPECT_NE(l300.find("\"parameters\":{\"region_size\":9,\"sensitivity\":0.2,\"lower_bound\":0,"
                      "\"upper_bound\":255,\"q\":1,\"p1\":0.3,\"p2\":0.8},"
                      "\"despeckle\":{\"area\":49,\"distance\":6,\"given\":\"0.35mm2,0.5mm\"},\"auto\":{\"measures\":{"
                      "\"dpi\":300,\"contrast\":"),
            std::string::npos)
      << l300;
  EXPECT_NE(l600.find("\"parameters\":{\"region_size\":24,\"region_size_length\":\"1mm\","
                      "\"sensitivity\":-0.2,\"lower_bound\":0,\"upper_bound\":255,\"q\":1,"
                      "\"p1\":0.3,\"p2\":0.6},\"despeckle\":{\"area\":195,\"distance\":12,\"given\":\"0.35mm2,0.5mm\"},"
                      "\"auto\":{\"measures\":{\"dpi\":600,"),
            std::string::npos)
      << l600;
  // Measures are null for a page that could not be measured, yet the time spent on trying is still
  // logged.
  EXPECT_NE(lblank.find("\"region_size\":15,\"region_size_length\":\"1.27mm\",\"sensitivity\":0.6,"
                        "\"lower_bound\":0,\"upper_bound\":255,\"q\":1,\"p1\":0.3,\"p2\":0.6},"
                        "\"despeckle\":{\"area\":49,\"distance\":6,\"given\":\"0.35mm2,0.5mm\"},\"auto\":{\"measures\":null,\"seconds\":"),
            std::string::npos)
      << lblank;
  EXPECT_NE(lblank.find("\"warning\":\"--auto cannot measure the page (no ink in the first pass): "
                        "defaults used\""),
            std::string::npos)
      << lblank;

  // The results are those of the values reported.
  EXPECT_EQ(mask_values(result("out/p300.tif").get()),
            binarized(p300.get(), {9, 0.2, 0, 255, 1.0, 0.3, 0.8}));
  // The braces list region size, sensitivity, lower and upper bound, q, p1 and p2. The region size
  // is in pixels here, so the model's 1mm is given as 24.
  EXPECT_EQ(mask_values(result("out/p600.tif").get()),
            binarized(p600.get(), {24, -0.2, 0, 255, 1.0, 0.3, 0.6}));
  EXPECT_EQ(mask_values(result("out/blank.tif").get()),
            binarized(blank.get(), {15, 0.6, 0, 255, 1.0, 0.3, 0.6}));

  // A page skipped on resume was not measured: it has no parameters to tell.
  ASSERT_EQ(
      run({"--quiet", "--auto", "--skip-existing", "--log", "again.jsonl", "out", "in"}).status, 0);
  // The results of the first run are still in "out", so --skip-existing passes over the page.
  EXPECT_NE(
      line_of(read_file(root_ / "again.jsonl"), "\"in/p300.png\"").find("\"status\":\"skipped\""),
      std::string::npos);
  EXPECT_NE(line_of(read_file(root_ / "again.jsonl"), "\"in/p300.png\"")
                .find("\"parameters\":null,\"auto\":{\"measures\":null,"),
            std::string::npos)
      << read_file(root_ / "again.jsonl");

  // A model that cannot be read is refused before any work.
  // So is a name that holds no model file, or one far larger than any model.
  write_file(root_ / "bad.txt", "tovri-auto-model 1\nif dpi < 450\n");
  // One byte more than 1 MiB would do; this text has 19 for the header line, 1 for "#", 1048576
  // for the x's and 1 for the last newline, the 1048597 of the message.
  write_file(root_ / "huge.txt", "tovri-auto-model 1\n#" + std::string(1 << 20, 'x') + "\n");
  // /dev/zero has no end, so the kind of file must be looked at before its content: reading until
  // the end would not finish.
  for (const auto& [file, problem] :
       {std::pair<std::string, std::string>{"bad.txt", "line 3: the tree ends early"},
        {"missing.txt", "No such file or directory"},
        {"in", "is a directory, not a model file"},
        {"/dev/zero", "is a character device, not a model file"},
        {"huge.txt", "is 1048597 bytes, more than a model's limit of 1 MiB"}}) {
    const run_result refused = run({"--auto-model", file, "o2", "in"});
    EXPECT_EQ(refused.status, 2);
    // Equality, not a search: the refusal must be the only thing on stderr, with the name as it
    // was given.
    EXPECT_EQ(refused.err, "tovri_batch: cannot use the model \"" + file + "\": " + problem + "\n");
    EXPECT_FALSE(fs::exists(root_ / "o2" / "p300.tif"));
  }
}

TEST_F(Auto, APageBeyondTheTrainingPagesGetsTheDefaultsAndSaysSo) {
  save(at_dpi(test_page(400, 300, 1), 11811).get(), "in/p300.png");
  save(at_dpi(test_page(400, 300, 2), 23622).get(), "in/p600.png");
  write_file(root_ / "model.txt", R"(tovri-auto-model 2
range dpi 100 450
setting region_size 9 sensitivity 0.2 q 1.4 p1 0.5 p2 0.8
)");
  const run_result r =
      run({"--auto-model", "model.txt", "--q", "1.0", "--log", "log.jsonl", "out", "in"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Only --q is given this time, so p1 is the model's 0.5.
  EXPECT_NE(
      line_of(r.err, "\"in/p300.png\"").find(" s, region_size 9, sensitivity 0.2, q 1, p1 0.5"),
      std::string::npos)
      << r.err;
  const char* const beyond =
      "warning: --auto does not fit the page (its dpi 600 is outside the training pages' 100 to "
      "450): defaults used";
  // 600 dpi lies beyond 450, so the model's 9 pixels are dropped for the default length, 1.27mm,
  // which is 30 dots at this resolution. The given q of 1 outlasts the change.
  EXPECT_NE(line_of(r.err, "\"in/p600.png\"")
                .find(std::string("region_size 30 (1.27mm at 600 dpi), sensitivity 0.6, q 1, "
                                  "p1 0.9, p2 0.6; ") +
                      beyond),
            std::string::npos)
      << r.err;
  // So does its flag, which the page the model fits does not raise.
  EXPECT_NE(line_of(r.err, "\"in/p600.png\"").find(", auto-beyond"), std::string::npos) << r.err;
  // This would also hold for an empty line; the check of the same page's parameters above shows
  // that the line exists.
  EXPECT_EQ(line_of(r.err, "\"in/p300.png\"").find("auto-beyond"), std::string::npos);
  // Its measures are logged beside the defaults it got.
  const std::string l600 = line_of(read_file(root_ / "log.jsonl"), "\"in/p600.png\"");
  EXPECT_NE(l600.find("\"sensitivity\":0.6,\"lower_bound\":0,\"upper_bound\":255,\"q\":1,"
                      "\"p1\":0.9,\"p2\":0.6},\"despeckle\":{\"area\":195,\"distance\":12,\"given\":\"0.35mm2,0.5mm\"},"
                      "\"auto\":{\"measures\":{\"dpi\":600,"),
            std::string::npos)
      << l600;
  // The log has the text under a "warning" key, without the prefix: beyond + 9 skips the nine
  // characters of "warning: ".
  EXPECT_NE(l600.find(std::string("\"warning\":\"") + (beyond + 9) + "\""), std::string::npos)
      << l600;
}

TEST_F(Auto, FitAutoWritesTheModelThatAutoReads) {
  // Ground truth made with one grid point, which alone scores 100 everywhere;
  // no speck filter, which would make other points score as well.
  const parameters made{9, -0.2, 0, 255, 0.8, 0.5, 0.8};
  for (int i = 0; i < 4; ++i) {
    image page = test_page(160 + 20 * i, 120, 30 + i);
    stage_results stages;
    ASSERT_TRUE(binarize_page(page.get(), made, 0, stages));
    std::vector<std::uint8_t> truth;
    // A true value in the mask is paper, so it becomes white, 255, in the ground truth.
    for (const bool paper : mask_values(stages.result.get())) truth.push_back(paper ? 255 : 0);
    save(page.get(), "in/p" + std::to_string(i) + ".png");
    save(make_gray(static_cast<int>(FreeImage_GetWidth(page.get())), 120, truth).get(),
         "gt/p" + std::to_string(i) + "_gt.png");
  }
  // A page that cannot be measured, together with a truth for it, so that the fit has something to
  // leave out while the report still has to list it.
  save(make_uniform(50, 40, 200).get(), "in/blank.png");
  save(make_uniform(50, 40, 255).get(), "gt/blank_gt.png");
  const std::vector<std::string> grid = {
      "--tune-region-size", "5,9", "--tune-sensitivity", "-0.2,0.2", "--tune-q", "0.8,1.2",
      "--tune-p1",          "0.5", "--tune-p2",          "0.8",      "--jobs",   "2",
      "--despeckle",        "off"};
  std::vector<std::string> fit = {"--fit-auto", "--ground-truth", "gt",      "--auto-model",
                                  "m.txt",      "--report",       "fit.csv", "in"};
  fit.insert(fit.end(), grid.begin(), grid.end());
  const run_result fitted = run(fit);
  EXPECT_EQ(fitted.status, 0) << fitted.err;
  // Two region sizes, two sensitivities and two values of q, with one p1 and one p2, make 2 * 2 *
  // 2 = 8 settings. Five pages went in, and the blank one is not counted.
  EXPECT_NE(fitted.out.find("Fitted on 4 pages: 8 settings"), std::string::npos) << fitted.out;
  EXPECT_NE(fitted.err.find("\"in/blank.png\": left out of the fit: no ink in the first pass"),
            std::string::npos)
      << fitted.err;
  const std::string model = read_file(root_ / "m.txt");
  // The same setting wins on every page, so a model fitted without a page still picks the right
  // one for it, and even depth 0 scores 100 held out.
  EXPECT_NE(model.find("\n# Mean FM held out (leave-one-out), by tree depth: 0: 100.00"),
            std::string::npos)
      << model;
  // All the pages are at 300 dpi, so the low and high ends of that range are the same number.
  EXPECT_NE(model.find("\ntovri-auto-model 2\nrange dpi 300 300\nrange contrast "),
            std::string::npos)
      << model;
  EXPECT_NE(model.find("\nsetting region_size 9 sensitivity -0.2 q 0.8 p1 0.5 "
                       "p2 0.8  # 4 training pages, mean FM 100.00\n"),
            std::string::npos)
      << model;

  // The report: every page, the unmeasurable one too, at every setting, with its measures.
  const std::string report = read_file(root_ / "fit.csv");
  EXPECT_EQ(report.rfind("page,measurable,dpi,contrast,stroke_width,stroke_mm,noise,snr,"
                         "background,background_ratio,ink_share,paper,point,region_size,"
                         "sensitivity,q,p1,p2,fm,fps,psnr,drd\n",
                         0),
            0u)
      << report;
  // The header, then 5 pages at 8 settings each: 41 lines.
  EXPECT_EQ(std::count(report.begin(), report.end(), '\n'), 1 + 5 * 8);
  EXPECT_NE(report.find("\nblank,0,300,"), std::string::npos) << report;
  std::istringstream rows(report);
  // Looks for page p2 at the setting its truth was made with. Points are numbered from 0 with q
  // changing before sensitivity and sensitivity before region size, so the four points of size 5
  // come first and 9, -0.2, 0.8 is point 4.
  std::string made_row;
  for (std::string row; std::getline(rows, row);)
    if (row.rfind("p2,1,", 0) == 0 && row.find(",4,9,-0.2,0.8,0.5,0.8,") != std::string::npos)
      made_row = row;
  // A perfect match has no error at all, hence an infinite PSNR and a DRD of zero.
  EXPECT_NE(made_row.find(",100.0000,100.0000,inf,0.0000"), std::string::npos) << report;

  fs::remove(root_ / "in/blank.png");
  // The speck filter has to be off here as in the fit: the truths were made without it, and a
  // removed speck would cost the score of 100.
  const run_result used = run({"--auto-model", "m.txt", "--despeckle", "off", "--ground-truth",
                               "gt", "--report", "r.csv", "out", "in"});
  EXPECT_EQ(used.status, 0) << used.err;
  EXPECT_EQ(used.out, "mean over 4 scored pages: FM 100.00  Fps 100.00  PSNR inf  DRD 0.00\n");

  // Pages of two folders: each folder also scored with the model of the other.
  for (int i = 0; i < 4; ++i) {
    const std::string folder = i < 2 ? "a/" : "b/", name = "p" + std::to_string(i);
    for (const std::string& side : {"in/" + name + ".png", "gt/" + name + "_gt.png"}) {
      // "in/" and "gt/" are both three characters long, so one cut separates the top folder from
      // the file name. Pages 0 and 1 go to a, 2 and 3 to b, and a truth moves to the same
      // subfolder as its page.
      const std::string top = side.substr(0, 3);
      fs::create_directories(root_ / top / folder);
      fs::rename(root_ / side, root_ / top / folder / side.substr(3));
    }
  }
  std::vector<std::string> folders = {"--fit-auto", "--ground-truth", "gt", "--auto-model",
                                      "m2.txt",     "--input-root",   "in", "in"};
  folders.insert(folders.end(), grid.begin(), grid.end());
  const run_result split = run(folders);
  EXPECT_EQ(split.status, 0) << split.err;
  // b's pages score 100 at more than one point; the one their model takes is
  // a little off on a's.
  EXPECT_NE(split.out.find("\nHeld out by folder, fitted on the others:\n"
                           "  a, 2 pages: FM 99.99  Fps 99.99  PSNR inf  DRD 0.00\n"
                           "  b, 2 pages: FM 100.00  Fps 100.00  PSNR inf  DRD 0.00\n"),
            std::string::npos)
      << split.out;
  // The held-out scores are also kept in the model file as comments, not just printed.
  EXPECT_NE(read_file(root_ / "m2.txt").find("\n#   b, 2 pages: FM 100.00"), std::string::npos);
  // A fit that does no better than the defaults on a folder held out is not
  // kept: folder b's truth is now the defaults' result, which the model of
  // folder a's pages (their truth another setting's) does not beat.
  const std::vector<std::string> with_defaults = {"--tune-region-size",
                                                  "0.77mm,1.27mm",
                                                  "--tune-sensitivity",
                                                  "-0.2,0.6",
                                                  "--tune-q",
                                                  "0.8,2.2",
                                                  "--tune-p1",
                                                  "0.5,0.9",
                                                  "--tune-p2",
                                                  "0.8,0.6",
                                                  "--jobs",
                                                  "2",
                                                  "--despeckle",
                                                  "off"};
  for (int i = 2; i < 4; ++i) {
    // Same sizes and seeds as when the pages were first saved, so these are the pictures now lying
    // in in/b, and the new truth replaces the old one under the same name.
    image page = test_page(160 + 20 * i, 120, 30 + i);
    stage_results stages;
    ASSERT_TRUE(binarize_page(page.get(), batch_default_parameters(), 0, stages));
    std::vector<std::uint8_t> truth;
    for (const bool paper : mask_values(stages.result.get())) truth.push_back(paper ? 255 : 0);
    save(make_gray(static_cast<int>(FreeImage_GetWidth(page.get())), 120, truth).get(),
         "gt/b/p" + std::to_string(i) + "_gt.png");
  }
  // The grid holds both truths' settings: the defaults, and the one used for folder a, since
  // 0.77mm at 300 dpi is 9.1, so 9 pixels. The fit is thus rejected for not carrying over between
  // folders, not for want of a good point.
  std::vector<std::string> gated = {"--fit-auto", "--ground-truth", "gt", "--auto-model",
                                    "m3.txt",     "--input-root",   "in", "in"};
  gated.insert(gated.end(), with_defaults.begin(), with_defaults.end());
  const run_result r = run(gated);
  // A fit that is not kept is still a normal end of the run, and a model file is written all the
  // same.
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\nNot kept: it does not score the defaults' FM on every folder"),
            std::string::npos)
      << r.out;
  const std::string written = read_file(root_ / "m3.txt");
  EXPECT_NE(written.find("\nrange dpi 300 300\n"), std::string::npos) << written;
  // In place of the fitted tree stands the single setting "defaults". The ranges are written even
  // so.
  EXPECT_NE(written.find("\nsetting defaults  # the fit did not beat the defaults held out by "
                         "folder\n"),
            std::string::npos)
      << written;

  // A linear model's gains are over the defaults, which this grid lacks.
  folders.insert(folders.begin() + 1, {"--auto-kind", "linear"});
  // The arguments are those of the fit by folder, with its own small grid: its sensitivities are
  // -0.2 and 0.2, and the default 0.6 is missing.
  const run_result linear = run(folders);
  EXPECT_EQ(linear.status, 1);
  EXPECT_NE(linear.err.find("--auto-kind linear needs the defaults in the grid"), std::string::npos)
      << linear.err;
}

}  // namespace
