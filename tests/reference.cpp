/*
 * Binarizes a page in three steps that feed one another: a rough ink and paper mask from local
 * mean and deviation, a background surface filled in under the ink, and a final mask from how far
 * each pixel lies below that surface. Each entry point checks its bitmaps before touching samples,
 * then works through `pixels`, a view that owns nothing. Both window stages use the same clamped
 * walk, so they treat page edges alike. The final mask and the table of distances by level share
 * one formula and differ only in which scan lines supply the page means.
 */
#include "reference.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace {

// 65535 * 65535 = 4294836225 still fits in 32 unsigned bits; 65536 squared would wrap to 0 and
// leave the window means dividing by zero.
constexpr int largest_region_size = 65535;

int width_of(FIBITMAP* image) { return static_cast<int>(FreeImage_GetWidth(image)); }
int height_of(FIBITMAP* image) { return static_cast<int>(FreeImage_GetHeight(image)); }

// The null test comes first because callers pass their arguments in unchecked. The palette is not
// examined: samples are used as raw bytes.
bool is_gray(FIBITMAP* image) {
  return image && FreeImage_GetImageType(image) == FIT_BITMAP && FreeImage_GetBPP(image) == 8;
}

// Needs a source already known to be non-null, which callers ensure by testing is_gray earlier in
// the same || chain. Equal sizes let one (s, x) address both bitmaps.
bool is_mask_for(FIBITMAP* mask, FIBITMAP* source) {
  return mask && FreeImage_GetImageType(mask) == FIT_BITMAP && FreeImage_GetBPP(mask) == 1 &&
         width_of(mask) == width_of(source) && height_of(mask) == height_of(source);
}

bool same_size(FIBITMAP* a, FIBITMAP* b) {
  return width_of(a) == width_of(b) && height_of(a) == height_of(b);
}

// Pixel access in buffer order: scan line s starts s pitches into the bits
// (s = 0 is the bottom row); bilevel pixel x is bit 7 - x % 8 of byte x / 8.
struct pixels {
  BYTE* bits;
  // Bytes from one scan line to the next, padding included, which is why lines are not stepped by
  // the width.
  std::size_t pitch;

  explicit pixels(FIBITMAP* image)
      : bits(FreeImage_GetBits(image)), pitch(FreeImage_GetPitch(image)) {}
  BYTE* line(int s) const { return bits + static_cast<std::size_t>(s) * pitch; }
  int gray(int s, int x) const { return line(s)[x]; }
  bool is_paper(int s, int x) const { return (line(s)[x / 8] & (0x80 >> (x % 8))) != 0; }
  // Rewrites one bit and keeps the other seven pixels of its byte: x = 10 is byte 1, bit 0x20. The
  // const covers the pointer, not the samples behind it.
  void set_paper(int s, int x, bool paper) const {
    BYTE& byte = line(s)[x / 8];
    const BYTE bit = static_cast<BYTE>(0x80 >> (x % 8));
    byte = static_cast<BYTE>(paper ? byte | bit : byte & ~bit);
  }
};

// `size` must be at least 1, or the bounds given to clamp would cross.
int clamp_into(long long i, int size) {
  return static_cast<int>(std::clamp<long long>(i, 0, size - 1));
}

// Calls visit(r, c) for each of the n x n positions of the window at (s, x),
// scan lines outer, each coordinate clamped on its own, repeats included.
template <class Visit>
void for_each_window_position(int width, int height, int n, int s, int x, Visit&& visit) {
  // Offsets run from -1 to n - 2, so the window is centred for n = 3 but covers -1 to 3 for n = 5;
  // for n = 1 it is the single position one line and one column before.
  for (long long dy = -1; dy <= n - 2; ++dy) {
    const int r = clamp_into(s + dy, height);
    for (long long dx = -1; dx <= n - 2; ++dx) visit(r, clamp_into(x + dx, width));
  }
}

// n * n as the 32-bit unsigned count, which holds for every accepted n.
double window_count(int n) {
  return static_cast<double>(static_cast<std::uint32_t>(n) * static_cast<std::uint32_t>(n));
}

FIBITMAP* new_mask(int width, int height) {
  FIBITMAP* mask = FreeImage_Allocate(width, height, 1, 0, 0, 0);
  if (!mask) return nullptr;
  RGBQUAD* palette = FreeImage_GetPalette(mask);
  palette[0].rgbBlue = palette[0].rgbGreen = palette[0].rgbRed = 0;
  palette[1].rgbBlue = palette[1].rgbGreen = palette[1].rgbRed = 255;
  return mask;
}

void copy_dots_per_meter(FIBITMAP* from, FIBITMAP* to) {
  FreeImage_SetDotsPerMeterX(to, FreeImage_GetDotsPerMeterX(from));
  FreeImage_SetDotsPerMeterY(to, FreeImage_GetDotsPerMeterY(from));
}

