// The speck filter and the hole fill: the fast labelling against the
// flood-fill references bit for bit on seeded random masks, their rules on
// drawn cases, the library's buffer form, and what both refuse.
#include "binarize.h"
#include "fixtures.h"
#include "reference.h"
#include "tovri/tovri.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

::testing::AssertionResult same_mask(FIBITMAP* product, FIBITMAP* reference) {
  if (!reference) return ::testing::AssertionFailure() << "the reference gave no image";
  if (!product) return ::testing::AssertionFailure() << "the product gave no image";
  if (FreeImage_GetBPP(product) != 1 ||
      FreeImage_GetWidth(product) != FreeImage_GetWidth(reference) ||
      FreeImage_GetHeight(product) != FreeImage_GetHeight(reference) ||
      FreeImage_GetDotsPerMeterX(product) != FreeImage_GetDotsPerMeterX(reference) ||
      FreeImage_GetDotsPerMeterY(product) != FreeImage_GetDotsPerMeterY(reference))
    return ::testing::AssertionFailure() << "shape, depth or resolution differs";
  const RGBQUAD* palette = FreeImage_GetPalette(product);
  if (palette[0].rgbRed != 0 || palette[1].rgbRed != 255)
    return ::testing::AssertionFailure() << "palette is not 0 black, 1 white";
  const int width = static_cast<int>(FreeImage_GetWidth(reference));
  const int height = static_cast<int>(FreeImage_GetHeight(reference));
  for (int s = 0; s < height; ++s)
    for (int x = 0; x < width; ++x)
      if (paper_at(product, s, x) != paper_at(reference, s, x))
        return ::testing::AssertionFailure() << "pixel at scan line " << s << ", column " << x
                                             << ": product " << paper_at(product, s, x);
  // Bits past the last column come from the mask in both.
  for (int s = 0; s < height; ++s)
    if (std::memcmp(FreeImage_GetScanLine(product, s), FreeImage_GetScanLine(reference, s),
                    FreeImage_GetLine(reference)) != 0)
      return ::testing::AssertionFailure() << "bits past the last column differ on scan line " << s;
  return ::testing::AssertionSuccess();
}

// Noise at `density` for specks, and bars and blocks for larger ink, so that
// small components lie at every distance from large ones.
image random_mask(int width, int height, double density, random_source& random) {
  std::vector<bool> paper(std::size_t(width) * height);
  for (std::size_t i = 0; i < paper.size(); ++i) paper[i] = random.real(0, 1) >= density;
  const int shapes = random.uniform(0, 6);
  for (int k = 0; k < shapes; ++k) {
    const int x0 = random.uniform(0, width - 1), s0 = random.uniform(0, height - 1);
    const int x1 = std::min(width - 1, x0 + random.uniform(0, 40));
    const int s1 = std::min(height - 1, s0 + random.uniform(0, 40));
    for (int s = s0; s <= s1; ++s)
      for (int x = x0; x <= x1; ++x) paper[std::size_t(s) * width + x] = false;
  }
  image mask = make_mask(width, height, paper);
  // Random bits past the last column: they must be copied, never read as ink.
  if (width % 8 != 0)
    for (int s = 0; s < height; ++s) {
      BYTE& last = FreeImage_GetScanLine(mask.get(), s)[width / 8];
      last = static_cast<BYTE>(last | (random.uniform(0, 255) & (0xFF >> (width % 8))));
    }
  FreeImage_SetDotsPerMeterX(mask.get(), 11811);
  FreeImage_SetDotsPerMeterY(mask.get(), 23622);
  return mask;
}

