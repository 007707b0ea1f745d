#include "options.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>

const char* const batch_help = R"(Usage: tovri_batch [options] OUTPUT_DIR INPUT...
       tovri_batch --tune --ground-truth DIR [options] INPUT...

Binarizes every page of the inputs with the three stages of tovri_thres. An
INPUT is an image file or a directory, searched recursively for every file
FreeImage can read. Each page is written as a 1-bit TIFF (black = ink) with
the page's resolution, to OUTPUT_DIR/<path under the input directory, or the
file name, without extension>.tif; every page of a multi-page TIFF is a page
of its own and gets -p1, -p2, ... before .tif. Pages must be 8-bit greyscale.

Stage parameters (the typical values for a 300 dpi page are the defaults):
  --region-size N     window side of both local stages, 1 to 65535 (31)
  --sensitivity K     weight of the local standard deviation, finite (-0.2)
  --lower-bound N     values below it are always rough ink (0)
  --upper-bound N     values above it are always rough paper (255)
  --q Q               scale of the final threshold, finite (1.0)
  --p1 P              shift of the logistic curve, finite, not 1 (0.5)
  --p2 P              floor of the final threshold, finite (0.8)

Output:
  --keep-intermediate also write the rough mask (<name>.rough.tif) and the
                      background surface (<name>.background.tif)
  --overwrite         replace existing outputs; without it, a page whose
                      output exists fails and its files are left alone
  --jobs N            pages processed at once, 1 to 4096 (default: one per core)
  --quiet             no progress and no summary line; failures are still
                      reported

Scoring:
  --ground-truth DIR  compare each page with DIR/<same relative name> with
                      suffix _gt, -gt, .gt or none and an image extension
                      (black = ink, anything else = paper; the size must
                      match); prints the mean F-measure, pseudo F-measure,
                      PSNR and DRD. In a searched directory, files named
                      *_gt.* are then ground truth, not pages.
  --report FILE       CSV: one row per page (path, page, width, height, fm,
                      fps, psnr, drd, seconds, error) and a mean row; with
                      --tune, one row of means per grid point

Parameter search (needs --ground-truth, writes no pages):
  --tune              score every combination of the values below on the
                      pages; print the best by mean F-measure and how much
                      each parameter matters
  --tune-region-size LIST   default 11,15,21,31,45,61
  --tune-sensitivity LIST   default -0.4,-0.2,0,0.2,0.4,0.6,0.8
  --tune-q LIST             default 0.6,1.0,1.4,1.8,2.2,2.6
  --tune-p1 LIST            default 0.3,0.5,0.7,0.9
  --tune-p2 LIST            default 0.4,0.6,0.8,1.0
                      comma-separated values; --lower-bound and --upper-bound
                      stay fixed

Numbers are read as tovri_thres reads them (leading number, rest ignored).
Progress goes to standard error: a bar when it is a terminal, else one line
per page. Exit status: 0 when every page succeeded, 1 when any failed, 2 for
a wrong command line.
)";

namespace {

// Slots of the seven numbers in tovri_thres's argument vector, whose checks
// are reused with the option's text in its slot.
const std::map<std::string, int> parameter_slots = {
    {"region-size", 2}, {"sensitivity", 3}, {"lower-bound", 4}, {"upper-bound", 5},
    {"q", 6}, {"p1", 7}, {"p2", 8}};

const std::map<std::string, int> grid_slots = {
    {"tune-region-size", 2}, {"tune-sensitivity", 3}, {"tune-q", 6}, {"tune-p1", 7},
    {"tune-p2", 8}};

// Checks one number as tovri_thres would in `slot`; empty when valid.
std::string check_number(int slot, const std::string& text, parameters& read) {
  std::string typical[9] = {"", "", "31", "-0.2", "0", "255", "1.0", "0.5", "0.8"};
  typical[slot] = text;
  char* argv[9];
  for (int i = 0; i < 9; ++i) argv[i] = typical[i].data();
  read = read_parameters(argv);
  const std::vector<std::string> problems = check_parameters(read, argv);
  return problems.empty() ? std::string() : problems.front();
}

void store(int slot, const parameters& from, parameters& to) {
  switch (slot) {
    case 2: to.region_size = from.region_size; break;
    case 3: to.sensitivity = from.sensitivity; break;
    case 4: to.lower_bound = from.lower_bound; break;
    case 5: to.upper_bound = from.upper_bound; break;
    case 6: to.q = from.q; break;
    case 7: to.p1 = from.p1; break;
    case 8: to.p2 = from.p2; break;
  }
}

std::string parse_grid(const std::string& name, int slot, const std::string& list,
                       tune_grid& grid) {
  std::vector<parameters> values;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = list.find(',', start);
    const std::string item = list.substr(start, comma == std::string::npos ? comma : comma - start);
    if (item.empty()) return "--" + name + ": empty value in \"" + list + "\"";
    parameters read;
    const std::string problem = check_number(slot, item, read);
    if (!problem.empty()) return "--" + name + ": " + problem;
    values.push_back(read);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  switch (slot) {
    case 2: grid.region_size.clear(); for (auto& v : values) grid.region_size.push_back(v.region_size); break;
    case 3: grid.sensitivity.clear(); for (auto& v : values) grid.sensitivity.push_back(v.sensitivity); break;
    case 6: grid.q.clear(); for (auto& v : values) grid.q.push_back(v.q); break;
    case 7: grid.p1.clear(); for (auto& v : values) grid.p1.push_back(v.p1); break;
    case 8: grid.p2.clear(); for (auto& v : values) grid.p2.push_back(v.p2); break;
  }
  return {};
}

}  // namespace

