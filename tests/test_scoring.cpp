// The measures on tiny pages whose scores were worked out by hand.
#include "scoring.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

// Rows top to bottom; '#' is ink.
bilevel page(const std::vector<std::string>& rows) {
  bilevel b;
  b.height = static_cast<int>(rows.size());
  b.width = static_cast<int>(rows[0].size());
  for (const std::string& row : rows)
    for (char c : row) b.ink.push_back(c == '#');
  return b;
}

std::vector<std::string> rows_of(const bilevel& b) {
  std::vector<std::string> rows;
  for (int y = 0; y < b.height; ++y) {
    std::string row;
    for (int x = 0; x < b.width; ++x) row += b.ink[std::size_t(y) * b.width + x] ? '#' : '.';
    rows.push_back(row);
  }
  return rows;
}

// Sum of the 24 unnormalised DRD weights: 4 at distance 1, 4 at sqrt 2, 4 at
// 2, 8 at sqrt 5, 4 at sqrt 8.
const double weight_sum = 4 + 4 / std::sqrt(2.0) + 2 + 8 / std::sqrt(5.0) + 4 / std::sqrt(8.0);

const std::vector<std::string> dot = {"........", "........", "........", "...#....",
                                      "........", "........", "........", "........"};

}  // namespace

TEST(Scoring, PerfectResult) {
  const bilevel truth = page({"........", ".######.", ".######.", "........", "..#..#..",
                              "..#..#..", "........", "........"});
  const measures m = score(truth, prepare_ground_truth(truth));
  EXPECT_DOUBLE_EQ(m.fm, 100);
  EXPECT_DOUBLE_EQ(m.fps, 100);
  EXPECT_TRUE(std::isinf(m.psnr) && m.psnr > 0);
  EXPECT_DOUBLE_EQ(m.drd, 0);
}

TEST(Scoring, AllPaperResult) {
  // A horizontal pair of ink pixels: each, missed, weighs its neighbour at
  // distance 1. Its skeleton is the pair itself.
  const bilevel truth = page({"........", "........", "........", "...##...", "........",
                              "........", "........", "........"});
  const bilevel blank = page(std::vector<std::string>(8, "........"));
  const measures m = score(blank, prepare_ground_truth(truth));
  EXPECT_DOUBLE_EQ(m.fm, 0);
  EXPECT_DOUBLE_EQ(m.fps, 0);
  EXPECT_NEAR(m.psnr, 10 * std::log10(64.0 / 2), 1e-12);  // 15.05 dB
  EXPECT_NEAR(m.drd, 2 * (1 / weight_sum), 1e-12);        // 2 * 0.07236, one mixed block
  EXPECT_NEAR(m.drd, 0.14471, 1e-5);
}

TEST(Scoring, OneFlippedPixel) {
  const ground_truth truth = prepare_ground_truth(page(dot));
  struct flip {
    const char* name;
    std::vector<std::string> result;
    double fm, psnr, drd;
  } cases[] = {
      // An extra ink pixel beside the dot: P = 1/2, R = 1; every position of
      // its block but the dot (distance 1) is paper.
      {"extra ink beside the dot",
       {"........", "........", "........", "...##...", "........", "........", "........",
        "........"},
       100 * 2 * 0.5 / 1.5,
       10 * std::log10(64.0),
       1 - 1 / weight_sum},
      // The dot missed: its block holds no other ink, so no distortion.
      {"the dot missed", std::vector<std::string>(8, "........"), 0, 10 * std::log10(64.0), 0},
      // Extra ink in the corner: the positions outside the page are paper and
      // so is everything inside its block: the full weight 1.
      {"extra ink in the corner",
       {"#.......", "........", "........", "...#....", "........", "........", "........",
        "........"},
       100 * 2 * 0.5 / 1.5,
       10 * std::log10(64.0),
       1},
  };
  for (const flip& c : cases) {
    SCOPED_TRACE(c.name);
    const measures m = score(page(c.result), truth);
    EXPECT_NEAR(m.fm, c.fm, 1e-9);
    EXPECT_NEAR(m.fps, c.fm, 1e-9);  // the dot is its own skeleton
    EXPECT_NEAR(m.psnr, c.psnr, 1e-9);
    EXPECT_NEAR(m.drd, c.drd, 1e-12);
  }
  EXPECT_NEAR(1 - 1 / weight_sum, 0.927643, 1e-6);
}

