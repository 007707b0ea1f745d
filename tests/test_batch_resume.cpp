// tovri_batch stopped and resumed: --overwrite, --skip-existing, SIGTERM,
// SIGKILL and a second signal, and what a multi-page file keeps between runs.
#include "batch_fixture.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

TEST_F(Batch, ExistingOutputsAreKeptUnlessOverwriteIsGiven) {
  image a = test_page(41, 29, 1), b = test_page(37, 23, 2);
  save(a.get(), FIF_PNG, "in/a.png");
  save(b.get(), FIF_PNG, "in/b.png");
  ASSERT_EQ(run({"--quiet", "out", "in"}).status, 0);
  std::ofstream(root_ / "out/a.tif") << "older";

  const run_result refused = run({"--quiet", "--keep-intermediate", "out", "in"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(read_file(root_ / "out/a.tif"), "older");
  EXPECT_NE(refused.err.find("\"out/a.tif\" already exists"), std::string::npos) << refused.err;
  // Both pages, and how to resume or replace.
  EXPECT_EQ(count_of(refused.err, "\n"), 3u) << refused.err;
  EXPECT_NE(refused.err.find("2 pages failed because their outputs exist"), std::string::npos);
  EXPECT_EQ(refused.out, "");

  const run_result replaced =
      run({"--quiet", "--overwrite", "--keep-intermediate", "--jobs=1", "out", "in/a.png"});
  EXPECT_EQ(replaced.status, 0) << replaced.err;
  EXPECT_EQ(replaced.err, "");
  EXPECT_EQ(files("out"),
            (std::set<std::string>{"a.tif", "a.rough.tif", "a.background.tif", "b.tif"}));
  stage_results stages;
  image result = binarize(a.get(), stages);
  EXPECT_EQ(mask_values(load("out/a.tif").get()), mask_values(result.get()));
  EXPECT_EQ(mask_values(load("out/a.rough.tif").get()), mask_values(stages.rough_mask.get()));
  EXPECT_EQ(gray_values(load("out/a.background.tif").get()), gray_values(stages.background.get()));
}

TEST_F(BatchResume, FinishedPagesAreSkippedAndScoredFromTheirOutputs) {
  image a = test_page(41, 29, 1), b = test_page(37, 23, 2);
  save(a.get(), FIF_PNG, "in/a.png");
  save(b.get(), FIF_PNG, "in/b.png");
  for (auto [page, name] : {std::pair{a.get(), "gt/a_gt.png"}, {b.get(), "gt/b_gt.png"}}) {
    stage_results stages;
    image truth =
        as_ground_truth(binarize(page, stages, parameters{11, 0.1, 0, 255, 1.4, 0.4, 0.7}).get());
    save(truth.get(), FIF_PNG, name);
  }
  const std::vector<std::string> scored = {"--ground-truth", "gt", "--keep-intermediate",
                                           "--report", "r.csv"};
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
  const auto before = fs::last_write_time(root_ / "out/b.tif");
  const run_result resumed = run(with({"--skip-existing", "--log", "log.jsonl"}));
  EXPECT_EQ(resumed.status, 0) << resumed.err;
  EXPECT_NE(resumed.err.find("\"in/a.png\": skipped, its outputs exist, FM "), std::string::npos)
      << resumed.err;
  EXPECT_NE(resumed.err.find("1 page done, 0 failed, 1 skipped"), std::string::npos) << resumed.err;
  EXPECT_EQ(read_file(root_ / "r.csv").substr(0, 40), first_report.substr(0, 40));
  const auto rows = lines_of(read_file(root_ / "r.csv")), first_rows = lines_of(first_report);
  ASSERT_EQ(rows.size(), first_rows.size());
  // The same but for the seconds and the flags, which a skipped page has not.
  const auto scores = [](const std::string& row) {
    return row.substr(0, row.rfind(',', row.rfind(',', row.rfind(',') - 1) - 1));
  };
  for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(scores(rows[i]), scores(first_rows[i]));
  EXPECT_EQ(read_file(root_ / "out/a.tif"), written);
  EXPECT_TRUE(fs::exists(root_ / "out/b.rough.tif"));
  EXPECT_EQ(fs::last_write_time(root_ / "out/b.tif"), before);
  const std::string log = read_file(root_ / "log.jsonl");
  EXPECT_EQ(with_status(log, "skipped"), 1u) << log;
  EXPECT_EQ(with_status(log, "ok"), 1u) << log;
  EXPECT_NE(log.find("\"scores\":{\"fm\":"), std::string::npos) << log;

  EXPECT_EQ(run({"--skip-existing", "--overwrite", "out", "in"}).status, 2);
}

TEST_F(BatchResume, StoppedBySigtermLosesNoFinishedPageAndResumes) {
  make_pages(16);
  const pid_t batch = start_batch({"--jobs", "1", "--log", "log.jsonl", "out", "in"}, root_,
                                  root_ / "stdout", root_ / "stderr");
  ASSERT_TRUE(wait_for_lines(root_ / "log.jsonl", 2));
  kill(batch, SIGTERM);
  EXPECT_EQ(exit_status(batch), 143);
  const std::string err = read_file(root_ / "stderr"), log = read_file(root_ / "log.jsonl");
  // The page in flight finished; the log has every page, once.
  const std::size_t ok = with_status(log, "ok"), not_started = with_status(log, "not-started");
  EXPECT_EQ(ok + not_started, 16u) << log;
  EXPECT_GT(not_started, 0u) << log;
  EXPECT_EQ(files("out").size(), ok);
  EXPECT_NE(err.find(std::to_string(not_started) + " not started"), std::string::npos) << err;
  EXPECT_NE(err.find("tovri_batch: stopped by SIGTERM; --skip-existing resumes the run"),
            std::string::npos)
      << err;

  const run_result resumed = run({"--skip-existing", "--log", "log.jsonl", "out", "in"});
  EXPECT_EQ(resumed.status, 0) << resumed.err;
  EXPECT_EQ(with_status(read_file(root_ / "log.jsonl"), "skipped"), ok);
  expect_complete("out");
}

TEST_F(BatchResume, KilledRunLeavesACompleteLogAndAResumableFolder) {
  make_pages(16);
  const pid_t batch = start_batch({"--log", "log.jsonl", "--keep-intermediate", "out", "in"}, root_,
                                  root_ / "stdout", root_ / "stderr");
  ASSERT_TRUE(wait_for_lines(root_ / "log.jsonl", 3));
  kill(batch, SIGKILL);
  EXPECT_EQ(exit_status(batch), 128 + SIGKILL);
  const std::string log = read_file(root_ / "log.jsonl");
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), '\n');
  for (const std::string& record : lines_of(log)) {
    EXPECT_EQ(record.front(), '{');
    EXPECT_EQ(record.back(), '}');
  }

  const run_result resumed = run({"--skip-existing", "--keep-intermediate", "out", "in"});
  EXPECT_EQ(resumed.status, 0) << resumed.err;
  std::set<std::string> left = files("out");
  for (const std::string& name : left) EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
  ASSERT_EQ(run({"--quiet", "--keep-intermediate", "whole", "in"}).status, 0);
  expect_complete("out");
}

