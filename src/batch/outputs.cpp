/*
 * Decides which files each page writes, refuses clashing names before any work starts, and later
 * saves the images. Planning walks the pages in path order through one map from normalised name to
 * owner, so the first claimant of a name keeps it and a later page is refused. The input files,
 * known by device and inode, are checked both when planning and just before writing, since the
 * disk may change in between. The order of output names, result first, is shared by planning and
 * saving. Failures travel as returned values that callers test.
 */
#include "outputs.h"

#include "atomic_file.h"
#include "messages.h"
#include "parameters.h"
#include "run_log.h"
#include "written_by.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <system_error>

namespace fs = std::filesystem;

namespace {

// A name's key for telling two names of one file apart from two files.
std::string name_key(const std::string& path) {
  // Purely textual after being made absolute, so the files need not exist yet: "out/a/../x.tif"
  // and "out/x.tif" get one key. Links are not resolved.
  std::error_code error;
  const fs::path absolute = fs::absolute(path, error);
  return (error ? fs::path(path) : absolute).lexically_normal().string();
}

// Device and inode identify a file whatever it is called, so hard links to one file compare equal.
// With `follow` false a symbolic link gives its own identity, not its target's. Nothing there, or
// a failed stat, gives nullopt.
std::optional<file_id> existing_id(const std::string& path, bool follow) {
  struct stat info;
  if ((follow ? stat(path.c_str(), &info) : lstat(path.c_str(), &info)) != 0) return std::nullopt;
  return file_id{info.st_dev, info.st_ino};
}

// Who writes each name planned so far.
class name_owners {
 public:
  // Both arguments are kept as references and must outlive this object. The report claims its name
  // before any page, with an empty `file`, so even a page of a multi-page output clashes with it.
  name_owners(const batch_options& options, const std::set<file_id>& inputs)
      : options_(options), inputs_(inputs) {
    if (!options.report.empty()) owners_[name_key(options.report)] = {"the report", {}};
  }

  // The page's plan; its names are taken unless it is refused.
  page_plan plan(const page_ref& page) {
    page_plan planned;
    // Empty for a page with outputs of its own. Otherwise the input's path, which lets pages 2, 3
    // and so on of that file share the name page 1 took.
    const std::string file = in_multipage_output(options_, page) ? page.path : "";
    for (const std::string& name : output_names(options_, page)) {
      const std::string target = (fs::path(options_.output) / name).string();
      planned.targets.push_back(target);
      if (const auto taken = owners_.find(name_key(target));
          taken != owners_.end() && (file.empty() || taken->second.file != file)) {
        planned.refused = failure::data("its output name " + quote(name) +
                                        " is already that of " + taken->second.who);
        // Stops at the first bad name, so the targets of a refused plan may be incomplete.
        break;
      }
      if (replaces_an_input(target, inputs_)) {
        planned.refused = failure::data(is_an_input(target));
        break;
      }
    }
    // Names are claimed only once all of them have passed; a refused page holds none, and a later
    // page may still take them. For a shared multi-page name, emplace leaves the first page's
    // entry in place.
    if (!planned.refused)
      for (const std::string& target : planned.targets)
        owners_.emplace(name_key(target), owner{file.empty() ? page.label() : quote(file), file});
    return planned;
  }

 private:
  struct owner {
    std::string who;
    std::string file;  // of a multi-page output, whose pages all write its name
  };
  const batch_options& options_;
  const std::set<file_id>& inputs_;
  std::map<std::string, owner> owners_;  // name -> who writes it
};

}  // namespace

bool in_multipage_output(const batch_options& options, const page_ref& page) {
  return options.multipage && page.page_count > 1;
}

std::string multipage_name(const page_ref& page) {
  // `page.page` counts from 0 and the names from 1: page 2 of "scan-p3" has the suffix "-p3" and
  // gives "scan". A name that is nothing but the suffix is kept whole, so the result is not
  // emptied.
  const std::string suffix = "-p" + std::to_string(page.page + 1);
  const std::string& name = page.relative;
  const bool has = name.size() > suffix.size() &&
                   name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
  return has ? name.substr(0, name.size() - suffix.size()) : name;
}

