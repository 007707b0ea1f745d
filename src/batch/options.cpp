#include "options.h"

#include "machine.h"
#include "inputs.h"
#include "option_table.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <iterator>

namespace {

// The region sizes --fit-auto searches by default: the default grid's 11 to
// 61 pixels as lengths at 300 dpi.
const char* const fit_region_lengths = "0.93mm,1.27mm,1.78mm,2.62mm,3.81mm,5.16mm";

// The speck filter's sizes that --tune searches by default ("off": none).
const char* const speck_area_search = "off,0.23mm2,0.35mm2,0.5mm2";
const char* const speck_distance_search = "0.5mm";

const char* const help_head = R"(Usage: tovri_batch [options] OUTPUT_DIR INPUT...
       tovri_batch [options] INPUT... -o OUTPUT_DIR
       tovri_batch --tune --ground-truth DIR [options] INPUT...
       tovri_batch --fit-auto --ground-truth DIR --auto-model FILE [options] INPUT...
       tovri_batch --list-inputs [options] OUTPUT_DIR INPUT...

Binarizes every page of the inputs with the three stages of tovri_thres. An
INPUT is an image file or a directory, searched recursively for every file
FreeImage can read; the files are processed in the byte order of their
paths, each once. Each page is written as a 1-bit TIFF (black = ink) with the
page's resolution, to OUTPUT_DIR/<path under the input directory, or the file
name, without extension>.tif; every page of a multi-page TIFF is a page of
its own and gets -p1, -p2, ... before .tif. Colour, 16-bit, float and
palette pages are made 8-bit grey first (see --strict-input).
)";

// The heading of each help_category, in its order; the first follows the
// description.
const char* const help_headings[] = {
    R"(
Stage parameters. The defaults are the best single setting of the search on
16 real degraded pages (mean FM 81.38 against 79.21 with tovri_thres's typical
values, docs/evaluation.md); the window is 1.27mm, 15 pixels at
300 dpi. --auto chooses them for each page instead.
)",
    "\nParameters from the page:\n",
    "\nOutput:\n",
    "\nInput:\n",
    "\nScoring:\n",
    R"(
Parameter search (needs --ground-truth, writes no pages; the lists are the
grid of --fit-auto too):
)",
    "\n",
};
static_assert(std::size(help_headings) == static_cast<std::size_t>(help_category::general) + 1);

const char* const help_tail = R"(
A value may be the next argument or follow the option: --jobs=4, -j4; short
options may be grouped, -qj4 for -q -j 4; a name may be written with _ for -
(--region_size). Numbers are read strictly: the whole value is one number,
with no space or text around it (an optional sign, digits, and for reals an
optional fraction and exponent, e.g. -0.2, .5, 1e-1); anything else is
refused.
Progress goes to standard error: a bar when it is a terminal, else one line
per page. Temporary files that a stopped run left in OUTPUT_DIR (named
.<name>.<host>.<pid>.<n>.tmp) are removed when their process is gone.
SIGINT, SIGTERM or SIGHUP: no new page is started, the pages in flight finish
and the log, report and summary are written; --tune gives up its steps in
flight and prints and reports the settings scored on every page (the report's
other rows have no scores), --fit-auto says how far it got and writes no
model; either exits 128 + the signal. A second signal stops at once, leaving
no temporary file.

Exit status: 0 every page succeeded or was skipped; 1 some page failed on its
own data (a retry cannot help), nothing was found or scored, or OUTPUT_DIR
cannot be written; 75 every failure was one of resources (memory, disk, I/O,
processes, open files, shared memory, a decoder killed from outside: a retry
may succeed); 2 a wrong command line, or images in OUTPUT_DIR that it did not
write; 128+N stopped by signal N (130 SIGINT, 143 SIGTERM, 129 SIGHUP).

Every option in full: man tovri_batch. The guide (collections, clusters,
scoring and tuning, what the tools guarantee): /usr/share/doc/tovri/.
)";

