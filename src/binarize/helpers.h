// Helpers shared by the stages: planes of scan lines, bilevel lines, the
// clamped window traversal and the split of a page into bands of scan lines.
#pragma once

#include "cores.h"
#include "tovri/tovri.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

// Hot loops get an AVX2 copy beside the baseline one, picked when the program
// loads. Both give the same bits: division and square root are correctly
// rounded in every instruction set, and nothing is fused (-ffp-contract=off).
// ThreadSanitizer cannot run the resolver that picks a copy (it runs before the
// sanitizer starts), so such builds keep the baseline only.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TOVRI_THREAD_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define TOVRI_THREAD_SANITIZER 1
#endif
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__)) && \
    !defined(TOVRI_THREAD_SANITIZER)
#define TOVRI_VECTOR_CLONES __attribute__((target_clones("arch=x86-64-v4", "avx2", "default")))
// Loops written with AVX-512 intrinsics, beside the plain ones, where the
// processor has them (checked when first called).
#define TOVRI_AVX512_PATHS 1
#else
#define TOVRI_VECTOR_CLONES
#endif

// A plane of scan lines in the stages' order: scan line s starts at
// first + s * pitch. A FreeImage bitmap's lines run bottom up with a positive
// pitch; a top-down buffer's start at its last row with a negative one.
template <class Byte>
struct lines_of {
  Byte* first = nullptr;
  std::ptrdiff_t pitch = 0;
  Byte* operator[](int s) const { return first + s * pitch; }
};
using grey_lines = lines_of<const std::uint8_t>;  // 8 bits a pixel
using bit_lines = lines_of<const std::uint8_t>;   // 1 bit a pixel, as below
using out_lines = lines_of<std::uint8_t>;

// The size of a page the stages work on.
struct page_size {
  int width = 0;
  int height = 0;
};

// Writes `count` mask bits (1 = paper) packed MSB first from `bits` into a
// bilevel scan line. Bits past the last column keep what they held.
void store_bits(std::uint8_t* line, const std::uint8_t* bits, int count);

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

// Integer to double, exactly, for 0 <= v < 2^52: placing v in the mantissa of
// 2^52 and subtracting 2^52 is exact and, unlike a plain conversion of a
// 64-bit integer, vectorizes without AVX-512.
inline double exact_double(std::int64_t v) {
  const std::uint64_t bits = static_cast<std::uint64_t>(v) | 0x4330000000000000ull;
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return d - 4503599627370496.0;
}

// Column sums of a window: a position adds at most 255^2 and a column holds
// at most tovri::max_region_size positions, 4,261,413,375 in all, which fits 32
// unsigned bits.
using column_sum = std::uint32_t;
static_assert(std::uint64_t{255 * 255} * tovri::max_region_size <= UINT32_MAX,
              "a column of the largest window must fit a column_sum");

// Column sums of a window, line by line, for scan lines s0 .. s1 - 1 of a
// width x height page and the clamped window of size n.
//
// add_line(k, times, a, b) adds times the quantities of scan line k to the
// column sums a[x], b[x]; shift_line(entering, leaving, a, b) adds those of
// line `entering` and removes those of line `leaving` (in 32-bit unsigned
// arithmetic, which is exact because every result fits).
// line(s, a, b) receives the column sums over the window's scan lines of s.
//
// Adding the line that enters and removing the one that leaves, both clamped,
// keeps exactly the multiset of clamped lines the window visits, so every
// repeat of an edge line counts as often as it occurs.
//
// With pad > 0 the arrays line() gets also hold the clamped columns around
// the page: a[-2], a[-1] are column 0's sums and a[width] .. a[width + pad - 1]
// the last column's, so that a window's columns are read without clamping.
template <class AddLine, class ShiftLine, class Line>
void slide_window_columns(int width, int height, int n, int s0, int s1, AddLine&& add_line,
                          ShiftLine&& shift_line, Line&& line, int pad = 0) {
  if (s0 >= s1) return;
  const int before = pad > 0 ? 2 : 0;
  std::vector<column_sum> store_a(before + width + pad, 0), store_b(before + width + pad, 0);
  column_sum* const col_a = store_a.data() + before;
  column_sum* const col_b = store_b.data() + before;
  auto fill_pads = [&] {
    if (pad <= 0 || width <= 0) return;
    col_a[-2] = col_a[-1] = col_a[0];
    col_b[-2] = col_b[-1] = col_b[0];
    std::fill(col_a + width, col_a + width + pad, col_a[width - 1]);
    std::fill(col_b + width, col_b + width + pad, col_b[width - 1]);
  };

  // Column sums over scan lines s0 - 1 .. s0 + n - 2.
  const std::int64_t lo = std::int64_t{s0} - 1, hi = std::int64_t{s0} + n - 2;
  for (int k = clamp_index(lo, height); k <= clamp_index(hi, height); ++k)
    add_line(k, static_cast<column_sum>(clamped_multiplicity(lo, hi, k, height)), col_a, col_b);
  fill_pads();
  for (int s = s0; s < s1; ++s) {
    if (s > s0) {
      const int leaving = clamp_index(std::int64_t{s} - 2, height);
      const int entering = clamp_index(std::int64_t{s} + n - 2, height);
      if (leaving != entering) {
        shift_line(entering, leaving, col_a, col_b);
        fill_pads();
      }
    }
    line(s, const_cast<const column_sum*>(col_a), const_cast<const column_sum*>(col_b));
  }
}

