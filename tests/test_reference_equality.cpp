// The fast stages against the direct reference, bit for bit, on seeded random
// pages and parameters, at several thread counts.
#include "binarize.h"
#include "fixtures.h"
#include "reference.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iomanip>
#include <sstream>
#include <string>
#include <vector>

namespace {

// A band holds at least 64 scan lines, so only pages of 128 lines or more are
// split; the tall shapes below reach seven bands.
constexpr int thread_counts[] = {1, 2, 7};

// ---------------------------------------------------------------------------
// Comparison

::testing::AssertionResult same_image(FIBITMAP* product, FIBITMAP* reference) {
  // Tested before the product, so two null images are reported as a failure and not taken as
  // agreement. The reads further down need both pointers to be non-null.
  if (!reference) return ::testing::AssertionFailure() << "the reference gave no image";
  if (!product) return ::testing::AssertionFailure() << "the product gave no image";
  // Puts size, depth, type and resolution into one text, so a single comparison covers them all
  // and the failure message can show both sides. Equal shapes are also what lets the loops below
  // index both bitmaps by the reference's width and height.
  const auto shape = [](FIBITMAP* image) {
    std::ostringstream text;
    text << FreeImage_GetWidth(image) << " x " << FreeImage_GetHeight(image) << ", "
         << FreeImage_GetBPP(image) << " bpp, type " << FreeImage_GetImageType(image) << ", "
         << FreeImage_GetDotsPerMeterX(image) << " x " << FreeImage_GetDotsPerMeterY(image)
         << " dots per metre";
    return text.str();
  };
  if (shape(product) != shape(reference))
    return ::testing::AssertionFailure()
           << "product " << shape(product) << ", reference " << shape(reference);

  // The counts are compared before the entries, because the loop below indexes both palettes up to
  // the reference's count.
  const unsigned colours = FreeImage_GetColorsUsed(reference);
  if (FreeImage_GetColorsUsed(product) != colours)
    return ::testing::AssertionFailure()
           << "palette sizes " << FreeImage_GetColorsUsed(product) << " and " << colours;
  const RGBQUAD* product_palette = FreeImage_GetPalette(product);
  const RGBQUAD* reference_palette = FreeImage_GetPalette(reference);
  for (unsigned i = 0; i < colours; ++i) {
    const RGBQUAD &p = product_palette[i], &r = reference_palette[i];
    if (p.rgbBlue != r.rgbBlue || p.rgbGreen != r.rgbGreen || p.rgbRed != r.rgbRed ||
        p.rgbReserved != r.rgbReserved)
      return ::testing::AssertionFailure()
             << "palette entry " << i << ": product (" << int{p.rgbRed} << ", " << int{p.rgbGreen}
             << ", " << int{p.rgbBlue} << ", " << int{p.rgbReserved} << "), reference ("
             << int{r.rgbRed} << ", " << int{r.rgbGreen} << ", " << int{r.rgbBlue} << ", "
             << int{r.rgbReserved} << ")";
  }

  const int width = static_cast<int>(FreeImage_GetWidth(reference));
  const int height = static_cast<int>(FreeImage_GetHeight(reference));
  // The depth is read from the reference and holds for the product too, since the shapes matched.
  // The pixel pass comes before the byte comparison because it can name a column. The byte
  // comparison then reaches bits that belong to no column, such as the last 3 bits of the 2 bytes
  // that hold a 1-bit line of 13 pixels.
  const bool bilevel = FreeImage_GetBPP(reference) == 1;
  for (int s = 0; s < height; ++s)
    for (int x = 0; x < width; ++x) {
      const int p = bilevel ? paper_at(product, s, x) : gray_at(product, s, x);
      const int r = bilevel ? paper_at(reference, s, x) : gray_at(reference, s, x);
      if (p != r)
        return ::testing::AssertionFailure() << "pixel at scan line " << s << ", column " << x
                                             << ": product " << p << ", reference " << r;
    }
  // Bits past the last column are never written, so they stay as allocated.
  for (int s = 0; s < height; ++s)
    if (std::memcmp(FreeImage_GetScanLine(product, s), FreeImage_GetScanLine(reference, s),
                    FreeImage_GetLine(reference)) != 0)
      return ::testing::AssertionFailure() << "bits past the last column differ on scan line " << s;
  return ::testing::AssertionSuccess();
}

// Runs the product at every thread count and compares each result with the
// reference's.
void expect_same_at_every_thread_count(FIBITMAP* reference,
                                       const std::function<FIBITMAP*(int threads)>& product) {
  // The product hands back a raw bitmap, which `image` takes over for one pass of the loop. A
  // mismatch is an EXPECT, so the remaining thread counts still run and the messages show whether
  // one count or all of them differ. Callers look at HasFailure() afterwards.
  for (int threads : thread_counts) {
    image result(product(threads));
    EXPECT_TRUE(same_image(result.get(), reference)) << "with " << threads << " threads";
  }
}

// Holds no state: the tests build their own pages from their own seeds, so they can run alone or
// in any order.
class ReferenceEquality : public ::testing::Test {};

// ---------------------------------------------------------------------------
// Random pages

enum class content { noise, narrow_noise, strokes, mostly_255, mostly_0, all_equal, two_level };
// Indexed by the value of `content`, so the order must follow the enum. A new kind also needs the
// ranges of the uniform(0, 6) draws widened, or it is not picked.
const char* const content_names[] = {"noise",      "narrow noise", "gradient with strokes",
                                     "mostly 255", "mostly 0",     "all equal",
                                     "two levels"};

// The order matters beyond the names below: the pipeline test uses seed % 3 both as a value of
// this enum and as an index into its list of FreeImage colour types.
enum class palette_kind { ascending, descending, colour };
const char* const palette_names[] = {"ascending grey", "descending grey", "colour"};

// The fields beside `source` repeat how it was made, for the trace texts and for the functions
// that build masks and surfaces of the same size. Code that fills a page by hand has to keep them
// in step with the bitmap.
struct page {
  int width, height;
  content kind;
  palette_kind palette;
  image source;
};

// A plain cast would wrap: narrow noise around a base of 0 can give -3, which has to become 0 and
// not 253.
std::uint8_t clamp_byte(int v) { return static_cast<std::uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); }

