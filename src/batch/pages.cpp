#include "pages.h"

#include "binarize.h"
#include "decoder_process.h"
#include "messages.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <new>
#include <optional>
#include <set>
#include <system_error>
#include <unordered_map>

namespace fs = std::filesystem;

namespace {

bool ends_with(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

bool same_file(const fs::path& a, const fs::path& b) {
  std::error_code error;
  return fs::equivalent(a, b, error);
}

// A name FreeImage would take for an image's: what a page that cannot be
// opened at all must look like to be reported rather than passed over.
bool named_like_an_image(const fs::path& path) {
  return FreeImage_GetFIFFromFilename(path.c_str()) != FIF_UNKNOWN;
}

std::optional<file_id> id_of(const fs::path& path) {
  struct stat info;
  if (stat(path.c_str(), &info) != 0) return std::nullopt;
  return file_id{info.st_dev, info.st_ino};
}

std::string current_folder() {
  std::error_code error;
  const fs::path folder = fs::current_path(error);
  return error ? std::string() : folder.string();
}

// The name under `root` (both lexically absolute); empty when outside it.
std::string name_under(const std::string& path, const std::string& root) {
  if (root == "/") return path.substr(1);
  if (path.size() > root.size() + 1 && path.compare(0, root.size(), root) == 0 &&
      path[root.size()] == '/')
    return path.substr(root.size() + 1);
  return {};
}

std::string outside_root_problem(const std::string& root) {
  return "lies outside --input-root " + quote(root);
}

// The output name of a file, without extension: under the input root when
// there is one, else under the folder it was found in, else its bare name.
std::string relative_name(std::string_view path, bool searched, std::uint32_t name_from,
                          const std::string& cwd, const std::string& root) {
  if (!root.empty()) {
    const std::string name = name_under(lexical_absolute(std::string(path), cwd), root);
    if (!name.empty()) return fs::path(name).replace_extension().string();
  }
  if (searched && name_from < path.size())
    return fs::path(path.substr(name_from)).replace_extension().string();
  return fs::path(path).stem().string();
}

std::string relative_name(const input_file& file, const std::string& cwd, const std::string& root) {
  return relative_name(file.path, file.searched, file.name_from, cwd, root);
}

// Whether `rest` is the start of what a page's output names put after its
// file's name: "-p<N>" (a page of a multi-page TIFF), ".rough" or
// ".background" (its intermediates), or "-p<N>" and then one of those.
bool starts_an_output_ending(std::string_view rest) {
  const auto intermediate = [](std::string_view tail) {
    return tail.empty() || std::string_view(".rough").substr(0, tail.size()) == tail ||
           std::string_view(".background").substr(0, tail.size()) == tail;
  };
  if (rest.empty() || rest[0] != '-') return intermediate(rest);
  if (rest.size() == 1) return true;
  if (rest[1] != 'p') return false;
  std::size_t at = 2;
  if (at < rest.size() && (rest[at] < '1' || rest[at] > '9')) return false;
  while (at < rest.size() && rest[at] >= '0' && rest[at] <= '9') ++at;
  return intermediate(rest.substr(at));
}

const char* const changed_while_read =
    "changed while being read: its pages would not all come from one version of it";

std::optional<file_version> version_now(const std::string& path) {
  struct stat info;
  if (stat(path.c_str(), &info) != 0) return std::nullopt;
  return version_of(info);
}

// A file's pages, or one failed entry. A given file is identified here; a
// searched one was when it was found.
void add_pages(const input_file& file, const search_options& options, page_ref page,
               std::vector<page_ref>& pages) {
  FREE_IMAGE_FORMAT format = file.format;
  if (!file.searched) {
    std::string reason;
    bool missing = false;
    const file_kind kind = classify_file(file.path.c_str(), reason, missing);
    if (kind == file_kind::stream) {  // read once, whole, as one page, when it is loaded
      pages.push_back(std::move(page));
      return;
    }
    if (kind == file_kind::special || missing) {
      page.problem = reason;
      pages.push_back(std::move(page));
      return;
    }
    format = identify_format(file.path.c_str());
    if (format == FIF_UNKNOWN) {
      page.problem = !reason.empty() ? reason : "not an image format that FreeImage can read";
      pages.push_back(std::move(page));
      return;
    }
  }
  if (options.formats && !options.formats->count(format)) {
    page.problem =
        std::string("format ") + FreeImage_GetFormatFromFIF(format) + " is not enabled (--formats)";
    pages.push_back(std::move(page));
    return;
  }
  std::string damage;
  const std::optional<file_version> before = version_now(file.path);
  bool resource = false;
  const int count = format == FIF_TIFF ? tiff_directories_isolated(file.path.c_str(), damage,
                                                                   options.decode_timeout, &resource)
                                       : 1;
  // Not counted for want of the machine's resources: nothing is known of its
  // pages, and nothing is wrong with it.
  if (resource) {
    page.problem = damage;
    page.problem_resource = true;
    pages.push_back(std::move(page));
    return;
  }
  // A TIFF whose pages cannot be counted is loaded as one page, and the
  // load says what is wrong with it.
  if (count <= 1 && damage.empty()) {
    pages.push_back(std::move(page));
    return;
  }
  // Its pages are read one by one, each checked against the version counted.
  if (const std::optional<file_version> after = version_now(file.path);
      !before || !after || *before != *after) {
    page.problem = changed_while_read;
    pages.push_back(std::move(page));
    return;
  }
  page.version = *before;
  page.page_count = std::max(count, 1);
  const std::string base = page.relative;
  for (int i = 0; i < count; ++i) {
    page.page = i;
    page.relative = base + "-p" + std::to_string(i + 1);
    pages.push_back(page);
  }
  // The pages past a break in the chain cannot be found: one entry says so.
  if (!damage.empty()) {
    page.page = count;
    page.relative = base + "-p" + std::to_string(count + 1);
    page.problem = "damaged file: the pages after page " + std::to_string(count) +
                   " cannot be read: " + damage;
    pages.push_back(std::move(page));
  }
}

}  // namespace

std::string lexical_absolute(const std::string& path, const std::string& cwd) {
  const std::string whole = !path.empty() && path[0] == '/' ? path : cwd + "/" + path;
  std::string normal;
  for (std::size_t at = 0; at < whole.size();) {
    std::size_t end = whole.find('/', at);
    if (end == std::string::npos) end = whole.size();
    const std::size_t length = end - at;
    if (length == 2 && whole.compare(at, 2, "..") == 0) {
      const std::size_t slash = normal.rfind('/');
      normal.resize(slash == std::string::npos ? 0 : slash);
    } else if (length > 0 && !(length == 1 && whole[at] == '.')) {
      normal += '/';
      normal.append(whole, at, length);
    }
    at = end + 1;
  }
  return normal.empty() ? "/" : normal;
}

input_finder::input_finder(const search_options& options) : options_(options) {
  if (!options.output.empty()) output_ = id_of(options.output);
  if (!options.input_root.empty()) {
    cwd_ = current_folder();
    root_ = lexical_absolute(options.input_root, cwd_);
  }
}

std::string_view input_finder::path_of(const entry& e) const {
  return std::string_view(names_.data() + e.at, e.length);
}

input_finder::entry input_finder::store(std::string_view path) {
  entry e;
  e.at = names_.size();
  e.length = static_cast<std::uint32_t>(path.size());
  names_ += path;
  names_ += '\0';
  return e;
}

void input_finder::fail(entry e, std::string problem) {
  problems_.push_back(std::move(problem));
  e.problem = static_cast<std::uint32_t>(problems_.size());
  entries_.push_back(e);
}

bool input_finder::outside_root(const std::string& path, bool folder) const {
  if (root_.empty()) return false;
  const std::string absolute = lexical_absolute(path, cwd_);
  return !(folder && absolute == root_) && name_under(absolute, root_).empty();
}

void input_finder::add(std::string_view input) {
  // No system takes a name this long; the entry shows its start.
  if (input.size() >= std::numeric_limits<std::uint32_t>::max()) {
    fail(store(input.substr(0, 256)), "is a name of " + std::to_string(input.size()) + " bytes");
    return;
  }
  given_.push_back(store(input));
}

void input_finder::take_given(entry e, const given_status& status) {
  const std::string_view path = path_of(e);
  // Only a line of a list read without --null can hold one; the name would
  // end there for the system, and another file be taken.
  if (path.find('\0') != std::string_view::npos) {
    fail(e, "holds a NUL byte (a list of NUL-separated names needs --null)");
    return;
  }
  if (status.error != 0) {
    fail(e, status.dangling ? "is a symbolic link to a missing file"
                            : std::string(std::strerror(status.error)));
    return;
  }
  // Outside the root before the identity, so that an outside name of a file
  // never stands for an inside one.
  if (status.outside) {
    fail(e, outside_root_problem(options_.input_root));
    return;
  }
  if (status.folder) {
    const std::string folder(path);
    if (within_output(folder, options_.output))
      fail(e, "is the output folder or lies inside it: its files are outputs, not pages");
    else
      add_directory(folder);
    return;
  }
  e.id = status.id;
  entries_.push_back(e);
}

// A file found by the search: a file FreeImage cannot tell is no image (a
// folder may hold other files) and is passed over, unless it could not be
// read, or is empty and named like one.
void input_finder::add_searched(const std::string& path, std::uint32_t name_from, file_id id) {
  std::string reason;
  bool missing = false;
  const file_kind kind = classify_file(path.c_str(), reason, missing);
  FREE_IMAGE_FORMAT format = FIF_UNKNOWN;
  if (kind == file_kind::regular && !missing) {
    format = identify_format(path.c_str());
    if (format == FIF_UNKNOWN) {
      if (reason.empty() || (reason == "is empty" && !named_like_an_image(path))) return;
    }
  }  // else changed since the folder was read: `reason` says how
  entry e = store(path);
  e.name_from = name_from;
  e.searched = true;
  e.id = id;  // so that a failing file reached twice fails once
  if (format == FIF_UNKNOWN) {
    fail(e, reason);
    return;
  }
  e.format = format;
  entries_.push_back(e);
}

bool input_finder::skipped_folder(const std::string& folder) const {
  if (output_ && id_of(folder) == output_) return true;
  for (const std::string& skip : options_.skip_directories)
    if (same_file(folder, skip)) return true;
  return false;
}

// Every file under `root`; a folder that cannot be read, and an entry named
// like an image that cannot be opened, are failed entries.
void input_finder::add_directory(const std::string& root) {
  // Every path found is the root's text, a separator, then its name under it.
  const auto name_from = static_cast<std::uint32_t>(root.size() + (root.back() == '/' ? 0 : 1));
  const auto failed_here = [&](const std::string& path, std::uint32_t from, std::string problem) {
    entry e = store(path);
    e.name_from = from;
    e.searched = from != 0;
    fail(e, std::move(problem));
  };
  std::vector<std::string> folders_left = {root};
  if (const std::optional<file_id> id = id_of(root)) folders_.insert(*id);
  while (!folders_left.empty()) {
    const std::string folder = std::move(folders_left.back());
    folders_left.pop_back();
    const std::uint32_t folder_from = folder == root ? 0 : name_from;
    std::error_code error;
    fs::directory_iterator it(folder, error);
    if (error) {
      failed_here(folder, folder_from, "cannot be searched: " + error.message());
      continue;
    }
    for (; !error && it != fs::directory_iterator(); it.increment(error)) {
      std::string path = it->path().string();
      struct stat info;
      if (stat(path.c_str(), &info) != 0) {
        const int stat_error = errno;
        struct stat link;
        if (named_like_an_image(path) && lstat(path.c_str(), &link) == 0)
          failed_here(path, name_from,
                      S_ISLNK(link.st_mode) ? "is a symbolic link to a missing file"
                                            : std::string(std::strerror(stat_error)));
        continue;
      }
      if (S_ISDIR(info.st_mode)) {
        // Symbolic links to folders are followed; a folder seen before (a
        // loop, or an alias) is searched once.
        if (!skipped_folder(path) && folders_.insert({info.st_dev, info.st_ino}).second)
          folders_left.push_back(std::move(path));
        continue;
      }
      if (options_.skip_ground_truth_names && ends_with(fs::path(path).stem().string(), "_gt"))
        continue;
      if (S_ISREG(info.st_mode))
        add_searched(path, name_from, {info.st_dev, info.st_ino});
      else if (named_like_an_image(path))
        failed_here(path, name_from,
                    S_ISFIFO(info.st_mode) ? "is a FIFO; give it by name to read it"
                                           : "is not a regular file");
    }
    if (error) failed_here(folder, folder_from, "cannot be searched: " + error.message());
  }
}

void input_finder::sort_by_path(int threads) {
  // Runs sorted side by side, then merged in pairs.
  const auto by_path = [this](const entry& a, const entry& b) { return path_of(a) < path_of(b); };
  const std::size_t runs = std::clamp<std::size_t>(entries_.size() / 65536, 1, threads);
  std::vector<std::size_t> bounds;
  for (std::size_t r = 0; r <= runs; ++r) bounds.push_back(entries_.size() * r / runs);
  const auto at = [&](std::size_t i) { return entries_.begin() + static_cast<std::ptrdiff_t>(i); };
  run_parallel(runs, threads,
               [&](std::size_t r) { std::sort(at(bounds[r]), at(bounds[r + 1]), by_path); });
  for (std::size_t width = 1; width < runs; width *= 2)
    run_parallel((runs + 2 * width - 1) / (2 * width), threads, [&](std::size_t pair) {
      const std::size_t first = pair * 2 * width, middle = std::min(first + width, runs),
                        last = std::min(first + 2 * width, runs);
      std::inplace_merge(at(bounds[first]), at(bounds[middle]), at(bounds[last]), by_path);
    });
}

std::vector<bool> input_finder::sharing_names(const std::vector<bool>& dropped,
                                              int threads) const {
  // Each file's relative name, as pages_of makes it, normalized as the clash
  // check compares names; none for a failure entry, which writes nothing.
  std::vector<std::string> names(entries_.size());
  const std::string root = options_.input_root.empty() ? std::string() : root_;
  constexpr std::size_t chunk = 4096;
  run_parallel((entries_.size() + chunk - 1) / chunk, threads, [&](std::size_t c) {
    for (std::size_t i = c * chunk; i < std::min(entries_.size(), (c + 1) * chunk); ++i) {
      const entry& e = entries_[i];
      if (dropped[i] || e.problem) continue;
      std::string name = relative_name(path_of(e), e.searched, e.name_from, cwd_, root);
      if (name.find("/.") != std::string::npos || name.find("//") != std::string::npos ||
          name.compare(0, 1, ".") == 0)
        name = fs::path(name).lexically_normal().string();
      names[i] = std::move(name);
    }
  });
  // Two files' outputs can share a name only when their names are equal, or
  // one is the other's followed by the start of an output ending ("a" and
  // "a-p2", whose page 2 of a multi-page "a" would write; "a" and
  // "a.rough"): both are rivals then, found by name, whatever their pages.
  std::unordered_map<std::string_view, std::size_t> first;  // name -> the first file of it
  first.reserve(entries_.size());
  std::vector<bool> rival(entries_.size(), false);
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (names[i].empty()) continue;
    const auto [at, added] = first.emplace(names[i], i);
    if (!added) rival[i] = rival[at->second] = true;
  }
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    const std::string_view name = names[i];
    const std::size_t slash = name.rfind('/');
    for (std::size_t p = slash == std::string_view::npos ? 1 : slash + 2; p < name.size(); ++p) {
      if (name[p] != '-' && name[p] != '.') continue;
      if (!starts_an_output_ending(name.substr(p))) continue;
      if (const auto shorter = first.find(name.substr(0, p)); shorter != first.end()) {
        rival[i] = true;
        // Every file of the shorter name, the first and its equals.
        rival[shorter->second] = true;
      }
    }
  }
  return rival;
}

