// The measures on tiny pages whose scores were worked out by hand, and the
// thinning against its plain form on random masks.
#include "fixtures.h"
#include "reference_thinning.h"
#include "scoring.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <string>
#include <utility>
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

// Masks for the thinning: scattered ink of one density, from a few specks to
// all ink.
bilevel scattered(random_source& random, int width, int height) {
  static const double densities[] = {0.02, 0.1, 0.3, 0.5, 0.7, 0.9, 0.97, 1.0};
  const double density = densities[random.uniform(0, 7)];
  bilevel b{width, height, {}};
  for (int i = 0; i < width * height; ++i) b.ink.push_back(random.real(0, 1) < density);
  return b;
}

// Discs, and straight strokes up to 10 pixels thick, some crossing the edges,
// with paper holes punched in some and a few specks: thick ink that takes many
// iterations, with rings and touching shapes.
bilevel blobs(random_source& random, int width, int height) {
  bilevel b{width, height, std::vector<std::uint8_t>(std::size_t(width) * height, 0)};
  auto disc = [&](int cx, int cy, int r, std::uint8_t v) {
    for (int y = std::max(0, cy - r); y <= std::min(height - 1, cy + r); ++y)
      for (int x = std::max(0, cx - r); x <= std::min(width - 1, cx + r); ++x)
        if ((x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r)
          b.ink[std::size_t(y) * width + x] = v;
  };
  for (int shapes = random.uniform(1, 6); shapes > 0; --shapes) {
    const int cx = random.uniform(-5, width + 4), cy = random.uniform(-5, height + 4);
    if (random.uniform(0, 1)) {
      disc(cx, cy, random.uniform(1, 20), 1);
      if (random.uniform(0, 2) == 0) disc(cx, cy, random.uniform(0, 6), 0);
    } else {
      // A stroke: discs of one radius along a segment.
      const int r = random.uniform(0, 5), dx = random.uniform(-40, 40),
                dy = random.uniform(-40, 40);
      const int steps = std::max(std::abs(dx), std::abs(dy));
      for (int t = 0; t <= steps; ++t)
        disc(cx + (steps ? dx * t / steps : 0), cy + (steps ? dy * t / steps : 0), r, 1);
    }
  }
  for (int specks = random.uniform(0, 4); specks > 0; --specks)
    b.ink[std::size_t(random.uniform(0, width * height - 1))] ^= 1;
  return b;
}

bilevel all_ink(random_source&, int width, int height) {
  return {width, height, std::vector<std::uint8_t>(std::size_t(width) * height, 1)};
}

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

TEST(Scoring, ZhangSuenMatchesItsPlainFormOnRandomMasks) {
  struct kind {
    const char* name;
    bilevel (*draw)(random_source&, int, int);
    int trials;
  } kinds[] = {{"scattered ink", scattered, 600},
               {"blobs and thick strokes", blobs, 600},
               {"all ink", all_ink, 60}};
  // The edge cases first: one pixel, one row, one column, tiny and the largest;
  // then random sizes up to 81 x 81.
  const int fixed_sizes[][2] = {{1, 1},  {1, 2},  {2, 1}, {2, 2},   {3, 3},   {1, 57}, {57, 1},
                                {2, 40}, {40, 2}, {5, 7}, {81, 79}, {80, 81}, {81, 81}};
  random_source random{20240611};
  for (const kind& k : kinds)
    for (int trial = 0; trial < k.trials; ++trial) {
      int width = random.uniform(1, 81), height = random.uniform(1, 81);
      if (trial < int(std::size(fixed_sizes))) {
        width = fixed_sizes[trial][0];
        height = fixed_sizes[trial][1];
      }
      const bilevel mask = k.draw(random, width, height);
      const bilevel expected = reference_zhang_suen_skeleton(mask);
      const bilevel skeleton = zhang_suen_skeleton(mask);
      SCOPED_TRACE(std::string(k.name) + ", trial " + std::to_string(trial) + ", " +
                   std::to_string(width) + " x " + std::to_string(height));
      ASSERT_EQ(skeleton.width, width);
      ASSERT_EQ(skeleton.height, height);
      ASSERT_EQ(rows_of(skeleton), rows_of(expected)) << "mask:\n"
                                                      << ::testing::PrintToString(rows_of(mask));
    }
  // All-ink pages thick enough for more than a hundred iterations.
  for (const auto& size : {std::pair{256, 256}, std::pair{301, 17}, std::pair{17, 301}}) {
    const bilevel mask = all_ink(random, size.first, size.second);
    EXPECT_EQ(zhang_suen_skeleton(mask).ink, reference_zhang_suen_skeleton(mask).ink)
        << size.first << " x " << size.second;
  }
}