// "1 to 65535", "finite", "finite, not 1", or nothing for any 32-bit integer.
std::string help_range(const parameter_info& info) {
  if (info.integer) return info.accepted().rfind("any ", 0) == 0 ? "" : info.accepted();
  return info.one_refused ? "finite, not 1" : "finite";
}

std::string pad(std::string text, std::size_t width) {
  if (text.size() < width) text.resize(width, ' ');
  return text;
}

const parameter_info* parameter_named(const std::string& option) {
  for (const parameter_info& info : parameter_table)
    if (info.option() == option) return &info;
  return nullptr;
}

tune_axis* axis_named(std::vector<tune_axis>& grid, const std::string& option) {
  if (option.rfind("tune-", 0) != 0) return nullptr;
  for (tune_axis& axis : grid)
    if (axis.option() == option.substr(5)) return &axis;
  return nullptr;
}

// One size of the speck filter's axis; "off" in the area's list is none.
std::string read_speck_item(const std::string& item, tune_axis& axis, double& value) {
  speck_size size;
  if (item == "off" && !axis.speck_distance)
    size = {item, 0, 0};
  else if (std::string problem = read_speck_size(item, axis.speck_distance, size); !problem.empty())
    return problem;
  for (std::size_t i = 0; i < axis.specks.size(); ++i)
    if (axis.specks[i].pixels == size.pixels && axis.specks[i].mm == size.mm) {
      value = static_cast<double>(i);
      return {};  // the caller names the repeat
    }
  value = static_cast<double>(axis.specks.size());
  axis.specks.push_back(size);
  return {};
}

bool is_region_size(const parameter_info& info) {
  return info.integer_member == &parameters::region_size;
}

// A region size in pixels, or as a length into `length` (cleared for
// pixels); empty on success.
std::string read_region_size(const parameter_info& info, const std::string& text,
                             parameters& values, region_length& length) {
  if (read_length(text, length)) return {};
  length = {};
  std::int64_t pixels = 0;
  if (read_integer_strict(text, info.min, info.max, pixels) == strict_number::not_a_number)
    return not_a_number(text, true,
                        "region_size must be an integer from 1 to " +
                            std::to_string(max_region_size) +
                            ", or a length above 0 in mm, cm or in such as 2.6mm");
  return read_parameter_strict(info, text, values);
}

// Reads a comma-separated list of values of one parameter; empty on success.
// A value given twice is refused: it would only repeat work, and "1.0,1,5"
// is most likely 1.0 and 1.5 written with a decimal comma.
std::string read_list(const std::string& list, tune_axis& axis) {
  axis.values.clear();
  axis.lengths.clear();
  axis.specks.clear();
  std::vector<std::string> items;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = list.find(',', start);
    const std::string item = list.substr(start, comma == std::string::npos ? comma : comma - start);
    if (item.empty()) return "empty value in \"" + list + "\"";
    parameters read;
    region_length length;
    double speck = 0;
    const std::string problem = axis.is_speck()             ? read_speck_item(item, axis, speck)
                                : is_region_size(*axis.info)
                                    ? read_region_size(*axis.info, item, read, length)
                                    : read_parameter_strict(*axis.info, item, read);
    if (!problem.empty()) return problem;
    // Each value is turned into pixels by one rule: all lengths or none.
    if (length.given() != (axis.lengths.size() == axis.values.size()) && !axis.values.empty())
      return "give every value in pixels or every value as a length, not both, in \"" + list + "\"";
    const double value = axis.is_speck()  ? speck
                         : length.given() ? length.inches
                                          : axis.info->get(read);
    if (const auto same = std::find(axis.values.begin(), axis.values.end(), value);
        same != axis.values.end())
      return "\"" + item + "\" is the same value as \"" + items[same - axis.values.begin()] +
             "\" in \"" + list + "\"";
    if (length.given()) axis.lengths.push_back(length);
    axis.values.push_back(value);
    items.push_back(item);
    if (comma == std::string::npos) return {};
    start = comma + 1;
  }
}

}  // namespace