std::vector<input_file> input_finder::finish(int threads, std::uint64_t shard_index,
                                             std::uint64_t shard_count, std::size_t& listed,
                                             std::set<file_id>* every_id,
                                             std::vector<input_file>* rivals) {
  // A list may name a million files: their identities are asked for at once.
  {
    std::vector<given_status> statuses(given_.size());
    constexpr std::size_t chunk = 4096;
    run_parallel((given_.size() + chunk - 1) / chunk, threads, [&](std::size_t c) {
      for (std::size_t i = c * chunk; i < std::min(given_.size(), (c + 1) * chunk); ++i) {
        const char* path = names_.data() + given_[i].at;
        struct stat info;
        given_status& status = statuses[i];
        if (stat(path, &info) == 0) {
          status.id = {info.st_dev, info.st_ino};
          status.folder = S_ISDIR(info.st_mode);
          status.outside = outside_root(path, status.folder);
        } else {
          status.error = errno;
          struct stat link;
          status.dangling = lstat(path, &link) == 0 && S_ISLNK(link.st_mode);
        }
      }
    });
    entries_.reserve(entries_.size() + given_.size());
    for (std::size_t i = 0; i < given_.size(); ++i) take_given(given_[i], statuses[i]);
    std::vector<entry>().swap(given_);
  }

  sort_by_path(threads);
  // The first of each path and of each identity, in that order, stays.
  std::vector<bool> dropped(entries_.size(), false);
  {
    std::vector<std::pair<file_id, std::size_t>> ids;
    for (std::size_t i = 0; i < entries_.size(); ++i)
      if (entries_[i].id.inode != 0) ids.emplace_back(entries_[i].id, i);
    std::sort(ids.begin(), ids.end());
    for (std::size_t i = 1; i < ids.size(); ++i)
      if (ids[i].first == ids[i - 1].first) dropped[ids[i].second] = true;
  }
  for (std::size_t i = 1; i < entries_.size(); ++i)
    if (path_of(entries_[i]) == path_of(entries_[i - 1])) dropped[i] = true;

  std::vector<bool> rival;
  if (rivals && shard_count > 1) rival = sharing_names(dropped, threads);

  // Position i of the whole list belongs to shard i mod count.
  std::vector<input_file> files;
  listed = 0;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (dropped[i]) continue;
    const entry& e = entries_[i];
    if (every_id && e.id.inode != 0) every_id->insert(e.id);
    const bool own = listed++ % shard_count == shard_index;
    if (!own && !(rival.size() > i && rival[i])) continue;
    input_file file;
    file.path = path_of(e);
    if (e.problem) file.problem = std::move(problems_[e.problem - 1]);
    file.id = e.id;
    file.format = e.format;
    file.name_from = e.name_from;
    file.searched = e.searched;
    (own ? files : *rivals).push_back(std::move(file));
  }
  entries_.clear();
  names_.clear();
  problems_.clear();
  return files;
}