TEST(Despeckle, EqualsTheFloodFillReferenceOnRandomMasks) {
  struct shape {
    int width, height;
  } shapes[] = {{1, 1},  {1, 200},  {200, 1}, {7, 9},    {8, 8},     {63, 65},
                {64, 64}, {65, 130}, {97, 300}, {130, 129}, {23, 1400}, {301, 211}};
  const double densities[] = {0, 0.02, 0.1, 0.3, 0.5, 0.7, 1};
  const int areas[] = {0, 1, 2, 5, 12, 40, INT_MAX};
  const int distances[] = {0, 1, 2, 3, 5, 8, 1000000};
  random_source random{20240};
  int compared = 0;
  for (const shape& size : shapes)
    for (double density : densities)
      for (int round = 0; round < 3; ++round) {
        image mask = random_mask(size.width, size.height, density, random);
        const int area = areas[random.uniform(0, 6)];
        // The reference searches every pixel's whole square: far distances on
        // small pages only.
        int distance = distances[random.uniform(0, 6)];
        if (distance > 8 && size.width * size.height > 20000) distance = 8;
        image expected(reference_component_filter(mask.get(), area, distance));
        for (int threads : {1, 2, 7, 13}) {
          image actual(despeckle(mask.get(), area, distance, threads));
          ASSERT_TRUE(same_mask(actual.get(), expected.get()))
              << size.width << " x " << size.height << ", density " << density << ", area "
              << area << ", distance " << distance << ", " << threads << " threads";
          ++compared;
        }
      }
  core_pool pool(3);
  page_cores cores(pool);
  image mask = random_mask(301, 400, 0.1, random);
  image expected(reference_component_filter(mask.get(), 12, 3));
  image actual(despeckle(mask.get(), 12, 3, cores));
  EXPECT_TRUE(same_mask(actual.get(), expected.get()));
  EXPECT_GT(compared, 900);
}

// A grey page under `mask`: ink darker than its background by up to `reach`
// levels (paper by up to a fifth of that, or lighter), so that specks come in
// every darkness; its background, and a rough mask of the mask with flips.
struct page_under {
  image source, background, rough;
};
page_under page_under_mask(FIBITMAP* mask, int reach, random_source& random) {
  const int width = static_cast<int>(FreeImage_GetWidth(mask));
  const int height = static_cast<int>(FreeImage_GetHeight(mask));
  std::vector<std::uint8_t> grey(std::size_t(width) * height), back(grey.size());
  std::vector<bool> rough(grey.size());
  for (int s = 0; s < height; ++s)
    for (int x = 0; x < width; ++x) {
      const std::size_t i = std::size_t(s) * width + x;
      const bool paper = paper_at(mask, s, x);
      back[i] = static_cast<std::uint8_t>(random.uniform(100, 255));
      const int below = paper ? random.uniform(-10, reach / 5) : random.uniform(0, reach);
      grey[i] = static_cast<std::uint8_t>(std::clamp(back[i] - below, 0, 255));
      rough[i] = random.uniform(0, 9) == 0 ? !paper : paper;
    }
  return {make_gray(width, height, grey), make_gray(width, height, back),
          make_mask(width, height, rough)};
}

TEST(Despeckle, GivenThePageEqualsTheFloodFillReferenceOnRandomMasks) {
  struct shape {
    int width, height;
  } shapes[] = {{1, 1}, {200, 1}, {7, 9}, {64, 64}, {65, 130}, {130, 129}, {23, 900}, {301, 211}};
  const double densities[] = {0.02, 0.1, 0.3, 0.5};
  const int areas[] = {0, 1, 5, 12, 40, 200};
  const int distances[] = {0, 1, 2, 5};
  // The final threshold's parameters: the batch's, tovri_thres's, and ones
  // whose distance is below one level, negative or not a number.
  const double finals[][3] = {{2.2, 0.9, 0.6}, {1.0, 0.5, 0.8}, {0.001, 0.5, 0.5},
                              {-1.0, 0.5, 0.5}, {1.0, 1.0, 0.5}};
  random_source random{2424};
  int compared = 0, kept_dark = 0, kept_beside_dark = 0;
  for (const shape& size : shapes)
    for (double density : densities)
      for (int round = 0; round < 4; ++round) {
        image mask = random_mask(size.width, size.height, density, random);
        const page_under page = page_under_mask(mask.get(), random.uniform(20, 200), random);
        const int area = areas[random.uniform(0, 5)];
        const int distance = distances[random.uniform(0, 3)];
        const double* f = finals[random.uniform(0, 4)];
        const reference_speck_page grey{page.source.get(), page.background.get(),
                                        page.rough.get(), f[0], f[1], f[2]};
        image expected(reference_component_filter(mask.get(), area, distance, &grey));
        image plain(reference_component_filter(mask.get(), area, distance));
        image unchained(reference_component_filter(mask.get(), area, distance, &grey, false));
        kept_dark += !same_mask(unchained.get(), plain.get());
        kept_beside_dark += !same_mask(expected.get(), unchained.get());
        for (int threads : {1, 3}) {
          image actual(despeckle(mask.get(), page.source.get(), page.background.get(),
                                 page.rough.get(), f[0], f[1], f[2], area, distance, threads));
          ASSERT_TRUE(same_mask(actual.get(), expected.get()))
              << size.width << " x " << size.height << ", density " << density << ", area "
              << area << ", distance " << distance << ", q " << f[0] << ", " << threads
              << " threads";
          ++compared;
        }
      }
  EXPECT_GT(compared, 150);
  EXPECT_GT(kept_dark, 10);  // masks where the rule keeps specks the distance alone would not
  EXPECT_GT(kept_beside_dark, 10);  // and where specks beside those are kept too, in chains
  // Images that do not match are refused.
  image mask = random_mask(40, 30, 0.2, random);
  const page_under page = page_under_mask(mask.get(), 100, random);
  image other = random_mask(41, 30, 0.2, random);
  EXPECT_EQ(despeckle(other.get(), page.source.get(), page.background.get(), page.rough.get(), 2.2,
                      0.9, 0.6, 9, 2),
            nullptr);
  EXPECT_EQ(despeckle(mask.get(), page.rough.get(), page.background.get(), page.rough.get(), 2.2,
                      0.9, 0.6, 9, 2),
            nullptr);
  EXPECT_EQ(despeckle(mask.get(), page.source.get(), page.background.get(), page.rough.get(), 2.2,
                      0.9, 0.6, -1, 2),
            nullptr);
}

