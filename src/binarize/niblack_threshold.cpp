#include "helpers.h"

#include <algorithm>
#include <cmath>
#include <cstring>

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

// Windows of at most 256 x 256 positions: a total stays below 255 * 2^16 <
// 2^24 and a total of squares below 2^32, so all their sums are 32-bit.
constexpr int narrow_rough_size = 256;
static_assert(std::uint64_t{255 * 255} * narrow_rough_size * narrow_rough_size <= UINT32_MAX,
              "the narrow window's totals must fit 32 bits");

// Deciding f < T without a square root, eight pixels at a time in floats.
//
// With S and Q the window's totals of values and squares and N = n * n, the
// exact variance is V = W / N^2 for the integer W = N * Q - S^2 >= 0. The
// computed variance v (two divisions, a product and a difference, all below
// 2^16) is within E = 2^-34 of V. trunc(m) is b = floor(S / N) exactly: a
// quotient that is not an integer lies at least 1 / N below the next one, far
// more than the division's error. With S = N * b + r (0 <= r < N) and the
// centred squares C = Q - b * (S + r), the sum of (value - b)^2, W = N * C -
// r^2; b, r and C are exact 32-bit integers, and W in floats is within 2^-22
// N * C of the truth.
//
// With D = f + 1 - b, an integer, the pixel is ink when fl(y + b) >= f + 1
// for y = fl(k * fl(sqrt(v))). y >= D makes it ink and y < D - 2^-21 makes
// it paper; in between the addition's rounding decides. Where C = 0 every
// position of the window holds b, v is 0 exactly and y is +-0. Where W >=
// 2^-10 N * C and W >= N^2 * 2^-20 (the window is clearly not flat), W is
// known within 2^-11.9 and v is V within 2^-14, so A = k^2 * W is N^2 |y|^2
// within 2^-11.5, and comparing A with D^2 * N^2 * (1 +- 2^-9) decides |y|
// against |D| with room to spare: A below D^2 * N^2 * (1 - 2^-9) puts |y| at
// least 2^-10.5 |D| below |D|; A above max(D^2, 2^-40) * N^2 * (1 + 2^-9)
// puts it above max(|D|, 2^-20) by as much. Everything else (a window nearly
// flat but not quite, or |y| within a fraction of a per cent of |D|) takes
// the exact expression. k^2 * W stays a normal float for 2^-30 <= |k| <=
// 2^30 (and k = 0 gives A = 0 exactly); other k take the exact path
// throughout.
struct rough_bracket {
  double count, k;  // N, k as the exact expression takes them
  float countf, inv_countf, k2f, below_scale, above_scale, least_w;
  int lower_bound, upper_bound;

  rough_bracket(int n, double sensitivity, int lower, int upper)
      : count(double(n) * n),
        k(sensitivity),
        countf(static_cast<float>(count)),
        inv_countf(static_cast<float>(1 / count)),
        k2f(static_cast<float>(sensitivity) * static_cast<float>(sensitivity)),
        below_scale(static_cast<float>(count * count * (1 - 0x1p-9))),
        above_scale(static_cast<float>(count * count * (1 + 0x1p-9))),
        least_w(static_cast<float>(count * count * 0x1p-20)),
        lower_bound(lower),
        upper_bound(upper) {}

  static bool takes(int n, double k) {
    const double size = std::fabs(k);
    return n <= narrow_rough_size && (k == 0 || (size >= 0x1p-30 && size <= 0x1p30));
  }
};

// How a window's floor(mean) and spread are formed, by its size.
enum class window_form {
  // Any narrow window: the float quotient corrected by one either way; the
  // centred squares converted from 32 unsigned bits; W = N * C - r^2 in
  // floats, and the bracket only where W is known closely (see above).
  general,
  // n <= 90: (S + 1/2) / N lies at least 1 / (2N) > 2^-14 from any integer,
  // and its float quotient is within 256 * 2^-23 = 2^-15 of it, so truncating
  // it gives floor(S / N) with no correction; C < 255^2 * 90^2 < 2^31.
  medium,
  // n <= 16: N * C <= N^2 * (255^2 / 4 + 1) < 2^31 (C is N times the variance
  // plus N (mean - b)^2 <= N), so W is an exact 32-bit integer, one rounding
  // from its float. W = 0 is a flat window (y = +-0, as in the general form);
  // W >= 1 puts V at least 2^-16, so v is V within 2^-18 of itself and A is
  // N^2 y^2 within 2^-16: the bracket holds for every window, and v is never
  // below 0 (no square root that is not a number).
  small,
};
constexpr int medium_window_size = 90, small_window_size = 16;
static_assert(std::uint64_t{255 * 255} * medium_window_size * medium_window_size < (1u << 31),
              "the medium form's centred squares must fit 31 bits");
