#include "helpers.h"

#include <algorithm>
#include <cmath>
#include <mutex>

namespace {

TOVRI_VECTOR_CLONES
void mark_paper(const std::uint8_t* __restrict line, const std::uint8_t* __restrict back,
                const std::int32_t* __restrict lowest_paper, int width,
                std::uint8_t* __restrict paper) {
  for (int x = 0; x < width; ++x) paper[x] = std::int32_t{line[x]} >= lowest_paper[back[x]];
}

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
  return for_each_band(height, threads, [&](int s0, int s1) {
    std::vector<std::uint8_t> paper(width);
    for (int s = s0; s < s1; ++s) {
      const std::uint8_t* line = source[s];
      const std::uint8_t* back = background[s];
      mark_paper(line, back, lowest_paper, width, paper.data());
      store_bits(result[s], paper.data(), width);
    }
    return true;
  });
}