std::string page_ref::label() const {
  return page_count > 1 ? quote(path) + " page " + std::to_string(page + 1) : quote(path);
}

std::vector<page_ref> pages_of(const std::vector<input_file>& files,
                               const search_options& options) {
  const std::string cwd = options.input_root.empty() ? std::string() : current_folder();
  const std::string root =
      options.input_root.empty() ? std::string() : lexical_absolute(options.input_root, cwd);
  std::vector<page_ref> pages;
  for (const input_file& file : files) {
    page_ref page;
    page.path = file.path;
    page.relative = relative_name(file, cwd, root);
    page.id = file.id;
    if (!file.problem.empty()) {
      page.problem = file.problem;
      pages.push_back(std::move(page));
    } else {
      add_pages(file, options, std::move(page), pages);
    }
  }
  return pages;
}

bool within_output(const std::string& folder, const std::string& output) {
  if (output.empty()) return false;
  std::error_code error;
  const fs::path inside = fs::weakly_canonical(folder, error);
  const fs::path out = fs::weakly_canonical(output, error);
  if (error) return same_file(folder, output);
  auto o = out.begin();
  for (auto i = inside.begin(); o != out.end() && i != inside.end(); ++o, ++i)
    if (*o != *i) return false;
  return o == out.end() || (o->empty() && std::next(o) == out.end());
}