// Fills the page scan line by scan line, then lays strokes over it for that one kind. The draws
// come from the caller's generator, so adding, removing or reordering one changes the rest of the
// case for the same seed. `base` and `other` are drawn for every kind, used or not.
std::vector<std::uint8_t> page_values(random_source& rng, int width, int height, content kind) {
  std::vector<std::uint8_t> values(static_cast<std::size_t>(width) * height);
  const int base = rng.uniform(0, 255), other = rng.uniform(0, 255);
  for (int s = 0; s < height; ++s)
    for (int x = 0; x < width; ++x) {
      int v = 0;
      switch (kind) {
        case content::noise: v = rng.uniform(0, 255); break;
        case content::narrow_noise: v = base + rng.uniform(-3, 3); break;
        case content::strokes:
          // Stays within 123 to 237 before clamping: the column adds 0 to 59, the scan line takes
          // off 0 to 39 and the noise moves it by up to 8. The strokes drawn later reach at most
          // 95, so they remain darker than any of this ground.
          v = 170 + 60 * x / width - 40 * s / height + rng.uniform(-8, 8);
          break;
        // About one pixel in twenty is an outlier, since uniform includes both ends of its range.
        // The outlier range stops at 254 so that it differs from the ground; the next case starts
        // at 1 for the same reason.
        case content::mostly_255: v = rng.uniform(0, 19) == 0 ? rng.uniform(0, 254) : 255; break;
        case content::mostly_0: v = rng.uniform(0, 19) == 0 ? rng.uniform(1, 255) : 0; break;
        case content::all_equal: v = base; break;
        // The two levels are drawn independently and may be equal, in which case the page is flat.
        case content::two_level: v = rng.uniform(0, 1) ? base : other; break;
      }
      values[static_cast<std::size_t>(s) * width + x] = clamp_byte(v);
    }
  if (kind == content::strokes) {
    // Dark strokes, some across the page and some along it.
    const int strokes = rng.uniform(1, 4);
    for (int i = 0; i < strokes; ++i) {
      const bool across = rng.uniform(0, 1) != 0;
      const int at = across ? rng.uniform(0, height - 1) : rng.uniform(0, width - 1);
      const int thickness = rng.uniform(1, 3), ink = rng.uniform(0, 90);
      for (int s = 0; s < height; ++s)
        for (int x = 0; x < width; ++x) {
          const int offset = (across ? s : x) - at;
          if (offset >= 0 && offset < thickness)
            values[static_cast<std::size_t>(s) * width + x] = clamp_byte(ink + rng.uniform(-5, 5));
        }
    }
  }
  return values;
}

// Changes what the stored bytes stand for, not the bytes themselves. It writes 256 entries, so the
// source must be an 8-bit bitmap, and it leaves rgbReserved as it was.
void set_palette(FIBITMAP* source, palette_kind kind) {
  RGBQUAD* palette = FreeImage_GetPalette(source);
  for (int i = 0; i < 256; ++i) {
    const BYTE level = static_cast<BYTE>(i);
    switch (kind) {
      case palette_kind::ascending:
        palette[i].rgbRed = palette[i].rgbGreen = palette[i].rgbBlue = level;
        break;
      case palette_kind::descending:
        palette[i].rgbRed = palette[i].rgbGreen = palette[i].rgbBlue = static_cast<BYTE>(255 - i);
        break;
      case palette_kind::colour:
        // Red and green add up to 255, an odd number, so they differ in each entry and none of
        // them is a grey. Blue wraps modulo 256: entry 37 gets 259 - 256 = 3.
        palette[i].rgbRed = level;
        palette[i].rgbGreen = static_cast<BYTE>(255 - i);
        palette[i].rgbBlue = static_cast<BYTE>(i * 7);
        break;
    }
  }
}

// Six of the eleven equally likely draws go to special shapes: a single pixel, one scan line, one
// column, odd widths and two tall formats. The other five give ordinary small pages of up to 40 x
// 40.
void pick_size(random_source& rng, int& width, int& height) {
  static const int odd_widths[] = {1, 5, 9, 13, 31, 67};
  switch (rng.uniform(0, 10)) {
    case 0: width = height = 1; break;
    case 1: width = rng.uniform(2, 70), height = 1; break;
    case 2: width = 1, height = rng.uniform(2, 70); break;
    // None of these widths is a multiple of 8, so the 1-bit masks made from such pages end in a
    // partly used byte, which same_image compares as well.
    case 3: width = odd_widths[rng.uniform(0, 5)], height = rng.uniform(1, 70); break;
    // Tall and narrow: two bands, or seven.
    case 4: width = rng.uniform(1, 9), height = rng.uniform(128, 200); break;
    case 5: width = rng.uniform(1, 5), height = rng.uniform(448, 520); break;
    default: width = rng.uniform(1, 40), height = rng.uniform(1, 40); break;
  }
}

// Draws size, content, palette, pixels and resolution in that order from one generator, so a seed
// fixes the whole page.
page random_page(random_source& rng) {
  page result{};
  pick_size(rng, result.width, result.height);
  result.kind = static_cast<content>(rng.uniform(0, 6));
  result.palette = static_cast<palette_kind>(rng.uniform(0, 2));
  result.source = make_gray(result.width, result.height,
                            page_values(rng, result.width, result.height, result.kind));
  set_palette(result.source.get(), result.palette);
  // same_image compares the resolution, so random and usually unequal values expose a stage that
  // drops it or swaps the two directions. Zero is among them.
  FreeImage_SetDotsPerMeterX(result.source.get(), static_cast<unsigned>(rng.uniform(0, 20000)));
  FreeImage_SetDotsPerMeterY(result.source.get(), static_cast<unsigned>(rng.uniform(0, 20000)));
  return result;
}

// The reference visits n * n positions per pixel; larger windows are shrunk
// to keep a case within this many positions.
constexpr double window_budget = 4e6;

int random_region_size(random_source& rng, int width, int height) {
  int n = 1;
  switch (rng.uniform(0, 8)) {
    case 0: n = 1; break;
    case 1: n = 2; break;
    case 2: n = 3; break;
    case 3: n = 4; break;
    case 4: n = rng.uniform(5, 12); break;
    case 5: n = rng.uniform(13, 40); break;
    // This draw and the two after it tie the window to the page's size, so that it reaches past an
    // edge and reads clamped repeats, unless the budget shrinks it again.
    case 6: n = width + 3; break;
    case 7: n = 2 * height; break;
    case 8: n = std::max(width, height) + rng.uniform(0, 5); break;
  }
  while (n > 1 && double{1} * width * height * n * n > window_budget) n = n * 3 / 4;
  return n;
}