TEST_F(BatchResume, SecondSignalAbandonsThePagesInFlight) {
  // More pages than workers: with idle cores lent to them, two pages can be
  // done before the first signal.
  make_pages(4, 3000, 4000);
  // The typical values' results take long enough to encode for pages to be in flight.
  const pid_t batch = start_batch(with_typical({"--jobs", "2", "out", "in"}), root_,
                                  root_ / "stdout", root_ / "stderr");
  usleep(300000);  // decoding or binarizing
  kill(batch, SIGINT);
  usleep(20000);
  kill(batch, SIGTERM);
  EXPECT_EQ(exit_status(batch), 130) << read_file(root_ / "stderr");
  if (fs::exists(root_ / "out")) {
    for (const std::string& name : files("out"))
      EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
  }
}

TEST_F(BatchMultipage, SkipExistingTakesTheFileAsOneAndScoresItsPages) {
  make_ground_truth();
  ASSERT_EQ(run({"--quiet", "--multipage", "out", "in/scan.tif"}).status, 0);
  const std::string written = read_file(root_ / "out/scan.tif");
  const run_result resumed = run({"--multipage", "--skip-existing", "--ground-truth", "gt", "--log",
                                  "log.jsonl", "out", "in/scan.tif"});
  EXPECT_EQ(resumed.status, 0) << resumed.err;
  EXPECT_NE(resumed.err.find("0 pages done, 0 failed, 3 skipped"), std::string::npos)
      << resumed.err;
  EXPECT_EQ(resumed.out, "mean over 3 scored pages: FM 100.00  Fps 100.00  PSNR inf  DRD 0.00\n");
  EXPECT_EQ(with_status(read_file(root_ / "log.jsonl"), "skipped"), 3u);
  EXPECT_EQ(read_file(root_ / "out/scan.tif"), written);

  fs::remove(root_ / "out/scan.tif");
  EXPECT_EQ(run({"--quiet", "--multipage", "--skip-existing", "out", "in/scan.tif"}).status, 0);
  EXPECT_EQ(read_file(root_ / "out/scan.tif"), written);
}

