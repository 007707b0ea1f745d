#include "batch.h"

#include "binarize.h"
#include "messages.h"
#include "pages.h"
#include "scoring.h"
#include "work.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <limits>

namespace {

struct loaded_page {
  image_ptr source;
  ground_truth truth;
};

std::string number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", value);
  return text;
}

// A grid point: index into each parameter's value list.
struct point {
  std::size_t region_size, sensitivity, q, p1, p2;
};

}  // namespace

int run_tune(const batch_options& options) {
  const auto start = std::chrono::steady_clock::now();
  const tune_grid& grid = options.grid;
  search_options search;
  search.skip_directories.push_back(options.ground_truth);
  search.skip_ground_truth_names = true;
  const std::vector<page_ref> found = find_pages(options.inputs, search);
  const int jobs = options.jobs > 0 ? options.jobs : available_cores();
  set_thread_count(jobs > 1 ? 1 : 0);

  // Every page is decoded and its ground truth prepared once, then kept.
  std::vector<loaded_page> loaded(found.size());
  std::vector<std::string> failures(found.size());
  run_parallel(found.size(), jobs, [&](std::size_t i) {
    if (!found[i].problem.empty()) {
      failures[i] = found[i].problem;
      return;
    }
    image_ptr source = load_page(found[i], failures[i]);
    if (!source) return;
    const std::string path = find_ground_truth(options.ground_truth, found[i]);
    bilevel ink;
    if (path.empty()) {
      failures[i] = "no ground truth for it in " + quote(options.ground_truth.c_str());
    } else if (load_ground_truth(path, ink, failures[i])) {
      if (ink.width != int(FreeImage_GetWidth(source.get())) ||
          ink.height != int(FreeImage_GetHeight(source.get())))
        failures[i] = "ground truth " + quote(path.c_str()) + " differs in size from the page";
      else
        loaded[i] = {std::move(source), prepare_ground_truth(std::move(ink))};
    }
  });
  std::vector<const loaded_page*> pages;
  std::vector<std::string> labels;
  std::size_t failed = 0;
  for (std::size_t i = 0; i < found.size(); ++i) {
    if (!failures[i].empty()) {
      report_error(found[i].label() + ": " + failures[i]);
      ++failed;
    } else {
      pages.push_back(&loaded[i]);
      labels.push_back(found[i].label());
    }
  }
  if (pages.empty()) {
    report_error("no page to tune on");
    return exit_failure;
  }

  // The rough mask and background depend on region_size and sensitivity only,
  // so each task makes them once for one page and runs every final threshold.
  const std::size_t rough_count = grid.region_size.size() * grid.sensitivity.size();
  const std::size_t final_count = grid.q.size() * grid.p1.size() * grid.p2.size();
  const std::size_t page_count = pages.size();
  std::vector<measures> scores(rough_count * final_count * page_count);
  std::vector<char> out_of_memory(rough_count * page_count, 0);
  {
    progress shown(rough_count * page_count, "steps", progress::choose(options.quiet));
    run_parallel(rough_count * page_count, jobs, [&](std::size_t task) {
      const std::size_t rough = task / page_count, p = task % page_count;
      FIBITMAP* source = pages[p]->source.get();
      const int region_size = grid.region_size[rough / grid.sensitivity.size()];
      const double sensitivity = grid.sensitivity[rough % grid.sensitivity.size()];
      const std::string line = labels[p] + " at region_size " + std::to_string(region_size) +
                               ", sensitivity " + number(sensitivity);
      image_ptr mask(niblack_threshold(source, region_size, sensitivity,
                                       options.values.lower_bound, options.values.upper_bound));
      image_ptr background(mask ? estimate_background(source, mask.get(), region_size) : nullptr);
      for (std::size_t f = 0; background && f < final_count; ++f) {
        const double q = grid.q[f / (grid.p1.size() * grid.p2.size())];
        const double p1 = grid.p1[f / grid.p2.size() % grid.p1.size()];
        const double p2 = grid.p2[f % grid.p2.size()];
        image_ptr result(final_threshold(source, background.get(), mask.get(), q, p1, p2));
        if (!result) break;
        scores[(rough * final_count + f) * page_count + p] =
            score(mask_ink(result.get()), pages[p]->truth);
        if (f + 1 == final_count) return shown.done(line, false);
      }
      out_of_memory[task] = 1;
      shown.done(line + ": not enough memory", true);
    });
  }
  for (char failed_task : out_of_memory)
    if (failed_task) {
      report_error("not enough memory for every grid point; the search is incomplete");
      return exit_failure;
    }

  auto index = [&](const point& at) {
    const std::size_t rough = at.region_size * grid.sensitivity.size() + at.sensitivity;
    const std::size_t f = (at.q * grid.p1.size() + at.p1) * grid.p2.size() + at.p2;
    return rough * final_count + f;
  };
  auto mean_at = [&](const point& at) {
    measures sum;
    const measures* row = &scores[index(at) * page_count];
    for (std::size_t p = 0; p < page_count; ++p) {
      sum.fm += row[p].fm;
      sum.fps += row[p].fps;
      sum.psnr += row[p].psnr;
      sum.drd += row[p].drd;
    }
    const double n = double(page_count);
    return measures{sum.fm / n, sum.fps / n, sum.psnr / n, sum.drd / n};
  };

  point best{0, 0, 0, 0, 0};
  double best_fm = -1;
  std::ofstream report;
  if (!options.report.empty()) {
    report.open(options.report);
    report << "region_size,sensitivity,q,p1,p2,fm,fps,psnr,drd\n";
  }
  for (point at{0, 0, 0, 0, 0}; at.region_size < grid.region_size.size(); ++at.region_size)
    for (at.sensitivity = 0; at.sensitivity < grid.sensitivity.size(); ++at.sensitivity)
      for (at.q = 0; at.q < grid.q.size(); ++at.q)
        for (at.p1 = 0; at.p1 < grid.p1.size(); ++at.p1)
          for (at.p2 = 0; at.p2 < grid.p2.size(); ++at.p2) {
            const measures m = mean_at(at);
            if (m.fm > best_fm) best_fm = m.fm, best = at;
            if (report.is_open()) {
              char row[256];
              std::snprintf(row, sizeof row, "%d,%g,%g,%g,%g,%.4f,%.4f,%.4f,%.4f\n",
                            grid.region_size[at.region_size], grid.sensitivity[at.sensitivity],
                            grid.q[at.q], grid.p1[at.p1], grid.p2[at.p2], m.fm, m.fps, m.psnr,
                            m.drd);
              report << row;
            }
          }
  bool report_ok = true;
  if (report.is_open()) {
    report.close();
    report_ok = !report.fail();
  } else if (!options.report.empty()) {
    report_ok = false;
  }
  if (!report_ok) report_error("cannot write the report " + quote(options.report.c_str()));

  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const measures top = mean_at(best);
  std::printf("Tuned on %zu pages: %zu settings (%zu region_size x %zu sensitivity x %zu q x "
              "%zu p1 x %zu p2) in %.1f s\n",
              page_count, rough_count * final_count, grid.region_size.size(),
              grid.sensitivity.size(), grid.q.size(), grid.p1.size(), grid.p2.size(), elapsed);
  std::printf("Best by mean FM: --region-size %d --sensitivity %s --q %s --p1 %s --p2 %s\n",
              grid.region_size[best.region_size], number(grid.sensitivity[best.sensitivity]).c_str(),
              number(grid.q[best.q]).c_str(), number(grid.p1[best.p1]).c_str(),
              number(grid.p2[best.p2]).c_str());
  std::printf("  mean FM %.2f  Fps %.2f  PSNR %.2f  DRD %.2f\n", top.fm, top.fps, top.psnr,
              top.drd);
  std::printf("How much each parameter matters: mean FM as it alone varies, the others at their "
              "best (* = best)\n");
  struct axis {
    const char* name;
    std::size_t point::*member;
    std::size_t size;
    std::function<std::string(std::size_t)> value;
  };
  const axis axes[] = {
      {"region_size", &point::region_size, grid.region_size.size(),
       [&](std::size_t i) { return std::to_string(grid.region_size[i]); }},
      {"sensitivity", &point::sensitivity, grid.sensitivity.size(),
       [&](std::size_t i) { return number(grid.sensitivity[i]); }},
      {"q", &point::q, grid.q.size(), [&](std::size_t i) { return number(grid.q[i]); }},
      {"p1", &point::p1, grid.p1.size(), [&](std::size_t i) { return number(grid.p1[i]); }},
      {"p2", &point::p2, grid.p2.size(), [&](std::size_t i) { return number(grid.p2[i]); }},
  };
  for (const axis& a : axes) {
    double low = std::numeric_limits<double>::infinity(), high = -low;
    std::string values;
    for (std::size_t i = 0; i < a.size; ++i) {
      point at = best;
      at.*a.member = i;
      const double fm = mean_at(at).fm;
      low = std::min(low, fm);
      high = std::max(high, fm);
      char cell[64];
      std::snprintf(cell, sizeof cell, "  %s%s %.2f", a.value(i).c_str(),
                    i == best.*a.member ? "*" : ":", fm);
      values += cell;
    }
    std::printf("  %-12s spread %6.2f  %s\n", a.name, high - low, values.c_str() + 2);
  }
  std::fflush(stdout);
  return failed == 0 && report_ok ? exit_success : exit_failure;
}
