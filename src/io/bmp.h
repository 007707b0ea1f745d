// BMP files, read by the tools' own reader for the pages tovri_batch makes
// grey. FreeImage's refuses every info header but the 40-byte one (the V4 and
// V5 headers ImageMagick writes for RGB565, alpha and most else) and
// run-length pages whose last line ends with an end-of-line code, as
// ImageMagick's do; and it takes the fourth byte of a 32-bit BI_RGB pixel,
// which most writers leave 0, for alpha, so such a page came out blank.
#pragma once

#include <FreeImage.h>

// The BMP at the handle's start, as FreeImage would load it, or nullptr
// after raising FreeImage's message (FIF_BMP) that says why. Headers: OS/2
// 1.x (12 bytes) and 2.x (16 to 64), Windows' 40, 52, 56, 108 and 124.
// Pixels: 1, 2, 4 and 8 bits with a palette (2 bits become 8), BI_RLE8,
// BI_RLE4, 16, 24 and 32 bits, BI_BITFIELDS and BI_ALPHABITFIELDS. Alpha only
// from a non-zero alpha mask of bit fields; 555 and 565 stay 16-bit pages,
// other fields become 24-bit (32 with alpha), each channel of n bits
// brought to 8 as (v * 255 + m / 2) / m, m = 2^n - 1. A page whose data ends
// early is given with its missing part 0, and a message saying so.
// With FIF_LOAD_NOPIXELS, the header, its palette and resolution alone.
FIBITMAP* read_bmp(FreeImageIO* io, fi_handle handle, int flags);