// Window totals of two non-negative per-pixel integer quantities over the
// clamped window of size n, for scan lines s0 .. s1 - 1 (add_line and
// shift_line as above). emit(s, A, B) receives the totals A[x], B[x] of scan
// line s; with at most 255^2 per position and 65535^2 positions they stay
// below 2^52.
//
// The totals are running sums: per column over the window's scan lines, then
// along the line over the window's columns, so every clamped position counts
// as often as it occurs. All sums are exact integers, so they equal the
// direct totals whatever the window size.
template <class AddLine, class ShiftLine, class Emit>
void slide_clamped_window(int width, int height, int n, int s0, int s1, AddLine&& add_line,
                          ShiftLine&& shift_line, Emit&& emit) {
  if (s0 >= s1) return;
  std::vector<std::int64_t> run_a(width), run_b(width);

  // Columns 0 .. w - 1 enter the window of column x at x + n - 2 and leave it
  // after x - 2; past the last column the entering one is the last column.
  const int first_hi = clamp_index(std::int64_t{n} - 2, width);
  const int unclamped_end =
      static_cast<int>(std::clamp<std::int64_t>(std::int64_t{width} - n + 2, 1, width));
  auto line = [&](int s, const column_sum* a, const column_sum* b) {
    // Window of column 0: columns -1 .. n - 2.
    std::int64_t sum_a = 0, sum_b = 0;
    for (int k = 0; k <= first_hi; ++k) {
      const std::int64_t times = clamped_multiplicity(-1, std::int64_t{n} - 2, k, width);
      sum_a += times * a[k];
      sum_b += times * b[k];
    }
    run_a[0] = sum_a;
    run_b[0] = sum_b;
    int x = 1;
    for (; x < std::min(2, width); ++x) {  // leaving column clamped to 0
      const int entering = clamp_index(std::int64_t{x} + n - 2, width);
      sum_a += std::int64_t{a[entering]} - a[0];
      sum_b += std::int64_t{b[entering]} - b[0];
      run_a[x] = sum_a;
      run_b[x] = sum_b;
    }
    for (; x < unclamped_end; ++x) {
      sum_a += std::int64_t{a[x + n - 2]} - a[x - 2];
      sum_b += std::int64_t{b[x + n - 2]} - b[x - 2];
      run_a[x] = sum_a;
      run_b[x] = sum_b;
    }
    for (; x < width; ++x) {  // entering column clamped to the last
      sum_a += std::int64_t{a[width - 1]} - a[x - 2];
      sum_b += std::int64_t{b[width - 1]} - b[x - 2];
      run_a[x] = sum_a;
      run_b[x] = sum_b;
    }
    emit(s, run_a.data(), run_b.data());
  };
  slide_window_columns(width, height, n, s0, s1, add_line, shift_line, line);
}

// Asks for a scan line before its use: the line that enters a window next is
// read from memory for the first time, and a loop touching it would wait.
inline void prefetch_line(const std::uint8_t* line, int bytes) {
  for (int i = 0; i < bytes; i += 64) __builtin_prefetch(line + i);
}

// Eight lanes through the compiler's vector extension; each target copy
// lowers them to what it has.
using u32x8 = std::uint32_t __attribute__((vector_size(32)));
using i32x8 = std::int32_t __attribute__((vector_size(32)));
using f32x8 = float __attribute__((vector_size(32)));
using u8x32 = std::uint8_t __attribute__((vector_size(32)));
using u8x8 = std::uint8_t __attribute__((vector_size(8)));