double random_sensitivity(random_source& rng) {
  // These lie on both sides of 2^30, about 1.07e9, the limit named for the fast paths further
  // down: 1e9 is inside it and 1e12 is outside.
  static const double large[] = {1e3, -1e3, 1e9, -1e9, 1e12, -1e12};
  switch (rng.uniform(0, 9)) {
    case 0: return 0;
    case 1: return -0.2;
    case 2: return large[rng.uniform(0, 5)];
    case 3: return rng.real(-5, 5);
    default: return rng.real(-1, 1);
  }
}

// Half of the draws are 0, which no pixel is below, so the window decides there. The bound is
// drawn without regard to the upper one and can exceed it, and the product then has to settle such
// pixels the way the reference does.
int random_lower_bound(random_source& rng) {
  switch (rng.uniform(0, 9)) {
    case 0:
    case 1:
    case 2:
    case 3:
    case 4: return 0;
    case 5:
    case 6: return rng.uniform(0, 255);
    case 7: return rng.uniform(-10, -1);
    case 8: return 255;
    default: return 256;  // every pixel below it
  }
}

// Mirrors the lower bound: half of the draws are 255, which no pixel exceeds, and the rest include
// bounds past either end of the byte range.
int random_upper_bound(random_source& rng) {
  switch (rng.uniform(0, 9)) {
    case 0:
    case 1:
    case 2:
    case 3:
    case 4: return 255;
    case 5:
    case 6: return rng.uniform(0, 255);
    case 7: return rng.uniform(256, 300);
    case 8: return 0;
    default: return -1;  // every pixel above it
  }
}

// Seven draws in ten fall between 0.3 and 1.2. The others cover exactly 0, negative scales and
// large ones.
double random_q(random_source& rng) {
  switch (rng.uniform(0, 9)) {
    case 0: return 0;
    case 1: return rng.real(-1, 0);
    case 2: return rng.real(1.2, 5);
    default: return rng.real(0.3, 1.2);
  }
}

// Covers both sides of 1 and comes as close to it as 1e-9, but no case draws 1 itself. Case 4 adds
// very large values of either sign.
double random_p1(random_source& rng) {
  static const double exact[] = {0, 0.5, -1, 2, 3};
  switch (rng.uniform(0, 9)) {
    case 0: return exact[rng.uniform(0, 4)];
    case 1: return rng.real(1.05, 4);
    case 2: return rng.real(-10, -1);
    case 3: return 1 + (rng.uniform(0, 1) ? 1 : -1) * rng.real(1e-9, 1e-3);
    case 4: return (rng.uniform(0, 1) ? 1 : -1) * rng.real(1e5, 1e8);
    default: return rng.real(-1, 0.95);
  }
}

// The ends 0 and 1 are drawn exactly as well as approached, and two cases go outside that range on
// either side.
double random_p2(random_source& rng) {
  switch (rng.uniform(0, 9)) {
    case 0: return 0;
    case 1: return 1;
    case 2: return rng.real(-1, 0);
    case 3: return rng.real(1, 2);
    default: return rng.real(0, 1);
  }
}

// The seed printed here, together with the test's number in its case_seed call, is enough to build
// the same case again.
std::string describe(int seed, const page& p) {
  std::ostringstream text;
  text << "seed " << seed << ": " << p.width << " x " << p.height << ", "
       << content_names[static_cast<int>(p.kind)] << ", "
       << palette_names[static_cast<int>(p.palette)] << " palette";
  return text.str();
}

// Seventeen significant digits let a double be read back unchanged. The edge tests need this: the
// two adjacent doubles they try would look the same at the default six digits. The precision
// sticks to the stream, so it also covers values written to it later.
std::ostringstream& exact(std::ostringstream& text) {
  text << std::setprecision(17);
  return text;
}

// The field order is relied on, because a test below fills this struct from a braced list.
struct rough_parameters {
  int region_size;
  double sensitivity;
  int lower_bound, upper_bound;

  std::string text() const {
    std::ostringstream out;
    exact(out) << "region_size " << region_size << ", sensitivity " << sensitivity << ", bounds "
               << lower_bound << " .. " << upper_bound;
    return out.str();
  }
};

rough_parameters random_rough_parameters(random_source& rng, const page& p) {
  rough_parameters result{};
  result.region_size = random_region_size(rng, p.width, p.height);
  result.sensitivity = random_sensitivity(rng);
  result.lower_bound = random_lower_bound(rng);
  result.upper_bound = random_upper_bound(rng);
  return result;
}

struct final_parameters {
  double q, p1, p2;

  std::string text() const {
    std::ostringstream out;
    exact(out) << "q " << q << ", p1 " << p1 << ", p2 " << p2;
    return out.str();
  }
};

final_parameters random_final_parameters(random_source& rng) {
  // A braced list is evaluated from left to right, so the draws are made in the order q, p1, p2.
  // As arguments of a function call their order would be unspecified, and a seed could give other
  // cases with another compiler.
  return {random_q(rng), random_p1(rng), random_p2(rng)};
}

image reference_rough_mask(const page& p, const rough_parameters& r) {
  return image(reference_niblack_threshold(p.source.get(), r.region_size, r.sensitivity,
                                           r.lower_bound, r.upper_bound));
}

// A rough mask for the later stages: the page's own, or one that no page of
// this kind would give.
enum class mask_kind { own, random_bits, sparse_paper, all_ink, all_paper };
// Indexed by the value of `mask_kind`, in the enum's order; the tests draw the kind with
// uniform(0, 4).
const char* const mask_names[] = {"own rough mask", "random bits", "sparse paper", "all ink",
                                  "all paper"};

// In the vector true means paper and false means ink. A mask of the page's own kind takes rough
// parameters drawn just for it, so its window generally differs from the one the calling test
// draws for its own stage.
image random_mask(random_source& rng, const page& p, mask_kind kind) {
  if (kind == mask_kind::own) return reference_rough_mask(p, random_rough_parameters(rng, p));
  // One share of paper for the whole mask, so random masks range from nearly all ink to nearly all
  // paper. It is drawn for the other kinds too, which do not use it.
  const double density = rng.real(0, 1);
  std::vector<bool> paper(static_cast<std::size_t>(p.width) * p.height);
  for (std::size_t i = 0; i < paper.size(); ++i) {
    switch (kind) {
      case mask_kind::random_bits: paper[i] = rng.real(0, 1) < density; break;
      case mask_kind::sparse_paper: paper[i] = rng.uniform(0, 29) == 0; break;
      case mask_kind::all_ink: paper[i] = false; break;
      default: paper[i] = true; break;
    }
  }
  return make_mask(p.width, p.height, paper);
}

