// --despeckle: its sizes in each page's pixels, what it refuses, and what the
// log, the outputs and the search say of it.
#include "batch_fixture.h"

#include "filter_sizes.h"

#include <cmath>

namespace {

// A page of `dpi` (0: untagged) whose result holds specks as well as strokes.
image specked_page(int dpi, std::uint64_t seed) {
  image page = busy_page(240, 160, seed);
  // FreeImage keeps resolution as whole dots per metre, so 300 dpi becomes round(300 / 0.0254) =
  // 11811 and 600 dpi becomes 23622. A dpi of 0 stores 0.
  const unsigned dots_per_metre = static_cast<unsigned>(std::lround(dpi / 0.0254));
  FreeImage_SetDotsPerMeterX(page.get(), dots_per_metre);
  FreeImage_SetDotsPerMeterY(page.get(), dots_per_metre);
  return page;
}

// The stages' result with the batch's defaults and a window of `region`
// pixels, then the filter in pixels.
std::vector<bool> filtered(FIBITMAP* page, int region, int area, int distance) {
  stage_results stages;
  // Only the window is replaced, because it depends on the page's resolution. The other parameters
  // must stay at the batch's defaults, or the mask could not be compared with the tool's output.
  parameters values = batch_default_parameters();
  values.region_size = region;
  // This has to run before the filter, which reads the result, the background and the rough mask
  // it leaves in stages.
  binarize(page, stages, values, false);
  image cleaned(despeckle(stages.result.get(), page, stages.background.get(),
                          stages.rough_mask.get(), values.q, values.p1, values.p2, area, distance,
                          0));
  return mask_values(cleaned.get());
}

}  // namespace

