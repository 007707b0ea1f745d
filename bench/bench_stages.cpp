// Speed of the three stages, of the whole in-memory pipeline and of the direct
// reference, against two yardsticks: a plain pass over the page (memory speed)
// and FreeImage decoding the page and encoding the tool's three outputs (the
// cost no binarizer can avoid). Items are pixels, so rates read as pixels/s.
//
// Names are regular for the summary script:
//   BM_<stage>/dpi:<dpi>/n:<region_size>/threads:<count>
//   BM_<stage>/crop:256/n:<region_size>/threads:<count>     (also BM_reference_<stage>)
//   BM_plain_pass/dpi:<dpi>, BM_decode/dpi:<dpi>, BM_encode/dpi:<dpi>, BM_codec_floor/dpi:<dpi>
//   BM_stages/dpi:300/defaults/threads:<count>   (tovri_batch's defaults)
//   BM_stages/dpi:600/n:61/threads:<count>       (the typical values)
// All report wall-clock time, so one-thread and all-core figures compare directly.
// The BM_stages cases end the run with their time per pixel, one thread and four.
#include "binarize.h"
#include "synthetic_page.h"
#include "tovri/tovri.h"
#ifdef TOVRI_HAVE_REFERENCE
#include "reference.h"
#endif

#include <FreeImage.h>
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace {

// The tool's typical parameters (README).
constexpr double typical_sensitivity = -0.2;
constexpr int typical_lower_bound = 0, typical_upper_bound = 255;
constexpr double typical_q = 1.0, typical_p1 = 0.5, typical_p2 = 0.8;
constexpr int codec_region_size = 31;
constexpr int crop = 256;    // side of the small page for the reference
constexpr int crop_key = 0;  // "dpi" under which the crop is cached

struct unload {
  void operator()(FIBITMAP* image) const { FreeImage_Unload(image); }
};
using image_ptr = std::unique_ptr<FIBITMAP, unload>;

// The stages with their thread count; the reference runs on one thread.
struct stage_functions {
  FIBITMAP* (*rough)(FIBITMAP*, int, double, int, int, int);
  FIBITMAP* (*background)(FIBITMAP*, FIBITMAP*, int, int);
  FIBITMAP* (*final)(FIBITMAP*, FIBITMAP*, FIBITMAP*, double, double, double, int);
};
const stage_functions product{niblack_threshold, estimate_background, final_threshold};
#ifdef TOVRI_HAVE_REFERENCE
const stage_functions reference{
    [](FIBITMAP* source, int n, double k, int lower, int upper, int) {
      return reference_niblack_threshold(source, n, k, lower, upper);
    },
    [](FIBITMAP* source, FIBITMAP* mask, int n, int) {
      return reference_estimate_background(source, mask, n);
    },
    [](FIBITMAP* source, FIBITMAP* background, FIBITMAP* mask, double q, double p1, double p2,
       int) { return reference_final_threshold(source, background, mask, q, p1, p2); }};
#endif

// Each page is drawn once per process; drawing 600 dpi takes about a second.
FIBITMAP* page(int dpi) {
  static std::map<int, image_ptr> cache;
  image_ptr& slot = cache[dpi];
  if (!slot) {
    if (dpi == crop_key) {
      // From the middle of the 300 dpi page: text, and the edge of a stain.
      FIBITMAP* full = page(300);
      const int left = static_cast<int>(FreeImage_GetWidth(full)) / 2 - crop / 2;
      const int top = static_cast<int>(FreeImage_GetHeight(full)) / 2 - crop / 2;
      slot.reset(FreeImage_Copy(full, left, top, left + crop, top + crop));
    } else {
      slot.reset(make_synthetic_page(dpi));
    }
  }
  return slot.get();
}

std::int64_t pixels(FIBITMAP* image) {
  return std::int64_t{FreeImage_GetWidth(image)} * FreeImage_GetHeight(image);
}

// Stage inputs, made once per page and window size with the product on all
// cores (its output is the same for every thread count).
struct stage_inputs {
  image_ptr rough, background;
};
stage_inputs& inputs(int dpi, int n, bool need_background) {
  static std::map<std::pair<int, int>, stage_inputs> cache;
  stage_inputs& in = cache[{dpi, n}];
  if (!in.rough)
    in.rough.reset(niblack_threshold(page(dpi), n, typical_sensitivity, typical_lower_bound,
                                     typical_upper_bound));
  if (need_background && in.rough && !in.background)
    in.background.reset(estimate_background(page(dpi), in.rough.get(), n));
  return in;
}

void finish(benchmark::State& state, FIBITMAP* source) {
  state.SetItemsProcessed(state.iterations() * pixels(source));
}

void bm_rough(benchmark::State& state, const stage_functions* s, int dpi, int n, int threads) {
  FIBITMAP* source = page(dpi);
  if (!source) return state.SkipWithError("no page");
  for (auto _ : state) {
    image_ptr rough(s->rough(source, n, typical_sensitivity, typical_lower_bound,
                             typical_upper_bound, threads));
    benchmark::DoNotOptimize(rough.get());
    if (!rough) {
      state.SkipWithError("stage failed");
      break;
    }
  }
  finish(state, source);
}

void bm_background(benchmark::State& state, const stage_functions* s, int dpi, int n, int threads) {
  FIBITMAP* source = page(dpi);
  stage_inputs& in = inputs(dpi, n, false);
  if (!source || !in.rough) return state.SkipWithError("no inputs");
  for (auto _ : state) {
    image_ptr background(s->background(source, in.rough.get(), n, threads));
    benchmark::DoNotOptimize(background.get());
    if (!background) {
      state.SkipWithError("stage failed");
      break;
    }
  }
  finish(state, source);
}

void bm_final(benchmark::State& state, const stage_functions* s, int dpi, int n, int threads) {
  FIBITMAP* source = page(dpi);
  stage_inputs& in = inputs(dpi, n, true);
  if (!source || !in.background) return state.SkipWithError("no inputs");
  for (auto _ : state) {
    image_ptr result(s->final(source, in.background.get(), in.rough.get(), typical_q, typical_p1,
                              typical_p2, threads));
    benchmark::DoNotOptimize(result.get());
    if (!result) {
      state.SkipWithError("stage failed");
      break;
    }
  }
  finish(state, source);
}

void bm_pipeline(benchmark::State& state, const stage_functions* s, int dpi, int n, int threads) {
  FIBITMAP* source = page(dpi);
  if (!source) return state.SkipWithError("no page");
  for (auto _ : state) {
    image_ptr rough(s->rough(source, n, typical_sensitivity, typical_lower_bound,
                             typical_upper_bound, threads));
    image_ptr background(rough ? s->background(source, rough.get(), n, threads) : nullptr);
    image_ptr result(background ? s->final(source, background.get(), rough.get(), typical_q,
                                           typical_p1, typical_p2, threads)
                                : nullptr);
    benchmark::DoNotOptimize(result.get());
    if (!result) {
      state.SkipWithError("stage failed");
      break;
    }
  }
  finish(state, source);
}

// The three stages with the given values, each run as the tools run them.
void bm_stages(benchmark::State& state, int dpi, parameters values, int threads) {
  FIBITMAP* source = page(dpi);
  if (!source) return state.SkipWithError("no page");
  for (auto _ : state) {
    stage_results stages;
    const bool ok = binarize_page(source, values, threads, stages);
    benchmark::DoNotOptimize(stages.result.get());
    if (!ok) {
      state.SkipWithError("stage failed");
      break;
    }
  }
  finish(state, source);
  state.counters["pixels"] = static_cast<double>(pixels(source));
}

// Prints as the console does and keeps the BM_stages times, for the summary
// of nanoseconds per pixel at the end.
class per_pixel_reporter : public benchmark::ConsoleReporter {
 public:
  per_pixel_reporter()
      : ConsoleReporter(isatty(fileno(stdout)) ? OO_ColorTabular : OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      const std::string name = run.run_name.str();
      if (name.rfind("BM_stages/", 0) != 0 || run.error_occurred) continue;
      const auto pixels = run.counters.find("pixels");
      if (pixels == run.counters.end() || pixels->second.value <= 0) continue;
      // A median when there are repetitions, otherwise the one run.
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
      const double ns = run.GetAdjustedRealTime() *
                        (1e9 / benchmark::GetTimeUnitMultiplier(run.time_unit)) /
                        pixels->second.value;
      figures_[name.substr(0, name.rfind("/real_time"))] = ns;
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    if (figures_.empty()) return;
    std::printf("\nThe three stages, nanoseconds a pixel (wall clock):\n");
    for (const auto& [name, ns] : figures_) std::printf("  %-44s %6.2f\n", name.c_str(), ns);
  }

 private:
  std::map<std::string, double> figures_;
};

// The memory-speed yardstick: one read of the page and one write of a packed
// 1-bit image, the least any binarizer must do. The output is allocated once,
// so only the pass itself is timed.
void bm_plain_pass(benchmark::State& state, int dpi) {
  FIBITMAP* source = page(dpi);
  if (!source) return state.SkipWithError("no page");
  const int width = static_cast<int>(FreeImage_GetWidth(source));
  const int height = static_cast<int>(FreeImage_GetHeight(source));
  image_ptr out(FreeImage_Allocate(width, height, 1));
  if (!out) return state.SkipWithError("no memory");
  for (auto _ : state) {
    for (int s = 0; s < height; ++s) {
      const BYTE* in = FreeImage_GetScanLine(source, s);
      BYTE* bits = FreeImage_GetScanLine(out.get(), s);
      int x = 0;
      for (; x + 8 <= width; x += 8) {
        unsigned byte = 0;
        for (int i = 0; i < 8; ++i) byte |= unsigned{in[x + i] >= 128} << (7 - i);
        bits[x >> 3] = static_cast<BYTE>(byte);
      }
      if (x < width) {
        unsigned byte = 0;
        for (int i = 0; x + i < width; ++i) byte |= unsigned{in[x + i] >= 128} << (7 - i);
        bits[x >> 3] = static_cast<BYTE>(byte);
      }
    }
    benchmark::DoNotOptimize(FreeImage_GetBits(out.get()));
    benchmark::ClobberMemory();
  }
  finish(state, source);
}

// What the tool reads and writes for one page: the page as a PNG (FreeImage
// defaults) and its three outputs at the typical window size.
struct codec_inputs {
  std::vector<BYTE> png;
  image_ptr outputs[3];
  bool ok = false;
};
codec_inputs& codec_inputs_for(int dpi) {
  static std::map<int, codec_inputs> cache;
  codec_inputs& c = cache[dpi];
  if (c.ok || !page(dpi)) return c;
  FIMEMORY* memory = FreeImage_OpenMemory();
  if (memory && FreeImage_SaveToMemory(FIF_PNG, page(dpi), memory, 0)) {
    BYTE* data = nullptr;
    DWORD size = 0;
    FreeImage_AcquireMemory(memory, &data, &size);
    c.png.assign(data, data + size);
  }
  if (memory) FreeImage_CloseMemory(memory);
  stage_inputs& in = inputs(dpi, codec_region_size, true);
  if (in.background) {
    c.outputs[0].reset(FreeImage_Clone(in.rough.get()));
    c.outputs[1].reset(FreeImage_Clone(in.background.get()));
    c.outputs[2].reset(final_threshold(page(dpi), in.background.get(), in.rough.get(), typical_q,
                                       typical_p1, typical_p2));
  }
  c.ok = !c.png.empty() && c.outputs[0] && c.outputs[1] && c.outputs[2];
  return c;
}

bool decode(codec_inputs& c) {
  FIMEMORY* memory = FreeImage_OpenMemory(c.png.data(), static_cast<DWORD>(c.png.size()));
  if (!memory) return false;
  FIBITMAP* image = FreeImage_LoadFromMemory(FIF_PNG, memory, 0);
  benchmark::DoNotOptimize(image);
  const bool ok = image != nullptr;
  if (image) FreeImage_Unload(image);
  FreeImage_CloseMemory(memory);
  return ok;
}

bool encode(codec_inputs& c) {
  bool ok = true;
  for (image_ptr& output : c.outputs) {
    FIMEMORY* memory = FreeImage_OpenMemory();
    if (!memory) return false;
    ok = FreeImage_SaveToMemory(FIF_TIFF, output.get(), memory, 0) && ok;
    benchmark::DoNotOptimize(memory);
    FreeImage_CloseMemory(memory);
  }
  return ok;
}

void bm_codec(benchmark::State& state, int dpi, bool do_decode, bool do_encode) {
  codec_inputs& c = codec_inputs_for(dpi);
  if (!c.ok) return state.SkipWithError("no codec inputs");
  for (auto _ : state) {
    if ((do_decode && !decode(c)) || (do_encode && !encode(c))) {
      state.SkipWithError("codec failed");
      break;
    }
  }
  finish(state, page(dpi));
}

std::string size_tag(int dpi) {
  return dpi == crop_key ? "crop:" + std::to_string(crop) : "dpi:" + std::to_string(dpi);
}

template <class Fn, class... Args>
void add(const std::string& name, Fn fn, Args... args) {
  benchmark::RegisterBenchmark(name.c_str(), fn, args...)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
}

void register_all() {
  const int all = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  std::vector<int> thread_counts{1};
  if (all > 1) thread_counts.push_back(all);
  using stage_bench = void (*)(benchmark::State&, const stage_functions*, int, int, int);
  const std::pair<const char*, stage_bench> stages[] = {{"rough", bm_rough},
                                                        {"background", bm_background},
                                                        {"final", bm_final},
                                                        {"pipeline", bm_pipeline}};

  for (const auto& [stage, fn] : stages)
    for (int dpi : {300, 600})
      for (int n : {15, 61, 201})
        for (int threads : thread_counts)
          add("BM_" + std::string(stage) + "/" + size_tag(dpi) + "/n:" + std::to_string(n) +
                  "/threads:" + std::to_string(threads),
              fn, &product, dpi, n, threads);

  // The direct reference visits every window position by position, so it only
  // runs on the small crop; the product runs beside it for the speed-up.
  for (const auto& [stage, fn] : stages)
    for (int n : {15, 61}) {
      const std::string tail = "/" + size_tag(crop_key) + "/n:" + std::to_string(n);
#ifdef TOVRI_HAVE_REFERENCE
      add("BM_reference_" + std::string(stage) + tail + "/threads:1", fn, &reference, crop_key, n,
          1);
#endif
      for (int threads : thread_counts)
        add("BM_" + std::string(stage) + tail + "/threads:" + std::to_string(threads), fn, &product,
            crop_key, n, threads);
    }

  // The stages' targets: 300 dpi with tovri_batch's defaults (their window is
  // a length, so at 300 dpi it is the pixel count they name) and 600 dpi with
  // n = 61 and the typical values; one thread and four.
  parameters defaults = tovri::batch_defaults().values;
  defaults.region_size = static_cast<int>(
      tovri::pixels_of_length(tovri::batch_defaults().region_mm, 300));
  const parameters typical{61,        typical_sensitivity, typical_lower_bound, typical_upper_bound,
                           typical_q, typical_p1,          typical_p2};
  for (int threads : {1, 4}) {
    add("BM_stages/dpi:300/defaults/threads:" + std::to_string(threads), bm_stages, 300, defaults,
        threads);
    add("BM_stages/dpi:600/n:61/threads:" + std::to_string(threads), bm_stages, 600, typical,
        threads);
  }

  for (int dpi : {300, 600}) {
    const std::string tag = "/" + size_tag(dpi);
    add("BM_plain_pass" + tag, bm_plain_pass, dpi);
    add("BM_decode" + tag, bm_codec, dpi, true, false);
    add("BM_encode" + tag, bm_codec, dpi, false, true);
    add("BM_codec_floor" + tag, bm_codec, dpi, true, true);
  }
}

}  // namespace

int main(int argc, char** argv) {
  register_all();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::AddCustomContext("hardware_concurrency",
                              std::to_string(std::thread::hardware_concurrency()));
  per_pixel_reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
