#include "options.h"

#include "machine.h"
#include "inputs.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>

namespace {

// The region sizes --fit-auto searches by default: the default grid's 11 to
// 61 pixels as lengths at 300 dpi.
const char* const fit_region_lengths = "0.93mm,1.27mm,1.78mm,2.62mm,3.81mm,5.16mm";

const char* const help_head = R"(Usage: tovri_batch [options] OUTPUT_DIR INPUT...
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

Stage parameters. The defaults are the best single setting of the search on
16 real degraded pages (mean FM 81.38 against 79.21 with tovri_thres's typical
values, README "Scores on real pages"); the window is 1.27mm, 15 pixels at
300 dpi. --auto chooses them for each page instead.
)";

const char* const help_lengths =
    R"(  --region-size L     or a length: a number and mm, cm or in (2.6mm: 31 pixels
                      at 300 dpi, 61 at 600), made into each page's pixels by
                      its horizontal resolution
  --assume-dpi N      the resolution of a page with none, or one below 100 or
                      above 4800 dpi (72 and 96 are placeholders that many
                      scanners write), 1 to 100000 (300)

Parameters from the page:
  --auto              choose the parameters of each page from measures of it
                      (ink contrast, stroke width, noise, background, ink
                      share, resolution) with a model fitted on synthetic
                      pages; those given above stay fixed. Each page's line
                      and log record give the values it used; a page that
                      cannot be measured (a blank one), or unlike the
                      model's training pages, gets the defaults and a
                      warning
  --auto-model FILE   the model --auto uses (default: the built-in one, the
                      README's data/auto_model.txt); implies --auto. A
                      regular file of at most 1 MiB
  --fit-auto          with --ground-truth DIR and --auto-model FILE: find each
                      page's best setting over the search grid below (region
                      sizes as lengths, 0.93mm to 5.16mm, unless
                      --tune-region-size is given), measure the pages, and
                      write the model that scores best in leave-one-out
)";

const char* const help_middle = R"(
Output:
  --format FORMAT     tif (1-bit CCITT G4 TIFF, the default) or png (1-bit
                      PNG); the resolution is kept either way
  --multipage         a multi-page TIFF gives one multi-page G4 TIFF,
                      <name>.tif, its pages in order, written once its last
                      page is done (and not at all when one of them fails);
                      until then the pages done are kept in
                      .<name>.tif.partial/, and a rerun with --skip-existing
                      does only the others; not with --format png or
                      --keep-intermediate
  --keep-intermediate also write the rough mask (<name>.rough.tif) and the
                      background surface (<name>.background.tif), in the
                      --format
  --overwrite         replace existing outputs and the --report (with --tune
                      too); without it, a page whose output exists fails and
                      its files are left alone, and an existing --report is
                      refused before any work (a resumed run replaces the
                      report of the run it resumes)
  --skip-existing     resume: a page whose outputs all exist is skipped, not
                      failed (and scored from them with --ground-truth); one
                      with only some writes the others
  --log FILE          append one JSON line per page as it ends (input, page,
                      output, status, reason, error_class, seconds, size,
                      resolution, conversion, parameters, version)
  -j, --jobs N        pages processed at once, 1 to 4096 (default: one per core
                      this process may use, within its cgroup's CPU quota)
  --max-memory SIZE   memory for all the pages in flight together: bytes, or
                      with K, M, G or T for powers of 1024 (2G, 500M); a page
                      waits for memory that others give back, and fails only
                      when it cannot fit alone (default: what the system, the
                      cgroup's limit and ulimit -v leave)
  -q, --quiet         no progress and no summary line; failures are still
                      reported

Input:
  --formats LIST      the formats decoded, by FreeImage's names (TIFF, PNG,
                      JPEG, J2K, JP2, BMP, PNM, GIF, WEBP, TARGA, ...) or all;
                      a file of another format fails (default: TIFF, PNG,
                      JPEG, JPEG 2000, BMP, PNM, GIF, WebP)
  --strict-input      take 8-bit pages only, as tovri_thres does, and fail
                      any other (default: every page kind is made 8-bit grey
                      by luma, as the README says)
  --accept-damaged    binarize a page whose decoder reports damaged or missing
                      data (a JPEG cut short), with a warning, instead of
                      failing it
  --decode-timeout S  seconds a page's decoder may take before the page fails
                      (default: 30 plus 2 per MiB of the file)
  --page-timeout S    seconds a page's whole work (reading, stages, writing,
                      scoring) may take, time waiting for memory not
                      counted; checked between those steps, a page over it
                      fails as a data failure (default: 60 plus 1 per
                      million pixels)
  --require-sandbox   refuse to run (status 2) when the decoders cannot
                      install their system-call filter; without it they run
                      unfiltered, with a warning
  --files-from FILE   also take the inputs named in FILE, one a line (empty
                      lines skipped), as if given one by one; - for standard
                      input; may be repeated
  --null              names in --files-from lists and --list-inputs' output
                      end with a NUL byte instead (any other byte may be in
                      a name)
  --input-root DIR    name every output by its input's path under DIR,
                      folders kept (taken lexically from the absolute path:
                      symbolic links are not resolved); an input outside
                      DIR fails
  --list-inputs       print the input files this command line would process,
                      sorted, each once, and exit; entries that fail are
                      reported and make the status 1
  --shard K/N         process only the files at positions i with i mod N = K
                      (0 <= K < N) of the sorted list: whole files, so the N
                      shards add up to the whole run, each page once
  --shard auto        K and N from a Slurm job array (SLURM_ARRAY_TASK_ID,
                      _MIN, _COUNT, _STEP) or a Kubernetes Indexed Job
                      (JOB_COMPLETION_INDEX, with --shard-count N)
  --shard-count N     the number of shards, for JOB_COMPLETION_INDEX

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

