// 1-bit pages as CCITT G4 TIFFs, the tools' bilevel outputs. libtiff's own
// G4 encoder looks for each changing element of the line above from the
// current position onwards, so a line under a blank one costs the rest of
// the line at every change: a page 4,000,000 pixels wide took minutes. This
// encoder reads each changing element once and writes the same codes, strip
// and tags; libtiff still writes the file around them.
#pragma once

#include <FreeImage.h>

#include <string>

// What an output says of where it comes from: the TIFF tags Software and
// ImageDescription, or a PNG's tEXt chunks Software and Description. Fixed
// texts, no time: the same run gives the same bytes.
struct provenance {
  std::string software;
  std::string description;
};

// Whether write_g4_tiff takes the image: a 1-bit bitmap whose palette is
// black and white (either way round), with no metadata or colour profile.
// Anything else is FreeImage's to write.
bool is_plain_bilevel(FIBITMAP* image);

// Writes a plain bilevel image as the TIFF FreeImage_SaveToHandle(FIF_TIFF,
// image, io, handle, 0) writes: the same tags, one strip of the same G4
// codes, and with `origin` its two tags besides. False when libtiff cannot
// write it (its error is raised as usual).
bool write_g4_tiff(FIBITMAP* image, FreeImageIO* io, fi_handle handle,
                   const provenance* origin = nullptr);

// The same into memory.
bool write_g4_tiff(FIBITMAP* image, std::string& bytes, const provenance* origin = nullptr);