// `mean` must already hold width * height entries. The integer sum reaches at most about 1.1e12,
// too much for 32 bits but exact in a double, so only the division rounds.
void fill_mean_plane(FIBITMAP* source, int n, std::vector<double>& mean) {
  const int width = width_of(source), height = height_of(source);
  const pixels in(source);
  for (int s = 0; s < height; ++s)
    for (int x = 0; x < width; ++x) {
      std::int64_t total = 0;
      for_each_window_position(width, height, n, s, x,
                               [&](int r, int c) { total += in.gray(r, c); });
      mean[static_cast<std::size_t>(s) * width + x] = static_cast<double>(total) / window_count(n);
    }
}

// Mean of the squares minus square of the mean, so `mean` must come from fill_mean_plane with the
// same n. Over a flat window both terms are exact and the variance is exactly 0.
void fill_variance_plane(FIBITMAP* source, int n, const std::vector<double>& mean,
                         std::vector<double>& variance) {
  const int width = width_of(source), height = height_of(source);
  const pixels in(source);
  for (int s = 0; s < height; ++s)
    for (int x = 0; x < width; ++x) {
      std::int64_t squares = 0;
      for_each_window_position(width, height, n, s, x, [&](int r, int c) {
        const std::int64_t v = in.gray(r, c);
        squares += v * v;
      });
      const std::size_t i = static_cast<std::size_t>(s) * width + x;
      const double m = mean[i];
      variance[i] = static_cast<double>(squares) / window_count(n) - m * m;
    }
}

// Toward zero, saturated to 32 bits; not a number gives 0.
std::int32_t to_int32(double v) {
  // NaN would fail both range tests below, and casting it or an out-of-range value to an integer
  // is undefined, so the three tests precede the cast.
  if (std::isnan(v)) return 0;
  const double whole = std::trunc(v);
  if (whole >= 2147483647.0) return INT32_MAX;
  if (whole <= -2147483648.0) return INT32_MIN;
  return static_cast<std::int32_t>(whole);
}

}  // namespace

FIBITMAP* reference_niblack_threshold(FIBITMAP* source, int region_size, double sensitivity,
                                      int lower_bound, int upper_bound) {
  if (!is_gray(source) || region_size < 1 || region_size > largest_region_size) return nullptr;
  const int width = width_of(source), height = height_of(source);
  FIBITMAP* result = new_mask(width, height);
  if (!result) return nullptr;

  const std::size_t count = static_cast<std::size_t>(width) * height;
  std::vector<double> mean(count, 0.0), variance(count, 0.0);
  fill_mean_plane(source, region_size, mean);
  fill_variance_plane(source, region_size, mean, variance);

  const pixels in(source), out(result);
  for (int s = 0; s < height; ++s)
    for (int x = 0; x < width; ++x) {
      const int f = in.gray(s, x);
      const std::size_t i = static_cast<std::size_t>(s) * width + x;
      bool paper;
      // A value equal to either bound still goes to the local threshold. Should the bounds cross,
      // the lower one decides, being tested first.
      if (f < lower_bound) {
        paper = false;
      } else if (f > upper_bound) {
        paper = true;
      } else {
        // The mean is truncated before the sum and the sum again after it. With sensitivity -0.5,
        // variance 25 and mean 180.7 this is 180 - 2.5 = 177.5, so t = 177: grey 177 is paper, 176
        // ink. Leaving the mean whole would give 178.
        const std::int32_t t = to_int32(sensitivity * std::sqrt(variance[i]) + std::trunc(mean[i]));
        paper = !(f < t);
      }
      out.set_paper(s, x, paper);
    }
  copy_dots_per_meter(source, result);
  return result;
}

// Paper pixels keep their own value; ink pixels take the average of the paper in their window. The
// caller owns the result, and gets null for unfit images, a region size out of range or a failed
// allocation.
FIBITMAP* reference_estimate_background(FIBITMAP* source, FIBITMAP* rough_mask, int region_size) {
  if (!is_gray(source) || !is_mask_for(rough_mask, source) || region_size < 1 ||
      region_size > largest_region_size)
    return nullptr;
  const int width = width_of(source), height = height_of(source);
  const unsigned bpp = FreeImage_GetBPP(source);
  FIBITMAP* result = FreeImage_Allocate(width, height, static_cast<int>(bpp), 0, 0, 0);
  if (!result) return nullptr;
  if (bpp == 8) {
    // Samples are copied as raw bytes, so a source whose 0 means white needs a descending palette
    // here to look the same.
    const bool descending = FreeImage_GetColorType(source) == FIC_MINISWHITE;
    RGBQUAD* palette = FreeImage_GetPalette(result);
    for (int i = 0; i < 256; ++i) {
      const BYTE level = static_cast<BYTE>(descending ? 255 - i : i);
      palette[i].rgbBlue = palette[i].rgbGreen = palette[i].rgbRed = level;
    }
  }

  const pixels in(source), mask(rough_mask), out(result);
  for (int s = 0; s < height; ++s)
    for (int x = 0; x < width; ++x) {
      int value;
      if (mask.is_paper(s, x)) {
        value = in.gray(s, x);
      } else {
        std::int64_t total = 0, count = 0;
        for_each_window_position(width, height, region_size, s, x, [&](int r, int c) {
          if (mask.is_paper(r, c)) {
            total += in.gray(r, c);
            count += 1;
          }
        });
        // Integer division drops the fraction: paper values 200, 201 and 201 give 602 / 3 = 200. A
        // window without paper counts as white, 255.
        value = count > 0 ? static_cast<int>(total / count) : 255;
      }
      out.line(s)[x] = static_cast<BYTE>(value);
    }
  copy_dots_per_meter(source, result);
  return result;
}

