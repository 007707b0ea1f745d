// Reading the input page.
#pragma once

#include <FreeImage.h>

#include <memory>

struct image_unloader {
  void operator()(FIBITMAP* image) const { FreeImage_Unload(image); }
};
// Owns one FreeImage bitmap; an early return cannot leak or release it twice.
using image_ptr = std::unique_ptr<FIBITMAP, image_unloader>;

// Identifies the format by content, else by name, and loads the file. Returns
// nullptr after saying why: nothing on standard output and one line on standard
// error when the format is unknown or unreadable; the "File ... not found."
// line on standard output when FreeImage cannot load it.
FIBITMAP* load_image(const char* path, int flags);

// True for the only kind of image the stages take: 8-bit FIT_BITMAP.
bool is_supported_image(FIBITMAP* image);
