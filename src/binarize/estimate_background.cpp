#include "binarize.h"
#include "helpers.h"

#include <cstring>

FIBITMAP* estimate_background(FIBITMAP* source, FIBITMAP* rough_mask, int region_size) {
  if (!is_gray8(source) || !is_bilevel_like(rough_mask, source) || region_size < 1 ||
      region_size > max_region_size)
    return nullptr;
  const int width = static_cast<int>(FreeImage_GetWidth(source));
  const int height = static_cast<int>(FreeImage_GetHeight(source));
  FIBITMAP* result = FreeImage_Allocate(width, height, FreeImage_GetBPP(source), 0, 0, 0);
  if (!result) return nullptr;

  const bool descending = FreeImage_GetColorType(source) == FIC_MINISWHITE;
  RGBQUAD* palette = FreeImage_GetPalette(result);
  for (int i = 0; i < 256; ++i) {
    const BYTE grey = static_cast<BYTE>(descending ? 255 - i : i);
    palette[i].rgbBlue = palette[i].rgbGreen = palette[i].rgbRed = grey;
  }

  const int n = region_size;
  // Locals and by-value captures keep byte stores from aliasing the loops'
  // bounds and pointers, so the loops vectorize.
  // Locals and by-value captures keep byte stores from aliasing the loops'
  // bounds and pointers, so the loops vectorize.
  const bool ok = for_each_band(height, [=](int s0, int s1) {
    std::vector<std::uint8_t> paper_line(width), leaving_line(width);
    std::vector<int> ink_line(width);
    std::uint8_t* const paper = paper_line.data();
    std::uint8_t* const leaving_paper = leaving_line.data();
    int* const ink = ink_line.data();
    auto add_line = [=](int k, column_sum times, column_sum* __restrict totals,
                        column_sum* __restrict counts) {
      const BYTE* __restrict line = FreeImage_GetScanLine(source, k);
      unpack_bits(FreeImage_GetScanLine(rough_mask, k), width, paper);
      for (int x = 0; x < width; ++x) {
        const column_sum p = paper[x];
        totals[x] += times * (p * line[x]);
        counts[x] += times * p;
      }
    };
    auto shift_line = [=](int entering, int leaving, column_sum* __restrict totals,
                          column_sum* __restrict counts) {
      const BYTE* __restrict in = FreeImage_GetScanLine(source, entering);
      const BYTE* __restrict out = FreeImage_GetScanLine(source, leaving);
      unpack_bits(FreeImage_GetScanLine(rough_mask, entering), width, paper);
      unpack_bits(FreeImage_GetScanLine(rough_mask, leaving), width, leaving_paper);
      for (int x = 0; x < width; ++x) {
        const column_sum p = paper[x], q = leaving_paper[x];
        totals[x] += p * in[x] - q * out[x];
        counts[x] += p - q;
      }
    };
    auto emit = [=](int s, const std::int64_t* total, const std::int64_t* count) {
      BYTE* out = FreeImage_GetScanLine(result, s);
      std::memcpy(out, FreeImage_GetScanLine(source, s), width);
      // Only rough ink needs its window's mean: list those columns, then divide.
      unpack_bits(FreeImage_GetScanLine(rough_mask, s), width, paper);
      int inks = 0;
      for (int x = 0; x < width; ++x) {
        ink[inks] = x;
        inks += 1 - paper[x];
      }
      for (int i = 0; i < inks; ++i) {
        const int x = ink[i];
        out[x] = count[x] > 0 ? static_cast<BYTE>(total[x] / count[x]) : 255;
      }
    };
    slide_clamped_window(width, height, n, s0, s1, add_line, shift_line, emit);
    return true;
  });
  if (!ok) {
    FreeImage_Unload(result);
    return nullptr;
  }
  copy_resolution(source, result);
  return result;
}
