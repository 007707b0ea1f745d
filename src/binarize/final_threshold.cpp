#include "helpers.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>

#ifdef TOVRI_AVX512_PATHS
#include <immintrin.h>
#endif

namespace {

TOVRI_VECTOR_CLONES
void mark_paper(const std::uint8_t* __restrict line, const std::uint8_t* __restrict back,
                const std::int32_t* __restrict lowest_paper, int width,
                std::uint8_t* __restrict paper) {
  for (int x = 0; x < width; ++x) paper[x] = std::int32_t{line[x]} >= lowest_paper[back[x]];
}

#ifdef TOVRI_AVX512_PATHS
// Where every level's lowest paper value fits a byte (or every level's value
// less one does), 64 pixels' thresholds come from the 256-byte table by two
// two-register byte permutes and a blend on the level's top bit, and one
// unsigned compare gives their 64 result bits. The pixels of each byte are
// reversed in their lanes first, so that the compare's mask is already in
// the image's bit order (first pixel in the most significant bit).
template <bool above>
__attribute__((target("avx512f,avx512bw,avx512vbmi"))) void paper_bits_by_permutes(
    const std::uint8_t* __restrict line, const std::uint8_t* __restrict back,
    const std::uint8_t* __restrict table, int width, std::uint8_t* __restrict bits) {
  const __m512i t0 = _mm512_loadu_si512(table), t1 = _mm512_loadu_si512(table + 64);
  const __m512i t2 = _mm512_loadu_si512(table + 128), t3 = _mm512_loadu_si512(table + 192);
  const __m512i reverse = _mm512_set4_epi32(0x08090a0b, 0x0c0d0e0f, 0x00010203, 0x04050607);
  for (int x = 0; x + 64 <= width; x += 64) {
    const __m512i grey = _mm512_shuffle_epi8(_mm512_loadu_si512(line + x), reverse);
    const __m512i level = _mm512_shuffle_epi8(_mm512_loadu_si512(back + x), reverse);
    const __m512i low = _mm512_permutex2var_epi8(t0, level, t1);
    const __m512i high = _mm512_permutex2var_epi8(t2, level, t3);
    const __m512i bound = _mm512_mask_blend_epi8(_mm512_movepi8_mask(level), low, high);
    const std::uint64_t paper = above ? _mm512_cmpgt_epu8_mask(grey, bound)
                                      : _mm512_cmpge_epu8_mask(grey, bound);
    std::memcpy(bits + x / 8, &paper, sizeof paper);
  }
}

bool has_byte_permutes() {
  static const bool has = __builtin_cpu_supports("avx512vbmi") &&
                          __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512f");
  return has;
}
#endif

// The page sums in one pass over the three planes.
bool sums_of(grey_lines source, grey_lines background, bit_lines rough_mask, page_size size,
             band_split threads, final_sums& sums) {
  const int width = size.width, height = size.height;

  // Integer sums in 64 bits: exact, so the bands may add up in any order.
  std::mutex sums_lock;
  return for_each_band(height, threads, [&](int s0, int s1) {
    final_sums band;
    std::vector<std::uint8_t> paper(width);
    for (int s = s0; s < s1; ++s) {
      const std::uint8_t* line = source[s];
      const std::uint8_t* back = background[s];
      unpack_bits(rough_mask[s], width, paper.data());
      // 32-bit partial sums over runs short enough that they cannot overflow
      // (255 * 65536 < 2^31), added into the 64-bit page sums.
      for (int x0 = 0; x0 < width; x0 += 65536) {
        const int x1 = std::min(width, x0 + 65536);
        std::int32_t distance = 0, paper_total = 0, paper_count = 0;
        for (int x = x0; x < x1; ++x) {
          distance += int{back[x]} - int{line[x]};
          paper_total += paper[x] * back[x];
          paper_count += paper[x];
        }
        band.ink_distance += distance;
        band.paper_total += paper_total;
        band.paper_count += paper_count;
        band.ink_count += (x1 - x0) - paper_count;
      }
    }
    std::lock_guard<std::mutex> hold(sums_lock);
    sums.add(band);
    return true;
  });
}

// The levels from the page sums.
void levels_of(const final_sums& sums, double q, double p1, double p2, final_levels& levels) {
  // No rough ink: no distance to scale by, so nothing becomes ink. No rough
  // paper: the surface's own value for "no paper found".
  const double delta = sums.ink_count == 0 ? 0.0
                                           : static_cast<double>(sums.ink_distance) /
                                                 static_cast<double>(sums.ink_count);
  const double b = sums.paper_count == 0 ? 255.0
                                         : static_cast<double>(sums.paper_total) /
                                               static_cast<double>(sums.paper_count);

  // The threshold depends on the pixel only through B: one value per level,
  // each formed in exactly the per-pixel order of operations.
  const double u = 1 - p1;
  const double ub = u * b;
  const double c = ((p1 + 1) + (p1 + 1)) / u;
  const double a = 1 - p2;
  // A pixel is paper exactly when d >= diff; diff = B - I is an integer in
  // -255 .. 255, so that is B - I <= floor(d), or I >= B - floor(d): the
  // lowest value that is still paper where the background is B, clamped to
  // 0 .. 256 (256: nothing is). A d that is not a number admits no diff.
  for (int level = 0; level < 256; ++level) {
    // With B = 0 the term is 0 even where ub is 0, instead of 0 / 0.
    const double t = level == 0 ? c : static_cast<double>(-4 * level) / ub + c;
    const double d = ((p2 + a / (1 + std::exp(t))) * delta) * q;
    const int highest_diff = d >= 255 ? 255 : d >= -255 ? static_cast<int>(std::floor(d)) : -256;
    levels.distance[level] = d;
    levels.lowest_paper[level] = std::clamp(level - highest_diff, 0, 256);
  }
}

}  // namespace