// Picture rows top to bottom: '#' ink, '.' paper.
image drawn(const std::vector<std::string>& rows) {
  const int width = static_cast<int>(rows[0].size()), height = static_cast<int>(rows.size());
  std::vector<bool> paper(std::size_t(width) * height);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      paper[std::size_t(height - 1 - y) * width + x] = rows[y][x] != '#';
  return make_mask(width, height, paper);
}

std::vector<std::string> rows_of(FIBITMAP* mask) {
  const int width = static_cast<int>(FreeImage_GetWidth(mask));
  const int height = static_cast<int>(FreeImage_GetHeight(mask));
  std::vector<std::string> rows;
  for (int y = 0; y < height; ++y) {
    std::string row;
    for (int x = 0; x < width; ++x) row += paper_at(mask, height - 1 - y, x) ? '.' : '#';
    rows.push_back(row);
  }
  return rows;
}

// The rule itself, beside the reference: sizes at and past the area, specks
// at and past the distance (up to it in lines, two and a half times it in
// columns, so the larger offset against its own reach counts), diagonal
// touching joining components.
TEST(Despeckle, RemovesSmallComponentsUnlessNearLargerInk) {
  const std::vector<std::string> page = {
      "##.......#.......",  // a block of 4 and, diagonal to it, 2 more: 6 pixels;
      "##.......##......",  // 3 pixels at the top, 1 line and 7 columns from its tail
      "..#..............",  //
      "...#.............",  //
      ".................",  //
      ".............#...",  // 1 pixel, 1 line and 3 columns from the bar of 3
      "................#",  //
      "................#",  //
      "................#",  //
  };
  const std::vector<std::string> no_dot = {
      "##.......#.......", "##.......##......", "..#..............",
      "...#.............", ".................", ".................",
      "................#", "................#", "................#"};
  const std::vector<std::string> block_and_top = {
      "##.......#.......", "##.......##......", "..#..............",
      "...#.............", ".................", ".................",
      ".................", ".................", "................."};
  std::vector<std::string> block_only = block_and_top;
  block_only[0] = "##...............";
  block_only[1] = "##...............";
  const std::vector<std::string> blank(9, std::string(17, '.'));
  // Marks beside a bar and above it, 3 columns and 3 lines away.
  const std::vector<std::string> marks = {
      "......#......",
      ".............",
      ".............",
      "...#######..#",
  };
  const std::vector<std::string> bar_only = {
      ".............", ".............", ".............", "...#######..."};
  const std::vector<std::string> bar_and_beside = {
      ".............", ".............", ".............", "...#######..#"};
  struct example {
    const std::vector<std::string>& mask;
    int area, distance;
    const std::vector<std::string>& expected;
  } cases[] = {
      {page, 0, 0, page},            // nothing is that small
      {page, 2, 0, no_dot},          // the dot alone is small
      {page, 2, 1, no_dot},          // 2 columns reach short of the bar
      {page, 2, 2, page},            // ... 5 reach it
      {page, 3, 2, block_only},      // the top stroke, the dot and the bar are small
      {page, 3, 3, block_and_top},   // the top stroke reaches the block, the bar does not
      {page, 3, 6, page},            // the bar 3 lines and 13 columns from it
      {page, 5, 100, page},          // all near the block
      {page, 6, 100, blank},         // nothing larger to be near
      {marks, 1, 1, bar_only},       // 2 columns, 1 line
      {marks, 1, 2, bar_and_beside}, // 5 columns reach beside, 2 lines not above
      {marks, 1, 3, marks},          // 3 lines do
  };
  for (const example& c : cases) {
    image mask = drawn(c.mask);
    image result(despeckle(mask.get(), c.area, c.distance, 1));
    ASSERT_TRUE(result);
    EXPECT_EQ(rows_of(result.get()), c.expected) << "area " << c.area << ", distance " << c.distance;
    image expected(reference_component_filter(mask.get(), c.area, c.distance));
    EXPECT_TRUE(same_mask(result.get(), expected.get()));
  }
}

