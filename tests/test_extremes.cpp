// Extreme parameters on a real page: every run ends, and where the direct
// reference can follow, the stages agree with it bit for bit.
#include "binarize.h"
#include "fixtures.h"
#include "reference.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

namespace {

// A 70 x 50 crop of the project's sample page, with handwriting on a stain.
image sample_crop() {
  // FreeImage_Copy leaves out the right and bottom coordinates, so this is 570 - 500 = 70 by 430 -
  // 380 = 50. The crop is a bitmap of its own and outlives the page.
  image page(FreeImage_Load(FIF_PNG, SAMPLE_PAGE, 0));
  EXPECT_TRUE(page);
  image crop(FreeImage_Copy(page.get(), 500, 380, 570, 430));
  EXPECT_TRUE(crop);
  return crop;
}

struct stages {
  image rough, background, result;
};

// Runs the three stages in a chain, either all fast or all reference: the rough mask feeds the
// background, and both feed the final threshold. A difference in an early stage can thus spread to
// later ones, so the first comparison that fails is the one to look at.
stages run(FIBITMAP* source, int n, double k, int lower, int upper, double q, double p1, double p2,
           bool reference) {
  stages out;
  if (reference) {
    out.rough.reset(reference_niblack_threshold(source, n, k, lower, upper));
    out.background.reset(reference_estimate_background(source, out.rough.get(), n));
    out.result.reset(
        reference_final_threshold(source, out.background.get(), out.rough.get(), q, p1, p2));
  } else {
    out.rough.reset(niblack_threshold(source, n, k, lower, upper));
    out.background.reset(estimate_background(source, out.rough.get(), n));
    out.result.reset(final_threshold(source, out.background.get(), out.rough.get(), q, p1, p2));
  }
  EXPECT_TRUE(out.rough && out.background && out.result);
  return out;
}

// Window totals at huge sizes, from the clamped multiplicities of each line
// and column: the same multiset of positions as the direct visit, counted
// without visiting 65535^2 of them.
std::int64_t multiplicity(std::int64_t lo, std::int64_t hi, std::int64_t k, std::int64_t size) {
  // Counts the positions in lo..hi, ends included, that land on k once clamped to 0..size - 1.
  // Positions before the page go to k = 0, those past it to k = size - 1, and k itself counts once
  // if inside. The tests are separate ifs because with size 1 both edges are the same k. For lo =
  // -1, hi = 1, size = 3 the counts are 2, 1, 0, which add up to the window length 3.
  std::int64_t count = 0;
  if (k == 0) count += std::max<std::int64_t>(0, std::min<std::int64_t>(hi, -1) - lo + 1);
  if (k == size - 1) count += std::max<std::int64_t>(0, hi - std::max<std::int64_t>(lo, size) + 1);
  if (k >= lo && k <= hi) count += 1;
  return count;
}

}  // namespace

TEST(Extremes, WindowSizesAroundThePageSize) {
  image source = sample_crop();
  const int width = 70, height = 50;
  for (int n : {1, height - 1, height, height + 1, width - 1, width, width + 1, 2 * width}) {
    SCOPED_TRACE(n);
    const stages fast = run(source.get(), n, -0.2, 0, 255, 1.0, 0.5, 0.8, false);
    const stages direct = run(source.get(), n, -0.2, 0, 255, 1.0, 0.5, 0.8, true);
    EXPECT_EQ(mask_values(fast.rough.get()), mask_values(direct.rough.get()));
    EXPECT_EQ(gray_values(fast.background.get()), gray_values(direct.background.get()));
    EXPECT_EQ(mask_values(fast.result.get()), mask_values(direct.result.get()));
  }
}