// Spaces the tests more than a million apart, so their runs of at most 1500 seeds cannot overlap:
// test 1 with seed 999 gives 1001002 and test 2 starts at 2000006. A new test needs a number that
// no other test here uses.
std::uint32_t case_seed(int test, int seed) {
  return static_cast<std::uint32_t>(test) * 1000003u + static_cast<std::uint32_t>(seed);
}

// ---------------------------------------------------------------------------

TEST_F(ReferenceEquality, RoughMaskOnRandomPages) {
  for (int seed = 0; seed < 1000; ++seed) {
    // A fresh generator for each seed, so a failing case can be replayed without running those
    // before it.
    random_source rng{case_seed(1, seed)};
    const page p = random_page(rng);
    const rough_parameters r = random_rough_parameters(rng, p);
    SCOPED_TRACE(describe(seed, p) + "; " + r.text());
    // The slow reference runs once per case and serves all the thread counts.
    const image expected = reference_rough_mask(p, r);
    expect_same_at_every_thread_count(expected.get(), [&](int threads) {
      return niblack_threshold(p.source.get(), r.region_size, r.sensitivity, r.lower_bound,
                               r.upper_bound, threads);
    });
    // Stops at the first failing seed, after its thread counts have all been reported, so one
    // defect does not print a thousand times.
    if (HasFailure()) return;
  }
}

TEST_F(ReferenceEquality, BackgroundOnRandomPagesAndMasks) {
  for (int seed = 0; seed < 1000; ++seed) {
    random_source rng{case_seed(2, seed)};
    const page p = random_page(rng);
    const mask_kind kind = static_cast<mask_kind>(rng.uniform(0, 4));
    const image mask = random_mask(rng, p, kind);
    // Drawn apart from the window that made the mask, so this stage is also tested with a mask and
    // a window that do not belong together.
    const int n = random_region_size(rng, p.width, p.height);
    SCOPED_TRACE(describe(seed, p) + "; " + mask_names[static_cast<int>(kind)] + ", region_size " +
                 std::to_string(n));
    const image expected(reference_estimate_background(p.source.get(), mask.get(), n));
    expect_same_at_every_thread_count(expected.get(), [&](int threads) {
      return estimate_background(p.source.get(), mask.get(), n, threads);
    });
    if (HasFailure()) return;
  }
}

// The surface need not be the one the page would give: paper pixels whose
// surface differs from the source still count in the ink distance, and a
// surface that is 0 on all paper makes the mean background 0.
enum class surface_kind { own, random_bytes, own_on_paper, zero_on_paper, all_0, all_255 };
// Indexed by the value of `surface_kind`, so the order must follow the enum.
const char* const surface_names[] = {"own surface", "random bytes", "source on paper",
                                     "0 on paper",  "all 0",        "all 255"};

// Builds the surface from the reference or straight from bytes, not from the product, so an error
// in the product's background stage cannot reach the final stage's test.
image random_surface(random_source& rng, const page& p, FIBITMAP* mask, surface_kind kind) {
  if (kind == surface_kind::own)
    return image(reference_estimate_background(p.source.get(), mask,
                                               random_region_size(rng, p.width, p.height)));
  std::vector<std::uint8_t> values = gray_values(p.source.get());
  const std::vector<bool> paper = mask_values(mask);
  for (std::size_t i = 0; i < values.size(); ++i) {
    // Drawn for each pixel even where the kind ignores it, so the draws that follow do not shift
    // between these kinds.
    const auto noise = static_cast<std::uint8_t>(rng.uniform(0, 255));
    switch (kind) {
      case surface_kind::random_bytes: values[i] = noise; break;
      case surface_kind::own_on_paper: values[i] = paper[i] ? values[i] : noise; break;
      case surface_kind::zero_on_paper: values[i] = paper[i] ? 0 : noise; break;
      case surface_kind::all_0: values[i] = 0; break;
      default: values[i] = 255; break;
    }
  }
  return make_gray(p.width, p.height, values);
}

TEST_F(ReferenceEquality, FinalThresholdOnRandomInputs) {
  for (int seed = 0; seed < 1500; ++seed) {
    random_source rng{case_seed(3, seed)};
    const page p = random_page(rng);
    const mask_kind mask_type = static_cast<mask_kind>(rng.uniform(0, 4));
    const image mask = random_mask(rng, p, mask_type);
    const surface_kind surface_type = static_cast<surface_kind>(rng.uniform(0, 5));
    // The mask has to exist first: two kinds of surface follow its paper pixels, and the page's
    // own surface is estimated through it.
    const image surface = random_surface(rng, p, mask.get(), surface_type);
    const final_parameters f = random_final_parameters(rng);
    SCOPED_TRACE(describe(seed, p) + "; " + mask_names[static_cast<int>(mask_type)] + ", " +
                 surface_names[static_cast<int>(surface_type)] + "; " + f.text());
    const image expected(
        reference_final_threshold(p.source.get(), surface.get(), mask.get(), f.q, f.p1, f.p2));
    expect_same_at_every_thread_count(expected.get(), [&](int threads) {
      return final_threshold(p.source.get(), surface.get(), mask.get(), f.q, f.p1, f.p2, threads);
    });
    if (HasFailure()) return;
  }
}

