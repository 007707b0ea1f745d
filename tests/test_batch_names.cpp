// tovri_batch's output names and what they may never write over: clashes,
// inputs, links, other runs, ground truth and the report; names shown safely.
#include "batch_fixture.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

TEST_F(Batch, ClashingOutputNamesFailTheLaterPage) {
  image a = test_page(20, 20, 1);
  save(a.get(), FIF_PNG, "in/a.png");
  save(a.get(), FIF_BMP, "in/a.bmp");
  const run_result r = run({"--quiet", "out", "in"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(files("out"), std::set<std::string>{"a.tif"});
  EXPECT_NE(r.err.find("\"in/a.png\": its output name \"a.tif\" is already that of \"in/a.bmp\""),
            std::string::npos)
      << r.err;
}

TEST_F(Batch, EveryNameAPageWritesIsInTheClashCheck) {
  image a = test_page(24, 16, 1), rough = test_page(22, 14, 2);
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
  EXPECT_EQ(mask_values(load("out/a.rough.tif").get()), mask_values(stages.rough_mask.get()));
  // Nor may a page write the report.
  const run_result report = run({"--quiet", "--overwrite", "--ground-truth", "in", "--report",
                                 "out/a.tif", "out", "in/a.png"});
  EXPECT_NE(report.err.find("its output name \"a.tif\" is already that of the report"),
            std::string::npos)
      << report.err;
}

TEST_F(Batch, InputsAreNeverReplaced) {
  image page = test_page(24, 16, 4);
  save(page.get(), FIF_TIFF, "scan.tif");
  save(page.get(), FIF_TIFF, "in/p.tif");
  save(page.get(), FIF_TIFF, "in/q.tif");
  save(page.get(), FIF_PNG, "in/r.png");
  const std::string scan = read_file(root_ / "scan.tif"), p = read_file(root_ / "in/p.tif"),
                    q = read_file(root_ / "in/q.tif");
  // The output name of a page given in the output folder is its own name.
  // (Such a folder holds images of its own, which --allow-images takes.)
  run_result r = run({"--quiet", "--overwrite", "--allow-images", ".", "scan.tif"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("\"./scan.tif\" is an input of this run and is never written over"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(read_file(root_ / "scan.tif"), scan);
  // Output folder = input folder: its files are outputs, never pages.
  r = run({"--quiet", "--overwrite", "--allow-images", "in", "in"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("\"in\": is the output folder or lies inside it"), std::string::npos)
      << r.err;
  EXPECT_EQ(read_file(root_ / "in/p.tif"), p);
  // A symbolic link and a hard link at output names, to inputs.
  fs::create_directories(root_ / "out");
  fs::create_symlink(root_ / "in/p.tif", root_ / "out/p.tif");
  fs::create_hard_link(root_ / "in/q.tif", root_ / "out/q.tif");
  r = run({"--quiet", "--overwrite", "--allow-images", "out", "in"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("\"out/p.tif\" is an input of this run"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("\"out/q.tif\" is an input of this run"), std::string::npos) << r.err;
  EXPECT_EQ(read_file(root_ / "in/p.tif"), p);
  EXPECT_EQ(read_file(root_ / "in/q.tif"), q);
  EXPECT_TRUE(fs::is_symlink(root_ / "out/p.tif"));
  EXPECT_TRUE(fs::is_regular_file(root_ / "out/r.tif"));  // the other page went on
}

TEST_F(Batch, ReportThatIsAnInputIsRefusedBeforeAnyWork) {
  image page = test_page(24, 16, 2);
  save(page.get(), FIF_PNG, "in/a.png");
  save(page.get(), FIF_PNG, "in/b.png");
  const std::string before = read_file(root_ / "in/b.png");
  const run_result r = run({"--ground-truth", "gt", "--report", "in/b.png", "out", "in"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "tovri_batch: cannot write the report: \"in/b.png\" is an input of this run "
            "and is never written over\n");
  EXPECT_EQ(read_file(root_ / "in/b.png"), before);
  EXPECT_TRUE(files("out").empty());
}

TEST_F(Batch, GroundTruthIsNeverTheOutput) {
  image page = test_page(24, 16, 1);
  save(page.get(), FIF_PNG, "in/a.png");
  fs::create_directories(root_ / "out/gt");
  fs::create_directories(root_ / "gt/out");
  for (const auto& [truth, output] : std::vector<std::pair<std::string, std::string>>{
           {"out", "out"}, {"out/gt", "out"}, {"gt", "gt/out"}, {"./out/", "out"}}) {
    SCOPED_TRACE(truth + " " + output);
    const run_result r = run({"--ground-truth", truth, output, "in"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("is the output folder, or lies inside or around it"), std::string::npos)
        << r.err;
    EXPECT_EQ(r.out, "");
  }
  EXPECT_TRUE(files("out").empty());
}

TEST_F(Batch, ConcurrentRunsIntoOneFolderNeverReplaceEachOthersPages) {
  // Both runs take the pages in the same order, so they reach each page at
  // about the same time: each page's output must be made by exactly one of
  // them, and the other must fail that page.
  constexpr int pages = 120;
  for (int i = 0; i < pages; ++i) {
    image page = test_page(24, 16, i);
    save(page.get(), FIF_BMP, "in/p" + std::to_string(1000 + i) + ".bmp");
  }
  const pid_t first =
      start_batch({"--quiet", "--jobs", "2", "out", "in"}, root_, root_ / "out1", root_ / "err1");
  const pid_t second =
      start_batch({"--quiet", "--jobs", "2", "out", "in"}, root_, root_ / "out2", root_ / "err2");
  int status1 = 0, status2 = 0;
  waitpid(first, &status1, 0);
  waitpid(second, &status2, 0);
  const std::string err = read_file(root_ / "err1") + read_file(root_ / "err2");
  // Every page failed exactly once, with "already exists"; nothing else failed.
  EXPECT_EQ(count_of(err, " already exists (--overwrite replaces it)\n"), std::size_t{pages})
      << err;
  // ...and each run that failed some says once how to resume or replace.
  EXPECT_EQ(count_of(err, "\n"), pages + count_of(err, " failed because ")) << err;
  EXPECT_EQ(files("out").size(), std::size_t{pages});
  for (const std::string& name : files("out")) EXPECT_NE(name.find(".tmp"), 0u) << name;
}

TEST_F(Batch, NamesAreShownSafelyAndQuotedInTheReport) {
  // A name that would clear the screen and print a red line, with a newline
  // and a carriage return in it, and a name of bytes that are not UTF-8.
  const std::string hostile = "\x1b[2J\x1b[31mALL PAGES OK\nnext\r.png";
  fs::create_directories(root_ / "in");
  cli::write_file(root_ / "in" / hostile, "not an image at all");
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
  // Three page lines, two failure lines, the flagged line and the summary:
  // no line was split.
  EXPECT_EQ(count_of(r.err, "\n"), 7u) << r.err;
  EXPECT_NE(r.err.find("\"in/\\x1b[2J\\x1b[31mALL PAGES OK\\x0anext\\x0d.png\": cannot be read"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("\"in/\\xff\\xfe.png\""), std::string::npos) << r.err;
  // The report keeps the bytes, each field quoted as RFC 4180 asks.
  const std::string report = read_file(root_ / "r.csv");
  EXPECT_NE(report.find("\n\"in/" + hostile + "\",1,"), std::string::npos) << report;
}

TEST_F(Batch, LongestNamesWork) {
  // The output name is as long as a name may be; the temporary must fit too.
  const long name_max = pathconf(root_.c_str(), _PC_NAME_MAX);
  const std::string stem(static_cast<std::size_t>(name_max) - 4, 'p');
  image page = test_page(20, 16, 3);
  save(page.get(), FIF_PNG, "in/" + stem + ".png");
  const run_result r = run({"--quiet", "out", "in"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(files("out"), std::set<std::string>{stem + ".tif"});
}

// The swap `tovri_batch scans/ out/` names the masters as the output folder.
TEST_F(Batch, OutputFolderOfImagesTovriBatchDidNotWriteIsRefusedBeforeAnyWork) {
  image a = test_page(20, 20, 1);
  save(a.get(), FIF_PNG, "scans/a.png");
  save(a.get(), FIF_TIFF, "scans/box/b.tif");
  fs::create_directories(root_ / "out");
  const std::set<std::string> masters = files("scans");
  const run_result swapped = run({"scans/", "out/"});
  EXPECT_EQ(swapped.status, 2);
  EXPECT_NE(swapped.err.find("\"scans/\" holds 2 images that tovri_batch did not write; the "
                             "output folder comes first, or use -o"),
            std::string::npos)
      << swapped.err;
  EXPECT_EQ(files("scans"), masters);
  EXPECT_TRUE(files("out").empty());
  // Inputs first with -o, and a folder of other images taken when asked.
  EXPECT_EQ(run({"--quiet", "scans/", "-o", "out/"}).status, 0);
  EXPECT_EQ(files("out"), (std::set<std::string>{"a.tif", "box/b.tif"}));
  save(a.get(), FIF_PNG, "mixed/photo.png");
  EXPECT_EQ(run({"--quiet", "mixed", "scans"}).status, 2);
  EXPECT_EQ(run({"--quiet", "--allow-images", "mixed", "scans"}).status, 0);
  EXPECT_EQ(files("mixed"), (std::set<std::string>{"a.tif", "box/b.tif", "photo.png"}));
}

// A folder tovri_batch wrote is known by what its outputs say of themselves.
TEST_F(Batch, RunsResumeAndReplaceInTheFolderOfAnEarlierRun) {
  image a = test_page(20, 20, 1);
  save(a.get(), FIF_PNG, "scans/a.png");
  save(a.get(), FIF_JPEG, "scans/b.jpg");
  for (const char* format : {"tif", "png"}) {
    const std::string out = std::string("out-") + format;
    ASSERT_EQ(run({"--quiet", "--format", format, out, "scans"}).status, 0) << format;
    const run_result resumed = run({"--quiet", "--format", format, "--skip-existing", out, "scans"});
    EXPECT_EQ(resumed.status, 0) << format << resumed.err;
    const run_result replaced = run({"--quiet", "--format", format, "--overwrite", out, "scans"});
    EXPECT_EQ(replaced.status, 0) << format << replaced.err;
  }
}

TEST_F(Batch, PagesWhoseOutputsExistSayHowToResumeOrReplace) {
  image a = test_page(20, 20, 1);
  save(a.get(), FIF_PNG, "scans/a.png");
  ASSERT_EQ(run({"--quiet", "out", "scans"}).status, 0);
  const run_result again = run({"out", "scans"});
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("1 page failed because its outputs exist: --skip-existing resumes the "
                           "run, --overwrite replaces them"),
            std::string::npos)
      << again.err;
}
