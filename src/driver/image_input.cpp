#include "image_input.h"

#include "messages.h"

#include <sys/stat.h>

#include <cerrno>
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

}  // namespace

FIBITMAP* load_image(const char* path, int flags) {
  FREE_IMAGE_FORMAT format = FreeImage_GetFileType(path, 0);
  if (format == FIF_UNKNOWN) format = FreeImage_GetFIFFromFilename(path);
  if (format == FIF_UNKNOWN || !FreeImage_FIFSupportsReading(format)) {
    report_error(quote(path) + ": " + unknown_format_reason(path));
    return nullptr;
  }
  FIBITMAP* image = FreeImage_Load(format, path, flags);
  if (!image) std::printf("%s%s%s\n", "File \"", path, "\" not found.");
  return image;
}

bool is_supported_image(FIBITMAP* image) {
  return FreeImage_GetImageType(image) == FIT_BITMAP && FreeImage_GetBPP(image) == 8;
}