namespace {

// The final threshold's distance at background `level`, from the page's
// delta and b.
double final_distance(int level, double delta, double b, double q, double p1, double p2) {
  // With p1 = 0.5, p2 = 0.8 and b = 200: u = 0.5, c = 6, a = 0.2. Level 200 has slope -8 and t =
  // -2, level 100 has slope -4 and t = 2.
  const double u = 1 - p1;
  const double ub = u * b;
  const double c = ((p1 + 1) + (p1 + 1)) / u;
  const double a = 1 - p2;
  // Zero for B = 0 even when ub is 0, where the quotient would be 0 / 0.
  const double slope = level == 0 ? 0.0 : static_cast<double>(-4 * level) / ub;
  const double t = slope + c;
  // A logistic curve rising with the level from near p2 towards 1, scaled by delta and q.
  // Continuing the numbers above with delta = 50 and q = 0.6, level 200 gives about 29.3 and level
  // 100 about 24.7. The grouping fixes the rounding, so regrouping can change the last bits.
  return ((p2 + a / (1 + std::exp(t))) * delta) * q;
}

}  // namespace

FIBITMAP* reference_final_threshold(FIBITMAP* source, FIBITMAP* background, FIBITMAP* rough_mask,
                                    double q, double p1, double p2) {
  if (!is_gray(source) || !is_gray(background) || !same_size(background, source) ||
      !is_mask_for(rough_mask, source))
    return nullptr;
  const int width = width_of(source), height = height_of(source);
  FIBITMAP* result = new_mask(width, height);
  if (!result) return nullptr;

  const pixels in(source), back(background), mask(rough_mask), out(result);
  // Signed, since a pixel may be lighter than its background. With a surface from
  // reference_estimate_background, paper pixels add 0, so dividing by the ink count gives the mean
  // contrast of the rough ink.
  std::int64_t distance = 0;  // D
  for (int s = 0; s < height; ++s)
    for (int x = 0; x < width; ++x) distance += back.gray(s, x) - in.gray(s, x);

  std::int64_t ink_count = 0;  // F
  for (int s = 0; s < height; ++s)
    for (int x = 0; x < width; ++x)
      if (!mask.is_paper(s, x)) ink_count += 1;
  // No rough ink: nothing to scale the threshold by.
  const double delta =
      ink_count == 0 ? 0.0 : static_cast<double>(distance) / static_cast<double>(ink_count);

  std::int64_t paper_total = 0, paper_count = 0;  // S, N
  for (int s = 0; s < height; ++s)
    for (int x = 0; x < width; ++x)
      if (mask.is_paper(s, x)) {
        paper_total += back.gray(s, x);
        paper_count += 1;
      }
  // No rough paper: the surface's value for a window without paper.
  const double b = paper_count == 0
                       ? 255.0
                       : static_cast<double>(paper_total) / static_cast<double>(paper_count);

  for (int s = 0; s < height; ++s)
    for (int x = 0; x < width; ++x) {
      const int level = back.gray(s, x);
      const double d = final_distance(level, delta, b, q, p1, p2);
      const int diff = level - in.gray(s, x);
      // A tie is paper: at a distance of 29.3 a pixel 29 below its background stays paper and one
      // 30 below becomes ink.
      out.set_paper(s, x, d >= diff);
    }
  copy_dots_per_meter(source, result);
  return result;
}

// `step` must be at least 1, or the line loop would not advance. On false, `distance` is left
// unwritten. With step 1 the means equal those of reference_final_threshold.
bool reference_final_distances(FIBITMAP* source, FIBITMAP* background, FIBITMAP* rough_mask,
                               double q, double p1, double p2, int step, double distance[256]) {
  if (!is_gray(source) || !is_gray(background) || !same_size(background, source) ||
      !is_mask_for(rough_mask, source))
    return false;
  const int width = width_of(source), height = height_of(source);
  const pixels in(source), back(background), mask(rough_mask);
  std::int64_t sum = 0, ink_count = 0, paper_total = 0, paper_count = 0;
  for (int s = 0; s < height; s += step)
    for (int x = 0; x < width; ++x) {
      sum += back.gray(s, x) - in.gray(s, x);
      if (mask.is_paper(s, x)) {
        paper_total += back.gray(s, x);
        paper_count += 1;
      } else {
        ink_count += 1;
      }
    }
  // Only visited lines count: if they hold no rough ink, delta is 0 even when other lines have
  // some.
  const double delta =
      ink_count == 0 ? 0.0 : static_cast<double>(sum) / static_cast<double>(ink_count);
  const double b = paper_count == 0
                       ? 255.0
                       : static_cast<double>(paper_total) / static_cast<double>(paper_count);
  for (int level = 0; level < 256; ++level)
    distance[level] = final_distance(level, delta, b, q, p1, p2);
  return true;
}