// Lines of whole and part blocks of 64 pixels, which the final stage takes
// by byte permutes where the machine has them: levels whose lowest paper
// values all fit a byte, all less one fit a byte (nothing is paper at some
// level), or neither (some level takes all, another none).
TEST_F(ReferenceEquality, FinalThresholdOnLinesOfWholeAndPartBlocks) {
  // One below, at and one above one and two blocks, then longer lines with a part block at the
  // end: 200 is 3 blocks and 8 pixels, 263 is 4 blocks and 7.
  static const int widths[] = {63, 64, 65, 127, 128, 129, 200, 263};
  for (int seed = 0; seed < 600; ++seed) {
    random_source rng{case_seed(13, seed)};
    // Built by hand because pick_size gives no page wider than 70 pixels, too narrow for two
    // blocks.
    page p{};
    p.width = widths[rng.uniform(0, 7)];
    p.height = rng.uniform(1, 6);
    p.kind = static_cast<content>(rng.uniform(0, 6));
    p.palette = palette_kind::ascending;
    p.source = make_gray(p.width, p.height, page_values(rng, p.width, p.height, p.kind));
    const mask_kind mask_type = static_cast<mask_kind>(rng.uniform(0, 4));
    const image mask = random_mask(rng, p, mask_type);
    const surface_kind surface_type = static_cast<surface_kind>(rng.uniform(0, 5));
    const image surface = random_surface(rng, p, mask.get(), surface_type);
    const final_parameters f = random_final_parameters(rng);
    SCOPED_TRACE(describe(seed, p) + "; " + mask_names[static_cast<int>(mask_type)] + ", " +
                 surface_names[static_cast<int>(surface_type)] + "; " + f.text());
    const image expected(
        reference_final_threshold(p.source.get(), surface.get(), mask.get(), f.q, f.p1, f.p2));
    expect_same_at_every_thread_count(expected.get(), [&](int threads) {
      return final_threshold(p.source.get(), surface.get(), mask.get(), f.q, f.p1, f.p2, threads);
    });
    if (HasFailure()) return;
  }
}

TEST_F(ReferenceEquality, PipelineForEverySourceColourType) {
  const FREE_IMAGE_COLOR_TYPE colour_types[] = {FIC_MINISBLACK, FIC_MINISWHITE, FIC_PALETTE};
  for (int seed = 0; seed < 600; ++seed) {
    random_source rng{case_seed(4, seed)};
    page p = random_page(rng);
    // Overrides the random palette so that each kind gets 200 of the 600 seeds.
    p.palette = static_cast<palette_kind>(seed % 3);
    set_palette(p.source.get(), p.palette);
    // Makes sure FreeImage classes the palette as this case intends. Without it the test could
    // pass while leaving a colour type untried.
    ASSERT_EQ(FreeImage_GetColorType(p.source.get()), colour_types[seed % 3]);
    const rough_parameters r = random_rough_parameters(rng, p);
    const final_parameters f = random_final_parameters(rng);
    SCOPED_TRACE(describe(seed, p) + "; " + r.text() + "; " + f.text());

    FIBITMAP* source = p.source.get();
    // The reference stages are chained by hand, with the rough mask and one region_size feeding
    // the surface and both feeding the result. This checks how binarize_page passes data between
    // its stages as well as the stages themselves.
    const image rough = reference_rough_mask(p, r);
    const image surface(reference_estimate_background(source, rough.get(), r.region_size));
    const image result(
        reference_final_threshold(source, surface.get(), rough.get(), f.q, f.p1, f.p2));
    for (int threads : thread_counts) {
      SCOPED_TRACE("with " + std::to_string(threads) + " threads");
      const parameters values{r.region_size, r.sensitivity, r.lower_bound, r.upper_bound,
                              f.q,           f.p1,          f.p2};
      stage_results product;
      ASSERT_TRUE(binarize_page(source, values, threads, product));
      // Compared in the order of the stages, and fatally, because a wrong rough mask would make
      // the later images differ too and hide where the error began.
      ASSERT_TRUE(same_image(product.rough_mask.get(), rough.get())) << "rough mask";
      ASSERT_TRUE(same_image(product.background.get(), surface.get())) << "background";
      ASSERT_TRUE(same_image(product.result.get(), result.get())) << "result";
    }
  }
}

// Random parameters almost never put a threshold within a rounding error of a
// pixel, so a change in the order of the real operations would pass the tests
// above. Here the reference itself finds the parameter value at which one pixel
// changes class: bisection down to two adjacent doubles, between which that
// pixel's threshold crosses its value. Both must match.
std::vector<std::size_t> changed_pixels(FIBITMAP* a, FIBITMAP* b) {
  const std::vector<bool> before = mask_values(a), after = mask_values(b);
  std::vector<std::size_t> changed;
  for (std::size_t i = 0; i < before.size(); ++i)
    if (before[i] != after[i]) changed.push_back(i);
  return changed;
}

// Narrows lo < hi, with paper(lo) != paper(hi), to adjacent doubles.
void narrow_to_boundary(const std::function<bool(double)>& paper, double& lo, double& hi) {
  // The loop keeps paper(lo) equal to this value and paper(hi) different from it, so a change of
  // class stays between the two. It does not need the class to change only once: it closes in on
  // one of the changes.
  const bool at_lo = paper(lo);
  for (;;) {
    const double mid = lo + (hi - lo) / 2;
    // Once lo and hi are adjacent, no double lies between them and the midpoint rounds to one of
    // the two, which ends the loop.
    if (!(mid > lo && mid < hi)) return;
    (paper(mid) == at_lo ? lo : hi) = mid;
  }
}

// At most 13 x 9 pixels, because each step of the bisection runs the reference over the whole page
// again.
void pick_small_size(random_source& rng, page& p) {
  p.width = rng.uniform(1, 13);
  p.height = rng.uniform(1, 9);
  const content kinds[] = {content::noise, content::narrow_noise, content::strokes,
                           content::mostly_0, content::two_level};
  p.kind = kinds[rng.uniform(0, 4)];
  p.palette = palette_kind::ascending;
  p.source = make_gray(p.width, p.height, page_values(rng, p.width, p.height, p.kind));
}

