// --auto: what a page shows, measured cheaply, and the model that maps those
// measures to the stage parameters; the model's text form and its fit.
#pragma once

#include "binarize.h"
#include "region_length.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The measures of a page, taken on a first rough pass of the page shrunk by
// a whole factor (about 150 dpi).
struct page_measures {
  static constexpr std::size_t count = 10;
  static const std::array<const char*, count> names;
  // dpi, contrast, stroke_width, stroke_mm, noise, snr, background,
  // background_ratio, ink_share, paper: see auto_parameters.cpp.
  std::array<double, count> values{};
  // Why the page cannot be measured (a blank page, no ink in the first
  // pass); empty when it can.
  std::string problem;
};

// Measures `page` (8-bit) at resolution `dpi`, the one its region sizes are
// made with (a placeholder already replaced by --assume-dpi).
page_measures measure_page(FIBITMAP* page, double dpi, page_cores& cores);

// The parameters a model gives a page: every stage parameter but the bounds.
struct auto_setting {
  region_length region;  // the window as a length; else `region_pixels`
  std::int32_t region_pixels = 0;
  double sensitivity = 0, q = 0, p1 = 0, p2 = 0;
  // The batch defaults, written "setting defaults" and read as the defaults
  // are then, so that a model's fallback follows their one owner.
  bool defaults = false;
};

// The batch defaults as a model's setting.
auto_setting defaults_setting();

// A small decision tree over the measures: each inner node sends a page left
// when its measure is below the threshold; each leaf holds one setting, the
// best on average for the training pages that reached it.
struct auto_model {
  struct node {
    int measure = -1;  // index into page_measures; -1 for a leaf
    double threshold = 0;
    int below = -1, above = -1;  // child nodes
    auto_setting setting;        // of a leaf
    std::string note;            // of a leaf: its training pages and their mean FM
    int setting_index = -1;      // of a leaf grown by a fit: its setting's place in the grid
  };
  std::vector<std::string> comments;  // header lines, without their "# "
  std::vector<node> nodes;            // nodes[0] is the root
  // Where each measure lay on the training pages (the 1st to the 99th
  // percentile); a tree says nothing of pages beyond, so they get the
  // defaults. A model without them (given false) fits every page.
  struct range {
    bool given = false;
    double low = 0, high = 0;
  };
  std::array<range, page_measures::count> ranges{};

  // A linear model in place of the tree (then `nodes` is empty): each
  // candidate's FM gain over the fallback predicted from the page's
  // standardized features; a page takes the candidate of the largest
  // predicted gain when that exceeds `margin`, else the fallback.
  struct feature {
    int measure = 0;
    bool log = false;  // of the measure, which spans several factors of ten
    double centre = 0, scale = 1;
  };
  struct candidate {
    auto_setting setting;
    std::vector<double> weights;  // the intercept, then one a feature
    std::string note;
  };
  struct linear_part {
    std::vector<feature> features;
    std::vector<candidate> candidates;
    double margin = 0;
    auto_setting fallback;  // what scored the gains: the defaults when fitted
  };
  std::optional<linear_part> linear;

  const auto_setting& choose(const page_measures& measures) const;
  // Why `measures` lie beyond the training pages, in words; empty when they
  // do not.
  std::string outside(const page_measures& measures) const;
};

// The features of a page for a linear model: logs of the measures that span
// several factors of ten, the others as they are, each standardized by the
// model's centre and scale.
std::vector<double> linear_features(const auto_model::linear_part& linear,
                                    const page_measures& measures);

// The text form: "# " comment lines, the ranges, then the tree in preorder,
// one node a line, indented by depth:
//   tovri-auto-model 2
//   range stroke_width 1.07 11.8
//   if stroke_width < 3.5
//     setting region_size 1.27mm sensitivity 0.6 q 2.2 p1 0.9 p2 0.6  # note
//   else
//     setting ...
// A model without ranges is written as version 1, the form before ranges,
// which is read too. A linear model is version 3: after the ranges,
//   linear margin 0.5
//   feature dpi log 5.68 0.31        (measure, log or plain, centre, scale)
//   candidate W0 W1 ... setting region_size ...  # note
//   otherwise setting region_size ... read_auto_model returns the problem (with its line),
// empty on success.
std::string write_auto_model(const auto_model& model);
std::string read_auto_model(const std::string& text, auto_model& model);

// The most a model file may hold: a model of the built-in one's depth is some
// 2 KB, so this leaves room for any tree worth fitting and keeps a name that
// is not a model at all (a device, a disk image) from being read into memory.
constexpr std::uint64_t max_model_bytes = std::uint64_t{1} << 20;

// Reads the model in the file `path`: the problem (a directory, a device, a
// file over max_model_bytes, the system's reason, or read_auto_model's),
// empty on success.
std::string read_auto_model_file(const std::string& path, auto_model& model);

// The model built into the tool, from data/auto_model.txt.
const auto_model& default_auto_model();

// Fits a tree on `pages` training pages: measures[i] of page i, and
// fm[i * settings + g] its F-measure at setting g of `grid`. Grows trees of
// depth 0 (one setting for all) to max_depth and keeps the depth that scores
// best in leave-one-out (`folds` folds; pages fold i % folds), reporting each
// depth's held-out mean FM in `held_out`.
struct fit_result {
  auto_model model;
  std::vector<double> held_out;  // by depth
  std::size_t depth = 0;
  double training_fm = 0;  // of the chosen tree on all the pages
  double best_fm = 0;      // of every page at its own best setting
};
// A node keeps the grid's setting `fallback` (none when -1) unless its
// pages' best setting beats it by more than `margin` mean FM; a page beyond
// the ranges of the pages a tree was grown on gets `fallback` too.
fit_result fit_auto_model(const std::vector<page_measures>& measures, const std::vector<float>& fm,
                          const std::vector<auto_setting>& grid, std::size_t max_depth,
                          std::size_t min_leaf, std::size_t folds, int threads, int fallback = -1,
                          double margin = 0);

// Fits a linear model instead: each setting's FM gain over `fallback` as a
// ridge regression on the standardized features (penalty `ridge` per page),
// the candidates those that the fit gives the largest predicted gain, above
// `margin`, on some training page. held_out[0] is its mean FM over `folds`
// folds (page i in fold i % folds), each page beyond its fold's span getting
// the fallback.
fit_result fit_linear_model(const std::vector<page_measures>& measures,
                            const std::vector<float>& fm, const std::vector<auto_setting>& grid,
                            int fallback, double margin, double ridge, std::size_t folds,
                            int threads);