image_ptr load_page(const page_ref& page, std::uint64_t extra_bytes_per_pixel,
                    double decode_timeout, std::string& reason, bool& resource,
                    const admit_hook& admit, bool strict, grey_conversion* conversion,
                    std::string* damage) {
  // A page of a multi-page file is read from the version whose pages were
  // counted, checked before and after: a file replaced or rewritten between
  // its pages, or while one is decoded, fails them rather than mixing pages.
  const bool multipage = page.page_count > 1;
  const auto unchanged = [&] {
    const std::optional<file_version> now = version_now(page.path);
    return now && *now == page.version;
  };
  if (multipage && !unchanged()) {
    reason = changed_while_read;
    return nullptr;
  }
  loaded_page loaded = load_page_isolated(page.path.c_str(), multipage ? page.page : -1,
                                          extra_bytes_per_pixel, decode_timeout, admit, !strict);
  if (multipage && !unchanged()) {
    reason = changed_while_read;
    return nullptr;
  }
  if (conversion) *conversion = loaded.conversion;
  switch (loaded.problem) {
    case load_problem::none:
      // libjpeg goes on past the end of its data and fills the rest grey;
      // what the decoder said is the only sign.
      if (const std::string reported = loaded.messages.damage(); !reported.empty()) {
        if (damage) {
          *damage = "damaged file: " + reported;
        } else {
          reason = "damaged file: " + reported;
          loaded.image.reset();
        }
      }
      break;
    case load_problem::unknown_format: reason = loaded.detail; break;
    case load_problem::too_large:
      reason = "not enough memory to binarize it (" + loaded.detail + ")";
      resource = true;
      break;
    case load_problem::never_fits:
      reason = "too large to binarize on this machine (" + loaded.detail + ")";
      break;
    case load_problem::unreadable:
      reason = "cannot be read" + (loaded.detail.empty() ? std::string() : ": " + loaded.detail);
      break;
    case load_problem::damaged: reason = "damaged file: " + loaded.detail; break;
    case load_problem::unsupported:
      reason =
          "unsupported: " + loaded.detail +
          (strict ? " (an 8-bit greyscale page is needed)" : " (no conversion to grey takes it)");
      break;
    case load_problem::decoder_failed:
      reason = loaded.detail;
      resource = loaded.resource;
      break;
  }
  return std::move(loaded.image);
}

