// What --auto's measures cost beside the three stages, page by page, on the
// pages named on the command line (made grey and taken at 300 dpi when they
// carry no resolution or a placeholder, as tovri_batch does), on one core.
//
//   bench/bench_auto [benchmark options] PAGE...
//
// Names: BM_measures/<page> and BM_stages/<page> (the batch defaults), wall
// clock; scripts/score-corpus reports the same share from whole runs.
#include "auto_parameters.h"
#include "binarize.h"
#include "cores.h"
#include "load.h"
#include "options.h"
#include "region_length.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

struct bench_page {
  image_ptr grey;
  double dpi = 300;
};

std::vector<std::unique_ptr<bench_page>> pages;

void measures(benchmark::State& state, const bench_page* page) {
  core_pool pool(1);
  page_cores cores(pool);
  for (auto _ : state) benchmark::DoNotOptimize(measure_page(page->grey.get(), page->dpi, cores));
}

void stages(benchmark::State& state, const bench_page* page) {
  core_pool pool(1);
  page_cores cores(pool);
  parameters values = batch_default_parameters();
  values.region_size = region_on_page(batch_default_region(), page->dpi, 300).pixels;
  for (auto _ : state) {
    stage_results results;
    if (!binarize_page(page->grey.get(), values, cores, results)) state.SkipWithError("stages");
    benchmark::DoNotOptimize(results.result.get());
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  FreeImage_Initialise();
  for (int i = 1; i < argc; ++i) {
    const std::string path = argv[i];
    auto page = std::make_unique<bench_page>();
    // The tools' loader, so that a page is made grey as tovri_batch makes it.
    loaded_page loaded = load_page(path.c_str(), -1, 0, {}, true);
    if (!loaded.image) {
      std::fprintf(stderr, "bench_auto: cannot read %s: %s\n", path.c_str(), loaded.detail.c_str());
      return 2;
    }
    page->grey = std::move(loaded.image);
    page->dpi = resolution_taken(FreeImage_GetDotsPerMeterX(page->grey.get()) * 0.0254, 300);
    const std::string name = path.substr(path.find_last_of('/') + 1);
    benchmark::RegisterBenchmark(("BM_measures/" + name).c_str(), measures, page.get())
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("BM_stages/" + name).c_str(), stages, page.get())
        ->Unit(benchmark::kMicrosecond);
    pages.push_back(std::move(page));
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  pages.clear();
  FreeImage_DeInitialise();
  return 0;
}
