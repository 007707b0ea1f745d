#include "batch.h"

#include "binarize.h"
#include "messages.h"
#include "output.h"
#include "pages.h"
#include "pipeline.h"
#include "scoring.h"
#include "work.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace fs = std::filesystem;

namespace {

using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point start) {
  return std::chrono::duration<double>(clock_type::now() - start).count();
}

struct page_outcome {
  std::string failure;  // empty on success
  bool scored = false;
  measures scores;
  int width = 0, height = 0;
  double seconds = 0;
};

std::string format_measures(const measures& m) {
  char text[128];
  std::snprintf(text, sizeof text, "FM %.2f  Fps %.2f  PSNR %.2f  DRD %.2f", m.fm, m.fps, m.psnr,
                m.drd);
  return text;
}

std::string csv_field(const std::string& text) {
  if (text.find_first_of(",\"\n") == std::string::npos) return text;
  std::string quoted = "\"";
  for (char c : text) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
  return quoted + "\"";
}

std::string csv_number(double value, const char* format = "%.4f") {
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

struct mean_measures {
  measures sum;
  std::size_t count = 0;
  void add(const measures& m) {
    sum.fm += m.fm;
    sum.fps += m.fps;
    sum.psnr += m.psnr;
    sum.drd += m.drd;
    ++count;
  }
  measures mean() const {
    if (count == 0) return {};
    const double n = static_cast<double>(count);
    return {sum.fm / n, sum.fps / n, sum.psnr / n, sum.drd / n};
  }
};

std::string elapsed_text(double seconds) {
  return seconds < 60 ? csv_number(seconds, "%.1f") + " s" : format_duration(seconds);
}

// Ground truth for a page: found, loaded, the page's size, prepared.
bool page_ground_truth(const std::string& directory, const page_ref& page, int width, int height,
                       ground_truth& truth, std::string& reason) {
  const std::string path = find_ground_truth(directory, page);
  if (path.empty()) {
    reason = "no ground truth for it in " + quote(directory.c_str()) + " (looked for " +
             quote((fs::path(directory) / (page.relative + "_gt.png")).c_str()) +
             " and the like)";
    return false;
  }
  bilevel ink;
  if (!load_ground_truth(path, ink, reason)) return false;
  if (ink.width != width || ink.height != height) {
    reason = "ground truth " + quote(path.c_str()) + " is " + std::to_string(ink.width) + " x " +
             std::to_string(ink.height) + ", the page " + std::to_string(width) + " x " +
             std::to_string(height);
    return false;
  }
  truth = prepare_ground_truth(std::move(ink));
  return true;
}

void binarize_one(const batch_options& options, const page_ref& page, page_outcome& outcome) {
  if (!page.problem.empty()) {
    outcome.failure = page.problem;
    return;
  }
  const fs::path base = fs::path(options.output) / page.relative;
  std::vector<std::string> targets = {base.string() + ".tif"};
  if (options.keep_intermediate) {
    targets.push_back(base.string() + ".rough.tif");
    targets.push_back(base.string() + ".background.tif");
  }
  if (!options.overwrite)
    for (const std::string& target : targets) {
      std::error_code error;
      if (fs::exists(fs::symlink_status(target, error))) {
        outcome.failure = quote(target.c_str()) + " already exists (--overwrite replaces it)";
        return;
      }
    }

  image_ptr source = load_page(page, outcome.failure);
  if (!source) return;
  outcome.width = static_cast<int>(FreeImage_GetWidth(source.get()));
  outcome.height = static_cast<int>(FreeImage_GetHeight(source.get()));
  stage_results stages;
  if (!binarize_page(source.get(), options.values, stages)) {
    outcome.failure = "not enough memory to binarize it (" + std::to_string(outcome.width) +
                      " x " + std::to_string(outcome.height) + " pixels)";
    return;
  }

  std::error_code error;
  fs::create_directories(base.parent_path(), error);
  if (error) {
    outcome.failure = "cannot create " + quote(base.parent_path().c_str()) + ": " + error.message();
    return;
  }
  // Every file is tried; the first failure is the page's reason.
  FIBITMAP* const images[] = {stages.result.get(), stages.rough_mask.get(),
                              stages.background.get()};
  for (std::size_t i = 0; i < targets.size(); ++i) {
    std::string reason;
    if (!save_image_quietly(images[i], FIF_TIFF, targets[i].c_str(), reason) &&
        outcome.failure.empty())
      outcome.failure = "cannot write " + quote(targets[i].c_str()) + ": " + reason;
  }
  if (!outcome.failure.empty()) return;

  if (options.ground_truth.empty()) return;
  ground_truth truth;
  if (!page_ground_truth(options.ground_truth, page, outcome.width, outcome.height, truth,
                         outcome.failure))
    return;
  outcome.scores = score(mask_ink(stages.result.get()), truth);
  outcome.scored = true;
}

bool write_report(const std::string& path, const std::vector<page_ref>& pages,
                  const std::vector<page_outcome>& outcomes, const mean_measures& means) {
  std::ofstream out(path);
  out << "path,page,width,height,fm,fps,psnr,drd,seconds,error\n";
  double seconds = 0;
  for (std::size_t i = 0; i < pages.size(); ++i) {
    const page_outcome& o = outcomes[i];
    seconds += o.seconds;
    out << csv_field(pages[i].path) << ',' << pages[i].page + 1 << ',';
    if (o.width) out << o.width << ',' << o.height;
    else out << ',';
    out << ',';
    if (o.scored)
      out << csv_number(o.scores.fm) << ',' << csv_number(o.scores.fps) << ','
          << csv_number(o.scores.psnr) << ',' << csv_number(o.scores.drd);
    else
      out << ",,,";
    out << ',' << csv_number(o.seconds, "%.3f") << ',' << csv_field(o.failure) << '\n';
  }
  const measures m = means.mean();
  out << "mean,,,," << csv_number(m.fm) << ',' << csv_number(m.fps) << ',' << csv_number(m.psnr)
      << ',' << csv_number(m.drd) << ','
      << csv_number(pages.empty() ? 0 : seconds / pages.size(), "%.3f") << ",\n";
  out.close();
  return !out.fail();
}

}  // namespace

