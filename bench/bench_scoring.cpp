// Speed of scoring against a ground truth: prepare_ground_truth, which thins it,
// and score. An all-ink ground truth is the worst case of thinning (about side / 2
// iterations); the strokes page is a busy A4 page at 600 dpi.
//
// Names: BM_<step>_all_ink/side:<side>, BM_<step>_strokes_a4 with <step> prepare
// or score. All report wall-clock time.
#include "scoring.h"

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <utility>

namespace {

constexpr int kA4Width = 4960, kA4Height = 7016;  // 600 dpi
constexpr double kStrokesInk = 0.10;

// splitmix64: the same pages on every platform and run.
struct random_bits {
  std::uint64_t state;
  std::uint64_t next() {
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }
  int uniform(int lo, int hi) { return lo + int(next() % std::uint64_t(hi - lo + 1)); }
};

bilevel all_ink(int side) {
  bilevel b;
  b.width = b.height = side;
  b.ink.assign(std::size_t(side) * side, 1);
  return b;
}

// Straight strokes 4 to 10 pixels thick, horizontal, vertical and diagonal,
// drawn until kStrokesInk of the page is ink.
bilevel strokes_page() {
  bilevel b;
  b.width = kA4Width;
  b.height = kA4Height;
  b.ink.assign(std::size_t(b.width) * b.height, 0);
  random_bits random{7};
  const std::uint64_t target = std::uint64_t(kStrokesInk * double(b.ink.size()));
  std::uint64_t inked = 0;
  while (inked < target) {
    static const int directions[4][2] = {{1, 0}, {0, 1}, {1, 1}, {1, -1}};
    const int* d = directions[random.uniform(0, 3)];
    const int thickness = random.uniform(4, 10), length = random.uniform(20, 120);
    const int x0 = random.uniform(0, b.width - 1), y0 = random.uniform(0, b.height - 1);
    for (int t = 0; t < length; ++t)
      for (int y = y0 + d[1] * t; y < y0 + d[1] * t + thickness; ++y)
        for (int x = x0 + d[0] * t; x < x0 + d[0] * t + thickness; ++x) {
          if (x < 0 || x >= b.width || y < 0 || y >= b.height) continue;
          std::uint8_t& v = b.ink[std::size_t(y) * b.width + x];
          inked += !v;
          v = 1;
        }
  }
  return b;
}

// The result scored: the ground truth with one pixel in 20 flipped, so that
// every measure has work.
bilevel flipped(const bilevel& truth) {
  bilevel result = truth;
  random_bits random{11};
  for (std::uint8_t& v : result.ink)
    if (random.uniform(0, 19) == 0) v = !v;
  return result;
}

// A ground truth, and what scoring against it needs, each made once per process
// when first asked for: key 0 is the strokes page, any other the side of an
// all-ink page.
struct scoring_case {
  bilevel page;
  ground_truth truth;
  bilevel result;
};

scoring_case& find_case(int key) {
  static std::map<int, scoring_case> cache;
  scoring_case& c = cache[key];
  if (c.page.ink.empty()) c.page = key ? all_ink(key) : strokes_page();
  return c;
}

void prepare(benchmark::State& state, int key) {
  const bilevel& page = find_case(key).page;
  std::uint64_t skeleton_pixels = 0;
  for (auto _ : state) {
    state.PauseTiming();
    bilevel copy = page;  // the tool moves its page in
    state.ResumeTiming();
    const ground_truth truth = prepare_ground_truth(std::move(copy));
    skeleton_pixels = truth.skeleton_pixels;
  }
  state.counters["skeleton_pixels"] = double(skeleton_pixels);
  state.SetItemsProcessed(state.iterations() * std::int64_t(page.ink.size()));
}

void score_page(benchmark::State& state, int key) {
  scoring_case& c = find_case(key);
  if (c.result.ink.empty()) {
    c.truth = prepare_ground_truth(c.page);
    c.result = flipped(c.page);
  }
  for (auto _ : state) benchmark::DoNotOptimize(score(c.result, c.truth));
  state.SetItemsProcessed(state.iterations() * std::int64_t(c.result.ink.size()));
}

void BM_prepare_all_ink(benchmark::State& state) { prepare(state, int(state.range(0))); }
void BM_score_all_ink(benchmark::State& state) { score_page(state, int(state.range(0))); }
void BM_prepare_strokes_a4(benchmark::State& state) { prepare(state, 0); }
void BM_score_strokes_a4(benchmark::State& state) { score_page(state, 0); }

}  // namespace

BENCHMARK(BM_prepare_all_ink)
    ->ArgName("side")
    ->Arg(1000)
    ->Arg(2000)
    ->Arg(4000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_score_all_ink)
    ->ArgName("side")
    ->Arg(1000)
    ->Arg(2000)
    ->Arg(4000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_prepare_strokes_a4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_score_strokes_a4)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
