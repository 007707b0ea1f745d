// The command line of tovri_batch.
#pragma once

#include "parameters.h"
#include "provenance.h"  // library_versions, which batch_version prints
#include "region_length.h"
#include "filter_sizes.h"

#include <FreeImage.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

// The values one parameter takes in the search; the grid is the product of
// every axis, in the order of parameter_table.
struct tune_axis {
  const parameter_info* info;  // nullptr: a size of the speck filter
  std::vector<double> values;  // of a speck filter's size: its index in `specks`
  // Region sizes given as lengths, each page making its own pixels of them;
  // empty when the values are pixels.
  std::vector<region_length> lengths;
  // The speck filter's largest specks (0: no filter) or its distances.
  std::vector<speck_size> specks;
  bool speck_distance = false;

  bool is_speck() const { return info == nullptr; }
  // "region_size", "despeckle_area"; the option without --tune-: "region-size".
  std::string name() const;
  std::string option() const;
  bool shapes_rough_mask() const { return info && info->shapes_rough_mask; }
};

// An axis for every parameter that has default search values, then the speck
// filter's area and distance.
std::vector<tune_axis> default_grid();

// The formats decoded unless --formats says otherwise: those archives hold.
std::set<FREE_IMAGE_FORMAT> archive_formats();

// The part of a run's sorted file list this run takes: the files at the
// positions i with i mod count == index.
struct shard_spec {
  std::uint64_t index = 0, count = 1;
};

// --sample N[@SEED]: the N files of the list whose hashes of their paths
// with SEED are smallest; count 0: every file.
struct sample_spec {
  std::uint64_t count = 0, seed = 1;
};

// tovri_batch's own defaults: the best single setting that the search found on
// 16 real degraded pages (docs/evaluation.md), which held up on other
// real pages too; tovri_thres keeps the typical values. The window is the
// length that makes 15 pixels at 300 dpi.
parameters batch_default_parameters();
region_length batch_default_region();

// --polarity: how a page's ink stands to its ground.
enum class ink_polarity { dark_ink, light_ink, automatic };

struct batch_options {
  parameters values = batch_default_parameters();

  region_length region = batch_default_region();  // as a length; values.region_size otherwise
  int assume_dpi = default_assumed_dpi;           // for pages with no or an implausible resolution
  speck_filter despeckle = default_speck_filter();  // run on each result after the stages

  std::string output;                   // output directory (not with --tune)
  std::vector<std::string> inputs;      // files and directories
  std::vector<std::string> files_from;  // lists of more inputs, "-" for standard input
  bool null = false;                    // lists read and printed are NUL-separated
  bool list_inputs = false;             // print the input files instead of processing them
  std::string input_root;               // outputs named by the path under it; empty: as found
  shard_spec shard;
  sample_spec sample;           // drawn from the whole list, then sharded
  std::string overrides;        // CSV of options that differ for chosen pages; empty: none
  std::string ground_truth;      // directory, empty for none
  std::string report;            // CSV file, empty for none
  int jobs = 0;                  // 0: one per core
  std::uint64_t max_memory = 0;  // bytes for every page in flight together; 0: no cap
  bool keep_intermediate = false;
  FREE_IMAGE_FORMAT format = FIF_TIFF;  // of every image written: FIF_TIFF (G4) or FIF_PNG
  bool multipage = false;               // a multi-page input gives one multi-page TIFF
  bool allow_images = false;  // OUTPUT_DIR may hold images tovri_batch did not write
  bool overwrite = false;
  bool skip_existing = false;  // a page whose outputs exist is skipped, not failed
  std::string log;             // JSON-lines log appended to, empty for none
  std::string review;          // --review: the folder of the HTML review, empty for none
  bool quiet = false;
  bool strict_input = false;    // 8-bit pages only, as tovri_thres; else every kind made grey
  bool ignore_orientation = false;  // pages keep their stored pixels, whatever their tag says
  bool accept_damaged = false;  // a page its decoder reports damaged is binarized, with a warning
  bool tune = false;
  std::vector<tune_axis> grid = default_grid();
  bool automatic = false;  // --auto: each page's parameters from what it shows
  bool fit_auto = false;   // --fit-auto: fit that model on pages with ground truth
  bool fit_linear = false;  // --auto-kind linear: --fit-auto fits a linear model, not a tree
  std::string auto_model;  // the model --auto uses (empty: the built-in one), or --fit-auto writes
  std::vector<std::string>
      given_parameters;  // the stage parameters given, by name: --auto keeps them
  std::set<FREE_IMAGE_FORMAT> formats = archive_formats();  // the formats decoded
  double decode_timeout = 0;     // seconds a page's decoder may take; 0: by the file's size
  double page_timeout = 0;       // seconds a page's whole work may take; 0: by its pixels
  bool require_sandbox = false;  // refuse to decode when the decoders cannot have their filter
  ink_polarity polarity = ink_polarity::dark_ink;  // light-ink pages are inverted before the stages
  bool help = false;
  bool version = false;
};

// Pages processed at once: by default one per core this process may use
// (usable_cores: affinity and CPU quota).
int worker_count(const batch_options& options);

// Parses argv. Returns an empty string on success, else the one-line reason
// the command line is wrong.
std::string parse_options(int argc, char* const* argv, batch_options& options);

// The options one page may take otherwise (--overrides): the seven stage
// parameters, --auto and --polarity, each `--name value` or `--name=value`
// in `args`, read as the command line reads them into `options`, which
// holds the run's; `polarity_given` says whether --polarity was. Empty on
// success, else the one-line reason.
std::string parse_page_options(const std::vector<std::string>& args, batch_options& options,
                               bool& polarity_given);

std::string batch_help();
// "tovri_batch 1.0\n", then the libraries' line, "FreeImage 3.18.0, libtiff 4.5.0\n".
std::string batch_version();
