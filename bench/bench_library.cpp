// bench_library: times tovri::binarize from the shared libtovri on a raw 8-bit
// page (rows top to bottom, no header), for scripts/bench-python to set the
// Python module's time beside it on the same bytes.
//
// Usage: bench_library <page.raw> <width> <height> <threads> <runs>
// Prints the wall time of each run in seconds, one a line, after a warm-up run.
#include "tovri/tovri.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: bench_library <page.raw> <width> <height> <threads> <runs>\n");
    return 2;
  }
  const int width = std::atoi(argv[2]), height = std::atoi(argv[3]);
  const int threads = std::atoi(argv[4]), runs = std::atoi(argv[5]);
  std::ifstream file(argv[1], std::ios::binary);
  const std::vector<std::uint8_t> pixels{std::istreambuf_iterator<char>(file), {}};
  if (width < 1 || height < 1 || runs < 1 ||
      pixels.size() != std::size_t(width) * std::size_t(height)) {
    std::fprintf(stderr, "bench_library: %s is not a %d x %d raw page\n", argv[1], width, height);
    return 2;
  }
  const tovri::view page{pixels.data(), width, height, width};
  for (int run = 0; run <= runs; ++run) {
    const auto start = std::chrono::steady_clock::now();
    const tovri::stages out = tovri::binarize(page, {}, threads);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    if (run > 0) std::printf("%.6f\n", took.count());
  }
}