TEST_F(BatchMultipage, AFailedPageKeepsTheFileUnwrittenAndTheOthersAreScored) {
  // The middle page's header claims more pixels than --max-memory holds.
  cli::write_file(root_ / "in/scan.tif",
                  cli::tiff_directory_first({{30, 20, top_down_rows(pages_[0].get())},
                                             {4000, 4000, std::string(64, '\x80')},
                                             {36, 24, top_down_rows(pages_[2].get())}}));
  make_ground_truth(1);
  const run_result r = run({"--multipage", "--ground-truth", "gt", "--max-memory", "20M", "--log",
                            "log.jsonl", "out", "in/scan.tif"});
  EXPECT_EQ(r.status, 75);  // the memory failed, so the whole file is worth a retry
  // No output; the pages done are kept for the retry, under names no output has.
  const std::set<std::string> left = files("out");
  EXPECT_EQ(left.size(), 2u);
  for (const std::string& name : left) EXPECT_EQ(fs::path(name).extension(), ".page") << name;
  const std::string log = read_file(root_ / "log.jsonl");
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
  const pid_t batch = start_batch(with_typical({"--multipage", "--jobs", "1", "--log", "log.jsonl", "out", "in"}),
                                  root_, root_ / "stdout", root_ / "stderr");
  ASSERT_TRUE(wait_for_lines(root_ / "log.jsonl", 2));  // a.tif is written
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
  EXPECT_EQ(with_status(log, "not-started"), 16u) << log;
  const std::size_t done = count_of(log,
                                    "not written: the run was stopped by SIGTERM before the other "
                                    "pages of its file were done; --skip-existing goes on from it");
  EXPECT_GE(done, 3u) << log;
  EXPECT_LT(done, 16u) << log;
  EXPECT_EQ(kept("out"), done);
  fs::copy(root_ / "out", root_ / "out2", fs::copy_options::recursive);

  // The rerun does only the pages not done, and joins them with those kept.
  const run_result resumed = run(with_typical({"--multipage", "--skip-existing", "out", "in"}));
  EXPECT_EQ(resumed.status, 0) << resumed.err;
  EXPECT_NE(resumed.err.find(std::to_string(16 - done) + " pages done, 0 failed, " +
                             std::to_string(2 + done) + " skipped"),
            std::string::npos)
      << resumed.err;
  ASSERT_EQ(run(with_typical({"--quiet", "--multipage", "whole", "in"})).status, 0);
  expect_complete("out");  // the kept pages are gone with it

  // Kept pages of a file that has changed since are not joined to its new pages.
  second.pop_back();
  save_multipage(handles(second), "in/b.tif");
  const run_result changed = run(with_typical({"--multipage", "--skip-existing", "out2", "in"}));
  EXPECT_EQ(changed.status, 0) << changed.err;
  EXPECT_NE(changed.err.find("15 pages done, 0 failed, 2 skipped"), std::string::npos)
      << changed.err;
  ASSERT_EQ(run(with_typical({"--quiet", "--multipage", "whole2", "in"})).status, 0);
  EXPECT_EQ(files("out2"), files("whole2"));
  EXPECT_EQ(read_file(root_ / "out2/b.tif"), read_file(root_ / "whole2/b.tif"));
}

// Faults found and fixed, each pinned by the test under the line that names it.