std::set<FREE_IMAGE_FORMAT> archive_formats() {
  return {FIF_TIFF,   FIF_PNG, FIF_JPEG,   FIF_J2K, FIF_JP2,    FIF_BMP, FIF_PBM,
          FIF_PBMRAW, FIF_PGM, FIF_PGMRAW, FIF_PPM, FIF_PPMRAW, FIF_GIF, FIF_WEBP};
}

std::string tune_axis::name() const {
  return info ? info->name : speck_distance ? "despeckle_distance" : "despeckle_area";
}

std::string tune_axis::option() const {
  std::string text = name();
  std::replace(text.begin(), text.end(), '_', '-');
  return text;
}

std::vector<tune_axis> default_grid() {
  std::vector<tune_axis> grid;
  for (const parameter_info& info : parameter_table) {
    if (!*info.search) continue;
    tune_axis axis{&info, {}, {}, {}, false};
    read_list(info.search, axis);
    grid.push_back(axis);
  }
  for (const bool distance : {false, true}) {
    tune_axis axis{nullptr, {}, {}, {}, distance};
    read_list(distance ? speck_distance_search : speck_area_search, axis);
    grid.push_back(axis);
  }
  return grid;
}

// The axes of the speck filter made the one filter of `filter`.
void fix_speck_axes(std::vector<tune_axis>& grid, const speck_filter& filter) {
  for (tune_axis& axis : grid) {
    if (!axis.is_speck()) continue;
    axis.values = {0};
    axis.specks = {axis.speck_distance ? filter.distance
                   : filter.on         ? filter.area
                                       : speck_size{"off", 0, 0}};
  }
}

int worker_count(const batch_options& options) {
  return options.jobs > 0 ? options.jobs : usable_cores();
}

parameters batch_default_parameters() { return tovri::batch_defaults().values; }

region_length batch_default_region() {
  region_length length;
  read_length(shortest_text(tovri::batch_defaults().region_mm) + "mm", length);
  return length;
}

namespace {

// "  -j, --jobs N": how an entry of the help names its option.
std::string help_term(const option_row& row) {
  std::string term = "  ";
  if (row.short_name) term += std::string("-") + row.short_name + ", ";
  term += "--" + std::string(row.name);
  if (row.value) term += std::string(" ") + row.value;
  return term;
}

// `lines` as the help shows an entry's text: each after the first indented
// to the column where the text starts.
std::string help_lines(const char* lines, bool first_indented) {
  const std::string indent(22, ' ');
  std::string text = first_indented && *lines ? indent : "";
  for (const char* c = lines; *c; ++c) text += *c == '\n' ? "\n" + indent : std::string(1, *c);
  return *lines ? text + "\n" : text;
}

// An option's entry: its text from column 22, on the term's line, or on the
// next when the term reaches that column.
std::string help_entry(const option_row& row) {
  const std::string term = help_term(row);
  return term.size() < 22 ? pad(term, 22) + help_lines(row.help, false)
                          : term + "\n" + help_lines(row.help, true);
}

// The stage parameters' entries, with their accepted ranges and defaults.
std::string stage_parameter_help() {
  std::string text;
  const parameters defaults = batch_default_parameters();
  for (const parameter_info& info : parameter_table) {
    const std::string range = help_range(info);
    char value[32];
    std::snprintf(value, sizeof value, "%g", info.get(defaults));
    const std::string shown =
        is_region_size(info) ? batch_default_region().text : std::string(value);
    text += pad("  --" + info.option() + " " + info.placeholder, 22) + info.summary +
            (range.empty() ? "" : ", " + range) + " (" + shown + ")\n";
  }
  return text;
}

std::string tune_list_help() {
  std::string text;
  for (const tune_axis& axis : default_grid()) {
    std::string values = axis.is_speck() ? "" : axis.info->search;
    for (std::size_t i = 0; i < axis.specks.size(); ++i)
      values += (i ? "," : "") + axis.specks[i].text;
    const std::string term = "  --tune-" + axis.option() + " LIST";
    text += (term.size() < 28 ? pad(term, 28) : term + "\n" + std::string(28, ' ')) + "default " +
            values + "\n";
  }
  return text;
}

}  // namespace

