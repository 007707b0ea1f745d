#include "helpers.h"

#include <cstring>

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

}  // namespace

bool background_lines(grey_lines source, bit_lines rough_mask, page_size size, int region_size,
                      out_lines result, band_split split) {
  const int width = size.width, height = size.height;
  const int n = region_size;
  // Locals and by-value captures keep byte stores from aliasing the loops'
  // bounds and pointers, so the loops vectorize.
  return for_each_band(height, split, [=](int s0, int s1) {
    std::vector<std::uint8_t> paper_line(width), leaving_line(width);
    std::uint8_t* const paper = paper_line.data();
    std::uint8_t* const leaving_paper = leaving_line.data();
    std::vector<int> ink_line(width + 8);
    int* const ink = ink_line.data();
    auto add_line = [=](int k, column_sum times, column_sum* __restrict totals,
                        column_sum* __restrict counts) {
      const std::uint8_t* __restrict line = source[k];
      unpack_bits(rough_mask[k], width, paper);
      for (int x = 0; x < width; ++x) {
        const column_sum p = paper[x];
        totals[x] += times * (p * line[x]);
        counts[x] += times * p;
      }
    };
    auto shift_line = [=](int entering, int leaving, column_sum* __restrict totals,
                          column_sum* __restrict counts) {
      const std::uint8_t* __restrict in = source[entering];
      const std::uint8_t* __restrict out = source[leaving];
      unpack_bits(rough_mask[entering], width, paper);
      unpack_bits(rough_mask[leaving], width, leaving_paper);
      for (int x = 0; x < width; ++x) {
        const column_sum p = paper[x], q = leaving_paper[x];
        totals[x] += p * in[x] - q * out[x];
        counts[x] += p - q;
      }
    };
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