static_assert(std::uint64_t{small_window_size * small_window_size} * small_window_size *
                      small_window_size * (255 * 255 / 4 + 2) <
                  (1u << 31),
              "the small form's W must fit 31 bits");

window_form form_of(int n) {
  return n <= small_window_size    ? window_form::small
         : n <= medium_window_size ? window_form::medium
                                   : window_form::general;
}

// Eight pixels: bit 7 - i of the low byte of `bits` set for paper, and of
// the second byte where the bracket does not decide a pixel the bounds leave
// to the window (in every lane; the caller ORs the lanes together).
template <window_form form, bool negative_k, bool bounded>
[[gnu::always_inline]] inline void bracket_eight(const i32x8& f, const u32x8& sums8,
                                                 const u32x8& squares8, const rough_bracket& b,
                                                 i32x8& bits) {
  const i32x8 count = i32x8{} + static_cast<std::int32_t>(b.count);
  const float countf = b.countf, inv_countf = b.inv_countf, k2f = b.k2f;
  const float below_scale = b.below_scale, above_scale = b.above_scale, least_w = b.least_w;
  const int lower = b.lower_bound, upper = b.upper_bound;
  // A pixel's bit in its byte, and in the byte above for `unsure`.
  const i32x8 bit = {0x80, 0x40, 0x20, 0x10, 8, 4, 2, 1};
  const i32x8 sum = reinterpret_cast<i32x8>(sums8);

  i32x8 base, rest;
  if (form == window_form::general) {
    // b = floor(S / N): the float quotient is within one of it.
    base = __builtin_convertvector(__builtin_convertvector(sum, f32x8) * inv_countf, i32x8);
    rest = sum - base * count;
    const i32x8 under = rest < 0, over = rest >= count;
    base += under - over;
    rest += (count & under) - (count & over);
  } else {
    base = __builtin_convertvector((__builtin_convertvector(sum, f32x8) + 0.5f) * inv_countf,
                                   i32x8);
    rest = sum - base * count;
  }
  const u32x8 centred =
      squares8 - reinterpret_cast<u32x8>(base) * reinterpret_cast<u32x8>(sum + rest);

  f32x8 w;
  i32x8 valid;
  if (form == window_form::small) {
    const i32x8 exact_w = count * reinterpret_cast<i32x8>(centred) - rest * rest;
    w = __builtin_convertvector(exact_w, f32x8);
    valid = i32x8{} - 1;
  } else {
    f32x8 centredf;
    if (form == window_form::general)
      centredf = __builtin_convertvector(reinterpret_cast<i32x8>(centred >> 1), f32x8) * 2.0f +
                 __builtin_convertvector(reinterpret_cast<i32x8>(centred & 1), f32x8);
    else
      centredf = __builtin_convertvector(reinterpret_cast<i32x8>(centred), f32x8);
    const f32x8 restf = __builtin_convertvector(rest, f32x8);
    const f32x8 nc = countf * centredf;
    w = nc - restf * restf;
    const i32x8 flat = centred == 0;
    const i32x8 clear = (w >= nc * 0x1p-10f) & (w >= least_w);
    valid = flat | clear;
  }

  const i32x8 d = f + 1 - base;
  const f32x8 df = __builtin_convertvector(d, f32x8);
  const f32x8 d2 = df * df;
  const f32x8 a = k2f * w;
  const i32x8 below = a <= d2 * below_scale;
  const i32x8 d_at_most_0 = d <= 0;
  i32x8 local_ink, decided;
  if (negative_k) {  // y <= 0: paper for D >= 1, else ink when |y| < |D|
    const i32x8 above = a >= (d2 > 0x1p-40f ? d2 : 0x1p-40f) * above_scale;
    local_ink = d_at_most_0 & below;
    decided = ~d_at_most_0 | (valid & (below | above));
  } else {  // y >= 0: ink for D <= 0, else ink when y > D (D^2 >= 1)
    // A window not known closely may have v < 0, and no square root: paper.
    const i32x8 above = a >= d2 * above_scale;
    local_ink = d_at_most_0 | above;
    decided = valid & (d_at_most_0 | above | below);
  }
  i32x8 ink = local_ink, left = ~decided;
  if (bounded) {
    const i32x8 in_range = (f >= lower) & (f <= upper);
    ink = (f < lower) | (in_range & local_ink);
    left &= in_range;
  }
  bits = (~ink & bit) | (left & (bit << 8));
}

