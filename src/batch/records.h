// What a run tells: each page's progress line and log record, the CSV
// reports (a batch run's and the parameter search's), and the summary.
#pragma once

#include "atomic_file.h"
#include "options.h"
#include "page_job.h"
#include "pages.h"
#include "scoring.h"
#include "tune.h"

#include <cstddef>
#include <string>
#include <vector>

// The first line of a batch run's --report.
constexpr const char* report_header = "path,page,width,height,fm,fps,psnr,drd,seconds,error,flags";

// RFC 4180: a field holding a comma, a double quote or a line break is quoted,
// its quotes doubled.
std::string csv_field(const std::string& text);

// "FM 90.99  Fps 91.42  PSNR 16.91  DRD 2.11"
std::string format_measures(const measures& m);

// The page's warnings: its damage, --auto's, then its ground truth's.
std::string warnings_of(const page_result& result);

// The page's line of progress, once it has ended.
std::string progress_line(const page_ref& page, const page_result& result);

// The page's line of the log (one JSON object); `targets` are its planned outputs.
std::string log_record(const batch_options& options, const page_ref& page,
                       const std::vector<std::string>& targets, const page_result& result);

// The record appended to the log once the run is done, for a page its
// folder makes an outlier (page records are written as pages end).
std::string outlier_record(const page_ref& page);

// Why --report may not be written, as the outputs are refused (empty when it
// may), checked before any work; `replace` says whether it may replace the
// file there: with --overwrite, or a report there on a resume.
std::string report_refused(const batch_options& options, bool& replace);

// A batch run's report: a row per page and the means, written whole into
// `out` and put in place; false when it could not be (`out` then says why).
bool write_report(atomic_file& out, bool replace, const std::vector<page_ref>& pages,
                  const std::vector<page_result>& results, const mean_measures& means);

// The search's report: a row of means per grid point, empty scores for a
// point a stop left unscored. The failure when it cannot be written.
failure write_grid_report(const std::string& path, bool replace, const grid_points& grid,
                          const std::vector<measures>& scores, const std::vector<char>& scored,
                          std::size_t pages);

// What a run counted, for its summary line.
struct run_counts {
  std::size_t pages = 0, failed = 0, skipped = 0, not_started = 0;
};

// "37 pages flagged: 12 blank, 5 negative, ..." (flags in their order);
// empty when none is.
std::string flagged_line(const std::vector<page_result>& results);

// "12 pages done, 1 failed[, 3 skipped][, 4 not started], 2.5 s elapsed"
std::string summary_line(const batch_options& options, const run_counts& counts, int stopped_by,
                         double seconds);
