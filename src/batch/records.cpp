/*
 * Turns page results into text: the progress line, the JSON log record, the CSV reports and the
 * closing summary lines. log_record() joins pieces built by the helpers above it: page_fields()
 * opens the JSON object, each later piece brings its own leading comma, and log_record() closes
 * the object. The two report writers send rows to an atomic_file and commit it at the end. No
 * state is kept here between calls.
 */
#include "records.h"

#include "decoder_process.h"
#include "messages.h"
#include "outputs.h"
#include "progress.h"
#include "run_log.h"

#include <array>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>

std::string csv_field(const std::string& text) {
  // Quotes are added only where a comma, quote or line break would split the field; a quote inside
  // is doubled, so a"b becomes "a""b".
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string quoted = "\"";
  for (char c : text) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
  return quoted + "\"";
}

namespace {

std::string csv_number(double value, const char* format = "%.4f") {
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

const char* status_name(page_status status) {
  switch (status) {
    case page_status::ok: return "ok";
    case page_status::skipped: return "skipped";
    case page_status::failed: return "failed";
    case page_status::not_started: return "not-started";
  }
  // Reached only by a value outside the enum; the switch has no default, so a compiler can warn
  // when a new status lacks its case.
  return "failed";
}

}  // namespace

std::string format_measures(const measures& m) {
  char text[128];
  std::snprintf(text, sizeof text, "FM %.2f  Fps %.2f  PSNR %.2f  DRD %.2f", m.fm, m.fps, m.psnr,
                m.drd);
  return text;
}

std::string warnings_of(const page_result& o) {
  std::string all;
  for (const std::string* w : {&o.damage, &o.auto_warning, &o.truth_warning})
    if (!w->empty()) all += (all.empty() ? "" : "; ") + *w;
  return all;
}

namespace {

// A page turned upright by its orientation tag says so.
std::string orientation_note(const page_result& result) {
  return result.turned ? ", turned upright (orientation " + std::to_string(result.orientation) + ")"
                       : std::string();
}

// A page with an orientation tag other than 1: the tag, and whether the page
// was turned by it (not under --ignore-orientation).
std::string orientation_fields(const page_result& o) {
  // Tag 1 adds nothing to the record, so a reader must take a missing "orientation" as 1.
  if (o.orientation == 1) return {};
  return ",\"orientation\":" + std::to_string(o.orientation) +
         ",\"turned_upright\":" + (o.turned ? "true" : "false");
}

}  // namespace

std::string progress_line(const page_ref& page, const page_result& result) {
  std::string line = page.label() + ": ";
  // A failed page shows its reason in place of the time, conversion and scores, but the warnings
  // and flags below are added whatever the status.
  if (result.status == page_status::failed) {
    line += "failed: " + result.failed.reason;
  } else {
    line += result.status == page_status::skipped
                ? std::string(result.resumed ? "skipped, a stopped run did it"
                                             : "skipped, its outputs exist")
                : csv_number(result.seconds, "%.2f") + " s";
    if (result.conversion != grey_conversion::none)
      line += std::string(", converted from ") + conversion_source(result.conversion);
    line += orientation_note(result);
    if (result.inverted) line += ", inverted: light ink on a dark ground";
    if (!result.settings.region_note.empty()) line += ", " + result.settings.region_note;
    if (result.scores) line += ", " + format_measures(*result.scores);
  }
  if (const std::string warning = warnings_of(result); !warning.empty())
    line += "; warning: " + warning;
  if (result.flags) line += "; flags: " + flag_list(result.flags);
  return line;
}

namespace {

// The caller builds `value` before this is called, even when `known` is false, so a value that
// cannot be built needs its own guard: page_fields() tests targets.empty() again before it takes
// front().
std::string or_null(bool known, const std::string& value) {
  return known ? value : std::string("null");
}

// The record's fields of the page itself: what it is, what became of it.
std::string page_fields(const page_ref& page, const std::vector<std::string>& targets,
                        const page_result& o) {
  // A width of 0 means the page was not read, and makes both width and height null. The resolution
  // needs both directions, and is rounded to two decimals because it comes from whole dots per
  // metre: 11811 gives 299.9994, written as 300. Only the first target is named as the output.
  const page_size& size = o.size;
  const char* conversion = conversion_name(o.conversion);
  return "{\"input\":" + json_string(page.path) + ",\"page\":" + std::to_string(page.page + 1) +
         ",\"output\":" +
         or_null(!targets.empty(), targets.empty() ? "" : json_string(targets.front())) +
         ",\"status\":\"" + status_name(o.status) + "\",\"reason\":" + json_string(o.failed.reason) +
         ",\"error_class\":" +
         (o.status != page_status::failed ? "null"
          : o.failed.is_resource()        ? "\"resource\""
                                          : "\"data\"") +
         ",\"seconds\":" + json_fixed(o.seconds, 3) +
         ",\"width\":" + or_null(size.width > 0, std::to_string(size.width)) +
         ",\"height\":" + or_null(size.width > 0, std::to_string(size.height)) +
         ",\"resolution\":" +
         or_null(size.dpi_x > 0 && size.dpi_y > 0,
                 "[" + json_number(std::round(size.dpi_x * 100) / 100) + "," +
                     json_number(std::round(size.dpi_y * 100) / 100) + "]") +
         ",\"conversion\":" + (conversion ? json_string(conversion) : "null");
}

// The speck filter as given, and in the page's pixels once it was decoded.
std::string speck_fields(const speck_filter& filter, bool decoded, const page_specks& specks) {
  // With the filter on but the page not decoded, area and distance are null, while "given" still
  // holds the filter's text.
  if (!filter.on) return ",\"despeckle\":null";
  return ",\"despeckle\":{\"area\":" +
         (decoded ? std::to_string(specks.area) : std::string("null")) +
         ",\"distance\":" + (decoded ? std::to_string(specks.distance) : std::string("null")) +
         ",\"given\":" + json_string(speck_filter_text(filter)) + "}";
}

// The values the page used; a length not made into pixels (the page was not
// decoded) is null, and under --auto, which chooses them on the page, a page
// not decoded (skipped) has none.
std::string parameter_fields(const batch_options& options, const page_settings& settings) {
  // A region size of 0 marks a page that was not decoded; the run's own options then stand in for
  // the page's values.
  const bool decoded = settings.region_size > 0;
  const parameters used = decoded ? settings.values : options.values;
  const std::string length = decoded ? settings.region_length : options.region.text;
  if (options.automatic && !decoded) return ",\"parameters\":null";
  std::string fields = ",\"parameters\":{";
  for (std::size_t i = 0; i < parameter_table.size(); ++i) {
    const parameter_info& info = parameter_table[i];
    // The table row is recognised by the member it points to, not by its name, so renaming the
    // parameter in the table does not break this test.
    const bool region = info.integer_member == &parameters::region_size;
    // Only a region size given as a length is unknown before decoding. One given in pixels has an
    // empty length and is written as it stands, and so are the other parameters.
    const bool unknown = region && !length.empty() && !decoded;
    fields += std::string(i ? "," : "") + "\"" + info.name +
              "\":" + (unknown ? std::string("null") : json_number(info.get(used)));
    if (region && !length.empty()) fields += ",\"region_size_length\":" + json_string(length);
  }
  return fields + "}" + speck_fields(options.despeckle, decoded, settings.specks);
}

// What --auto measured, and what measuring cost beside the stages.
std::string auto_fields(const page_settings& settings) {
  std::string fields = ",\"auto\":{\"measures\":";
  // A page that was measured with a problem gets null measures, like one not measured at all, but
  // the two times are still written. Measures are rounded to four decimals, 0.123456 becoming
  // 0.1235.
  if (settings.measured && settings.measured->problem.empty()) {
    for (std::size_t i = 0; i < page_measures::count; ++i)
      fields += std::string(i ? "," : "{") + "\"" + page_measures::names[i] +
                "\":" + json_number(std::round(settings.measured->values[i] * 1e4) / 1e4);
    fields += "}";
  } else {
    fields += "null";
  }
  return fields + ",\"seconds\":" + json_fixed(settings.measure_seconds, 6) +
         ",\"stage_seconds\":" + json_fixed(settings.stage_seconds, 6) + "}";
}

// The page's flags and measures (none when it was not binarized here), and
// whether it was inverted.
std::string flag_fields(const page_result& o) {
  std::string fields = ",\"flags\":[";
  // Bit i stands for page_flag_names[i], so the names must stay in the order of the bits: flags of
  // 5 write names 0 and 2. The last character written tells whether a comma is needed, as it is
  // '[' only before the first name.
  for (std::size_t i = 0; i < page_flag_names.size(); ++i)
    if (o.flags & (1u << i))
      fields += std::string(fields.back() == '[' ? "" : ",") + "\"" + page_flag_names[i] + "\"";
  fields += "],\"measures\":" + (o.looks ? measures_json(*o.looks) : std::string("null"));
  return o.inverted ? fields + ",\"inverted\":true" : fields;
}

}  // namespace

std::string log_record(const batch_options& options, const page_ref& page,
                       const std::vector<std::string>& targets, const page_result& o) {
  std::string record = page_fields(page, targets, o) + parameter_fields(options, o.settings);
  // The measures are logged whenever the page has them, even when the run is not automatic.
  if (options.automatic || o.settings.measured) record += auto_fields(o.settings);
  if (o.scores)
    record += ",\"scores\":{\"fm\":" + json_fixed(o.scores->fm, 4) +
              ",\"fps\":" + json_fixed(o.scores->fps, 4) +
              ",\"psnr\":" + json_fixed(o.scores->psnr, 4) +
              ",\"drd\":" + json_fixed(o.scores->drd, 4) + "}";
  if (const std::string warning = warnings_of(o); !warning.empty())
    record += ",\"warning\":" + json_string(warning);
  if (const std::string missing = decoder_sandbox_missing(); !missing.empty())
    record += ",\"sandbox\":" + json_string("none: " + missing);
  record += flag_fields(o) + orientation_fields(o);
  if (!o.settings.override_at.empty())
    record += ",\"override\":" + json_string(o.settings.override_at);
  // The version is joined to its neighbours by the compiler, so TOVRI_VERSION must be a string
  // literal. This piece also closes the object that page_fields() opened.
  return record + ",\"version\":\"" TOVRI_VERSION "\"}";
}

// The outlier flag is known only once the run is done, so it gets a record of its own. Input and
// page are written as in page_fields(), which lets a reader match the two.
std::string outlier_record(const page_ref& page) {
  return "{\"input\":" + json_string(page.path) + ",\"page\":" + std::to_string(page.page + 1) +
         ",\"flags\":[\"outlier\"],\"version\":\"" TOVRI_VERSION "\"}";
}

// Returns an empty string when the report may be written, else the message to show. `replace` is
// set in either case, and is the value write_report() takes for its commit.
std::string report_refused(const batch_options& options, bool& replace) {
  replace = options.overwrite;
  if (options.report.empty() || replace || !exists(options.report)) return {};
  // A resumed run's report covers the pages of the run it resumes too, so it
  // takes the place of that run's report; it replaces nothing else.
  if (options.skip_existing) {
    // Only the first line is compared, and it must match exactly; a file that cannot be opened, or
    // is empty, falls through to the refusal.
    std::ifstream in(options.report, std::ios::binary);
    std::string first;
    // Also one written before the flags column was added.
    if (in && std::getline(in, first) &&
        (first == report_header || first + ",flags" == report_header)) {
      replace = true;
      return {};
    }
  }
  return "cannot write the report: " + already_exists(options.report);
}

// Needs results[i] to belong to pages[i]. Rows have eleven columns whatever is missing, and a
// failed write ends the loop early, leaving commit() to give the outcome.
bool write_report(atomic_file& out, bool replace, const std::vector<page_ref>& pages,
                  const std::vector<page_result>& results, const mean_measures& means) {
  out.write(std::string(report_header) + '\n');
  double seconds = 0;
  for (std::size_t i = 0; i < pages.size() && out.ok(); ++i) {
    const page_result& o = results[i];
    seconds += o.seconds;
    std::string row = csv_field(pages[i].path) + ',' + std::to_string(pages[i].page + 1) + ',';
    // An unread page keeps its columns: one comma stands for an empty width and height, and three
    // below for four empty scores.
    row += o.size.width ? std::to_string(o.size.width) + ',' + std::to_string(o.size.height) : ",";
    row += ',';
    row += o.scores ? csv_number(o.scores->fm) + ',' + csv_number(o.scores->fps) + ',' +
                          csv_number(o.scores->psnr) + ',' + csv_number(o.scores->drd)
                    : ",,,";
    out.write(row + ',' + csv_number(o.seconds, "%.3f") + ',' + csv_field(o.failed.reason) + ',' +
              csv_field(flag_list(o.flags)) + '\n');
  }
  const measures m = means.mean();
  // The four commas after "mean" skip page, width and height to reach the first score. The mean
  // time is taken over all the pages, failed and skipped ones included, while the score means come
  // from `means`.
  out.write("mean,,,," + csv_number(m.fm) + ',' + csv_number(m.fps) + ',' + csv_number(m.psnr) +
            ',' + csv_number(m.drd) + ',' +
            csv_number(pages.empty() ? 0 : seconds / pages.size(), "%.3f") + ",,\n");
  return out.commit(replace);
}

// Writes one row per grid point: its value on each axis, then its mean scores over the pages.
// `scored` is indexed by point, like the grid. The result of commit() is not used here; the caller
// learns of a failure from out.why().
failure write_grid_report(const std::string& path, bool replace, const grid_points& grid,
                          const std::vector<measures>& scores, const std::vector<char>& scored,
                          std::size_t pages) {
  atomic_file out(path);
  std::string header;
  for (const tune_axis& axis : grid.axes) header += axis.name() + ",";
  out.write(header + "fm,fps,psnr,drd\n");
  for (std::size_t point = 0; point < grid.count() && out.ok(); ++point) {
    const std::vector<std::size_t> indices = grid.at(point);
    std::string row;
    for (std::size_t a = 0; a < grid.axes.size(); ++a)
      row += value_text(grid.axes[a], indices[a]) + ",";
    // A point a stop left unscored has its row, with no scores.
    const measures m = mean_over_pages(scores, point, pages);
    char tail[160];
    std::snprintf(tail, sizeof tail, "%.4f,%.4f,%.4f,%.4f\n", m.fm, m.fps, m.psnr, m.drd);
    out.write(row + (scored[point] ? tail : ",,,\n"));
  }
  out.commit(replace);
  return out.why();
}

std::string flagged_line(const std::vector<page_result>& results) {
  std::size_t flagged = 0;
  std::array<std::size_t, page_flag_names.size()> each{};
  for (const page_result& o : results) {
    // A page counts once here but once per flag in `each`, so the counts by flag can add up to
    // more than the pages: one page with two flags gives "1 page flagged:" followed by two counts
    // of 1.
    flagged += o.flags != 0;
    for (std::size_t i = 0; i < each.size(); ++i) each[i] += (o.flags >> i) & 1u;
  }
  if (!flagged) return {};
  std::string line = std::to_string(flagged) + (flagged == 1 ? " page" : " pages") + " flagged:";
  // `told` counts the flags already named, not the index, so the first one named follows a space
  // even when earlier flags have no pages.
  for (std::size_t i = 0, told = 0; i < each.size(); ++i)
    if (each[i]) line += (told++ ? ", " : " ") + std::to_string(each[i]) + " " + page_flag_names[i];
  return line;
}

std::string summary_line(const batch_options& options, const run_counts& counts, int stopped_by,
                         double seconds) {
  // The three counts must not overlap or exceed the pages, as the subtraction is unsigned: 10
  // pages with 2 failed, 3 skipped and 1 not started leave 4 done. Skipped and not-started pages
  // are taken off even when the line does not mention them.
  const std::size_t done = counts.pages - counts.failed - counts.skipped - counts.not_started;
  std::string line = std::to_string(done) + (done == 1 ? " page" : " pages") + " done, " +
                     std::to_string(counts.failed) + " failed";
  if (options.skip_existing) line += ", " + std::to_string(counts.skipped) + " skipped";
  if (stopped_by) line += ", " + std::to_string(counts.not_started) + " not started";
  // Under a minute the time keeps one decimal, 12.34 giving "12.3 s"; from 60 on format_duration()
  // takes over, 75 giving "1m 15s".
  const std::string elapsed =
      seconds < 60 ? csv_number(seconds, "%.1f") + " s" : format_duration(seconds);
  return line + ", " + elapsed + " elapsed";
}
