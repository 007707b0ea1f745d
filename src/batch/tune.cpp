/*
 * Searches a grid of binarization parameters for the point whose results come closest, by mean FM,
 * to the ground truth of a set of pages. run_tune() has score_search() find the inputs, check that
 * the scores fit in memory, load the pages and score the grid, then writes the report and prints
 * the best point and each axis's influence. Scores lie in one flat vector, a point's pages side by
 * side, and a second vector marks the points scored on every page. Work is split into steps of one
 * rough mask on one page, run in parallel. An interrupt keeps what was finished, and later stages
 * use only the marked points.
 */
#include "tune.h"

#include "binarize.h"
#include "ground_truth.h"
#include "inputs.h"
#include "interrupts.h"
#include "machine.h"
#include "messages.h"
#include "page_job.h"
#include "pages.h"
#include "progress.h"
#include "records.h"
#include "scoring.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <limits>

namespace {

std::string number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", value);
  return text;
}

}  // namespace

// A speck axis holds indices into its specks in values, hence the cast; a length axis has a text
// for each value at the same position. Other axes print the number itself.
std::string value_text(const tune_axis& axis, std::size_t i) {
  if (axis.is_speck()) return axis.specks[static_cast<std::size_t>(axis.values[i])].text;
  return axis.lengths.empty() ? number(axis.values[i]) : axis.lengths[i].text;
}

// Scores are laid out point by point: with 4 pages, point 3 takes elements 12 to 15. The pages
// given must be the count the vector was filled with.
measures mean_over_pages(const std::vector<measures>& scores, std::size_t point,
                         std::size_t pages) {
  mean_measures mean;
  for (std::size_t p = 0; p < pages; ++p) mean.add(scores[point * pages + p]);
  return mean.mean();
}

// Reads the pages and their ground truth in parallel, each task writing only to its own index, and
// then reports and collects them on one thread. Pages that failed are counted in `failed` and left
// out, so the result can be shorter than `found`.
std::vector<tune_page> load_pages(const batch_options& options, const std::vector<page_ref>& found,
                                  std::size_t& failed) {
  std::vector<tune_page> loaded(found.size());
  std::vector<failure> failures(found.size());
  std::vector<std::string> warnings(found.size());
  // Bytes and not vector<bool>, whose neighbouring bits share memory: tasks on different threads
  // set their marks at the same time.
  std::vector<char> begun(found.size(), 0);
  read_settings settings;
  settings.extra_bytes_per_pixel = scoring_bytes_per_pixel;
  settings.decode_timeout = options.decode_timeout;
  settings.strict = options.strict_input;
  settings.accept_damaged = options.accept_damaged;
  settings.ignore_orientation = options.ignore_orientation;
  run_parallel(found.size(), worker_count(options), [&](std::size_t i) {
    if (interrupt_signal()) return;  // stopped: no page is begun
    begun[i] = 1;
    // The search fails on any failure, whatever its kind.
    const failure thrown = isolate_failure([&] {
      // The assignment is meant: a problem already known from finding the page is recorded and
      // ends the task before anything is read.
      if ((failures[i] = found[i].problem)) return;
      read_page_result read = read_page(found[i], settings);
      if ((failures[i] = read.failed) || !read.image) return;
      FIBITMAP* const source = read.image.get();
      // The page's width and height go along, so the ground truth is asked for after the page has
      // been decoded.
      page_truth truth = page_ground_truth(
          options.ground_truth, found[i], {}, static_cast<int>(FreeImage_GetWidth(source)),
          static_cast<int>(FreeImage_GetHeight(source)), options.decode_timeout);
      warnings[i] = truth.warning;
      // Both warnings go out as one line, the page's damage first.
      if (!read.damage.empty())
        warnings[i] = warnings[i].empty() ? read.damage : read.damage + "; " + warnings[i];
      if ((failures[i] = truth.failed)) return;
      loaded[i] = {found[i].label(), std::move(read.image), std::move(truth.truth),
                   found[i].relative};
    });
    // A failure that escaped the block replaces whatever the task had noted, so the page is not
    // taken as loaded.
    if (thrown) failures[i] = thrown;
  });
  // Walking the inputs in order makes the messages and the pages' order independent of which
  // thread finished first.
  std::vector<tune_page> pages;
  for (std::size_t i = 0; i < found.size(); ++i) {
    if (!begun[i]) continue;
    if (!warnings[i].empty()) report_error(found[i].label() + ": warning: " + warnings[i]);
    if (!failures[i]) {
      pages.push_back(std::move(loaded[i]));
      continue;
    }
    report_error(found[i].label() + ": " + failures[i].reason);
    ++failed;
  }
  return pages;
}

