#include "page_job.h"

#include "atomic_file.h"
#include "ground_truth.h"
#include "multipage.h"
#include "region_length.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <new>
#include <stdexcept>

namespace {

using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point start) {
  return std::chrono::duration<double>(clock_type::now() - start).count();
}

std::string number_text(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", value);
  return text;
}

// A page's time limit: its whole work, but for the time it waits for memory,
// which other pages hold. Given (--page-timeout), or by its pixels: a page's
// steps are linear in them, so one far over this is slow by what it holds,
// not by the machine, and no retry would help.
class page_clock {
 public:
  explicit page_clock(double given) : given_(given) {}
  void waited(double seconds) { waited_ += seconds; }
  // The failure once the page has taken longer than its limit.
  failure over(std::uint64_t pixels) const {
    const double limit = given_ > 0 ? given_ : 60 + static_cast<double>(pixels) / 1e6;
    if (seconds_since(begun_) - waited_ <= limit) return {};
    char text[64];
    std::snprintf(text, sizeof text, given_ > 0 ? "%g s" : "%.1f s", limit);
    return failure::data(
        std::string("its work took longer than its time limit of ") + text +
        (given_ > 0 ? " (--page-timeout)" : " (60 plus 1 per million pixels; --page-timeout)"));
  }

 private:
  const double given_;
  const clock_type::time_point begun_ = clock_type::now();
  double waited_ = 0;
};