std::string find_ground_truth(const std::string& directory, const page_ref& page,
                              const std::vector<std::string>& outputs) {
  static const char* const suffixes[] = {"_gt", "-gt", ".gt", ""};
  static const char* const extensions[] = {
      ".png", ".tif",  ".tiff", ".bmp", ".pbm",  ".pgm", ".pnm", ".gif", ".jpg", ".jpeg",
      ".jp2", ".webp", ".PNG",  ".TIF", ".TIFF", ".BMP", ".PBM", ".PGM", ".GIF", ".JPG"};
  for (const char* suffix : suffixes)
    for (const char* extension : extensions) {
      const fs::path candidate = fs::path(directory) / (page.relative + suffix + extension);
      std::error_code error;
      if (!fs::is_regular_file(candidate, error) || same_file(candidate, page.path)) continue;
      if (std::none_of(outputs.begin(), outputs.end(),
                       [&](const std::string& output) { return same_file(candidate, output); }))
        return candidate.string();
    }
  return {};
}

bool load_ground_truth(const std::string& path, double decode_timeout, bilevel& ink,
                       std::string& reason, std::string& warning, bool* resource) {
  loaded_page loaded = load_grey_isolated(path.c_str(), decode_timeout);
  if (resource) *resource = loaded.resource;
  const std::string why =
      loaded.problem == load_problem::decoder_failed ? loaded.detail : loaded.messages.summary();
  if (loaded.problem == load_problem::unknown_format ||
      loaded.problem == load_problem::unreadable ||
      loaded.problem == load_problem::decoder_failed) {
    reason = "ground truth " + quote(path) + " cannot be read" +
             (why.empty() ? std::string() : ": " + why);
    return false;
  }
  if (!loaded.image) {
    reason = "ground truth " + quote(path) + " is not a greyscale or colour bitmap";
    return false;
  }
  FIBITMAP* const grey = loaded.image.get();
  ink.width = static_cast<int>(FreeImage_GetWidth(grey));
  ink.height = static_cast<int>(FreeImage_GetHeight(grey));
  ink.ink.assign(std::size_t(ink.width) * ink.height, 0);
  std::uint64_t black = 0, dark = 0;
  for (int y = 0; y < ink.height; ++y) {
    const BYTE* line = FreeImage_GetScanLine(grey, ink.height - 1 - y);
    std::uint8_t* row = &ink.ink[std::size_t(y) * ink.width];
    for (int x = 0; x < ink.width; ++x) {
      row[x] = line[x] == 0;
      black += line[x] == 0;
      dark += line[x] > 0 && line[x] < 60;
    }
  }
  // Ground truth that cannot be right is still scored, but not silently.
  const double pixels = static_cast<double>(ink.ink.size());
  char text[160];
  if (black == 0 && dark > 0 && dark >= pixels / 100) {
    std::snprintf(text, sizeof text,
                  " has no pixel at 0 (ink) but %.1f %% dark grey ones (1 to 59): is its ink "
                  "stored as grey?",
                  100.0 * dark / pixels);
    warning = "ground truth " + quote(path) + text;
  } else if (black > pixels / 2) {
    std::snprintf(text, sizeof text, " marks %.1f %% of the page as ink: is it inverted?",
                  100.0 * black / pixels);
    warning = "ground truth " + quote(path) + text;
  }
  return true;
}