// Fills scores for each point and page and marks in `scored` the points complete on all pages.
// Returns false when any step failed; steps given up on an interrupt are not failures, so a
// stopped search still returns true.
bool score_grid(const batch_options& options, const grid_points& grid,
                const std::vector<tune_page>& pages, std::vector<measures>& scores,
                std::vector<char>& scored) {
  const std::size_t page_count = pages.size();
  // Sized before the threads start, so that each can write its own elements without a lock and
  // nothing moves under them.
  scores.assign(grid.count() * page_count, measures{});
  std::vector<std::string> failures(grid.rough_count * page_count);
  std::vector<char> done(failures.size(), 0);
  progress shown(failures.size(), "steps", progress::choose(options.quiet));
  core_pool cores(usable_cores());
  run_parallel(failures.size(), worker_count(options), [&](std::size_t task) {
    // Stopped: no step is begun, and one in flight is given up at its next
    // setting, its points then unscored.
    if (interrupt_signal()) return;
    // Tasks run page by page within a rough setting: with 4 pages, task 9 is rough setting 2 on
    // page 1.
    const std::size_t rough = task / page_count, p = task % page_count;
    // One rough mask per page and region size, whatever pixels a length makes.
    std::string region_note;
    // The rough setting's first point stands for all its final_count points, as they share the
    // rough mask's parameters.
    const parameters first = grid.values_on(rough * grid.final_count, pages[p].source.get(),
                                            options.assume_dpi, region_note);
    const std::string line = pages[p].label + " at region_size " + number(first.region_size) +
                             region_note + ", sensitivity " + number(first.sensitivity);
    const failure thrown = isolate_failure([&] {
      page_cores threads(cores);
      FIBITMAP* source = pages[p].source.get();
      // The mask and the background are the costly part shared by the step's points: made once,
      // then used by every final threshold and speck filter below.
      image_ptr mask(niblack_threshold(source, first.region_size, first.sensitivity,
                                       first.lower_bound, first.upper_bound, threads));
      image_ptr background(
          mask ? estimate_background(source, mask.get(), first.region_size, threads) : nullptr);
      // Dots per metre to dots per inch: 11811 gives about 300.
      const double dpi = resolution_taken(FreeImage_GetDotsPerMeterX(source) * 0.0254,
                                          options.assume_dpi);
      image_ptr result;
      // Without a background, and so also without a mask, the loop does not run and the step ends
      // at the memory failure below.
      for (std::size_t f = 0; background && f < grid.final_count; ++f) {
        if (interrupt_signal()) return;
        const std::size_t point = rough * grid.final_count + f;
        // The points of one final threshold differ only in their speck filter.
        if (f % grid.speck_count == 0) {
          const parameters v = grid.values(point);
          result.reset(
              final_threshold(source, background.get(), mask.get(), v.q, v.p1, v.p2, threads));
          if (!result) break;
        }
        const page_specks specks = grid.specks_on(point, dpi);
        const parameters v = grid.values(point);
        // An area of 0 means no filter, and the thresholded image is scored as it is. A null image
        // is therefore a failure only when the area is above 0, which the next check tells apart.
        image_ptr cleaned(specks.area > 0
                              ? despeckle(result.get(), source, background.get(), mask.get(), v.q,
                                          v.p1, v.p2, specks.area, specks.distance, threads)
                              : nullptr);
        if (specks.area > 0 && !cleaned) break;
        // No other task has this rough setting and page, so the element is written without a lock.
        scores[point * page_count + p] =
            score(mask_ink(cleaned ? cleaned.get() : result.get()), pages[p].truth);
        // Only the last point marks the step as done, and returning here passes over the failure
        // text. Whatever leaves the loop by a break reaches that text instead.
        if (f + 1 == grid.final_count) {
          done[task] = 1;
          return;
        }
      }
      failures[task] = "not enough memory";
    });
    if (thrown) failures[task] = thrown.reason;
    // Neither done nor failed means an interrupt ended the step, so it is not shown as progress.
    if (!done[task] && failures[task].empty()) return;  // given up
    shown.done(failures[task].empty() ? line : line + ": " + failures[task],
               !failures[task].empty());
  });
  // A point is scored when its rough mask's step is done on every page.
  scored.assign(grid.count(), 0);
  // A rough setting that lacks even one page leaves all its points unscored, as a mean over fewer
  // pages could not be compared with the others.
  for (std::size_t rough = 0; rough < grid.rough_count; ++rough) {
    bool all = true;
    for (std::size_t p = 0; p < page_count; ++p) all = all && done[rough * page_count + p];
    for (std::size_t f = 0; all && f < grid.final_count; ++f)
      scored[rough * grid.final_count + f] = 1;
  }
  for (const std::string& failure : failures)
    if (!failure.empty()) return false;
  return true;
}

