// The speck filter's cost beside the three stages' on the synthetic 600 dpi
// page, at one thread and at all cores, alone and given the page (as
// tovri_batch runs it), and the hole fill's; the last lines print each as a
// share of the stages' time (the aim: at most 10 %) and in nanoseconds a
// pixel. The sizes are the ones the
// batch defaults give at 600 dpi (0.35 mm², 0.5 mm: 195 pixels, 12 lines and
// 30 columns). BM_despeckle_dark_noise is the filter given the page on a page
// of the same size made to be its worst: a fifth of the pixels dark noise, as
// dark as the bars of larger ink and the grid of compact 6 x 6 specks among
// it, so that the specks kept beside dark ones chain through the noise.
//
// Names: BM_stages/dpi:600/n:61/threads:<count>,
//        BM_despeckle/dpi:600/area:195/distance:12/threads:<count>,
//        BM_despeckle_page/dpi:600/area:195/distance:12/threads:<count>,
//        BM_despeckle_dark_noise/dpi:600/area:195/distance:12/threads:<count>,
//        BM_fill_holes/dpi:600/area:24/threads:<count>
#include "binarize.h"
#include "synthetic_page.h"

#include <FreeImage.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr int dpi = 600;
constexpr int region_size = 61;  // the typical 31 at 300 dpi, scaled
constexpr int speck_area = 195, speck_distance = 12;
constexpr int hole_area = 24;  // 0.04 mm², the largest hole fill measured, at 600 dpi

FIBITMAP* page() {
  static image_ptr cached(make_synthetic_page(dpi));
  return cached.get();
}

parameters typical() {
  parameters values;
  values.region_size = region_size;
  return values;
}

const stage_results& stages() {
  static stage_results kept;
  if (!kept.result && page()) binarize_page(page(), typical(), 0, kept);
  return kept;
}

FIBITMAP* result() { return stages().result.get(); }

// The dark-noise page (the synthetic page's size) and its stages' results.
struct noise_page {
  image_ptr grey;
  stage_results stages;
};
const noise_page& dark_noise() {
  static noise_page kept = [] {
    noise_page made;
    const int width = synthetic_page_width(dpi), height = synthetic_page_height(dpi);
    made.grey.reset(FreeImage_Allocate(width, height, 8));
    if (!made.grey) return made;
    RGBQUAD* palette = FreeImage_GetPalette(made.grey.get());
    for (int i = 0; i < 256; ++i) {
      palette[i].rgbRed = palette[i].rgbGreen = palette[i].rgbBlue = static_cast<BYTE>(i);
      palette[i].rgbReserved = 0;
    }
    std::mt19937 random(24);
    for (int s = 0; s < height; ++s) {
      BYTE* line = FreeImage_GetScanLine(made.grey.get(), s);
      for (int x = 0; x < width; ++x) {
        const bool bar = s % 400 >= 100 && s % 400 < 120 && x >= 200 && x < width - 200;
        const bool block = s % 40 < 6 && x % 40 >= 10 && x % 40 < 16;
        line[x] = bar || block || random() % 5 == 0 ? 30 : 200;
      }
    }
    binarize_page(made.grey.get(), typical(), 0, made.stages);
    return made;
  }();
  return kept;
}

std::int64_t pixels() {
  return std::int64_t{FreeImage_GetWidth(page())} * FreeImage_GetHeight(page());
}

void bm_stages(benchmark::State& state, int threads) {
  if (!page()) return state.SkipWithError("no page");
  for (auto _ : state) {
    stage_results stages;
    if (!binarize_page(page(), typical(), threads, stages)) {
      state.SkipWithError("stage failed");
      break;
    }
    benchmark::DoNotOptimize(stages.result.get());
  }
  state.SetItemsProcessed(state.iterations() * pixels());
}

void bm_despeckle(benchmark::State& state, int threads) {
  if (!result()) return state.SkipWithError("no result");
  for (auto _ : state) {
    image_ptr cleaned(despeckle(result(), speck_area, speck_distance, threads));
    if (!cleaned) {
      state.SkipWithError("despeckle failed");
      break;
    }
    benchmark::DoNotOptimize(cleaned.get());
  }
  state.SetItemsProcessed(state.iterations() * pixels());
}