// The model's setting for the parameters not given on the command line.
void apply_setting(const auto_setting& setting, const std::vector<std::string>& given_parameters,
                   parameters& values, region_length& region) {
  const auto given = [&](const char* name) {
    return std::find(given_parameters.begin(), given_parameters.end(), name) !=
           given_parameters.end();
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

// One page's steps, each a method that returns false when the page is done
// with (failed, skipped) and its result is final.
class page_job {
 public:
  page_job(const page_run& run, const page_ref& page, const page_plan& plan)
      : run_(run), options_(run.options), page_(page), plan_(plan), clock_(options_.page_timeout),
        arena_(run.arenas ? run.arenas->take() : nullptr) {}

  finished_page run() {
    const clock_type::time_point begun = clock_type::now();
    if (failure thrown = isolate_failure([&] { steps(); })) done_.result.failed = thrown;
    finished_page finished = std::move(done_);
    // The page's images and memory go before its time is taken.
    release();
    finished.result.seconds = seconds_since(begun);
    if (finished.result.failed) finished.result.status = page_status::failed;
    return finished;
  }

 private:
  void steps() {
    if (plan_or_skip() && admit_and_load() && settle_polarity() && choose_parameters() &&
        run_stages() && write_or_hand_over())
      score();
  }
  bool plan_or_skip();
  bool skip_done(const std::string& kept);
  bool admit_and_load();
  bool settle_polarity();
  bool choose_parameters();
  void region_of(parameters& values, const region_length& length);
  bool run_stages();
  bool remove_specks();
  void measure_result();
  void make_review();
  bool write_or_hand_over();
  bool hand_over();
  void score();
  bool fail(failure why) {
    done_.result.failed = std::move(why);
    return false;
  }
  bool in_time() { return !(done_.result.failed = clock_.over(pixels_)); }
  void release() {
    source_.reset();
    if (arena_) {  // for the worker's next page, with as much of the reservation
      kept_stages_pool::keep(*arena_, stages_, admitted_need_, memory_);
      run_.arenas->give_back(std::move(arena_));
    }
    stages_ = {};
    memory_.release();
    own_.reset();
  }

  const page_run& run_;
  const batch_options& options_;
  const page_ref& page_;
  const page_plan& plan_;
  finished_page done_;
  page_result& result_ = done_.result;
  std::vector<bool> wanted_;  // the targets to write: all, or on resume those not there yet
  kept_pages kept_;           // of its multi-page output
  // The page's core, held from its admission to its last save: a page that
  // waits for memory leaves its core to the pages that run.
  std::optional<page_cores> own_;
  // Held until the page is written and scored, after its images go.
  memory_budget::reservation memory_;
  page_clock clock_;
  std::uint64_t pixels_ = 0;
  parameters values_;
  const auto_model* model_ = nullptr;  // the run's, or the page's override's; nullptr: none
  bool negative_ = false;  // the page as read looks negative
  image_ptr source_;
  stage_results stages_;
  std::unique_ptr<kept_stages> arena_;  // the last page's results, taken where they fit
  std::uint64_t admitted_need_ = 0;    // by the page's header, as first admitted
};

bool page_job::plan_or_skip() {
  if (page_.problem) return fail(page_.problem);
  if (plan_.refused) return fail(plan_.refused);
  // Files appear under their names only when whole, so one that exists is done.
  const std::vector<std::string>& targets = plan_.targets;
  wanted_.assign(targets.size(), true);
  if (!options_.overwrite)
    for (std::size_t i = 0; i < targets.size(); ++i) {
      if (!exists(targets[i])) continue;
      if (!options_.skip_existing) return fail(failure::data(already_exists(targets[i])));
      wanted_[i] = false;
    }
  if (std::none_of(wanted_.begin(), wanted_.end(), [](bool w) { return w; }))
    return skip_done({});
  // A page of a multi-page output that a stopped run finished: its result
  // is joined as it was kept.
  if (!in_multipage_output(options_, page_)) return true;
  kept_ = kept_pages_for(options_, page_, targets.front());
  if (options_.skip_existing && read_kept_page(kept_, page_.page, done_.encoded)) {
    result_.resumed = true;
    return skip_done(kept_.page_name(page_.page));
  }
  return true;
}

// A page skipped on resume is scored from the result it wrote before: its
// output, its page of a multi-page output, or the page kept for one.
bool page_job::skip_done(const std::string& kept) {
  result_.status = page_status::skipped;
  if (options_.ground_truth.empty()) return false;
  own_.emplace(run_.cores);
  const std::string& written = kept.empty() ? plan_.targets.front() : kept;
  const int page_of_file = kept.empty() && in_multipage_output(options_, page_) ? page_.page : -1;
  page_score scored =
      score_written(options_, page_, plan_.targets, written, page_of_file, result_.size);
  result_.scores = scored.scores;
  result_.truth_warning = std::move(scored.warning);
  return fail(std::move(scored.failed));
}

bool page_job::admit_and_load() {
  const admit_hook reserve = run_.budget.reserving_into(memory_);
  read_settings settings;
  settings.extra_bytes_per_pixel = options_.ground_truth.empty() ? 0 : scoring_bytes_per_pixel;
  settings.decode_timeout = options_.decode_timeout;
  settings.strict = options_.strict_input;
  settings.accept_damaged = options_.accept_damaged;
  settings.ignore_orientation = options_.ignore_orientation;
  read_page_result read =
      read_page(page_, settings, [&](std::uint64_t need, std::uint64_t& available) {
        // Asked again when the decoded page needs more than its header said;
        // the reservation then holds the real need, and the page waits
        // without its core.
        own_.reset();
        const clock_type::time_point asked = clock_type::now();
        const bool admitted =
            arena_ ? run_.arenas->admit(*arena_, need, memory_, available) : reserve(need, available);
        if (admitted && admitted_need_ == 0) admitted_need_ = need;
        clock_.waited(seconds_since(asked));
        own_.emplace(run_.cores);
        return admitted;
      });
  result_.conversion = read.conversion;
  result_.orientation = read.orientation;
  result_.turned = read.turned;
  result_.damage = std::move(read.damage);
  if (!read.image) return fail(std::move(read.failed));
  source_ = std::move(read.image);
  if (!own_) own_.emplace(run_.cores);  // a page whose need could not be told
  result_.size = size_of(source_.get());
  pixels_ = std::uint64_t(result_.size.width) * std::uint64_t(result_.size.height);
  return in_time();
}

// --polarity: a page of light ink on a dark ground is inverted before the
// stages and --auto's measures, so that they see dark ink. Whether it looks
// negative is told on the page as read, by its histogram alone.
bool page_job::settle_polarity() {
  negative_ = looks_negative(histogram_of(source_.get()));
  const page_override* own = run_.overrides ? run_.overrides->find(page_) : nullptr;
  const ink_polarity polarity = own && own->polarity ? *own->polarity : options_.polarity;
  result_.inverted = polarity == ink_polarity::light_ink ||
                     (polarity == ink_polarity::automatic && negative_);
  if (!result_.inverted) return true;
  // Made before the page read goes, within the stages' need of the page.
  image_ptr inverted = inverted_grey(source_.get());
  if (!inverted) return fail(failure::resource("not enough memory to invert it"));
  source_ = std::move(inverted);
  return true;
}

bool page_job::choose_parameters() {
  const page_override* own = run_.overrides ? run_.overrides->find(page_) : nullptr;
  values_ = own ? own->values : options_.values;
  region_length length = own ? own->region : options_.region;
  // A row's --auto in a run without it takes the built-in model.
  model_ = own && own->automatic && !run_.model ? &default_auto_model() : run_.model;
  if (own) result_.settings.override_at = own->where;
  if (const auto_model* model = model_) {
    page_settings& s = result_.settings;
    const clock_type::time_point begun = clock_type::now();
    s.measured =
        measure_page(source_.get(), resolution_taken(result_.size.dpi_x, options_.assume_dpi), *own_);
    s.measure_seconds = seconds_since(begun);
    const std::string& problem = s.measured->problem;
    const std::string beyond = problem.empty() ? model->outside(*s.measured) : "";
    if (!problem.empty())
      result_.auto_warning = "--auto cannot measure the page (" + problem + "): defaults used";
    else if (!beyond.empty())
      result_.auto_warning = "--auto does not fit the page (" + beyond + "): defaults used";
    else
      apply_setting(model->choose(*s.measured),
                    own ? own->given_parameters : options_.given_parameters, values_, length);
    if (!problem.empty()) result_.flags |= flag_auto_unmeasured;
    if (!beyond.empty()) result_.flags |= flag_auto_beyond;
    if (!in_time()) return false;
  }
  region_of(values_, length);
  result_.settings.region_size = values_.region_size;
  result_.settings.values = values_;
  return true;
}

// The window in the page's pixels, and the note that says how it was chosen.
void page_job::region_of(parameters& values, const region_length& length) {
  std::string& note = result_.settings.region_note;
  note = "region_size " + std::to_string(values.region_size);
  if (length.given()) {
    const page_region region = region_on_page(length, result_.size.dpi_x, options_.assume_dpi);
    values.region_size = region.pixels;
    note = "region_size " + std::to_string(region.pixels) + " (" + region.note + ")";
    result_.settings.region_length = length.text;
  }
  if (model_)
    note += ", sensitivity " + number_text(values.sensitivity) + ", q " + number_text(values.q) +
            ", p1 " + number_text(values.p1) + ", p2 " + number_text(values.p2);
  else if (!length.given())
    note.clear();
}

bool page_job::run_stages() {
  const clock_type::time_point begun = clock_type::now();
  if (arena_) stages_ = std::move(arena_->images);
  const bool made = binarize_page(source_.get(), values_, *own_, stages_);
  result_.settings.stage_seconds = seconds_since(begun);
  if (!made)
    return fail(failure::resource("not enough memory to binarize it (" +
                                  std::to_string(result_.size.width) + " x " +
                                  std::to_string(result_.size.height) + " pixels)"));
  if (!in_time()) return false;
  // The flags tell what the stages made of the page, before any speck goes.
  measure_result();
  if (!remove_specks()) return false;
  make_review();
  // The page itself is done with: its shared segment goes back before its
  // ground truth, which needs one too, is read.
  source_.reset();
  return true;
}

// --despeckle: the result without its specks, in the page's pixels.
bool page_job::remove_specks() {
  const page_specks specks = specks_on_page(
      options_.despeckle, resolution_taken(result_.size.dpi_x, options_.assume_dpi));
  result_.settings.specks = specks;
  if (specks.area == 0) return true;
  image_ptr cleaned(despeckle(stages_.result.get(), source_.get(), stages_.background.get(),
                              stages_.rough_mask.get(), values_.q, values_.p1, values_.p2,
                              specks.area, specks.distance, *own_));
  if (!cleaned) return fail(failure::resource("not enough memory to remove its specks"));
  stages_.result = std::move(cleaned);
  return in_time();
}

// The page's measures and flags, from the page under its result.
void page_job::measure_result() {
  const page_size& size = result_.size;
  result_.looks = measure_flags(source_.get(), stages_.result.get(),
                                resolution_taken(size.dpi_x, options_.assume_dpi));
  result_.flags |= flags_of(*result_.looks, negative_, size.dpi_x, size.dpi_y);
}

// --review: the page's thumbnails, while the page and its result are both at hand.
void page_job::make_review() {
  if (!options_.review.empty())
    result_.review = make_review_images(options_.review, page_, source_.get(), stages_.result.get());
}

bool page_job::write_or_hand_over() {
  if (in_multipage_output(options_, page_)) return hand_over();
  FIBITMAP* const images[] = {stages_.result.get(), stages_.rough_mask.get(),
                              stages_.background.get()};
  written_page written = write_page(options_, plan_.targets, wanted_, images, run_.inputs,
                                    output_provenance(result_.settings.values, result_.settings.specks, result_.inverted,
                          result_.settings.override_at));
  if (written.taken) result_.status = page_status::skipped;
  return !fail(std::move(written.failed)) && !options_.ground_truth.empty();
}

// A page of a multi-page output is written with the other pages of its file,
// once the last is done; until then it is kept on disk too, so that a stop
// before the file's last page loses it not.
bool page_job::hand_over() {
  if (failure why = encode_g4_page(stages_.result.get(), done_.encoded,
                                   output_provenance(result_.settings.values, result_.settings.specks, result_.inverted,
                          result_.settings.override_at)))
    return fail(failure::data("cannot encode its result: " + why.reason));
  if (failure why = keep_page(kept_, page_.page, done_.encoded)) return fail(std::move(why));
  return !options_.ground_truth.empty();
}

void page_job::score() {
  page_score scored =
      score_result(options_, page_, plan_.targets, mask_ink(stages_.result.get()));
  result_.scores = scored.scores;
  result_.truth_warning = std::move(scored.warning);
  fail(std::move(scored.failed));
}

}  // namespace

finished_page run_page_job(const page_run& run, const page_ref& page, const page_plan& plan) {
  return page_job(run, page, plan).run();
}

failure isolate_failure(const std::function<void()>& work) {
  try {
    work();
  } catch (const std::bad_alloc&) {
    return failure::resource("not enough memory");
  } catch (const std::exception& error) {
    return failure::data(error.what());
  }
  return {};
}
