// The speck filter's cost beside the three stages' on the synthetic 600 dpi
// page, at one thread and at all cores; the last lines print it as a share
// of the stages' time (the aim: at most 10 %). The sizes are the ones the
// batch defaults give at 600 dpi (0.35 mm², 0.5 mm: 195 pixels, 12 lines and
// 30 columns).
//
// Names: BM_stages/dpi:600/n:61/threads:<count>,
//        BM_despeckle/dpi:600/area:195/distance:12/threads:<count>
#include "binarize.h"
#include "synthetic_page.h"

#include <FreeImage.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr int dpi = 600;
constexpr int region_size = 61;  // the typical 31 at 300 dpi, scaled
constexpr int speck_area = 195, speck_distance = 12;

FIBITMAP* page() {
  static image_ptr cached(make_synthetic_page(dpi));
  return cached.get();
}

parameters typical() {
  parameters values;
  values.region_size = region_size;
  return values;
}

FIBITMAP* result() {
  static stage_results stages;
  if (!stages.result && page()) binarize_page(page(), typical(), 0, stages);
  return stages.result.get();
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
      (name.rfind("BM_stages", 0) == 0 ? stages_ : filter_)[threads] = run.GetAdjustedRealTime();
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const auto& [threads, stages] : stages_) {
      const auto filter = filter_.find(threads);
      if (filter == filter_.end() || stages <= 0) continue;
      std::printf("despeckle at %s: %.1f %% of the three stages' time\n", threads.c_str(),
                  100.0 * filter->second / stages);
    }
  }

 private:
  std::map<std::string, double> stages_, filter_;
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
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  share_reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
