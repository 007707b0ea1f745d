// What the tests of tovri_batch share: the command line read in-process, the
// real executable run in a fresh folder, and the pages and ground truths they
// make for it.
#pragma once

#include "binarize.h"
#include "cli_fixture.h"
#include "fixtures.h"
#include "options.h"

#include <gtest/gtest.h>

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;

using cli::read_file;
using cli::run_process;
using cli::run_result;

// parse_options over `args`, the program's name put before them; the problem, or "".
std::string parse(std::vector<std::string> args, batch_options& options);

// Faint and dark strokes on a noisy, shaded page: every parameter changes the result.
image busy_page(int width, int height, std::uint64_t seed);

// tovri_batch's defaults on `page`: the window made from its resolution.
parameters defaults_on(FIBITMAP* page);

// The typical values of tovri_thres, and no speck filter: the batch's
// defaults before, for tests
// whose pages must take as long, or write as much, as they did with them.
extern const std::vector<std::string> typical_options;
std::vector<std::string> with_typical(std::vector<std::string> args);

// tovri_batch's result on `page`: the stages with the batch's defaults unless
// `values` are given, then its default speck filter, as the batch runs it,
// unless `remove_specks` is false; stages.result is that result too.
image binarize(FIBITMAP* page, stage_results& stages, std::optional<parameters> values = {},
               bool remove_specks = true);

// The mask as an 8-bit ground truth: 0 for ink, 255 for paper.
image as_ground_truth(FIBITMAP* mask);

// An 8-bit page's pixels as a TIFF strip holds them: rows top down.
std::string top_down_rows(FIBITMAP* page);

std::size_t count_of(const std::string& text, const std::string& what);

// The mean FM that a scored run or a search prints; -1 if none.
double mean_fm(const std::string& out);

std::vector<std::string> lines_of(const std::string& text);

// How many of the log's records have this status.
std::size_t with_status(const std::string& log, const std::string& status);

// Starts tovri_batch in `directory` without waiting; standard output and error
// go to the files given.
pid_t start_batch(const std::vector<std::string>& args, const fs::path& directory,
                  const fs::path& out, const fs::path& err);

// The exit status of a child, 128 + the signal for one a signal ended.
int exit_status(pid_t child);

// Waits (at most a minute) until the file has at least `count` lines.
bool wait_for_lines(const fs::path& file, std::size_t count);

class Batch : public testing::Test {
 protected:
  const temporary_folder folder_{"tovri_batch_test"};
  void SetUp() override { root_ = folder_.path(); }

  run_result run(const std::vector<std::string>& args, cli::limit cap = {}) {
    return run_process(TOVRI_BATCH_PATH, args, root_, root_ / "stdout", root_ / "stderr", cap);
  }

  void save(FIBITMAP* bitmap, FREE_IMAGE_FORMAT format, const fs::path& relative);
  void save_multipage(const std::vector<FIBITMAP*>& pages, const fs::path& relative);
  image load(const fs::path& relative);

  // Copies the files of a folder of kept inputs (not its README) into in/;
  // how many.
  std::size_t copy_kept_inputs(const fs::path& folder);

  // Every file under `dir`, relative to it.
  std::set<std::string> files(const fs::path& dir);

  fs::path root_;
};

class BatchResume : public Batch {
 protected:
  // `count` pages large enough that a run over them takes a while.
  void make_pages(int count, int width = 700, int height = 900);

  // Every output equals that of an uninterrupted run, and nothing else is there.
  void expect_complete(const fs::path& out);
};

class BatchMultipage : public Batch {
 protected:
  void SetUp() override;

  // Ground truth for each page of in/scan.tif but `missing`: its own result.
  void make_ground_truth(int missing = -1);

  std::vector<image> pages_;
  image single_;
};