TEST(Extremes, ExtremeRealsAndBounds) {
  image source = sample_crop();
  constexpr double huge = 1e300;
  const double below_one = std::nextafter(1.0, 0.0), above_one = std::nextafter(1.0, 2.0);
  // The expected outcome is whatever the reference gives, so odd rows such as lower above upper
  // need no hand-made answer. Rows depart from k = -0.2, bounds 0..255, q = 1, p1 = 0.5, p2 = 0.8
  // in one group of values, except the one with both q and p2 huge, whose product is past the
  // range of a double.
  struct Case {
    double k;
    int lower, upper;
    double q, p1, p2;
  } cases[] = {
      {huge, 0, 255, 1, 0.5, 0.8},
      {-huge, 0, 255, 1, 0.5, 0.8},
      {-0.2, INT32_MIN, INT32_MAX, 1, 0.5, 0.8},
      {-0.2, INT32_MAX, INT32_MIN, 1, 0.5, 0.8},
      {-0.2, INT32_MIN, INT32_MIN, 1, 0.5, 0.8},
      {-0.2, INT32_MAX, INT32_MAX, 1, 0.5, 0.8},
      {-0.2, 0, 255, huge, 0.5, 0.8},
      {-0.2, 0, 255, -huge, 0.5, 0.8},
      {-0.2, 0, 255, -5, 0.5, 0.8},
      {-0.2, 0, 255, 1, 0.5, huge},
      {-0.2, 0, 255, 1, 0.5, -huge},
      {-0.2, 0, 255, huge, 0.5, huge},
      {-0.2, 0, 255, 1, below_one, 0.8},
      {-0.2, 0, 255, 1, above_one, 0.8},
      {-0.2, 0, 255, 1, -huge, 0.8},
      {-0.2, 0, 255, 1, huge, 0.8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "k=" << c.k << " bounds " << c.lower << ".." << c.upper
                                    << " q=" << c.q << " p1=" << c.p1 << " p2=" << c.p2);
    const stages fast = run(source.get(), 15, c.k, c.lower, c.upper, c.q, c.p1, c.p2, false);
    const stages direct = run(source.get(), 15, c.k, c.lower, c.upper, c.q, c.p1, c.p2, true);
    EXPECT_EQ(mask_values(fast.rough.get()), mask_values(direct.rough.get()));
    EXPECT_EQ(gray_values(fast.background.get()), gray_values(direct.background.get()));
    EXPECT_EQ(mask_values(fast.result.get()), mask_values(direct.result.get()));
  }
}

// The largest windows: the last line and column are repeated about 65,000
// times, so a bright page's column sums of squares come within 1% of 2^32.
TEST(Extremes, LargestWindowsAgreeWithCountedMultiplicities) {
  image crop = sample_crop();
  std::vector<std::uint8_t> values = gray_values(crop.get());
  for (std::size_t i = 0; i < values.size(); i += 3) values[i] = 255;
  const int width = 70, height = 50;
  image source = make_gray(width, height, values);
  for (int n : {65534, 65535}) {
    SCOPED_TRACE(n);
    image rough(niblack_threshold(source.get(), n, -0.2, 0, 255));
    ASSERT_TRUE(rough);
    image background(estimate_background(source.get(), rough.get(), n));
    ASSERT_TRUE(background);
    // The product must be unsigned: 65535^2 = 4294836225 fits in 32 bits without a sign but
    // overflows int. A size of 65536 would wrap to 0.
    const double count = static_cast<double>(std::uint32_t(n) * std::uint32_t(n));
    for (int s = 0; s < height; ++s)
      for (int x = 0; x < width; ++x) {
        // The largest sum of squares is about 65535^2 * 255^2 = 2.8e14, well inside 64 bits and
        // below 2^53, so the later conversions to double are exact.
        std::int64_t total = 0, squares = 0, paper_total = 0, paper_count = 0;
        for (int r = 0; r < height; ++r) {
          const std::int64_t rows = multiplicity(s - 1, std::int64_t{s} + n - 2, r, height);
          for (int c = 0; c < width; ++c) {
            // Lines and columns clamp independently, so their counts multiply. The corner pixel
            // can reach about 4.29e9 repeats, too many for a 32-bit int.
            const std::int64_t times =
                rows * multiplicity(x - 1, std::int64_t{x} + n - 2, c, width);
            const std::int64_t v = values[r * width + c];
            total += times * v;
            squares += times * v * v;
            // Paper is read from the mask under test, which the first assertion below checks pixel
            // by pixel in the same pass.
            if (paper_at(rough.get(), r, c)) {
              paper_total += times * v;
              paper_count += times;
            }
          }
        }
        const double mean = static_cast<double>(total) / count;
        const double variance = static_cast<double>(squares) / count - mean * mean;
        // The mean is truncated before the deviation term is added, and the sum is truncated again
        // in the comparison. With mean 200.7 and deviation 10.2, t = 200 - 2.04 = 197.96, cut to
        // 197: a value of 196 is ink and 197 is paper.
        const double t = -0.2 * std::sqrt(variance) + std::trunc(mean);
        const int f = values[s * width + x];
        ASSERT_EQ(paper_at(rough.get(), s, x), !(f < std::trunc(t))) << s << "," << x;
        // Integer division drops the fraction of the paper mean, and the count check keeps it from
        // dividing by zero when the window holds no paper.
        const int expected = paper_at(rough.get(), s, x) ? f
                             : paper_count > 0 ? static_cast<int>(paper_total / paper_count)
                                               : 255;
        ASSERT_EQ(gray_at(background.get(), s, x), expected) << s << "," << x;
      }
  }
}
