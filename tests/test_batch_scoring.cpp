// tovri_batch against ground truth: scores, --report, and --tune's search.
#include "batch_fixture.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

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
  // In step with pages[0] to pages[3]: the suffixes _gt and -gt, the bare name, -p1 and -p2 for
  // the pages of one file, and an extension other than the input's.
  const char* truth_names[] = {"gt/a_gt.png", "gt/sub/b.tif", "gt/m-p1-gt.bmp", "gt/m-p2.png"};
  // Pages a few millimetres across, whose strokes the speck filter would take.
  for (int i = 0; i < 4; ++i) {
    stage_results stages;
    // Default parameters and no speck filter, matching the --despeckle off of the run below. Any
    // difference between the two would cost the perfect scores.
    image result = binarize(pages[i].get(), stages, {}, false);
    image truth = as_ground_truth(result.get());
    // Page 2 of m.tif gets its truth upside down: the right size, so it is scored, but badly.
    if (i == 3) FreeImage_FlipVertical(truth.get());
    const fs::path name = truth_names[i];
    save(truth.get(), FreeImage_GetFIFFromFilename(name.c_str()), name);
  }
  // Found by its name, then refused for its size of 10 x 10 against the page's 36 x 22.
  image small = make_uniform(10, 10, 0);
  save(small.get(), FIF_PNG, "gt/small_gt.png");

  const run_result r =
      run({"--despeckle", "off", "--ground-truth", "gt", "--report", "report.csv", "out", "in"});
  // Two of the six pages could not be scored, which is enough for a status of 1 although the other
  // four were.
  EXPECT_EQ(r.status, 1);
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
  // The header, six pages and the mean. The pages come in path order: a, the two of m, nogt, small
  // and sub/b, so the file in the subfolder is row 6.
  ASSERT_EQ(rows.size(), 8u) << read_file(root_ / "report.csv");
  EXPECT_EQ(rows[0], "path,page,width,height,fm,fps,psnr,drd,seconds,error,flags");
  // A result equal to its truth has no wrong pixel, so PSNR has no finite value and is written as
  // inf. The time varies from run to run and is matched by its form alone.
  EXPECT_TRUE(std::regex_match(
      rows[1], std::regex(R"(in/a\.png,1,41,29,100\.0000,100\.0000,inf,0\.0000,[0-9.]+,,[a-z, "-]*)")))
      << rows[1];
  EXPECT_TRUE(std::regex_match(
      rows[2], std::regex(R"(in/m\.tif,1,30,20,100\.0000,100\.0000,inf,0\.0000,[0-9.]+,,[a-z, "-]*)")))
      << rows[2];
  EXPECT_TRUE(std::regex_match(
      rows[3], std::regex(R"(in/m\.tif,2,33,21,([0-9.]+),[0-9.]+,[0-9.]+,[0-9.]+,[0-9.]+,,[a-z, "-]*)")))
      << rows[3];
  // The seven characters of ",33,21," are passed over, which puts stod on the FM; it stops reading
  // at the next comma.
  EXPECT_LT(std::stod(rows[3].substr(rows[3].find(",33,21,") + 7)), 90.0);
  // A page without a score keeps its size and time but leaves the four scores empty, so the error
  // stays in its own column. The quotes within the message are doubled, as CSV asks.
  EXPECT_TRUE(std::regex_match(
      rows[4],
      std::regex(R"(in/nogt\.png,1,35,22,,,,,[0-9.]+,"no ground truth for it in ""gt"".*)")))
      << rows[4];
  EXPECT_TRUE(std::regex_match(
      rows[6], std::regex(R"(in/sub/b\.png,1,37,23,100\.0000,100\.0000,inf,0\.0000,[0-9.]+,,[a-z, "-]*)")))
      << rows[6];
  // The mean has no page, width or height, hence the four commas before its first score.
  EXPECT_EQ(rows[7].rfind("mean,,,,", 0), 0u);
  // Over the four scored pages, the flipped one among them; the two that failed do not pull it
  // down as zeros.
  EXPECT_NE(r.out.find("mean over 4 scored pages: FM "), std::string::npos) << r.out;
}

TEST_F(Batch, GroundTruthThatCannotBeRightIsNotScoredSilently) {
  // A page three millimetres across: no speck filter, which would take its ink.
  image page = test_page(40, 30, 3);
  stage_results stages;
  // This result is also what the run makes of the three identical pages, so their truths differ in
  // nothing but the changes made below.
  image result = binarize(page.get(), stages, {}, false);
  image truth = as_ground_truth(result.get());
  save(page.get(), FIF_PNG, "in/grey.png");
  save(page.get(), FIF_PNG, "in/inverted.png");
  save(page.get(), FIF_PNG, "in/good.png");
  // Ink stored as dark grey, ink and paper swapped, and a good one.
  image grey(FreeImage_Clone(truth.get())), inverted(FreeImage_Clone(truth.get()));
  for (int s = 0; s < 30; ++s)
    for (int x = 0; x < 40; ++x) {
      // A reference into the bitmap's own row, so the assignment changes the image. The truth has
      // one byte to a pixel.
      BYTE& g = FreeImage_GetScanLine(grey.get(), s)[x];
      // Ink moves from 0 to 30 and paper stays, which leaves the image without a single pixel at
      // the value that counts as ink.
      g = g == 0 ? 30 : g;
      BYTE& v = FreeImage_GetScanLine(inverted.get(), s)[x];
      // 0 becomes 255 and 255 becomes 0, so ink and paper trade places.
      v = 255 - v;
    }
  save(grey.get(), FIF_PNG, "gt/grey_gt.png");
  save(inverted.get(), FIF_PNG, "gt/inverted_gt.png");
  save(truth.get(), FIF_PNG, "gt/good_gt.png");
  const run_result r = run({"--quiet", "--despeckle", "off", "--ground-truth", "gt", "out", "in"});
  EXPECT_EQ(r.status, 0) << r.err;  // scored, with warnings
  EXPECT_NE(r.err.find("\"in/grey.png\": warning: ground truth \"gt/grey_gt.png\" has no pixel "
                       "at 0 (ink) but "),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("\"in/inverted.png\": warning: ground truth \"gt/inverted_gt.png\""),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("is it inverted?"), std::string::npos) << r.err;
  // The good page is not named at all, so the warnings follow from the truth and are not given for
  // every page.
  EXPECT_EQ(r.err.find("\"in/good.png\""), std::string::npos) << r.err;

  // A mistyped ground-truth folder scores nothing: no means, and a failure.
  const run_result none = run({"--quiet", "--overwrite", "--ground-truth", "gtt", "out", "in"});
  // --overwrite lets this run redo the pages the first one left in out, so its failure is about
  // the truth and not about existing outputs.
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.out, "");
  EXPECT_NE(none.err.find("no page was scored against the ground truth in \"gtt\""),
            std::string::npos)
      << none.err;
}

TEST_F(Batch, ReportThatCannotBeWrittenSaysWhyAndLeavesNoPartialFile) {
  // Long names make long rows: the report outgrows a file-size limit that
  // every page's output fits under.
  const std::string stem(120, 'p');
  // A path here has 3 + 121 + 4 = 128 characters, so the eight rows take 1024 bytes for their
  // paths alone, and the sizes and scores carry the report past 1200.
  for (int i = 0; i < 8; ++i) {
    image page = test_page(20, 16, i);
    stage_results stages;
    // The speck filter stays on here, as the runs below do not turn it off either.
    image result = binarize(page.get(), stages);
    const std::string name = stem + std::to_string(i);
    save(page.get(), FIF_PNG, "in/" + name + ".png");
    save(as_ground_truth(result.get()).get(), FIF_PNG, "gt/" + name + "_gt.png");
  }
  fs::create_directories(root_ / "reports");
  // Something to lose: the failed runs below must leave exactly this text.
  cli::write_file(root_ / "reports/old.csv", "older report");

  const run_result full =
      run({"--quiet", "--overwrite", "--ground-truth", "gt", "--report", "reports/old.csv", "out",
           "in"},
          {RLIMIT_FSIZE, 1200});
  // All eight outputs have to be there and under the limit, or the failure could be a page's and
  // not the report's.
  ASSERT_EQ(files("out").size(), 8u) << full.err;
  for (const std::string& name : files("out"))
    ASSERT_LT(fs::file_size(root_ / "out" / name), 1200u);
  // 75 is EX_TEMPFAIL in sysexits.h, apart from the 1 that the missing folder below gives.
  EXPECT_EQ(full.status, 75);  // a full disk: a retry may succeed
  EXPECT_EQ(full.err, "tovri_batch: cannot write the report \"reports/old.csv\": File too large\n");
  EXPECT_EQ(cli::read_file(root_ / "reports/old.csv"), "older report");  // left whole
  EXPECT_EQ(files("reports"), std::set<std::string>{"old.csv"});         // no temporary left

  const run_result missing = run(
      {"--quiet", "--overwrite", "--ground-truth", "gt", "--report", "nowhere/r.csv", "out", "in"});
  // Trying again would not create the folder, so this is an ordinary failure.
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err,
            "tovri_batch: cannot write the report \"nowhere/r.csv\": No such file or directory\n");

  // Permission bits do not hold root back, and changing to another user takes root, so this part
  // needs both root and the tool that drops it.
  if (geteuid() != 0 || !fs::exists("/usr/bin/setpriv"))
    GTEST_SKIP() << "needs root and setpriv to run the tool as an unprivileged user";
  // A folder the user may not write to, the rest of the tree open to it.
  fs::permissions(root_, fs::perms::all);
  // The outputs of the runs above belong to root. They are opened up so that the report stays the
  // one thing this user cannot write.
  for (const char* dir : {"in", "gt", "out"})
    for (const auto& entry : fs::recursive_directory_iterator(root_ / dir))
      fs::permissions(entry.path(), fs::perms::all);
  // The iterator gives what is in a folder but not the folder itself, so the three need calls of
  // their own.
  fs::permissions(root_ / "in", fs::perms::all);
  fs::permissions(root_ / "gt", fs::perms::all);
  fs::permissions(root_ / "out", fs::perms::all);
  // Others may enter and read the folder but not create anything in it, neither a temporary file
  // nor the report.
  fs::permissions(root_ / "reports", fs::perms::owner_all | fs::perms::group_read |
                                         fs::perms::group_exec | fs::perms::others_read |
                                         fs::perms::others_exec);
  // setpriv gives up root's user, group and extra groups before it starts the tool. The captured
  // output goes to /tmp, under a name made from the test's own folder.
  const run_result closed = run_process(
      "/usr/bin/setpriv",
      {"--reuid=65534", "--regid=65534", "--clear-groups", TOVRI_BATCH_PATH, "--quiet",
       "--overwrite", "--ground-truth", "gt", "--report", "reports/old.csv", "out", "in"},
      root_, "/tmp/" + root_.filename().string() + ".out",
      "/tmp/" + root_.filename().string() + ".err");
  // Removed before the skip and the checks below, as either could leave the test early.
  fs::remove("/tmp/" + root_.filename().string() + ".out");
  fs::remove("/tmp/" + root_.filename().string() + ".err");
  if (closed.status == 127) GTEST_SKIP() << "the tool's folder is not open to an unprivileged user";
  EXPECT_EQ(closed.status, 1) << closed.err;
  EXPECT_EQ(closed.err,
            "tovri_batch: cannot write the report \"reports/old.csv\": Permission denied\n");
  // The older report is whole and alone in its folder, as after the run that met the size limit.
  EXPECT_EQ(cli::read_file(root_ / "reports/old.csv"), "older report");
  EXPECT_EQ(files("reports"), std::set<std::string>{"old.csv"});
}

TEST_F(Batch, TuneFindsTheBestGridPointAndBatchScoringAgrees) {
  // Ground truth made with region_size 9 and q 0.8: the grid holds that
  // point, which alone scores 100. No speck filter: these pages are a few
  // millimetres across.
  const parameters made{9, -0.2, 0, 255, 0.8, 0.5, 0.8};
  for (int i = 0; i < 3; ++i) {
    // Widths of 45, 46 and 47 and a different seed each, so the best setting has to hold for three
    // different pages.
    image page = busy_page(45 + i, 30, 10 + i);
    stage_results stages;
    image result = binarize(page.get(), stages, made, false);
    const std::string name = "p" + std::to_string(i);
    save(page.get(), FIF_PNG, "in/" + name + ".png");
    save(as_ground_truth(result.get()).get(), FIF_PNG, "gt/" + name + "_gt.png");
  }
  const run_result tuned =
      run({"--tune", "--ground-truth", "gt", "--report", "grid.csv", "--tune-region-size", "5,9",
           "--tune-sensitivity", "-0.2,0.2", "--tune-q", "0.8,1.2", "--tune-p1", "0.5", "--tune-p2",
           "0.8", "--despeckle", "off", "--jobs", "2", "in"});
  EXPECT_EQ(tuned.status, 0) << tuned.err;
  // The size of the grid is the product of its axes, 2 x 2 x 2 = 8 here. The axes with a single
  // value are listed too.
  EXPECT_NE(tuned.out.find("Tuned on 3 pages: 8 settings (2 region_size x 2 sensitivity x 2 q x "
                           "1 p1 x 1 p2 x 1 despeckle_area x 1 despeckle_distance)"),
            std::string::npos)
      << tuned.out;
  // The best point is printed as options, so it can be given to a batch run as it stands.
  EXPECT_NE(tuned.out.find("Best by mean FM: --region-size 9 --sensitivity -0.2 --q 0.8 --p1 0.5 "
                           "--p2 0.8 --despeckle off\n  mean FM 100.00  Fps 100.00  PSNR inf  "
                           "DRD 0.00\n"),
            std::string::npos)
      << tuned.out;
  for (const char* axis : {"region_size", "sensitivity", "q", "p1", "p2"})
    EXPECT_NE(tuned.out.find(std::string("\n  ") + axis + " "), std::string::npos) << axis;
  // The star marks the best value on its axis.
  EXPECT_NE(tuned.out.find("9* 100.00"), std::string::npos) << tuned.out;
  // The header and one row for each of the 8 settings, not just the best.
  EXPECT_EQ(count_of(read_file(root_ / "grid.csv"), "\n"), 9u);

  // Another grid point, scored by the batch run and by the search alike.
  const std::regex row(R"(\n5,0\.2,1\.2,0\.5,0\.8,off,0\.75mm,([0-9.]+),)");
  std::smatch m;
  const std::string grid = read_file(root_ / "grid.csv");
  ASSERT_TRUE(std::regex_search(grid, m, row)) << grid;
  // The batch run gets the values of that row, written as options, over the same pages and truths.
  const run_result batch =
      run({"--quiet", "--ground-truth", "gt", "--region-size", "5", "--sensitivity", "0.2", "--q",
           "1.2", "--p1", "0.5", "--p2", "0.8", "--despeckle", "off", "out", "in"});
  EXPECT_EQ(batch.status, 0) << batch.err;
  // Rounding to two decimals moves a figure by at most 0.005, so 0.006 allows for that and for
  // little more.
  EXPECT_NEAR(mean_fm(batch.out), std::stod(m[1]), 0.006) << batch.out;
}

TEST_F(Batch, TuneInLengthsFindsOneBestPointOverResolutions) {
  // One page at 300 dpi and a copy at 600, each with a ground truth made with
  // 0.5mm in its own pixels: 6 and 12.
  image small = busy_page(40, 30, 7);
  // Twice the width and height, so the copy at twice the resolution has the same size on paper.
  image large(FreeImage_Rescale(small.get(), 80, 60, FILTER_BOX));
  // 11811 dots per metre are 300 dpi and 23622 are 600. Half a millimetre is then 5.9 and 11.8
  // dots, which round to 6 and 12.
  const struct {
    FIBITMAP* page;
    unsigned dots_per_meter;
    std::int32_t pixels;
    const char* name;
  } copies[] = {{small.get(), 11811, 6, "p300"}, {large.get(), 23622, 12, "p600"}};
  for (const auto& c : copies) {
    // Set before the page is saved, as the tool has nothing but the file to learn the resolution
    // from.
    FreeImage_SetDotsPerMeterX(c.page, c.dots_per_meter);
    FreeImage_SetDotsPerMeterY(c.page, c.dots_per_meter);
    parameters made = typical_parameters();
    // The truth is made with a size in pixels, so it does not depend on the conversion from
    // millimetres that the search is tested for.
    made.region_size = c.pixels;
    stage_results stages;
    save(c.page, FIF_PNG, std::string("in/") + c.name + ".png");
    save(as_ground_truth(binarize(c.page, stages, made, false).get()).get(), FIF_PNG,
         std::string("gt/") + c.name + "_gt.png");
  }
  // One value on each of the other axes, so that region_size alone is searched. They have to agree
  // with the typical parameters the truths were made with, or no point would reach 100.
  const std::vector<std::string> fixed = {
      "--tune-sensitivity", "-0.2", "--tune-q",  "1.0", "--tune-p1",
      "0.5",                "--tune-p2", "0.8", "--despeckle", "off"};
  // Puts the mode and the truth in front of a case's own options, and the fixed axes and the input
  // folder behind them.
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
                             "--p1 0.5 --p2 0.8 --despeckle off\n  mean FM 100.00 "),
            std::string::npos)
      << lengths.out;
  EXPECT_NE(lengths.out.find("  region_size  spread "), std::string::npos) << lengths.out;
  EXPECT_NE(lengths.out.find("0.5mm* 100.00  1mm:"), std::string::npos) << lengths.out;
  // The row keeps the length as given, since no one number of pixels would be true of both pages.
  EXPECT_NE(read_file(root_ / "grid.csv").find("\n0.5mm,-0.2,1,0.5,0.8,off,0.75mm,100.0000,"),
            std::string::npos);
  // Where one page is spoken of, the length is also given in that page's pixels: 12 at 600 dpi.
  EXPECT_NE(lengths.err.find("\"in/p600.png\" at region_size 12 (0.5mm at 600 dpi), sensitivity"),
            std::string::npos)
      << lengths.err;
  // --region-size alone: the one length searched.
  const run_result one = tune({"--region-size", "0.5mm"});
  EXPECT_EQ(one.status, 0) << one.err;
  // Without --tune-region-size the plain option becomes an axis with a single value, so the grid
  // has one setting.
  EXPECT_NE(one.out.find("Tuned on 2 pages: 1 settings (1 region_size x "), std::string::npos)
      << one.out;
  EXPECT_NE(one.out.find("--region-size 0.5mm --sensitivity -0.2 --q 1 --p1 0.5 --p2 0.8 "
                         "--despeckle off\n"
                         "  mean FM 100.00 "),
            std::string::npos)
      << one.out;
  // In pixels no one setting fits both resolutions.
  const run_result pixels = tune({"--quiet", "--tune-region-size", "6,12"});
  EXPECT_EQ(pixels.status, 0) << pixels.err;
  // 6 fits the page at 300 dpi and 12 the one at 600. Each misses the other page, so the better of
  // the two still has a mean below 100.
  EXPECT_LT(mean_fm(pixels.out), 99.9) << pixels.out;
}

TEST_F(Batch, TuneGridTooLargeForMemoryIsRefusedWithItsSize) {
  for (int i = 0; i < 2; ++i) {
    image page = busy_page(30, 20, i);
    stage_results stages;
    save(page.get(), FIF_PNG, "in/p" + std::to_string(i) + ".png");
    save(as_ground_truth(binarize(page.get(), stages).get()).get(), FIF_PNG,
         "gt/p" + std::to_string(i) + "_gt.png");
  }
  // Writes 200 values from step up to 200 times step, separated by commas: 0.01 gives 0.010000 to
  // 2.000000.
  auto list = [](double step) {
    std::string values;
    for (int i = 1; i <= 200; ++i)
      values += (values.empty() ? "" : ",") +
                (step == 1 ? std::to_string(i) : std::to_string(i * step));  // integers as such
    return values;
  };
  std::string sizes;  // whole numbers: a decimal point makes a length
  for (int i = 1; i <= 200; ++i) sizes += (sizes.empty() ? "" : ",") + std::to_string(i);
  const run_result r = run({"--tune", "--quiet", "--ground-truth", "gt", "--tune-region-size",
                            sizes, "--tune-sensitivity", list(0.01), "--tune-q", list(0.01),
                            "--tune-p1", list(0.001), "--tune-p2", list(0.01), "in"});
  // Five axes of 200 make 320 thousand million points, and the default 4 x 1 of the speck filter
  // multiplies that by four. The refusal has to come from the counts, before an attempt to hold
  // such a grid.
  EXPECT_EQ(r.status, 1);
  // Compared from the start of the text, up to the size in memory, which is left open.
  EXPECT_EQ(r.err.rfind("tovri_batch: the grid of 200 x 200 x 200 x 200 x 200 x 4 x 1 settings "
                        "on 2 pages needs about ",
                        0),
            0u)
      << r.err;
  // Nothing is printed as a result, neither a best setting nor a table.
  EXPECT_EQ(r.out, "");
}

// Faults found and fixed, each pinned by the test under the line that names it.

// Fault: a scan given as --report by mistake was written over with the CSV, without --overwrite.
TEST_F(Batch, ExistingReportIsReplacedOnlyAsAnOutputWouldBe) {
  image page = test_page(24, 16, 2);
  save(page.get(), FIF_PNG, "in/a.png");
  stage_results stages;
  save(as_ground_truth(binarize(page.get(), stages).get()).get(), FIF_PNG, "gt/a_gt.png");
  // A scan that is not an input of the run, given as the report by mistake.
  save(page.get(), FIF_PNG, "elsewhere/scan.png");
  // Kept for two uses: to put the file back before each attempt, and to compare it afterwards.
  const std::string scan = read_file(root_ / "elsewhere/scan.png");
  // A grid of one point keeps the search short, as it is the report's fate that matters here.
  const std::vector<std::string> tune = {"--tune", "--tune-region-size", "5", "--tune-sensitivity",
                                         "0.2", "--tune-q", "1", "--tune-p1", "0.5",
                                         "--tune-p2", "0.8"};
  const std::string refused =
      "tovri_batch: cannot write the report: \"elsewhere/scan.png\" already exists (--overwrite "
      "replaces it)\n";
  // The mode holds the output folder as well, because --tune takes none; the input folder is added
  // after it.
  struct attempt {
    std::vector<std::string> mode;
    int status;
  };
  // A new batch run, a resumed one and a search are each refused with 1. --overwrite is what lets
  // the report take the scan's place.
  for (const attempt& a : {attempt{{"out"}, 1}, {{"--skip-existing", "out"}, 1}, {tune, 1},
                           {{"--overwrite", "out"}, 0}}) {
    SCOPED_TRACE(a.mode.front());
    cli::write_file(root_ / "elsewhere/scan.png", scan);
    // The outputs go between attempts, so a refusal cannot be put down to pages that already
    // exist.
    fs::remove_all(root_ / "out");
    std::vector<std::string> args = {"--quiet", "--ground-truth", "gt", "--report",
                                     "elsewhere/scan.png"};
    args.insert(args.end(), a.mode.begin(), a.mode.end());
    args.push_back("in");
    const run_result r = run(args);
    EXPECT_EQ(r.status, a.status) << r.err;
    if (a.status == 0) {
      // The scan has given way to a report, known by the start of its header row.
      EXPECT_EQ(read_file(root_ / "elsewhere/scan.png").rfind("path,page,", 0), 0u);
      continue;
    }
    // Refused before any work: no page written, nothing scored or printed.
    EXPECT_EQ(r.err, refused);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(read_file(root_ / "elsewhere/scan.png"), scan);
    // An empty output folder would pass, a page in it would not.
    EXPECT_FALSE(fs::exists(root_ / "out") && !files("out").empty());
  }
  // A resumed run writes its report over the report of the run it resumes.
  ASSERT_EQ(run({"--quiet", "--ground-truth", "gt", "--report", "r.csv", "out2", "in"}).status, 0);
  const run_result resumed = run(
      {"--quiet", "--skip-existing", "--ground-truth", "gt", "--report", "r.csv", "out2", "in"});
  // The flag that was refused over scan.png is accepted over r.csv, so --skip-existing by itself
  // does not decide it: what is replaced here is a report.
  EXPECT_EQ(resumed.status, 0) << resumed.err;
  // The header, the page and the mean: a page skipped because its output exists still has its row.
  EXPECT_EQ(lines_of(read_file(root_ / "r.csv")).size(), 3u);
  // --tune's report is replaced with --overwrite.
  std::vector<std::string> again = {"--quiet", "--overwrite", "--ground-truth", "gt", "--report",
                                    "r.csv"};
  again.insert(again.end(), tune.begin(), tune.end());
  again.push_back("in");
  const run_result tuned = run(again);
  EXPECT_EQ(tuned.status, 0) << tuned.err;
  // The batch report gave way to the grid's, whose header starts with the first parameter and not
  // with a path.
  EXPECT_EQ(read_file(root_ / "r.csv").rfind("region_size,sensitivity,", 0), 0u);
}