// Eight bytes as 32-bit lanes and back, by byte shuffles, which every target
// copy lowers to a widening or narrowing move (a conversion between vectors of
// other sizes would go one lane at a time).
[[gnu::always_inline]] inline void widen_bytes(const std::uint8_t* bytes, i32x8& lanes) {
  // The eight bytes in each quarter, so that each half of the shuffle picks
  // from its own half (one byte shuffle on AVX2).
  using u64x4 = std::uint64_t __attribute__((vector_size(32)));
  std::uint64_t word;
  std::memcpy(&word, bytes, sizeof word);
  const u8x32 v = reinterpret_cast<u8x32>(u64x4{} + word);
  const u8x32 zero{};
  lanes = reinterpret_cast<i32x8>(__builtin_shufflevector(
      v, zero, 0, 32, 32, 32, 1, 32, 32, 32, 2, 32, 32, 32, 3, 32, 32, 32, 20, 32, 32, 32, 21, 32,
      32, 32, 22, 32, 32, 32, 23, 32, 32, 32));
}

// The low byte of each lane.
[[gnu::always_inline]] inline void narrow_lanes(const i32x8& lanes, std::uint8_t* bytes) {
  const u8x32 v = reinterpret_cast<u8x32>(lanes);
  const u8x8 low = __builtin_shufflevector(v, v, 0, 4, 8, 12, 16, 20, 24, 28);
  std::memcpy(bytes, &low, sizeof low);
}

// Window totals along a scan line, eight columns at a time, without a pass of
// their own: from column sums padded as slide_window_columns gives them (the
// pad reaching column x + n + 5 of the last group x read), total[x] =
// total[x - 1] + col[x + n - 2] - col[x - 2], a running sum modulo 2^32
// formed in the lanes. Exact whenever every true total is below 2^32.
struct window_run {
  const column_sum* col;
  int n;
  u32x8 carry;  // total[x - 1] in every lane

  // Starts at column 0: total[-1] is the sum of col[-2] .. col[n - 3].
  [[gnu::always_inline]] window_run(const column_sum* padded, int size) : col(padded), n(size) {
    std::uint32_t before = 0;
    for (int k = -2; k <= n - 3; ++k) before += padded[k];
    carry = u32x8{} + before;
  }

  // The totals of columns x .. x + 7; x goes up by eight from 0. (Vectors by
  // reference: a vector return would change the baseline copy's ABI.)
  [[gnu::always_inline]] void next(int x, u32x8& totals) {
    u32x8 in, out;
    std::memcpy(&in, col + x + n - 2, sizeof in);
    std::memcpy(&out, col + x - 2, sizeof out);
    u32x8 d = in - out;
    const u32x8 zero{};
    d += __builtin_shufflevector(zero, d, 0, 8, 9, 10, 11, 12, 13, 14);
    d += __builtin_shufflevector(zero, d, 0, 1, 8, 9, 10, 11, 12, 13);
    d += __builtin_shufflevector(zero, d, 0, 1, 2, 3, 8, 9, 10, 11);
    totals = d + carry;
    // The next carry waits on this one by a single addition.
    carry += __builtin_shufflevector(d, d, 7, 7, 7, 7, 7, 7, 7, 7);
  }
};

// The ink runs of one bilevel scan line (a clear bit is ink), left to right:
// on_run(first, end) for the columns first .. end - 1 of each. 64 pixels at a
// time, since most words of a page are all paper or all ink.
template <class On_run>
void for_each_ink_run(const std::uint8_t* bits, int width, On_run&& on_run) {
  const int bytes = static_cast<int>((std::int64_t{width} + 7) / 8);
  bool inside = false;
  int first = 0;
  for (int at = 0; at < bytes; at += 8) {
    std::uint64_t word = ~0ull;  // past the line's end: paper
    if (bytes - at >= 8) {
      std::memcpy(&word, bits + at, 8);
      word = __builtin_bswap64(word);  // picture order from the most significant bit
    } else {
      for (int k = 0; k < 8; ++k) word = word << 8 | (at + k < bytes ? bits[at + k] : 0xFFu);
    }
    word = ~word;  // set for ink
    const std::int64_t x0 = std::int64_t{at} * 8;
    const int valid = static_cast<int>(std::min<std::int64_t>(64, width - x0));
    if (valid < 64) word &= ~0ull << (64 - valid);
    if (!inside && word == 0) continue;
    if (inside && word == ~0ull && valid == 64) continue;
    for (int pos = 0; pos < valid;) {
      // The next change: a set bit when outside a run, a clear one inside.
      const std::uint64_t rest = (inside ? ~word : word) << pos;
      if (rest == 0) break;
      pos += __builtin_clzll(rest);
      if (pos >= valid) break;
      if (inside)
        on_run(first, static_cast<int>(x0 + pos));
      else
        first = static_cast<int>(x0 + pos);
      inside = !inside;
    }
  }
  if (inside) on_run(first, width);
}