std::string batch_help() {
  std::string text = help_head;
  int category = -1;
  for (const option_row& row : option_table) {
    if (static_cast<int>(row.category) != category) {
      category = static_cast<int>(row.category);
      text += help_headings[category];
    }
    switch (row.role) {
      case row_role::option:
      case row_role::more_help: text += help_entry(row); break;
      case row_role::stage_parameters:
        text += stage_parameter_help() + help_lines(row.help, true);
        break;
      case row_role::tune_lists: text += tune_list_help() + help_lines(row.help, true); break;
    }
  }
  return text + help_tail;
}

std::string batch_version() {
  return "tovri_batch " TOVRI_VERSION "\n" + library_versions() + "\n";
}

namespace {

// An option by its long name: one of the table's, a stage parameter or one's
// search list; none of them when there is no such option.
struct found_option {
  const option_row* row = nullptr;
  const parameter_info* parameter = nullptr;
  tune_axis* axis = nullptr;

  bool known() const { return row || parameter || axis; }
  bool takes_value() const { return parameter || axis || (row && row->takes_value()); }
};

found_option find_option(const std::string& name, std::vector<tune_axis>& grid) {
  found_option found;
  for (const option_row& row : option_table)
    if (row.role == row_role::option && row.name == name) found.row = &row;
  found.parameter = parameter_named(name);
  found.axis = axis_named(grid, name);
  return found;
}

// Short options as getopt reads them: -j 4 or -j4, and -qj4 as -q -j4. `arg`
// becomes the long option, a group's rest the next argument; false for a
// letter that is no option.
bool expand_short(std::vector<std::string>& args, std::size_t i, std::string& arg) {
  const std::string rest = arg.substr(2);
  for (const option_row& row : option_table) {
    if (row.role != row_role::option || row.short_name != arg[1]) continue;
    arg = "--" + std::string(row.name);
    if (row.takes_value()) {
      if (!rest.empty()) arg += "=" + rest;
    } else if (!rest.empty()) {
      args.insert(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, "-" + rest);
    }
    return true;
  }
  return false;
}

// Checks the raw value of the option `name` and sets what it says; empty on
// success, else the line that says what is wrong.
std::string apply(const found_option& found, const std::string& name, const std::string& value,
                  parse_state& state) {
  batch_options& options = state.options;
  std::string problem;
  if (found.parameter) {
    options.given_parameters.push_back(found.parameter->name);
    problem = is_region_size(*found.parameter)
                  ? read_region_size(*found.parameter, value, options.values, options.region)
                  : read_parameter_strict(*found.parameter, value, options.values);
  } else if (found.axis) {
    problem = read_list(value, *found.axis);
  } else {
    const option_row& row = *found.row;
    if ((row.kind == value_kind::file || row.kind == value_kind::directory) && value.empty())
      return "--" + name + " needs a non-empty value";
    if (row.flag) options.*row.flag = true;
    return row.set ? row.set(value, state) : std::string();
  }
  return problem.empty() ? problem : "--" + name + ": " + problem;
}

// --shard auto from the environment, once --shard-count is known.
std::string settle_shard(parse_state& state, bool shard_count_given) {
  if (state.shard_auto) {
    const std::string problem =
        shard_from_environment([](const char* variable) { return std::getenv(variable); },
                               state.shard_count, state.options.shard);
    if (!problem.empty()) return "--shard auto: " + problem;
  } else if (shard_count_given) {
    return "--shard-count needs --shard auto";
  }
  return {};
}

// The options a search refuses, in the order they are checked.
std::vector<const option_row*> refused_in_search() {
  std::vector<const option_row*> rows;
  for (const option_row& row : option_table)
    if (row.search_refused) rows.push_back(&row);
  std::sort(rows.begin(), rows.end(), [](const option_row* a, const option_row* b) {
    return a->refusal_order < b->refusal_order;
  });
  return rows;
}

// --tune or --fit-auto: what they need and refuse, and the grid's region sizes.
template <typename given_test>
std::string settle_search(batch_options& options, const std::vector<std::string>& positional,
                          const given_test& was_given) {
  const std::string mode = options.tune ? "--tune" : "--fit-auto";
  if (options.ground_truth.empty()) return mode + " needs --ground-truth";
  for (const option_row* row : refused_in_search())
    if (was_given(row->name) && (row->search_refused & (options.tune ? with_tune : with_fit_auto)))
      return "--" + std::string(row->name) + " is not used with " + mode;
  // A region size given alone is the search's only one: a length given
  // for a sample of several resolutions is searched as that length.
  if (was_given("despeckle") && !was_given("tune-despeckle-area") &&
      !was_given("tune-despeckle-distance"))
    fix_speck_axes(options.grid, options.despeckle);
  for (tune_axis& axis : options.grid)
    if (!axis.is_speck() && is_region_size(*axis.info) && was_given("region-size") &&
        !was_given("tune-region-size")) {
      axis.values = {options.region.given() ? options.region.inches
                                            : static_cast<double>(options.values.region_size)};
      axis.lengths.clear();
      if (options.region.given()) axis.lengths = {options.region};
    }
  options.inputs = positional;
  return {};
}

// "-q 3 out scans" meant --q 3: a number that names no folder, right after
// -q, is no output folder.
std::string quiet_number(const std::string& operand) {
  double number = 0;
  std::error_code error;
  if (read_real_strict(operand, number) != strict_number::ok ||
      std::filesystem::exists(std::filesystem::symlink_status(operand, error)))
    return {};
  return "\"" + operand +
         "\" is not a folder, and -q is --quiet, which takes no value: did you mean --q " +
         operand + "?";
}

// A run that writes pages: OUTPUT_DIR first (or given with --output), and
// the options it cannot combine.
template <typename given_test>
std::string settle_run(const parse_state& state, const std::vector<std::string>& positional,
                       const given_test& was_given) {
  batch_options& options = state.options;
  for (const tune_axis& axis : options.grid)
    if (was_given("tune-" + axis.option()))
      return "--tune-" + axis.option() + " needs --tune or --fit-auto";
  if (!options.report.empty() && options.ground_truth.empty())
    return "--report needs --ground-truth";
  if (options.overwrite && options.skip_existing)
    return "--overwrite and --skip-existing cannot both be given";
  // PNG holds one image a file. The intermediates of every page would have
  // to be held until a file's last page is done, the 8-bit background
  // surface at several MiB a page: a multi-page file's pages are inspected
  // one at a time without --multipage.
  if (options.multipage && options.format == FIF_PNG)
    return "--multipage needs --format tif: a PNG holds one page";
  if (options.multipage && options.keep_intermediate)
    return "--multipage is not used with --keep-intermediate (run without --multipage for "
           "each page's intermediates)";
  if (was_given("output")) {
    options.inputs = positional;
  } else if (!positional.empty()) {
    if (state.operand_after_quiet)
      if (std::string problem = quiet_number(positional.front()); !problem.empty())
        return problem;
    options.output = positional.front();
    options.inputs.assign(positional.begin() + 1, positional.end());
  }
  if (options.output.empty()) return "an output directory and at least one input are needed";
  return {};
}

// What the options say together, once each is read; also settles what they
// leave open (--shard auto, --auto-model's --auto, the search's grid).
std::string check_combinations(parse_state& state, const std::vector<std::string>& positional,
                               const std::vector<std::string>& given) {
  batch_options& options = state.options;
  auto was_given = [&](const std::string& name) {
    return std::find(given.begin(), given.end(), name) != given.end();
  };
  if (std::string problem = settle_shard(state, was_given("shard-count")); !problem.empty())
    return problem;
  if (options.null && !options.list_inputs && options.files_from.empty())
    return "--null needs --files-from or --list-inputs";
  if (options.tune && options.fit_auto) return "--tune and --fit-auto cannot both be given";
  if (options.fit_auto && options.automatic) return "--auto is not used with --fit-auto";
  if (options.tune && (options.automatic || !options.auto_model.empty()))
    return "--auto is not used with --tune";
  if (was_given("auto-kind") && !options.fit_auto) return "--auto-kind needs --fit-auto";
  if (options.fit_auto) {
    if (options.auto_model.empty()) return "--fit-auto needs --auto-model FILE to write";
    // Lengths, so that pages of several resolutions share one grid.
    if (!was_given("tune-region-size") && !was_given("region-size"))
      for (tune_axis& axis : options.grid)
        if (!axis.is_speck() && is_region_size(*axis.info)) read_list(fit_region_lengths, axis);
    // The model chooses the stages' parameters; the filter is the run's.
    if (!was_given("tune-despeckle-area") && !was_given("tune-despeckle-distance"))
      fix_speck_axes(options.grid, options.despeckle);
  } else if (!options.auto_model.empty()) {
    options.automatic = true;
  }
  const std::string problem = options.tune || options.fit_auto
                                  ? settle_search(options, positional, was_given)
                                  : settle_run(state, positional, was_given);
  if (!problem.empty()) return problem;
  if (options.inputs.empty() && options.files_from.empty())
    return "no input files or directories given";
  return {};
}

}  // namespace