int run_batch(const batch_options& options) {
  const clock_type::time_point start = clock_type::now();
  search_options search;
  search.skip_directories.push_back(options.output);
  if (!options.ground_truth.empty()) {
    search.skip_directories.push_back(options.ground_truth);
    search.skip_ground_truth_names = true;
  }
  std::error_code error;
  fs::create_directories(options.output, error);
  if (error || !fs::is_directory(options.output)) {
    report_error("cannot create the output directory " + quote(options.output.c_str()) + ": " +
                 (error ? error.message() : "not a directory"));
    return exit_failure;
  }
  const std::vector<page_ref> pages = find_pages(options.inputs, search);

  const int jobs = options.jobs > 0 ? options.jobs : available_cores();
  // One page per worker, its stages on that worker's thread alone; a single
  // worker gives each page every core.
  set_thread_count(jobs > 1 ? 1 : 0);
  std::vector<page_outcome> outcomes(pages.size());
  progress shown(pages.size(), "pages", progress::choose(options.quiet));
  run_parallel(pages.size(), jobs, [&](std::size_t i) {
    const clock_type::time_point page_start = clock_type::now();
    page_outcome& outcome = outcomes[i];
    binarize_one(options, pages[i], outcome);
    outcome.seconds = seconds_since(page_start);
    std::string line = pages[i].label() + ": ";
    if (!outcome.failure.empty())
      line += "failed: " + outcome.failure;
    else
      line += csv_number(outcome.seconds, "%.2f") + " s" +
              (outcome.scored ? ", " + format_measures(outcome.scores) : "");
    shown.done(line, !outcome.failure.empty());
  });
  shown.finish();

  std::size_t failed = 0;
  mean_measures means;
  for (std::size_t i = 0; i < pages.size(); ++i) {
    if (!outcomes[i].failure.empty()) {
      ++failed;
      report_error(pages[i].label() + ": " + outcomes[i].failure);
    }
    if (outcomes[i].scored) means.add(outcomes[i].scores);
  }
  bool report_ok = true;
  if (!options.report.empty()) {
    report_ok = write_report(options.report, pages, outcomes, means);
    if (!report_ok) report_error("cannot write the report " + quote(options.report.c_str()));
  }
  if (!options.ground_truth.empty())
    std::printf("mean over %zu scored page%s: %s\n", means.count, means.count == 1 ? "" : "s",
                format_measures(means.mean()).c_str());
  std::fflush(stdout);
  if (!options.quiet)
    std::fprintf(stderr, "%zu page%s done, %zu failed, %s elapsed\n", pages.size() - failed,
                 pages.size() - failed == 1 ? "" : "s", failed,
                 elapsed_text(seconds_since(start)).c_str());
  if (pages.empty()) report_error("no pages found in the inputs");
  return failed == 0 && report_ok && !pages.empty() ? exit_success : exit_failure;
}
