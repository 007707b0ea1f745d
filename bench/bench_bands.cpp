// What a split into bands costs beside its work: run_parallel over as many
// tasks as threads, the tasks empty or a few microseconds each, as the speck
// filter's and the unpacking's short passes are. One call is one iteration.
//
// Names: BM_split/threads:<count>/task_us:<microseconds>
#include "cores.h"

#include <benchmark/benchmark.h>

#include <chrono>

namespace {

void spin_for(int microseconds) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(microseconds);
  while (std::chrono::steady_clock::now() < until) {
  }
}

void bm_split(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  const int task_us = static_cast<int>(state.range(1));
  for (auto _ : state)
    run_parallel(static_cast<std::size_t>(threads), threads, [&](std::size_t) { spin_for(task_us); });
}

BENCHMARK(bm_split)
    ->Name("BM_split")
    ->ArgNames({"threads", "task_us"})
    ->ArgsProduct({{2, 4}, {0, 50}})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
