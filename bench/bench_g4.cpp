// Writing a bilevel result as a G4 TIFF in memory: by FreeImage (libtiff's
// encoder) and by the project's own, on the 600 dpi synthetic page made
// bilevel, and on pages a few lines high and very wide, whose ink lies under
// a blank first line: where libtiff's search for b1 from a0 costs the rest of
// the line at every change.
#include "g4_tiff.h"
#include "synthetic_page.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

namespace {

struct page_deleter {
  void operator()(FIBITMAP* page) const { FreeImage_Unload(page); }
};
using page_ptr = std::unique_ptr<FIBITMAP, page_deleter>;

void set_black_and_white(FIBITMAP* mask) {
  RGBQUAD* palette = FreeImage_GetPalette(mask);
  palette[0] = {0, 0, 0, 0};
  palette[1] = {255, 255, 255, 0};
}

// The synthetic page at a threshold of 128, white paper and black ink.
FIBITMAP* a4_mask() {
  static page_ptr mask = [] {
    page_ptr grey(make_synthetic_page(600));
    page_ptr bits(FreeImage_Threshold(grey.get(), 128));
    set_black_and_white(bits.get());
    return bits;
  }();
  return mask.get();
}

// `width` x 6: a blank line, then lines of short ink runs every 13 pixels or so.
page_ptr wide_mask(unsigned width) {
  page_ptr mask(FreeImage_Allocate(width, 6, 1));
  set_black_and_white(mask.get());
  for (int s = 0; s < 6; ++s) {
    BYTE* line = FreeImage_GetScanLine(mask.get(), s);
    for (unsigned x = 0; x < width; ++x)
      if (s == 5 || (x * 2654435761u >> 7) % 13 != 0) line[x >> 3] |= BYTE(0x80 >> (x & 7));
  }
  return mask;
}

std::string by_freeimage(FIBITMAP* mask) {
  FIMEMORY* memory = FreeImage_OpenMemory();
  FreeImage_SaveToMemory(FIF_TIFF, mask, memory, 0);
  BYTE* data = nullptr;
  DWORD size = 0;
  FreeImage_AcquireMemory(memory, &data, &size);
  std::string bytes(reinterpret_cast<const char*>(data), size);
  FreeImage_CloseMemory(memory);
  return bytes;
}

std::string by_own_encoder(FIBITMAP* mask) {
  std::string bytes;
  write_g4_tiff(mask, bytes);
  return bytes;
}

template <std::string (*encode)(FIBITMAP*)>
void run(benchmark::State& state, FIBITMAP* mask) {
  std::size_t size = 0;
  for (auto _ : state) size = encode(mask).size();
  state.counters["bytes"] = static_cast<double>(size);
  state.counters["pixels_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * FreeImage_GetWidth(mask) *
                             FreeImage_GetHeight(mask),
                         benchmark::Counter::kIsRate);
}

void a4(benchmark::State& state, bool own) {
  own ? run<by_own_encoder>(state, a4_mask()) : run<by_freeimage>(state, a4_mask());
}

void wide(benchmark::State& state, bool own) {
  const page_ptr mask = wide_mask(static_cast<unsigned>(state.range(0)));
  own ? run<by_own_encoder>(state, mask.get()) : run<by_freeimage>(state, mask.get());
}

}  // namespace

BENCHMARK_CAPTURE(a4, freeimage, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(a4, own, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(wide, freeimage, false)
    ->Arg(250000)
    ->Arg(500000)
    ->Arg(1000000)
    ->Arg(2000000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(wide, own, true)
    ->Arg(250000)
    ->Arg(500000)
    ->Arg(1000000)
    ->Arg(2000000)
    ->Arg(60000000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