TEST(Scoring, OnePixelWideStroke) {
  // Thinning leaves a one-pixel-wide stroke as it is, so the pseudo-recall is
  // the share of the stroke found.
  const bilevel stroke = page({"..........", "..........", "..........", ".########.", "..........",
                               "..........", "..........", ".........."});
  const ground_truth truth = prepare_ground_truth(stroke);
  EXPECT_EQ(rows_of(truth.skeleton), rows_of(stroke));

  // Half the stroke found: R = Rs = 1/2, P = 1.
  const measures half = score(page({"..........", "..........", "..........", ".####.....",
                                    "..........", "..........", "..........", ".........."}),
                              truth);
  EXPECT_NEAR(half.fm, 100 * 2 * 0.5 / 1.5, 1e-9);
  EXPECT_NEAR(half.fps, 100 * 2 * 0.5 / 1.5, 1e-9);
  EXPECT_NEAR(half.psnr, 10 * std::log10(80.0 / 4), 1e-9);

  // Against a ground truth three pixels thick, the thin stroke has R = 1/3,
  // P = 1 and Rs = 1; the two blocks the bar crosses are mixed.
  const ground_truth thick_truth =
      prepare_ground_truth(page({"..........", "..........", ".########.", ".########.",
                                 ".########.", "..........", "..........", ".........."}));
  const measures thin = score(stroke, thick_truth);
  EXPECT_EQ(thick_truth.mixed_blocks, 2u);
  EXPECT_NEAR(thin.fm, 100 * 2 * (1.0 / 3) / (4.0 / 3), 1e-9);  // 50
  EXPECT_NEAR(thin.fps, 100.0, 1e-9);  // the 3-pixel bar thins to its middle row
}

TEST(Scoring, ZhangSuenThinsABarToItsMiddle) {
  // Worked through both sub-iterations by hand: the first removes the south
  // and east edges and the corners, the second the north and west edges.
  EXPECT_EQ(
      rows_of(zhang_suen_skeleton(page({".......", ".#####.", ".#####.", ".#####.", "......."}))),
      (std::vector<std::string>{".......", ".......", "..##...", ".......", "......."}));
}

TEST(Scoring, MixedBlocksCountEdgeBlocksCutToThePage) {
  // 10 x 9: blocks of 8 x 8, 2 x 8, 8 x 1 and 2 x 1 pixels.
  std::vector<std::string> rows(9, "..........");
  EXPECT_EQ(mixed_block_count(page(rows)), 0u);
  rows[8][9] = '#';  // the 2 x 1 corner block only
  EXPECT_EQ(mixed_block_count(page(rows)), 1u);
  rows[0] = "#.........";
  EXPECT_EQ(mixed_block_count(page(rows)), 2u);
  EXPECT_EQ(mixed_block_count(page(std::vector<std::string>(9, "##########"))), 0u);
}

TEST(Scoring, PagesWithoutInk) {
  const bilevel blank = page(std::vector<std::string>(8, "........"));
  const ground_truth none = prepare_ground_truth(blank);
  // Nothing to find and nothing found: perfect; no mixed block, so DRD
  // divides by 1.
  const measures empty = score(blank, none);
  EXPECT_DOUBLE_EQ(empty.fm, 100);
  EXPECT_DOUBLE_EQ(empty.fps, 100);
  EXPECT_DOUBLE_EQ(empty.drd, 0);
  const measures speck = score(page(dot), none);
  EXPECT_DOUBLE_EQ(speck.fm, 0);
  EXPECT_DOUBLE_EQ(speck.fps, 0);
  EXPECT_NEAR(speck.drd, 1.0, 1e-12);

  // A 2 x 2 square thins to nothing; the pseudo-recall is then the recall.
  const ground_truth square =
      prepare_ground_truth(page({"........", "........", "...##...", "...##...", "........",
                                 "........", "........", "........"}));
  EXPECT_EQ(square.skeleton_pixels, 0u);
  const measures part = score(page({"........", "........", "...##...", "........", "........",
                                    "........", "........", "........"}),
                              square);
  EXPECT_NEAR(part.fps, part.fm, 1e-12);
  EXPECT_NEAR(part.fm, 100 * 2 * 0.5 / 1.5, 1e-9);
}
