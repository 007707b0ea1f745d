#include "binarize.h"
#include "fixtures.h"

#include <gtest/gtest.h>

namespace {

image rough(FIBITMAP* source, int n, double k, int lower = 0, int upper = 255) {
  image mask(niblack_threshold(source, n, k, lower, upper));
  EXPECT_TRUE(mask);
  return mask;
}

}  // namespace

TEST(NiblackThreshold, UniformPageIsAllPaper) {
  for (int n : {1, 2, 3, 15, 40}) {
    image source = make_uniform(9, 7, 120);
    image mask = rough(source.get(), n, -0.2);
    const std::vector<bool> bits = mask_values(mask.get());
    EXPECT_EQ(std::count(bits.begin(), bits.end(), false), 0) << "n=" << n;
  }
}

// With n = 1 the window is the single position one scan line and one column
// before the pixel (clamped), so a pixel is ink exactly when it is darker than
// that neighbour. A wrong offset or a flipped scan-line order shows at once.
TEST(NiblackThreshold, SizeOneComparesWithThePreviousLineAndColumn) {
  random_source random{11};
  const int width = 13, height = 6;
  std::vector<std::uint8_t> values(width * height);
  for (auto& v : values) v = static_cast<std::uint8_t>(random.uniform(0, 255));
  image source = make_gray(width, height, values);
  image mask = rough(source.get(), 1, 0.7);
  for (int s = 0; s < height; ++s)
    for (int x = 0; x < width; ++x) {
      const int f = values[s * width + x];
      const int neighbour = values[std::max(s - 1, 0) * width + std::max(x - 1, 0)];
      EXPECT_EQ(paper_at(mask.get(), s, x), !(f < neighbour)) << s << "," << x;
    }
}

TEST(NiblackThreshold, DescendingPageIsInkButForTheFirstPixel) {
  // Values fall along each line and from line to line, so every pixel but
  // (0, 0), which compares with itself, is darker than its window.
  const int width = 5, height = 4;
  std::vector<std::uint8_t> values;
  for (int s = 0; s < height; ++s)
    for (int x = 0; x < width; ++x) values.push_back(static_cast<std::uint8_t>(200 - 10 * s - x));
  image source = make_gray(width, height, values);
  image mask = rough(source.get(), 1, 0.0);
  std::vector<bool> expected(width * height, false);
  expected[0] = true;
  EXPECT_EQ(mask_values(mask.get()), expected);
}

// n = 3 at (0, 0) reads (0, 0) four times, (0, 1) and (1, 0) twice, (1, 1)
// once: T = (4 f + 2 * 119 + 2 * 43 + 160) / 9 is 96 for f = 96 (paper) and
// 96 for f = 95 (ink). Counting each pixel once would give 104 and 103: ink.
TEST(NiblackThreshold, EdgeRepeatsCountInTheWindow) {
  for (int f : {95, 96}) {
    image source = make_gray(3, 3, {static_cast<std::uint8_t>(f), 119, 0, 43, 160, 0, 0, 0, 0});
    image mask = rough(source.get(), 3, 0.0);
    EXPECT_EQ(paper_at(mask.get(), 0, 0), f == 96) << f;
  }
}

TEST(NiblackThreshold, OneByOneImageReadsItsPixelNineTimes) {
  image source = make_uniform(1, 1, 77);
  image mask = rough(source.get(), 3, 5.0);
  EXPECT_TRUE(paper_at(mask.get(), 0, 0));
}

// The mean is truncated before the deviation term is added: these pixels sit
// exactly at that threshold (paper), while trunc(mean + k * sd) is one higher.
TEST(NiblackThreshold, MeanIsTruncatedBeforeTheDeviationIsAdded) {
  struct Case {
    std::uint8_t a, b, c, f;
    double k;
  } cases[] = {{146, 127, 178, 178, 1.0}, {249, 30, 215, 221, 0.5}, {238, 21, 32, 35, -0.5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << int{c.f} << " k=" << c.k);
    // n = 2 at (1, 1) covers the whole 2 x 2 page.
    image source = make_gray(2, 2, {c.a, c.b, c.c, c.f});
    image at = rough(source.get(), 2, c.k);
    EXPECT_TRUE(paper_at(at.get(), 1, 1));
    image below = make_gray(2, 2, {c.a, c.b, c.c, static_cast<std::uint8_t>(c.f - 1)});
    image under = rough(below.get(), 2, c.k);
    EXPECT_FALSE(paper_at(under.get(), 1, 1));
  }
}

