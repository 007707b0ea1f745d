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

// Column sums of paper values and paper counts: add scan line `in`, remove
// scan line `out`, each with its mask line (`paper`, `leaving`: room for the
// unpacked bits).
TOVRI_VECTOR_CLONES
void shift_paper(const std::uint8_t* __restrict in, const std::uint8_t* __restrict out,
                 const std::uint8_t* in_mask, const std::uint8_t* out_mask, int width,
                 std::uint8_t* __restrict paper, std::uint8_t* __restrict leaving,
                 column_sum* __restrict totals, column_sum* __restrict counts) {
  unpack_bits(in_mask, width, paper);
  unpack_bits(out_mask, width, leaving);
  for (int x = 0; x < width; ++x) {
    const column_sum p = paper[x], q = leaving[x];
    totals[x] += p * in[x] - q * out[x];
    counts[x] += p - q;
  }
}

// Windows of at most 256 x 256 positions: a total of paper values stays below
// 255 * 2^16 < 2^24, so totals and counts are 32-bit and exact in floats.
constexpr int narrow_background_size = 256;
static_assert(std::uint64_t{255} * narrow_background_size * narrow_background_size < (1u << 24),
              "the narrow window's totals must be exact in floats");

// One scan line of the surface from its window totals and counts: the source
// value on paper, the floor of total / count on ink, 255 where the window
// holds no paper. Every pixel divides, without branches, and the mask picks.
// The float quotient of two integers below 2^24 is correctly rounded, so for
// count < 2^17 a quotient that is not an integer stays below the next one (it
// lies at least 1 / count below it, more than half a unit in the last place
// of a value below 256), and truncation gives the floor.
TOVRI_VECTOR_CLONES
void surface_line(const std::uint8_t* __restrict line, const std::uint8_t* __restrict paper,
                  const std::uint32_t* __restrict total, const std::uint32_t* __restrict count,
                  int width, std::uint8_t* __restrict out) {
  for (int x = 0; x < width; ++x) {
    const float t = static_cast<float>(static_cast<std::int32_t>(total[x]));
    const float c = static_cast<float>(static_cast<std::int32_t>(count[x]));
    const int mean = static_cast<int>(t / (c > 0 ? c : 1.0f));
    const int ink_value = count[x] ? mean : 255;
    out[x] = static_cast<std::uint8_t>(paper[x] ? line[x] : ink_value);
  }
}

}  // namespace

bool background_lines(grey_lines source, bit_lines rough_mask, page_size size, int region_size,
                      out_lines result, band_split split) {
  const int width = size.width, height = size.height;
  const int n = region_size;
  // Locals and by-value captures keep byte stores from aliasing the loops'
  // bounds and pointers, so the loops vectorize.
  if (n <= narrow_background_size) {
    return for_each_band(height, split, [=](int s0, int s1) {
      std::vector<std::uint8_t> paper_line(width), leaving_line(width);
      std::uint8_t* const paper = paper_line.data();
      std::uint8_t* const leaving_paper = leaving_line.data();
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
        shift_paper(source[entering], source[leaving], rough_mask[entering], rough_mask[leaving],
                    width, paper, leaving_paper, totals, counts);
      };
      auto emit = [=](int s, const std::uint32_t* total, const std::uint32_t* count) {
        unpack_bits(rough_mask[s], width, paper);
        surface_line(source[s], paper, total, count, width, result[s]);
      };
      slide_narrow_window(width, height, n, s0, s1, add_line, shift_line, emit, width);
      return true;
    });
  }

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
