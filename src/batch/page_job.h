// One page of a batch run, as named steps: plan or skip, admit and load,
// choose the parameters, run the stages, write the result (or hand it over
// to its multi-page file), score it. A worker runs it and returns the
// page's result, which the run records.
#pragma once

#include "filter_sizes.h"

#include "auto_parameters.h"
#include "binarize.h"
#include "failure.h"
#include "inputs.h"
#include "kept_stages.h"
#include "memory_budget.h"
#include "options.h"
#include "outputs.h"
#include "overrides.h"
#include "page_flags.h"
#include "pages.h"
#include "review.h"
#include "scoring.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>

enum class page_status { ok, skipped, failed, not_started };

// How the page's stage parameters were chosen: for its line and its log
// record only.
struct page_settings {
  std::int32_t region_size = 0;  // the window side used; 0: not worked out (not decoded)
  std::string region_note;       // how a length became it, and --auto's choice
  parameters values;             // those used, once region_size is worked out
  std::string region_length;     // the length region_size was made from, if any
  // --auto: the page's measures, their time and the stages' (for their cost)
  std::optional<page_measures> measured;
  double measure_seconds = 0, stage_seconds = 0;
  std::string override_at;  // "overrides.csv:7": the row of --overrides it took
  page_specks specks;        // the speck filter in the page's pixels; area 0: none
};

// What became of a page.
struct page_result {
  page_status status = page_status::ok;
  failure failed;
  page_size size;  // 0 x 0 when it was not read
  grey_conversion conversion = grey_conversion::none;
  int orientation = 1;  // its orientation tag, 1 to 8
  bool turned = false;  // turned or mirrored upright by it
  std::optional<measures> scores;
  std::string damage;          // with --accept-damaged: what its decoder reported
  std::string auto_warning;    // the page could not be measured, or lies beyond the model
  std::string truth_warning;   // about its ground truth
  page_settings settings;
  // Binarized here: its measures, its flags (page_flag bits; outlier once
  // the run is done), and whether it was inverted (--polarity).
  std::optional<flag_measures> looks;
  unsigned flags = 0;
  bool inverted = false;
  double seconds = 0;
  bool resumed = false;    // skipped: a stopped run kept its result for its multi-page output
  bool unwritten = false;  // its multi-page output was left unwritten by a stop
  review_images review;    // --review: its thumbnails and ink share
};

// What every page of a run shares.
struct page_run {
  const batch_options& options;
  const std::set<file_id>& inputs;  // never written over
  memory_budget& budget;
  core_pool& cores;
  const auto_model* model;  // --auto's, or nullptr
  const page_overrides* overrides = nullptr;  // --overrides', or nullptr
  kept_stages_pool* arenas = nullptr;  // the workers' kept stage results; nullptr: none
};

// A page that ended, and for a page of a multi-page output its result as the
// file will hold it, until the file is written (empty when it has none).
struct finished_page {
  page_result result;
  std::string encoded;
};

// Runs the page. Whatever its steps throw fails the page too (as
// isolate_failure says), so no page can end the run.
finished_page run_page_job(const page_run& run, const page_ref& page, const page_plan& plan);

// Runs `work`, and returns what it threw as a failure: running out of memory
// as "not enough memory" (a resource failure), anything else with its text.
failure isolate_failure(const std::function<void()>& work);
