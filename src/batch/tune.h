// The parameter search's parts, which the fit of --auto's model shares: the
// pages kept in memory, the grid's points, and the scores of every point on
// every page.
#pragma once

#include "binarize.h"
#include "options.h"
#include "pages.h"
#include "scoring.h"

#include <algorithm>
#include <string>
#include <vector>

struct tune_page {
  std::string label;
  image_ptr source;
  ground_truth truth;
  std::string relative;  // its output name, as a batch run would write it
};

// A value of an axis as given: a length as typed, a number as %g.
std::string value_text(const tune_axis& axis, std::size_t i);

// The mean scores at `point` of scores[point * pages + page].
measures mean_over_pages(const std::vector<measures>& scores, std::size_t point,
                         std::size_t pages);

// Every page decoded and its ground truth prepared once, then kept; the pages
// that fail are reported and counted. After a stop signal no page is begun.
std::vector<tune_page> load_pages(const batch_options& options, const std::vector<page_ref>& found,
                                  std::size_t& failed);

// The grid's points, numbered with the first axis varying slowest. The axes
// that shape the rough mask come first (they are in the parameter table's
// order), so the points sharing a rough mask and background are consecutive;
// the speck filter's come last, so the points sharing a result are too.
struct grid_points {
  const std::vector<tune_axis>& axes;
  parameters base;
  std::size_t rough_count = 1, final_count = 1;
  std::size_t speck_count = 1;  // of the final points, those that share a result

  grid_points(const std::vector<tune_axis>& grid, const parameters& fixed)
      : axes(grid), base(fixed) {
    for (const tune_axis& axis : axes) {
      (axis.shapes_rough_mask() ? rough_count : final_count) *= axis.values.size();
      if (axis.is_speck()) speck_count *= axis.values.size();
    }
  }
  std::size_t count() const { return rough_count * final_count; }
  // The index of each axis's value at `point`.
  std::vector<std::size_t> at(std::size_t point) const {
    std::vector<std::size_t> indices(axes.size());
    for (std::size_t a = axes.size(); a-- > 0;) {
      indices[a] = point % axes[a].values.size();
      point /= axes[a].values.size();
    }
    return indices;
  }
  std::size_t point_of(const std::vector<std::size_t>& indices) const {
    std::size_t point = 0;
    for (std::size_t a = 0; a < axes.size(); ++a)
      point = point * axes[a].values.size() + indices[a];
    return point;
  }
  parameters values(std::size_t point) const {
    parameters values = base;
    const std::vector<std::size_t> indices = at(point);
    for (std::size_t a = 0; a < axes.size(); ++a)
      if (!axes[a].is_speck() && axes[a].lengths.empty())
        axes[a].info->set(values, axes[a].values[indices[a]]);
    return values;
  }
  // The parameters at `point` on `page`: a region size given as a length
  // becomes the page's own pixels, described in `note`.
  parameters values_on(std::size_t point, FIBITMAP* page, int assume_dpi, std::string& note) const {
    parameters on_page = values(point);
    const std::vector<std::size_t> indices = at(point);
    for (std::size_t a = 0; a < axes.size(); ++a)
      if (!axes[a].lengths.empty()) {
        const page_region region = region_on_page(
            axes[a].lengths[indices[a]], FreeImage_GetDotsPerMeterX(page) * 0.0254, assume_dpi);
        on_page.region_size = region.pixels;
        note = " (" + region.note + ")";
      }
    return on_page;
  }
  // The speck filter at `point` on a page whose lengths are made at `dpi`;
  // area 0: none.
  page_specks specks_on(std::size_t point, double dpi) const {
    speck_filter filter;
    filter.on = false;
    const std::vector<std::size_t> indices = at(point);
    for (std::size_t a = 0; a < axes.size(); ++a) {
      if (!axes[a].is_speck()) continue;
      const speck_size& size = axes[a].specks[static_cast<std::size_t>(axes[a].values[indices[a]])];
      (axes[a].speck_distance ? filter.distance : filter.area) = size;
      if (!axes[a].speck_distance) filter.on = size.pixels > 0 || size.scaled();
    }
    return specks_on_page(filter, dpi);
  }
};

// Scores every point on every page into scores[point * pages + page]. Each
// task makes one page's rough mask and background once and runs every final
// threshold on them. False when memory ran out somewhere.
// On a stop signal no task is begun, and those in flight are given up; `scored`
// says, by point, which were scored on every page.
bool score_grid(const batch_options& options, const grid_points& grid,
                const std::vector<tune_page>& pages, std::vector<measures>& scores,
                std::vector<char>& scored);

// The scores of every point on every page are kept: a grid too large for the
// memory left is refused with its size before any work, rather than ending in
// an allocation failure part way.
bool grid_fits(const std::vector<tune_axis>& grid, std::size_t pages);

// The steps --tune and --fit-auto share: the pages found, decoded and kept,
// and every point of `grid` scored on each. False, with the problem
// reported, when there is no page or no memory for the scores; true after a
// stop signal too, with the points scored by then; `purpose`
// ("tune", "fit") and `unfinished` ("the search is incomplete") word those
// messages.
struct scored_pages {
  std::vector<tune_page> pages;
  std::vector<measures> scores;  // scores[point * pages + page]
  std::size_t failed = 0;        // pages that could not be loaded
  std::vector<char> scored;      // by point: scored on every page (all, unless stopped)
  std::size_t points_scored() const {
    return static_cast<std::size_t>(std::count(scored.begin(), scored.end(), 1));
  }
};
bool score_search(const batch_options& options, const grid_points& grid, const char* purpose,
                  const char* unfinished, scored_pages& scored);
