#include "batch.h"

#include "atomic_file.h"
#include "binarize.h"
#include "manifest.h"
#include "messages.h"
#include "pages.h"
#include "progress.h"
#include "scoring.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <system_error>

namespace fs = std::filesystem;

namespace {

using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point start) {
  return std::chrono::duration<double>(clock_type::now() - start).count();
}

struct page_outcome {
  std::vector<std::string> targets;  // the files it writes
  std::string failure;               // empty on success
  std::string warning;               // about its ground truth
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

// RFC 4180: a field holding a comma, a double quote or a line break is quoted,
// its quotes doubled.
std::string csv_field(const std::string& text) {
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string quoted = "\"";
  for (char c : text) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
  return quoted + "\"";
}

std::string csv_number(double value, const char* format = "%.4f") {
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

std::string elapsed_text(double seconds) {
  return seconds < 60 ? csv_number(seconds, "%.1f") + " s" : format_duration(seconds);
}

std::string already_exists(const std::string& target) {
  return quote(target) + " already exists (--overwrite replaces it)";
}

// The names a page writes under the output folder: the result, then with
// --keep-intermediate the rough mask and the background surface.
std::vector<std::string> output_names(const batch_options& options, const page_ref& page) {
  std::vector<std::string> names = {page.relative + ".tif"};
  if (options.keep_intermediate) {
    names.push_back(page.relative + ".rough.tif");
    names.push_back(page.relative + ".background.tif");
  }
  return names;
}

// A name's key for telling two names of one file apart from two files.
std::string name_key(const std::string& path) {
  std::error_code error;
  const fs::path absolute = fs::absolute(path, error);
  return (error ? fs::path(path) : absolute).lexically_normal().string();
}

std::optional<file_id> existing_id(const std::string& path, bool follow) {
  struct stat info;
  if ((follow ? stat(path.c_str(), &info) : lstat(path.c_str(), &info)) != 0) return std::nullopt;
  return file_id{info.st_dev, info.st_ino};
}

// The input that a file of this name would replace, if any: the name itself,
// or what a link there points to.
bool replaces_an_input(const std::string& path, const std::set<file_id>& inputs) {
  for (const bool follow : {false, true})
    if (const std::optional<file_id> id = existing_id(path, follow); id && inputs.count(*id))
      return true;
  return false;
}

std::string is_an_input(const std::string& path) {
  return quote(path) + " is an input of this run and is never written over";
}

// Every name a page will write, checked before any work: against every other
// page's names and the report's, and against the inputs of the run.
void plan_outputs(const batch_options& options, const std::vector<page_ref>& pages,
                  const std::set<file_id>& inputs, std::vector<page_outcome>& outcomes) {
  std::map<std::string, std::string> owners;  // name -> who writes it
  if (!options.report.empty()) owners[name_key(options.report)] = "the report";
  for (std::size_t i = 0; i < pages.size(); ++i) {
    if (!pages[i].problem.empty()) continue;
    page_outcome& outcome = outcomes[i];
    const std::vector<std::string> names = output_names(options, pages[i]);
    for (const std::string& name : names) {
      const std::string target = (fs::path(options.output) / name).string();
      outcome.targets.push_back(target);
      if (const auto owner = owners.find(name_key(target)); owner != owners.end()) {
        outcome.failure = "its output name " + quote(name) + " is already that of " + owner->second;
        break;
      }
      if (replaces_an_input(target, inputs)) {
        outcome.failure = is_an_input(target);
        break;
      }
    }
    if (outcome.failure.empty())
      for (const std::string& target : outcome.targets) owners[name_key(target)] = pages[i].label();
  }
}

void binarize_one(const batch_options& options, const page_ref& page,
                  const std::set<file_id>& inputs, page_outcome& outcome) {
  if (!page.problem.empty()) {
    outcome.failure = page.problem;
    return;
  }
  if (!outcome.failure.empty()) return;  // refused by the plan
  const std::vector<std::string>& targets = outcome.targets;
  if (!options.overwrite)
    for (const std::string& target : targets) {
      std::error_code error;
      if (fs::exists(fs::symlink_status(target, error))) {
        outcome.failure = already_exists(target);
        return;
      }
    }

  const bool scoring = !options.ground_truth.empty();
  image_ptr source = load_page(page, scoring ? scoring_bytes_per_pixel : 0, options.decode_timeout,
                               outcome.failure);
  if (!source) return;
  outcome.width = static_cast<int>(FreeImage_GetWidth(source.get()));
  outcome.height = static_cast<int>(FreeImage_GetHeight(source.get()));
  stage_results stages;
  if (!binarize_page(source.get(), options.values, stage_threads(options), stages)) {
    outcome.failure = "not enough memory to binarize it (" + std::to_string(outcome.width) + " x " +
                      std::to_string(outcome.height) + " pixels)";
    return;
  }

  std::error_code error;
  const fs::path folder = fs::path(targets.front()).parent_path();
  fs::create_directories(folder, error);
  if (error) {
    outcome.failure = "cannot create " + quote(folder.string()) + ": " + error.message();
    return;
  }
  // Checked again just before: a file may have been put there meanwhile.
  for (const std::string& target : targets)
    if (replaces_an_input(target, inputs)) {
      outcome.failure = is_an_input(target);
      return;
    }
  FIBITMAP* const images[] = {stages.result.get(), stages.rough_mask.get(),
                              stages.background.get()};
  std::vector<save_request> requests;
  for (std::size_t i = 0; i < targets.size(); ++i) requests.push_back({images[i], targets[i]});
  // Every file is tried; the first failure is the page's reason. What
  // FreeImage says while saving is dropped: the reason tells.
  // Without --overwrite nothing is put over an existing name, not even one a
  // concurrent run made after the check above.
  const std::vector<saved_file> saved = save_images(requests, FIF_TIFF, 1, options.overwrite);
  for (std::size_t i = 0; i < saved.size() && outcome.failure.empty(); ++i) {
    if (saved[i].error == EEXIST && !options.overwrite)
      outcome.failure = already_exists(targets[i]);
    else if (!saved[i].reason.empty())
      outcome.failure = "cannot write " + quote(targets[i]) + ": " + saved[i].reason;
  }
  if (!outcome.failure.empty() || !scoring) return;

  ground_truth truth;
  if (!page_ground_truth(options.ground_truth, page, targets, outcome.width, outcome.height,
                         options.decode_timeout, truth, outcome.failure, outcome.warning))
    return;
  const bilevel result = mask_ink(stages.result.get());
  outcome.scores = score(result, truth);
  outcome.scored = true;
  const double inverted = inverted_fm(result, truth);
  if (outcome.warning.empty() && inverted > outcome.scores.fm + 25) {
    char text[160];
    std::snprintf(text, sizeof text, " scores FM %.2f, and %.2f inverted: is it inverted?",
                  outcome.scores.fm, inverted);
    outcome.warning = "ground truth " + quote(truth.path) + text;
  }
}

bool write_report(atomic_file& out, const std::vector<page_ref>& pages,
                  const std::vector<page_outcome>& outcomes, const mean_measures& means) {
  out.write("path,page,width,height,fm,fps,psnr,drd,seconds,error\n");
  double seconds = 0;
  for (std::size_t i = 0; i < pages.size() && out.ok(); ++i) {
    const page_outcome& o = outcomes[i];
    seconds += o.seconds;
    std::string row = csv_field(pages[i].path) + ',' + std::to_string(pages[i].page + 1) + ',';
    row += o.width ? std::to_string(o.width) + ',' + std::to_string(o.height) : ",";
    row += ',';
    row += o.scored ? csv_number(o.scores.fm) + ',' + csv_number(o.scores.fps) + ',' +
                          csv_number(o.scores.psnr) + ',' + csv_number(o.scores.drd)
                    : ",,,";
    out.write(row + ',' + csv_number(o.seconds, "%.3f") + ',' + csv_field(o.failure) + '\n');
  }
  const measures m = means.mean();
  out.write("mean,,,," + csv_number(m.fm) + ',' + csv_number(m.fps) + ',' + csv_number(m.psnr) +
            ',' + csv_number(m.drd) + ',' +
            csv_number(pages.empty() ? 0 : seconds / pages.size(), "%.3f") + ",\n");
  return out.commit();
}

}  // namespace

int run_batch(const batch_options& options) {
  const clock_type::time_point start = clock_type::now();
  if (!options.ground_truth.empty() && (within_output(options.ground_truth, options.output) ||
                                        within_output(options.output, options.ground_truth))) {
    report_error("--ground-truth " + quote(options.ground_truth) +
                 " is the output folder, or lies inside or around it: pages would be scored "
                 "against outputs");
    return exit_usage;
  }
  std::error_code error;
  fs::create_directories(options.output, error);
  if (error || !fs::is_directory(options.output)) {
    report_error("cannot create the output directory " + quote(options.output) + ": " +
                 (error ? error.message() : "not a directory"));
    return exit_failure;
  }
  const search_options search = search_for(options);
  std::vector<input_file> files;
  std::size_t listed = 0;
  if (!find_inputs(options, search, files, listed)) return exit_failure;
  // Every input of the run, other shards' too, is never written over.
  std::set<file_id> inputs;
  for (const input_file& file : files)
    if (file.id.inode != 0) inputs.insert(file.id);
  if (files.empty() && listed > 0) {
    if (!options.quiet)
      report_error("shard " + std::to_string(options.shard.index) + "/" +
                   std::to_string(options.shard.count) + " holds none of the " +
                   std::to_string(listed) + " files: nothing to do");
    return exit_success;
  }
  const std::vector<page_ref> pages = pages_of(files, search);

  // The report is begun before the first page, so that a report that cannot
  // be written is refused before any work.
  std::optional<atomic_file> report;
  if (!options.report.empty()) {
    if (replaces_an_input(options.report, inputs)) {
      report_error("cannot write the report: " + is_an_input(options.report));
      return exit_failure;
    }
    report.emplace(options.report);
    if (!report->ok()) {
      report_error("cannot write the report " + quote(options.report) + ": " + report->reason());
      return exit_failure;
    }
  }

  std::vector<page_outcome> outcomes(pages.size());
  plan_outputs(options, pages, inputs, outcomes);
  progress shown(pages.size(), "pages", progress::choose(options.quiet));
  run_parallel(pages.size(), worker_count(options), [&](std::size_t i) {
    const clock_type::time_point page_start = clock_type::now();
    page_outcome& outcome = outcomes[i];
    run_page(outcome.failure, [&] { binarize_one(options, pages[i], inputs, outcome); });
    outcome.seconds = seconds_since(page_start);
    std::string line = pages[i].label() + ": ";
    if (!outcome.failure.empty())
      line += "failed: " + outcome.failure;
    else
      line += csv_number(outcome.seconds, "%.2f") + " s" +
              (outcome.scored ? ", " + format_measures(outcome.scores) : "");
    if (!outcome.warning.empty()) line += "; warning: " + outcome.warning;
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
    if (!outcomes[i].warning.empty())
      report_error(pages[i].label() + ": warning: " + outcomes[i].warning);
    if (outcomes[i].scored) means.add(outcomes[i].scores);
  }
  bool report_ok = true;
  if (report) {
    report_ok = write_report(*report, pages, outcomes, means);
    if (!report_ok)
      report_error("cannot write the report " + quote(options.report) + ": " + report->reason());
  }
  const bool scoring = !options.ground_truth.empty();
  if (scoring && means.count > 0)
    std::printf("mean over %zu scored page%s: %s\n", means.count, means.count == 1 ? "" : "s",
                format_measures(means.mean()).c_str());
  std::fflush(stdout);
  if (!options.quiet)
    std::fprintf(stderr, "%zu page%s done, %zu failed, %s elapsed\n", pages.size() - failed,
                 pages.size() - failed == 1 ? "" : "s", failed,
                 elapsed_text(seconds_since(start)).c_str());
  if (pages.empty()) report_error("no pages found in the inputs");
  // Means over nothing are no score: no line, and the run has failed.
  const bool nothing_scored = scoring && means.count == 0 && !pages.empty();
  if (nothing_scored)
    report_error("no page was scored against the ground truth in " + quote(options.ground_truth));
  return failed == 0 && report_ok && !pages.empty() && !nothing_scored ? exit_success
                                                                       : exit_failure;
}