TEST(NiblackThreshold, BoundsOverrideTheLocalTest) {
  // A value equal to a bound takes the local test; uniform pages pass it.
  struct Case {
    int lower, upper;
    bool paper;
  } cases[] = {
      {100, 100, true},   // at both bounds: local test, T = 100, paper
      {101, 255, false},  // below lower_bound: ink
      {0, 99, true},      // above upper_bound: paper
      {150, 50, false},   // lower > upper: below lower wins
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.lower << ".." << c.upper);
    image source = make_uniform(3, 3, 100);
    image mask = rough(source.get(), 3, 0.0, c.lower, c.upper);
    EXPECT_EQ(paper_at(mask.get(), 1, 1), c.paper);
  }
  // lower > upper: below lower is ink, everything else paper, whatever the window says.
  image source = make_gray(4, 1, {10, 60, 200, 255});
  image mask = rough(source.get(), 3, 100.0, 50, 20);
  EXPECT_EQ(mask_values(mask.get()), (std::vector<bool>{false, true, true, true}));
}

TEST(NiblackThreshold, BitOrderPaletteAndResolution) {
  // Width 13: one full byte and five bits. Only column 9 is ink (below lower_bound).
  std::vector<std::uint8_t> values(13 * 2, 200);
  values[13 + 9] = 10;  // scan line 1
  image source = make_gray(13, 2, values);
  FreeImage_SetDotsPerMeterX(source.get(), 11811);
  FreeImage_SetDotsPerMeterY(source.get(), 5906);
  image mask = rough(source.get(), 3, 0.0, 50, 150);
  const BYTE* line0 = FreeImage_GetScanLine(mask.get(), 0);
  const BYTE* line1 = FreeImage_GetScanLine(mask.get(), 1);
  EXPECT_EQ(line0[0], 0xFF);
  EXPECT_EQ(line0[1], 0xF8);  // bits past column 12 stay clear
  EXPECT_EQ(line1[0], 0xFF);
  EXPECT_EQ(line1[1], 0xB8);
  const RGBQUAD* palette = FreeImage_GetPalette(mask.get());
  EXPECT_EQ(palette[0].rgbRed, 0);
  EXPECT_EQ(palette[1].rgbRed, 255);
  EXPECT_EQ(FreeImage_GetDotsPerMeterX(mask.get()), 11811u);
  EXPECT_EQ(FreeImage_GetDotsPerMeterY(mask.get()), 5906u);
}

TEST(NiblackThreshold, ExtremeSensitivitySaturatesInsteadOfWrapping) {
  // T saturates to the 32-bit range: a huge positive term makes every pixel
  // of a varied page ink, a huge negative one makes it paper.
  image source = make_gray(3, 1, {10, 200, 90});
  image high = rough(source.get(), 3, 1e300);
  image low = rough(source.get(), 3, -1e300);
  EXPECT_EQ(mask_values(high.get()), (std::vector<bool>{false, false, false}));
  EXPECT_EQ(mask_values(low.get()), (std::vector<bool>{true, true, true}));
}

TEST(NiblackThreshold, RejectsWhatItCannotProcess) {
  image source = make_uniform(4, 4, 9);
  EXPECT_EQ(niblack_threshold(source.get(), 0, 0, 0, 255), nullptr);
  EXPECT_EQ(niblack_threshold(source.get(), -5, 0, 0, 255), nullptr);
  EXPECT_EQ(niblack_threshold(source.get(), max_region_size + 1, 0, 0, 255), nullptr);
  image rgb(FreeImage_Allocate(4, 4, 24, 0, 0, 0));
  EXPECT_EQ(niblack_threshold(rgb.get(), 3, 0, 0, 255), nullptr);
  image largest(niblack_threshold(source.get(), max_region_size, 0, 0, 255));
  EXPECT_TRUE(largest);
}

// With n = 200 the sum of squares of a bright window passes 2^31 (from n = 182
// on). A 32-bit total would wrap, the variance would turn negative, T would be
// 0 and the dark pixel would become paper.
TEST(NiblackThreshold, SumOfSquaresBeyond32Bits) {
  std::vector<std::uint8_t> values(10 * 10, 255);
  values[5 * 10 + 5] = 0;
  image source = make_gray(10, 10, values);
  image mask = rough(source.get(), 200, -0.2);
  std::vector<bool> expected(100, true);
  expected[55] = false;
  EXPECT_EQ(mask_values(mask.get()), expected);
}
