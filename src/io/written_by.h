// The program an image file says wrote it, read from the file's own bytes
// with no image library: the TIFF tag Software of the first directory, or a
// PNG's text chunk "Software" (tEXt, or iTXt as FreeImage writes it) before
// its image data. Only these few bytes
// are read, each within the file and bounded, so that telling whose a file
// is decodes nothing of it.
#pragma once

#include <string>

struct file_origin {
  // Begins as an image of a format FreeImage reads does (TIFF, PNG, JPEG,
  // JPEG 2000, BMP, PNM, GIF, WebP): told by its first bytes, not its name.
  bool image = false;
  std::string software;  // empty when it says none
};
file_origin written_by(const std::string& path);