std::vector<std::string> output_names(const batch_options& options, const page_ref& page) {
  // One name whatever the format and --keep-intermediate say.
  if (in_multipage_output(options, page)) return {multipage_name(page) + ".tif"};
  const std::string extension = options.format == FIF_PNG ? ".png" : ".tif";
  std::vector<std::string> names = {page.relative + extension};
  if (options.keep_intermediate) {
    names.push_back(page.relative + ".rough" + extension);
    names.push_back(page.relative + ".background" + extension);
  }
  return names;
}

bool starts_an_output_ending(std::string_view rest) {
  // True for a prefix of either ending, the empty one included: ".ro" passes, ".rough2" does not.
  const auto intermediate = [](std::string_view tail) {
    return tail.empty() || std::string_view(".rough").substr(0, tail.size()) == tail ||
           std::string_view(".background").substr(0, tail.size()) == tail;
  };
  if (rest.empty() || rest[0] != '-') return intermediate(rest);
  if (rest.size() == 1) return true;
  if (rest[1] != 'p') return false;
  std::size_t at = 2;
  // Page numbers start at 1 and have no leading zero, so "-p0" is refused while a bare "-p" may
  // still grow into one. For "-p12.ro" the digits end at 4 and ".ro" is judged as an
  // intermediate's ending.
  if (at < rest.size() && (rest[at] < '1' || rest[at] > '9')) return false;
  while (at < rest.size() && rest[at] >= '0' && rest[at] <= '9') ++at;
  return intermediate(rest.substr(at));
}

std::vector<page_plan> plan_outputs(const batch_options& options,
                                    const std::vector<page_ref>& pages,
                                    const std::vector<page_ref>& rivals,
                                    const std::set<file_id>& inputs) {
  name_owners owners(options, inputs);
  std::vector<page_plan> plans(pages.size());
  // Both lists are in the list's order, by path; a file is in one of them.
  std::size_t r = 0;
  // Merges the two lists by path. The extra round at i == pages.size() takes the rivals that sort
  // after the last page. Rivals' plans are dropped, but their names stay claimed. Pages with a
  // problem claim nothing and keep an empty plan.
  for (std::size_t i = 0; i <= pages.size(); ++i) {
    for (; r < rivals.size() && (i == pages.size() || rivals[r].path < pages[i].path); ++r)
      if (!rivals[r].problem) owners.plan(rivals[r]);
    if (i == pages.size()) break;
    if (!pages[i].problem) plans[i] = owners.plan(pages[i]);
  }
  return plans;
}

bool exists(const std::string& path) {
  std::error_code error;
  // symlink_status does not follow links, so a link whose target is gone still counts as there. An
  // error other than a missing file reads as false.
  return fs::exists(fs::symlink_status(path, error));
}

// Shared by the message's maker and failed_as_existing, which recognises the failure by this
// ending; both must keep using the same text.
const char* const already_there = " already exists (--overwrite replaces it)";

std::string already_exists(const std::string& target) { return quote(target) + already_there; }

bool failed_as_existing(const failure& failed) {
  // The min keeps the subtraction from wrapping when the reason is shorter than the ending; the
  // comparison then starts at 0 and fails.
  const std::size_t at = failed.reason.size() - std::min(failed.reason.size(),
                                                          std::strlen(already_there));
  return !failed.is_resource() && failed.reason.compare(at, std::string::npos, already_there) == 0;
}

