#include "batch.h"

#include "atomic_file.h"
#include "auto_parameters.h"
#include "binarize.h"
#include "decoder_process.h"
#include "interrupts.h"
#include "manifest.h"
#include "memory_budget.h"
#include "messages.h"
#include "multipage.h"
#include "pages.h"
#include "progress.h"
#include "run_log.h"
#include "scoring.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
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

enum class page_status { ok, skipped, failed, not_started };

struct page_outcome {
  std::vector<std::string> targets;  // the files it writes
  page_status status = page_status::ok;
  std::string failure;    // empty on success
  bool resource = false;  // the failure is the machine's (memory, disk, I/O), not the page's
  std::string warning;    // about its ground truth
  bool scored = false;
  measures scores;
  int width = 0, height = 0;
  double dpi_x = 0, dpi_y = 0;   // 0: the page does not say
  std::int32_t region_size = 0;  // the window side used; 0: not worked out
  std::string region_note;       // how a length became it
  parameters values;             // those used, once region_size is worked out
  std::string region_length;     // the length region_size was made from, if any
  // --auto: the page's measures, their time and the stages' (for their cost)
  std::optional<page_measures> measured;
  double measure_seconds = 0, stage_seconds = 0;
  std::string auto_warning;  // the page could not be measured, or lies beyond the model
  std::string damage;        // with --accept-damaged: what its decoder reported
  double seconds = 0;
  std::string encoded;     // a page of a multi-page output: its result, until its file is written
  bool unwritten = false;  // its multi-page output was left unwritten by a stop
  bool resumed = false;    // skipped: a stopped run kept its result for its multi-page output
  grey_conversion conversion = grey_conversion::none;
};

void take_size(FIBITMAP* image, page_outcome& outcome) {
  outcome.width = static_cast<int>(FreeImage_GetWidth(image));
  outcome.height = static_cast<int>(FreeImage_GetHeight(image));
  outcome.dpi_x = FreeImage_GetDotsPerMeterX(image) * 0.0254;
  outcome.dpi_y = FreeImage_GetDotsPerMeterY(image) * 0.0254;
}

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

bool exists(const std::string& path) {
  std::error_code error;
  return fs::exists(fs::symlink_status(path, error));
}