// Specks as dark as the strokes beside one kept for its darkness: far from
// the block (the larger ink), a compact speck is kept for its darkness; a
// thin bar 4 columns beside it and a second 2 lines and 4 columns beside
// that are kept through it, in a chain; a thin bar far from all and a single
// pixel beside it (at most a thirty-second of the area) are not. Made
// faint, the first bar breaks the chain. Ink 'f' is faint, '#' dark.
TEST(Despeckle, SpecksAsDarkBesideOneKeptForItsDarknessAreKeptInChains) {
  const std::vector<std::string> page = {
      "#######.............#...................",
      "#######.........###.....................",
      "#######.........###...######............",
      "#######.........###.....................",
      "#######........................######...",
      "#######.................................",
      "#######.................................",
      "........................................",
      "........................................",
      "........................................",
      "..............................######....",
  };
  std::vector<std::string> faint_bar = page;
  faint_bar[2] = "#######.........###...ffffff............";
  const std::vector<std::string> chain_kept = {
      "#######.................................",
      "#######.........###.....................",
      "#######.........###...######............",
      "#######.........###.....................",
      "#######........................######...",
      "#######.................................",
      "#######.................................",
      "........................................",
      "........................................",
      "........................................",
      "........................................",
  };
  std::vector<std::string> seed_only = chain_kept;
  seed_only[2] = "#######.........###.....................";
  seed_only[4] = "#######.................................";
  struct example {
    const std::vector<std::string>& page;
    const std::vector<std::string>& expected;
  } cases[] = {{page, chain_kept}, {faint_bar, seed_only}};
  for (const example& c : cases) {
    const int width = static_cast<int>(c.page[0].size()), height = static_cast<int>(c.page.size());
    std::vector<std::string> ink = c.page;
    for (std::string& row : ink) std::replace(row.begin(), row.end(), 'f', '#');
    image mask = drawn(ink);
    std::vector<std::uint8_t> grey(std::size_t(width) * height, 200);
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) {
        const char at = c.page[y][x];
        grey[std::size_t(height - 1 - y) * width + x] = at == '#' ? 50 : at == 'f' ? 185 : 200;
      }
    image source = make_gray(width, height, grey), background = make_uniform(width, height, 200);
    image result(despeckle(mask.get(), source.get(), background.get(), mask.get(), 2.2, 0.9, 0.6,
                           40, 2, 1));
    ASSERT_TRUE(result);
    EXPECT_EQ(rows_of(result.get()), c.expected);
    const reference_speck_page grey_page{source.get(), background.get(), mask.get(), 2.2, 0.9, 0.6};
    image expected(reference_component_filter(mask.get(), 40, 2, &grey_page));
    EXPECT_TRUE(same_mask(result.get(), expected.get()));
  }
}

