#include "pages.h"

#include "decoder_process.h"
#include "messages.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <new>
#include <optional>
#include <set>
#include <system_error>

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
std::string relative_name(const input_file& file, const std::string& cwd, const std::string& root) {
  if (!root.empty()) {
    const std::string name = name_under(lexical_absolute(file.path, cwd), root);
    if (!name.empty()) return fs::path(name).replace_extension().string();
  }
  if (file.searched && file.name_from < file.path.size())
    return fs::path(file.path.substr(file.name_from)).replace_extension().string();
  return fs::path(file.path).stem().string();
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
  const int count = format == FIF_TIFF ? tiff_directories_isolated(file.path.c_str(), damage,
                                                                   options.decode_timeout)
                                       : 1;
  // A TIFF whose pages cannot be counted is loaded as one page, and the
  // load says what is wrong with it.
  if (count <= 1 && damage.empty()) {
    pages.push_back(std::move(page));
    return;
  }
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

void input_finder::fail(std::string path, std::string problem, std::uint32_t name_from) {
  input_file file;
  file.path = std::move(path);
  file.problem = std::move(problem);
  file.name_from = name_from;
  file.searched = name_from != 0;
  files_.push_back(std::move(file));
}

bool input_finder::outside_root(const std::string& path, bool folder) const {
  if (root_.empty()) return false;
  const std::string absolute = lexical_absolute(path, cwd_);
  return !(folder && absolute == root_) && name_under(absolute, root_).empty();
}

void input_finder::add(std::string input) {
  // Only a line of a list read without --null can hold one; the name would
  // end there for the system, and another file be taken.
  if (input.find('\0') != std::string::npos) {
    fail(std::move(input), "holds a NUL byte (a list of NUL-separated names needs --null)");
    return;
  }
  struct stat info;
  if (stat(input.c_str(), &info) != 0) {
    const int error = errno;
    struct stat link;
    const bool dangling = lstat(input.c_str(), &link) == 0 && S_ISLNK(link.st_mode);
    fail(std::move(input),
         dangling ? "is a symbolic link to a missing file" : std::string(std::strerror(error)));
    return;
  }
  // Outside the root before the identity, so that an outside name of a file
  // never stands for an inside one.
  if (outside_root(input, S_ISDIR(info.st_mode))) {
    fail(std::move(input), outside_root_problem(options_.input_root));
    return;
  }
  if (S_ISDIR(info.st_mode)) {
    if (within_output(input, options_.output))
      fail(std::move(input),
           "is the output folder or lies inside it: its files are outputs, not pages");
    else
      add_directory(input);
    return;
  }
  input_file file;
  file.path = std::move(input);
  file.id = {info.st_dev, info.st_ino};
  files_.push_back(std::move(file));
}

// A file found by the search: a file FreeImage cannot tell is no image (a
// folder may hold other files) and is passed over, unless it could not be
// read, or is empty and named like one.
void input_finder::add_searched(std::string path, std::uint32_t name_from, file_id id) {
  std::string reason;
  bool missing = false;
  const file_kind kind = classify_file(path.c_str(), reason, missing);
  input_file file;
  file.id = id;
  file.name_from = name_from;
  file.searched = true;
  if (kind != file_kind::regular || missing) {  // changed since the folder was read
    file.problem = reason;
  } else {
    file.format = identify_format(path.c_str());
    if (file.format == FIF_UNKNOWN) {
      if (reason.empty() || (reason == "is empty" && !named_like_an_image(path))) return;
      file.problem = !reason.empty() ? reason : "not an image format that FreeImage can read";
    }
  }
  file.path = std::move(path);
  files_.push_back(std::move(file));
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
  std::vector<std::string> folders_left = {root};
  if (const std::optional<file_id> id = id_of(root)) folders_.insert(*id);
  while (!folders_left.empty()) {
    const std::string folder = std::move(folders_left.back());
    folders_left.pop_back();
    const std::uint32_t folder_from = folder == root ? 0 : name_from;
    std::error_code error;
    fs::directory_iterator it(folder, error);
    if (error) {
      fail(folder, "cannot be searched: " + error.message(), folder_from);
      continue;
    }
    for (; !error && it != fs::directory_iterator(); it.increment(error)) {
      std::string path = it->path().string();
      struct stat info;
      if (stat(path.c_str(), &info) != 0) {
        const int stat_error = errno;
        struct stat link;
        if (named_like_an_image(path) && lstat(path.c_str(), &link) == 0)
          fail(std::move(path),
               S_ISLNK(link.st_mode) ? "is a symbolic link to a missing file"
                                     : std::string(std::strerror(stat_error)),
               name_from);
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
        add_searched(std::move(path), name_from, {info.st_dev, info.st_ino});
      else if (named_like_an_image(path))
        fail(std::move(path),
             S_ISFIFO(info.st_mode) ? "is a FIFO; give it by name to read it"
                                    : "is not a regular file",
             name_from);
    }
    if (error) fail(folder, "cannot be searched: " + error.message(), folder_from);
  }
}

std::vector<input_file> input_finder::finish() {
  std::vector<input_file> files = std::move(files_);
  files_.clear();
  // Sorting pointers keeps the moves of whole entries to one pass.
  std::vector<input_file*> order(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) order[i] = &files[i];
  std::stable_sort(order.begin(), order.end(),
                   [](const input_file* a, const input_file* b) { return a->path < b->path; });
  // The first of each path and of each identity, in that order, stays.
  std::vector<std::pair<file_id, std::size_t>> ids;
  for (std::size_t i = 0; i < order.size(); ++i)
    if (order[i]->id.inode != 0) ids.emplace_back(order[i]->id, i);
  std::sort(ids.begin(), ids.end());
  std::vector<bool> dropped(order.size(), false);
  for (std::size_t i = 1; i < ids.size(); ++i)
    if (ids[i].first == ids[i - 1].first) dropped[ids[i].second] = true;
  for (std::size_t i = 1; i < order.size(); ++i)
    if (order[i]->path == order[i - 1]->path) dropped[i] = true;
  std::vector<input_file> kept;
  kept.reserve(order.size() - std::count(dropped.begin(), dropped.end(), true));
  for (std::size_t i = 0; i < order.size(); ++i)
    if (!dropped[i]) kept.push_back(std::move(*order[i]));
  return kept;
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
                    double decode_timeout, std::string& reason) {
  loaded_page loaded = load_page_isolated(page.path.c_str(), page.page_count > 1 ? page.page : -1,
                                          extra_bytes_per_pixel, decode_timeout);
  switch (loaded.problem) {
    case load_problem::none: break;
    case load_problem::unknown_format: reason = loaded.detail; break;
    case load_problem::too_large:
      reason = "not enough memory to binarize it (" + loaded.detail + ")";
      break;
    case load_problem::unreadable:
      reason = "cannot be read" + (loaded.detail.empty() ? std::string() : ": " + loaded.detail);
      break;
    case load_problem::damaged: reason = "damaged file: " + loaded.detail; break;
    case load_problem::unsupported:
      reason = "unsupported: " + loaded.detail + " (an 8-bit greyscale page is needed)";
      break;
    case load_problem::decoder_failed: reason = loaded.detail; break;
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
                       std::string& reason, std::string& warning) {
  loaded_page loaded = load_grey_isolated(path.c_str(), decode_timeout);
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
                       std::string& warning) {
  const std::string path = find_ground_truth(directory, page, outputs);
  if (path.empty()) {
    reason = "no ground truth for it in " + quote(directory) + " (looked for " +
             quote((fs::path(directory) / (page.relative + "_gt.png")).string()) + " and the like)";
    return false;
  }
  bilevel ink;
  if (!load_ground_truth(path, decode_timeout, ink, reason, warning)) return false;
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

void run_page(std::string& failure, const std::function<void()>& work) {
  try {
    work();
  } catch (const std::bad_alloc&) {
    failure = "not enough memory";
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
