#include "helpers.h"

#include <cstring>

void store_bits(std::uint8_t* line, const std::uint8_t* bits, int count) {
  int x = 0;
  for (; x + 8 <= count; x += 8) {
    // Eight 0/1 bytes to one byte, first byte in the most significant bit:
    // the product moves byte i's bit to bit 63 - i without carries.
    std::uint64_t eight;
    std::memcpy(&eight, bits + x, sizeof eight);
    line[x >> 3] = static_cast<std::uint8_t>((eight * 0x8040201008040201ull) >> 56);
  }
  if (x < count) {
    unsigned byte = 0, mask = 0;
    for (int i = 0; x + i < count; ++i) {
      byte |= unsigned{bits[x + i]} << (7 - i);
      mask |= 1u << (7 - i);
    }
    std::uint8_t& last = line[x >> 3];
    last = static_cast<std::uint8_t>((last & ~mask) | byte);
  }
}

namespace {

// Byte value to its eight bits as 0/1 bytes, most significant first.
struct bit_table {
  std::uint64_t expanded[256];
  bit_table() {
    for (unsigned byte = 0; byte < 256; ++byte) {
      std::uint8_t bits[8];
      for (int i = 0; i < 8; ++i) bits[i] = (byte >> (7 - i)) & 1u;
      std::memcpy(&expanded[byte], bits, sizeof bits);
    }
  }
};
const bit_table bits_of;

}  // namespace

void unpack_bits(const std::uint8_t* line, int width, std::uint8_t* bits) {
  int x = 0;
  for (; x + 8 <= width; x += 8) std::memcpy(bits + x, &bits_of.expanded[line[x >> 3]], 8);
  for (; x < width; ++x) bits[x] = (line[x >> 3] >> (7 - (x & 7))) & 1u;
}

namespace {

// Eight 32-bit lanes through the compiler's vector extension: each target
// copy lowers them to what it has (two SSE2 halves, one AVX2 register).
using u32x8 = std::uint32_t __attribute__((vector_size(32)));

}  // namespace

namespace {

// The copies for each machine stay within this file, behind the plain
// functions below: clang and GCC name a function with clones differently
// when it is called from another file.
TOVRI_VECTOR_CLONES
void running_sum_lanes(std::uint32_t* v, int count) {
  const u32x8 zero{};
  u32x8 carry{};  // the sum of everything before, in every lane
  int i = 0;
  for (; i + 8 <= count; i += 8) {
    u32x8 x;
    std::memcpy(&x, v + i, sizeof x);
    // Prefix sums within the eight lanes: shifts by one, two and four lanes.
    x += __builtin_shufflevector(zero, x, 0, 8, 9, 10, 11, 12, 13, 14);
    x += __builtin_shufflevector(zero, x, 0, 1, 8, 9, 10, 11, 12, 13);
    x += __builtin_shufflevector(zero, x, 0, 1, 2, 3, 8, 9, 10, 11);
    const u32x8 sums = x + carry;
    // The carry depends on the last one by a single addition, so that the
    // next group need not wait for this one's shuffles.
    carry += __builtin_shufflevector(x, x, 7, 7, 7, 7, 7, 7, 7, 7);
    std::memcpy(v + i, &sums, sizeof sums);
  }
  std::uint32_t sum = carry[0];
  for (; i < count; ++i) sum = v[i] += sum;
}

TOVRI_VECTOR_CLONES
void window_totals_lanes(const column_sum* __restrict col, int width, int n,
                         std::uint32_t* __restrict total) {
  if (width <= 0) return;
  // Window of column 0: columns -1 .. n - 2, each clamped.
  const int first_hi = clamp_index(std::int64_t{n} - 2, width);
  std::uint32_t first = 0;
  for (int k = 0; k <= first_hi; ++k)
    first += static_cast<std::uint32_t>(clamped_multiplicity(-1, std::int64_t{n} - 2, k, width)) *
             col[k];
  total[0] = first;
  // Then what enters minus what leaves: column x + n - 2 enters and x - 2
  // leaves, both clamped.
  const int unclamped_end =
      static_cast<int>(std::clamp<std::int64_t>(std::int64_t{width} - n + 2, 1, width));
  int x = 1;
  for (; x < std::min(2, width); ++x) total[x] = col[clamp_index(std::int64_t{x} + n - 2, width)] - col[0];
  for (; x < unclamped_end; ++x) total[x] = col[x + n - 2] - col[x - 2];
  for (; x < width; ++x) total[x] = col[width - 1] - col[x - 2];
  running_sum_lanes(total, width);
}

}  // namespace

void running_sum(std::uint32_t* v, int count) { running_sum_lanes(v, count); }

void window_totals(const column_sum* col, int width, int n, std::uint32_t* total) {
  window_totals_lanes(col, width, n, total);
}