bool final_levels_of(grey_lines source, grey_lines background, bit_lines rough_mask, page_size size,
                     double q, double p1, double p2, final_levels& levels, band_split threads) {
  final_sums sums;
  const bool ok = sums_of(source, background, rough_mask, size, threads, sums);
  levels_of(sums, q, p1, p2, levels);
  return ok;
}

double level_threshold(int level, double distance, std::int32_t lowest_paper) {
  // Any t in (k - 1, k] will do (k = 0: t <= 0; k = 256: t > 255).
  const int k = lowest_paper;
  double t = level - distance;
  if (k > 0 && !(t > k - 1)) t = std::nextafter(double(k - 1), HUGE_VAL);
  if (k < 256 && !(t <= k)) t = k;
  return t;
}

bool result_lines(grey_lines source, grey_lines background, bit_lines rough_mask, page_size size,
                  double q, double p1, double p2, out_lines result, band_split threads,
                  const final_sums* sums) {
  const int width = size.width, height = size.height;
  final_levels levels;
  if (sums && sums->known)
    levels_of(*sums, q, p1, p2, levels);
  else if (!final_levels_of(source, background, rough_mask, size, q, p1, p2, levels, threads))
    return false;
  const std::int32_t* lowest_paper = levels.lowest_paper;
  // The byte table: each level's lowest paper value if none is 256 (nothing
  // is paper), else each one's value less one if none is 0 (all is paper);
  // pages whose levels hold both take the general look-up.
#ifdef TOVRI_AVX512_PATHS
  int permutes = 0;  // 0: none, 1: paper at >= table, 2: paper at > table
  std::uint8_t table[256];
  if (width >= 64 && has_byte_permutes()) {
    const auto [lowest, highest] = std::minmax_element(lowest_paper, lowest_paper + 256);
    permutes = *highest <= 255 ? 1 : *lowest >= 1 ? 2 : 0;
    for (int level = 0; level < 256; ++level)
      table[level] = static_cast<std::uint8_t>(lowest_paper[level] - (permutes == 2));
  }
#endif
  return for_each_band(height, threads, [&](int s0, int s1) {
    std::vector<std::uint8_t> paper(width);
    for (int s = s0; s < s1; ++s) {
      const std::uint8_t* line = source[s];
      const std::uint8_t* back = background[s];
      int x = 0;
#ifdef TOVRI_AVX512_PATHS
      if (permutes != 0) {
        x = width / 64 * 64;
        if (permutes == 1)
          paper_bits_by_permutes<false>(line, back, table, width, result[s]);
        else
          paper_bits_by_permutes<true>(line, back, table, width, result[s]);
      }
#endif
      mark_paper(line + x, back + x, lowest_paper, width - x, paper.data());
      store_bits(result[s] + x / 8, paper.data(), width - x);
    }
    return true;
  });
}
