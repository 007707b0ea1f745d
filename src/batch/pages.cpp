#include "pages.h"

#include "messages.h"

#include <tiffio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <system_error>

namespace fs = std::filesystem;

namespace {

thread_local std::string* message_sink = nullptr;

void on_batch_message(FREE_IMAGE_FORMAT format, const char* message) {
  // A save in progress collects its own (save_image_quietly drops them).
  if (capture_library_message(format, message)) return;
  const char* name = FreeImage_GetFormatFromFIF(format);
  std::string line = std::string(name ? name : "FreeImage") + ": " + (message ? message : "");
  std::replace(line.begin(), line.end(), '\n', ' ');
  if (!message_sink)
    report_error(line);
  else if (message_sink->empty())
    *message_sink = line;
}

bool ends_with(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Pages in a TIFF, or 0 when libtiff cannot read its directory chain.
int tiff_page_count(const std::string& path) {
  std::string ignored_message, ignored_tiff_error;
  capture_messages(&ignored_message);
  capture_tiff_errors(&ignored_tiff_error);
  int count = 0;
  if (FIMULTIBITMAP* file = FreeImage_OpenMultiBitmap(FIF_TIFF, path.c_str(), FALSE, TRUE, TRUE, 0)) {
    count = FreeImage_GetPageCount(file);
    FreeImage_CloseMultiBitmap(file, 0);
  }
  capture_tiff_errors(nullptr);
  capture_messages(nullptr);
  return count;
}

void add_file(const std::string& path, std::string relative, FREE_IMAGE_FORMAT format,
              std::vector<page_ref>& pages) {
  page_ref page;
  page.path = path;
  page.relative = std::move(relative);
  page.format = format;
  if (format == FIF_UNKNOWN) {
    page.problem = "not an image format that FreeImage can read";
    pages.push_back(page);
    return;
  }
  // A TIFF whose pages cannot be counted is loaded as one page, and the load
  // says what is wrong with it.
  const int count = format == FIF_TIFF ? tiff_page_count(path) : 1;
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

std::string type_name(FIBITMAP* image) {
  switch (FreeImage_GetImageType(image)) {
    case FIT_BITMAP: return "";
    case FIT_UINT16: case FIT_INT16: return "16-bit integer image, ";
    case FIT_UINT32: case FIT_INT32: return "32-bit integer image, ";
    case FIT_FLOAT: case FIT_DOUBLE: return "floating-point image, ";
    case FIT_RGB16: case FIT_RGBA16: return "16-bit RGB image, ";
    default: return "non-bitmap image, ";
  }
}

}  // namespace

std::string page_ref::label() const {
  return page_count > 1 ? quote(path.c_str()) + " page " + std::to_string(page + 1)
                        : quote(path.c_str());
}

void capture_messages(std::string* sink) { message_sink = sink; }

void install_batch_message_handlers() {
  install_message_handlers();  // libtiff's handlers
  FreeImage_SetOutputMessage(on_batch_message);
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

image_ptr load_page(const page_ref& page, std::string& reason) {
  std::string message, tiff_error;
  capture_messages(&message);
  capture_tiff_errors(&tiff_error);
  image_ptr image;
  if (page.page_count > 1) {
    if (FIMULTIBITMAP* file =
            FreeImage_OpenMultiBitmap(FIF_TIFF, page.path.c_str(), FALSE, TRUE, TRUE, 0)) {
      if (FIBITMAP* locked = FreeImage_LockPage(file, page.page)) {
        image.reset(FreeImage_Clone(locked));
        FreeImage_UnlockPage(file, locked, FALSE);
      }
      FreeImage_CloseMultiBitmap(file, 0);
    }
  } else if (std::string too_large; !fits_in_memory(page.format, page.path.c_str(), too_large)) {
    reason = "not enough memory to binarize it (" + too_large + ")";
  } else {
    image.reset(FreeImage_Load(page.format, page.path.c_str(), 0));
  }
  capture_tiff_errors(nullptr);
  capture_messages(nullptr);
  // libtiff goes on past a damaged strip and leaves it blank; its error is the
  // only sign, so it refuses the page.
  if (image && !tiff_error.empty()) {
    image.reset();
    reason = "damaged file: " + tiff_error;
  } else if (!image && reason.empty()) {
    const std::string& why = !tiff_error.empty() ? tiff_error : message;
    reason = "cannot be read" + (why.empty() ? std::string() : ": " + why);
  } else if (image && !is_supported_image(image.get())) {
    reason = "unsupported: " + type_name(image.get()) +
             std::to_string(FreeImage_GetBPP(image.get())) +
             " bits per pixel (an 8-bit greyscale page is needed)";
    image.reset();
  }
  return image;
}

std::string find_ground_truth(const std::string& directory, const page_ref& page) {
  static const char* const suffixes[] = {"_gt", "-gt", ".gt", ""};
  static const char* const extensions[] = {
      ".png", ".tif", ".tiff", ".bmp", ".pbm", ".pgm", ".pnm", ".gif", ".jpg", ".jpeg",
      ".jp2", ".webp", ".PNG", ".TIF", ".TIFF", ".BMP", ".PBM", ".PGM", ".GIF", ".JPG"};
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
  std::string message, tiff_error;
  capture_messages(&message);
  capture_tiff_errors(&tiff_error);
  const FREE_IMAGE_FORMAT format = identify_format(path.c_str());
  image_ptr image(format == FIF_UNKNOWN ? nullptr : FreeImage_Load(format, path.c_str(), 0));
  image_ptr grey;
  if (image && FreeImage_GetImageType(image.get()) == FIT_BITMAP)
    grey.reset(FreeImage_ConvertToGreyscale(image.get()));
  capture_tiff_errors(nullptr);
  capture_messages(nullptr);
  const std::string& why = !tiff_error.empty() ? tiff_error : message;
  if (!image || !tiff_error.empty()) {
    reason = "ground truth " + quote(path.c_str()) + " cannot be read" +
             (why.empty() ? std::string() : ": " + why);
    return false;
  }
  if (!grey) {
    reason = "ground truth " + quote(path.c_str()) + " is not a greyscale or colour bitmap";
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