TEST_F(ReferenceEquality, RoughMaskAtSensitivitiesOnTheEdgeOfAPixel) {
  // Counts the seeds that gave a pixel to bisect. The others are skipped, so the check at the end
  // keeps the test from passing with hardly anything compared.
  int ties = 0;
  for (int seed = 0; seed < 300; ++seed) {
    random_source rng{case_seed(5, seed)};
    page p;
    pick_small_size(rng, p);
    const int n = random_region_size(rng, p.width, p.height);
    FIBITMAP* source = p.source.get();
    const auto rough = [&](double sensitivity) {
      return image(reference_niblack_threshold(source, n, sensitivity, 0, 255));
    };
    double lo = -60, hi = 60;
    // The temporary images live until the end of this statement, so the raw pointers stay valid
    // while changed_pixels reads them.
    const std::vector<std::size_t> candidates = changed_pixels(rough(lo).get(), rough(hi).get());
    if (candidates.empty()) continue;
    const std::size_t pixel = candidates[rng.uniform(0, static_cast<int>(candidates.size()) - 1)];
    // The bool return type is needed: indexing a vector<bool> yields a proxy into the vector, and
    // this vector is a temporary that is gone once the lambda returns.
    const auto paper = [&](double k) -> bool { return mask_values(rough(k).get())[pixel]; };
    narrow_to_boundary(paper, lo, hi);
    ASSERT_NE(paper(lo), paper(hi));
    ++ties;
    // Both sides of the edge are tried. A product whose threshold is off by a rounding error in
    // either direction puts the pixel in the wrong class at one of them.
    for (double sensitivity : {lo, hi}) {
      std::ostringstream text;
      exact(text) << describe(seed, p) << "; region_size " << n << ", sensitivity " << sensitivity
                  << ", bounds 0 .. 255";
      SCOPED_TRACE(text.str());
      const image expected = rough(sensitivity);
      expect_same_at_every_thread_count(expected.get(), [&](int threads) {
        return niblack_threshold(source, n, sensitivity, 0, 255, threads);
      });
    }
    if (HasFailure()) return;
  }
  EXPECT_GT(ties, 200);
}

// Windows of one value but for a single pixel one below it, counted once (it
// is inside the page, so no clamped repeat lands on it), in windows of up to
// 256 x 256 positions: the variance is tiny beside the squares it comes from,
// where a float form of it loses most of its digits. The sensitivity is
// bisected to a pixel's edge as above.
TEST_F(ReferenceEquality, RoughMaskOnTheEdgeOfAPixelInNearlyFlatWindows) {
  int ties = 0;
  for (int n : {201, 239, 255, 256})
    for (int value : {1, 128, 255}) {
      const int width = 4, height = 3;
      std::vector<std::uint8_t> values(width * height, static_cast<std::uint8_t>(value));
      // Column 2 for the odd values and column 1 for 128, on the middle scan line. For n = 256 and
      // value 255 the window sums to 16711679, whose square is about 2.8e14, while the position
      // count times the sum of squares exceeds that square by just 65535.
      values[1 * width + 1 + value % 2] = static_cast<std::uint8_t>(value - 1);
      const image source = make_gray(width, height, values);
      const auto rough = [&](double sensitivity) {
        return image(reference_niblack_threshold(source.get(), n, sensitivity, 0, 255));
      };
      // The deviation in such a window is about 1 / n, some 0.004 at n = 256, so it takes
      // sensitivities in the hundreds to move a threshold by a grey level. Each sign has its own
      // range, because a pixel that changes class twice between -4000 and 4000 would look
      // unchanged at the ends.
      for (double lo_start : {-4000.0, 0.0}) {
        double lo = lo_start, hi = lo_start + 4000;
        const std::vector<std::size_t> changed = changed_pixels(rough(lo).get(), rough(hi).get());
        for (std::size_t i = 0; i < std::min<std::size_t>(changed.size(), 2); ++i) {
          // Takes the first changed pixel and then the last. With a single changed pixel the loop
          // runs once, and with none it does not run.
          const std::size_t pixel = changed[i * (changed.size() - 1)];
          double a = lo, b = hi;
          const auto paper = [&](double k) -> bool { return mask_values(rough(k).get())[pixel]; };
          narrow_to_boundary(paper, a, b);
          ++ties;
          for (double sensitivity : {a, b}) {
            std::ostringstream text;
            exact(text) << "value " << value << ", region_size " << n << ", sensitivity "
                        << sensitivity << ", pixel " << pixel;
            SCOPED_TRACE(text.str());
            const image expected = rough(sensitivity);
            // One thread is enough here, as a page of 3 scan lines is not split into bands.
            const image product(niblack_threshold(source.get(), n, sensitivity, 0, 255, 1));
            ASSERT_TRUE(same_image(product.get(), expected.get()));
          }
        }
      }
    }
  EXPECT_GT(ties, 10);
}

TEST_F(ReferenceEquality, FinalThresholdAtScalesOnTheEdgeOfAPixel) {
  int ties = 0;
  for (int seed = 0; seed < 300; ++seed) {
    random_source rng{case_seed(6, seed)};
    page p;
    pick_small_size(rng, p);
    FIBITMAP* source = p.source.get();
    const rough_parameters r{random_region_size(rng, p.width, p.height), rng.real(-1, 1), 0, 255};
    const image mask = reference_rough_mask(p, r);
    const image surface(reference_estimate_background(source, mask.get(), r.region_size));
    const double p1 = random_p1(rng), p2 = rng.real(0, 1);
    // The mask and the surface stay fixed while q varies, so a change of class comes from the
    // final stage alone.
    const auto result = [&](double q) {
      return image(reference_final_threshold(source, surface.get(), mask.get(), q, p1, p2));
    };
    double lo = 0, hi = 1e3;
    const std::vector<std::size_t> candidates = changed_pixels(result(lo).get(), result(hi).get());
    if (candidates.empty()) continue;
    const std::size_t pixel = candidates[rng.uniform(0, static_cast<int>(candidates.size()) - 1)];
    const auto paper = [&](double q) -> bool { return mask_values(result(q).get())[pixel]; };
    narrow_to_boundary(paper, lo, hi);
    ASSERT_NE(paper(lo), paper(hi));
    ++ties;
    for (double q : {lo, hi}) {
      const final_parameters f{q, p1, p2};
      SCOPED_TRACE(describe(seed, p) + "; " + r.text() + "; " + f.text());
      const image expected = result(q);
      expect_same_at_every_thread_count(expected.get(), [&](int threads) {
        return final_threshold(source, surface.get(), mask.get(), q, p1, p2, threads);
      });
    }
    if (HasFailure()) return;
  }
  EXPECT_GT(ties, 200);
}

