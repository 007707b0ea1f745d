// bench_page: writes the benchmarks' synthetic page as a PNG, so that the
// whole tool process can be timed on exactly the page the benchmarks use.
//
// Usage: bench_page [--colour] <dpi> <out.png>
//        bench_page [--colour] <width>x<height> <out.png>   (the 600 dpi page, tiled)
// --colour writes it as 24-bit RGB in warm tints whose luma is the grey page,
// so both give the same result; the format follows the extension.
#include "synthetic_page.h"

#include <FreeImage.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Any size, for scale runs: the 600 dpi page repeated across and down.
FIBITMAP* tiled_page(unsigned width, unsigned height, double* ink) {
  FIBITMAP* tile = make_synthetic_page(600, ink);
  if (!tile) return nullptr;
  FIBITMAP* page = FreeImage_Allocate(width, height, 8, 0, 0, 0);
  if (page) {
    std::memcpy(FreeImage_GetPalette(page), FreeImage_GetPalette(tile), 256 * sizeof(RGBQUAD));
    const unsigned tile_width = FreeImage_GetWidth(tile), tile_height = FreeImage_GetHeight(tile);
    for (unsigned s = 0; s < height; ++s) {
      const BYTE* from = FreeImage_GetScanLine(tile, s % tile_height);
      BYTE* to = FreeImage_GetScanLine(page, s);
      for (unsigned x = 0; x < width; ++x) to[x] = from[x % tile_width];
    }
    FreeImage_SetDotsPerMeterX(page, FreeImage_GetDotsPerMeterX(tile));
    FreeImage_SetDotsPerMeterY(page, FreeImage_GetDotsPerMeterY(tile));
  }
  FreeImage_Unload(tile);
  return page;
}

// For each grey level, a warm colour of exactly that luma (as convert.h
// computes it), or the grey itself where none is near.
FIBITMAP* coloured(FIBITMAP* grey) {
  BYTE tint[256][3];
  for (int v = 0; v < 256; ++v) {
    const int r = std::min(255, v + 18), b = std::max(0, v - 30);
    int g = (1000 * v - 500 - 299 * r - 114 * b + 586) / 587;
    if (g < 0 || g > 255 || (299 * r + 587 * g + 114 * b + 500) / 1000 != v) g = -1;
    tint[v][0] = static_cast<BYTE>(g < 0 ? v : b);
    tint[v][1] = static_cast<BYTE>(g < 0 ? v : g);
    tint[v][2] = static_cast<BYTE>(g < 0 ? v : r);
  }
  const unsigned width = FreeImage_GetWidth(grey), height = FreeImage_GetHeight(grey);
  FIBITMAP* page = FreeImage_Allocate(width, height, 24, FI_RGBA_RED_MASK, FI_RGBA_GREEN_MASK,
                                      FI_RGBA_BLUE_MASK);
  if (!page) return nullptr;
  for (unsigned s = 0; s < height; ++s) {
    const BYTE* from = FreeImage_GetScanLine(grey, s);
    BYTE* to = FreeImage_GetScanLine(page, s);
    for (unsigned x = 0; x < width; ++x, to += 3) {
      to[FI_RGBA_BLUE] = tint[from[x]][0];
      to[FI_RGBA_GREEN] = tint[from[x]][1];
      to[FI_RGBA_RED] = tint[from[x]][2];
    }
  }
  FreeImage_SetDotsPerMeterX(page, FreeImage_GetDotsPerMeterX(grey));
  FreeImage_SetDotsPerMeterY(page, FreeImage_GetDotsPerMeterY(grey));
  return page;
}

}  // namespace

int main(int argc, char** argv) {
  const bool colour = argc == 4 && std::strcmp(argv[1], "--colour") == 0;
  if (colour) ++argv, --argc;
  if (argc != 3) {
    std::fprintf(stderr, "usage: bench_page [--colour] <dpi> | <width>x<height> <out.png>\n");
    return 2;
  }
  double ink = 0;
  unsigned width = 0, height = 0;
  FIBITMAP* page = std::sscanf(argv[1], "%ux%u", &width, &height) == 2
                       ? tiled_page(width, height, &ink)
                       : make_synthetic_page(std::atoi(argv[1]), &ink);
  if (!page) {
    std::fprintf(stderr, "bench_page: cannot make a page of %s (dpi 50 .. 1200, or WxH)\n",
                 argv[1]);
    return 2;
  }
  if (colour) {
    FIBITMAP* grey = page;
    page = coloured(grey);
    FreeImage_Unload(grey);
    if (!page) return 1;
  }
  // FreeImage's default settings for the format, the same the benchmarks decode.
  const FREE_IMAGE_FORMAT format = FreeImage_GetFIFFromFilename(argv[2]);
  const bool saved = FreeImage_Save(format == FIF_UNKNOWN ? FIF_PNG : format, page, argv[2], 0);
  std::fprintf(stderr, "bench_page: %u x %u, %.1f%% ink%s\n", FreeImage_GetWidth(page),
               FreeImage_GetHeight(page), 100.0 * ink, saved ? "" : ", NOT SAVED");
  FreeImage_Unload(page);
  return saved ? 0 : 1;
}