Parameter search (needs --ground-truth, writes no pages; the lists are the
grid of --fit-auto too):
  --tune              score every combination of the values below on the
                      pages; print the best by mean F-measure and how much
                      each parameter matters
)";

const char* const help_tail =
    R"(                      comma-separated values; --lower-bound and --upper-bound
                      stay fixed

  -h, --help          print this text and exit
  -V, --version       print the version line, tovri_batch )" TOVRI_VERSION R"(, and exit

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
may succeed); 2 a wrong command line; 128+N stopped by signal N (130 SIGINT,
143 SIGTERM, 129 SIGHUP).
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
    if (axis.info->option() == option.substr(5)) return &axis;
  return nullptr;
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
  std::vector<std::string> items;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = list.find(',', start);
    const std::string item = list.substr(start, comma == std::string::npos ? comma : comma - start);
    if (item.empty()) return "empty value in \"" + list + "\"";
    parameters read;
    region_length length;
    const std::string problem = is_region_size(*axis.info)
                                    ? read_region_size(*axis.info, item, read, length)
                                    : read_parameter_strict(*axis.info, item, read);
    if (!problem.empty()) return problem;
    // Each value is turned into pixels by one rule: all lengths or none.
    if (length.given() != (axis.lengths.size() == axis.values.size()) && !axis.values.empty())
      return "give every value in pixels or every value as a length, not both, in \"" + list + "\"";
    const double value = length.given() ? length.inches : axis.info->get(read);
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

// Every format FreeImage reads, by its name ("TIFF", "TARGA") or, where one
// name covers several, as a family ("PNM").
std::string read_formats(const std::string& list, std::set<FREE_IMAGE_FORMAT>& formats) {
  formats.clear();
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = list.find(',', start);
    std::string name = list.substr(start, comma == std::string::npos ? comma : comma - start);
    for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    bool known = false;
    for (int f = 0; f < FreeImage_GetFIFCount(); ++f) {
      const auto format = static_cast<FREE_IMAGE_FORMAT>(f);
      if (!FreeImage_FIFSupportsReading(format)) continue;
      const std::string own = FreeImage_GetFormatFromFIF(format);
      const bool pnm = own.size() >= 3 && own[0] == 'P' && own[2] == 'M' &&
                       (own[1] == 'B' || own[1] == 'G' || own[1] == 'P');
      if (name == "ALL" || name == own || (name == "PNM" && pnm) ||
          (name == "TGA" && format == FIF_TARGA) || (name == "TIF" && format == FIF_TIFF) ||
          (name == "JPG" && format == FIF_JPEG) ||
          (name == "JPEG2000" && (format == FIF_J2K || format == FIF_JP2))) {
        formats.insert(format);
        known = true;
      }
    }
    if (!known) return "unknown format \"" + name + "\"";
    if (comma == std::string::npos) return {};
    start = comma + 1;
  }
}

