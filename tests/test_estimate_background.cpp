/*
 * Checks estimate_background on small pages whose answers are worked out by hand or recomputed in
 * the test. A page is a grey image plus a mask in which true marks paper: paper pixels keep their
 * value, and ink pixels take the mean of the paper values in an n by n window, or 255 when it
 * holds none. The accepting tests go through surface, which wraps the returned bitmap and reports
 * a null one; the rejection test calls the function directly because null is its expected answer.
 */
#include "binarize.h"
#include "fixtures.h"

#include <gtest/gtest.h>

namespace {

std::vector<std::uint8_t> random_values(int count, std::uint64_t seed) {
  random_source random{seed};
  std::vector<std::uint8_t> values(count);
  for (auto& v : values) v = static_cast<std::uint8_t>(random.uniform(0, 255));
  return values;
}

// EXPECT rather than ASSERT, because a gtest ASSERT can only return from a void function. After a
// null result the caller therefore still runs on.
image surface(FIBITMAP* source, FIBITMAP* mask, int n) {
  image result(estimate_background(source, mask, n));
  EXPECT_TRUE(result);
  return result;
}

}  // namespace

TEST(EstimateBackground, AllPaperCopiesTheSource) {
  const std::vector<std::uint8_t> values = random_values(9 * 5, 1);
  image source = make_gray(9, 5, values);
  image mask = make_mask(9, 5, std::vector<bool>(45, true));
  image result = surface(source.get(), mask.get(), 7);
  EXPECT_EQ(gray_values(result.get()), values);
}

TEST(EstimateBackground, AllInkIs255) {
  image source = make_gray(9, 5, random_values(45, 2));
  image mask = make_mask(9, 5, std::vector<bool>(45, false));
  // The sizes run from one pixel to wider than the page; with no paper in reach there is nothing
  // to average at any of them.
  for (int n : {1, 3, 20}) {
    image result = surface(source.get(), mask.get(), n);
    EXPECT_EQ(gray_values(result.get()), std::vector<std::uint8_t>(45, 255)) << n;
  }
}

// (0, 0) is ink; its n = 3 window reads (0, 1) and (1, 0) twice and (1, 1)
// once: (2 * 10 + 2 * 20 + 31) / 5 = 18 (floor of 18.2). Counting each paper
// pixel once would give 20.
TEST(EstimateBackground, EdgeRepeatsCountInTheMean) {
  // Values are stored line by line, so 10 is (0, 1), 20 is (1, 0) and 31 is (1, 1). The 250 is ink
  // and must stay out: with all nine reads counted the mean would be 1091 / 9 = 121.
  image source = make_gray(3, 3, {250, 10, 0, 20, 31, 0, 0, 0, 0});
  std::vector<bool> paper(9, false);
  paper[1] = paper[3] = paper[4] = true;
  image mask = make_mask(3, 3, paper);
  image result = surface(source.get(), mask.get(), 3);
  EXPECT_EQ(gray_at(result.get(), 0, 0), 18);
  EXPECT_EQ(gray_at(result.get(), 0, 1), 10);  // paper keeps its value
}

// With n = 1 an ink pixel takes the value one line and one column before it
// when that position is paper, else 255.
TEST(EstimateBackground, SizeOneTakesThePreviousLineAndColumn) {
  const int width = 7, height = 5;
  const std::vector<std::uint8_t> values = random_values(width * height, 3);
  random_source random{4};
  std::vector<bool> paper(width * height);
  for (std::size_t i = 0; i < paper.size(); ++i) paper[i] = random.uniform(0, 1) == 1;
  image source = make_gray(width, height, values);
  image mask = make_mask(width, height, paper);
  image result = surface(source.get(), mask.get(), 1);
  for (int s = 0; s < height; ++s)
    for (int x = 0; x < width; ++x) {
      const int i = s * width + x;
      // Clamping makes the first line and column look at themselves. At s = 2, x = 3 this is 1 * 7
      // + 2 = 9; at (0, 0) it is the pixel itself, so ink there expects 255.
      const int before = std::max(s - 1, 0) * width + std::max(x - 1, 0);
      const int expected = paper[i] ? values[i] : paper[before] ? values[before] : 255;
      EXPECT_EQ(gray_at(result.get(), s, x), expected) << s << "," << x;
    }
}

TEST(EstimateBackground, PaletteFollowsTheSourceColourType) {
  const std::vector<std::uint8_t> values = random_values(6 * 4, 5);
  std::vector<bool> paper(24, true);
  // Three ink pixels, (1, 1), (1, 2) and (2, 3), so that averaged values are compared too and not
  // only copied ones.
  paper[7] = paper[8] = paper[15] = false;
  image mask = make_mask(6, 4, paper);

  image ascending = make_gray(6, 4, values);
  image white_is_zero = make_gray(6, 4, values);
  image coloured = make_gray(6, 4, values);
  RGBQUAD* inverted = FreeImage_GetPalette(white_is_zero.get());
  RGBQUAD* colours = FreeImage_GetPalette(coloured.get());
  for (int i = 0; i < 256; ++i) {
    inverted[i].rgbRed = inverted[i].rgbGreen = inverted[i].rgbBlue = static_cast<BYTE>(255 - i);
    // Red and blue never match, as i = 255 - i has no whole solution, so no entry is a grey.
    colours[i].rgbRed = static_cast<BYTE>(i);
    colours[i].rgbGreen = 0;
    colours[i].rgbBlue = static_cast<BYTE>(255 - i);
  }
  ASSERT_EQ(FreeImage_GetColorType(white_is_zero.get()), FIC_MINISWHITE);
  ASSERT_EQ(FreeImage_GetColorType(coloured.get()), FIC_PALETTE);
  FreeImage_SetDotsPerMeterX(coloured.get(), 23622);
  FreeImage_SetDotsPerMeterY(coloured.get(), 11811);

  image plain = surface(ascending.get(), mask.get(), 3);
  for (FIBITMAP* source : {white_is_zero.get(), coloured.get()}) {
    image result = surface(source, mask.get(), 3);
    const bool descending = source == white_is_zero.get();
    const RGBQUAD* palette = FreeImage_GetPalette(result.get());
    for (int i = 0; i < 256; ++i) {
      // A coloured source gets a plain ascending grey ramp, not its own colours: entry 10 is 10
      // there and 245 for the inverted source.
      const int grey = descending ? 255 - i : i;
      ASSERT_EQ(palette[i].rgbRed, grey) << i;
      ASSERT_EQ(palette[i].rgbGreen, grey) << i;
      ASSERT_EQ(palette[i].rgbBlue, grey) << i;
    }
    // Raw values are processed the same whatever the palette says.
    EXPECT_EQ(gray_values(result.get()), gray_values(plain.get()));
  }
  image result = surface(coloured.get(), mask.get(), 3);
  EXPECT_EQ(FreeImage_GetDotsPerMeterX(result.get()), 23622u);
  EXPECT_EQ(FreeImage_GetDotsPerMeterY(result.get()), 11811u);
}

TEST(EstimateBackground, RejectsMismatchedInputs) {
  image source = make_uniform(8, 4, 100);
  image mask = make_mask(8, 4, std::vector<bool>(32, true));
  image other = make_mask(9, 4, std::vector<bool>(36, true));
  EXPECT_EQ(estimate_background(source.get(), other.get(), 3), nullptr);
  // A grey image of the right size is still refused as a mask.
  EXPECT_EQ(estimate_background(source.get(), source.get(), 3), nullptr);
  EXPECT_EQ(estimate_background(source.get(), mask.get(), 0), nullptr);
}
