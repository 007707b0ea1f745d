#include "pages.h"

#include "messages.h"

#include <tiffio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <new>
#include <system_error>

namespace fs = std::filesystem;

namespace {

bool ends_with(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

void add_file(const std::string& path, std::string relative, FREE_IMAGE_FORMAT format,
              std::vector<page_ref>& pages) {
  page_ref page;
  page.path = path;
  page.relative = std::move(relative);
  if (format == FIF_UNKNOWN) {
    page.problem = "not an image format that FreeImage can read";
    pages.push_back(page);
    return;
  }
  // A TIFF whose pages cannot be counted is loaded as one page, and the load
  // says what is wrong with it.
  const int count = format == FIF_TIFF ? tiff_page_count(path.c_str()) : 1;
  if (count <= 1) {
    pages.push_back(page);
    return;
  }
  page.page_count = count;
  const std::string base = page.relative;
  for (int i = 0; i < count; ++i) {
    page.page = i;
    page.relative = base + "-p" + std::to_string(i + 1);
    pages.push_back(page);
  }
}

bool same_file(const fs::path& a, const fs::path& b) {
  std::error_code error;
  return fs::equivalent(a, b, error);
}

void add_directory(const fs::path& root, const search_options& options,
                   std::vector<page_ref>& pages) {
  std::vector<fs::path> files;
  std::error_code error;
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, error);
  for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    const fs::directory_entry& entry = *it;
    if (entry.is_directory(error)) {
      for (const std::string& skip : options.skip_directories)
        if (same_file(entry.path(), skip)) it.disable_recursion_pending();
    } else if (entry.is_regular_file(error)) {
      files.push_back(entry.path());
    }
  }
  std::sort(files.begin(), files.end());
  for (const fs::path& file : files) {
    if (options.skip_ground_truth_names && ends_with(file.stem().string(), "_gt")) continue;
    const FREE_IMAGE_FORMAT format = identify_format(file.string().c_str());
    if (format == FIF_UNKNOWN) continue;  // not an image: a directory may hold other files
    add_file(file.string(), file.lexically_relative(root).replace_extension().string(), format,
             pages);
  }
}

}  // namespace

std::string page_ref::label() const {
  return page_count > 1 ? quote(path) + " page " + std::to_string(page + 1) : quote(path);
}

std::vector<page_ref> find_pages(const std::vector<std::string>& inputs,
                                 const search_options& options) {
  std::vector<page_ref> pages;
  for (const std::string& input : inputs) {
    std::error_code error;
    const fs::file_status status = fs::status(input, error);
    if (fs::is_directory(status)) {
      add_directory(input, options, pages);
    } else if (error || !fs::exists(status)) {
      page_ref missing;
      missing.path = input;
      missing.relative = fs::path(input).stem().string();
      missing.problem = error ? error.message() : std::strerror(ENOENT);
      pages.push_back(missing);
    } else {
      add_file(input, fs::path(input).stem().string(), identify_format(input.c_str()), pages);
    }
  }
  std::map<std::string, std::size_t> owners;
  for (std::size_t i = 0; i < pages.size(); ++i) {
    if (!pages[i].problem.empty()) continue;
    const auto [owner, fresh] = owners.emplace(pages[i].relative, i);
    if (!fresh)
      pages[i].problem = "its output name \"" + pages[i].relative + ".tif\" is already that of " +
                         pages[owner->second].label();
  }
  return pages;
}

image_ptr load_page(const page_ref& page, std::uint64_t extra_bytes_per_pixel,
                    std::string& reason) {
  loaded_page loaded =
      ::load_page(page.path.c_str(), page.page_count > 1 ? page.page : -1, extra_bytes_per_pixel);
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
  }
  return std::move(loaded.image);
}

std::string find_ground_truth(const std::string& directory, const page_ref& page) {
  static const char* const suffixes[] = {"_gt", "-gt", ".gt", ""};
  static const char* const extensions[] = {
      ".png", ".tif",  ".tiff", ".bmp", ".pbm",  ".pgm", ".pnm", ".gif", ".jpg", ".jpeg",
      ".jp2", ".webp", ".PNG",  ".TIF", ".TIFF", ".BMP", ".PBM", ".PGM", ".GIF", ".JPG"};
  for (const char* suffix : suffixes)
    for (const char* extension : extensions) {
      const fs::path candidate = fs::path(directory) / (page.relative + suffix + extension);
      std::error_code error;
      if (fs::is_regular_file(candidate, error) && !same_file(candidate, page.path))
        return candidate.string();
    }
  return {};
}

bool load_ground_truth(const std::string& path, bilevel& ink, std::string& reason) {
  library_messages messages;
  image_ptr image, grey;
  {
    const message_capture capture(messages);
    const FREE_IMAGE_FORMAT format = identify_format(path.c_str());
    if (format != FIF_UNKNOWN) image.reset(FreeImage_Load(format, path.c_str(), 0));
    if (image && FreeImage_GetImageType(image.get()) == FIT_BITMAP)
      grey.reset(FreeImage_ConvertToGreyscale(image.get()));
  }
  const std::string why = messages.summary();
  if (!image || !messages.tiff_error.empty()) {
    reason = "ground truth " + quote(path) + " cannot be read" +
             (why.empty() ? std::string() : ": " + why);
    return false;
  }
  if (!grey) {
    reason = "ground truth " + quote(path) + " is not a greyscale or colour bitmap";
    return false;
  }
  ink.width = static_cast<int>(FreeImage_GetWidth(grey.get()));
  ink.height = static_cast<int>(FreeImage_GetHeight(grey.get()));
  ink.ink.assign(std::size_t(ink.width) * ink.height, 0);
  for (int y = 0; y < ink.height; ++y) {
    const BYTE* line = FreeImage_GetScanLine(grey.get(), ink.height - 1 - y);
    std::uint8_t* row = &ink.ink[std::size_t(y) * ink.width];
    for (int x = 0; x < ink.width; ++x) row[x] = line[x] == 0;
  }
  return true;
}

bool page_ground_truth(const std::string& directory, const page_ref& page, int width, int height,
                       ground_truth& truth, std::string& reason) {
  const std::string path = find_ground_truth(directory, page);
  if (path.empty()) {
    reason = "no ground truth for it in " + quote(directory) + " (looked for " +
             quote((fs::path(directory) / (page.relative + "_gt.png")).string()) + " and the like)";
    return false;
  }
  bilevel ink;
  if (!load_ground_truth(path, ink, reason)) return false;
  if (ink.width != width || ink.height != height) {
    reason = "ground truth " + quote(path) + " is " + std::to_string(ink.width) + " x " +
             std::to_string(ink.height) + ", the page " + std::to_string(width) + " x " +
             std::to_string(height);
    return false;
  }
  truth = prepare_ground_truth(std::move(ink));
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
