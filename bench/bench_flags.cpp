// What the page flags cost beside the page's run: the histogram taken before
// the stages and the measures after them, against the three stages alone and
// against the page's run (decoding it from PNG, the stages, encoding the
// result as G4 TIFF, in memory), on the synthetic 300 dpi A4 page, one core
// each (as tovri_batch's default of one page per core runs them), best of
// several rounds.
//
//   bench/bench_flags [rounds]
#include "binarize.h"
#include "cores.h"
#include "options.h"
#include "page_flags.h"
#include "region_length.h"
#include "synthetic_page.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>

namespace {

double best_seconds(int rounds, const std::function<void()>& work) {
  double best = 1e9;
  for (int i = 0; i < rounds; ++i) {
    const auto begun = std::chrono::steady_clock::now();
    work();
    best = std::min(
        best, std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  FreeImage_Initialise();
  image_ptr page(make_synthetic_page(300));
  if (!page) return 1;
  core_pool pool(1);
  page_cores cores(pool);
  parameters values = batch_default_parameters();
  values.region_size = region_on_page(batch_default_region(), 300, 300).pixels;
  stage_results stages;
  const double stage_seconds = best_seconds(rounds, [&] {
    stages = {};
    if (!binarize_page(page.get(), values, cores, stages)) std::exit(1);
  });
  FIMEMORY* png = FreeImage_OpenMemory();
  FreeImage_SaveToMemory(FIF_PNG, page.get(), png, 0);
  const double decode_seconds = best_seconds(rounds, [&] {
    FreeImage_SeekMemory(png, 0, SEEK_SET);
    image_ptr decoded(FreeImage_LoadFromMemory(FIF_PNG, png, 0));
    if (!decoded) std::exit(1);
  });
  FreeImage_CloseMemory(png);
  const double encode_seconds = best_seconds(rounds, [&] {
    FIMEMORY* tiff = FreeImage_OpenMemory();
    if (!FreeImage_SaveToMemory(FIF_TIFF, stages.result.get(), tiff, TIFF_CCITTFAX4)) std::exit(1);
    FreeImage_CloseMemory(tiff);
  });
  flag_measures measured;
  bool negative = false;
  const double flag_seconds = best_seconds(rounds, [&] {
    negative = looks_negative(histogram_of(page.get()));
    measured = measure_flags(page.get(), stages.result.get(), 300);
  });
  std::printf("page %u x %u at 300 dpi, one core\n", FreeImage_GetWidth(page.get()),
              FreeImage_GetHeight(page.get()));
  const double run_seconds = decode_seconds + stage_seconds + encode_seconds;
  std::printf("decode (PNG)      %8.1f ms\n", decode_seconds * 1e3);
  std::printf("stages            %8.1f ms\n", stage_seconds * 1e3);
  std::printf("encode (G4 TIFF)  %8.1f ms\n", encode_seconds * 1e3);
  std::printf(
      "measures, flags   %8.1f ms  %.1f %% of the page's run (target 5 %%), %.1f %% of "
      "the stages alone\n",
      flag_seconds * 1e3, 100 * flag_seconds / run_seconds, 100 * flag_seconds / stage_seconds);
  std::printf("flags: %s; %s\n", flag_list(flags_of(measured, negative, 300, 300)).c_str(),
              measures_json(measured).c_str());
  FreeImage_DeInitialise();
  return 0;
}
