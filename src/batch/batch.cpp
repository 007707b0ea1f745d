#include "batch.h"

#include "atomic_file.h"
#include "auto_parameters.h"
#include "inputs.h"
#include "interrupts.h"
#include "machine.h"
#include "memory_budget.h"
#include "messages.h"
#include "multipage.h"
#include "outputs.h"
#include "overrides.h"
#include "page_job.h"
#include "pages.h"
#include "progress.h"
#include "records.h"
#include "review.h"
#include "run_log.h"
#include "scoring.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <system_error>

namespace fs = std::filesystem;

namespace {

using clock_type = std::chrono::steady_clock;

// 1204 as "1,204".
std::string count_text(std::size_t count) {
  std::string digits = std::to_string(count);
  for (std::size_t at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, ",");
  return digits;
}

// A run's steps, in the order run_batch takes them. A step that ends the run
// before any page returns its exit status.
class batch_run {
 public:
  explicit batch_run(const batch_options& options) : options_(options) {}

  std::optional<int> read_the_overrides();
  std::optional<int> check_folders() const;
  std::optional<int> find_pages();
  std::optional<int> open_report_log_and_model();
  void plan() {
    plans_ = plan_outputs(options_, pages_, rival_pages_, found_.every_id);
    results_.assign(pages_.size(), {});
  }
  void run_all();
  void record_unfinished_files();
  void flag_outliers();
  void log_outliers();
  void write_the_review();
  int summarise();

  // What the pages' ends add up to.
  struct tally {
    run_counts counts;
    bool data_failure = false;
    std::size_t existing = 0;  // failed as their outputs are there
    mean_measures means;
  };
  tally count_pages(int stopped_by);

 private:
  void run_one(std::size_t i, const page_run& run, multipage_outputs& joined);
  void tell(std::size_t i);
  void write_log(std::size_t i);
  std::string not_started_reason(const page_result& result, int stopped_by) const;
  failure write_the_report(const mean_measures& means);
  std::optional<int> check_overrides_found();