namespace {

// The option that gives axis a's value at the best point, as a command line
// takes it: both sizes of the speck filter are one --despeckle.
std::string best_option(const grid_points& grid, const std::vector<std::size_t>& indices,
                        std::size_t a, bool first) {
  // Returns the text to append to the command line, with a leading space unless it is the first
  // option.
  const tune_axis& axis = grid.axes[a];
  const std::string lead = first ? "--" : " --";
  if (!axis.is_speck()) return lead + axis.option() + " " + value_text(axis, indices[a]);
  // The distance has no option of its own; the area's axis looks it up and adds it, so this axis
  // gives nothing.
  if (axis.speck_distance) return {};
  const speck_size& area = axis.specks[static_cast<std::size_t>(axis.values[indices[a]])];
  // With no area there is no filter, so the distance is dropped as well.
  if (area.pixels == 0 && !area.scaled()) return lead + "despeckle off";
  // Stays empty when the grid has no distance axis. An area "8" with a best distance "3" gives
  // "--despeckle 8,3".
  std::string distance;
  for (std::size_t d = 0; d < grid.axes.size(); ++d)
    if (grid.axes[d].is_speck() && grid.axes[d].speck_distance)
      distance = "," + value_text(grid.axes[d], indices[d]);
  return lead + "despeckle " + area.text + distance;
}

// On equal means the earliest point wins, as only a greater one replaces it. When nothing was
// scored the answer is 0, which then means nothing: callers must look at the count of scored
// points first.
std::size_t best_point(const grid_points& grid, const std::vector<measures>& scores,
                       const std::vector<char>& scored, std::size_t pages) {
  std::size_t best = 0;
  // Below zero, so that a scored point whose mean FM is 0 can still be chosen.
  double best_fm = -1;
  for (std::size_t point = 0; point < grid.count(); ++point) {
    if (!scored[point]) continue;
    const double fm = mean_over_pages(scores, point, pages).fm;
    if (fm > best_fm) best_fm = fm, best = point;
  }
  return best;
}

void print_best(const grid_points& grid, const std::vector<measures>& scores, std::size_t pages,
                std::size_t best, double seconds, std::size_t scored) {
  std::string sizes, options;
  for (const tune_axis& axis : grid.axes)
    sizes +=
        (sizes.empty() ? "" : " x ") + std::to_string(axis.values.size()) + " " + axis.name();
  const std::vector<std::size_t> indices = grid.at(best);
  // Whether an option is first is judged by the text so far and not by the index, because an axis
  // may add nothing.
  for (std::size_t a = 0; a < grid.axes.size(); ++a)
    options += best_option(grid, indices, a, options.empty());
  const measures top = mean_over_pages(scores, best, pages);
  const int stopped_by = interrupt_signal();
  if (stopped_by)
    std::printf("Tuned on %zu pages: %zu of %zu settings scored (%s) in %.1f s, stopped by SIG%s\n",
                pages, scored, grid.count(), sizes.c_str(), seconds, sigabbrev_np(stopped_by));
  else
    std::printf("Tuned on %zu pages: %zu settings (%s) in %.1f s\n", pages, grid.count(),
                sizes.c_str(), seconds);
  // With no scored point, best is only best_point()'s fallback, so no settings are printed.
  if (scored == 0) return;
  std::printf("Best by mean FM%s: %s\n", stopped_by ? " of the settings scored" : "",
              options.c_str());
  std::printf("  mean FM %.2f  Fps %.2f  PSNR %.2f  DRD %.2f\n", top.fm, top.fps, top.psnr,
              top.drd);
}

// For each axis, the mean FM as it alone runs through its values, the others
// at their best, and the spread of those means.
void print_spreads(const grid_points& grid, const std::vector<measures>& scores,
                   const std::vector<char>& scored, std::size_t pages, std::size_t best) {
  std::printf(
      "How much each parameter matters: mean FM as it alone varies, the others at their "
      "best (* = best)\n");
  const std::vector<std::size_t> best_indices = grid.at(best);
  for (std::size_t a = 0; a < grid.axes.size(); ++a) {
    // Starts as an empty range. The best point itself lies on every axis, so one scored point is
    // enough to make both ends finite; run_tune() calls this only when there is one.
    double low = std::numeric_limits<double>::infinity(), high = -low;
    std::string values;
    for (std::size_t i = 0; i < grid.axes[a].values.size(); ++i) {
      // A fresh copy of the best indices for each value, so that only axis a departs from the best
      // point.
      std::vector<std::size_t> indices = best_indices;
      indices[a] = i;
      const std::size_t point = grid.point_of(indices);
      if (!scored[point]) {  // left by a stop
        values += "  " + value_text(grid.axes[a], i) + ": -";
        continue;
      }
      const double fm = mean_over_pages(scores, point, pages).fm;
      low = std::min(low, fm);
      high = std::max(high, fm);
      char cell[64];
      std::snprintf(cell, sizeof cell, "  %s%s %.2f", value_text(grid.axes[a], i).c_str(),
                    i == best_indices[a] ? "*" : ":", fm);
      values += cell;
    }
    // Each cell begins with two spaces, and the + 2 skips those of the first. Means of 80, 84.5
    // and 82 give a spread of 4.50.
    std::printf("  %-12s spread %6.2f  %s\n", grid.axes[a].name().c_str(), high - low,
                values.c_str() + 2);
  }
}

}  // namespace

