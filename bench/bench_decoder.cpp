// The cost of decoding in a separate process: one page's whole work (decode,
// the three stages, the TIFF save of the result) with the decode in this
// process and in the decoder process, on the synthetic 300 and 600 dpi pages.
// tovri_batch runs its pages' stages on one thread each, tovri_thres on every
// core: the ratios that matter are batch_isolated/batch_in_process at 300 dpi
// and thres_isolated/thres_in_process at 600 dpi (scripts/bench-decoder);
// load_isolated less load_in_process is what handing a page over costs.
#include "atomic_file.h"
#include "binarize.h"
#include "decoder_process.h"
#include "load.h"
#include "synthetic_page.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <thread>

namespace {

// The page as a PNG file, written once per resolution.
const std::string& page_file(int dpi) {
  static std::map<int, std::string> files;
  std::string& path = files[dpi];
  if (path.empty()) {
    path =
        "/tmp/tovri_bench_decoder_" + std::to_string(getpid()) + "_" + std::to_string(dpi) + ".png";
    FIBITMAP* page = make_synthetic_page(dpi);
    FreeImage_Save(FIF_PNG, page, path.c_str(), 0);
    FreeImage_Unload(page);
  }
  return path;
}

// `fresh`: every page on a thread of its own, so that the isolated decode
// starts a decoder process for it, as tovri_thres does for its one page;
// otherwise one decoder serves every page, as a worker of tovri_batch's.
void bm_page(benchmark::State& state, int dpi, bool isolated, int stage_threads, bool fresh) {
  const std::string& path = page_file(dpi);
  const parameters values{31, -0.2, 0, 255, 1.0, 0.5, 0.8};
  const std::string out = path + ".tif";
  for (auto _ : state) {
    loaded_page loaded;
    auto load = [&] {
      loaded = isolated ? load_page_isolated(path.c_str(), -1, 0) : load_page(path.c_str(), -1, 0);
    };
    if (fresh)
      std::thread(load).join();
    else
      load();
    if (!loaded.image) {
      state.SkipWithError("the page did not load");
      break;
    }
    stage_results stages;
    binarize_page(loaded.image.get(), values, stage_threads, stages);
    const std::vector<saved_file> saved = save_images({{stages.result.get(), out}}, FIF_TIFF, 1);
    benchmark::DoNotOptimize(saved.front().reason.size());
  }
  std::remove(out.c_str());
}

// The page decoded and no more, with one decoder serving every page: what
// handing a page over costs, apart from the stages.
void bm_load(benchmark::State& state, int dpi, bool isolated) {
  const std::string& path = page_file(dpi);
  for (auto _ : state) {
    const loaded_page loaded =
        isolated ? load_page_isolated(path.c_str(), -1, 0) : load_page(path.c_str(), -1, 0);
    if (!loaded.image) {
      state.SkipWithError("the page did not load");
      break;
    }
    benchmark::DoNotOptimize(FreeImage_GetBits(loaded.image.get()));
  }
}

void register_all() {
  for (const bool isolated : {false, true}) {
    const std::string how = isolated ? "isolated" : "in_process";
    benchmark::RegisterBenchmark(("batch_" + how + "/dpi:300").c_str(), bm_page, 300, isolated, 1,
                                 false)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark(("thres_" + how + "/dpi:600").c_str(), bm_page, 600, isolated, 0,
                                 true)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark(("load_" + how + "/dpi:600").c_str(), bm_load, 600, isolated)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (const int status = serve_as_decoder_if_asked(argc, argv); status >= 0) return status;
  install_message_handlers(uncaptured_messages::line_on_stderr);
  register_all();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  for (const int dpi : {300, 600}) std::remove(page_file(dpi).c_str());
  return 0;
}
