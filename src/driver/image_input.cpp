#include "image_input.h"

#include "messages.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Why FreeImage could not tell what a path holds, as a user would want to hear it.
std::string unknown_format_reason(const char* path) {
  struct stat info;
  if (stat(path, &info) != 0) return std::strerror(errno);
  if (S_ISDIR(info.st_mode)) return "is a directory";
  return "not an image format that FreeImage can read";
}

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

}  // namespace

// The header-only read's diagnostics are dropped: the real load repeats them.
bool fits_in_memory(FREE_IMAGE_FORMAT format, const char* path, std::string& reason) {
  if (!FreeImage_FIFSupportsNoPixels(format)) return true;
  std::string ignored_messages, ignored_tiff_error;
  capture_library_messages(&ignored_messages);
  capture_tiff_errors(&ignored_tiff_error);
  FIBITMAP* header = FreeImage_Load(format, path, FIF_LOAD_NOPIXELS);
  capture_tiff_errors(nullptr);
  capture_library_messages(nullptr);
  if (!header) return true;  // the real load will say what is wrong
  const std::uint64_t width = FreeImage_GetWidth(header), height = FreeImage_GetHeight(header);
  const std::uint64_t pixels = width * height;
  // The source, plus for an 8-bit page the surface (1 byte a pixel) and three
  // 1-bit masks.
  std::uint64_t need = pixels * ((FreeImage_GetBPP(header) + 7) / 8);
  if (is_supported_image(header)) need += pixels + pixels * 3 / 8;
  FreeImage_Unload(header);
  const std::uint64_t available = available_memory();
  if (available == 0 || need <= available) return true;
  reason = std::to_string(width) + " x " + std::to_string(height) + " pixels need about " +
           std::to_string(need >> 20) + " MiB, " + std::to_string(available >> 20) +
           " MiB are available";
  return false;
}

FREE_IMAGE_FORMAT identify_format(const char* path) {
  FREE_IMAGE_FORMAT format = FreeImage_GetFileType(path, 0);
  if (format == FIF_UNKNOWN) format = FreeImage_GetFIFFromFilename(path);
  return format != FIF_UNKNOWN && FreeImage_FIFSupportsReading(format) ? format : FIF_UNKNOWN;
}

FIBITMAP* load_image(const char* path, int flags) {
  const FREE_IMAGE_FORMAT format = identify_format(path);
  if (format == FIF_UNKNOWN) {
    report_error(quote(path) + ": " + unknown_format_reason(path));
    return nullptr;
  }
  std::string too_large;
  if (!fits_in_memory(format, path, too_large)) {
    report_error("not enough memory to binarize " + quote(path) + " (" + too_large + ")");
    return nullptr;
  }
  // libtiff keeps decoding a damaged file and hands back what it could not
  // read as blank lines; its errors are the only sign, so they refuse the page
  // (and a file with thousands of bad strips reports one line, not thousands).
  std::string tiff_error;
  capture_tiff_errors(&tiff_error);
  FIBITMAP* image = FreeImage_Load(format, path, flags);
  capture_tiff_errors(nullptr);
  if (!image) {
    std::printf("%s%s%s\n", "File \"", path, "\" not found.");
    if (!tiff_error.empty()) report_error(quote(path) + ": " + tiff_error);
    return nullptr;
  }
  if (!tiff_error.empty()) {
    FreeImage_Unload(image);
    report_error(quote(path) + ": damaged file: " + tiff_error);
    return nullptr;
  }
  return image;
}

bool is_supported_image(FIBITMAP* image) {
  return FreeImage_GetImageType(image) == FIT_BITMAP && FreeImage_GetBPP(image) == 8;
}
