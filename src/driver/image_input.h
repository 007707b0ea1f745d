// Reading the input page.
#pragma once

#include <FreeImage.h>

#include <memory>
#include <string>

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

// The format FreeImage finds by content, else by name; FIF_UNKNOWN when there
// is none or FreeImage cannot read it.
FREE_IMAGE_FORMAT identify_format(const char* path);

// False when the page's pixels and its three results cannot fit in the memory
// the system has left, judged from a header-only read before anything is
// decoded (a page that large would otherwise be killed part way through);
// `reason` then gives the size and the memory. True when it fits or cannot be
// told.
bool fits_in_memory(FREE_IMAGE_FORMAT format, const char* path, std::string& reason);

// True for the only kind of image the stages take: 8-bit FIT_BITMAP.
bool is_supported_image(FIBITMAP* image);