std::string parse_page_options(const std::vector<std::string>& args, batch_options& options,
                               bool& polarity_given) {
  parse_state state{options};
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() < 3 || arg.compare(0, 2, "--") != 0)
      return "\"" + arg + "\" is no option (write --name value)";
    std::string name = arg.substr(2), value;
    const std::size_t equals = name.find('=');
    if (equals != std::string::npos) {
      value = name.substr(equals + 1);
      name.resize(equals);
    }
    std::replace(name.begin(), name.end(), '_', '-');
    const found_option found = find_option(name, options.grid);
    const bool automatic = found.row && found.row->flag == &batch_options::automatic;
    if (name != "polarity" && !found.parameter && !automatic)
      return found.known() ? "--" + name +
                                 " is not for one page: a page takes the stage parameters, "
                                 "--auto and --polarity"
                           : "unknown option \"--" + name + "\"";
    if (automatic && equals != std::string::npos) return "--auto takes no value";
    if (!automatic && equals == std::string::npos) {
      if (i + 1 >= args.size()) return "--" + name + " needs a value";
      value = args[++i];
    }
    if (const std::string problem = apply(found, name, value, state); !problem.empty())
      return problem;
    if (name == "polarity") polarity_given = true;
  }
  return {};
}

std::string parse_options(int argc, char* const* argv, batch_options& options) {
  // A group of short options grows the list by its rest, read next.
  std::vector<std::string> args(argv + 1, argv + argc);
  std::vector<std::string> positional;
  std::vector<std::string> given;  // options seen, for the combinations checked after
  parse_state state{options};
  bool options_end = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string arg = args[i];
    if (options_end || arg.size() < 2 || arg[0] != '-') {
      if (positional.empty() && i > 0 && args[i - 1] == "-q") state.operand_after_quiet = true;
      positional.push_back(arg);
      continue;
    }
    if (arg == "--") {
      options_end = true;
      continue;
    }
    if (arg[1] != '-' && !expand_short(args, i, arg)) return "unknown option \"" + arg + "\"";
    std::string name = arg.substr(2), value;
    bool has_value = false;
    if (const std::size_t equals = name.find('='); equals != std::string::npos) {
      value = name.substr(equals + 1);
      name.resize(equals);
      has_value = true;
    }
    std::replace(name.begin(), name.end(), '_', '-');
    given.push_back(name);

    const found_option found = find_option(name, options.grid);
    if (found.takes_value() && !has_value) {
      if (i + 1 >= args.size()) return "--" + name + " needs a value";
      value = args[++i];
    } else if (!found.takes_value() && has_value) {
      return "--" + name + " takes no value";
    }
    if (!found.known()) return "unknown option \"" + arg + "\"";
    if (const std::string problem = apply(found, name, value, state); !problem.empty())
      return problem;
    if (found.row && found.row->answers_alone) return {};
  }
  return check_combinations(state, positional, given);
}