// The names a page writes under the output folder, in the --format: the
// result, then with --keep-intermediate the rough mask and the background
// surface. A page of a multi-page output names that file.
std::vector<std::string> output_names(const batch_options& options, const page_ref& page) {
  if (in_multipage_output(options, page)) return {multipage_name(page) + ".tif"};
  const std::string extension = options.format == FIF_PNG ? ".png" : ".tif";
  std::vector<std::string> names = {page.relative + extension};
  if (options.keep_intermediate) {
    names.push_back(page.relative + ".rough" + extension);
    names.push_back(page.relative + ".background" + extension);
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
// page's names and the report's, and against the inputs of the run. The
// pages of other shards' files that may share names (`rivals`) take part in
// the list's order, as on one machine, so every shard fails the page that
// the one-machine run fails; only this shard's pages get outcomes.
void plan_outputs(const batch_options& options, const std::vector<page_ref>& pages,
                  const std::vector<page_ref>& rivals, const std::set<file_id>& inputs,
                  std::vector<page_outcome>& outcomes) {
  struct owner {
    std::string who;
    std::string file;  // of a multi-page output, whose pages all write its name
  };
  std::map<std::string, owner> owners;  // name -> who writes it
  if (!options.report.empty()) owners[name_key(options.report)] = {"the report", {}};
  auto plan = [&](const page_ref& page, std::vector<std::string>& targets, std::string& failure) {
    const std::vector<std::string> names = output_names(options, page);
    const std::string file = in_multipage_output(options, page) ? page.path : "";
    for (const std::string& name : names) {
      const std::string target = (fs::path(options.output) / name).string();
      targets.push_back(target);
      if (const auto taken = owners.find(name_key(target));
          taken != owners.end() && (file.empty() || taken->second.file != file)) {
        failure = "its output name " + quote(name) + " is already that of " + taken->second.who;
        break;
      }
      if (replaces_an_input(target, inputs)) {
        failure = is_an_input(target);
        break;
      }
    }
    if (failure.empty())
      for (const std::string& target : targets)
        owners.emplace(name_key(target), owner{file.empty() ? page.label() : quote(file), file});
  };
  // Both lists are in the list's order, by path; a file is in one of them.
  std::size_t r = 0;
  for (std::size_t i = 0; i <= pages.size(); ++i) {
    for (; r < rivals.size() && (i == pages.size() || rivals[r].path < pages[i].path); ++r) {
      if (!rivals[r].problem.empty()) continue;
      std::vector<std::string> targets;
      std::string failure;
      plan(rivals[r], targets, failure);
    }
    if (i == pages.size()) break;
    if (!pages[i].problem.empty()) continue;
    plan(pages[i], outcomes[i].targets, outcomes[i].failure);
  }
}

// Scores the page's result against its ground truth, and warns when the
// ground truth looks inverted.
void score_result(const batch_options& options, const page_ref& page, const bilevel& result,
                  page_outcome& outcome) {
  ground_truth truth;
  if (!page_ground_truth(options.ground_truth, page, outcome.targets, outcome.width, outcome.height,
                         options.decode_timeout, truth, outcome.failure, outcome.warning,
                         &outcome.resource))
    return;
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

// A page skipped on resume is scored from the result it wrote before: its
// output, its page of a multi-page output, or the page kept for one.
void score_existing(const batch_options& options, const page_ref& page, page_outcome& outcome,
                    const std::string& kept = {}) {
  const std::string& written = kept.empty() ? outcome.targets.front() : kept;
  const int page_of_written = kept.empty() && in_multipage_output(options, page) ? page.page : -1;
  loaded_page loaded = load_grey_isolated(written.c_str(), options.decode_timeout, page_of_written);
  if (!loaded.image) {
    const std::string why =
        loaded.problem == load_problem::decoder_failed ? loaded.detail : loaded.messages.summary();
    outcome.failure = "its existing output " + quote(written) + " cannot be read" +
                      (why.empty() ? std::string() : ": " + why);
    outcome.resource = loaded.resource;
    return;
  }
  FIBITMAP* const grey = loaded.image.get();
  take_size(grey, outcome);
  bilevel result;
  result.width = outcome.width;
  result.height = outcome.height;
  result.ink.assign(std::size_t(result.width) * result.height, 0);
  for (int y = 0; y < result.height; ++y) {
    const BYTE* line = FreeImage_GetScanLine(grey, result.height - 1 - y);
    for (int x = 0; x < result.width; ++x)
      result.ink[std::size_t(y) * result.width + x] = line[x] == 0;
  }
  score_result(options, page, result, outcome);
}

// The model's setting for the parameters not given on the command line.
void apply_setting(const auto_setting& setting, const batch_options& options, parameters& values,
                   region_length& region) {
  const auto given = [&](const char* name) {
    return std::find(options.given_parameters.begin(), options.given_parameters.end(), name) !=
           options.given_parameters.end();
  };
  if (!given("region_size")) {
    region = setting.region;
    if (!region.given()) values.region_size = setting.region_pixels;
  }
  if (!given("sensitivity")) values.sensitivity = setting.sensitivity;
  if (!given("q")) values.q = setting.q;
  if (!given("p1")) values.p1 = setting.p1;
  if (!given("p2")) values.p2 = setting.p2;
}

std::string number_text(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", value);
  return text;
}

// What shapes a page's result, for the key of a multi-page output's kept pages.
std::string result_settings(const batch_options& options) {
  std::string text = TOVRI_VERSION;
  for (const parameter_info& info : parameter_table)
    text += std::string(" ") + info.name + "=" + json_number(info.get(options.values));
  return text + " region=" + options.region.text + " auto=" + (options.automatic ? "1" : "0") +
         " model=" + options.auto_model + " dpi=" + std::to_string(options.assume_dpi) +
         " strict=" + (options.strict_input ? "1" : "0");
}

kept_pages kept_pages_for(const batch_options& options, const page_ref& page,
                          const std::string& output) {
  return kept_pages_of(output, page.path, result_settings(options));
}

// A page's time limit: its whole work, but for the time it waits for memory,
// which other pages hold. Given (--page-timeout), or by its pixels: a page's
// steps are linear in them, so one far over this is slow by what it holds,
// not by the machine, and no retry would help.
class page_clock {
 public:
  explicit page_clock(double given) : given_(given) {}
  void waited(double seconds) { waited_ += seconds; }
  // False, with the failure set, once the page has taken longer than its limit.
  bool within(std::uint64_t pixels, std::string& failure) const {
    const double limit = given_ > 0 ? given_ : 60 + static_cast<double>(pixels) / 1e6;
    if (seconds_since(begun_) - waited_ <= limit) return true;
    char text[64];
    std::snprintf(text, sizeof text, given_ > 0 ? "%g s" : "%.1f s", limit);
    failure =
        std::string("its work took longer than its time limit of ") + text +
        (given_ > 0 ? " (--page-timeout)" : " (60 plus 1 per million pixels; --page-timeout)");
    return false;
  }

 private:
  const double given_;
  const clock_type::time_point begun_ = clock_type::now();
  double waited_ = 0;
};

void binarize_one(const batch_options& options, const page_ref& page,
                  const std::set<file_id>& inputs, memory_budget& budget, core_pool& cores,
                  const auto_model* model, page_outcome& outcome) {
  if (!page.problem.empty()) {
    outcome.failure = page.problem;
    outcome.resource = page.problem_resource;
    return;
  }
  if (!outcome.failure.empty()) return;  // refused by the plan
  const std::vector<std::string>& targets = outcome.targets;
  // What is to be written: every file, or on resume those not there yet.
  // Files appear under their names only when whole, so one that exists is done.
  std::vector<bool> wanted(targets.size(), true);
  if (!options.overwrite)
    for (std::size_t i = 0; i < targets.size(); ++i) {
      if (!exists(targets[i])) continue;
      if (!options.skip_existing) {
        outcome.failure = already_exists(targets[i]);
        return;
      }
      wanted[i] = false;
    }
  const bool scoring = !options.ground_truth.empty();
  // The page's core, held from its admission to its last save: a page that
  // waits for memory leaves its core to the pages that run.
  std::optional<page_cores> own;
  if (std::none_of(wanted.begin(), wanted.end(), [](bool w) { return w; })) {
    outcome.status = page_status::skipped;
    if (scoring) {
      own.emplace(cores);
      score_existing(options, page, outcome);
    }
    return;
  }
  // A page of a multi-page output that a stopped run finished: its result
  // is joined as it was kept.
  const bool multipage = in_multipage_output(options, page);
  const kept_pages kept = multipage ? kept_pages_for(options, page, targets.front()) : kept_pages{};
  if (multipage && options.skip_existing && read_kept_page(kept, page.page, outcome.encoded)) {
    outcome.status = page_status::skipped;
    outcome.resumed = true;
    if (scoring) {
      own.emplace(cores);
      score_existing(options, page, outcome, kept.page_name(page.page));
    }
    return;
  }

  // Held until the page is written and scored; declared first, so it goes
  // after the page's images.
  memory_budget::reservation memory;
  const admit_hook reserve = budget.reserving_into(memory);
  page_clock clock(options.page_timeout);
  image_ptr source = load_page(
      page, scoring ? scoring_bytes_per_pixel : 0, options.decode_timeout, outcome.failure,
      outcome.resource,
      [&](std::uint64_t need, std::uint64_t& available) {
        // Asked again when the decoded page needs more than its header said;
        // the reservation then holds the real need, and the page waits
        // without its core.
        own.reset();
        const clock_type::time_point asked = clock_type::now();
        const bool admitted = reserve(need, available);
        clock.waited(seconds_since(asked));
        own.emplace(cores);
        return admitted;
      },
      options.strict_input, &outcome.conversion,
      options.accept_damaged ? &outcome.damage : nullptr);
  if (!source) return;
  if (!own) own.emplace(cores);  // a page whose need could not be told
  take_size(source.get(), outcome);
  const std::uint64_t pixels = std::uint64_t(outcome.width) * std::uint64_t(outcome.height);
  if (!clock.within(pixels, outcome.failure)) return;
  parameters values = options.values;
  region_length length = options.region;
  if (model) {
    const clock_type::time_point begun = clock_type::now();
    outcome.measured =
        measure_page(source.get(), resolution_taken(outcome.dpi_x, options.assume_dpi), *own);
    outcome.measure_seconds = seconds_since(begun);
    const std::string beyond =
        outcome.measured->problem.empty() ? model->outside(*outcome.measured) : "";
    if (!outcome.measured->problem.empty())
      outcome.auto_warning =
          "--auto cannot measure the page (" + outcome.measured->problem + "): defaults used";
    else if (!beyond.empty())
      outcome.auto_warning = "--auto does not fit the page (" + beyond + "): defaults used";
    else
      apply_setting(model->choose(*outcome.measured), options, values, length);
    if (!clock.within(pixels, outcome.failure)) return;
  }
  outcome.region_note = "region_size " + std::to_string(values.region_size);
  if (length.given()) {
    const page_region region = region_on_page(length, outcome.dpi_x, options.assume_dpi);
    values.region_size = region.pixels;
    outcome.region_note = "region_size " + std::to_string(region.pixels) + " (" + region.note + ")";
    outcome.region_length = length.text;
  }
  if (model)
    outcome.region_note += ", sensitivity " + number_text(values.sensitivity) + ", q " +
                           number_text(values.q) + ", p1 " + number_text(values.p1) + ", p2 " +
                           number_text(values.p2);
  else if (!length.given())
    outcome.region_note.clear();
  outcome.region_size = values.region_size;
  outcome.values = values;
  stage_results stages;
  const clock_type::time_point stages_begun = clock_type::now();
  const bool made = binarize_page(source.get(), values, *own, stages);
  outcome.stage_seconds = seconds_since(stages_begun);
  if (!made) {
    outcome.failure = "not enough memory to binarize it (" + std::to_string(outcome.width) + " x " +
                      std::to_string(outcome.height) + " pixels)";
    outcome.resource = true;
    return;
  }
  if (!clock.within(pixels, outcome.failure)) return;
  // The page itself is done with: its shared segment goes back before its
  // ground truth, which needs one too, is read.
  source.reset();
  if (in_multipage_output(options, page)) {
    // Written with the other pages of its file, once the last is done.
    std::string reason;
    if (!encode_g4_page(stages.result.get(), outcome.encoded, reason)) {
      outcome.failure = "cannot encode its result: " + reason;
      return;
    }
    // Kept on disk too, so that a stop before the file's last page loses it not.
    if (int error = 0; !keep_page(kept, page.page, outcome.encoded, reason, error)) {
      outcome.failure = "cannot keep its result in " + quote(kept.page_name(page.page)) + ": " +
                        reason;
      outcome.resource = is_resource_error(error);
      return;
    }
    if (scoring) score_result(options, page, mask_ink(stages.result.get()), outcome);
    return;
  }

  std::error_code error;
  const fs::path folder = fs::path(targets.front()).parent_path();
  fs::create_directories(folder, error);
  if (error) {
    outcome.failure = "cannot create " + quote(folder.string()) + ": " + error.message();
    outcome.resource = is_resource_error(error.value());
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
  // The result is put in place last, so that a page stopped between its
  // files never shows a result without its intermediates.
  std::vector<save_request> requests;
  std::vector<std::size_t> written;  // the target of each request
  for (std::size_t i = targets.size(); i-- > 0;)
    if (wanted[i]) {
      requests.push_back({images[i], targets[i]});
      written.push_back(i);
    }
  // Every file is tried; the first failure is the page's reason. What
  // FreeImage says while saving is dropped: the reason tells.
  // Without --overwrite nothing is put over an existing name, not even one a
  // concurrent run made after the check above; on resume such a file is
  // that run's whole copy, and the page is done.
  const std::vector<saved_file> saved = save_images(requests, options.format, 1, options.overwrite);
  for (std::size_t r = 0; r < saved.size() && outcome.failure.empty(); ++r) {
    const std::string& target = targets[written[r]];
    if (saved[r].error == EEXIST && !options.overwrite) {
      if (!options.skip_existing) outcome.failure = already_exists(target);
      // Another run wrote it meanwhile: that run's page, this one skipped.
      outcome.status = page_status::skipped;
    } else if (!saved[r].reason.empty()) {
      outcome.failure = "cannot write " + quote(target) + ": " + saved[r].reason;
      outcome.resource = is_resource_error(saved[r].error);
    }
  }
  if (!outcome.failure.empty() || !scoring) return;
  score_result(options, page, mask_ink(stages.result.get()), outcome);
}

// Writes a multi-page output whose pages have all ended, or says on each of
// its pages why it is not written: a page of it failed, so the file would
// lack it.
void write_multipage(const batch_options& options, const std::vector<page_ref>& pages,
                     const std::set<file_id>& inputs, multipage_outputs::ended_file& file,
                     std::vector<page_outcome>& outcomes) {
  const std::string target =
      outcomes[file.first].targets.empty() ? std::string() : outcomes[file.first].targets.front();
  // The pages kept for it go once it is written, or can never be.
  const kept_pages kept =
      target.empty() ? kept_pages{} : kept_pages_for(options, pages[file.first], target);
  auto fail_all = [&](const std::string& reason, bool resource) {
    for (std::size_t i = file.first; i < file.first + file.count; ++i) {
      page_outcome& o = outcomes[i];
      if (o.status == page_status::failed || (o.status == page_status::skipped && !o.resumed))
        continue;
      o.status = page_status::failed;
      o.failure = reason;
      o.resource = resource;
    }
  };
  if (file.failed) {
    const page_outcome& culprit = outcomes[*file.failed];
    fail_all("its file's output " + quote(target) + " is not written: page " +
                 std::to_string(pages[*file.failed].page + 1) + " failed",
             culprit.resource);
    // A page bad in itself fails every rerun too; one that met a full disk or
    // too little memory may not, and the rerun needs only it.
    if (!culprit.resource) drop_kept_pages(kept);
    return;
  }
  // A page that found the file there (a concurrent run wrote it): that run's
  // whole copy, and every page of it skipped.
  if (std::any_of(file.encoded.begin(), file.encoded.end(),
                  [](const std::string& e) { return e.empty(); })) {
    for (std::size_t i = file.first; i < file.first + file.count; ++i)
      outcomes[i].status = page_status::skipped;
    drop_kept_pages(kept);
    return;
  }
  std::string joined, reason;
  if (!join_tiff_pages(file.encoded, joined, reason)) {
    fail_all("cannot join the pages of " + quote(target) + ": " + reason, false);
    drop_kept_pages(kept);  // a rerun does them afresh, not the same join again
    return;
  }
  std::vector<std::string>().swap(file.encoded);
  std::error_code error;
  const fs::path folder = fs::path(target).parent_path();
  fs::create_directories(folder, error);
  if (error) {
    fail_all("cannot create " + quote(folder.string()) + ": " + error.message(),
             is_resource_error(error.value()));
    return;
  }
  if (replaces_an_input(target, inputs)) {
    fail_all(is_an_input(target), false);
    return;
  }
  atomic_file out(target);
  if (out.write(joined) && out.commit(options.overwrite)) {
    drop_kept_pages(kept);
    return;
  }
  if (out.error() == EEXIST && !options.overwrite) {
    if (!options.skip_existing) {
      fail_all(already_exists(target), false);
      return;
    }
    for (std::size_t i = file.first; i < file.first + file.count; ++i)
      outcomes[i].status = page_status::skipped;
    drop_kept_pages(kept);
    return;
  }
  fail_all("cannot write " + quote(target) + ": " + out.reason(), is_resource_error(out.error()));
}

// The page's warnings: its damage, --auto's, then its ground truth's.
std::string warnings_of(const page_outcome& o) {
  std::string all;
  for (const std::string* w : {&o.damage, &o.auto_warning, &o.warning})
    if (!w->empty()) all += (all.empty() ? "" : "; ") + *w;
  return all;
}

const char* status_name(page_status status) {
  switch (status) {
    case page_status::ok: return "ok";
    case page_status::skipped: return "skipped";
    case page_status::failed: return "failed";
    case page_status::not_started: return "not-started";
  }
  return "failed";
}

// The page's line of the log.
std::string log_record(const batch_options& options, const page_ref& page, const page_outcome& o) {
  const auto or_null = [](bool known, const std::string& value) {
    return known ? value : std::string("null");
  };
  std::string record =
      "{\"input\":" + json_string(page.path) + ",\"page\":" + std::to_string(page.page + 1) +
      ",\"output\":" +
      or_null(!o.targets.empty(), o.targets.empty() ? "" : json_string(o.targets.front())) +
      ",\"status\":\"" + status_name(o.status) + "\",\"reason\":" + json_string(o.failure) +
      ",\"error_class\":" +
      (o.status != page_status::failed ? "null"
       : o.resource                    ? "\"resource\""
                                       : "\"data\"") +
      ",\"seconds\":" + json_fixed(o.seconds, 3) +
      ",\"width\":" + or_null(o.width > 0, std::to_string(o.width)) +
      ",\"height\":" + or_null(o.width > 0, std::to_string(o.height)) + ",\"resolution\":" +
      or_null(o.dpi_x > 0 && o.dpi_y > 0, "[" + json_number(std::round(o.dpi_x * 100) / 100) + "," +
                                              json_number(std::round(o.dpi_y * 100) / 100) + "]");
  const char* conversion = conversion_name(o.conversion);
  record += std::string(",\"conversion\":") + (conversion ? json_string(conversion) : "null");
  // The values the page used; a length not made into pixels (the page was
  // not decoded) is null.
  const bool decoded = o.region_size > 0;
  const parameters used = decoded ? o.values : options.values;
  const std::string length = decoded ? o.region_length : options.region.text;
  // --auto chooses them on the page: a page not decoded (skipped) has none.
  if (options.automatic && !decoded) {
    record += ",\"parameters\":null";
  } else {
    record += ",\"parameters\":{";
    for (std::size_t i = 0; i < parameter_table.size(); ++i) {
      const parameter_info& info = parameter_table[i];
      const bool region = info.integer_member == &parameters::region_size;
      const bool unknown = region && !length.empty() && !decoded;
      record += std::string(i ? "," : "") + "\"" + info.name +
                "\":" + (unknown ? std::string("null") : json_number(info.get(used)));
      if (region && !length.empty()) record += ",\"region_size_length\":" + json_string(length);
    }
    record += "}";
  }
  if (options.automatic) {
    // What --auto measured, and what measuring cost beside the stages.
    record += ",\"auto\":{\"measures\":";
    if (o.measured && o.measured->problem.empty()) {
      for (std::size_t i = 0; i < page_measures::count; ++i)
        record += std::string(i ? "," : "{") + "\"" + page_measures::names[i] +
                  "\":" + json_number(std::round(o.measured->values[i] * 1e4) / 1e4);
      record += "}";
    } else {
      record += "null";
    }
    record += ",\"seconds\":" + json_fixed(o.measure_seconds, 6) +
              ",\"stage_seconds\":" + json_fixed(o.stage_seconds, 6) + "}";
  }
  if (o.scored)
    record += ",\"scores\":{\"fm\":" + json_fixed(o.scores.fm, 4) +
              ",\"fps\":" + json_fixed(o.scores.fps, 4) +
              ",\"psnr\":" + json_fixed(o.scores.psnr, 4) +
              ",\"drd\":" + json_fixed(o.scores.drd, 4) + "}";
  if (const std::string warning = warnings_of(o); !warning.empty())
    record += ",\"warning\":" + json_string(warning);
  if (const std::string missing = decoder_sandbox_missing(); !missing.empty())
    record += ",\"sandbox\":" + json_string("none: " + missing);
  return record + ",\"version\":\"" TOVRI_VERSION "\"}";
}

bool write_report(atomic_file& out, bool replace, const std::vector<page_ref>& pages,
                  const std::vector<page_outcome>& outcomes, const mean_measures& means) {
  out.write(std::string(report_header) + '\n');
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
  return out.commit(replace);
}

}  // namespace

std::string report_refused(const batch_options& options, bool& replace) {
  replace = options.overwrite;
  if (options.report.empty() || replace || !exists(options.report)) return {};
  // A resumed run's report covers the pages of the run it resumes too, so it
  // takes the place of that run's report; it replaces nothing else.
  if (options.skip_existing) {
    std::ifstream in(options.report, std::ios::binary);
    std::string first;
    if (in && std::getline(in, first) && first == report_header) {
      replace = true;
      return {};
    }
  }
  return "cannot write the report: " + already_exists(options.report);
}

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
  // A folder that cannot be written (read-only, not the user's) is found
  // now, by a temporary made and removed in it, not after every page.
  if (const atomic_file probe((fs::path(options.output) / "write-check").string()); !probe.ok()) {
    report_error("cannot write in the output directory " + quote(options.output) + ": " +
                 probe.reason());
    return exit_failure;
  }
  const search_options search = search_for(options);
  std::vector<input_file> files;
  std::size_t listed = 0;
  std::set<file_id> inputs;  // never written over: other shards' too
  std::vector<input_file> rivals;
  if (!find_inputs(options, search, files, listed, &inputs, &rivals)) return exit_failure;
  if (files.empty() && listed > 0) {
    if (!options.quiet)
      report_error("shard " + std::to_string(options.shard.index) + "/" +
                   std::to_string(options.shard.count) + " holds none of the " +
                   std::to_string(listed) + " files: nothing to do");
    return exit_success;
  }
  const std::vector<page_ref> pages = pages_of(files, search);
  const std::vector<page_ref> rival_pages = pages_of(rivals, search);

  // Temporaries of this host's runs that were killed: removed before any
  // work, so that a resumed run leaves a clean folder.
  if (const std::size_t stale = remove_stale_temporaries(options.output); stale > 0)
    report_error("removed " + std::to_string(stale) + " temporary file" + (stale == 1 ? "" : "s") +
                 " that a stopped run left in " + quote(options.output));

  // The report and the log are begun before the first page, so that one that
  // cannot be written is refused before any work.
  std::optional<atomic_file> report;
  bool replace_report = false;
  if (!options.report.empty()) {
    if (replaces_an_input(options.report, inputs)) {
      report_error("cannot write the report: " + is_an_input(options.report));
      return exit_failure;
    }
    if (const std::string refused = report_refused(options, replace_report); !refused.empty()) {
      report_error(refused);
      return exit_failure;
    }
    report.emplace(options.report);
    if (!report->ok()) {
      report_error("cannot write the report " + quote(options.report) + ": " + report->reason());
      return exit_failure;
    }
  }
  run_log log;
  if (!options.log.empty()) {
    if (replaces_an_input(options.log, inputs)) {
      report_error("cannot write the log: " + is_an_input(options.log));
      return exit_failure;
    }
    if (const std::string reason = log.open(options.log); !reason.empty()) {
      report_error("cannot write the log " + quote(options.log) + ": " + reason);
      return exit_failure;
    }
  }
  std::atomic<bool> log_failed{false};
  auto write_log = [&](const page_ref& page, const page_outcome& outcome) {
    std::string reason;
    if (!log.is_open() || log.append(log_record(options, page, outcome), reason)) return;
    // Reported once; the pages go on, and the run's status says it.
    if (!log_failed.exchange(true))
      report_error("cannot write the log " + quote(options.log) + ": " + reason);
  };

  // --auto's model, read before any work: one that cannot be used is refused.
  auto_model read_model;
  const auto_model* model = nullptr;
  if (options.automatic && options.auto_model.empty()) {
    model = &default_auto_model();
  } else if (options.automatic) {
    const std::string problem = read_auto_model_file(options.auto_model, read_model);
    if (!problem.empty()) {
      report_error("cannot use the model " + quote(options.auto_model) + ": " + problem);
      return exit_usage;
    }
    model = &read_model;
  }

  std::vector<page_outcome> outcomes(pages.size());
  plan_outputs(options, pages, rival_pages, inputs, outcomes);
  multipage_outputs joined(options, pages);
  progress shown(pages.size(), "pages", progress::choose(options.quiet));
  auto tell = [&](std::size_t i) {
    const page_outcome& outcome = outcomes[i];
    std::string line = pages[i].label() + ": ";
    if (outcome.status == page_status::failed)
      line += "failed: " + outcome.failure;
    else
      line +=
          (outcome.status == page_status::skipped
               ? std::string(outcome.resumed ? "skipped, a stopped run did it"
                                             : "skipped, its outputs exist")
                                                  : csv_number(outcome.seconds, "%.2f") + " s") +
          (outcome.conversion != grey_conversion::none
               ? std::string(", converted from ") + conversion_source(outcome.conversion)
               : std::string()) +
          (outcome.region_note.empty() ? "" : ", " + outcome.region_note) +
          (outcome.scored ? ", " + format_measures(outcome.scores) : "");
    if (const std::string warning = warnings_of(outcome); !warning.empty())
      line += "; warning: " + warning;
    write_log(pages[i], outcome);
    shown.done(line, outcome.status == page_status::failed);
  };
  memory_budget budget(options.max_memory);
  core_pool cores(usable_cores());
  run_parallel(pages.size(), worker_count(options), [&](std::size_t i) {
    page_outcome& outcome = outcomes[i];
    // Once stopped, no page is begun; those left are recorded after the loop.
    if (interrupt_signal()) {
      outcome.status = page_status::not_started;
      return;
    }
    const clock_type::time_point page_start = clock_type::now();
    run_page(outcome.failure, outcome.resource,
             [&] { binarize_one(options, pages[i], inputs, budget, cores, model, outcome); });
    outcome.seconds = seconds_since(page_start);
    if (!outcome.failure.empty()) outcome.status = page_status::failed;
    if (!joined.joined(i)) {
      tell(i);
      return;
    }
    // A page of a multi-page output is told once its file is written or not.
    // A page that failed after its result was made (its scoring) is in the
    // file, as a single page's result is written before it is scored.
    const bool no_result = outcome.status == page_status::failed && outcome.encoded.empty();
    std::optional<multipage_outputs::ended_file> file =
        joined.page_ended(i, std::move(outcome.encoded), no_result);
    if (!file) return;
    write_multipage(options, pages, inputs, *file, outcomes);
    for (std::size_t p = file->first; p < file->first + file->count; ++p) tell(p);
  });
  shown.finish();
  // A stop leaves the multi-page outputs with pages not done unwritten: their
  // pages that ended are not started as far as the rerun is concerned.
  for (const std::size_t i : joined.unfinished_pages()) {
    page_outcome& outcome = outcomes[i];
    if (outcome.status == page_status::ok || outcome.resumed) {
      outcome.status = page_status::not_started;
      outcome.unwritten = true;
    } else {
      write_log(pages[i], outcome);
    }
  }

  const int stopped_by = interrupt_signal();
  std::size_t failed = 0, skipped = 0, not_started = 0;
  bool data_failure = false;
  mean_measures means;
  for (std::size_t i = 0; i < pages.size(); ++i) {
    page_outcome& outcome = outcomes[i];
    if (outcome.status == page_status::not_started) {
      ++not_started;
      outcome.failure = std::string(outcome.unwritten ? "not written: the run was stopped by SIG"
                                                      : "not started: the run was stopped by SIG") +
                        sigabbrev_np(stopped_by) +
                        (outcome.unwritten ? " before the other pages of its file were done; "
                                             "--skip-existing goes on from it"
                                           : "");
      write_log(pages[i], outcome);
      outcome.failure = "not started";
      continue;
    }
    if (outcome.status == page_status::failed) {
      ++failed;
      data_failure = data_failure || !outcome.resource;
      report_error(pages[i].label() + ": " + outcome.failure);
    }
    skipped += outcome.status == page_status::skipped;
    if (const std::string warning = warnings_of(outcome); !warning.empty())
      report_error(pages[i].label() + ": warning: " + warning);
    if (outcome.scored) means.add(outcome.scores);
  }
  bool resource_failure = failed > 0 && !data_failure;
  if (report && !write_report(*report, replace_report, pages, outcomes, means)) {
    // A file put there meanwhile is refused as the outputs are.
    report_error(report->error() == EEXIST && !replace_report
                     ? "cannot write the report: " + already_exists(options.report)
                     : "cannot write the report " + quote(options.report) + ": " +
                           report->reason());
    (is_resource_error(report->error()) ? resource_failure : data_failure) = true;
  }
  resource_failure = resource_failure || log_failed;
  const bool scoring = !options.ground_truth.empty();
  if (scoring && means.count > 0)
    std::printf("mean over %zu scored page%s: %s\n", means.count, means.count == 1 ? "" : "s",
                format_measures(means.mean()).c_str());
  std::fflush(stdout);
  const std::size_t done = pages.size() - failed - skipped - not_started;
  if (!options.quiet) {
    std::string counts = std::to_string(done) + (done == 1 ? " page" : " pages") + " done, " +
                         std::to_string(failed) + " failed";
    if (options.skip_existing) counts += ", " + std::to_string(skipped) + " skipped";
    if (stopped_by) counts += ", " + std::to_string(not_started) + " not started";
    std::fprintf(stderr, "%s, %s elapsed\n", counts.c_str(),
                 elapsed_text(seconds_since(start)).c_str());
  }
  if (stopped_by) {
    report_error(std::string("stopped by SIG") + sigabbrev_np(stopped_by) +
                 (not_started ? "; --skip-existing resumes the run" : ""));
    return 128 + stopped_by;
  }
  if (pages.empty()) report_error("no pages found in the inputs");
  // Means over nothing are no score: no line, and the run has failed.
  const bool nothing_scored = scoring && means.count == 0 && !pages.empty();
  if (nothing_scored)
    report_error("no page was scored against the ground truth in " + quote(options.ground_truth));
  if (data_failure || pages.empty() || nothing_scored) return exit_failure;
  return resource_failure ? exit_temporary_failure : exit_success;
}
