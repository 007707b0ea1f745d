#include "helpers.h"

#include <cstring>
#include <mutex>

#ifdef TOVRI_AVX512_PATHS
#include <immintrin.h>
#endif

namespace {

// Clear bits of a mask byte: how many, and at which positions (MSB first).
struct ink_positions {
  std::uint8_t count[256];
  std::uint8_t at[256][8];
  ink_positions() {
    for (unsigned byte = 0; byte < 256; ++byte) {
      count[byte] = 0;
      for (unsigned i = 0; i < 8; ++i) {
        at[byte][i] = 0;
        if (!(byte & (0x80u >> i))) at[byte][count[byte]++] = static_cast<std::uint8_t>(i);
      }
    }
  }
};
const ink_positions ink_of;

// Lists the rough-ink columns of a bilevel scan line into `ink` (room for
// width + 8) and returns how many there are. A whole byte at a time, without
// branches: eight entries are written, and the count says how many are real.
int ink_columns(const std::uint8_t* mask, int width, int* ink) {
  int inks = 0;
  const int whole = width / 8;
  for (int j = 0; j < whole; ++j) {
    const unsigned byte = mask[j];
    for (int i = 0; i < 8; ++i) ink[inks + i] = 8 * j + ink_of.at[byte][i];
    inks += ink_of.count[byte];
  }
  for (int x = 8 * whole; x < width; ++x) {
    ink[inks] = x;
    inks += (mask[x >> 3] & (0x80u >> (x & 7))) == 0;
  }
  return inks;
}

// Windows of at most 63 x 63 positions hold at most 3969 < 2^12 paper pixels
// whose values add up to at most 255 * 3969 < 2^20: one 32-bit sum holds
// both, total * 2^12 + count, and its sums and differences (modulo 2^32) are
// exact wherever the true ones are.
constexpr int packed_background_size = 63;
constexpr int count_bits = 12;
static_assert(packed_background_size * packed_background_size < (1 << count_bits) &&
                  std::uint64_t{255} * packed_background_size * packed_background_size <
                      (std::uint64_t{1} << (32 - count_bits)),
              "a packed window's total and count must fit their bits");

// Column sums of paper values and paper counts: add `times` scan line `line`
// under its mask line (`paper`: room for the unpacked bits). Packed, `totals`
// gets both and `counts` stays as it is.
template <bool packed>
[[gnu::always_inline]] inline void add_paper(const std::uint8_t* __restrict line,
                                             const std::uint8_t* mask, int width,
                                             column_sum times, std::uint8_t* __restrict paper,
                                             column_sum* __restrict totals,
                                             column_sum* __restrict counts) {
  unpack_bits(mask, width, paper);
  for (int x = 0; x < width; ++x) {
    const column_sum p = paper[x];
    if (packed) {
      totals[x] += times * (p * (column_sum{line[x]} << count_bits | 1));
    } else {
      totals[x] += times * (p * line[x]);
      counts[x] += times * p;
    }
  }
}

// A mask byte's eight bits as lanes: all ones for paper (a set bit), else 0.
// (Vectors by reference: a vector return would change the baseline copy's ABI.)
[[gnu::always_inline]] inline void paper_lanes(unsigned byte, i32x8& paper) {
  const i32x8 bit = {0x80, 0x40, 0x20, 0x10, 8, 4, 2, 1};
  paper = ((i32x8{} + static_cast<std::int32_t>(byte)) & bit) != 0;
}


// Column sums of paper values and paper counts: add scan line `in`, remove
// scan line `out`, each under its mask line, eight columns to a mask byte.
// Packed as in add_paper.
template <bool packed>
[[gnu::always_inline]] inline void shift_paper(const std::uint8_t* __restrict in,
                                               const std::uint8_t* __restrict out,
                                               const std::uint8_t* in_mask,
                                               const std::uint8_t* out_mask, int width,
                                               column_sum* __restrict totals,
                                               column_sum* __restrict counts) {
  const int whole = width / 8 * 8;
  for (int x = 0; x < whole; x += 8) {
    i32x8 p, q, u, v, t;
    paper_lanes(in_mask[x >> 3], p);
    paper_lanes(out_mask[x >> 3], q);
    widen_bytes(in + x, u);
    widen_bytes(out + x, v);
    std::memcpy(&t, totals + x, sizeof t);
    if (packed) {
      t += ((u << count_bits | 1) & p) - ((v << count_bits | 1) & q);
    } else {
      i32x8 c;
      std::memcpy(&c, counts + x, sizeof c);
      t += (u & p) - (v & q);
      c += q - p;  // lanes of -1 for paper
      std::memcpy(counts + x, &c, sizeof c);
    }
    std::memcpy(totals + x, &t, sizeof t);
  }
  for (int x = whole; x < width; ++x) {
    const unsigned bit = 0x80u >> (x & 7);
    const column_sum p = (in_mask[x >> 3] & bit) != 0, q = (out_mask[x >> 3] & bit) != 0;
    if (packed) {
      totals[x] += p * (column_sum{in[x]} << count_bits | 1) -
                   q * (column_sum{out[x]} << count_bits | 1);
    } else {
      totals[x] += p * in[x] - q * out[x];
      counts[x] += p - q;
    }
  }
}

TOVRI_VECTOR_CLONES
void add_paper_packed(const std::uint8_t* line, const std::uint8_t* mask, int width,
                      column_sum times, std::uint8_t* paper, column_sum* totals,
                      column_sum* counts) {
  add_paper<true>(line, mask, width, times, paper, totals, counts);
}

TOVRI_VECTOR_CLONES
void add_paper_apart(const std::uint8_t* line, const std::uint8_t* mask, int width,
                     column_sum times, std::uint8_t* paper, column_sum* totals,
                     column_sum* counts) {
  add_paper<false>(line, mask, width, times, paper, totals, counts);
}

TOVRI_VECTOR_CLONES
void shift_paper_packed(const std::uint8_t* in, const std::uint8_t* out,
                        const std::uint8_t* in_mask, const std::uint8_t* out_mask, int width,
                        column_sum* totals, column_sum* counts) {
  shift_paper<true>(in, out, in_mask, out_mask, width, totals, counts);
}

TOVRI_VECTOR_CLONES
void shift_paper_apart(const std::uint8_t* in, const std::uint8_t* out,
                       const std::uint8_t* in_mask, const std::uint8_t* out_mask, int width,
                       column_sum* totals, column_sum* counts) {
  shift_paper<false>(in, out, in_mask, out_mask, width, totals, counts);
}

#ifdef TOVRI_AVX512_PATHS
// A byte's bits in the opposite order: mask bytes (first column in the most
// significant bit) to lane masks (first lane in the least).
struct reversed_bits {
  std::uint8_t of[256];
  reversed_bits() {
    for (unsigned byte = 0; byte < 256; ++byte) {
      unsigned r = 0;
      for (unsigned i = 0; i < 8; ++i) r |= ((byte >> i) & 1u) << (7 - i);
      of[byte] = static_cast<std::uint8_t>(r);
    }
  }
};
const reversed_bits reversed;

// Sixteen values as packed totals (value * 2^count_bits + 1). The forms
// with a full lane mask: GCC 12 warns of its own undefined vector in the
// others.
__attribute__((target("avx512f"))) inline __m512i paper_entry(const std::uint8_t* values,
                                                              __m512i one) {
  const __m512i wide =
      _mm512_maskz_cvtepu8_epi32(0xffff, _mm_loadu_si128(reinterpret_cast<const __m128i*>(values)));
  return _mm512_or_si512(_mm512_maskz_slli_epi32(0xffff, wide, count_bits), one);
}

// shift_paper_packed sixteen columns at a time, the mask bits as lane masks
// of an add and a subtract instead of lanes built from them; the same
// 32-bit wrapping sums. The last columns take the plain loop.
__attribute__((target("avx512f"))) void shift_paper_packed_by_masks(
    const std::uint8_t* in, const std::uint8_t* out, const std::uint8_t* in_mask,
    const std::uint8_t* out_mask, int width, column_sum* totals, column_sum* counts) {
  const int whole = width / 16 * 16;
  const __m512i one = _mm512_set1_epi32(1);
  for (int x = 0; x < whole; x += 16) {
    const int j = x >> 3;
    const auto p = static_cast<__mmask16>(reversed.of[in_mask[j]] | reversed.of[in_mask[j + 1]] << 8);
    const auto q =
        static_cast<__mmask16>(reversed.of[out_mask[j]] | reversed.of[out_mask[j + 1]] << 8);
    const __m512i u = paper_entry(in + x, one), v = paper_entry(out + x, one);
    __m512i t = _mm512_loadu_si512(totals + x);
    t = _mm512_mask_add_epi32(t, p, t, u);
    t = _mm512_mask_sub_epi32(t, q, t, v);
    _mm512_storeu_si512(totals + x, t);
  }
  if (whole < width)
    shift_paper_packed(in + whole, out + whole, in_mask + whole / 8, out_mask + whole / 8,
                       width - whole, totals + whole, counts + whole);
}
#endif

// Windows of at most 256 x 256 positions: a total of paper values stays below
// 255 * 2^16 < 2^24, so totals and counts are 32-bit and exact in floats.
constexpr int narrow_background_size = 256;
static_assert(std::uint64_t{255} * narrow_background_size * narrow_background_size < (1u << 24),
              "the narrow window's totals must be exact in floats");

// One scan line of the surface from padded column sums of paper values and
// counts (pad reaching n + 8 past the next multiple of eight): the source
// value on paper, the floor of total / count on ink, 255 where the window
// holds no paper. Every pixel divides, without branches, and the mask picks.
// The float quotient of two integers below 2^24 is correctly rounded, so for
// count < 2^17 a quotient that is not an integer stays below the next one (it
// lies at least 1 / count below it, more than half a unit in the last place
// of a value below 256), and truncation gives the floor. Packed, `totals`
// holds both and `counts` is not read. With `summing`, the line's shares of
// the final stage's sums are added to `sums`.
template <bool packed, bool summing>
[[gnu::always_inline]] inline void surface_line(const std::uint8_t* line, const std::uint8_t* mask,
                                                const column_sum* totals, const column_sum* counts,
                                                int width, int n, std::uint8_t* out,
                                                final_sums* sums) {
  // The last group of eight, when the line ends inside it, through copies.
  std::uint8_t tail_in[8] = {}, tail_out[8];
  const int whole = width / 8 * 8;
  std::memcpy(tail_in, line + whole, width - whole);
  window_run run_totals(totals, n), run_counts(packed ? totals : counts, n);
  // The final stage's sums in lanes: B - I (0 on paper), B on paper, and
  // minus the paper pixels; a line's lanes stay far from overflowing.
  i32x8 distance{}, paper_total{}, minus_paper{};
  // `inside`: the lanes of the line's own columns (all but in the last group).
  auto eight = [&](int x, const std::uint8_t* values, std::uint8_t* to, const i32x8& inside)
      __attribute__((always_inline)) {
    i32x8 paper, value;
    paper_lanes(mask[x >> 3], paper);
    paper &= inside;
    widen_bytes(values, value);
    u32x8 totals8, counts8;
    run_totals.next(x, totals8);
    if (packed) {
      counts8 = totals8 & ((1u << count_bits) - 1);
      totals8 >>= count_bits;
    } else {
      run_counts.next(x, counts8);
    }
    if (mask[x >> 3] == 0xff && inside[7]) {  // all paper: no mean needed
      narrow_lanes(value, to);
      if (summing) {
        paper_total += value;
        minus_paper += paper;
      }
      return;
    }
    const i32x8 total = reinterpret_cast<i32x8>(totals8);
    const i32x8 count = reinterpret_cast<i32x8>(counts8);
    const f32x8 t = __builtin_convertvector(total, f32x8);
    const f32x8 c = __builtin_convertvector(count, f32x8);
    const i32x8 mean = __builtin_convertvector(t / (c > 0 ? c : 1.0f), i32x8);
    const i32x8 ink_value = count != 0 ? mean : 255;
    const i32x8 back = paper ? value : ink_value;
    narrow_lanes(back, to);
    if (summing) {
      distance += (back - value) & inside;  // 0 on paper
      paper_total += value & paper;
      minus_paper += paper;
    }
  };
  const i32x8 all = i32x8{} - 1;
  int x = 0;
  for (; x < whole; x += 8) eight(x, line + x, out + x, all);
  if (x < width) {
    const i32x8 lane = {0, 1, 2, 3, 4, 5, 6, 7};
    eight(x, tail_in, tail_out, lane < width - x);
  }
  std::memcpy(out + whole, tail_out, width - whole);
  if (summing) {
    std::int64_t line_distance = 0, line_paper = 0, line_paper_count = 0;
    for (int i = 0; i < 8; ++i) {
      line_distance += distance[i];
      line_paper += paper_total[i];
      line_paper_count -= minus_paper[i];
    }
    sums->ink_distance += line_distance;
    sums->paper_total += line_paper;
    sums->paper_count += line_paper_count;
    sums->ink_count += width - line_paper_count;
  }
}

using surface_copy = void (*)(const std::uint8_t*, const std::uint8_t*, const column_sum*,
                              const column_sum*, int, int, std::uint8_t*, final_sums*);

// Target-cloned copies (plain functions: clang clones no function templates).
#define TOVRI_SURFACE_COPY(name, packed, summing)                                              \
  TOVRI_VECTOR_CLONES void name(const std::uint8_t* line, const std::uint8_t* mask,            \
                                const column_sum* totals, const column_sum* counts, int width, \
                                int n, std::uint8_t* out, final_sums* sums) {                  \
    surface_line<packed, summing>(line, mask, totals, counts, width, n, out, sums);           \
  }
TOVRI_SURFACE_COPY(surface_packed, true, false)
TOVRI_SURFACE_COPY(surface_packed_summing, true, true)
TOVRI_SURFACE_COPY(surface_apart, false, false)
TOVRI_SURFACE_COPY(surface_apart_summing, false, true)
#undef TOVRI_SURFACE_COPY

surface_copy surface_for(bool packed, bool summing) {
  if (packed) return summing ? surface_packed_summing : surface_packed;
  return summing ? surface_apart_summing : surface_apart;
}

}  // namespace

