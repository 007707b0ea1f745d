#include "binarize.h"
#include "helpers.h"

#include <cmath>

FIBITMAP* niblack_threshold(FIBITMAP* source, int region_size, double sensitivity,
                            int lower_bound, int upper_bound) {
  if (!is_gray8(source) || region_size < 1 || region_size > max_region_size) return nullptr;
  FIBITMAP* result = new_bilevel_like(source);
  if (!result) return nullptr;
  const int width = static_cast<int>(FreeImage_GetWidth(source));
  const int height = static_cast<int>(FreeImage_GetHeight(source));
  const int n = region_size;

  const bool ok = for_each_band(height, [&](int s0, int s1) {
    std::vector<double> mean(width), variance(width);
    std::vector<std::uint8_t> paper(width);
    auto load = [&](int k, std::int32_t* values, std::int32_t* squares) {
      const BYTE* line = FreeImage_GetScanLine(source, k);
      for (int x = 0; x < width; ++x) {
        values[x] = line[x];
        squares[x] = std::int32_t{line[x]} * line[x];
      }
    };
    auto emit = [&](int s, const std::int64_t* total, const std::int64_t* squares) {
      window_mean(total, width, n, mean.data());
      window_variance(squares, width, n, mean.data(), variance.data());
      const BYTE* line = FreeImage_GetScanLine(source, s);
      for (int x = 0; x < width; ++x) {
        const int f = line[x];
        bool is_paper;
        if (f < lower_bound) {
          is_paper = false;
        } else if (f > upper_bound) {
          is_paper = true;
        } else {
          // The mean is truncated to an integer before the real sum is formed.
          const double base = static_cast<double>(static_cast<int>(mean[x]));
          const std::int32_t t = trunc_to_int32(sensitivity * std::sqrt(variance[x]) + base);
          is_paper = !(f < t);
        }
        paper[x] = is_paper;
      }
      store_bits(FreeImage_GetScanLine(result, s), paper.data(), width);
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