TEST(Despeckle, LibraryEqualsTheFreeImageFormAndRefusesBadValues) {
  random_source random{77};
  image mask = random_mask(150, 170, 0.15, random);
  image expected(despeckle(mask.get(), 9, 4, 1));
  std::vector<std::uint8_t> rows(150 * 170);
  for (int y = 0; y < 170; ++y)
    for (int x = 0; x < 150; ++x)  // any value but 0 is paper
      rows[std::size_t(y) * 150 + x] = paper_at(mask.get(), 169 - y, x) ? 1 + y % 255 : 0;
  const tovri::image result = tovri::despeckle({rows.data(), 150, 170, 150}, 9, 4, 2);
  for (int y = 0; y < 170; ++y)
    for (int x = 0; x < 150; ++x)
      ASSERT_EQ(result.data()[std::size_t(y) * 150 + x],
                paper_at(expected.get(), 169 - y, x) ? 255 : 0)
          << x << ", " << y;

  struct refusal {
    tovri::view mask;
    int area, distance, threads;
    const char* message;
  } cases[] = {
      {{rows.data(), 150, 170, 150}, -1, 0, 0, "max_area must be 0 or more, not -1"},
      {{rows.data(), 150, 170, 150}, 4, -2, 0, "max_distance must be 0 or more, not -2"},
      {{rows.data(), 150, 170, 150}, 4, 2, -1,
       "threads must be 0 (one for each core) or more, not -1"},
      {{rows.data(), 0, 170, 150}, 4, 2, 0, "the mask is empty (0 x 170)"},
      {{nullptr, 150, 170, 150}, 4, 2, 0, "the mask has no pixels"},
  };
  for (const refusal& c : cases) {
    try {
      tovri::despeckle(c.mask, c.area, c.distance, c.threads);
      ADD_FAILURE() << "accepted: " << c.message;
    } catch (const std::invalid_argument& error) {
      EXPECT_STREQ(error.what(), c.message);
    }
  }
  image grey = make_uniform(8, 8, 0);
  EXPECT_EQ(despeckle(grey.get(), 4, 2), nullptr);
  EXPECT_EQ(despeckle(mask.get(), -1, 2), nullptr);
  EXPECT_EQ(despeckle(mask.get(), 4, -1), nullptr);
  EXPECT_EQ(despeckle(nullptr, 4, 2), nullptr);
}

TEST(FillHoles, EqualsTheFloodFillReferenceOnRandomMasks) {
  struct shape {
    int width, height;
  } shapes[] = {{1, 1},  {3, 3},    {200, 1},  {2, 50},    {7, 9},     {63, 65},
                {64, 64}, {65, 130}, {97, 300}, {130, 129}, {23, 1400}, {301, 211}};
  const double densities[] = {0, 0.1, 0.3, 0.45, 0.6, 0.8, 1};
  const int areas[] = {0, 1, 2, 5, 12, 40, INT_MAX};
  random_source random{4242};
  int compared = 0;
  for (const shape& size : shapes)
    for (double density : densities)
      for (int round = 0; round < 3; ++round) {
        image mask = random_mask(size.width, size.height, density, random);
        const int area = areas[random.uniform(0, 6)];
        image expected(reference_hole_fill(mask.get(), area));
        for (int threads : {1, 2, 7, 13}) {
          image actual(fill_holes(mask.get(), area, threads));
          ASSERT_TRUE(same_mask(actual.get(), expected.get()))
              << size.width << " x " << size.height << ", density " << density << ", area "
              << area << ", " << threads << " threads";
          ++compared;
        }
      }
  core_pool pool(3);
  page_cores cores(pool);
  image mask = random_mask(301, 400, 0.45, random);
  image expected(reference_hole_fill(mask.get(), 12));
  image actual(fill_holes(mask.get(), 12, cores));
  EXPECT_TRUE(same_mask(actual.get(), expected.get()));
  EXPECT_GT(compared, 700);
}

// Holes at and past the area, closed only at a corner (ink joins
// diagonally, so paper does not leak through it), open to a side of the
// page, and a speck inside a hole, which stays ink.
TEST(FillHoles, FillsSmallEnclosedPaperOnly) {
  const std::vector<std::string> page = {
      "..........",
      ".###..###.",  // a hole of 1, and one of 2 closed at a corner
      ".#.#.#..#.",
      ".###..##..",
      "..........",
      "#####.....",  // a hole of 8 around a speck, and a notch open to the right side
      "#...#.###.",
      "#.#.#.#...",
      "#...#.###.",
      "#####.....",
  };
  const std::vector<std::string> small_filled = {
      "..........", ".###..###.", ".###.####.", ".###..##..", "..........",
      "#####.....", "#...#.###.", "#.#.#.#...", "#...#.###.", "#####....."};
  const std::vector<std::string> all_filled = {
      "..........", ".###..###.", ".###.####.", ".###..##..", "..........",
      "#####.....", "#####.###.", "#####.#...", "#####.###.", "#####....."};
  struct example {
    int area;
    const std::vector<std::string>& expected;
  } cases[] = {{0, page}, {2, small_filled}, {7, small_filled}, {8, all_filled},
               {INT_MAX, all_filled}};
  for (const example& c : cases) {
    image mask = drawn(page);
    image result(fill_holes(mask.get(), c.area, 1));
    ASSERT_TRUE(result);
    EXPECT_EQ(rows_of(result.get()), c.expected) << "area " << c.area;
    image expected(reference_hole_fill(mask.get(), c.area));
    EXPECT_TRUE(same_mask(result.get(), expected.get()));
  }
}

