#include "binarize.h"
#include "helpers.h"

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
  const bool ok = for_each_band(height, [&](int s0, int s1) {
    auto load = [&](int k, std::int32_t* values, std::int32_t* counts) {
      const BYTE* line = FreeImage_GetScanLine(source, k);
      const BYTE* mask = FreeImage_GetScanLine(rough_mask, k);
      for (int x = 0; x < width; ++x) {
        const std::int32_t paper = bit_is_set(mask, x);
        values[x] = paper * line[x];
        counts[x] = paper;
      }
    };
    auto emit = [&](int s, const std::int64_t* total, const std::int64_t* count) {
      const BYTE* line = FreeImage_GetScanLine(source, s);
      const BYTE* mask = FreeImage_GetScanLine(rough_mask, s);
      BYTE* out = FreeImage_GetScanLine(result, s);
      for (int x = 0; x < width; ++x) {
        if (bit_is_set(mask, x))
          out[x] = line[x];
        else
          out[x] = count[x] > 0 ? static_cast<BYTE>(total[x] / count[x]) : 255;
      }
    };
    slide_clamped_window(width, height, n, s0, s1, load, emit);
    return true;
  });
  if (!ok) {
    FreeImage_Unload(result);
    return nullptr;
  }
  copy_resolution(source, result);
  return result;
}