bool page_ground_truth(const std::string& directory, const page_ref& page,
                       const std::vector<std::string>& outputs, int width, int height,
                       double decode_timeout, ground_truth& truth, std::string& reason,
                       std::string& warning, bool* resource) {
  const std::string path = find_ground_truth(directory, page, outputs);
  if (path.empty()) {
    reason = "no ground truth for it in " + quote(directory) + " (looked for " +
             quote((fs::path(directory) / (page.relative + "_gt.png")).string()) + " and the like)";
    return false;
  }
  bilevel ink;
  if (!load_ground_truth(path, decode_timeout, ink, reason, warning, resource)) return false;
  if (ink.width != width || ink.height != height) {
    reason = "ground truth " + quote(path) + " is " + std::to_string(ink.width) + " x " +
             std::to_string(ink.height) + ", the page " + std::to_string(width) + " x " +
             std::to_string(height);
    return false;
  }
  truth = prepare_ground_truth(std::move(ink));
  truth.path = path;
  return true;
}

void run_page(std::string& failure, bool& resource, const std::function<void()>& work) {
  try {
    work();
  } catch (const std::bad_alloc&) {
    failure = "not enough memory";
    resource = true;
  } catch (const std::exception& error) {
    failure = error.what();
  }
}

bilevel mask_ink(FIBITMAP* mask) {
  bilevel ink;
  ink.width = static_cast<int>(FreeImage_GetWidth(mask));
  ink.height = static_cast<int>(FreeImage_GetHeight(mask));
  ink.ink.assign(std::size_t(ink.width) * ink.height, 0);
  for (int y = 0; y < ink.height; ++y) {
    const BYTE* line = FreeImage_GetScanLine(mask, ink.height - 1 - y);
    std::uint8_t* row = &ink.ink[std::size_t(y) * ink.width];
    for (int x = 0; x < ink.width; ++x) row[x] = !(line[x >> 3] & (0x80 >> (x & 7)));
  }
  return ink;
}