// One scan line: bit 7 - x % 8 of paper[x / 8] set for paper, clear for ink,
// and the same bit of unsure[x / 8] set where the bracket does not decide a
// pixel; for each pair of bytes of unsure that is not 0, their sixteen
// columns' window totals in total[] and squares[]. The totals come from the
// padded column sums `sums` and `col_squares` (their pad reaching n + 8 past
// the next multiple of sixteen); paper and unsure have room for whole pairs
// of bytes. With `bounded` false the bounds
// leave every pixel to the window.
template <window_form form, bool negative_k, bool bounded>
[[gnu::always_inline]] inline void bracket_line(const std::uint8_t* line, const column_sum* sums,
                                                const column_sum* col_squares, int width, int n,
                                                const rough_bracket& b, std::uint8_t* paper,
                                                std::uint8_t* unsure, std::uint32_t* total,
                                                std::uint32_t* squares) {
  // The last sixteen columns, when the line ends inside them, from a copy.
  std::uint8_t tail[16] = {};
  const int whole = width / 16 * 16;
  std::memcpy(tail, line + whole, width - whole);
  window_run run_sums(sums, n), run_squares(col_squares, n);
  for (int x = 0; x < width; x += 16) {
    const std::uint8_t* values = x < whole ? line + x : tail;
    i32x8 f0, f1, bits0, bits1;
    widen_bytes(values, f0);
    widen_bytes(values + 8, f1);
    u32x8 sums0, squares0, sums1, squares1;
    run_sums.next(x, sums0);
    run_squares.next(x, squares0);
    run_sums.next(x + 8, sums1);
    run_squares.next(x + 8, squares1);
    bracket_eight<form, negative_k, bounded>(f0, sums0, squares0, b, bits0);
    bracket_eight<form, negative_k, bounded>(f1, sums1, squares1, b, bits1);
    // All four bytes at once: OR the lanes' bits together.
    i32x8 bits = bits0 | (bits1 << 16);
    bits |= __builtin_shufflevector(bits, bits, 4, 5, 6, 7, 0, 1, 2, 3);
    bits |= __builtin_shufflevector(bits, bits, 2, 3, 0, 1, 6, 7, 4, 5);
    bits |= __builtin_shufflevector(bits, bits, 1, 0, 3, 2, 5, 4, 7, 6);
    const auto word = static_cast<std::uint32_t>(bits[0]);
    paper[x >> 3] = static_cast<std::uint8_t>(word);
    paper[(x >> 3) + 1] = static_cast<std::uint8_t>(word >> 16);
    const auto unsure_bytes = static_cast<std::uint16_t>((word >> 8 & 0xff) | (word >> 16 & 0xff00));
    std::memcpy(unsure + (x >> 3), &unsure_bytes, sizeof unsure_bytes);
    if (unsure_bytes) {  // rare: keep what the exact expression needs
      std::memcpy(total + x, &sums0, sizeof sums0);
      std::memcpy(squares + x, &squares0, sizeof squares0);
      std::memcpy(total + x + 8, &sums1, sizeof sums1);
      std::memcpy(squares + x + 8, &squares1, sizeof squares1);
    }
  }
}

using bracket_copy = void (*)(const std::uint8_t*, const column_sum*, const column_sum*, int, int,
                              const rough_bracket&, std::uint8_t*, std::uint8_t*, std::uint32_t*,
                              std::uint32_t*);

// A target-cloned copy of bracket_line for each form, sign of k and bounds
// (plain functions: clang clones no function templates).
#define TOVRI_BRACKET_COPY(name, form, negative_k, bounded)                                    \
  TOVRI_VECTOR_CLONES void name(const std::uint8_t* line, const column_sum* sums,              \
                                const column_sum* col_squares, int width, int n,               \
                                const rough_bracket& b, std::uint8_t* paper,                   \
                                std::uint8_t* unsure, std::uint32_t* total,                    \
                                std::uint32_t* squares) {                                      \
    bracket_line<window_form::form, negative_k, bounded>(line, sums, col_squares, width, n, b, \
                                                         paper, unsure, total, squares);       \
  }
TOVRI_BRACKET_COPY(bracket_small, small, false, false)
TOVRI_BRACKET_COPY(bracket_small_negative, small, true, false)
TOVRI_BRACKET_COPY(bracket_small_bounded, small, false, true)
TOVRI_BRACKET_COPY(bracket_small_negative_bounded, small, true, true)
TOVRI_BRACKET_COPY(bracket_medium, medium, false, false)
TOVRI_BRACKET_COPY(bracket_medium_negative, medium, true, false)
TOVRI_BRACKET_COPY(bracket_medium_bounded, medium, false, true)
TOVRI_BRACKET_COPY(bracket_medium_negative_bounded, medium, true, true)
TOVRI_BRACKET_COPY(bracket_general, general, false, false)
TOVRI_BRACKET_COPY(bracket_general_negative, general, true, false)
TOVRI_BRACKET_COPY(bracket_general_bounded, general, false, true)
TOVRI_BRACKET_COPY(bracket_general_negative_bounded, general, true, true)
#undef TOVRI_BRACKET_COPY

