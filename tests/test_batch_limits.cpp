// tovri_batch within its limits: the memory budget, the page and decoder time
// limits, and decoders that crash or hang.
#include "batch_fixture.h"
#include "machine.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <set>
#include <string>

// A page's whole work has a time limit; a page over it fails as a data
// failure, and each other page is still tried. The limit is checked between
// the page's steps, so one far below any page's time fails every page at its
// first check, after it is read.
TEST_F(Batch, APageOverItsTimeLimitFailsAndTheOthersGoOn) {
  save(test_page(40, 30, 1).get(), FIF_PNG, "in/a.png");
  save(test_page(30, 20, 2).get(), FIF_PNG, "in/b.png");
  run_result r = run({"--quiet", "--page-timeout", "1e-9", "--log", "log.jsonl", "out", "in"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(files("out").empty());
  for (const char* page : {"in/a.png", "in/b.png"})
    EXPECT_NE(r.err.find(std::string("tovri_batch: \"") + page +
                         "\": its work took longer than its time limit of 1e-09 s "
                         "(--page-timeout)\n"),
              std::string::npos)
        << r.err;
  EXPECT_EQ(count_of(read_file(root_ / "log.jsonl"), "\"error_class\":\"data\""), 2u);
  // The default grows with the page: 60 s and 1 s a million pixels.
  r = run({"--quiet", "out", "in"});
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
  run_result r = run({"--jobs", "4", "--max-memory", "8M", "--log", "log.jsonl", "out", "in"});
  EXPECT_EQ(r.status, 75);  // a resource failure: a retry may succeed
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

TEST_F(Batch, PageOfAMultiPageTiffTooLargeForMemoryIsRefusedAlone) {
  // The middle page's header claims 10^12 pixels; its neighbours are real.
  image first = test_page(16, 8, 1), last = test_page(12, 10, 2);
  fs::create_directories(root_ / "in");
  cli::write_file(root_ / "in/m.tif",
                  cli::tiff_directory_first({{16, 8, top_down_rows(first.get())},
                                             {1000000, 1000000, std::string(64, '\x80')},
                                             {12, 10, top_down_rows(last.get())}}));
  const run_result r = run({"--log", "log.jsonl", "out", "in/m.tif"});
  // No retry can give it more than all the memory there is: the page failed.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(count_of(read_file(root_ / "log.jsonl"), "\"error_class\":\"data\""), 1u);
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
  EXPECT_EQ(mask_values(load("out/m-p3.tif").get()), mask_values(result.get()));
}

// A GIF's logical screen says nothing of its frame's size. Its 3000 x 3000
// frame, converted from 1 bit, needs 22 to 24 MiB; a budget that cannot hold
// it refuses it by that size, one that can lets it through.
TEST_F(Batch, PageLargerThanItsHeaderSaidIsAdmittedByItsRealSize) {
  fs::create_directories(root_ / "in");
  cli::write_file(root_ / "in/lie.gif", gif_frame_beyond_screen(19, 13, 3000, 3000, 1));
  save(test_page(16, 8, 1).get(), FIF_PNG, "in/a.png");

  run_result r = run({"--max-memory", "20M", "out", "in"});
  EXPECT_EQ(r.status, 75);  // the machine's memory, not the page, failed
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
  EXPECT_EQ(FreeImage_GetWidth(result.get()), 3000u);
  EXPECT_EQ(FreeImage_GetHeight(result.get()), 3000u);
}

TEST_F(Batch, KnownDecoderFaultsCostOnePage) {
  image page = test_page(30, 20, 7);
  save(page.get(), FIF_PNG, "in/good.png");
  std::size_t faults = copy_kept_inputs(FUZZ_FAULTS_DIR);
  // Not decoded at all by default: archives do not hold these formats.
  run_result r = run({"--quiet", "out", "in"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(files("out"), std::set<std::string>{"good.tif"});
  EXPECT_EQ(count_of(r.err, " is not enabled (--formats)\n"), faults) << r.err;
  // Decoded when asked for: each crash is one failed page; the run goes on.
  r = run({"--formats", "all", "--jobs", "2", "out2", "in"});
  EXPECT_EQ(r.status, 1);
#ifdef TOVRI_SANITIZE
  // The sanitizers' allocators do not all catch what glibc's does (the ICO
  // overrun): there a fault may decode; the run must go on either way.
  EXPECT_EQ(files("out2").count("good.tif"), 1u);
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
  EXPECT_TRUE(std::regex_search(r.err, std::regex("\n[0-9]+ pages? done, [0-9]+ failed, ")))
      << r.err;
}

TEST_F(Batch, KnownDecoderHangsAreStoppedByTheTimeout) {
  // Files on which a decoder runs on and on: each stopped after its time, the
  // others written. (tovri_thres stops them after its default time, 30 s and
  // more, too long for a test.)
  image page = test_page(30, 20, 10);
  save(page.get(), FIF_PNG, "in/good.png");
  const std::size_t hangs = copy_kept_inputs(FUZZ_HANGS_DIR);
  ASSERT_GE(hangs, 2u);
  const run_result r = run({"--quiet", "--formats", "all", "--decode-timeout", "1", "out", "in"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(files("out"), std::set<std::string>{"good.tif"});
  EXPECT_EQ(count_of(r.err, " decoder did not finish within 1 s\n"), hangs) << r.err;
}

TEST_F(Batch, HangingDecoderIsStoppedByTheTimeout) {
  image page = test_page(30, 20, 8);
  save(page.get(), FIF_PNG, "in/good.png");
  const pid_t writer = silent_fifo(root_ / "in/hangs.png");
  ASSERT_GT(writer, 0);
  const run_result r =
      run({"--quiet", "--decode-timeout", "1", "out", "in/good.png", "in/hangs.png"});
  kill(writer, SIGKILL);
  waitpid(writer, nullptr, 0);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(files("out"), std::set<std::string>{"good.tif"});
  EXPECT_NE(r.err.find("\"in/hangs.png\": the decoder did not finish within 1 s"),
            std::string::npos)
      << r.err;
}

// Faults found and fixed, each pinned by the test under the line that names it.

// Fault: under a cgroup limit, pages that fit one at a time ran all at once and got the run killed.
TEST_F(Batch, PagesWaitForMemoryUnderACgroupLimit) {
#ifdef TOVRI_SANITIZE
  GTEST_SKIP() << "the sanitizers' shadow memory and quarantine are not in a page's need";
#endif
  bool v2 = false;
  const std::string own = cgroup_folder("memory", v2);
  if (own.empty()) GTEST_SKIP() << "this process is in no memory cgroup";
  const fs::path limited = fs::path(own) / ("tovri_test_" + std::to_string(getpid()));
  std::error_code error;
  if (!fs::create_directory(limited, error))
    GTEST_SKIP() << "cannot make a child cgroup under " << own << ": " << error.message();
  struct removed {
    fs::path folder;
    ~removed() { rmdir(folder.c_str()); }
  } cleanup{limited};
  {
    std::ofstream limit(limited / (v2 ? "memory.max" : "memory.limit_in_bytes"));
    limit << (300 << 20) << std::flush;
    if (!limit) GTEST_SKIP() << "cannot set a memory limit in " << limited;
  }
  // Each page needs about 111 MiB: four together are far more than the
  // limit, two fit beside the tool and its decoder processes, three do not.
  image page = make_uniform(7000, 7000, 200);
  save(page.get(), FIF_PNG, "in/a.png");
  for (const char* name : {"b", "c", "d"})
    fs::copy_file(root_ / "in/a.png", root_ / "in" / (std::string(name) + ".png"));
  const run_result r =
      run_process("/bin/sh",
                  {"-c", "echo $$ > \"$0\" && exec \"$@\"", (limited / "cgroup.procs").string(),
                   TOVRI_BATCH_PATH, "--jobs", "4", "out", "in"},
                  root_, root_ / "stdout", root_ / "stderr");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(files("out"), (std::set<std::string>{"a.tif", "b.tif", "c.tif", "d.tif"}));
}
