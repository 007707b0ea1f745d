// bench_page: writes the benchmarks' synthetic page as a PNG, so that the
// whole tool process can be timed on exactly the page the benchmarks use.
//
// Usage: bench_page <dpi> <out.png>
//        bench_page <width>x<height> <out.png>   (the 600 dpi page, tiled)
#include "synthetic_page.h"

#include <FreeImage.h>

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

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: bench_page <dpi> | <width>x<height> <out.png>\n");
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
  // FreeImage's default PNG settings, the same the benchmarks decode.
  const bool saved = FreeImage_Save(FIF_PNG, page, argv[2], 0);
  std::fprintf(stderr, "bench_page: %u x %u, %.1f%% ink%s\n", FreeImage_GetWidth(page),
               FreeImage_GetHeight(page), 100.0 * ink, saved ? "" : ", NOT SAVED");
  FreeImage_Unload(page);
  return saved ? 0 : 1;
}