// The copies of one form: plain, for k < 0, with bounds, both.
struct bracket_copies {
  bracket_copy plain, negative, bounded, negative_bounded;
};

// The copy for the window, the sign of k and the bounds: bounds that hold
// every value 0 .. 255 leave every pixel to the window.
bracket_copy bracket_for(int n, double k, int lower, int upper) {
  static const bracket_copies small{bracket_small, bracket_small_negative, bracket_small_bounded,
                                    bracket_small_negative_bounded};
  static const bracket_copies medium{bracket_medium, bracket_medium_negative,
                                     bracket_medium_bounded, bracket_medium_negative_bounded};
  static const bracket_copies general{bracket_general, bracket_general_negative,
                                      bracket_general_bounded, bracket_general_negative_bounded};
  const bool negative = k < 0, bounded = lower > 0 || upper < 255;
  const window_form form = form_of(n);
  const bracket_copies& copies = form == window_form::small    ? small
                                 : form == window_form::medium ? medium
                                                               : general;
  if (negative) return bounded ? copies.negative_bounded : copies.negative;
  return bounded ? copies.bounded : copies.plain;
}

// The pixels the bracket left (bits of `unsure`, as in `paper`): the exact
// expression, as classify_line forms it.
void settle_unsure(const std::uint8_t* line, const std::uint32_t* total,
                   const std::uint32_t* squares, int width, const rough_bracket& b,
                   const std::uint8_t* unsure, std::uint8_t* paper) {
  for (int j = 0; j < (width + 7) / 8; ++j) {
    if (!unsure[j]) continue;
    for (int x = 8 * j; x < std::min(width, 8 * j + 8); ++x) {
      const unsigned bit = 0x80u >> (x & 7);
      if (!(unsure[j] & bit)) continue;
      const double mean = exact_double(total[x]) / b.count;
      const double variance = exact_double(squares[x]) / b.count - mean * mean;
      const double t = b.k * std::sqrt(variance) + static_cast<double>(static_cast<int>(mean));
      const bool ink = static_cast<double>(line[x] + 1) <= t;
      paper[j] = static_cast<std::uint8_t>(ink ? paper[j] & ~bit : paper[j] | bit);
    }
  }
}

// Copies `count` bits of packed `bits` into a bilevel scan line; bits past the
// last column keep what they held.
void store_packed(std::uint8_t* line, const std::uint8_t* bits, int count) {
  std::memcpy(line, bits, count / 8);
  if (count % 8) {
    const unsigned keep = 0xffu >> (count % 8);
    std::uint8_t& last = line[count / 8];
    last = static_cast<std::uint8_t>((last & keep) | (bits[count / 8] & ~keep));
  }
}

}  // namespace

bool rough_mask_lines(grey_lines source, page_size size, int region_size, double sensitivity,
                      int lower_bound, int upper_bound, out_lines result, band_split split) {
  const int width = size.width, height = size.height;
  const int n = region_size;

  // By-value captures and restrict pointers: a store through a byte pointer may
  // alias anything, and would otherwise keep the loops from vectorizing.
  if (rough_bracket::takes(n, sensitivity)) {
    const rough_bracket bracket(n, sensitivity, lower_bound, upper_bound);
    const bracket_copy bracket_line_of = bracket_for(n, sensitivity, lower_bound, upper_bound);
    return for_each_band(height, split, [=](int s0, int s1) {
      // Whole groups of sixteen: room past the width.
      const int padded = (width + 15) / 16 * 16;
      std::vector<std::uint32_t> total(padded), squares(padded);
      std::vector<std::uint8_t> paper(padded / 8), unsure(padded / 8);
      auto add = [=](int k, column_sum times, column_sum* sums, column_sum* squares) {
        add_line(source[k], width, times, sums, squares);
      };
      auto shift = [=](int entering, int leaving, column_sum* sums, column_sum* squares) {
        shift_line(source[entering], source[leaving], width, sums, squares);
        if (entering + 1 < height) prefetch_line(source[entering + 1], width);
      };
      auto line = [&](int s, const column_sum* sums, const column_sum* col_squares) {
        bracket_line_of(source[s], sums, col_squares, width, n, bracket, paper.data(),
                        unsure.data(), total.data(), squares.data());
        settle_unsure(source[s], total.data(), squares.data(), width, bracket, unsure.data(),
                      paper.data());
        store_packed(result[s], paper.data(), width);
      };
      slide_window_columns(width, height, n, s0, s1, add, shift, line, padded - width + n + 8);
      return true;
    });
  }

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