// Runs the tool once for each bad value and expects exit status 2 with the rule for the part that
// is wrong. Text before the comma breaks the area rule, text after it the distance rule. So
// "off,3" is an area error, as off takes no distance, and "0.2mm2,0.5mm2" is a distance error, as
// a distance is a length.
TEST_F(Batch, DespeckleRefusesWhatIsNoSize) {
  save(specked_page(300, 1).get(), FIF_PNG, "in/a.png");
  const char* const area_rule = "the AREA of --despeckle must be a whole number of pixels";
  const char* const distance_rule = "a DISTANCE of --despeckle must be a whole number of pixels";
  const struct {
    const char* value;
    const char* rule;
  } cases[] = {
      {"", area_rule},           {"x", area_rule},          {"-1", area_rule},
      {"1000001", area_rule},    {"1.5", area_rule},        {"0.5mm", area_rule},
      {"0mm2", area_rule},       {"-2mm2", area_rule},      {"0.2 mm2", area_rule},
      {"20000mm2", area_rule},   {"off,3", area_rule},      {"0.2mm2,", distance_rule},
      {"0.2mm2,x", distance_rule}, {"0.2mm2,0.5mm2", distance_rule},
      {"0.2mm2,10001", distance_rule}, {"0.2mm2,0mm", distance_rule},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const run_result r = run({"--despeckle", c.value, "out", "in"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find(c.rule), std::string::npos) << r.err;
    // The message must also go on to quote what it refused, not just state the rule.
    EXPECT_NE(r.err.find(std::string("not \"")), std::string::npos) << r.err;
  }
  // Checked once after the loop: a single case that got as far as making the output folder would
  // fail it.
  EXPECT_FALSE(fs::exists(root_ / "out"));
}

TEST_F(Batch, DespeckleSizesFollowEachPagesResolution) {
  // The default, 0.35mm2 and 0.5mm: 49 and 6 pixels at 300 dpi, 195 and 12 at
  // 600; an untagged page takes --assume-dpi. Pixels stay pixels.
  const struct {
    const char* name;
    int dpi;
  } pages[] = {{"p300", 300}, {"p600", 600}, {"untagged", 0}};
  auto dpi_of = [&](const std::string& name) {
    for (const auto& p : pages)
      if (name == p.name) return p.dpi;
    // Not reached by the table below, whose page names are each in pages.
    return -1;
  };
  // The pages share seed 7, so they differ only in their resolution tag, and the loop below can
  // rebuild each one from its name.
  for (const auto& p : pages) save(specked_page(p.dpi, 7).get(), FIF_PNG, fs::path("in") / (std::string(p.name) + ".png"));
  ASSERT_EQ(run({"--quiet", "--log", "l.jsonl", "out", "in"}).status, 0) << read_file(root_ / "stderr");
  ASSERT_EQ(run({"--quiet", "--assume-dpi", "600", "out600", "in"}).status, 0);
  ASSERT_EQ(run({"--quiet", "--despeckle", "20,3", "px", "in"}).status, 0);
  ASSERT_EQ(run({"--quiet", "--despeckle", "off", "off", "in"}).status, 0);
  // 300 dpi is 11.81 pixels a millimetre, so 0.35mm2 is 0.35 x 139.5 = 48.8, rounded to 49, and
  // 0.5mm is 5.9, rounded to 6. At 600 dpi they are 195.3 and 11.8, giving 195 and 12. The px rows
  // keep windows of 15 and 30: a filter given in pixels leaves the window to the resolution.
  const struct {
    const char* folder;
    const char* page;
    int region, area, distance;
  } expected[] = {{"out", "p300", 15, 49, 6},        {"out", "p600", 30, 195, 12},
                  {"out", "untagged", 15, 49, 6},    {"out600", "untagged", 30, 195, 12},
                  {"px", "p300", 15, 20, 3},         {"px", "p600", 30, 20, 3}};
  for (const auto& e : expected) {
    SCOPED_TRACE(std::string(e.folder) + "/" + e.page);
    image page = specked_page(dpi_of(e.page), 7);
    const std::vector<bool> want = filtered(page.get(), e.region, e.area, e.distance);
    EXPECT_EQ(mask_values(load(fs::path(e.folder) / (std::string(e.page) + ".tif")).get()), want);
    stage_results stages;
    parameters values = batch_default_parameters();
    values.region_size = e.region;
    binarize(page.get(), stages, values, false);
    // Without this, a tool that ignored the filter could pass the comparison above on a page with
    // nothing to remove.
    EXPECT_NE(mask_values(stages.result.get()), want) << "the filter must change the page";
    // The off run had no --assume-dpi, so its untagged page was made with a window of 15, not the
    // 30 used here for out600, and the two cannot be compared.
    if (std::string(e.folder) != "out600") {
      EXPECT_EQ(mask_values(load(fs::path("off") / (std::string(e.page) + ".tif")).get()),
                mask_values(stages.result.get()));
    }
    // The TIFF is searched as raw bytes for the settings text stored in it, which gives the filter
    // in pixels, not in the millimetres asked for.
    const std::string described = read_file(root_ / e.folder / (std::string(e.page) + ".tif"));
    EXPECT_NE(described.find("p2=0.6 despeckle=" + std::to_string(e.area) + "," +
                             std::to_string(e.distance)),
              std::string::npos);
  }
  EXPECT_NE(read_file(root_ / "off/p300.tif").find("p2=0.6 despeckle=off"), std::string::npos);
  // The log keeps both the pixels used and the text given. In this run 195 and 12 can come only
  // from the 600 dpi page.
  const std::string log = read_file(root_ / "l.jsonl");
  EXPECT_NE(log.find("\"output\":\"out/p600.tif\""), std::string::npos);
  EXPECT_NE(log.find("\"p2\":0.6},\"despeckle\":{\"area\":195,\"distance\":12,\"given\":"
                     "\"0.35mm2,0.5mm\"},"),
            std::string::npos)
      << log;
  // The help names the default as the option takes it.
  EXPECT_NE(run({"--help"}).out.find("(" + speck_filter_text(default_speck_filter()) + ")"),
            std::string::npos);
}

TEST_F(Batch, TuneSearchesTheSpeckFilterAndNamesItAsOneOption) {
  // Ground truth that the default filter makes: the search finds it, and
  // names it as a batch run takes it.
  for (int i = 0; i < 2; ++i) {
    image page = specked_page(300, 20 + i);
    // At 300 dpi these are the grid's own values: 1.27mm is 15 pixels, 0.35mm2 is 49 and 0.75mm is
    // 8.86, rounded to 9. One setting can therefore match the truth exactly.
    const std::vector<bool> truth = filtered(page.get(), 15, 49, 9);
    std::vector<std::uint8_t> values;
    const int w = FreeImage_GetWidth(page.get()), h = FreeImage_GetHeight(page.get());
    for (int s = 0; s < h; ++s)
      for (int x = 0; x < w; ++x) values.push_back(truth[std::size_t(s) * w + x] ? 255 : 0);
    save(page.get(), FIF_PNG, "in/p" + std::to_string(i) + ".png");
    save(make_gray(w, h, values).get(), FIF_PNG, "gt/p" + std::to_string(i) + "_gt.png");
  }
  // One value for each other parameter leaves only the filter to vary: 2 areas x 2 distances = 4
  // settings.
  const std::vector<std::string> fixed = {"--tune-region-size", "1.27mm", "--tune-sensitivity",
                                          "0.6", "--tune-q", "2.2", "--tune-p1", "0.9",
                                          "--tune-p2", "0.6"};
  std::vector<std::string> args = {"--tune", "--ground-truth", "gt", "--report", "grid.csv",
                                   "--tune-despeckle-area", "off,0.35mm2",
                                   "--tune-despeckle-distance", "0.75mm,2"};
  args.insert(args.end(), fixed.begin(), fixed.end());
  args.push_back("in");
  const run_result r = run(args);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("4 settings (1 region_size x 1 sensitivity x 1 q x 1 p1 x 1 p2 x 2 "
                       "despeckle_area x 2 despeckle_distance)"),
            std::string::npos)
      << r.out;
  // The mean is exactly 100.00 because the winning setting repeats the filter that made the truth.
  // Area and distance are searched apart but printed as one --despeckle value, ready for a batch
  // run.
  EXPECT_NE(r.out.find("Best by mean FM: --region-size 1.27mm --sensitivity 0.6 --q 2.2 --p1 0.9 "
                       "--p2 0.6 --despeckle 0.35mm2,0.75mm\n  mean FM 100.00"),
            std::string::npos)
      << r.out;
  const std::string grid = read_file(root_ / "grid.csv");
  // Off is still paired with each distance, so it has its own grid rows.
  EXPECT_NE(grid.find("\n1.27mm,0.6,2.2,0.9,0.6,off,0.75mm,"), std::string::npos) << grid;
  EXPECT_NE(grid.find("\n1.27mm,0.6,2.2,0.9,0.6,0.35mm2,2,"), std::string::npos) << grid;
  // --despeckle alone makes the search's filter its own.
  args = {"--tune", "--ground-truth", "gt", "--despeckle", "off"};
  args.insert(args.end(), fixed.begin(), fixed.end());
  args.push_back("in");
  const run_result alone = run(args);
  EXPECT_NE(alone.out.find("1 settings ("), std::string::npos) << alone.out;
  EXPECT_NE(alone.out.find("--despeckle off\n"), std::string::npos) << alone.out;
  // The truth was filtered, so an unfiltered result must score below it; a perfect score would
  // mean that off was ignored.
  EXPECT_LT(mean_fm(alone.out), 100.0);
  // A list item refused names the list.
  const run_result bad = run({"--tune", "--ground-truth", "gt", "--tune-despeckle-area", "off,off", "in"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.err.find("\"off\" is the same value as \"off\""), std::string::npos) << bad.err;
  // 20 is a valid area, so the refusal can only be about the missing search mode.
  const run_result needs = run({"--tune-despeckle-area", "20", "out", "in"});
  EXPECT_EQ(needs.status, 2);
  EXPECT_NE(needs.err.find("--tune-despeckle-area needs --tune or --fit-auto"), std::string::npos);
}