// The filter as tovri_batch runs it, given the page.
void bm_despeckle_page(benchmark::State& state, int threads) {
  if (!result()) return state.SkipWithError("no result");
  const parameters values = typical();
  for (auto _ : state) {
    image_ptr cleaned(despeckle(result(), page(), stages().background.get(),
                                stages().rough_mask.get(), values.q, values.p1, values.p2,
                                speck_area, speck_distance, threads));
    if (!cleaned) {
      state.SkipWithError("despeckle failed");
      break;
    }
    benchmark::DoNotOptimize(cleaned.get());
  }
  state.SetItemsProcessed(state.iterations() * pixels());
}

void bm_despeckle_dark_noise(benchmark::State& state, int threads) {
  const noise_page& noise = dark_noise();
  if (!noise.stages.result) return state.SkipWithError("no result");
  const parameters values = typical();
  for (auto _ : state) {
    image_ptr cleaned(despeckle(noise.stages.result.get(), noise.grey.get(),
                                noise.stages.background.get(), noise.stages.rough_mask.get(),
                                values.q, values.p1, values.p2, speck_area, speck_distance,
                                threads));
    if (!cleaned) {
      state.SkipWithError("despeckle failed");
      break;
    }
    benchmark::DoNotOptimize(cleaned.get());
  }
  state.SetItemsProcessed(state.iterations() * pixels());
}

void bm_fill_holes(benchmark::State& state, int threads) {
  if (!result()) return state.SkipWithError("no result");
  for (auto _ : state) {
    image_ptr filled(fill_holes(result(), hole_area, threads));
    if (!filled) {
      state.SkipWithError("fill_holes failed");
      break;
    }
    benchmark::DoNotOptimize(filled.get());
  }
  state.SetItemsProcessed(state.iterations() * pixels());
}

// A run's adjusted real time (in milliseconds, the benchmarks' unit) over
// the page's pixels.
double ns_a_pixel(double milliseconds) { return milliseconds * 1e6 / double(pixels()); }

// The console's lines, then each thread count's share.
class share_reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
      const std::string name = run.benchmark_name();
      const std::size_t at = name.rfind("threads:");
      const std::string threads = name.substr(at, name.find('/', at) - at);
      if (name.rfind("BM_stages", 0) == 0)
        stages_[threads] = run.GetAdjustedRealTime();
      else
        filter_[{name.substr(3, name.find('/') - 3), threads}] = run.GetAdjustedRealTime();
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const auto& [key, time] : filter_) {
      const auto stages = stages_.find(key.second);
      if (stages == stages_.end() || stages->second <= 0) continue;
      std::printf("%s at %s: %.1f %% of the three stages' time, %.3f ns a pixel against %.3f\n",
                  key.first.c_str(), key.second.c_str(), 100.0 * time / stages->second,
                  ns_a_pixel(time), ns_a_pixel(stages->second));
    }
  }

 private:
  std::map<std::string, double> stages_;
  std::map<std::pair<std::string, std::string>, double> filter_;  // by function and threads
};

}  // namespace

int main(int argc, char** argv) {
  const int all = available_cores();
  std::vector<int> thread_counts{1};
  if (all > 1) thread_counts.push_back(all);
  for (int threads : thread_counts) {
    const std::string tail = "/threads:" + std::to_string(threads);
    benchmark::RegisterBenchmark(
        ("BM_stages/dpi:600/n:" + std::to_string(region_size) + tail).c_str(), bm_stages, threads)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark(("BM_despeckle/dpi:600/area:" + std::to_string(speck_area) +
                                  "/distance:" + std::to_string(speck_distance) + tail)
                                     .c_str(),
                                 bm_despeckle, threads)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark(("BM_despeckle_page/dpi:600/area:" + std::to_string(speck_area) +
                                  "/distance:" + std::to_string(speck_distance) + tail)
                                     .c_str(),
                                 bm_despeckle_page, threads)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark(("BM_despeckle_dark_noise/dpi:600/area:" +
                                  std::to_string(speck_area) + "/distance:" +
                                  std::to_string(speck_distance) + tail)
                                     .c_str(),
                                 bm_despeckle_dark_noise, threads)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark(
        ("BM_fill_holes/dpi:600/area:" + std::to_string(hole_area) + tail).c_str(), bm_fill_holes,
        threads)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  share_reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