// The runs of one line (here) that touch runs of the line before (above),
// diagonally too, as 8-connected components join: unite(h, a) for each such
// pair, indices into `here` and `above`, both in column order (runs with
// members first and last, inclusive).
template <class Run, class Unite>
void for_each_touching(const Run* above, std::size_t above_count, const Run* here,
                       std::size_t here_count, Unite&& unite) {
  std::size_t a = 0;
  for (std::size_t h = 0; h < here_count; ++h) {
    const Run& run = here[h];
    while (a < above_count && above[a].last < run.first - 1) ++a;
    for (std::size_t b = a; b < above_count && above[b].first <= std::int64_t{run.last} + 1; ++b)
      unite(h, b);
  }
}

// What tovri::measure gives, over a page's scan lines and its result's bilevel
// ones (clear bit = ink), in the stages' order; `dpi` the resolution its
// lengths are taken at.
tovri::page_measures measure_lines(grey_lines grey, bit_lines result, page_size size, double dpi);

// A speck of the page measures: an 8-connected ink component of at most this
// many pixels, 9 at 300 dpi (a 3 x 3 dot, 0.25 mm square), scaled by the area
// a pixel covers.
std::uint64_t speck_pixels(double dpi);

// Expands a bilevel scan line into one byte per pixel, 1 for a set bit.
void unpack_bits(const std::uint8_t* line, int width, std::uint8_t* bits);

// The same as 0 and 255, a byte a pixel.
void unpack_bytes(const std::uint8_t* line, int width, std::uint8_t* bytes);

// Runs work(s0, s1) on consecutive bands of scan lines covering 0 .. height - 1,
// one band per thread (`threads`, 0 for one per core). Returns false when a
// band failed: work returned false or ran out of memory.
bool for_each_band(int height, int threads, const std::function<bool(int s0, int s1)>& work);

// The same on the page's own thread and the cores its pool lends it meanwhile:
// one band for each core the page could get (its own, and every one no other
// page holds), so that cores freed while the bands run can still join.
bool for_each_band(int height, page_cores& cores, const std::function<bool(int s0, int s1)>& work);

// How a stage splits its page: across `threads` threads, or, when `cores` is
// given, across what that page's pool lends it.
struct band_split {
  int threads = 0;
  page_cores* cores = nullptr;
};

inline bool for_each_band(int height, band_split split,
                          const std::function<bool(int s0, int s1)>& work) {
  return split.cores ? for_each_band(height, *split.cores, work)
                     : for_each_band(height, split.threads, work);
}

// The three stages over planes, under the FreeImage functions of the tools and
// the buffer functions of the library alike. Each fills every scan line of
// `result` (bilevel lines for the masks, 8-bit for the background); the
// inputs are as the stages accept them. False when a band failed (memory).
bool rough_mask_lines(grey_lines source, page_size size, int region_size, double sensitivity,
                      int lower_bound, int upper_bound, out_lines result, band_split split);
//
// The final stage's levels come from four page-wide sums over the source, the
// surface and the rough mask. background_lines adds them up as it makes the
// surface when given `sums` (known: false where it did not), and
// result_lines takes them from there when they are known, instead of a pass
// of its own.
struct final_sums {
  std::int64_t ink_distance = 0;  // D: sum of B - I over every pixel
  std::int64_t ink_count = 0;     // F: rough-ink pixels
  std::int64_t paper_total = 0;   // S: sum of B over rough-paper pixels
  std::int64_t paper_count = 0;   // N: rough-paper pixels
  bool known = false;
  void add(const final_sums& other) {
    ink_distance += other.ink_distance;
    ink_count += other.ink_count;
    paper_total += other.paper_total;
    paper_count += other.paper_count;
  }
};
bool background_lines(grey_lines source, bit_lines rough_mask, page_size size, int region_size,
                      out_lines result, band_split split, final_sums* sums = nullptr);