// Fault: a page another run wrote meanwhile was logged ok by both runs, not skipped by one.
TEST_F(Batch, ConcurrentResumedRunsLogEachPageOnceAsWritten) {
  // As above, but resuming: a page the other run wrote meanwhile is skipped.
  constexpr int pages = 120;
  for (int i = 0; i < pages; ++i) {
    image page = test_page(24, 16, i);
    save(page.get(), FIF_BMP, "in/p" + std::to_string(1000 + i) + ".bmp");
  }
  const std::vector<std::string> args = {"--quiet", "--jobs",    "2",   "--skip-existing",
                                         "--log",   "log.jsonl", "out", "in"};
  const pid_t first = start_batch(args, root_, root_ / "out1", root_ / "err1");
  const pid_t second = start_batch(args, root_, root_ / "out2", root_ / "err2");
  int status1 = 0, status2 = 0;
  waitpid(first, &status1, 0);
  waitpid(second, &status2, 0);
  EXPECT_EQ(status1, 0);
  EXPECT_EQ(status2, 0);
  const std::string log = read_file(root_ / "log.jsonl");
  EXPECT_EQ(count_of(log, "\"status\":\"ok\""), std::size_t{pages}) << log;
  EXPECT_EQ(count_of(log, "\"status\":\"skipped\""), std::size_t{pages}) << log;
  EXPECT_EQ(files("out").size(), std::size_t{pages});
}

// Fault: a disk full inside a record left its head in the log; the next run's was glued on.
TEST_F(BatchResume, LogRecordsAreWholeOrAbsentWhenTheDiskFills) {
  for (int i = 0; i < 6; ++i) {
    image page = test_page(20, 16, i);
    save(page.get(), FIF_PNG, "in/p" + std::to_string(i) + ".png");
  }
  // A log that ends inside a line, as a writer stopped by a crash leaves it.
  cli::write_file(root_ / "log.jsonl", "{\"torn\":");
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
  EXPECT_EQ(full.status, 75) << full.err;
  EXPECT_EQ(files("out").size(), 6u);
  EXPECT_NE(full.err.find("cannot write the log \"log.jsonl\": "), std::string::npos) << full.err;
  const std::size_t logged = lines_of(read_file(root_ / "log.jsonl")).size() - 1;
  EXPECT_GE(logged, 1u);
  EXPECT_LT(logged, 6u);
  expect_whole_records(logged);

  const run_result resumed = run({"--skip-existing", "--log", "log.jsonl", "out", "in"});
  EXPECT_EQ(resumed.status, 0) << resumed.err;
  expect_whole_records(logged + 6);
}

// Fault: --tune and --fit-auto died at once on SIGINT or SIGTERM, with no summary, report or word.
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
                                         "--tune-region-size", "5,9,15,21,31",
                                         "--despeckle",        "off"};
  struct search {
    std::vector<std::string> mode;
  };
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
    const std::size_t scored = std::stoul(counted[1]);
    EXPECT_GE(scored, 96u);
    EXPECT_LT(scored, 3360u);
    EXPECT_EQ(scored % 96, 0u);
    EXPECT_NE(err.find("tovri_batch: stopped by SIGTERM"), std::string::npos) << err;
    if (s.mode.front() == "--fit-auto") {
      EXPECT_NE(err.find("no model is written"), std::string::npos) << err;
      EXPECT_EQ(read_file(root_ / "model.txt"), "an older model");
      continue;
    }
    EXPECT_NE(out.find("Best by mean FM of the settings scored: --region-size 5 "),
              std::string::npos)
        << out;
    // Every grid point has its row; those not scored have no scores.
    const std::vector<std::string> rows = lines_of(read_file(root_ / "grid.csv"));
    ASSERT_EQ(rows.size(), 3361u);
    EXPECT_EQ(rows[0],
              "region_size,sensitivity,q,p1,p2,despeckle_area,despeckle_distance,fm,fps,psnr,drd");
    const std::size_t empty = std::count_if(rows.begin() + 1, rows.end(), [](const std::string& r) {
      return r.size() > 4 && r.compare(r.size() - 4, 4, ",,,,") == 0;
    });
    EXPECT_EQ(empty, 3360 - scored);
    EXPECT_EQ(rows[1].rfind("5,-0.4,0.6,0.3,0.4,", 0), 0u) << rows[1];
    EXPECT_NE(rows[1].back(), ',');
  }
}