std::size_t images_not_written_here(const std::string& folder) {
  constexpr std::size_t sample = 64;
  std::size_t checked = 0, others = 0;
  std::error_code error;
  // A failure to open the folder or to advance ends the walk, leaving the count so far. An error
  // from is_regular_file only skips that entry, because increment resets `error`.
  for (fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied,
                                           error),
       end;
       !error && it != end; it.increment(error)) {
    if (!it->is_regular_file(error) ||
        FreeImage_GetFIFFromFilename(it->path().c_str()) == FIF_UNKNOWN)
      continue;
    // Reached at the 65th image when the first 64 had no foreign one. One foreign image among them
    // turns this exit off for good, as `others` never falls.
    if (others == 0 && checked == sample) return 0;
    ++checked;  // named like an image, whatever it holds
    const file_origin origin = written_by(it->path().string());
    if (origin.image && origin.software.rfind("tovri_batch", 0) != 0) ++others;
  }
  return others;
}

bool replaces_an_input(const std::string& path, const std::set<file_id>& inputs) {
  // The name itself first, then what a link there leads to.
  for (const bool follow : {false, true})
    if (const std::optional<file_id> id = existing_id(path, follow); id && inputs.count(*id))
      return true;
  return false;
}

std::string is_an_input(const std::string& path) {
  return quote(path) + " is an input of this run and is never written over";
}

// `targets` must not be empty. The first one's folder serves for all, since a page's names differ
// only in their endings. An existing folder is no error.
failure prepare_outputs(const std::vector<std::string>& targets, const std::set<file_id>& inputs) {
  std::error_code error;
  const fs::path folder = fs::path(targets.front()).parent_path();
  fs::create_directories(folder, error);
  if (error)
    return failure::from_errno("cannot create " + quote(folder.string()) + ": " + error.message(),
                               error.value());
  for (const std::string& target : targets)
    if (replaces_an_input(target, inputs)) return failure::data(is_an_input(target));
  return {};
}

provenance output_provenance(const parameters& used, const page_specks& specks, bool inverted,
                             const std::string& override_at) {
  // The description ends in a colon here, and each part added below brings its own leading space.
  provenance texts{"tovri_batch " TOVRI_VERSION, "tovri_batch " TOVRI_VERSION ":"};
  for (const parameter_info& info : parameter_table)
    texts.description += std::string(" ") + info.name + "=" + json_number(info.get(used));
  texts.description += specks.area == 0 ? std::string(" despeckle=off")
                                        : " despeckle=" + std::to_string(specks.area) + "," +
                                              std::to_string(specks.distance);
  if (inverted) texts.description += " polarity=light-ink";
  if (!override_at.empty()) texts.description += " override=" + override_at;
  return texts;
}

// `wanted` and `images` are indexed like `targets`, and an image is taken only where it is wanted.
written_page write_page(const batch_options& options, const std::vector<std::string>& targets,
                        const std::vector<bool>& wanted, FIBITMAP* const images[],
                        const std::set<file_id>& inputs, const provenance& texts) {
  written_page written{prepare_outputs(targets, inputs)};
  if (written.failed) return written;
  std::vector<save_request> requests;
  // The requests run backwards through the targets, so with three wanted this holds 2, 1, 0 and
  // leads each saved file back to its name.
  std::vector<std::size_t> target_of;  // of each request
  for (std::size_t i = targets.size(); i-- > 0;)
    if (wanted[i]) {
      requests.push_back({images[i], targets[i]});
      target_of.push_back(i);
    }
  // What FreeImage says while saving is dropped: the reason tells.
  const std::vector<saved_file> saved =
      save_images(requests, options.format, 1, options.overwrite, texts);
  // Saving has already been tried for every request; this only picks the first failure, so an
  // intermediate's is reported ahead of the result's.
  for (std::size_t r = 0; r < saved.size() && !written.failed; ++r) {
    const std::string& target = targets[target_of[r]];
    // `taken` is set with or without --skip-existing, so `failed` has to be looked at as well.
    if (saved[r].error == EEXIST && !options.overwrite) {
      if (!options.skip_existing) written.failed = failure::data(already_exists(target));
      // Another run wrote it meanwhile: that run's page, this one skipped.
      written.taken = true;
    } else if (!saved[r].reason.empty()) {
      written.failed =
          failure::from_errno("cannot write " + quote(target) + ": " + saved[r].reason,
                              saved[r].error);
    }
  }
  return written;
}
