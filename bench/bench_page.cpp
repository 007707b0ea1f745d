// bench_page: writes the benchmarks' synthetic page as a PNG, so that the
// whole tool process can be timed on exactly the page the benchmarks use.
//
// Usage: bench_page <dpi> <out.png>
#include "synthetic_page.h"

#include <FreeImage.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: bench_page <dpi> <out.png>\n");
    return 2;
  }
  const int dpi = std::atoi(argv[1]);
  double ink = 0;
  FIBITMAP* page = make_synthetic_page(dpi, &ink);
  if (!page) {
    std::fprintf(stderr, "bench_page: cannot make a page at %s dpi (50 .. 1200)\n", argv[1]);
    return 2;
  }
  // FreeImage's default PNG settings, the same the benchmarks decode.
  const bool saved = FreeImage_Save(FIF_PNG, page, argv[2], 0);
  std::fprintf(stderr, "bench_page: %u x %u, %.1f%% ink%s\n", FreeImage_GetWidth(page),
               FreeImage_GetHeight(page), 100.0 * ink, saved ? "" : ", NOT SAVED");
  FreeImage_Unload(page);
  return saved ? 0 : 1;
}