TEST(FillHoles, LibraryEqualsTheFreeImageFormAndRefusesBadValues) {
  random_source random{78};
  image mask = random_mask(150, 170, 0.45, random);
  image expected(fill_holes(mask.get(), 9, 1));
  std::vector<std::uint8_t> rows(150 * 170);
  for (int y = 0; y < 170; ++y)
    for (int x = 0; x < 150; ++x)  // any value but 0 is paper
      rows[std::size_t(y) * 150 + x] = paper_at(mask.get(), 169 - y, x) ? 1 + y % 255 : 0;
  // In place: the buffer may be the mask itself.
  tovri::fill_holes({rows.data(), 150, 170, 150}, 9, {rows.data(), 150, 170, 150}, 2);
  for (int y = 0; y < 170; ++y)
    for (int x = 0; x < 150; ++x)
      ASSERT_EQ(rows[std::size_t(y) * 150 + x], paper_at(expected.get(), 169 - y, x) ? 255 : 0)
          << x << ", " << y;

  struct refusal {
    tovri::view mask;
    int area, threads;
    const char* message;
  } cases[] = {
      {{rows.data(), 150, 170, 150}, -1, 0, "max_area must be 0 or more, not -1"},
      {{rows.data(), 150, 170, 150}, 4, -1,
       "threads must be 0 (one for each core) or more, not -1"},
      {{rows.data(), 0, 170, 150}, 4, 0, "the mask is empty (0 x 170)"},
      {{nullptr, 150, 170, 150}, 4, 0, "the mask has no pixels"},
  };
  for (const refusal& c : cases) {
    try {
      tovri::fill_holes(c.mask, c.area, c.threads);
      ADD_FAILURE() << "accepted: " << c.message;
    } catch (const std::invalid_argument& error) {
      EXPECT_STREQ(error.what(), c.message);
    }
  }
  image grey = make_uniform(8, 8, 0);
  EXPECT_EQ(fill_holes(grey.get(), 4), nullptr);
  EXPECT_EQ(fill_holes(mask.get(), -1), nullptr);
  EXPECT_EQ(fill_holes(nullptr, 4), nullptr);
}

}  // namespace

// A one-pixel path snaking down and up through every band of lines (teeth
// 4 columns apart, joined alternately along the top and the bottom), its
// first run on the top line: its area is summed from every band's pieces, in
// any number of bands, so that it is one pixel too large or just small enough.
TEST(ComponentFilters, SumAPathThroughEveryBandWhole) {
  const int width = 41, height = 700, teeth = 10;  // inside a one-pixel margin
  std::vector<bool> path(std::size_t(width) * height, false);
  const auto set = [&](int s, int x) { path[std::size_t(s) * width + x] = true; };
  for (int t = 0; t < teeth; ++t) {
    for (int s = 1; s < height - 1; ++s) set(s, 1 + 4 * t);
    if (t + 1 < teeth)
      for (int x = 1 + 4 * t; x <= 1 + 4 * (t + 1); ++x) set(t % 2 ? height - 2 : 1, x);
  }
  const int area = static_cast<int>(std::count(path.begin(), path.end(), true));
  std::vector<bool> ink_path(path.size()), paper_path(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) ink_path[i] = !path[i];  // bit set: paper
  for (std::size_t i = 0; i < path.size(); ++i) paper_path[i] = path[i];
  image ink = make_mask(width, height, ink_path), hole = make_mask(width, height, paper_path);
  image all_paper = make_mask(width, height, std::vector<bool>(path.size(), true));
  image all_ink = make_mask(width, height, std::vector<bool>(path.size(), false));
  for (int threads : {1, 2, 5, 11}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    EXPECT_TRUE(same_mask(image(despeckle(ink.get(), area - 1, 0, threads)).get(), ink.get()));
    EXPECT_TRUE(same_mask(image(despeckle(ink.get(), area, 0, threads)).get(), all_paper.get()));
    EXPECT_TRUE(same_mask(image(fill_holes(hole.get(), area - 1, threads)).get(), hole.get()));
    EXPECT_TRUE(same_mask(image(fill_holes(hole.get(), area, threads)).get(), all_ink.get()));
  }
}