std::string parse_options(int argc, char* const* argv, batch_options& options) {
  std::vector<std::string> positional;
  std::vector<std::string> given;  // options seen, for the combinations checked below
  bool options_end = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (options_end || arg.size() < 2 || arg[0] != '-') {
      positional.push_back(arg);
      continue;
    }
    if (arg == "--") {
      options_end = true;
      continue;
    }
    if (arg == "-h") arg = "--help";
    if (arg.compare(0, 2, "--") != 0) return "unknown option \"" + arg + "\"";
    std::string name = arg.substr(2), value;
    bool has_value = false;
    if (const std::size_t equals = name.find('='); equals != std::string::npos) {
      value = name.substr(equals + 1);
      name.resize(equals);
      has_value = true;
    }
    std::replace(name.begin(), name.end(), '_', '-');
    given.push_back(name);

    const bool takes_value = parameter_slots.count(name) || grid_slots.count(name) ||
                             name == "jobs" || name == "ground-truth" || name == "report";
    if (takes_value && !has_value) {
      if (i + 1 >= argc) return "--" + name + " needs a value";
      value = argv[++i];
    } else if (!takes_value && has_value) {
      return "--" + name + " takes no value";
    }

    if (const auto slot = parameter_slots.find(name); slot != parameter_slots.end()) {
      parameters read;
      const std::string problem = check_number(slot->second, value, read);
      if (!problem.empty()) return "--" + name + ": " + problem;
      store(slot->second, read, options.values);
    } else if (const auto grid = grid_slots.find(name); grid != grid_slots.end()) {
      const std::string problem = parse_grid(name, grid->second, value, options.grid);
      if (!problem.empty()) return problem;
    } else if (name == "jobs") {
      const std::int32_t jobs = read_integer(value.c_str());
      if (jobs < 1 || jobs > 4096)
        return "--jobs must be an integer from 1 to 4096, not \"" + value + "\"";
      options.jobs = jobs;
    } else if (name == "ground-truth" || name == "report") {
      if (value.empty()) return "--" + name + " needs a non-empty value";
      (name == "report" ? options.report : options.ground_truth) = value;
    } else if (name == "keep-intermediate") {
      options.keep_intermediate = true;
    } else if (name == "overwrite") {
      options.overwrite = true;
    } else if (name == "quiet") {
      options.quiet = true;
    } else if (name == "tune") {
      options.tune = true;
    } else if (name == "help") {
      options.help = true;
      return {};
    } else {
      return "unknown option \"" + arg + "\"";
    }
  }

  auto was_given = [&](const char* name) {
    return std::find(given.begin(), given.end(), name) != given.end();
  };
  if (options.tune) {
    if (options.ground_truth.empty()) return "--tune needs --ground-truth";
    for (const char* name : {"keep-intermediate", "overwrite"})
      if (was_given(name)) return std::string("--") + name + " is not used with --tune";
    options.inputs = positional;
  } else {
    for (const auto& [name, slot] : grid_slots)
      if (was_given(name.c_str())) return "--" + name + " needs --tune";
    if (!options.report.empty() && options.ground_truth.empty())
      return "--report needs --ground-truth";
    if (!positional.empty()) {
      options.output = positional.front();
      options.inputs.assign(positional.begin() + 1, positional.end());
    }
    if (options.output.empty()) return "an output directory and at least one input are needed";
  }
  if (options.inputs.empty()) return "no input files or directories given";
  return {};
}
