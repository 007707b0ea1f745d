#include "binarize.h"
#include "fixtures.h"
#include "helpers.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

// A one-line page given as (I, B, rough paper) per pixel.
struct pixel {
  std::uint8_t source, background;
  bool rough_paper;
};

std::vector<bool> classify(const std::vector<pixel>& pixels, double q, double p1, double p2) {
  std::vector<std::uint8_t> source, background;
  std::vector<bool> paper;
  for (const pixel& p : pixels) {
    source.push_back(p.source);
    background.push_back(p.background);
    paper.push_back(p.rough_paper);
  }
  const int width = static_cast<int>(pixels.size());
  image i = make_gray(width, 1, source);
  image b = make_gray(width, 1, background);
  image m = make_mask(width, 1, paper);
  image result(final_threshold(i.get(), b.get(), m.get(), q, p1, p2));
  EXPECT_TRUE(result);
  return result ? mask_values(result.get()) : std::vector<bool>();
}

}  // namespace

// p2 = 1 makes d = q * delta everywhere. delta = (10 + 20 + 30) / 3 = 20, so
// diff 20 is paper (d >= diff) and diff 30 is ink; rough paper has diff 0.
TEST(FinalThreshold, ThresholdIsQTimesTheMeanInkDistanceWhenP2IsOne) {
  const std::vector<pixel> page = {
      {90, 100, false}, {80, 100, false}, {70, 100, false}, {100, 100, true}, {120, 120, true}};
  EXPECT_EQ(classify(page, 1.0, 0.5, 1.0), (std::vector<bool>{true, true, false, true, true}));
  // q = 0.5: d = 10, so diff 10 stays paper and 20 becomes ink.
  EXPECT_EQ(classify(page, 0.5, 0.5, 1.0), (std::vector<bool>{true, false, false, true, true}));
}

// q = 0 makes d = 0: every pixel darker than its background is ink, a pixel
// brighter than its estimate (negative diff) is paper.
TEST(FinalThreshold, ZeroQMarksEveryDarkerPixel) {
  const std::vector<pixel> page = {
      {99, 100, false}, {101, 100, false}, {100, 100, true}, {50, 200, false}};
  EXPECT_EQ(classify(page, 0.0, 0.5, 0.8), (std::vector<bool>{false, true, true, false}));
}

// The logistic term at b = 255, B = 255, p1 = 0.5: t = -8 + 6 = -2, so with
// p2 = 0.5 d = (0.5 + 0.5 / (1 + e^-2)) * delta = 0.9404 * 20 = 18.8.
TEST(FinalThreshold, LogisticTermFollowsTheBackground) {
  const std::vector<pixel> page = {
      {245, 255, false}, {235, 255, false}, {225, 255, false}, {237, 255, false}, {255, 255, true}};
  // delta = (10 + 20 + 30 + 18) / 4 = 19.5; d = 18.34: 18 paper, 20 ink.
  EXPECT_EQ(classify(page, 1.0, 0.5, 0.5), (std::vector<bool>{true, false, false, true, true}));
}

// Sound outcomes where the plain formula divides by zero.
TEST(FinalThreshold, DegeneratePagesHaveDefinedResults) {
  // No rough ink (F = 0): delta = 0 and a blank page stays blank.
  EXPECT_EQ(classify({{200, 200, true}, {180, 180, true}}, 1.0, 0.5, 0.8),
            (std::vector<bool>{true, true}));
  // No rough paper (N = 0): b = 255, as for a surface that found no paper.
  // B = 255, p1 = 0.5, p2 = 0.5 gives d = 0.9404 * delta = 18.8 for delta 20.
  EXPECT_EQ(classify({{245, 255, false}, {235, 255, false}, {225, 255, false}}, 1.0, 0.5, 0.5),
            (std::vector<bool>{true, false, false}));
  // Rough paper all black (b = 0): B = 0 gives t = c instead of 0 / 0, and
  // with delta = 0 the page is paper.
  EXPECT_EQ(classify({{0, 0, true}, {0, 0, false}, {0, 0, false}}, 1.0, 0.5, 0.8),
            (std::vector<bool>{true, true, true}));
}

TEST(FinalThreshold, NotANumberThresholdGivesInk) {
  // (p2 + ...) * delta overflows to infinity and q = 0 turns it into not a
  // number; only d >= diff makes paper, so even the rough paper is ink.
  EXPECT_EQ(classify({{0, 100, false}, {100, 100, true}}, 0.0, 0.5, 1e308),
            (std::vector<bool>{false, false}));
}

TEST(FinalThreshold, PaletteAndResolution) {
  image source = make_uniform(11, 3, 90);
  image background = make_uniform(11, 3, 100);
  image mask = make_mask(11, 3, std::vector<bool>(33, false));
  FreeImage_SetDotsPerMeterX(source.get(), 1000);
  FreeImage_SetDotsPerMeterY(source.get(), 2000);
  image result(final_threshold(source.get(), background.get(), mask.get(), 2.0, 0.5, 0.8));
  ASSERT_TRUE(result);
  EXPECT_EQ(FreeImage_GetBPP(result.get()), 1u);
  EXPECT_EQ(FreeImage_GetDotsPerMeterX(result.get()), 1000u);
  EXPECT_EQ(FreeImage_GetDotsPerMeterY(result.get()), 2000u);
  const RGBQUAD* palette = FreeImage_GetPalette(result.get());
  EXPECT_EQ(palette[0].rgbGreen, 0);
  EXPECT_EQ(palette[1].rgbGreen, 255);
  EXPECT_EQ(FreeImage_GetScanLine(result.get(), 2)[1], 0xE0);  // 3 paper bits, tail clear
}

// 3000 x 3000 bright paper: the sum of the background values S is about
// 2.3e9, past 2^31. With b = 255, p1 = 0.5, p2 = 0.8 and delta = 50 the
// threshold at B = 255 is 48.8, so diff 44 is paper and 56 ink; a wrapped,
// negative S would make it about 40 and turn diff 44 into ink.
TEST(FinalThreshold, PageSumsBeyond32Bits) {
  const int side = 3000;
  std::vector<std::uint8_t> source(side * side, 255);
  std::vector<bool> paper(side * side, true);
  source[0] = 255 - 44;
  source[1] = 255 - 56;
  paper[0] = paper[1] = false;
  image i = make_gray(side, side, source);
  image b = make_uniform(side, side, 255);
  image m = make_mask(side, side, paper);
  image result(final_threshold(i.get(), b.get(), m.get(), 1.0, 0.5, 0.8));
  ASSERT_TRUE(result);
  EXPECT_TRUE(paper_at(result.get(), 0, 0));
  EXPECT_FALSE(paper_at(result.get(), 0, 1));
  EXPECT_TRUE(paper_at(result.get(), side - 1, side - 1));
}

TEST(FinalThreshold, LevelThresholdsKeepEveryIntegerOnItsSide) {
  // level - distance rounds onto an integer where the rule has it ink:
  // 200 - (5 - 2^-50) is 195 + 2^-50, which a double holds as 195.
  const double d = 5 - std::ldexp(1.0, -50);
  EXPECT_EQ(200 - d, 195.0);
  const double t = level_threshold(200, d, 196);
  EXPECT_TRUE(195 < t && t <= 196) << t;
  EXPECT_EQ(level_threshold(100, 2.5, 98), 97.5);  // exact: unchanged
  EXPECT_LE(level_threshold(255, 300, 0), 0.0);
  EXPECT_GT(level_threshold(0, -255.5, 256), 255.0);
  EXPECT_GT(level_threshold(10, NAN, 256), 255.0);
}
