// The conversion to grey alone, on the 600 dpi synthetic page as 24-bit RGB
// and as 16-bit grey, on one thread and on every core this process may use;
// and FreeImage's decoding of each file named after the options, so that a
// colour run's extra time can be told apart from the conversion's.
//
// Usage: bench_convert [benchmark options] [FILE...]
#include "convert.h"
#include "machine.h"
#include "synthetic_page.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

namespace {

struct page_deleter {
  void operator()(FIBITMAP* page) const { FreeImage_Unload(page); }
};
using page_ptr = std::unique_ptr<FIBITMAP, page_deleter>;

FIBITMAP* page_of(grey_conversion kind) {
  static page_ptr grey(make_synthetic_page(600));
  static page_ptr rgb(FreeImage_ConvertTo24Bits(grey.get()));
  static page_ptr wide(FreeImage_ConvertToType(grey.get(), FIT_UINT16));
  return kind == grey_conversion::rgb24 ? rgb.get() : wide.get();
}

void convert(benchmark::State& state, grey_conversion kind) {
  FIBITMAP* page = page_of(kind);
  const int threads = state.range(0) == 0 ? usable_cores() : static_cast<int>(state.range(0));
  for (auto _ : state) {
    image_ptr grey = convert_to_grey(page, kind, threads);
    benchmark::DoNotOptimize(grey.get());
  }
  state.counters["threads"] = threads;
  state.counters["seconds_per_pixel"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * FreeImage_GetWidth(page) *
                             FreeImage_GetHeight(page),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

BENCHMARK_CAPTURE(convert, rgb24, grey_conversion::rgb24)
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(convert, grey16, grey_conversion::grey16)
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  for (int i = 1; i < argc; ++i) {
    const std::string path = argv[i];
    benchmark::RegisterBenchmark(("decode/" + path.substr(path.rfind('/') + 1)).c_str(),
                                 [path](benchmark::State& state) {
                                   const FREE_IMAGE_FORMAT format =
                                       FreeImage_GetFileType(path.c_str(), 0);
                                   for (auto _ : state) {
                                     page_ptr page(FreeImage_Load(format, path.c_str(), 0));
                                     if (!page) state.SkipWithError("cannot be decoded");
                                   }
                                 })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
