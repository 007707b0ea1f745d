// tovri_batch --fit-auto: the parameter search on every training page, its
// measures, and the tree fitted on both, written as a model file.
#include "atomic_file.h"
#include "auto_parameters.h"
#include "batch.h"
#include "inputs.h"
#include "interrupts.h"
#include "machine.h"
#include "messages.h"
#include "records.h"
#include "tune.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <numeric>
#include <stdexcept>

namespace {

// Deeper trees fit the training pages better and the held-out ones worse;
// the fit keeps the depth that scores best held out, up to this.
constexpr std::size_t deepest_tree = 4;

// A node departs from the defaults only for a gain of more than this mean FM
// on its training pages: training pages are never quite the pages the model
// meets, and the defaults are the setting known to hold up on real ones.
constexpr double default_margin = 1.0;

// A linear model's penalty on its slopes (its features are standardized),
// and the folds of its held-out figure.
constexpr double linear_ridge = 1.0;
constexpr std::size_t linear_folds = 10;

// What a model held out by folder must gain over the defaults on average, on
// top of doing no worse on any folder, for the fit to keep it.
constexpr double keep_gain = 0.5;
const char* const not_kept =
    "Not kept: it does not score the defaults' FM on every folder held out and 0.5 more on "
    "average; the model written gives every page the defaults.";

std::string fixed(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", value);
  return text;
}

// The grid's settings as the model holds them.
std::vector<auto_setting> grid_settings(const grid_points& grid) {
  std::vector<auto_setting> settings(grid.count());
  for (std::size_t point = 0; point < grid.count(); ++point) {
    const parameters v = grid.values(point);
    auto_setting& s = settings[point];
    s.region_pixels = v.region_size;
    s.sensitivity = v.sensitivity;
    s.q = v.q;
    s.p1 = v.p1;
    s.p2 = v.p2;
    const std::vector<std::size_t> indices = grid.at(point);
    for (std::size_t a = 0; a < grid.axes.size(); ++a)
      if (!grid.axes[a].lengths.empty()) s.region = grid.axes[a].lengths[indices[a]];
  }
  return settings;
}

// The defaults' grid point, if the grid holds them; -1 otherwise.
int defaults_point(const std::vector<auto_setting>& settings) {
  const parameters defaults = batch_default_parameters();
  const region_length default_region = batch_default_region();
  for (std::size_t point = 0; point < settings.size(); ++point) {
    const auto_setting& s = settings[point];
    const bool region = s.region.given() ? s.region.text == default_region.text
                                         : s.region_pixels == defaults.region_size;
    if (region && s.sensitivity == defaults.sensitivity && s.q == defaults.q &&
        s.p1 == defaults.p1 && s.p2 == defaults.p2)
      return static_cast<int>(point);
  }
  return -1;
}

std::vector<page_measures> measure_pages(const batch_options& options,
                                         const std::vector<tune_page>& pages) {
  std::vector<page_measures> measured(pages.size());
  core_pool cores(usable_cores());
  run_parallel(pages.size(), worker_count(options), [&](std::size_t p) {
    if (interrupt_signal()) return;
    page_cores threads(cores);
    FIBITMAP* page = pages[p].source.get();
    measured[p] = measure_page(
        page, resolution_taken(FreeImage_GetDotsPerMeterX(page) * 0.0254, options.assume_dpi),
        threads);
  });
  return measured;
}

// The pages the fit takes, with their measures and the FM of every setting
// on each: a page that cannot be measured gets the defaults under --auto, so
// it does not shape the model.
struct fit_pages {
  std::vector<page_measures> kept;
  std::vector<float> fm;            // fm[page * points + point]
  std::vector<std::size_t> scored;  // each kept page's place among the scored ones
};
fit_pages measurable_pages(const scored_pages& scored, const std::vector<page_measures>& measured,
                           std::size_t points) {
  fit_pages taken;
  for (std::size_t p = 0; p < scored.pages.size(); ++p) {
    if (!measured[p].problem.empty()) {
      report_error(scored.pages[p].label + ": left out of the fit: " + measured[p].problem);
      continue;
    }
    taken.kept.push_back(measured[p]);
    taken.scored.push_back(p);
    for (std::size_t point = 0; point < points; ++point)
      taken.fm.push_back(static_cast<float>(scored.scores[point * scored.pages.size() + p].fm));
  }
  return taken;
}

std::string grid_sizes(const grid_points& grid) {
  std::string sizes;
  for (const tune_axis& axis : grid.axes)
    sizes += (sizes.empty() ? "" : " x ") + std::to_string(axis.values.size()) + " " + axis.name();
  return sizes;
}

// The held-out line: a tree's by depth, a linear model's over its folds.
std::string held_out_text(const fit_result& fit, bool linear) {
  if (linear)
    return "Mean FM held out (" + std::to_string(linear_folds) +
           " folds): " + fixed(fit.held_out[0]);
  std::string held = "Mean FM held out (leave-one-out), by tree depth: ";
  for (std::size_t d = 0; d < fit.held_out.size(); ++d)
    held += (d ? ", " : "") + std::to_string(d) + ": " + fixed(fit.held_out[d]);
  return held + "; depth " + std::to_string(fit.depth) + " kept";
}

// The fit --fit-auto makes of the kind asked on `pages` of `taken`.
fit_result fit_model(const batch_options& options, const fit_pages& taken,
                     const std::vector<std::size_t>& pages,
                     const std::vector<auto_setting>& settings) {
  std::vector<page_measures> kept;
  std::vector<float> fm;
  for (const std::size_t p : pages) {
    kept.push_back(taken.kept[p]);
    fm.insert(fm.end(), taken.fm.begin() + p * settings.size(),
              taken.fm.begin() + (p + 1) * settings.size());
  }
  const int fallback = defaults_point(settings);
  if (options.fit_linear)
    return fit_linear_model(kept, fm, settings, fallback, default_margin, linear_ridge,
                            linear_folds, worker_count(options));
  // Leaves of at least a tenth of the pages (and 3), so that each setting
  // rests on several pages; leave-one-out chooses the depth.
  const std::size_t min_leaf = std::max<std::size_t>(3, kept.size() / 10);
  return fit_auto_model(kept, fm, settings, deepest_tree, min_leaf, kept.size(),
                        worker_count(options), fallback, default_margin);
}

// The grid point of a setting a model chose.
std::size_t point_of(const std::vector<auto_setting>& settings, const auto_setting& s) {
  for (std::size_t point = 0; point < settings.size(); ++point) {
    const auto_setting& g = settings[point];
    if (g.region.text == s.region.text && g.region_pixels == s.region_pixels &&
        g.sensitivity == s.sensitivity && g.q == s.q && g.p1 == s.p1 && g.p2 == s.p2)
      return point;
  }
  throw std::logic_error("a model chose a setting outside its grid");
}

// Pages from several folders (the first part of their output names, as a
// corpus each): each folder's pages scored with the model fitted on all the
// others, beside the defaults: how the model does on a kind of page it has
// not seen. None for pages of one folder.
struct folder_score {
  std::string line;  // "dibco, 16 pages: FM ...; defaults FM ..."
  double gain = 0;   // the model's mean FM less the defaults'
};
std::vector<folder_score> folders_held_out(const batch_options& options, const scored_pages& scored,
                                           const fit_pages& taken,
                                           const std::vector<auto_setting>& settings) {
  std::map<std::string, std::vector<std::size_t>> folders;
  for (std::size_t p = 0; p < taken.kept.size(); ++p) {
    const std::string& name = scored.pages[taken.scored[p]].relative;
    if (name.find('/') == std::string::npos) return {};
    folders[name.substr(0, name.find('/'))].push_back(p);
  }
  if (folders.size() < 2) return {};
  const int defaults = defaults_point(settings);
  std::vector<folder_score> scores;
  for (const auto& [folder, pages] : folders) {
    std::vector<std::size_t> others;
    for (std::size_t p = 0; p < taken.kept.size(); ++p)
      if (!std::binary_search(pages.begin(), pages.end(), p)) others.push_back(p);
    const fit_result fit = fit_model(options, taken, others, settings);
    mean_measures with_model, with_defaults;
    for (const std::size_t p : pages) {
      const page_measures& m = taken.kept[p];
      // A page beyond the others' span gets the defaults under --auto; a grid
      // without them has no score for that, so it is judged at the model's choice.
      const std::size_t point = defaults >= 0 && !fit.model.outside(m).empty()
                                    ? static_cast<std::size_t>(defaults)
                                    : point_of(settings, fit.model.choose(m));
      const std::size_t at = taken.scored[p], all = scored.pages.size();
      with_model.add(scored.scores[point * all + at]);
      if (defaults >= 0) with_defaults.add(scored.scores[defaults * all + at]);
    }
    scores.push_back(
        {folder + ", " + std::to_string(pages.size()) +
             " pages: " + format_measures(with_model.mean()) +
             (defaults >= 0 ? "; defaults " + format_measures(with_defaults.mean()) : ""),
         defaults >= 0 ? with_model.mean().fm - with_defaults.mean().fm : 0});
  }
  return scores;
}

// Whether the model held out by folder beats the defaults: at least their
// mean FM on every folder, and `keep_gain` more on average over the folders,
// each alike. A choice that does worse than none on some kind of page is no
// improvement. Pages of one folder, or a grid without the defaults, tell
// nothing of it.
bool beats_defaults(const std::vector<folder_score>& folders, bool has_defaults) {
  if (folders.empty() || !has_defaults) return true;
  double gains = 0;
  for (const folder_score& f : folders) {
    if (f.gain < 0) return false;
    gains += f.gain;
  }
  return gains / folders.size() >= keep_gain;
}

// The model that gives every page the defaults, keeping the span of the
// training pages, so that --auto still measures, flags and warns.
auto_model defaults_model(const fit_result& fit) {
  auto_model model;
  model.ranges = fit.model.ranges;
  model.nodes.emplace_back();
  model.nodes[0].setting = defaults_setting();
  model.nodes[0].note = "the fit did not beat the defaults held out by folder";
  return model;
}

// What the model file says of itself.
std::vector<std::string> model_comments(const fit_result& fit, bool linear, const grid_points& grid,
                                        std::size_t fitted, std::size_t pages,
                                        const std::vector<folder_score>& folders, bool kept) {
  std::vector<std::string> comments = {
      linear ? "The model of tovri_batch --auto: each setting's FM gain over the defaults as a"
             : "The model of tovri_batch --auto: a tree over each page's measures whose",
      linear ? "linear function of the page's measures; a page takes the setting of the largest"
             : "leaves are the settings the training pages that reach them scored best with,",
      (linear ? "gain if it is over " + fixed(default_margin) + " FM, else the defaults."
              : "or the defaults where those gain no more than " + fixed(default_margin) +
                    " FM over them."),
      "Fitted by tovri_batch --fit-auto on " + std::to_string(fitted) + " pages (" +
          std::to_string(pages - fitted) + " left out, not measurable), over " +
          std::to_string(grid.count()) + " settings (" + grid_sizes(grid) + ").",
      held_out_text(fit, linear) + ".",
      "Mean FM on the training pages: " + fixed(fit.training_fm) + " with this model, " +
          fixed(fit.best_fm) + " with each page's own best setting.",
  };
  if (!folders.empty()) comments.push_back("Held out by folder, fitted on the others:");
  for (const folder_score& f : folders) comments.push_back("  " + f.line);
  if (!kept) comments.push_back(not_kept);
  return comments;
}

void print_fit(const fit_result& fit, bool linear, const grid_points& grid, std::size_t fitted,
               const std::vector<folder_score>& folders, bool kept, const std::string& model,
               double seconds) {
  std::printf("Fitted on %zu pages: %zu settings (%s) in %.1f s\n", fitted, grid.count(),
              grid_sizes(grid).c_str(), seconds);
  std::printf("%s\n", held_out_text(fit, linear).c_str());
  std::printf("Mean FM on the training pages: %.2f with the model, %.2f at each page's best\n",
              fit.training_fm, fit.best_fm);
  if (!folders.empty()) std::printf("Held out by folder, fitted on the others:\n");
  for (const folder_score& f : folders) std::printf("  %s\n", f.line.c_str());
  if (!kept) std::printf("%s\n", not_kept);
  std::printf("Model written to %s\n", quote(model).c_str());
  std::fflush(stdout);
}

// --report: every page's measures and its scores at every setting, one row a
// page and setting, so that other models can be tried on what the fit saw
// without scoring the pages again.
failure write_fit_report(const std::string& path, const scored_pages& scored,
                         const std::vector<page_measures>& measured,
                         const std::vector<auto_setting>& settings) {
  atomic_file out(path);
  std::string header = "page,measurable";
  for (const char* name : page_measures::names) header += std::string(",") + name;
  out.write(header + ",point,region_size,sensitivity,q,p1,p2,fm,fps,psnr,drd\n");
  const std::size_t pages = scored.pages.size();
  for (std::size_t p = 0; p < pages && out.ok(); ++p) {
    std::string page =
        csv_field(scored.pages[p].relative) + (measured[p].problem.empty() ? ",1" : ",0");
    for (const double value : measured[p].values) {
      char text[32];
      std::snprintf(text, sizeof text, ",%.6g", value);
      page += text;
    }
    for (std::size_t point = 0; point < settings.size(); ++point) {
      const auto_setting& s = settings[point];
      const measures& m = scored.scores[point * pages + p];
      char tail[200];
      std::snprintf(tail, sizeof tail, ",%zu,%s,%g,%g,%g,%g,%.4f,%.4f,%.4f,%.4f\n", point,
                    (s.region.given() ? s.region.text : std::to_string(s.region_pixels)).c_str(),
                    s.sensitivity, s.q, s.p1, s.p2, m.fm, m.fps, m.psnr, m.drd);
      out.write(page + tail);
    }
  }
  out.commit(false);
  return out.why();
}

bool write_model(const std::string& path, const auto_model& model) {
  atomic_file out(path);
  out.write(write_auto_model(model));
  if (out.commit(true)) return true;
  report_error("cannot write the model " + quote(path) + ": " + out.reason());
  return false;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int run_fit_auto(const batch_options& options) {
  const auto start = std::chrono::steady_clock::now();
  const grid_points grid(options.grid, options.values);
  bool replace_report = false;
  if (const std::string refused = report_refused(options, replace_report); !refused.empty()) {
    report_error(refused);
    return exit_failure;
  }
  std::vector<auto_setting> settings = grid_settings(grid);
  // Written "setting defaults", so that the model follows the defaults' owner.
  if (const int d = defaults_point(settings); d >= 0)
    settings[static_cast<std::size_t>(d)].defaults = true;
  if (options.fit_linear && defaults_point(settings) < 0) {
    report_error("--auto-kind linear needs the defaults in the grid: its gains are over them");
    return exit_failure;
  }
  scored_pages scored;
  if (!score_search(options, grid, "fit", "the fit is not made", scored)) return exit_failure;
  // A fit needs every setting scored on every page: a stopped one writes no
  // model, and says how far the search got.
  const auto stopped = [&](int signal) {
    std::printf("Searched on %zu pages: %zu of %zu settings scored in %.1f s, stopped by SIG%s\n",
                scored.pages.size(), scored.points_scored(), grid.count(), seconds_since(start),
                sigabbrev_np(signal));
    std::fflush(stdout);
    report_error(std::string("stopped by SIG") + sigabbrev_np(signal) +
                 ": no model is written, and " + quote(options.auto_model) + " is left as it was");
    return 128 + signal;
  };
  if (const int signal = interrupt_signal()) return stopped(signal);
  const std::vector<page_measures> measured = measure_pages(options, scored.pages);
  if (const int signal = interrupt_signal()) return stopped(signal);
  if (!options.report.empty())
    if (const failure failed = write_fit_report(options.report, scored, measured, settings)) {
      report_error("cannot write the report " + quote(options.report) + ": " + failed.reason);
      return exit_failure;
    }
  const fit_pages taken = measurable_pages(scored, measured, grid.count());
  if (taken.kept.empty()) {
    report_error("no page could be measured; no model is written");
    return exit_failure;
  }
  const std::size_t fitted = taken.kept.size();
  std::vector<std::size_t> all(fitted);
  std::iota(all.begin(), all.end(), 0);
  const fit_result fit = fit_model(options, taken, all, settings);
  const std::vector<folder_score> folders = folders_held_out(options, scored, taken, settings);
  const bool kept = beats_defaults(folders, defaults_point(settings) >= 0);
  auto_model model = kept ? fit.model : defaults_model(fit);
  model.comments =
      model_comments(fit, options.fit_linear, grid, fitted, scored.pages.size(), folders, kept);
  if (!write_model(options.auto_model, model)) return exit_failure;
  print_fit(fit, options.fit_linear, grid, fitted, folders, kept, options.auto_model,
            seconds_since(start));
  // A signal during the fit itself: the fit was finished, its model is whole.
  if (const int signal = interrupt_signal()) {
    report_error(std::string("stopped by SIG") + sigabbrev_np(signal) +
                 " once every setting was scored: the model was fitted and written");
    return 128 + signal;
  }
  return scored.failed == 0 ? exit_success : exit_failure;
}