// Windows whose sum of squares (n > 181 at value 255) or background total
// (255 * paper positions > 2^31, n > 2901) no longer fits 32 bits.
TEST_F(ReferenceEquality, WindowTotalsBeyondThirtyTwoBits) {
  struct wide_case {
    int width, height;
    std::vector<std::uint8_t> values;
    int region_size;
    double sensitivity;
  };
  // At 255 squared, 65025 per position, 181 x 181 positions total 2130284025 and 182 x 182 total
  // 2153888100, past the signed limit of 2147483647. For the background, {40, 255} with n = 3000
  // has 2998 columns of 255 in the window of its first pixel, so the total is 3000 x 2998 x 255 =
  // 2293470000.
  const wide_case cases[] = {
      {1, 1, {255}, 182, 1.0},      {2, 1, {0, 255}, 200, 1.0},
      {1, 2, {255, 0}, 200, -0.5},  {3, 2, {255, 0, 255, 255, 17, 255}, 300, 0.3},
      {2, 1, {40, 255}, 3000, 1.0}, {1, 3, {255, 255, 9}, 2950, 1.0},
  };
  for (const wide_case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height) + ", region_size " +
                 std::to_string(c.region_size));
    const image source = make_gray(c.width, c.height, c.values);
    const image expected(
        reference_niblack_threshold(source.get(), c.region_size, c.sensitivity, 0, 255));
    expect_same_at_every_thread_count(expected.get(), [&](int threads) {
      return niblack_threshold(source.get(), c.region_size, c.sensitivity, 0, 255, threads);
    });
    // Only the darkest pixel is ink, so its window is nearly all paper of 255.
    std::vector<bool> paper(c.values.size(), true);
    // On the page of one pixel this marks that pixel as ink, so the case has no paper at all and
    // tries the surface without a single sample.
    std::size_t darkest = 0;
    for (std::size_t i = 0; i < c.values.size(); ++i)
      if (c.values[i] < c.values[darkest]) darkest = i;
    paper[darkest] = false;
    const image mask = make_mask(c.width, c.height, paper);
    const image surface(reference_estimate_background(source.get(), mask.get(), c.region_size));
    expect_same_at_every_thread_count(surface.get(), [&](int threads) {
      return estimate_background(source.get(), mask.get(), c.region_size, threads);
    });
  }
}

// The fast paths hold for windows of up to 256 x 256 positions (32-bit
// totals, the float bracket and the float division) and for sensitivities of
// 2^-30 to 2^30 in size, with lighter forms up to 16 (an exact integer
// spread), 63 (the surface's total and count in one sum) and 90 (floor(mean)
// without a correction); windows and sensitivities either side of those
// limits, on small pages of every content, against the reference.
TEST_F(ReferenceEquality, WindowsAndSensitivitiesAtTheFastPathsLimits) {
  // Each limit stands between its neighbours: 16, 63, 90 and 256 from the list above, and 181 with
  // 182, where the sum of squares of a window of 255s passes 2^31.
  const int region_sizes[] = {15, 16, 17, 62, 63, 64, 89, 90, 91, 181, 182, 255, 256, 257};
  // The factors with 2^-52 land just outside the range, a hair below 2^-30 and a hair above 2^30,
  // while the plain powers lie exactly on its ends. Negative zero is listed apart because it
  // compares equal to 0 but has another sign bit.
  const double sensitivities[] = {0x1p-30,  -0x1p-30, 0x1p-30 * (1 - 0x1p-52), -0x1p-31,
                                  0x1p30,   -0x1p30,  0x1p30 * (1 + 0x1p-52),  -0x1p31,
                                  0.6,      -0.2,     0.0,                     -0.0};
  int seed = 0;
  for (int n : region_sizes)
    for (double sensitivity : sensitivities) {
      random_source rng{case_seed(8, ++seed)};
      page p{};
      // Pages under the window and around it: the reference visits n * n
      // positions per pixel.
      p.width = rng.uniform(1, 11);
      // The width is drawn first because the height allowed by the budget depends on it. With n =
      // 256 and width 10 a scan line costs 655360 visits, so at most 6 lines are allowed; with
      // small windows 2 * n is the limit instead.
      p.height = std::max(1, std::min(static_cast<int>(window_budget / (double{1} * n * n * p.width)),
                                      rng.uniform(1, 2 * n)));
      p.kind = static_cast<content>(rng.uniform(0, 6));
      p.palette = palette_kind::ascending;
      p.source = make_gray(p.width, p.height, page_values(rng, p.width, p.height, p.kind));
      std::ostringstream text;
      exact(text) << describe(seed, p) << "; region_size " << n << ", sensitivity "
                  << sensitivity;
      SCOPED_TRACE(text.str());
      FIBITMAP* source = p.source.get();
      const image rough(reference_niblack_threshold(source, n, sensitivity, 0, 255));
      expect_same_at_every_thread_count(rough.get(), [&](int threads) {
        return niblack_threshold(source, n, sensitivity, 0, 255, threads);
      });
      // Uses the reference's rough mask for both sides, so a difference in the rough stage does
      // not carry over into this comparison.
      const image surface(reference_estimate_background(source, rough.get(), n));
      expect_same_at_every_thread_count(surface.get(), [&](int threads) {
        return estimate_background(source, rough.get(), n, threads);
      });
      if (HasFailure()) return;
    }
}

// The rough mask's lighter forms where their reasoning is tightest: windows of
// the widest spread (0 beside 255, the largest exact spread at n = 16) and
// windows one step from flat (a spread of a single unit, the smallest W
// above 0), either side of the forms' limits, for each sign and size of k.
TEST_F(ReferenceEquality, SpreadsAtTheLighterFormsLimits) {
  const int width = 12, height = 10;
  // Hides the enum of the same name within this test. The lambdas below convert to the plain
  // function pointer because they capture nothing, so an entry cannot use `width` or `height` and
  // has to spell the numbers out.
  struct content {
    const char* name;
    std::uint8_t (*value)(int x, int y);
  };
  // At n = 16 an even checkerboard has 128 positions of 255 among 256, and the count times the sum
  // of squares less the squared sum is 1065369600. The odd pixel sits inside the page in one
  // entry, where a window reads it once at most, and in a corner in two others, where clamping can
  // repeat it.
  const content contents[] = {
      {"checkerboard of 0 and 255", [](int x, int y) -> std::uint8_t { return (x + y) % 2 ? 255 : 0; }},
      {"halves of 0 and 255", [](int x, int) -> std::uint8_t { return x < 6 ? 0 : 255; }},
      {"128 with one 129", [](int x, int y) -> std::uint8_t { return x == 5 && y == 4 ? 129 : 128; }},
      {"0 with one 1", [](int x, int y) -> std::uint8_t { return x == 0 && y == 9 ? 1 : 0; }},
      {"255 with one 254", [](int x, int y) -> std::uint8_t { return x == 11 && y == 0 ? 254 : 255; }},
      {"steps of one", [](int x, int y) -> std::uint8_t { return static_cast<std::uint8_t>(100 + (x + 2 * y) % 3); }},
  };
  const double sensitivities[] = {0.6, -0.2, 1.0, -1.0, 0x1p-30, -0x1p-30, 0x1p30, -0x1p30, 0.0};
  for (int n : {15, 16, 17, 89, 90, 91})
    for (const content& c : contents) {
      std::vector<std::uint8_t> values(width * height);
      for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) values[y * width + x] = c.value(x, y);
      const image source = make_gray(width, height, values);
      for (double sensitivity : sensitivities) {
        std::ostringstream text;
        exact(text) << c.name << ", region_size " << n << ", sensitivity " << sensitivity;
        SCOPED_TRACE(text.str());
        const image expected(reference_niblack_threshold(source.get(), n, sensitivity, 0, 255));
        expect_same_at_every_thread_count(expected.get(), [&](int threads) {
          return niblack_threshold(source.get(), n, sensitivity, 0, 255, threads);
        });
        if (HasFailure()) return;
      }
    }
}