// Tells whether the score vector for this grid and page count can be held, and reports the sizes
// when it cannot.
bool grid_fits(const std::vector<tune_axis>& grid, std::size_t pages) {
  std::uint64_t points = 1, bytes = 0;
  bool overflow = false;
  // The product is checked at each axis, since a wrapped count could look small enough to pass.
  // Once set, the mark stays set.
  for (const tune_axis& axis : grid)
    overflow |= __builtin_mul_overflow(points, axis.values.size(), &points);
  overflow |=
      __builtin_mul_overflow(points, std::max<std::size_t>(pages, 1) * sizeof(measures), &bytes);
  const std::uint64_t available = available_memory();
  // An available figure of 0 sets no limit. Otherwise the scores may take up to half, as the
  // loaded pages are held in memory beside them.
  if (!overflow && (available == 0 || bytes <= available / 2)) return true;
  std::string sizes;
  for (const tune_axis& axis : grid)
    sizes += (sizes.empty() ? "" : " x ") + std::to_string(axis.values.size());
  report_error("the grid of " + sizes + " settings on " + std::to_string(pages) + " page" +
               (pages == 1 ? "" : "s") + " needs " +
               (overflow ? std::string("more memory than can be counted")
                         : "about " + memory_size_text(bytes)) +
               " for its scores, and " + memory_size_text(available) +
               (available == 1 ? " is" : " are") + " available: give fewer values");
  return false;
}

