// The page flags: their measures and rules on drawn pages run through the
// stages, a folder's outliers and --polarity through tovri_batch itself.
#include "batch_fixture.h"
#include "page_flags.h"
#include "region_length.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <regex>

namespace {

struct drawn {
  int paper = 215, ink = 50, noise = 4;
  int stroke = 3;       // width of the letters' bars
  bool text = true;     // lines of letters
  int bands = 0;        // rows dark of every 24 in the text's area instead
  int dark_edge = 0;    // columns of a scanner's black edge on the left
  int specks = 0;       // 2 x 2 dots put at random
  bool invert = false;  // light ink on a dark ground
  double dpi = 300;     // 0: none
};

// Lines of blocky letters (bars `stroke` wide in 18 x 26 cells) on even
// paper, with a 60-pixel margin.
image draw(const drawn& d, int width = 600, int height = 800, std::uint64_t seed = 1) {
  random_source random{seed};
  std::vector<std::uint8_t> values(std::size_t(width) * height);
  for (int s = 0; s < height; ++s)
    for (int x = 0; x < width; ++x) {
      int v = d.paper + random.uniform(-d.noise, d.noise);
      const int cx = (x - 60) % 24, cy = (height - 1 - s - 60) % 40;
      const bool inside = x >= 60 && x < width - 60 && s >= 60 && s < height - 60;
      const bool letter = cy < 26 && cx < 18 &&
                          (cx < d.stroke || cy < d.stroke || (cy >= 12 && cy < 12 + d.stroke));
      if (inside && ((d.text && letter) || s % 24 < d.bands))
        v = d.ink + random.uniform(-d.noise, d.noise);
      if (x < d.dark_edge) v = 20;
      if (d.invert) v = 255 - v;
      values[std::size_t(s) * width + x] = static_cast<std::uint8_t>(std::clamp(v, 0, 255));
    }
  for (int k = 0; k < d.specks; ++k) {
    const int x = random.uniform(0, width - 2), s = random.uniform(0, height - 2);
    for (int dy = 0; dy < 2; ++dy)
      for (int dx = 0; dx < 2; ++dx) values[std::size_t(s + dy) * width + x + dx] = 30;
  }
  image page = make_gray(width, height, values);
  const auto per_metre = static_cast<unsigned>(std::lround(d.dpi / 0.0254));
  FreeImage_SetDotsPerMeterX(page.get(), per_metre);
  FreeImage_SetDotsPerMeterY(page.get(), per_metre);
  return page;
}

double dpi_of(FIBITMAP* page) { return FreeImage_GetDotsPerMeterX(page) * 0.0254; }

struct looked {
  flag_measures measures;
  unsigned flags;
};

// The page through the stages (the batch's defaults unless given), then measured.
looked look_at(FIBITMAP* page, std::optional<parameters> values = {}) {
  stage_results stages;
  binarize(page, stages, values, false);  // the flags are told before any speck goes
  const double dpi = dpi_of(page);
  looked seen{measure_flags(page, stages.result.get(), resolution_taken(dpi, 300)), 0};
  seen.flags = flags_of(seen.measures, looks_negative(histogram_of(page)), dpi, dpi);
  return seen;
}

TEST(PageFlags, EachDrawnPageRaisesItsFlagsAndTheCleanPageNone) {
  struct row {
    const char* name;
    drawn page;
    unsigned expected;
  };
  drawn blank, faint, specks, edge, negative, dense;
  blank.text = false;
  faint.ink = 185;
  specks.text = false, specks.noise = 1, specks.specks = 400;
  edge.dark_edge = 40;
  negative.invert = true;
  dense.text = false, dense.bands = 20;
  drawn no_resolution, placeholder, beyond;
  no_resolution.dpi = 0, placeholder.dpi = 72, beyond.dpi = 5000;
  const row rows[] = {
      {"clean", {}, 0},
      {"blank", blank, flag_blank},
      {"faint", faint, flag_faint},
      {"specks", specks, flag_specks},
      {"dark edge", edge, flag_dark_edge},
      // The stages find no ink on a dark ground: the page's histogram tells.
      {"negative", negative, flag_negative | flag_blank},
      {"mostly ink", dense, flag_mostly_ink},
      {"no resolution", no_resolution, flag_odd_resolution},
      {"72 dpi", placeholder, flag_odd_resolution},
      {"5000 dpi", beyond, flag_odd_resolution},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    image page = draw(r.page);
    // Bands 20 pixels deep are ink only in tovri_thres's wider window.
    std::optional<parameters> values;
    if (r.page.bands) values = typical_parameters(), values->region_size = 61;
    const looked seen = look_at(page.get(), values);
    EXPECT_EQ(flag_list(seen.flags), flag_list(r.expected)) << measures_json(seen.measures);
  }
}

TEST(PageFlags, MeasuresOfTheCleanPage) {
  const looked thin = look_at(draw({}).get());
  EXPECT_EQ(thin.measures.stroke_width, 3);
  EXPECT_NEAR(thin.measures.contrast, 165, 3);
  EXPECT_EQ(thin.measures.specks, 0u);
  EXPECT_EQ(thin.measures.dark_border, 0);
  drawn bold;
  bold.stroke = 5;
  const looked thick = look_at(draw(bold).get());
  EXPECT_EQ(thick.measures.stroke_width, 5);
  EXPECT_GT(thick.measures.ink_share, thin.measures.ink_share * 1.4);
}

// Ink drawn as characters: '#' ink, '.' paper; the page under it even grey.
looked measure_drawn(const std::vector<std::string>& rows, double dpi = 300) {
  const int height = static_cast<int>(rows.size()), width = static_cast<int>(rows[0].size());
  std::vector<bool> paper;
  for (int s = 0; s < height; ++s)
    for (int x = 0; x < width; ++x) paper.push_back(rows[height - 1 - s][x] != '#');
  const image mask = make_mask(width, height, paper);
  const image page = make_uniform(width, height, 200);
  return {measure_flags(page.get(), mask.get(), dpi), 0};
}

TEST(PageFlags, SpecksAreSmallEightConnectedComponentsScaledByResolution) {
  EXPECT_EQ(speck_pixels(300), 9u);
  EXPECT_EQ(speck_pixels(600), 36u);
  EXPECT_EQ(speck_pixels(100), 1u);
  // A 3 x 3 dot and a lone pixel are specks; two dots that touch at a
  // corner are one component of 18 pixels; a U whose arms meet only at its
  // foot is one component however its lines are scanned.
  const std::vector<std::string> rows = {
      "###.......#.....#...#",  //
      "###.............#...#",  //
      "###.............#...#",  //
      "...###..........#...#",  //
      "...###..........#...#",  //
      "...###..........#####",  //
  };
  const looked at_300 = measure_drawn(rows);
  EXPECT_EQ(at_300.measures.specks, 1u);  // the lone pixel only: the U has 17
  const looked at_600 = measure_drawn(rows, 600);
  EXPECT_EQ(at_600.measures.specks, 3u);  // each component is within 36 pixels
  EXPECT_NEAR(at_600.measures.speck_share, 1.0, 1e-9);
  const looked lone = measure_drawn({"#.#.#", ".....", "#.#.#"});
  EXPECT_EQ(lone.measures.specks, 6u);
}

TEST(PageFlags, OutliersLieFarFromTheirFoldersMedianOnceItHasEnoughPages) {
  std::vector<flag_measures> measures(42);
  std::vector<std::string> folders(42, "a");
  for (std::size_t i = 0; i < 40; ++i) {
    measures[i].ink_share = 0.10 + 0.001 * double(i % 5);
    measures[i].stroke_width = 3 + double(i % 2);
  }
  measures[40].ink_share = 0.30, measures[40].stroke_width = 3;   // far on ink
  measures[41].ink_share = 0.10, measures[41].stroke_width = 12;  // far on strokes
  std::vector<const flag_measures*> measured;
  for (const flag_measures& m : measures) measured.push_back(&m);
  std::vector<bool> expected(42, false);
  expected[40] = expected[41] = true;
  EXPECT_EQ(outliers(folders, measured), expected);
  // The same pages spread over two folders of 21: each odd one is still
  // found in its own.
  for (std::size_t i = 0; i < 42; i += 2) folders[i] = "b";
  EXPECT_EQ(outliers(folders, measured), expected);
  // A folder of 19 measured pages has no outliers, however odd.
  measured.resize(20);
  measured[19] = nullptr;
  folders.assign(20, "a");
  measures[0].ink_share = 0.9;
  EXPECT_EQ(outliers(folders, measured), std::vector<bool>(20, false));
}

TEST(PageFlags, NegativeIsToldByTheHistogram) {
  grey_histogram counts{};
  counts[30] = 900, counts[220] = 100;  // light ink on a dark ground
  EXPECT_TRUE(looks_negative(counts));
  counts[30] = 100, counts[220] = 900;  // dark ink on paper
  EXPECT_FALSE(looks_negative(counts));
  counts = {};
  counts[30] = 1000;  // all black: no ink on it
  EXPECT_FALSE(looks_negative(counts));
  counts[30] = 900, counts[60] = 100;  // two darks, too close to be ink and ground
  EXPECT_FALSE(looks_negative(counts));
}

class PageFlagsBatch : public Batch {
 protected:
  void put(const drawn& d, const std::string& name, int width = 240, int height = 320,
           std::uint64_t seed = 1) {
    save(draw(d, width, height, seed).get(), FIF_PNG, fs::path("in") / name);
  }
  // The result's pixels (0 ink) of an output.
  std::vector<std::uint8_t> result(const std::string& name) {
    const image out = load(fs::path("out") / name);
    image grey(FreeImage_ConvertToGreyscale(out.get()));
    return gray_values(grey.get());
  }
};

TEST_F(PageFlagsBatch, FlagsGoToLinesRecordsReportAndSummaryAndOutliersAfterTheRun) {
  for (int i = 0; i < 40; ++i)
    put({}, "p" + std::to_string(100 + i) + ".png", 240, 320, static_cast<std::uint64_t>(i + 1));
  drawn blank, bold;
  blank.text = false;
  bold.stroke = 7;
  put(blank, "q-blank.png");
  put(bold, "q-bold.png");
  const run_result r = run({"--log", "log.jsonl", "-j", "4", "out", "in"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(
      std::regex_search(r.err, std::regex(R"("in/q-blank\.png": [0-9.]+ s[^\n]*; flags: blank\n)")))
      << r.err;
  EXPECT_NE(r.err.find("\n2 pages flagged: 1 blank, 2 outlier\n42 pages done"), std::string::npos)
      << r.err;
  const std::vector<std::string> log = lines_of(read_file(root_ / "log.jsonl"));
  ASSERT_EQ(log.size(), 44u);
  EXPECT_EQ(count_of(log[0], "\"flags\":[],\"measures\":{\"ink_share\":"), 1u) << log[0];
  // The outliers are known once every page is done: their records come last.
  std::set<std::string> last;
  for (const std::string& line : {log[42], log[43]})
    last.insert(line.substr(0, line.find(",\"version\":\"")));
  EXPECT_EQ(last, (std::set<std::string>{
                      "{\"input\":\"in/q-blank.png\",\"page\":1,\"flags\":[\"outlier\"]",
                      "{\"input\":\"in/q-bold.png\",\"page\":1,\"flags\":[\"outlier\"]"}));
  EXPECT_EQ(count_of(read_file(root_ / "log.jsonl"), "\"flags\":[\"blank\"],\"measures\":{"), 1u);
}

TEST_F(PageFlagsBatch, TheReportEndsWithTheFlags) {
  drawn blank;
  blank.text = false;
  put({}, "a.png");
  put(blank, "b.png");
  for (const char* name : {"a", "b"}) {
    const image page = draw(name[0] == 'a' ? drawn{} : blank, 240, 320);
    stage_results stages;
    const image truth = as_ground_truth(binarize(page.get(), stages).get());
    save(truth.get(), FIF_PNG, fs::path("gt") / (std::string(name) + "_gt.png"));
  }
  const run_result r = run({"--ground-truth", "gt", "--report", "report.csv", "out", "in"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> rows = lines_of(read_file(root_ / "report.csv"));
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0], "path,page,width,height,fm,fps,psnr,drd,seconds,error,flags");
  EXPECT_TRUE(
      std::regex_match(rows[1], std::regex(R"(in/a\.png,1,240,320,100\.0000,.*,[0-9.]+,,)")))
      << rows[1];
  EXPECT_TRUE(std::regex_match(rows[2], std::regex(R"(in/b\.png,1,240,320,.*,[0-9.]+,,blank)")))
      << rows[2];
  EXPECT_TRUE(std::regex_match(rows[3], std::regex(R"(mean,,,,.*,[0-9.]+,,)"))) << rows[3];
  // A resumed run takes the place of its report, and of one without the column.
  fs::remove(root_ / "out/b.tif");
  std::string old = read_file(root_ / "report.csv");
  old.replace(0, rows[0].size(), "path,page,width,height,fm,fps,psnr,drd,seconds,error");
  std::ofstream(root_ / "report.csv", std::ios::binary) << old;
  const run_result again =
      run({"--ground-truth", "gt", "--report", "report.csv", "--skip-existing", "out", "in"});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(lines_of(read_file(root_ / "report.csv"))[0], rows[0]);
}

TEST_F(PageFlagsBatch, AutosWarningsAreFlagsTooAndASkippedPageHasNone) {
  drawn blank;
  blank.text = false;
  put(blank, "blank.png");
  ASSERT_EQ(run({"--auto", "--log", "log.jsonl", "out", "in"}).status, 0);
  const std::string err = read_file(root_ / "stderr");
  EXPECT_NE(err.find("warning: --auto cannot measure the page ("), std::string::npos) << err;
  EXPECT_NE(err.find("; flags: blank, auto-unmeasured\n"), std::string::npos) << err;
  const run_result again = run({"--skip-existing", "--log", "log.jsonl", "out", "in"});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.err.find("flag"), std::string::npos) << again.err;
  const std::vector<std::string> log = lines_of(read_file(root_ / "log.jsonl"));
  ASSERT_EQ(log.size(), 2u);
  EXPECT_NE(log[0].find("\"flags\":[\"blank\",\"auto-unmeasured\"],\"measures\":{"),
            std::string::npos);
  EXPECT_NE(log[1].find("\"flags\":[],\"measures\":null,\"version\""), std::string::npos) << log[1];
}

TEST_F(PageFlagsBatch, LightInkInvertsThePageBeforeTheStages) {
  drawn negative;
  negative.invert = true;
  put({}, "normal/a.png");
  put(negative, "negative/a.png");
  ASSERT_EQ(run({"-o", "out/normal", "in/normal"}).status, 0);
  const run_result r =
      run({"--polarity", "light-ink", "--log", "log.jsonl", "-o", "out/negative", "in/negative"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(result("negative/a.tif"), result("normal/a.tif"));
  EXPECT_TRUE(std::regex_search(
      r.err, std::regex(R"( s, inverted: light ink on a dark ground, [^\n]*; flags: negative\n)")))
      << r.err;
  EXPECT_NE(read_file(root_ / "log.jsonl").find(",\"inverted\":true,\"version\""),
            std::string::npos);
  EXPECT_NE(read_file(root_ / "out/negative/a.tif").find("p2=0.6 despeckle=49,9 polarity=light-ink"),
            std::string::npos);
  EXPECT_EQ(read_file(root_ / "out/normal/a.tif").find("polarity"), std::string::npos);
}

TEST_F(PageFlagsBatch, AutoPolarityInvertsOnlyTheNegativePage) {
  drawn negative;
  negative.invert = true;
  put({}, "a.png");
  put(negative, "b.png");
  const run_result r = run({"--polarity", "auto", "--log", "log.jsonl", "out", "in"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(count_of(r.err, "inverted"), 1u) << r.err;
  EXPECT_NE(r.err.find("\"in/b.png\": "), std::string::npos);
  EXPECT_TRUE(std::regex_search(r.err, std::regex(R"("in/b\.png": [0-9.]+ s, inverted: )")));
  EXPECT_EQ(result("a.tif"), result("b.tif"));
  EXPECT_EQ(count_of(read_file(root_ / "log.jsonl"), "\"inverted\":true"), 1u);
  batch_options options;
  EXPECT_EQ(parse({"--polarity", "both", "out", "in"}, options),
            "--polarity must be dark-ink, light-ink or auto, not \"both\"");
  batch_options searching;
  EXPECT_EQ(parse({"--tune", "--ground-truth", "gt", "--polarity", "auto", "in"}, searching),
            "--polarity is not used with --tune");
}

}  // namespace
