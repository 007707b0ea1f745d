#include "helpers.h"

#include <cmath>

namespace {

// The rough mask's window statistics, for one scan line of window totals:
// mean = total / (n * n), and variance = squares / (n * n) - mean * mean (the
// mean of squares minus the square of the mean), each a real division by the
// 32-bit count n * n.
TOVRI_VECTOR_CLONES
void window_mean(const std::int64_t* __restrict total, int width, int n, double* __restrict mean) {
  const double count = static_cast<std::uint32_t>(n) * static_cast<std::uint32_t>(n);
  for (int x = 0; x < width; ++x) mean[x] = exact_double(total[x]) / count;
}

TOVRI_VECTOR_CLONES
void window_variance(const std::int64_t* __restrict squares, int width, int n,
                     const double* __restrict mean, double* __restrict variance) {
  const double count = static_cast<std::uint32_t>(n) * static_cast<std::uint32_t>(n);
  for (int x = 0; x < width; ++x)
    variance[x] = exact_double(squares[x]) / count - mean[x] * mean[x];
}

// Marks paper (1) or ink (0) for one scan line of values f, given the window
// statistics. T = trunc(sensitivity * sqrt(variance) + trunc(mean)), with the
// mean (0 .. 255) truncated first, and f < T is ink. For an integer f, f <
// trunc(t) exactly when f + 1 <= t, which is also false for a t that is not a
// number, as the saturated conversion (0) would make it; so T is never formed.
TOVRI_VECTOR_CLONES
void classify_line(const std::uint8_t* __restrict line, const double* __restrict mean,
                   const double* __restrict variance, int width, double sensitivity,
                   int lower_bound, int upper_bound, std::uint8_t* __restrict paper) {
  for (int x = 0; x < width; ++x) {
    const int f = line[x];
    const double base = static_cast<double>(static_cast<int>(mean[x]));
    const double t = sensitivity * std::sqrt(variance[x]) + base;
    const bool local_ink = static_cast<double>(f + 1) <= t;
    const bool ink = (f < lower_bound) | ((f <= upper_bound) & local_ink);
    paper[x] = !ink;
  }
}

// Column sums of values and of squares: add `times` scan line k.
TOVRI_VECTOR_CLONES
void add_line(const std::uint8_t* __restrict line, int width, column_sum times,
              column_sum* __restrict sums, column_sum* __restrict squares) {
  for (int x = 0; x < width; ++x) {
    const column_sum v = line[x];
    sums[x] += times * v;
    squares[x] += times * (v * v);
  }
}

// Column sums: add scan line `in`, remove scan line `out`.
TOVRI_VECTOR_CLONES
void shift_line(const std::uint8_t* __restrict in, const std::uint8_t* __restrict out, int width,
                column_sum* __restrict sums, column_sum* __restrict squares) {
  for (int x = 0; x < width; ++x) {
    const column_sum u = in[x], v = out[x];
    sums[x] += u - v;
    squares[x] += u * u - v * v;
  }
}

}  // namespace

bool rough_mask_lines(grey_lines source, page_size size, int region_size, double sensitivity,
                      int lower_bound, int upper_bound, out_lines result, band_split split) {
  const int width = size.width, height = size.height;
  const int n = region_size;

  // By-value captures and restrict pointers: a store through a byte pointer may
  // alias anything, and would otherwise keep the loops from vectorizing.
  return for_each_band(height, split, [=](int s0, int s1) {
    std::vector<double> mean(width), variance(width);
    std::vector<std::uint8_t> paper(width);
    auto add = [=](int k, column_sum times, column_sum* sums, column_sum* squares) {
      add_line(source[k], width, times, sums, squares);
    };
    auto shift = [=](int entering, int leaving, column_sum* sums, column_sum* squares) {
      shift_line(source[entering], source[leaving], width, sums, squares);
    };
    auto emit = [&](int s, const std::int64_t* total, const std::int64_t* squares) {
      window_mean(total, width, n, mean.data());
      window_variance(squares, width, n, mean.data(), variance.data());
      classify_line(source[s], mean.data(), variance.data(), width, sensitivity, lower_bound,
                    upper_bound, paper.data());
      store_bits(result[s], paper.data(), width);
    };
    slide_clamped_window(width, height, n, s0, s1, add, shift, emit);
    return true;
  });
}
