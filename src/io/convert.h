// Every page kind FreeImage loads (and the TIFF kinds libtiff reads in its
// place, tiff_pages.h), as the 8-bit grey the stages take, by one rule. tovri_batch asks for it;
// tovri_thres never does (8-bit pages only).
//
// The rule, in integers on the values as stored:
//   - 16-bit samples are first brought to 8 bits: (v * 255 + 32767) / 65535
//     (of a JPEG 2000 page of p bits, 9 to 15: (v * 255 + m / 2) / m, m = 2^p - 1;
//     of 1 to 7 bits, the same, to 8 bits, as it is read: widen_to_8_bits),
//     and the 5- and 6-bit channels of 16-bit RGB (555, 565) likewise:
//     (v * 255 + 15) / 31, (v * 255 + 31) / 63;
//   - luma Y = (299 R + 587 G + 114 B + 500) / 1000;
//   - alpha a (8-bit, after the step above) composites Y over white paper:
//     (Y * a + 255 * (255 - a) + 127) / 255;
//   - palette pages take the luma of their palette's colours (with the
//     palette's transparency composited the same way), so a descending
//     palette (minimum-is-white) comes out the right way round;
//   - float grey is clamped to 0..1, times 255, rounded half up (NaN is 0);
//   - other depths likewise to their nearest 8-bit value: 2-bit v * 85,
//     12-bit (v * 255 + 2047) / 4095;
//   - minimum-is-white values are turned first (max - v, 1 - v for float);
//   - associated (premultiplied) alpha has a in Y already: Y + 255 - a;
//   - an extra sample that is not alpha (ExtraSamples 0) is not used.
// CMYK is turned into RGB by FreeImage as it decodes, then takes the luma.
#pragma once

#include "binarize.h"

#include <FreeImage.h>

#include <cstdint>

enum class grey_conversion : std::uint32_t {
  none,  // 8-bit with the ascending grey ramp and no transparency: used as it is
  palette1,
  palette4,
  palette8,
  rgb16,  // a 16-bit bitmap, 555 or 565 by its green mask
  rgb24,
  rgba32,
  rgb48,
  rgba64,
  grey16,
  float_grey,
  cmyk,  // decoded to 24-bit RGB by FreeImage; then as rgb24
  // Kinds a TIFF's own tags tell apart (tiff_pages.h).
  grey16_miniswhite,      // as grey16, the values turned: 65535 - v
  float_grey_miniswhite,  // as float_grey, the values turned: 1 - v
  rgbx32,                 // as rgb24, the fourth byte an extra sample that is not alpha
  rgbx64,                 // as rgb48, likewise
  rgba32_associated,      // alpha already multiplied in: Y + 255 - a, at most 255
  rgba64_associated,      // likewise, after each channel and alpha to 8 bits
  cmyk48,                 // decoded to 48-bit RGB by FreeImage; then as rgb48
  grey2,                  // 8-bit indices 0..3 whose palette holds the rule's grey
  palette2,               // 8-bit indices 0..3 into the TIFF's colour map
  grey12,                 // FIT_UINT16 holding 12-bit values: (v * 255 + 2047) / 4095
  last = grey12,
};

// The conversion `image` takes, judged from its kind and palette alone (a
// header without pixels will do); false when the rule takes no such kind.
bool conversion_for(FIBITMAP* image, grey_conversion& kind);

// Its name in the log ("rgb24-luma"); nullptr for none.
const char* conversion_name(grey_conversion kind);
// What the page was, for the progress line ("24-bit RGB"); "" for none.
const char* conversion_source(grey_conversion kind);

// The 8-bit grey of `image` (of the kind conversion_for gave, not none), with
// the ascending ramp and `image`'s resolution, computed on `threads` threads.
// The samples of the 16-bit kinds (grey16, rgb48, rgba64) hold
// `sample_bits` bits, 9 to 16 (a JPEG 2000 page of 12 bits holds 0 to 4095):
// v becomes (v * 255 + m / 2) / m, m = 2^bits - 1. nullptr when memory runs out.
// `into`, when given, is the 8-bit bitmap of `image`'s size to write it in
// (over memory of the caller's), in place of one of its own.
image_ptr convert_to_grey(FIBITMAP* image, grey_conversion kind, int threads,
                          unsigned sample_bits = 16, image_ptr into = nullptr);

// An 8-, 24- or 32-bit bitmap whose samples hold `bits` bits (1 to 7, a
// JPEG 2000 page's as FreeImage hands them over) brought to 8 bits in place:
// v becomes (v * 255 + m / 2) / m, m = 2^bits - 1; above m is white.
void widen_to_8_bits(FIBITMAP* image, unsigned bits);
