// 1-bit pages as CCITT G4 TIFFs, the tools' bilevel outputs. libtiff's own
// G4 encoder looks for each changing element of the line above from the
// current position onwards, so a line under a blank one costs the rest of
// the line at every change: a page 4,000,000 pixels wide took minutes. This
// encoder reads each changing element once and writes the same codes, strip
// and tags; libtiff still writes the file around them.
#pragma once

#include "provenance.h"

#include <FreeImage.h>

#include <string>

// Whether write_g4_tiff takes the image: a 1-bit bitmap whose palette is
// black and white (either way round), with no metadata or colour profile.
// Anything else is FreeImage's to write.
bool is_plain_bilevel(FIBITMAP* image);

// Writes a plain bilevel image as the TIFF FreeImage_SaveToHandle(FIF_TIFF,
// image, io, handle, 0) writes: the same tags, one strip of the same G4
// codes. False when libtiff cannot write it (its error is raised as usual).
// Texts given are written as the tags Software and ImageDescription too.
bool write_g4_tiff(FIBITMAP* image, FreeImageIO* io, fi_handle handle,
                   const provenance& texts = {});

// A file in a growing string, behind FreeImageIO (the handle is the
// string_file): bytes a seek skips over read as zeros, where FreeImage's own
// memory files leave whatever their memory held (libtiff skips one to place
// a directory at an even offset).
struct string_file {
  std::string* bytes;
  std::size_t at = 0;
};
FreeImageIO string_file_io();

// The same into memory.
bool write_g4_tiff(FIBITMAP* image, std::string& bytes, const provenance& texts = {});
