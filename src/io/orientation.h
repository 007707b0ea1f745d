// A page's orientation tag (EXIF's and the TIFF tag's values 1 to 8: how the
// stored pixels are to be turned or mirrored to be seen upright), read from
// the file's own bytes before anything is decoded, so that a page's need
// counts its upright shape; and turning an 8-bit page upright.
#pragma once

#include "binarize.h"

#include <FreeImage.h>

#include <cstddef>

// The orientation a JPEG's EXIF (APP1), a PNG's eXIf chunk or a WebP's EXIF
// chunk gives, read through `io` from the start of the file; 1 when there is
// none, or it is not one of 1 to 8. Reads at most a bounded part of the file.
// Other formats (a TIFF's tag is libtiff's to read) give 1.
int stored_orientation(FREE_IMAGE_FORMAT format, FreeImageIO* io, fi_handle handle);

// The orientation in EXIF's own bytes (a TIFF header and its first
// directory, maybe after "Exif\0\0"); 1 when there is none or it is not 1 to 8.
int exif_orientation(const unsigned char* exif, std::size_t size);

// Orientations 5 to 8 turn the page a quarter: width and height trade places.
inline bool turns_sideways(int orientation) { return orientation >= 5 && orientation <= 8; }

// The 8-bit page `page` upright as `orientation` says: mirrored in place
// (2 to 4; returns `page` itself), or a turned copy that takes over the
// palette and the resolution, the two swapped (5 to 8), `page` unloaded.
// nullptr when no memory could be had for the copy.
image_ptr turn_upright(image_ptr page, int orientation);