// A size: digits, then nothing (bytes) or K, M, G or T for powers of 1024.
// 0 when it is not one, or is too large to count.
std::uint64_t read_size(const std::string& text) {
  const std::size_t digits = std::min(text.find_first_not_of("0123456789"), text.size());
  const std::string suffix = text.substr(digits);
  const std::size_t unit = std::string("KMGT").find(suffix);
  std::int64_t value = 0;
  if (digits == 0 || suffix.size() > 1 || unit == std::string::npos ||
      read_integer_strict(std::string_view(text).substr(0, digits), 0, INT64_MAX, value) !=
          strict_number::ok)
    return 0;
  const int shift = suffix.empty() ? 0 : 10 * (static_cast<int>(unit) + 1);
  const auto bytes = static_cast<std::uint64_t>(value);
  return bytes > (UINT64_MAX >> shift) ? 0 : bytes << shift;
}

}  // namespace

std::set<FREE_IMAGE_FORMAT> archive_formats() {
  return {FIF_TIFF,   FIF_PNG, FIF_JPEG,   FIF_J2K, FIF_JP2,    FIF_BMP, FIF_PBM,
          FIF_PBMRAW, FIF_PGM, FIF_PGMRAW, FIF_PPM, FIF_PPMRAW, FIF_GIF, FIF_WEBP};
}

std::vector<tune_axis> default_grid() {
  std::vector<tune_axis> grid;
  for (const parameter_info& info : parameter_table) {
    if (!*info.search) continue;
    tune_axis axis{&info, {}, {}};
    read_list(info.search, axis);
    grid.push_back(axis);
  }
  return grid;
}

int worker_count(const batch_options& options) {
  return options.jobs > 0 ? options.jobs : usable_cores();
}

parameters batch_default_parameters() {
  parameters values = typical_parameters();
  values.region_size = 15;
  values.sensitivity = 0.6;
  values.q = 2.2;
  values.p1 = 0.9;
  values.p2 = 0.6;
  return values;
}

region_length batch_default_region() {
  region_length length;
  read_length("1.27mm", length);  // exactly 0.05 in: 15 pixels at 300 dpi, 30 at 600
  return length;
}

std::string batch_help() {
  std::string text = help_head;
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
  text += help_lengths;
  text += help_middle;
  for (const tune_axis& axis : default_grid())
    text += pad("  --tune-" + axis.info->option() + " LIST", 28) + "default " + axis.info->search +
            "\n";
  return text + help_tail;
}

std::string batch_version() { return "tovri_batch " TOVRI_VERSION "\n"; }

namespace {

// An integer option of the tool's own, from `least` to `most`, read strictly;
// empty on success, else the line that says what is wrong.
std::string read_whole_option(const std::string& name, const std::string& text, int least, int most,
                              int& value) {
  const std::string rule = "--" + name + " must be an integer from " + std::to_string(least) +
                           " to " + std::to_string(most);
  std::int64_t read = 0;
  switch (read_integer_strict(text, least, most, read)) {
    case strict_number::ok: value = static_cast<int>(read); return {};
    case strict_number::not_a_number: return "--" + name + ": " + not_a_number(text, true, rule);
    case strict_number::out_of_range: break;
  }
  return rule + ", not \"" + text + "\"";
}

}  // namespace