bool background_lines(grey_lines source, bit_lines rough_mask, page_size size, int region_size,
                      out_lines result, band_split split, final_sums* sums) {
  const int width = size.width, height = size.height;
  const int n = region_size;
  // Locals and by-value captures keep byte stores from aliasing the loops'
  // bounds and pointers, so the loops vectorize.
  const bool packed = n <= packed_background_size;
  const auto add_paper_line = packed ? add_paper_packed : add_paper_apart;
  auto shift_paper_line = packed ? shift_paper_packed : shift_paper_apart;
#ifdef TOVRI_AVX512_PATHS
  static const bool has_avx512 = __builtin_cpu_supports("avx512f");
  if (packed && has_avx512) shift_paper_line = shift_paper_packed_by_masks;
#endif
  auto add_line = [=](int k, column_sum times, column_sum* totals, column_sum* counts) {
    std::vector<std::uint8_t> paper(width);
    add_paper_line(source[k], rough_mask[k], width, times, paper.data(), totals, counts);
  };
  auto shift_line = [=](int entering, int leaving, column_sum* totals, column_sum* counts) {
    shift_paper_line(source[entering], source[leaving], rough_mask[entering],
                     rough_mask[leaving], width, totals, counts);
    if (entering + 1 < height) prefetch_line(source[entering + 1], width);
  };
  if (n <= narrow_background_size) {
    const surface_copy surface = surface_for(packed, sums != nullptr);
    std::mutex sums_lock;
    const bool ok = for_each_band(height, split, [=, &sums_lock](int s0, int s1) {
      final_sums band;
      auto line = [=, &band](int s, const column_sum* totals, const column_sum* counts) {
        surface(source[s], rough_mask[s], totals, counts, width, n, result[s], &band);
      };
      const int padded = (width + 7) / 8 * 8;
      slide_window_columns(width, height, n, s0, s1, add_line, shift_line, line,
                           padded - width + n + 8);
      if (sums) {
        std::lock_guard<std::mutex> hold(sums_lock);
        sums->add(band);
      }
      return true;
    });
    if (sums) sums->known = ok;
    return ok;
  }

  return for_each_band(height, split, [=](int s0, int s1) {
    std::vector<int> ink_line(width + 8);
    int* const ink = ink_line.data();
    auto emit = [=](int s, const std::int64_t* total, const std::int64_t* count) {
      std::uint8_t* out = result[s];
      std::memcpy(out, source[s], width);
      // Only rough ink needs its window's mean: list those columns, then divide.
      const int inks = ink_columns(rough_mask[s], width, ink);
      for (int i = 0; i < inks; ++i) {
        const int x = ink[i];
        // The floor of total / count. Both are exact integers and the
        // quotient is at most 255, so a real division cannot round up to the
        // next integer: a non-integer quotient lies at least 1 / count below
        // it, far more than the division's error.
        out[x] = count[x] > 0
                     ? static_cast<std::uint8_t>(exact_double(total[x]) / exact_double(count[x]))
                     : 255;
      }
    };
    slide_clamped_window(width, height, n, s0, s1, add_line, shift_line, emit);
    return true;
  });
}
