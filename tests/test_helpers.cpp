/*
 * Checks the small routines under the bilevel stages against answers worked out by hand or by a
 * plain loop. The bit tests share one layout, in which column x is bit 7 - x % 8 of byte x / 8,
 * and both look past the last column for stray writes. The clamping and band tests cover the edges
 * of an axis and the splitting of lines between threads. The tests share no state.
 */
#include "binarize.h"
#include "fixtures.h"
#include "helpers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

TEST(BilevelResults, BlackZeroWhiteOneAndSourceSize) {
  image source = make_uniform(13, 4, 7);
  image mask(niblack_threshold(source.get(), 3, -0.2, 0, 255, 1));
  ASSERT_TRUE(mask);
  EXPECT_EQ(FreeImage_GetBPP(mask.get()), 1u);
  EXPECT_EQ(FreeImage_GetWidth(mask.get()), 13u);
  EXPECT_EQ(FreeImage_GetHeight(mask.get()), 4u);
  const RGBQUAD* palette = FreeImage_GetPalette(mask.get());
  // The three bytes are added as ints, so the sum is 0 only when each of them is 0.
  EXPECT_EQ(palette[0].rgbRed + palette[0].rgbGreen + palette[0].rgbBlue, 0);
  EXPECT_EQ(palette[1].rgbRed, 255);
  EXPECT_EQ(palette[1].rgbGreen, 255);
  EXPECT_EQ(palette[1].rgbBlue, 255);
}

TEST(StoreBits, MostSignificantBitFirstAndTailUntouched) {
  // 13 columns: a full byte, then 5 bits; the 3 bits past the last column
  // must keep whatever they held.
  BYTE line[2] = {0x00, 0x07};
  // Columns 0 to 7 give 10000001, which is 0x81. Columns 8 to 12 give 10111 in the top bits, which
  // is 0xB8, and the old 0x07 stays below them.
  const std::uint8_t bits[13] = {1, 0, 0, 0, 0, 0, 0, 1, 1, 0, 1, 1, 1};
  store_bits(line, bits, 13);
  EXPECT_EQ(line[0], 0x81);
  EXPECT_EQ(line[1], 0xB8 | 0x07);
}

// Whole bytes of eight and the tail past them.
TEST(UnpackBytes, EachBitToZeroOr255AndNothingPastTheWidth) {
  std::vector<std::uint8_t> line(40);
  for (std::size_t i = 0; i < line.size(); ++i) line[i] = static_cast<std::uint8_t>(i * 73 + 11);
  for (int width : {1, 7, 8, 9, 63, 64, 65, 317, 320}) {
    SCOPED_TRACE(width);
    // The eight extra bytes hold 7, a value that unpacking never produces, so a write past the
    // width shows.
    std::vector<std::uint8_t> bytes(std::size_t(width) + 8, 7);
    unpack_bytes(line.data(), width, bytes.data());
    for (int x = 0; x < width; ++x)
      ASSERT_EQ(bytes[x], (line[x / 8] >> (7 - x % 8) & 1) ? 255 : 0) << "column " << x;
    EXPECT_EQ(std::count(bytes.begin() + width, bytes.end(), 7), 8);
  }
}

TEST(ClampedMultiplicity, CountsRepeatsOfEdgePositions) {
  struct Case {
    std::int64_t lo, hi, k, size, expected;
  } cases[] = {
      {-1, 1, 0, 5, 2},                     // -1 and 0 land on 0
      {-1, 1, 1, 5, 1}, {-1, -1, 0, 5, 1},  // window of size 1 before the first line
      {3, 7, 4, 5, 4},                      // 4, 5, 6, 7 land on the last index
      {-1, 7, 0, 1, 9},                     // a one-pixel axis takes every position
      {2, 3, 0, 5, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.lo << ".." << c.hi << " k=" << c.k);
    EXPECT_EQ(clamped_multiplicity(c.lo, c.hi, c.k, c.size), c.expected);
  }
}

TEST(ForEachBand, CoversEveryLineOnceForAnyThreadCount) {
  for (int threads : {1, 2, 7, 64}) {
    for (int height : {1, 63, 64, 65, 1000}) {
      std::vector<int> seen(height, 0);
      ASSERT_TRUE(for_each_band(height, threads, [&](int s0, int s1) {
        for (int s = s0; s < s1; ++s) ++seen[s];
        return true;
      }));
      // A skipped line would count 0 and a repeated one 2 or more, so counting the ones catches
      // both.
      EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), height) << threads << " " << height;
    }
  }
  EXPECT_FALSE(for_each_band(10, 0, [](int, int) { return false; }));
}