// Runs the stages up to the scores; `purpose` and `unfinished` only word the messages. On true the
// vectors in `scored` have their full sizes, even after an interrupt, so callers can index them.
bool score_search(const batch_options& options, const grid_points& grid, const char* purpose,
                  const char* unfinished, scored_pages& scored) {
  const search_options search = search_for(options);
  const std::optional<found_inputs> inputs = find_inputs(options, search);
  if (!inputs) return false;
  const std::vector<page_ref> found = pages_of(inputs->files, search);
  // Checked before any page is decoded, so a grid that is too large is refused at once.
  if (!grid_fits(options.grid, found.size())) return false;
  scored.pages = load_pages(options, found, scored.failed);
  // Comes before the check for an empty list: an interrupt may have left no page loaded, and that
  // is a stop to report and not a lack of input.
  if (interrupt_signal()) {  // stopped while the pages were read: nothing scored
    scored.scores.assign(grid.count() * scored.pages.size(), measures{});
    scored.scored.assign(grid.count(), 0);
    return true;
  }
  if (scored.pages.empty()) {
    report_error(std::string("no page to ") + purpose + " on");
    return false;
  }
  if (!score_grid(options, grid, scored.pages, scored.scores, scored.scored)) {
    report_error(std::string("not enough memory for every grid point; ") + unfinished);
    return false;
  }
  return true;
}

int run_tune(const batch_options& options) {
  const auto start = std::chrono::steady_clock::now();
  const grid_points grid(options.grid, options.values);
  bool replace_report = false;
  // Asked before the search, so that a report that may not be written is not discovered after all
  // the work.
  if (const std::string refused = report_refused(options, replace_report); !refused.empty()) {
    report_error(refused);
    return exit_failure;
  }
  scored_pages scored;
  if (!score_search(options, grid, "tune", "the search is incomplete", scored)) return exit_failure;
  const std::vector<tune_page>& pages = scored.pages;
  const std::vector<measures>& scores = scored.scores;
  const std::size_t failed = scored.failed;
  const std::size_t points = scored.points_scored();
  const failure report_failed =
      options.report.empty() ? failure{}
                             : write_grid_report(options.report, replace_report, grid, scores,
                                                 scored.scored, pages.size());
  // A report that fails does not hold back the printed results; it only turns the exit status into
  // a failure.
  if (report_failed)
    report_error("cannot write the report " + quote(options.report) + ": " + report_failed.reason);
  const bool report_ok = !report_failed;
  const std::size_t best = best_point(grid, scores, scored.scored, pages.size());
  print_best(grid, scores, pages.size(), best,
             std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
             points);
  if (points > 0) print_spreads(grid, scores, scored.scored, pages.size(), best);
  // Puts the buffered results out before the message about the stop is reported.
  std::fflush(stdout);
  if (const int stopped_by = interrupt_signal()) {
    report_error(std::string("stopped by SIG") + sigabbrev_np(stopped_by) + ": " +
                 std::to_string(points) + " of " + std::to_string(grid.count()) +
                 " settings were scored on every page" +
                 (options.report.empty() ? "" : ", and the report's other rows have no scores"));
    // The shell's convention for a process ended by a signal: SIGINT, which is 2, gives 130.
    return 128 + stopped_by;
  }
  // A page that could not be loaded makes the run a failure, though the best point was still found
  // and printed from the others.
  return failed == 0 && report_ok ? exit_success : exit_failure;
}