std::string parse_options(int argc, char* const* argv, batch_options& options) {
  // A group of short options grows the list by its rest, read next.
  std::vector<std::string> args(argv + 1, argv + argc);
  std::vector<std::string> positional;
  std::vector<std::string> given;  // options seen, for the combinations checked below
  std::uint64_t shard_count = 0;   // --shard-count, for --shard auto
  bool shard_auto = false;
  bool options_end = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string arg = args[i];
    if (options_end || arg.size() < 2 || arg[0] != '-') {
      positional.push_back(arg);
      continue;
    }
    if (arg == "--") {
      options_end = true;
      continue;
    }
    // Short options as getopt reads them: -j 4 or -j4, and -qj4 as -q -j4.
    if (arg[1] != '-') {
      const std::string rest = arg.substr(2);
      const char* const flag = arg[1] == 'q'   ? "--quiet"
                               : arg[1] == 'h' ? "--help"
                               : arg[1] == 'V' ? "--version"
                                               : nullptr;
      if (arg[1] == 'j') {
        arg = rest.empty() ? "--jobs" : "--jobs=" + rest;
      } else if (flag) {
        arg = flag;
        if (!rest.empty())
          args.insert(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, "-" + rest);
      } else {
        return "unknown option \"" + arg + "\"";
      }
    }
    std::string name = arg.substr(2), value;
    bool has_value = false;
    if (const std::size_t equals = name.find('='); equals != std::string::npos) {
      value = name.substr(equals + 1);
      name.resize(equals);
      has_value = true;
    }
    std::replace(name.begin(), name.end(), '_', '-');
    given.push_back(name);

    const parameter_info* parameter = parameter_named(name);
    tune_axis* axis = axis_named(options.grid, name);
    const bool takes_value = parameter || axis || name == "jobs" || name == "ground-truth" ||
                             name == "report" || name == "formats" || name == "decode-timeout" ||
                             name == "page-timeout" ||
                             name == "max-memory" || name == "log" || name == "files-from" ||
                             name == "input-root" || name == "shard" || name == "shard-count" ||
                             name == "assume-dpi" || name == "format" || name == "auto-model";
    if (takes_value && !has_value) {
      if (i + 1 >= args.size()) return "--" + name + " needs a value";
      value = args[++i];
    } else if (!takes_value && has_value) {
      return "--" + name + " takes no value";
    }

    if (parameter) options.given_parameters.push_back(parameter->name);
    if (parameter && is_region_size(*parameter)) {
      const std::string problem =
          read_region_size(*parameter, value, options.values, options.region);
      if (!problem.empty()) return "--" + name + ": " + problem;
    } else if (parameter) {
      const std::string problem = read_parameter_strict(*parameter, value, options.values);
      if (!problem.empty()) return "--" + name + ": " + problem;
    } else if (axis) {
      const std::string problem = read_list(value, *axis);
      if (!problem.empty()) return "--" + name + ": " + problem;
    } else if (name == "jobs" || name == "assume-dpi") {
      const std::string problem =
          name == "jobs" ? read_whole_option(name, value, 1, 4096, options.jobs)
                         : read_whole_option(name, value, 1, 100000, options.assume_dpi);
      if (!problem.empty()) return problem;
    } else if (name == "max-memory") {
      options.max_memory = read_size(value);
      if (options.max_memory == 0)
        return "--max-memory must be a size above 0 in bytes, or with K, M, G or T (powers of "
               "1024), not \"" +
               value + "\"";
    } else if (name == "formats") {
      const std::string problem = read_formats(value, options.formats);
      if (!problem.empty()) return "--formats: " + problem;
    } else if (name == "decode-timeout" || name == "page-timeout") {
      const std::string rule =
          "--" + name + " must be a number of seconds above 0 and at most 1000000";
      double seconds = 0;
      const strict_number read = read_real_strict(value, seconds);
      if (read == strict_number::not_a_number)
        return "--" + name + ": " + not_a_number(value, false, rule);
      if (read != strict_number::ok || !(seconds > 0) || seconds > 1e6)
        return rule + ", not \"" + value + "\"";
      (name == "decode-timeout" ? options.decode_timeout : options.page_timeout) = seconds;
    } else if (name == "ground-truth" || name == "report" || name == "log") {
      if (value.empty()) return "--" + name + " needs a non-empty value";
      (name == "report" ? options.report
       : name == "log"  ? options.log
                        : options.ground_truth) = value;
    } else if (name == "files-from" || name == "input-root") {
      if (value.empty()) return "--" + name + " needs a non-empty value";
      if (name == "files-from")
        options.files_from.push_back(value);
      else
        options.input_root = value;
    } else if (name == "shard") {
      shard_auto = value == "auto";
      if (!shard_auto) {
        const std::string problem = read_shard(value, options.shard);
        if (!problem.empty()) return problem;
      }
    } else if (name == "shard-count") {
      shard_spec read;  // "0/N" reads exactly when N is a whole number from 1
      if (!read_shard("0/" + value, read).empty())
        return "--shard-count must be a whole number from 1, not \"" + value + "\"";
      shard_count = read.count;
    } else if (name == "list-inputs") {
      options.list_inputs = true;
    } else if (name == "null") {
      options.null = true;
    } else if (name == "format") {
      if (value == "tif" || value == "tiff")
        options.format = FIF_TIFF;
      else if (value == "png")
        options.format = FIF_PNG;
      else
        return "--format must be tif or png, not \"" + value + "\"";
    } else if (name == "multipage") {
      options.multipage = true;
    } else if (name == "keep-intermediate") {
      options.keep_intermediate = true;
    } else if (name == "overwrite") {
      options.overwrite = true;
    } else if (name == "skip-existing") {
      options.skip_existing = true;
    } else if (name == "quiet") {
      options.quiet = true;
    } else if (name == "strict-input") {
      options.strict_input = true;
    } else if (name == "accept-damaged") {
      options.accept_damaged = true;
    } else if (name == "require-sandbox") {
      options.require_sandbox = true;
    } else if (name == "tune") {
      options.tune = true;
    } else if (name == "auto") {
      options.automatic = true;
    } else if (name == "fit-auto") {
      options.fit_auto = true;
    } else if (name == "auto-model") {
      if (value.empty()) return "--auto-model needs a non-empty value";
      options.auto_model = value;
    } else if (name == "help") {
      options.help = true;
      return {};
    } else if (name == "version") {
      options.version = true;
      return {};
    } else {
      return "unknown option \"" + arg + "\"";
    }
  }

  auto was_given = [&](const std::string& name) {
    return std::find(given.begin(), given.end(), name) != given.end();
  };
  if (shard_auto) {
    const std::string problem = shard_from_environment(
        [](const char* variable) { return std::getenv(variable); }, shard_count, options.shard);
    if (!problem.empty()) return "--shard auto: " + problem;
  } else if (was_given("shard-count")) {
    return "--shard-count needs --shard auto";
  }
  if (options.null && !options.list_inputs && options.files_from.empty())
    return "--null needs --files-from or --list-inputs";
  if (options.tune && options.fit_auto) return "--tune and --fit-auto cannot both be given";
  if (options.fit_auto && options.automatic) return "--auto is not used with --fit-auto";
  if (options.tune && (options.automatic || !options.auto_model.empty()))
    return "--auto is not used with --tune";
  if (options.fit_auto) {
    if (options.auto_model.empty()) return "--fit-auto needs --auto-model FILE to write";
    if (!options.report.empty()) return "--report is not used with --fit-auto";
    // Lengths, so that pages of several resolutions share one grid.
    if (!was_given("tune-region-size") && !was_given("region-size"))
      for (tune_axis& axis : options.grid)
        if (is_region_size(*axis.info)) read_list(fit_region_lengths, axis);
  } else if (!options.auto_model.empty()) {
    options.automatic = true;
  }
  if (options.tune || options.fit_auto) {
    const std::string mode = options.tune ? "--tune" : "--fit-auto";
    if (options.ground_truth.empty()) return mode + " needs --ground-truth";
    // A search scores every setting on every page: shards of it would not add up.
    if (was_given("shard")) return "--shard is not used with " + mode;
    for (const char* name : {"keep-intermediate", "overwrite", "skip-existing", "log", "max-memory",
                             "format", "multipage"})
      // --tune's --overwrite is its report's.
      if (was_given(name) && !(options.tune && std::string(name) == "overwrite"))
        return std::string("--") + name + " is not used with " + mode;
    // A region size given alone is the search's only one: a length given
    // for a sample of several resolutions is searched as that length.
    for (tune_axis& axis : options.grid)
      if (is_region_size(*axis.info) && was_given("region-size") &&
          !was_given("tune-region-size")) {
        axis.values = {options.region.given() ? options.region.inches
                                              : static_cast<double>(options.values.region_size)};
        axis.lengths.clear();
        if (options.region.given()) axis.lengths = {options.region};
      }
    options.inputs = positional;
  } else {
    for (const tune_axis& axis : options.grid)
      if (was_given("tune-" + axis.info->option()))
        return "--tune-" + axis.info->option() + " needs --tune or --fit-auto";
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
    if (!positional.empty()) {
      options.output = positional.front();
      options.inputs.assign(positional.begin() + 1, positional.end());
    }
    if (options.output.empty()) return "an output directory and at least one input are needed";
  }
  if (options.inputs.empty() && options.files_from.empty())
    return "no input files or directories given";
  return {};
}