  const batch_options& options_;
  const clock_type::time_point start_ = clock_type::now();
  search_options search_;
  found_inputs found_;
  std::vector<page_ref> pages_, rival_pages_;
  std::optional<atomic_file> report_;
  bool replace_report_ = false;
  run_log log_;
  std::atomic<bool> log_failed_{false};
  auto_model read_model_;
  const auto_model* model_ = nullptr;
  std::vector<page_plan> plans_;
  std::vector<page_result> results_;
  std::optional<multipage_outputs> joined_;
  page_overrides overrides_;
  std::optional<progress> shown_;
  failure review_failed_;
};

// A row that cannot be read, or names an option or value that is wrong, is
// refused before anything is made.
std::optional<int> batch_run::read_the_overrides() {
  if (options_.overrides.empty()) return std::nullopt;
  if (const std::string problem = overrides_.read(options_.overrides, options_); !problem.empty()) {
    report_error(problem);
    return exit_usage;
  }
  return std::nullopt;
}

// Once the list is found and its pages counted: every row names a file of the
// whole list, and a page its file has.
std::optional<int> batch_run::check_overrides_found() {
  std::string problem = overrides_.unknown_or_clashing();
  if (problem.empty()) problem = overrides_.pages_beyond(pages_);
  if (problem.empty()) return std::nullopt;
  report_error(problem);
  return exit_usage;
}

std::optional<int> batch_run::check_folders() const {
  if (const std::optional<int> status = check_review_folder(options_)) return status;
  if (!options_.ground_truth.empty() &&
      (within_output(options_.ground_truth, options_.output) ||
       within_output(options_.output, options_.ground_truth))) {
    report_error("--ground-truth " + quote(options_.ground_truth) +
                 " is the output folder, or lies inside or around it: pages would be scored "
                 "against outputs");
    return exit_usage;
  }
  // The inputs and the output swapped (tovri_batch scans/ out/) would bury the
  // masters among their results: a folder of other images is refused.
  if (std::error_code exists; !options_.allow_images && fs::is_directory(options_.output, exists))
    if (const std::size_t others = images_not_written_here(options_.output); others > 0) {
      report_error(quote(options_.output) + " holds " + count_text(others) +
                   (others == 1 ? " image" : " images") +
                   " that tovri_batch did not write; the output folder comes first, or use -o "
                   "(--allow-images takes such a folder)");
      return exit_usage;
    }
  std::error_code error;
  fs::create_directories(options_.output, error);
  if (error || !fs::is_directory(options_.output)) {
    report_error("cannot create the output directory " + quote(options_.output) + ": " +
                 (error ? error.message() : "not a directory"));
    return exit_failure;
  }
  // A folder that cannot be written (read-only, not the user's) is found
  // now, by a temporary made and removed in it, not after every page.
  if (const atomic_file probe((fs::path(options_.output) / "write-check").string()); !probe.ok()) {
    report_error("cannot write in the output directory " + quote(options_.output) + ": " +
                 probe.reason());
    return exit_failure;
  }
  return std::nullopt;
}

std::optional<int> batch_run::find_pages() {
  search_ = search_for(options_);
  const listed_visitor see = [this](std::string_view path, const std::string& name) {
    overrides_.see_listed(path, name);
  };
  std::optional<found_inputs> found =
      find_inputs(options_, search_, true, overrides_.empty() ? nullptr : &see);
  if (!found) return exit_failure;
  found_ = std::move(*found);
  if (found_.files.empty() && found_.listed > 0) {
    if (!options_.quiet)
      report_error("shard " + std::to_string(options_.shard.index) + "/" +
                   std::to_string(options_.shard.count) + " holds none of the " +
                   std::to_string(found_.listed) + " files: nothing to do");
    return exit_success;
  }
  pages_ = pages_of(found_.files, search_);
  rival_pages_ = pages_of(found_.rivals, search_);
  if (const std::optional<int> status = check_overrides_found()) return status;
  // Temporaries of this host's runs that were killed: removed before any
  // work, so that a resumed run leaves a clean folder.
  if (const std::size_t stale = remove_stale_temporaries(options_.output); stale > 0)
    report_error("removed " + std::to_string(stale) + " temporary file" + (stale == 1 ? "" : "s") +
                 " that a stopped run left in " + quote(options_.output));
  return std::nullopt;
}

// The report and the log are begun before the first page, so that one that
// cannot be written is refused before any work; so is --auto's model.
std::optional<int> batch_run::open_report_log_and_model() {
  const std::set<file_id>& inputs = found_.every_id;
  if (!options_.report.empty()) {
    if (replaces_an_input(options_.report, inputs)) {
      report_error("cannot write the report: " + is_an_input(options_.report));
      return exit_failure;
    }
    if (const std::string refused = report_refused(options_, replace_report_); !refused.empty()) {
      report_error(refused);
      return exit_failure;
    }
    report_.emplace(options_.report);
    if (!report_->ok()) {
      report_error("cannot write the report " + quote(options_.report) + ": " + report_->reason());
      return exit_failure;
    }
  }
  if (!options_.log.empty()) {
    if (replaces_an_input(options_.log, inputs)) {
      report_error("cannot write the log: " + is_an_input(options_.log));
      return exit_failure;
    }
    if (const failure failed = log_.open(options_.log)) {
      report_error("cannot write the log " + quote(options_.log) + ": " + failed.reason);
      return exit_failure;
    }
  }
  if (options_.automatic && options_.auto_model.empty()) {
    model_ = &default_auto_model();
  } else if (options_.automatic) {
    const std::string problem = read_auto_model_file(options_.auto_model, read_model_);
    if (!problem.empty()) {
      report_error("cannot use the model " + quote(options_.auto_model) + ": " + problem);
      return exit_usage;
    }
    model_ = &read_model_;
  }
  return std::nullopt;
}

void batch_run::write_log(std::size_t i) {
  if (!log_.is_open()) return;
  const failure failed =
      log_.append(log_record(options_, pages_[i], plans_[i].targets, results_[i]));
  // Reported once; the pages go on, and the run's status says it: a retry
  // may write it, whatever stopped it.
  if (failed && !log_failed_.exchange(true))
    report_error("cannot write the log " + quote(options_.log) + ": " + failed.reason);
}

void batch_run::tell(std::size_t i) {
  write_log(i);
  shown_->done(progress_line(pages_[i], results_[i]), results_[i].status == page_status::failed);
}

void batch_run::run_all() {
  joined_.emplace(options_, pages_);
  shown_.emplace(pages_.size(), "pages", progress::choose(options_.quiet));
  memory_budget budget(options_.max_memory);
  core_pool cores(usable_cores());
  kept_stages_pool kept(budget);  // before the budget goes, its reservations go back
  const page_run run{options_, found_.every_id, budget, cores, model_, &overrides_, &kept};
  run_parallel(pages_.size(), worker_count(options_),
               [&](std::size_t i) { run_one(i, run, *joined_); });
  shown_->finish();
}

void batch_run::run_one(std::size_t i, const page_run& run, multipage_outputs& joined) {
  // Once stopped, no page is begun; those left are recorded after the loop.
  if (interrupt_signal()) {
    results_[i].status = page_status::not_started;
    return;
  }
  finished_page finished = run_page_job(run, pages_[i], plans_[i]);
  results_[i] = std::move(finished.result);
  if (!joined.joined(i)) {
    tell(i);
    return;
  }
  // A page of a multi-page output is told once its file is written or not.
  // A page that failed after its result was made (its scoring) is in the
  // file, as a single page's result is written before it is scored.
  const bool no_result = results_[i].status == page_status::failed && finished.encoded.empty();
  std::optional<multipage_outputs::ended_file> file =
      joined.page_ended(i, std::move(finished.encoded), no_result);
  if (!file) return;
  finish_multipage(options_, pages_, plans_, found_.every_id, *file, results_);
  for (std::size_t p = file->first; p < file->first + file->count; ++p) tell(p);
}

// A stop leaves the multi-page outputs with pages not done unwritten: their
// pages that ended are not started as far as the rerun is concerned.
void batch_run::record_unfinished_files() {
  for (const std::size_t i : joined_->unfinished_pages()) {
    page_result& result = results_[i];
    if (result.status == page_status::ok || result.resumed) {
      result.status = page_status::not_started;
      result.unwritten = true;
    } else {
      write_log(i);
    }
  }
}

// Pages far from their folder's others, once every page is done: flagged in
// the report and the summary, and told by records appended to the log after
// every page's (log_outliers).
void batch_run::flag_outliers() {
  std::vector<std::string> folders;
  std::vector<const flag_measures*> measured;
  for (std::size_t i = 0; i < pages_.size(); ++i) {
    folders.push_back(fs::path(pages_[i].path).parent_path().string());
    const page_result& result = results_[i];
    const bool done = result.status == page_status::ok && result.looks;
    measured.push_back(done ? &*result.looks : nullptr);
  }
  const std::vector<bool> far = outliers(folders, measured);
  for (std::size_t i = 0; i < pages_.size(); ++i)
    if (far[i]) results_[i].flags |= flag_outlier;
}

void batch_run::log_outliers() {
  for (std::size_t i = 0; i < pages_.size() && log_.is_open(); ++i) {
    if (!(results_[i].flags & flag_outlier)) continue;
    if (const failure failed = log_.append(outlier_record(pages_[i]));
        failed && !log_failed_.exchange(true))
      report_error("cannot write the log " + quote(options_.log) + ": " + failed.reason);
  }
}

// --review: the cards of every page, those a stop left undone too.
void batch_run::write_the_review() {
  if (options_.review.empty()) return;
  std::vector<review_entry> entries;
  std::size_t unwritten = 0;
  std::string first;
  for (std::size_t i = 0; i < pages_.size(); ++i) {
    entries.push_back(review_entry_of(options_.review, pages_[i], results_[i]));
    if (!results_[i].review.problem.empty() && unwritten++ == 0) first = results_[i].review.problem;
  }
  if (unwritten > 0)
    report_error("--review: " + count_text(unwritten) + " page" + (unwritten == 1 ? "" : "s") +
                 " without thumbnails (" + first + ")");
  review_failed_ = write_review(options_.review, entries);
  if (review_failed_) report_error(review_failed_.reason);
}

std::string batch_run::not_started_reason(const page_result& result, int stopped_by) const {
  return std::string(result.unwritten ? "not written: the run was stopped by SIG"
                                      : "not started: the run was stopped by SIG") +
         sigabbrev_np(stopped_by) +
         (result.unwritten ? " before the other pages of its file were done; "
                             "--skip-existing goes on from it"
                           : "");
}

// Writes the report, if asked for; the failure, reported, when it could not be.
failure batch_run::write_the_report(const mean_measures& means) {
  if (!report_ || write_report(*report_, replace_report_, pages_, results_, means)) return {};
  // A file put there meanwhile is refused as the outputs are.
  report_error(report_->error() == EEXIST && !replace_report_
                   ? "cannot write the report: " + already_exists(options_.report)
                   : "cannot write the report " + quote(options_.report) + ": " +
                         report_->reason());
  const failure why = report_->why();
  return why ? why : failure::data("the report was not written");
}

// Counts the pages' ends, reports each failure and warning, and logs the
// pages a stop left unstarted.
batch_run::tally batch_run::count_pages(int stopped_by) {
  tally t;
  t.counts.pages = pages_.size();
  for (std::size_t i = 0; i < pages_.size(); ++i) {
    page_result& result = results_[i];
    if (result.status == page_status::not_started) {
      ++t.counts.not_started;
      result.failed = failure::data(not_started_reason(result, stopped_by));
      write_log(i);
      result.failed = failure::data("not started");
      continue;
    }
    if (result.status == page_status::failed) {
      ++t.counts.failed;
      t.data_failure = t.data_failure || !result.failed.is_resource();
      t.existing += failed_as_existing(result.failed);
      report_error(pages_[i].label() + ": " + result.failed.reason);
    }
    t.counts.skipped += result.status == page_status::skipped;
    if (const std::string warning = warnings_of(result); !warning.empty())
      report_error(pages_[i].label() + ": warning: " + warning);
    if (result.scores) t.means.add(*result.scores);
  }
  return t;
}

int batch_run::summarise() {
  const int stopped_by = interrupt_signal();
  tally t = count_pages(stopped_by);
  const run_counts& counts = t.counts;
  bool& data_failure = t.data_failure;
  const std::size_t existing = t.existing;
  const mean_measures& means = t.means;
  log_outliers();
  if (existing > 0)
    report_error(count_text(existing) +
                 (existing == 1 ? " page failed because its outputs exist"
                                : " pages failed because their outputs exist") +
                 ": --skip-existing resumes the run, --overwrite replaces them");
  bool resource_failure = counts.failed > 0 && !data_failure;
  if (const failure report_failed = write_the_report(means))
    (report_failed.is_resource() ? resource_failure : data_failure) = true;
  if (review_failed_) (review_failed_.is_resource() ? resource_failure : data_failure) = true;
  resource_failure = resource_failure || log_failed_;
  const bool scoring = !options_.ground_truth.empty();
  if (scoring && means.count > 0)
    std::printf("mean over %zu scored page%s: %s\n", means.count, means.count == 1 ? "" : "s",
                format_measures(means.mean()).c_str());
  std::fflush(stdout);
  if (const std::string flagged = flagged_line(results_); !flagged.empty() && !options_.quiet)
    std::fprintf(stderr, "%s\n", flagged.c_str());
  if (!options_.quiet)
    std::fprintf(stderr, "%s\n",
                 summary_line(options_, counts, stopped_by,
                              std::chrono::duration<double>(clock_type::now() - start_).count())
                     .c_str());
  if (stopped_by) {
    report_error(std::string("stopped by SIG") + sigabbrev_np(stopped_by) +
                 (counts.not_started ? "; --skip-existing resumes the run" : ""));
    return 128 + stopped_by;
  }
  if (pages_.empty()) report_error("no pages found in the inputs");
  // Means over nothing are no score: no line, and the run has failed.
  const bool nothing_scored = scoring && means.count == 0 && !pages_.empty();
  if (nothing_scored)
    report_error("no page was scored against the ground truth in " +
                 quote(options_.ground_truth));
  if (data_failure || pages_.empty() || nothing_scored) return exit_failure;
  return resource_failure ? exit_temporary_failure : exit_success;
}

}  // namespace

int run_batch(const batch_options& options) {
  batch_run run(options);
  if (const std::optional<int> status = run.read_the_overrides()) return *status;
  if (const std::optional<int> status = run.check_folders()) return *status;
  if (const std::optional<int> status = run.find_pages()) return *status;
  if (const std::optional<int> status = run.open_report_log_and_model()) return *status;
  run.plan();
  run.run_all();
  run.record_unfinished_files();
  run.flag_outliers();
  run.write_the_review();
  return run.summarise();
}