// Windows of 255s with a few darker pixels: the largest totals the 32-bit
// sums and the float division hold, where a window of n = 256 is all 255 but
// one pixel, at every count of paper positions; and the largest a packed
// total and count hold (n = 63), and the smallest that no longer fit (64).
TEST_F(ReferenceEquality, BrightWindowsAtTheLargestNarrowSize) {
  // At n = 63 there are 3969 positions with a total of at most 1012095, which take 12 and 20 bits,
  // 32 together; the 4096 positions of n = 64 need a 13th bit for the count. At n = 256 the
  // largest total is 16711680, below 2^24, so a float holds it exactly; at 257 it can reach
  // 16842495, which is above.
  for (int n : {62, 63, 64, 255, 256, 257}) {
    for (int dark : {1, 2, 5}) {
      SCOPED_TRACE("region_size " + std::to_string(n) + ", " + std::to_string(dark) +
                   " dark pixels");
      const int width = 7, height = 9;
      std::vector<std::uint8_t> values(width * height, 255);
      // Puts the values 0, 40, 80, 120 and 160 at positions 0, 13, 26, 39 and 52 of 63, so the
      // dark pixels stay apart and none of them is 255.
      for (int i = 0; i < dark; ++i) values[(i * 13) % values.size()] = static_cast<std::uint8_t>(i * 40);
      const image source = make_gray(width, height, values);
      for (double sensitivity : {-0.2, 0.6, 1.0}) {
        const image rough(reference_niblack_threshold(source.get(), n, sensitivity, 0, 255));
        expect_same_at_every_thread_count(rough.get(), [&](int threads) {
          return niblack_threshold(source.get(), n, sensitivity, 0, 255, threads);
        });
      }
      std::vector<bool> paper(values.size());
      // Marks exactly the untouched pixels as paper, whatever the rough stage makes of the page,
      // so the background totals consist of 255s alone.
      for (std::size_t i = 0; i < values.size(); ++i) paper[i] = values[i] == 255;
      const image mask = make_mask(width, height, paper);
      const image surface(reference_estimate_background(source.get(), mask.get(), n));
      expect_same_at_every_thread_count(surface.get(), [&](int threads) {
        return estimate_background(source.get(), mask.get(), n, threads);
      });
    }
  }
}

TEST_F(ReferenceEquality, RegionSizeOutOfRangeGivesNoImage) {
  const image source = make_uniform(3, 2, 100);
  const image mask = make_mask(3, 2, std::vector<bool>(6, false));
  // Covers zero, negative sizes and the first size above the maximum. Refusal needs a test of its
  // own, because same_image counts a missing reference image as a failure.
  for (int n : {0, -1, -65535, max_region_size + 1}) {
    SCOPED_TRACE("region_size " + std::to_string(n));
    EXPECT_FALSE(image(reference_niblack_threshold(source.get(), n, -0.2, 0, 255)));
    EXPECT_FALSE(image(niblack_threshold(source.get(), n, -0.2, 0, 255)));
    EXPECT_FALSE(image(reference_estimate_background(source.get(), mask.get(), n)));
    EXPECT_FALSE(image(estimate_background(source.get(), mask.get(), n)));
  }
}

// The equality above proves nothing if the reference misplaces its window, so
// pin the window's placement on hand-worked pages.
TEST(ReferenceStages, WindowStartsOneScanLineAndOneColumnBeforeThePixel) {
  // n = 1 compares each pixel of the row 50, 40, 30 with its left neighbour
  // (itself at column 0): only the falling pixels are ink.
  const image row = make_gray(3, 1, {50, 40, 30});
  // A window of one position has no spread, so the sensitivity has no effect and the threshold is
  // the neighbour's value. The first pixel compares 50 with itself and comes out as paper, which
  // also pins down that a tie is not ink.
  const image rough(reference_niblack_threshold(row.get(), 1, -0.2, 0, 255));
  EXPECT_EQ(mask_values(rough.get()), (std::vector<bool>{true, false, false}));

  // n = 3 at (0, 0) of a 2 x 2 page reads (0, 0) four times, (0, 1) and (1, 0)
  // twice and (1, 1) once: (2 * 10 + 2 * 40 + 100) / 5 paper samples.
  const image page = make_gray(2, 2, {0, 10, 40, 100});
  const image mask = make_mask(2, 2, {false, true, true, true});
  const image surface(reference_estimate_background(page.get(), mask.get(), 3));
  // The sum is 200, so the one ink pixel becomes 200 / 5 = 40. The three paper pixels keep their
  // own values, although their windows hold other samples too.
  EXPECT_EQ(gray_values(surface.get()), (std::vector<std::uint8_t>{40, 10, 40, 100}));

  // n = 1 takes the diagonal neighbour one scan line and one column back, or
  // 255 where that is ink (at (0, 0) it is the pixel itself).
  const image square = make_gray(3, 3, {7, 8, 9, 10, 11, 12, 13, 14, 15});
  const image ink = make_mask(3, 3, {false, true, true, true, true, false, true, true, true});
  const image diagonal(reference_estimate_background(square.get(), ink.get(), 1));
  // The ink pixel in the middle scan line, last column, held 12 and takes 8 from the line before,
  // one column to the left. A window centred on the pixel would find only ink there and give 255.
  EXPECT_EQ(gray_values(diagonal.get()),
            (std::vector<std::uint8_t>{255, 8, 9, 10, 11, 8, 13, 14, 15}));
}

}  // namespace
