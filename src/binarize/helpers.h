// Helpers shared by the stages: bilevel images, resolution, the clamped window
// traversal and the split of a page into bands of scan lines.
#pragma once

#include <FreeImage.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <vector>

// A 1-bit image of the source's size, palette 0 black and 1 white, all bits
// clear; nullptr when it cannot be allocated.
FIBITMAP* new_bilevel_like(FIBITMAP* source);

// Gives `to` the horizontal and vertical resolution of `from`.
void copy_resolution(FIBITMAP* from, FIBITMAP* to);

// True for an 8-bit FIT_BITMAP.
bool is_gray8(FIBITMAP* image);

// True for a 1-bit FIT_BITMAP of the given image's size.
bool is_bilevel_like(FIBITMAP* image, FIBITMAP* like);

inline bool bit_is_set(const BYTE* line, int x) {
  return (line[x >> 3] & (0x80u >> (x & 7))) != 0;
}

// Writes `count` mask bits (1 = paper) packed MSB first from `bits` into a
// bilevel scan line. Bits past the last column keep what they held.
void store_bits(BYTE* line, const std::uint8_t* bits, int count);

// How many positions r of lo .. hi land on k when clamped into 0 .. size - 1.
inline std::int64_t clamped_multiplicity(std::int64_t lo, std::int64_t hi, std::int64_t k,
                                         std::int64_t size) {
  std::int64_t from = k == 0 ? lo : std::max(lo, k);
  std::int64_t to = k == size - 1 ? hi : std::min(hi, k);
  return to >= from ? to - from + 1 : 0;
}

inline int clamp_index(std::int64_t i, int size) {
  return static_cast<int>(std::clamp<std::int64_t>(i, 0, size - 1));
}

// Window totals of two per-pixel integer quantities over the clamped window of
// size n, for scan lines s0 .. s1 - 1 of a width x height page.
//
// load(k, a, b) fills a[x], b[x] with the quantities of scan line k.
// emit(s, A, B) receives the totals A[x], B[x] of scan line s.
//
// The totals are running sums: per column over the window's scan lines, then
// along the line over the window's columns. Adding the position that enters
// and removing the one that leaves, both clamped, keeps exactly the multiset
// of clamped positions the window visits, so every repeat of an edge pixel
// counts as often as it occurs. All sums are integers held in 64 bits, so they
// equal the direct totals whatever the window size.
template <class Load, class Emit>
void slide_clamped_window(int width, int height, int n, int s0, int s1, Load&& load,
                          Emit&& emit) {
  if (s0 >= s1) return;
  std::vector<std::int64_t> col_a(width, 0), col_b(width, 0), total_a(width), total_b(width);
  std::vector<std::int32_t> row_a(width), row_b(width), out_a(width), out_b(width);

  // Column sums over scan lines s0 - 1 .. s0 + n - 2.
  const std::int64_t lo = std::int64_t{s0} - 1, hi = std::int64_t{s0} + n - 2;
  for (int k = clamp_index(lo, height); k <= clamp_index(hi, height); ++k) {
    const std::int64_t times = clamped_multiplicity(lo, hi, k, height);
    load(k, row_a.data(), row_b.data());
    for (int x = 0; x < width; ++x) {
      col_a[x] += times * row_a[x];
      col_b[x] += times * row_b[x];
    }
  }

  const int first_hi = clamp_index(std::int64_t{n} - 2, width);
  for (int s = s0; s < s1; ++s) {
    if (s > s0) {
      const int leaving = clamp_index(std::int64_t{s} - 2, height);
      const int entering = clamp_index(std::int64_t{s} + n - 2, height);
      if (leaving != entering) {
        load(leaving, out_a.data(), out_b.data());
        load(entering, row_a.data(), row_b.data());
        for (int x = 0; x < width; ++x) {
          col_a[x] += row_a[x] - out_a[x];
          col_b[x] += row_b[x] - out_b[x];
        }
      }
    }
    // Window of column 0: columns -1 .. n - 2.
    std::int64_t sum_a = 0, sum_b = 0;
    for (int k = 0; k <= first_hi; ++k) {
      const std::int64_t times = clamped_multiplicity(-1, std::int64_t{n} - 2, k, width);
      sum_a += times * col_a[k];
      sum_b += times * col_b[k];
    }
    total_a[0] = sum_a;
    total_b[0] = sum_b;
    for (int x = 1; x < width; ++x) {
      const int leaving = x >= 2 ? x - 2 : 0;
      const int entering = clamp_index(std::int64_t{x} + n - 2, width);
      sum_a += col_a[entering] - col_a[leaving];
      sum_b += col_b[entering] - col_b[leaving];
      total_a[x] = sum_a;
      total_b[x] = sum_b;
    }
    emit(s, total_a.data(), total_b.data());
  }
}

// Runs work(s0, s1) on consecutive bands of scan lines covering 0 .. height - 1,
// one band per thread. Returns false when a band failed (a thread could not be
// started and the band could not run, or work returned false).
bool for_each_band(int height, const std::function<bool(int s0, int s1)>& work);

// The two named steps of the rough mask's window statistics, for one scan line
// of window totals: mean = total / (n * n) and variance = squares / (n * n)
// minus mean * mean, each a real division by the 32-bit count n * n.
void window_mean(const std::int64_t* total, int width, int n, double* mean);
void window_variance(const std::int64_t* squares, int width, int n, const double* mean,
                     double* variance);

// Real to signed 32-bit, truncating toward zero and saturating; not-a-number
// gives 0.
inline std::int32_t trunc_to_int32(double v) {
  if (v != v) return 0;
  if (v >= 2147483647.0) return INT32_MAX;
  if (v <= -2147483648.0) return INT32_MIN;
  return static_cast<std::int32_t>(v);
}