bool result_lines(grey_lines source, grey_lines background, bit_lines rough_mask, page_size size,
                  double q, double p1, double p2, out_lines result, band_split split,
                  const final_sums* sums = nullptr);

// The final stage's rule, which depends on a pixel I only through its
// background B: I is paper exactly when B - I <= distance[B], that is when
// I >= lowest_paper[B] (0 .. 256; 256: no value is paper). False when a band
// failed (memory).
struct final_levels {
  double distance[256];
  std::int32_t lowest_paper[256];
};
bool final_levels_of(grey_lines source, grey_lines background, bit_lines rough_mask, page_size size,
                     double q, double p1, double p2, final_levels& levels, band_split split);

// The threshold t at a level: level - distance, moved where rounding would put
// an integer on the wrong side, so that I < t exactly when I < lowest_paper
// for every I of 0 .. 255.
double level_threshold(int level, double distance, std::int32_t lowest_paper);

// The speck filter over planes: `result` gets every scan line of `mask`
// (whole bytes, so bits past the last column come along) with the ink of each
// 8-connected component of at most max_area pixels turned to paper, unless a
// pixel of it lies within max_distance lines and 5 * max_distance / 2 columns
// of a pixel of a larger component. max_area, max_distance >= 0. False when memory ran out.
//
// Given the page, a speck far from larger ink is kept too when it is as dark
// as the page's strokes: its area is above an eighth of max_area, its box of
// lines and columns at most 3 times as long as it is wide, and its mean
// darkness at least 4/5 of the median darkness of the larger components'
// pixels on the sampled scan lines (0, step, 2 * step ..., step =
// speck_sample_step). The darkness of an ink pixel of grey I over background
// B is speck_darkness_of(B - I, d(B)), d the final stage's distance
// (final_levels::distance) with its page means taken over the same lines
// (speck_levels). Then a speck as dark but smaller or thinner (its area
// above max_area / speck_dark_chain_share) is kept when a pixel of it lies
// within the same rectangle of a pixel of one kept for its darkness, and so
// on, in chains. Noise in dark paper sits near the threshold, and dark noise
// is mostly single pixels or thin streaks; a period, a comma or an accent is
// as dark as the letters beside it, larger, and compact, and where small
// print breaks into specks, its thin pieces (an i, an l) and dots lie beside
// the compact ones.
struct speck_page {
  grey_lines page;
  grey_lines background;
  bit_lines rough_mask;
  double q = 0, p1 = 0, p2 = 0;
};
bool despeckle_lines(bit_lines mask, page_size size, int max_area, int max_distance,
                     out_lines result, band_split split, const speck_page* page = nullptr);

// A pixel's darkness for the speck filter: how far below its background it
// lies (contrast = B - I), in 1/1024ths of the final threshold's distance at
// that background (at least one level), 0 for none.
inline std::int64_t speck_darkness_of(int contrast, double distance) {
  if (contrast <= 0) return 0;
  const double unit = distance >= 1 ? distance : 1.0;  // a distance that is not a number too
  return static_cast<std::int64_t>(contrast * 1024.0 / unit);
}

// A kept speck's share of the median darkness, as numerator / denominator,
// its least area (above max_area / speck_dark_least_share), its box's
// greatest elongation, the least area of one kept beside it (above max_area
// / speck_dark_chain_share), and how many lines the page's measures sample at
// least (scan lines 0, step, 2 * step ..., speck_sample_step).
constexpr int speck_darkness_numerator = 4, speck_darkness_denominator = 5;
constexpr int speck_dark_least_share = 8;
constexpr int speck_dark_most_elongation = 3;
constexpr int speck_dark_chain_share = 32;
constexpr int speck_sample_lines = 256;

// The step between the scan lines the speck filter samples on a page of
// `height` lines: every line of a page of fewer than 512, else about
// speck_sample_lines of them.
inline int speck_sample_step(int height) { return std::max(1, height / speck_sample_lines); }

// The final stage's levels over the sampled scan lines of the page, as the
// speck filter judges darkness by. False when memory ran out.
bool speck_levels(const speck_page& page, page_size size, final_levels& levels, band_split split);

// The hole fill over planes: `result` gets every scan line of `mask` (whole
// bytes) with each 4-connected paper component of at most max_area pixels
// that touches no side of the page turned to ink. max_area >= 0. False when
// memory ran out.
bool fill_holes_lines(bit_lines mask, page_size size, int max_area, out_lines result,
                      band_split split);
