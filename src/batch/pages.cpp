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

// The search of a run: the pages found so far, the folders entered and the
// files taken, by identity, so that a loop, an alias or a hard link is taken
// once.
struct search {
  const search_options& options;
  std::vector<page_ref> pages;
  std::set<file_id> folders, files;
  std::optional<file_id> output;

  void fail(const std::string& path, std::string relative, std::string problem) {
    page_ref page;
    page.path = path;
    page.relative = std::move(relative);
    page.problem = std::move(problem);
    pages.push_back(std::move(page));
  }

  // A file found by the search or given: its pages, or one failed entry. A
  // searched file FreeImage cannot tell is no image (a folder may hold other
  // files) and is passed over, unless it could not be read, or is empty and
  // named like one.
  void add_file(const std::string& path, std::string relative, bool searched) {
    std::string reason;
    bool missing = false;
    const file_kind kind = classify_file(path.c_str(), reason, missing);
    page_ref page;
    page.path = path;
    page.relative = std::move(relative);
    if (const std::optional<file_id> id = id_of(path)) {
      if (!files.insert(*id).second) return;  // reached before: processed once
      page.id = *id;
    }
    if (kind == file_kind::stream) {  // read once, whole, as one page, when it is loaded
      pages.push_back(std::move(page));
      return;
    }
    if (kind == file_kind::special || missing) {
      page.problem = reason;
      pages.push_back(std::move(page));
      return;
    }
    const FREE_IMAGE_FORMAT format = identify_format(path.c_str());
    if (format == FIF_UNKNOWN) {
      if (searched && (reason.empty() || (reason == "is empty" && !named_like_an_image(path))))
        return;
      page.problem = !reason.empty() ? reason : "not an image format that FreeImage can read";
      pages.push_back(std::move(page));
      return;
    }
    if (options.formats && !options.formats->count(format)) {
      page.problem = std::string("format ") + FreeImage_GetFormatFromFIF(format) +
                     " is not enabled (--formats)";
      pages.push_back(std::move(page));
      return;
    }
    std::string damage;
    const int count = format == FIF_TIFF
                          ? tiff_directories_isolated(path.c_str(), damage, options.decode_timeout)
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

  bool skipped_folder(const fs::path& folder) const {
    if (output && id_of(folder) == output) return true;
    for (const std::string& skip : options.skip_directories)
      if (same_file(folder, skip)) return true;
    return false;
  }

  // Every page under `root`, in name order; a folder that cannot be read, and
  // an entry named like an image that cannot be opened, are failed entries.
  void add_directory(const fs::path& root) {
    std::vector<std::pair<fs::path, std::string>> found;  // file, or a failure of the search
    std::vector<fs::path> folders_left = {root};
    if (const std::optional<file_id> id = id_of(root)) folders.insert(*id);
    while (!folders_left.empty()) {
      const fs::path folder = folders_left.back();
      folders_left.pop_back();
      std::error_code error;
      fs::directory_iterator it(folder, error);
      if (error) {
        fail(folder.string(), folder.lexically_relative(root).string(),
             "cannot be searched: " + error.message());
        continue;
      }
      for (; !error && it != fs::directory_iterator(); it.increment(error)) {
        const fs::path path = it->path();
        struct stat info;
        if (stat(path.c_str(), &info) != 0) {
          struct stat link;
          if (named_like_an_image(path) && lstat(path.c_str(), &link) == 0)
            found.emplace_back(path, S_ISLNK(link.st_mode) ? "is a symbolic link to a missing file"
                                                           : std::string(std::strerror(errno)));
          continue;
        }
        if (S_ISDIR(info.st_mode)) {
          // Symbolic links to folders are followed; a folder seen before (a
          // loop, or an alias) is searched once.
          if (!skipped_folder(path) && folders.insert({info.st_dev, info.st_ino}).second)
            folders_left.push_back(path);
        } else if (S_ISREG(info.st_mode)) {
          found.emplace_back(path, "");
        } else if (named_like_an_image(path)) {
          found.emplace_back(path, S_ISFIFO(info.st_mode) ? "is a FIFO; give it by name to read it"
                                                          : "is not a regular file");
        }
      }
      if (error)
        fail(folder.string(), folder.lexically_relative(root).string(),
             "cannot be searched: " + error.message());
    }
    std::sort(found.begin(), found.end());
    for (const auto& [file, problem] : found) {
      if (options.skip_ground_truth_names && ends_with(file.stem().string(), "_gt")) continue;
      const std::string relative = file.lexically_relative(root).replace_extension().string();
      if (!problem.empty()) {
        fail(file.string(), relative, problem);
        continue;
      }
      add_file(file.string(), relative, true);
    }
  }
};

}  // namespace

std::string page_ref::label() const {
  return page_count > 1 ? quote(path) + " page " + std::to_string(page + 1) : quote(path);
}

std::vector<page_ref> find_pages(const std::vector<std::string>& inputs,
                                 const search_options& options) {
  search found{options, {}, {}, {}, std::nullopt};
  if (!options.output.empty()) found.output = id_of(options.output);
  for (const std::string& input : inputs) {
    const std::string stem = fs::path(input).stem().string();
    struct stat info;
    if (stat(input.c_str(), &info) != 0) {
      struct stat link;
      found.fail(input, stem,
                 lstat(input.c_str(), &link) == 0 && S_ISLNK(link.st_mode)
                     ? "is a symbolic link to a missing file"
                     : std::string(std::strerror(errno)));
    } else if (S_ISDIR(info.st_mode)) {
      if (within_output(input, options.output))
        found.fail(input, stem,
                   "is the output folder or lies inside it: its files are outputs, not pages");
      else
        found.add_directory(input);
    } else {
      found.add_file(input, stem, false);
    }
  }
  return std::move(found.pages);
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
                    const admit_hook& admit) {
  loaded_page loaded = load_page_isolated(page.path.c_str(), page.page_count > 1 ? page.page : -1,
                                          extra_bytes_per_pixel, decode_timeout, admit);
  switch (loaded.problem) {
    case load_problem::none: break;
    case load_problem::unknown_format: reason = loaded.detail; break;
    case load_problem::too_large:
      reason = "not enough memory to binarize it (" + loaded.detail + ")";
      resource = true;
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
