/*
 * Describes the command line as one table, in the order of the help text. An option row carries
 * its name, its help and either a pointer to the bool it turns on or a setter that reads its value
 * into the parse state; a setter returns an empty string on success and otherwise the line to
 * report. Small builders fill the rows, and chained calls add a short letter, fixed words or
 * refusals. Two rows stand for whole families of options, the stage parameters and the --tune
 * lists, which `option_names` expands from their own tables.
 */
#include "option_table.h"

#include "inputs.h"

#include <algorithm>
#include <cctype>

namespace {

// An integer option of the tool's own, from `least` to `most`, read strictly;
// empty on success, else the line that says what is wrong.
std::string read_whole_option(const std::string& name, const std::string& text, int least, int most,
                              int& value) {
  // Built before the reading because both kinds of failure quote it. For --jobs 0 the line is:
  // --jobs must be an integer from 1 to 4096, not "0".
  const std::string rule = "--" + name + " must be an integer from " + std::to_string(least) +
                           " to " + std::to_string(most);
  std::int64_t read = 0;
  // `value` is written on success alone, so a refused text leaves the earlier setting. The cast to
  // int loses nothing, as the reader has held the number between two ints.
  switch (read_integer_strict(text, least, most, read)) {
    case strict_number::ok: value = static_cast<int>(read); return {};
    case strict_number::not_a_number: return "--" + name + ": " + not_a_number(text, true, rule);
    // Leaves the switch for the return below it, which quotes the text beside the rule.
    case strict_number::out_of_range: break;
  }
  return rule + ", not \"" + text + "\"";
}

// Seconds above 0 and at most 1000000, read strictly.
std::string read_seconds(const std::string& name, const std::string& text, double& value) {
  // The limits stand in this text and again in the test below; change them together.
  const std::string rule = "--" + name + " must be a number of seconds above 0 and at most 1000000";
  double seconds = 0;
  const strict_number read = read_real_strict(text, seconds);
  if (read == strict_number::not_a_number)
    return "--" + name + ": " + not_a_number(text, false, rule);
  // Written as `!(seconds > 0)` so that a NaN, for which every comparison is false, is refused as
  // well. 0.5 and 1000000 pass; 0 and 1000001 do not.
  if (read != strict_number::ok || !(seconds > 0) || seconds > 1e6)
    return rule + ", not \"" + text + "\"";
  value = seconds;
  return {};
}

// Every format FreeImage reads, by its name ("TIFF", "TARGA") or, where one
// name covers several, as a family ("PNM").
std::string read_formats(const std::string& list, std::set<FREE_IMAGE_FORMAT>& formats) {
  // The list replaces the set, so the defaults go and the last --formats wins. On an unknown name
  // the set is left with the formats found up to there.
  formats.clear();
  std::size_t start = 0;
  while (true) {
    // Walks the list comma by comma: "tiff,png" gives "tiff" with the comma at 4, then starts at 5
    // and takes the rest. An empty name, as after a trailing comma, is looked up like any other
    // and refused as unknown.
    const std::size_t comma = list.find(',', start);
    std::string name = list.substr(start, comma == std::string::npos ? comma : comma - start);
    // The cast is needed because `toupper` is undefined for negative values, which a plain `char`
    // above 127 may be.
    for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    bool known = false;
    // Does not stop at the first match, since one name may stand for several formats: ALL, PNM and
    // JPEG2000 do.
    for (int f = 0; f < FreeImage_GetFIFCount(); ++f) {
      const auto format = static_cast<FREE_IMAGE_FORMAT>(f);
      // A format FreeImage can write but not read is passed over, so naming it gives "unknown
      // format".
      if (!FreeImage_FIFSupportsReading(format)) continue;
      const std::string own = FreeImage_GetFormatFromFIF(format);
      // Looks at the first three letters alone, so PBM, PGM and PPM match along with longer names
      // that begin so, such as PBMRAW. PFM does not: its second letter is none of the three.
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
    // The name is quoted in capitals, as it was compared.
    if (!known) return "unknown format \"" + name + "\"";
    if (comma == std::string::npos) return {};
    start = comma + 1;
  }
}

// A size: digits, then nothing (bytes) or K, M, G or T for powers of 1024.
// 0 when it is not one, or is too large to count.
std::uint64_t read_size(const std::string& text) {
  // When every character is a digit the search gives npos, and the minimum turns that into the
  // length of the text, leaving an empty suffix.
  const std::size_t digits = std::min(text.find_first_not_of("0123456789"), text.size());
  const std::string suffix = text.substr(digits);
  // The place of the letter gives the power: K 0, M 1, G 2, T 3. An empty suffix is also found at
  // 0, so it is told from K by its length further down. Small letters are not found, and the
  // length test refuses "KM", which would be.
  const std::size_t unit = std::string("KMGT").find(suffix);
  std::int64_t value = 0;
  if (digits == 0 || suffix.size() > 1 || unit == std::string::npos ||
      read_integer_strict(std::string_view(text).substr(0, digits), 0, INT64_MAX, value) !=
          strict_number::ok)
    return 0;
  // For "2G" the unit is 2 and the shift 30, so the size is 2147483648; for "500" the shift is 0.
  const int shift = suffix.empty() ? 0 : 10 * (static_cast<int>(unit) + 1);
  const auto bytes = static_cast<std::uint64_t>(value);
  // Tested before shifting, since bits pushed off the top would be lost without notice. With T the
  // largest count is 16777215; "16777216T" would be 2^64 and gives 0.
  return bytes > (UINT64_MAX >> shift) ? 0 : bytes << shift;
}

// The rows, built by what they are and refined by what is particular to them.
struct row : option_row {
  // Each of these refining calls changes a copy and returns it, so they chain in any order and
  // work in constant expressions. `row` adds no fields of its own, so nothing is lost when one is
  // stored as an `option_row` in the table.
  constexpr row with_short(char letter) const {
    row r = *this;
    r.short_name = letter;
    return r;
  }
  constexpr row offering(const char* fixed_words) const {
    // `words` holds the choices in one string, separated by spaces. The pointer is kept, not the
    // text, so it must be a literal or live as long as the table.
    row r = *this;
    r.words = fixed_words;
    return r;
  }
  // Refused with the searches `modes`; the refusals are checked in `order`.
  constexpr row refused(unsigned modes, int order) const {
    // The numbers in use run from 1 to 13 without repeats and do not follow the table: --shard,
    // far down, has 1. A new refused option needs a number of its own, and the number it gets
    // decides which refusal a user sees first when several apply.
    row r = *this;
    r.search_refused = modes;
    r.refusal_order = order;
    return r;
  }
  constexpr row alone() const {
    // Marks an option that is an answer in itself; --help and --version carry it.
    row r = *this;
    r.answers_alone = true;
    return r;
  }
};

// A flag has a member to turn on and no setter, and its value name is null because it takes none.
constexpr row flag(help_category category, const char* name, bool batch_options::*member,
                   const char* help) {
  // The values are matched to the fields of `option_row` by position, here and in the three
  // builders below, so a field added or moved there must be followed in all four. Fields not
  // listed, such as the refusals, keep their defaults until a chained call sets them.
  return {{row_role::option, category, name, 0, nullptr, value_kind::none, nullptr, help, member,
           nullptr}};
}

// The reverse of `flag`: a setter and no member. `value` is the placeholder the help shows, such
// as "N" or "FILE", and `kind` says what sort of thing is expected.
constexpr row valued(help_category category, const char* name, const char* value, value_kind kind,
                     option_setter set, const char* help) {
  return {{row_role::option, category, name, 0, value, kind, nullptr, help, nullptr, set}};
}

// A further help entry for an option that is defined elsewhere, used where one option takes two
// forms, as --shard does with K/N and auto. It has neither member nor setter, so it cannot be
// parsed by itself.
constexpr row more_help(help_category category, const char* name, const char* value,
                        const char* help) {
  return {{row_role::more_help, category, name, 0, value, value_kind::none, nullptr, help, nullptr,
           nullptr}};
}

// A placeholder with an empty name for options that come from another table. Its role tells which
// table, and adding a stage parameter or a search axis there needs no new row here.
constexpr row joined(row_role role, help_category category, const char* help) {
  return {{role, category, "", 0, nullptr, value_kind::number, nullptr, help, nullptr, nullptr}};
}

// Short names that keep the rows below readable. Being in the unnamed namespace, common words such
// as `page` and `input` stay private to this source file.
constexpr help_category stage = help_category::stage, page = help_category::page,
                        output = help_category::output, input = help_category::input,
                        scoring = help_category::scoring, search = help_category::search,
                        general = help_category::general;
constexpr value_kind file = value_kind::file, directory = value_kind::directory,
                     number = value_kind::number, words = value_kind::words;
using state = parse_state;
using text = const std::string&;

}  // namespace

// In the order of --help.
const std::array<option_row, 43> option_table = {
    joined(row_role::stage_parameters, stage, ""),
    more_help(stage, "region-size", "L",
              "or a length: a number and mm, cm or in (2.6mm: 31 pixels\n"
              "at 300 dpi, 61 at 600), made into each page's pixels by\n"
              "its horizontal resolution"),
    valued(
        stage, "assume-dpi", "N", number,
        [](text value, state& s) {
          // Takes 1 and 100000, refuses 0 and 100001. The same bounds and the default are spelled
          // out in the help text, which has to be changed along with them.
          return read_whole_option("assume-dpi", value, 1, 100000, s.options.assume_dpi);
        },
        "the resolution of a page with none, or one below 100 or\n"
        "above 4800 dpi (72 and 96 are placeholders that many\n"
        "scanners write), 1 to 100000 (300)"),
    valued(
        stage, "despeckle", "A[,D]", words,
        [](text value, state& s) { return read_speck_filter(value, s.options.despeckle); },
        "after the stages, remove each ink speck (8-connected) of\n"
        "at most A pixels unless larger ink lies within D lines\n"
        "above or below it and 2.5 D columns beside it, as for\n"
        "the dot of an i, an accent or a period, or it is as dark\n"
        "as the page's strokes, compact and above A/8 pixels (a\n"
        "period far from a letter), or as dark, above A/32 pixels\n"
        "and within that reach of one so kept; A an area (mm2,\n"
        "cm2 or in2) or pixels, D a length (mm, cm or in) or\n"
        "pixels, each made into the page's pixels as a\n"
        "--region-size length is; or off (0.35mm2,0.5mm)")
        .offering("off"),

    flag(page, "auto", &batch_options::automatic,
         "choose the parameters of each page from measures of it\n"
         "(ink contrast, stroke width, noise, background, ink\n"
         "share, resolution) with a model; those given above stay\n"
         "fixed. It does not beat the defaults yet: the built-in\n"
         "model gives every page the defaults, and --auto adds\n"
         "the measures (in the log), their warnings and flags. A\n"
         "page that cannot be measured (a blank one), or unlike\n"
         "the model's training pages, gets the defaults and a\n"
         "warning"),
    valued(
        page, "auto-model", "FILE", file,
        [](text value, state& s) {
          // Stores the name and nothing more: the model is not opened here, and `automatic` is not
          // touched by this setter.
          s.options.auto_model = value;
          return std::string();
        },
        "the model --auto uses (default: the built-in one, the\n"
        "project's data/auto_model.txt); implies --auto. A\n"
        "regular file of at most 1 MiB"),
    valued(
        page, "polarity", "P", words,
        [](text value, state& s) {
          // The words are compared exactly, in small letters. They appear three more times, in the
          // message, the help and the `offering` list, and a new one has to be added to each.
          if (value == "dark-ink")
            s.options.polarity = ink_polarity::dark_ink;
          else if (value == "light-ink")
            s.options.polarity = ink_polarity::light_ink;
          else if (value == "auto")
            s.options.polarity = ink_polarity::automatic;
          else
            return "--polarity must be dark-ink, light-ink or auto, not \"" + value + "\"";
          return std::string();
        },
        "dark-ink (the default), light-ink: every page is\n"
        "inverted before the stages, or auto: a page that looks\n"
        "negative (light ink on a dark ground) is inverted, and\n"
        "its line and log record say so")
        .offering("dark-ink light-ink auto")
        .refused(with_search, 11),
    flag(page, "fit-auto", &batch_options::fit_auto,
         "with --ground-truth DIR and --auto-model FILE: find each\n"
         "page's best setting over the search grid below (region\n"
         "sizes as lengths, 0.93mm to 5.16mm, unless\n"
         "--tune-region-size is given), measure the pages, and\n"
         "write the model that scores best in leave-one-out"),
    valued(
        page, "auto-kind", "KIND", words,
        [](text value, state& s) {
          if (value != "tree" && value != "linear")
            return "--auto-kind must be tree or linear, not \"" + value + "\"";
          // Assigned from the comparison rather than just turned on, so a later "tree" undoes an
          // earlier "linear".
          s.options.fit_linear = value == "linear";
          return std::string();
        },
        "with --fit-auto: the model to fit, tree (the default)\n"
        "or linear: each setting's FM gain over the defaults as a\n"
        "linear function of the measures")
        .offering("tree linear"),
    valued(
        page, "overrides", "FILE", file,
        [](text value, state& s) {
          // A second --overrides replaces the first, as with the other options that store one
          // name; --files-from is the one that adds up.
          s.options.overrides = value;
          return std::string();
        },
        "a CSV of pages that take other options: rows of input,\n"
        "page, options (the seven stage parameters, --auto and\n"
        "--polarity) as in docs/batch.md; an unknown input,\n"
        "option or value is refused before any work, status 2")
        .refused(with_search, 12),

    valued(
        output, "output", "DIR", directory,
        [](text value, state& s) {
          // Sets the same field that the help calls OUTPUT_DIR. Whether the first operand is then
          // an input cannot be decided here, as this setter sees its own value alone.
          s.options.output = value;
          return std::string();
        },
        "the output folder (OUTPUT_DIR), given as an option: the\n"
        "inputs may then come first (tovri_batch scans/ -o out/),\n"
        "and every operand is an INPUT")
        .with_short('o')
        .refused(with_search, 9),
    flag(output, "allow-images", &batch_options::allow_images,
         "take an OUTPUT_DIR that already holds images tovri_batch\n"
         "did not write (it knows its own outputs by the tool's\n"
         "name they carry); without it such a folder is refused\n"
         "before any work, status 2: the inputs and the output\n"
         "were most likely swapped")
        .refused(with_search, 10),
    valued(
        output, "format", "FORMAT", words,
        [](text value, state& s) {
          // "tiff" is taken as well, though `offering` lists "tif" and "png". Unlike the names of
          // --formats these are not put in capitals first, so "PNG" is refused.
          if (value == "tif" || value == "tiff")
            s.options.format = FIF_TIFF;
          else if (value == "png")
            s.options.format = FIF_PNG;
          else
            return "--format must be tif or png, not \"" + value + "\"";
          return std::string();
        },
        "tif (1-bit CCITT G4 TIFF, the default) or png (1-bit\n"
        "PNG); the resolution is kept either way")
        .offering("tif png")
        .refused(with_search, 7),
    flag(output, "multipage", &batch_options::multipage,
         "a multi-page TIFF gives one multi-page G4 TIFF,\n"
         "<name>.tif, its pages in order, written once its last\n"
         "page is done (and not at all when one of them fails);\n"
         "until then the pages done are kept in\n"
         ".<name>.tif.partial/, and a rerun with --skip-existing\n"
         "does only the others; not with --format png or\n"
         "--keep-intermediate")
        .refused(with_search, 8),
    flag(output, "keep-intermediate", &batch_options::keep_intermediate,
         "also write the rough mask (<name>.rough.tif) and the\n"
         "background surface (<name>.background.tif), in the\n"
         "--format")
        .refused(with_search, 2),
    // --tune's --overwrite is its report's.
    flag(output, "overwrite", &batch_options::overwrite,
         "replace existing outputs and the --report (with --tune\n"
         "too); without it, a page whose output exists fails and\n"
         "its files are left alone, and an existing --report is\n"
         "refused before any work (a resumed run replaces the\n"
         "report of the run it resumes)")
        .refused(with_fit_auto, 3),
    flag(output, "skip-existing", &batch_options::skip_existing,
         "resume: a page whose outputs all exist is skipped, not\n"
         "failed (and scored from them with --ground-truth); one\n"
         "with only some writes the others")
        .refused(with_search, 4),
    valued(
        output, "log", "FILE", file,
        [](text value, state& s) {
          // Stored as given; nothing is opened while the command line is being read, so a later
          // error in it leaves no log behind from this step.
          s.options.log = value;
          return std::string();
        },
        "append one JSON line per page as it ends (input, page,\n"
        "output, status, reason, error_class, seconds, size,\n"
        "resolution, conversion, parameters, flags, measures,\n"
        "version)")
        .refused(with_search, 5),
    valued(
        output, "review", "DIR", directory,
        [](text value, state& s) {
          // The rules in the help about where DIR may lie need the output and the inputs, which
          // may come later on the command line, so they are not tested here.
          s.options.review = value;
          return std::string();
        },
        "write a static HTML review of the run into DIR\n"
        "(open DIR/index.html): each page and its result as\n"
        "thumbnails, flagged pages first, a spot-check sample,\n"
        "a table per folder; not the output folder, nor inside\n"
        "an input folder")
        .refused(with_search, 13),
    valued(
        output, "jobs", "N", number,
        [](text value, state& s) {
          // The range is that of the help text, and 0 is refused rather than taken to mean the
          // default, which is had by leaving the option out.
          return read_whole_option("jobs", value, 1, 4096, s.options.jobs);
        },
        "pages processed at once, 1 to 4096 (default: one per core\n"
        "this process may use, within its cgroup's CPU quota)")
        .with_short('j'),
    valued(
        output, "max-memory", "SIZE", number,
        [](text value, state& s) {
          // 2G gives 2147483648 and 500M gives 524288000.
          s.options.max_memory = read_size(value);
          // `read_size` gives 0 for a text that is no size, for one too large to count and for a
          // plain 0, so a single message has to cover all three.
          if (s.options.max_memory == 0)
            return "--max-memory must be a size above 0 in bytes, or with K, M, G or T (powers "
                   "of 1024), not \"" +
                   value + "\"";
          return std::string();
        },
        "memory for all the pages in flight together: bytes, or\n"
        "with K, M, G or T for powers of 1024 (2G, 500M); a page\n"
        "waits for memory that others give back, and fails only\n"
        "when it cannot fit alone (default: what the system, the\n"
        "cgroup's limit and ulimit -v leave)")
        .refused(with_search, 6),
    flag(output, "quiet", &batch_options::quiet,
         "no progress and no summary line; failures are still\n"
         "reported")
        .with_short('q'),

    valued(
        input, "formats", "LIST", number,
        [](text value, state& s) {
          // The reason comes back without the option's name, which is put in front here:
          // --formats: unknown format "FOO". An empty reason is passed on unchanged, because any
          // text at all would count as a failure.
          const std::string problem = read_formats(value, s.options.formats);
          return problem.empty() ? problem : "--formats: " + problem;
        },
        "the formats decoded, by FreeImage's names (TIFF, PNG,\n"
        "JPEG, J2K, JP2, BMP, PNM, GIF, WEBP, TARGA, ...) or all;\n"
        "a file of another format fails (default: TIFF, PNG,\n"
        "JPEG, JPEG 2000, BMP, PNM, GIF, WebP)"),
    flag(input, "strict-input", &batch_options::strict_input,
         "take 8-bit pages only, as tovri_thres does, and fail\n"
         "any other (default: every page kind is made 8-bit grey\n"
         "by luma, as the manual says)"),
    flag(input, "ignore-orientation", &batch_options::ignore_orientation,
         "keep a page's pixels as stored, not turned upright by\n"
         "its orientation tag (EXIF, TIFF); the log still names\n"
         "the tag"),
    flag(input, "accept-damaged", &batch_options::accept_damaged,
         "binarize a page whose decoder reports damaged or missing\n"
         "data (a JPEG cut short), with a warning, instead of\n"
         "failing it"),
    valued(
        input, "decode-timeout", "S", number,
        [](text value, state& s) {
          // Fractions are taken: "0.5" is half a second. Since 0 is refused, it cannot be used to
          // turn the limit off.
          return read_seconds("decode-timeout", value, s.options.decode_timeout);
        },
        "seconds a page's decoder may take before the page fails\n"
        "(default: 30 plus 2 per MiB of the file)"),
    valued(
        input, "page-timeout", "S", number,
        [](text value, state& s) {
          // Shares its reader and limits with --decode-timeout, but is kept in a field of its own;
          // the setters do not compare the two.
          return read_seconds("page-timeout", value, s.options.page_timeout);
        },
        "seconds a page's whole work (reading, stages, writing,\n"
        "scoring) may take, time waiting for memory not\n"
        "counted; checked between those steps, a page over it\n"
        "fails as a data failure (default: 60 plus 1 per\n"
        "million pixels)"),
    flag(input, "require-sandbox", &batch_options::require_sandbox,
         "refuse to run (status 2) when the decoders cannot\n"
         "install their system-call filter; without it they run\n"
         "unfiltered, with a warning"),
    valued(
        input, "files-from", "FILE", file,
        [](text value, state& s) {
          // Added to the end, so each use of the option counts and the lists stay in the order
          // given. "-" is stored like any other name.
          s.options.files_from.push_back(value);
          return std::string();
        },
        "also take the inputs named in FILE, one a line (empty\n"
        "lines skipped), as if given one by one; - for standard\n"
        "input; may be repeated"),
    flag(input, "null", &batch_options::null,
         "names in --files-from lists and --list-inputs' output\n"
         "end with a NUL byte instead (any other byte may be in\n"
         "a name)"),
    valued(
        input, "input-root", "DIR", directory,
        [](text value, state& s) {
          // Kept as written, relative or not; the absolute path that the help speaks of is not
          // made at this point.
          s.options.input_root = value;
          return std::string();
        },
        "name every output by its input's path under DIR,\n"
        "folders kept (taken lexically from the absolute path:\n"
        "symbolic links are not resolved); an input outside\n"
        "DIR fails"),
    flag(input, "list-inputs", &batch_options::list_inputs,
         "print the input files this command line would process,\n"
         "sorted, each once, and exit; entries that fail are\n"
         "reported and make the status 1"),
    // A search scores every setting on every page: shards of it would not add up.
    valued(
        input, "shard", "K/N", words,
        [](text value, state& s) {
          // `auto` is just noted, because the --shard-count it may need can come later on the
          // command line. Setting the mark from the comparison lets the last --shard win: "auto"
          // followed by "0/4" clears it again.
          s.shard_auto = value == "auto";
          // With auto `options.shard` is left as it was. Otherwise `read_shard` does the checking:
          // "2/8" is taken, "8/8" is refused since K must be below N.
          return s.shard_auto ? std::string() : read_shard(value, s.options.shard);
        },
        "process only the files at positions i with i mod N = K\n"
        "(0 <= K < N) of the sorted list: whole files, so the N\n"
        "shards add up to the whole run, each page once")
        .offering("auto")
        .refused(with_search, 1),
    more_help(input, "shard", "auto",
              "K and N from a Slurm job array (SLURM_ARRAY_TASK_ID,\n"
              "_MIN, _COUNT, _STEP) or a Kubernetes Indexed Job\n"
              "(JOB_COMPLETION_INDEX, with --shard-count N)"),
    valued(
        input, "shard-count", "N", number,
        [](text value, state& s) {
          shard_spec read;  // "0/N" reads exactly when N is a whole number from 1
          // Borrows the rules of --shard: "4" is read as "0/4" and gives a count of 4, "0" becomes
          // "0/0" and fails because K is not below N, and "2/3" becomes "0/2/3", which is no whole
          // number after the slash. The reason `read_shard` gives is dropped, as it would speak of
          // a K the user never wrote.
          if (!read_shard("0/" + value, read).empty())
            return "--shard-count must be a whole number from 1, not \"" + value + "\"";
          // Goes into the parse state beside `shard_auto`, not into the options, because it is one
          // part of a shard and not a whole one.
          s.shard_count = read.count;
          return std::string();
        },
        "the number of shards, for JOB_COMPLETION_INDEX"),
    valued(
        input, "sample", "N[@SEED]", number,
        [](text value, state& s) { return read_sample(value, s.options.sample); },
        "take only N files of the sorted list, drawn by a hash of\n"
        "each path with SEED (default 1): the same list and seed\n"
        "give the same files; whole files, drawn before --shard\n"
        "shares them out"),

    valued(
        scoring, "ground-truth", "DIR", directory,
        [](text value, state& s) {
          // Has no refusal, unlike most options that write page results: --fit-auto takes the
          // folder too, as its help says.
          s.options.ground_truth = value;
          return std::string();
        },
        "compare each page with DIR/<same relative name> with\n"
        "suffix _gt, -gt, .gt or none and an image extension\n"
        "(black = ink, anything else = paper; the size must\n"
        "match); prints the mean F-measure, pseudo F-measure,\n"
        "PSNR and DRD. In a searched directory, files named\n"
        "*_gt.* are then ground truth, not pages."),
    valued(
        scoring, "report", "FILE", file,
        [](text value, state& s) {
          // Stays open to the searches for the same reason: --tune and --fit-auto write their own
          // kinds of rows to it, while --log is refused with them.
          s.options.report = value;
          return std::string();
        },
        "CSV: one row per page (path, page, width, height, fm,\n"
        "fps, psnr, drd, seconds, error, flags) and a mean row;\n"
        "with --tune, one row of means per grid point; with\n"
        "--fit-auto, one per page and point, with its measures"),

    flag(search, "tune", &batch_options::tune,
         "score every combination of the values below on the\n"
         "pages; print the best by mean F-measure and how much\n"
         "each parameter matters"),
    joined(row_role::tune_lists, search,
           "comma-separated values; --lower-bound and --upper-bound\n"
           "stay fixed. The speck filter's sizes are searched as\n"
           "--despeckle takes them, \"off\" for none; --despeckle\n"
           "alone makes them its own"),

    flag(general, "help", &batch_options::help, "print this text and exit").with_short('h').alone(),
    flag(general, "version", &batch_options::version,
         "print the version, tovri_batch " TOVRI_VERSION ", and the\n"
         "FreeImage and libtiff versions it runs with, and exit")
        .with_short('V')
        .alone(),
};

// Lists each option that can be typed, in the order of the table, with the two placeholder rows
// replaced by the names they stand for. Names come without the leading dashes.
std::vector<option_name> option_names() {
  std::vector<option_name> names;
  for (const option_row& row : option_table) {
    // A `more_help` row matches none of the three branches and is passed over; otherwise "shard"
    // would be listed twice. A new role has to be given a branch here if its options are to
    // appear, since nothing reports one that is not handled.
    if (row.role == row_role::option)
      names.push_back({row.name, row.short_name, row.kind, row.words});
    else if (row.role == row_role::stage_parameters)
      for (const parameter_info& info : parameter_table)
        names.push_back({info.option(), 0, value_kind::number, nullptr});
    else if (row.role == row_role::tune_lists)
      for (const tune_axis& axis : default_grid())
        names.push_back({"tune-" + axis.option(), 0, value_kind::number, nullptr});
  }
  // The generated names have no short letter and no fixed words, and count as numbers. Those of
  // the search get "tune-" in front, so an axis whose option is "region-size" is listed as
  // "tune-region-size".
  return names;
}
