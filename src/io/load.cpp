#include "load.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// Memory the system can still give this process: available RAM and free swap.
// Zero when unknown.
std::uint64_t available_memory() {
  std::FILE* info = std::fopen("/proc/meminfo", "r");
  if (!info) return 0;
  std::uint64_t total = 0;
  char key[64];
  unsigned long long kib;
  while (std::fscanf(info, "%63s %llu kB\n", key, &kib) == 2)
    if (std::strcmp(key, "MemAvailable:") == 0 || std::strcmp(key, "SwapFree:") == 0)
      total += std::uint64_t{kib} * 1024;
  std::fclose(info);
  return total;
}

// A multi-page TIFF opened read-only, closed on every path.
struct multi_page_file {
  FIMULTIBITMAP* file;
  multi_page_file(const char* path, int flags)
      : file(FreeImage_OpenMultiBitmap(FIF_TIFF, path, FALSE, TRUE, TRUE, flags)) {}
  ~multi_page_file() {
    if (file) FreeImage_CloseMultiBitmap(file, 0);
  }
};

// Decodes the file, or one page of it; with FIF_LOAD_NOPIXELS only the header.
image_ptr decode(FREE_IMAGE_FORMAT format, const char* path, int page, int flags) {
  if (page < 0) return image_ptr(FreeImage_Load(format, path, flags));
  multi_page_file multi(path, flags);
  if (!multi.file) return nullptr;
  FIBITMAP* locked = FreeImage_LockPage(multi.file, page);
  if (!locked) return nullptr;
  image_ptr copy(FreeImage_Clone(locked));
  FreeImage_UnlockPage(multi.file, locked, FALSE);
  return copy;
}

// False when the page, judged from its header, cannot fit in memory; `reason`
// then gives the size and the memory. True when it fits or cannot be told (a
// format without header-only reads, or a header the real load will refuse).
bool fits_in_memory(FREE_IMAGE_FORMAT format, const char* path, int page,
                    std::uint64_t extra_bytes_per_pixel, std::string& reason) {
  if (!FreeImage_FIFSupportsNoPixels(format)) return true;
  library_messages dropped;  // the real load repeats them
  image_ptr header;
  {
    const message_capture capture(dropped);
    header = decode(format, path, page, FIF_LOAD_NOPIXELS);
  }
  if (!header) return true;
  const std::uint64_t width = FreeImage_GetWidth(header.get());
  const std::uint64_t height = FreeImage_GetHeight(header.get());
  const std::uint64_t pixels = width * height;
  // The source, plus for a page the stages take the surface (1 byte a pixel),
  // three 1-bit masks and what the caller needs besides.
  std::uint64_t need = pixels * ((FreeImage_GetBPP(header.get()) + 7) / 8);
  if (is_supported_image(header.get()))
    need += pixels + pixels * 3 / 8 + pixels * extra_bytes_per_pixel;
  const std::uint64_t available = available_memory();
  if (available == 0 || need <= available) return true;
  reason = std::to_string(width) + " x " + std::to_string(height) + " pixels need about " +
           std::to_string(need >> 20) + " MiB, " + std::to_string(available >> 20) +
           " MiB are available";
  return false;
}

}  // namespace

FREE_IMAGE_FORMAT identify_format(const char* path) {
  FREE_IMAGE_FORMAT format = FreeImage_GetFileType(path, 0);
  if (format == FIF_UNKNOWN) format = FreeImage_GetFIFFromFilename(path);
  return format != FIF_UNKNOWN && FreeImage_FIFSupportsReading(format) ? format : FIF_UNKNOWN;
}

std::string unknown_format_reason(const char* path) {
  struct stat info;
  if (stat(path, &info) != 0) return std::strerror(errno);
  if (S_ISDIR(info.st_mode)) return "is a directory";
  return "not an image format that FreeImage can read";
}

int tiff_page_count(const char* path) {
  library_messages dropped;
  const message_capture capture(dropped);
  multi_page_file multi(path, 0);
  return multi.file ? FreeImage_GetPageCount(multi.file) : 0;
}

loaded_page load_page(const char* path, int page, std::uint64_t extra_bytes_per_pixel) {
  loaded_page loaded;
  const FREE_IMAGE_FORMAT format = page < 0 ? identify_format(path) : FIF_TIFF;
  if (format == FIF_UNKNOWN) {
    loaded.problem = load_problem::unknown_format;
    loaded.detail = unknown_format_reason(path);
    return loaded;
  }
  if (!fits_in_memory(format, path, page, extra_bytes_per_pixel, loaded.detail)) {
    loaded.problem = load_problem::too_large;
    return loaded;
  }
  {
    const message_capture capture(loaded.messages);
    loaded.image = decode(format, path, page, 0);
  }
  // libtiff goes on past a damaged strip and hands back what it could not read
  // as blank lines; its error is the only sign, so it refuses the page.
  if (!loaded.image) {
    loaded.problem = load_problem::unreadable;
    loaded.detail = loaded.messages.summary();
  } else if (!loaded.messages.tiff_error.empty()) {
    loaded.problem = load_problem::damaged;
    loaded.detail = loaded.messages.tiff_error;
  } else if (!is_supported_image(loaded.image.get())) {
    loaded.problem = load_problem::unsupported;
    loaded.detail = describe_image(loaded.image.get());
  }
  if (loaded.problem != load_problem::none) loaded.image.reset();
  return loaded;
}

bool is_supported_image(FIBITMAP* image) {
  return FreeImage_GetImageType(image) == FIT_BITMAP && FreeImage_GetBPP(image) == 8;
}

std::string describe_image(FIBITMAP* image) {
  static const char* const types[] = {
      "unknown",       "bitmap",    "16-bit integer", "16-bit signed", "32-bit integer",
      "32-bit signed", "float",     "double",         "complex",       "16-bit RGB",
      "16-bit RGBA",   "float RGB", "float RGBA"};
  const unsigned type = FreeImage_GetImageType(image);
  const std::string name = type < sizeof types / sizeof *types ? types[type] : "unknown";
  return name + " image of " + std::to_string(FreeImage_GetBPP(image)) + " bits per pixel";
}
