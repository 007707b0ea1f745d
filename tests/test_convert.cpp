// The conversion of every page kind to 8-bit grey: against a plain per-pixel
// reference on random pixels, and through the real tovri_batch on pages whose
// grey is a given page.
#include "cli_fixture.h"
#include "convert.h"
#include "fixtures.h"

#include <gtest/gtest.h>

#include <tiffio.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// --- the rule, written plainly, one pixel at a time -------------------------

int eight(int v16) { return (v16 * 255 + 32767) / 65535; }
// The weights add up to 1000 and the 500 rounds to nearest, so an equal triple keeps its value:
// (v, v, v) gives v for every v from 0 to 255. Pure red gives (299 * 255 + 500) / 1000 = 76.
int luma_of(int r, int g, int b) { return (299 * r + 587 * g + 114 * b + 500) / 1000; }
// Blends y with a white background by its alpha, rounded to nearest. An alpha of 255 gives back y,
// an alpha of 0 gives 255 whatever y is, and black at alpha 128 gives (255 * 127 + 127) / 255 =
// 127.
int over_white(int y, int a) { return (y * a + 255 * (255 - a) + 127) / 255; }

// The expected grey of one pixel, worked out from the page's own pixels and the kind it is to be
// read as. The line s is a FreeImage scan line, counted from the bottom, and x and s must lie
// inside the page.
int reference_pixel(FIBITMAP* page, grey_conversion kind, unsigned x, unsigned s) {
  const BYTE* line = FreeImage_GetScanLine(page, static_cast<int>(s));
  switch (kind) {
    case grey_conversion::none:
    case grey_conversion::palette1:
    case grey_conversion::palette4:
    case grey_conversion::palette8:
    case grey_conversion::grey2:
    case grey_conversion::palette2: {
      BYTE index = 0;
      // Unpacks the 1-bit and 4-bit pages as well. The 2-bit kinds need no case of their own,
      // because random_page holds them one index to a byte.
      FreeImage_GetPixelIndex(page, x, s, &index);
      const RGBQUAD c = FreeImage_GetPalette(page)[index];
      const int y = luma_of(c.rgbRed, c.rgbGreen, c.rgbBlue);
      // The transparency table may be shorter than the palette, and the entries past its end are
      // opaque. With a count of 3, indices 0 to 2 are laid over white and index 3 keeps its plain
      // luma.
      const int alphas = FreeImage_IsTransparent(page) ? FreeImage_GetTransparencyCount(page) : 0;
      return index < alphas ? over_white(y, FreeImage_GetTransparencyTable(page)[index]) : y;
    }
    case grey_conversion::rgb16: {
      const int v = reinterpret_cast<const std::uint16_t*>(line)[x];
      // The two 16-bit layouts differ in the green mask: 565 has six bits of green and red
      // starting at bit 11, while 555 has five bits of green, red starting at bit 10, and a top
      // bit that `% 32` drops.
      const bool six = FreeImage_GetGreenMask(page) == FI16_565_GREEN_MASK;
      const int r = six ? v / 2048 : v / 1024 % 32;
      const int g = six ? v / 32 % 64 : v / 32 % 32;
      // Each channel is stretched to 0..255 with rounding before the luma is taken: a 5-bit 16
      // becomes (16 * 255 + 15) / 31 = 132, and the full 31 becomes 255.
      return luma_of((r * 255 + 15) / 31, six ? (g * 255 + 31) / 63 : (g * 255 + 15) / 31,
                     (v % 32 * 255 + 15) / 31);
    }
    case grey_conversion::rgb24:
    case grey_conversion::cmyk:
    case grey_conversion::rgba32:
    case grey_conversion::rgbx32:
    case grey_conversion::rgba32_associated: {
      RGBQUAD c;
      FreeImage_GetPixelColor(page, x, s, &c);
      const int y = luma_of(c.rgbRed, c.rgbGreen, c.rgbBlue);
      // An associated colour has already been multiplied by its alpha, so going over white only
      // adds the missing 255 - a: y 50 at alpha 100 gives 205. Random pixels can hold a colour
      // brighter than their alpha allows, such as y 200 at alpha 100, and the cap keeps that at
      // 255 rather than 355.
      if (kind == grey_conversion::rgba32_associated) return std::min(255, y + 255 - c.rgbReserved);
      return kind == grey_conversion::rgba32 ? over_white(y, c.rgbReserved) : y;
    }
    case grey_conversion::rgb48:
    case grey_conversion::cmyk48: {
      const FIRGB16 c = reinterpret_cast<const FIRGB16*>(line)[x];
      // Every channel is brought to 8 bits first and the weights are applied afterwards. Weighting
      // the 16-bit values and reducing once would round differently, and the test compares exact
      // greys.
      return luma_of(eight(c.red), eight(c.green), eight(c.blue));
    }
    case grey_conversion::rgba64:
    case grey_conversion::rgbx64:
    case grey_conversion::rgba64_associated: {
      const FIRGBA16 c = reinterpret_cast<const FIRGBA16*>(line)[x];
      const int y = luma_of(eight(c.red), eight(c.green), eight(c.blue));
      // The fourth channel of this kind is not an alpha, so whatever it holds has no effect on the
      // grey.
      if (kind == grey_conversion::rgbx64) return y;
      if (kind == grey_conversion::rgba64_associated)
        return std::min(255, y + 255 - eight(c.alpha));
      return over_white(y, eight(c.alpha));
    }
    case grey_conversion::grey16: return eight(reinterpret_cast<const std::uint16_t*>(line)[x]);
    case grey_conversion::grey16_miniswhite:
      return 255 - eight(reinterpret_cast<const std::uint16_t*>(line)[x]);
    case grey_conversion::grey12: {
      // Only the low 12 bits count. random_page fills all 16 at random, so a converter that used
      // the upper four would disagree here.
      const int v = reinterpret_cast<const std::uint16_t*>(line)[x] % 4096;
      // Full scale is 4095, not 4096, so 4095 maps to 255 exactly and 2048 to 127.53, rounded to
      // 128.
      return static_cast<int>(std::lround(v * 255 / 4095.0));
    }
    case grey_conversion::float_grey:
    case grey_conversion::float_grey_miniswhite: {
      float v = reinterpret_cast<const float*>(line)[x];
      // The inversion comes before the clamp, so a stored -0.2 becomes 1.2 and then 255. A NaN
      // stays NaN through it.
      if (kind == grey_conversion::float_grey_miniswhite) v = 1 - v;
      // A NaN fails every comparison, so it needs its own test to keep it away from lround. It
      // comes out as 0 in both polarities.
      if (std::isnan(v) || v <= 0) return 0;
      return v >= 1 ? 255 : static_cast<int>(std::lround(v * 255.0));
    }
  }
  // Outside 0..255, so a kind the switch does not handle counts as wrong at every pixel instead of
  // matching by chance.
  return -1;
}

// A page of the kind with random pixels (and a random palette and
// transparency, for palette kinds); 16-bit RGB as 565 when `six`, else 555.
image random_page(grey_conversion kind, int width, int height, bool six, random_source& random) {
  // `bits` is the size that the kind names, not always the size allocated: for the 2-bit kinds it
  // stays 2 and sets the number of palette entries and the range of the indices.
  struct shape {
    FREE_IMAGE_TYPE type;
    int bits;
  };
  using g = grey_conversion;
  // The last branch takes whatever is not named above it. The two float kinds rely on that, and a
  // new kind of another type needs its own branch, or it would be tested on a float page.
  const shape s = kind == g::palette1                       ? shape{FIT_BITMAP, 1}
                  : kind == g::palette4                     ? shape{FIT_BITMAP, 4}
                  : kind == g::palette8                     ? shape{FIT_BITMAP, 8}
                  : kind == g::grey2 || kind == g::palette2 ? shape{FIT_BITMAP, 2}
                  : kind == g::rgb16                        ? shape{FIT_BITMAP, 16}
                  : kind == g::rgb24                        ? shape{FIT_BITMAP, 24}
                  : kind == g::rgba32 || kind == g::rgbx32 || kind == g::rgba32_associated
                      ? shape{FIT_BITMAP, 32}
                  : kind == g::rgb48 || kind == g::cmyk48 ? shape{FIT_RGB16, 48}
                  : kind == g::rgba64 || kind == g::rgbx64 || kind == g::rgba64_associated
                      ? shape{FIT_RGBA16, 64}
                  : kind == g::grey16 || kind == g::grey16_miniswhite || kind == g::grey12
                      ? shape{FIT_UINT16, 16}
                      : shape{FIT_FLOAT, 32};
  // 2-bit kinds are held as 8-bit indices 0..3.
  const bool two = s.bits == 2;
  const int bits = two ? 8 : s.bits;
  // The masks matter for the 16-bit page alone; they are what reference_pixel later reads to tell
  // 565 from 555.
  image page(FreeImage_AllocateT(s.type, width, height, bits,
                                 six ? FI16_565_RED_MASK : FI16_555_RED_MASK,
                                 six ? FI16_565_GREEN_MASK : FI16_555_GREEN_MASK,
                                 six ? FI16_565_BLUE_MASK : FI16_555_BLUE_MASK));
  const unsigned pitch = FreeImage_GetPitch(page.get());
  for (int y = 0; y < height; ++y) {
    BYTE* line = FreeImage_GetScanLine(page.get(), y);
    if (s.type == FIT_FLOAT) {
      auto* f = reinterpret_cast<float*>(line);
      // Raw random bytes would make floats of wildly differing sizes. Values from -0.2 to 1.2 with
      // an occasional NaN reach both clamps, the range between them and the NaN rule.
      for (int x = 0; x < width; ++x)
        f[x] =
            random.uniform(0, 20) == 0 ? std::nanf("") : static_cast<float>(random.real(-0.2, 1.2));
    } else {
      // Filling the whole pitch serves every integer layout, whatever its channel size, and puts
      // random bytes in the row padding too, so a converter that strays past the width reads noise
      // rather than zeros.
      for (unsigned i = 0; i < pitch; ++i)
        line[i] = static_cast<BYTE>(random.uniform(0, two ? 3 : 255));
    }
  }
  if (s.bits <= 8) {
    RGBQUAD* palette = FreeImage_GetPalette(page.get());
    // Only the entries an index can reach are set: 4 for the 2-bit kinds, although their 8-bit
    // page has a palette of 256.
    for (int i = 0; i < (1 << s.bits); ++i)
      palette[i] = {static_cast<BYTE>(random.uniform(0, 255)),
                    static_cast<BYTE>(random.uniform(0, 255)),
                    static_cast<BYTE>(random.uniform(0, 255)), 0};
    // About half the palette pages get a transparency table, of a random length up to the number
    // of colours, so pages with no table, a partial one and a full one can all turn up.
    if (random.uniform(0, 1)) {
      BYTE alpha[256];
      for (BYTE& a : alpha) a = static_cast<BYTE>(random.uniform(0, 255));
      FreeImage_SetTransparencyTable(page.get(), alpha, random.uniform(1, 1 << s.bits));
    }
  }
  return page;
}

TEST(GreyConversion, EveryKindMatchesThePlainRuleOnRandomPixels) {
  random_source random{12};
  using g = grey_conversion;
  const grey_conversion kinds[] = {
      g::palette1, g::palette4, g::palette8, g::rgb16, g::rgb24, g::rgba32, g::rgb48, g::rgba64,
      g::grey16, g::float_grey,
      // Kinds only a TIFF's tags tell; conversion_for never judges them.
      g::grey16_miniswhite, g::float_grey_miniswhite, g::rgbx32, g::rgbx64, g::rgba32_associated,
      g::rgba64_associated, g::cmyk48, g::grey2, g::palette2, g::grey12};
  for (const grey_conversion kind : kinds)
    for (int round = 0; round < 6; ++round) {
      const int width = random.uniform(1, 300), height = random.uniform(1, 150);
      // Over the six rounds the thread count runs 1, 2, 3, 1, 2, 3 while the 16-bit layout
      // alternates, so each thread count meets both 565 and 555.
      const int threads = 1 + round % 3;
      SCOPED_TRACE(std::string(conversion_name(kind)) + " " + std::to_string(width) + " x " +
                   std::to_string(height) + ", " + std::to_string(threads) + " threads");
      image page = random_page(kind, width, height, round % 2 == 0, random);
      FreeImage_SetDotsPerMeterX(page.get(), 11811);
      grey_conversion found;
      ASSERT_TRUE(conversion_for(page.get(), found));
      // This relies on the order in which grey_conversion declares its values: those up to cmyk
      // must be ones conversion_for can tell from the page alone. For the later ones it must still
      // succeed, but it finds the plain kind of the same storage, so its answer is not compared.
      if (kind <= g::cmyk) {
        ASSERT_EQ(found, kind);
      }
      // Converts by the kind under test and not by `found`, as the two differ for the kinds that
      // only tags can tell.
      const image_ptr grey = convert_to_grey(page.get(), kind, threads);
      ASSERT_TRUE(grey);
      ASSERT_EQ(FreeImage_GetBPP(grey.get()), 8u);
      EXPECT_EQ(FreeImage_GetDotsPerMeterX(grey.get()), 11811u);
      // The result is fed back to check that it is already in the form that needs no conversion.
      grey_conversion again;
      ASSERT_TRUE(conversion_for(grey.get(), again));
      EXPECT_EQ(again, grey_conversion::none);  // the ascending ramp
      // Mismatches are counted and checked once, so a broken kind reports one number instead of up
      // to 45000 failed pixels.
      int wrong = 0;
      for (int s = 0; s < height; ++s)
        for (int x = 0; x < width; ++x)
          wrong +=
              gray_at(grey.get(), s, x) !=
              reference_pixel(page.get(), kind, static_cast<unsigned>(x), static_cast<unsigned>(s));
      EXPECT_EQ(wrong, 0);
    }
}

TEST(GreyConversion, OnlyTheAscendingRampWithoutTransparencyIsTakenAsItIs) {
  image ramp = make_uniform(4, 4, 9);
  grey_conversion kind;
  ASSERT_TRUE(conversion_for(ramp.get(), kind));
  EXPECT_EQ(kind, grey_conversion::none);
  // Makes index 0 fully transparent. All the pixels hold index 9, so the change of kind comes from
  // the table being there, not from any pixel that uses it.
  BYTE alpha[1] = {0};
  FreeImage_SetTransparencyTable(ramp.get(), alpha, 1);
  ASSERT_TRUE(conversion_for(ramp.get(), kind));
  EXPECT_EQ(kind, grey_conversion::palette8);

  image descending = make_uniform(4, 4, 9);
  RGBQUAD* palette = FreeImage_GetPalette(descending.get());
  for (int i = 0; i < 256; ++i)
    palette[i].rgbRed = palette[i].rgbGreen = palette[i].rgbBlue = static_cast<BYTE>(255 - i);
  ASSERT_TRUE(conversion_for(descending.get(), kind));
  EXPECT_EQ(kind, grey_conversion::palette8);
  // Index 9 of the descending ramp is the grey 255 - 9 = 246; a converter that passed the raw
  // index through would give 9.
  EXPECT_EQ(gray_at(convert_to_grey(descending.get(), kind, 1).get(), 0, 0), 246);

  // Sample types with no rule: conversion_for reports them by returning false, and `kind` is not
  // looked at afterwards.
  for (const FREE_IMAGE_TYPE type : {FIT_DOUBLE, FIT_INT16, FIT_RGBF, FIT_COMPLEX}) {
    image other(FreeImage_AllocateT(type, 4, 4));
    EXPECT_FALSE(conversion_for(other.get(), kind)) << type;
  }
}

// --- through tovri_batch ----------------------------------------------------

// A colour whose luma is v, picked at random among them.
RGBQUAD colour_of_luma(int v, random_source& random) {
  for (;;) {
    const int r = random.uniform(0, 255), b = random.uniform(0, 255);
    // Solves the luma formula for the least green that reaches v. One step of green adds 587, less
    // than the 1000 between lumas, so it cannot jump over v. For v 100, r 50 and b 200 this is
    // 61750 / 587, rounded up to 106, and luma_of gives 100472 / 1000 = 100. Draws that need a
    // green outside 0..255 are thrown away.
    const int g = static_cast<int>(std::ceil((1000.0 * v - 500 - 299 * r - 114 * b) / 587));
    if (g >= 0 && g <= 255 && luma_of(r, g, b) == v)
      return {static_cast<BYTE>(b), static_cast<BYTE>(g), static_cast<BYTE>(r), 255};
  }
}

// A 16-bit value that comes to the 8-bit v.
int wide(int v, random_source& random) {
  // For v 1 this is 33022 / 255 = 129: eight(129) is 1 while eight(128) is still 0.
  const int low = v == 0 ? 0 : (v * 65535 - 32767 + 254) / 255;  // least with eight(w) == v
  // The offset may overshoot, as 0 has only the values 0 to 128: a draw of 200 would come to 1,
  // and the loop walks it back to 128. It cannot pass below `low`, which already gives v.
  int w = std::min(65535, low + random.uniform(0, 256));
  while (eight(w) != v) --w;
  return w;
}

// A colour and an alpha below 255 that composite over white to v (opaque when
// no alpha can).
RGBQUAD translucent_colour_of(int v, random_source& random) {
  for (int tries = 0; tries < 50; ++tries) {
    const int a = random.uniform(std::max(1, 255 - v), 254);
    const int y = random.uniform(0, 255);
    // Only a pair that lands exactly on v is kept. For v 200, alpha 128 with y 145 does: (145 *
    // 128 + 255 * 127 + 127) / 255 = 200.
    if (over_white(y, a) != v) continue;
    RGBQUAD c = colour_of_luma(y, random);
    c.rgbReserved = static_cast<BYTE>(a);
    return c;
  }
  // Reached after 50 misses as well as when no pair exists. The colour is opaque, so the pixel
  // still converts to v, and a page made this way can mix opaque and translucent pixels.
  return colour_of_luma(v, random);
}

// `grey`'s pixels remade as `kind`, each pixel's conversion giving the grey value.
image remade(FIBITMAP* grey, const std::string& kind, random_source& random) {
  const int w = FreeImage_GetWidth(grey), h = FreeImage_GetHeight(grey);
  // Hands out every pixel by scan line and column. Source and result are both FreeImage pages, so
  // the same s names the same row and nothing is flipped.
  const auto each = [&](const std::function<void(int s, int x, int v)>& put) {
    for (int s = 0; s < h; ++s)
      for (int x = 0; x < w; ++x) put(s, x, gray_at(grey, s, x));
  };
  image page;
  if (kind == "rgb24" || kind == "rgba32" || kind == "rgba32-partial") {
    const bool alpha = kind != "rgb24";
    page.reset(FreeImage_Allocate(w, h, alpha ? 32 : 24));
    each([&](int s, int x, int v) {
      RGBQUAD c =
          kind == "rgba32-partial" ? translucent_colour_of(v, random) : colour_of_luma(v, random);
      // The FI_RGBA constants give the platform's byte order within a pixel, so the bytes must be
      // placed through them and not in a fixed order.
      BYTE* p = FreeImage_GetScanLine(page.get(), s) + x * (alpha ? 4 : 3);
      p[FI_RGBA_RED] = c.rgbRed;
      p[FI_RGBA_GREEN] = c.rgbGreen;
      p[FI_RGBA_BLUE] = c.rgbBlue;
      if (alpha) p[FI_RGBA_ALPHA] = c.rgbReserved;
    });
  } else if (kind == "grey16") {
    page.reset(FreeImage_AllocateT(FIT_UINT16, w, h));
    each([&](int s, int x, int v) {
      reinterpret_cast<std::uint16_t*>(FreeImage_GetScanLine(page.get(), s))[x] =
          static_cast<std::uint16_t>(wide(v, random));
    });
  } else if (kind == "rgb48" || kind == "rgba64") {
    const bool alpha = kind == "rgba64";
    page.reset(FreeImage_AllocateT(alpha ? FIT_RGBA16 : FIT_RGB16, w, h));
    each([&](int s, int x, int v) {
      const RGBQUAD c = alpha ? translucent_colour_of(v, random) : colour_of_luma(v, random);
      // Widens each channel separately to a 16-bit value that reduces to the same 8 bits. The page
      // then gives the wanted grey only if the conversion reduces the channels before it weighs
      // them, as reference_pixel does.
      const auto ch = [&](int c8) { return static_cast<WORD>(wide(c8, random)); };
      BYTE* line = FreeImage_GetScanLine(page.get(), s);
      if (alpha)
        reinterpret_cast<FIRGBA16*>(line)[x] = {ch(c.rgbRed), ch(c.rgbGreen), ch(c.rgbBlue),
                                                ch(c.rgbReserved)};
      else
        reinterpret_cast<FIRGB16*>(line)[x] = {ch(c.rgbRed), ch(c.rgbGreen), ch(c.rgbBlue)};
    });
  } else if (kind == "float") {
    page.reset(FreeImage_AllocateT(FIT_FLOAT, w, h));
    each([&](int s, int x, int v) {
      // Dividing by 255 is undone by the float rule, which multiplies by 255 and rounds: 100 is
      // stored as about 0.392157 and comes back as 100.
      reinterpret_cast<float*>(FreeImage_GetScanLine(page.get(), s))[x] = v / 255.0f;
    });
  }
  // An unknown kind name leaves the page empty, which the first check in save turns into a
  // failure.
  return page;
}

// A palette page of `bits` over `levels` grey values: index i is a colour of
// luma levels[i], so index 0 holds the lightest when the levels descend.
image palette_page(FIBITMAP* grey, int bits, const std::vector<int>& levels,
                   random_source& random) {
  const int w = FreeImage_GetWidth(grey), h = FreeImage_GetHeight(grey);
  image page(FreeImage_Allocate(w, h, bits));
  RGBQUAD* palette = FreeImage_GetPalette(page.get());
  for (std::size_t i = 0; i < levels.size(); ++i) {
    palette[i] = colour_of_luma(levels[i], random);
    palette[i].rgbReserved = 0;
  }
  for (int s = 0; s < h; ++s)
    for (int x = 0; x < w; ++x) {
      // Needs every grey to be one of the levels exactly, so callers pass a page that has been
      // through quantized. Any other value would give an index just past the entries set above.
      const auto at = std::find(levels.begin(), levels.end(), gray_at(grey, s, x));
      BYTE index = static_cast<BYTE>(at - levels.begin());
      FreeImage_SetPixelIndex(page.get(), x, s, &index);
    }
  return page;
}

// `grey` with its values rounded to the nearest of `levels`.
image quantized(FIBITMAP* grey, const std::vector<int>& levels) {
  std::vector<std::uint8_t> values = gray_values(grey);
  for (std::uint8_t& v : values) {
    // `levels` must not be empty. A later level wins only when strictly nearer: between 255 and
    // 238, the value 247 goes to 255 and 246 to 238.
    int best = levels.front();
    for (int l : levels)
      if (std::abs(l - v) < std::abs(best - v)) best = l;
    v = static_cast<std::uint8_t>(best);
  }
  return make_gray(FreeImage_GetWidth(grey), FreeImage_GetHeight(grey), values);
}

// `grey` as an 8-bit minimum-is-white TIFF, or ("cmyk") a CMYK one with its
// ink in K alone: both store 255 - grey.
void write_tiff(const fs::path& path, FIBITMAP* grey, const std::string& kind) {
  const int w = FreeImage_GetWidth(grey), h = FreeImage_GetHeight(grey);
  TIFF* tiff = TIFFOpen(path.c_str(), "w");
  // A failed ASSERT leaves only this function; the calling test carries on and then fails on the
  // outputs too.
  ASSERT_NE(tiff, nullptr);
  const bool cmyk = kind == "cmyk";
  TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, w);
  TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, h);
  TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, cmyk ? 4 : 1);
  // The samples of a pixel lie side by side, which is why K is found at 4 * x + 3 below.
  TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, cmyk ? PHOTOMETRIC_SEPARATED : PHOTOMETRIC_MINISWHITE);
  if (cmyk) TIFFSetField(tiff, TIFFTAG_INKSET, INKSET_CMYK);
  // The grey page's resolution, so that the outputs match to the byte.
  TIFFSetField(tiff, TIFFTAG_RESOLUTIONUNIT, RESUNIT_CENTIMETER);
  // FreeImage counts dots per metre and the unit set here is the centimetre, hence the division by
  // 100.
  TIFFSetField(tiff, TIFFTAG_XRESOLUTION, FreeImage_GetDotsPerMeterX(grey) / 100.0f);
  TIFFSetField(tiff, TIFFTAG_YRESOLUTION, FreeImage_GetDotsPerMeterY(grey) / 100.0f);
  std::vector<BYTE> row(static_cast<std::size_t>(w) * (cmyk ? 4 : 1));
  for (int y = 0; y < h; ++y) {
    // The TIFF's first row is the picture's top, FreeImage's last scan line.
    for (int x = 0; x < w; ++x) {
      const BYTE ink = static_cast<BYTE>(255 - gray_at(grey, h - 1 - y, x));
      if (cmyk)
        row[4 * x + 3] = ink;  // C, M and Y stay 0
      else
        row[x] = ink;
    }
    ASSERT_EQ(TIFFWriteScanline(tiff, row.data(), static_cast<unsigned>(y), 0), 1);
  }
  TIFFClose(tiff);
}

// Gives each test a folder of its own: save puts pages in its `in`, run starts the real program on
// it with relative paths, and output reads the results from `out`. Pages must be saved before run,
// and output read after it.
class BatchConversion : public testing::Test {
 protected:
  const temporary_folder folder_{"tovri_convert_test"};
  void SetUp() override {
    root_ = folder_.path();
    fs::create_directories(root_ / "in");
  }

  cli::run_result run(const std::vector<std::string>& args) {
    return cli::run_process(TOVRI_BATCH_PATH, args, root_, root_ / "stdout", root_ / "stderr");
  }
  void save(FIBITMAP* page, FREE_IMAGE_FORMAT format, const std::string& name) {
    ASSERT_TRUE(page) << name;
    ASSERT_TRUE(FreeImage_Save(format, page, (root_ / "in" / name).c_str(), 0)) << name;
  }
  // Results are named after the input's stem with .tif, whatever the input format was, so the
  // inputs of one run need different stems.
  std::string output(const std::string& name) { return cli::read_file(root_ / "out" / name); }

  fs::path root_;
};

// Every kind whose grey is a page gives that page's output, byte for byte.
TEST_F(BatchConversion, PagesWhoseGreyIsAGivenPageGiveItsOutput) {
  random_source random{7};
  // At 61 pixels a 24-bit row has 183 bytes in a 184-byte pitch, so the loaders and converters
  // meet padded rows.
  image grey = test_page(61, 47, 3);
  save(grey.get(), FIF_PNG, "grey.png");
  const std::pair<const char*, FREE_IMAGE_FORMAT> kinds[] = {
      {"rgb24", FIF_PNG},  {"rgba32", FIF_PNG}, {"rgba32-partial", FIF_PNG}, {"grey16", FIF_PNG},
      {"rgb48", FIF_PNG},  {"rgba64", FIF_PNG}, {"rgb24", FIF_TIFF},         {"rgb48", FIF_TIFF},
      {"float", FIF_TIFF}, {"rgb24", FIF_BMP}};
  for (const auto& [kind, format] : kinds) {
    image page = remade(grey.get(), kind, random);
    const char* extension = format == FIF_PNG ? ".png" : format == FIF_TIFF ? ".tif" : ".bmp";
    // The format goes into the stem as well, giving rgb24-png.png and rgb24-tif.tif; without it
    // their outputs would share one name. `extension + 1` skips the dot.
    save(page.get(), format, kind + std::string("-") + (extension + 1) + extension);
  }
  write_tiff(root_ / "in/minisblack-cmyk.tif", grey.get(), "cmyk");
  write_tiff(root_ / "in/miniswhite.tif", grey.get(), "miniswhite");

  // Palettes: 16 levels for 4 and 8 bits, index 0 the lightest; two for 1 bit.
  std::vector<int> sixteen;
  // Steps of 17 run from 255 down to exactly 0 at i = 15.
  for (int i = 0; i < 16; ++i) sixteen.push_back(255 - 17 * i);
  image grey16 = quantized(grey.get(), sixteen);
  // Rounding to 16 levels changes the picture, so these palettes are held against the output of
  // the rounded grey page and not that of grey.png.
  save(grey16.get(), FIF_PNG, "sixteen-grey.png");
  save(palette_page(grey16.get(), 8, sixteen, random).get(), FIF_PNG, "sixteen-p8.png");
  save(palette_page(grey16.get(), 4, sixteen, random).get(), FIF_PNG, "sixteen-p4.png");
  image grey2 = quantized(grey.get(), {255, 0});
  save(grey2.get(), FIF_PNG, "two-grey.png");
  save(palette_page(grey2.get(), 1, {255, 0}, random).get(), FIF_PNG, "two-p1.png");

  const cli::run_result r = run({"--log", "log.jsonl", "out", "in"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string expected = output("grey.tif");
  // Without this, a run that wrote nothing could pass by comparing empty strings.
  ASSERT_FALSE(expected.empty());
  // Comparing inside EXPECT_TRUE keeps the bytes of two binary files out of the failure message;
  // the name tells which page differed.
  for (const char* name :
       {"rgb24-png", "rgba32-png", "rgba32-partial-png", "grey16-png", "rgb48-png", "rgba64-png",
        "rgb24-tif", "rgb48-tif", "float-tif", "rgb24-bmp", "minisblack-cmyk", "miniswhite"})
    EXPECT_TRUE(output(name + std::string(".tif")) == expected) << name;
  const std::string sixteen_expected = output("sixteen-grey.tif");
  EXPECT_TRUE(output("sixteen-p8.tif") == sixteen_expected);
  EXPECT_TRUE(output("sixteen-p4.tif") == sixteen_expected);
  EXPECT_TRUE(output("two-p1.tif") == output("two-grey.tif"));

  // Each page's line and record name what was done.
  const std::string log = cli::read_file(root_ / "log.jsonl");
  // Cuts one page's record out of the log. It relies on `input` being the first field and on one
  // record to a line, and gives an empty string when there is none, so the check below fails and
  // shows it.
  const auto record_of = [&](const std::string& input) {
    const std::size_t at = log.find("{\"input\":\"in/" + input + "\"");
    return at == std::string::npos ? std::string() : log.substr(at, log.find('\n', at) - at);
  };
  // A page taken as it is records null. The 8-bit minimum-is-white page goes under palette8, like
  // the descending ramp in the test above.
  const std::pair<const char*, const char*> named[] = {
      {"grey.png", "null"},
      {"rgb24-png.png", "\"rgb24-luma\""},
      {"rgba32-partial-png.png", "\"rgba32-luma-over-white\""},
      {"grey16-png.png", "\"grey16-to-8\""},
      {"rgb48-tif.tif", "\"rgb48-luma\""},
      {"rgba64-png.png", "\"rgba64-luma-over-white\""},
      {"float-tif.tif", "\"float-grey-to-8\""},
      {"minisblack-cmyk.tif", "\"cmyk-rgb-luma\""},
      {"miniswhite.tif", "\"palette8-luma\""},
      {"sixteen-p4.png", "\"palette4-luma\""},
      {"two-p1.png", "\"palette1-luma\""}};
  for (const auto& [input, conversion] : named)
    EXPECT_NE(record_of(input).find(std::string("\"conversion\":") + conversion), std::string::npos)
        << input << ": " << record_of(input);
  EXPECT_NE(r.err.find("\"in/rgb24-png.png\": "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(" s, converted from 24-bit RGB, region_size 15"), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find(" s, converted from CMYK, region_size 15"), std::string::npos) << r.err;
}

// The reported fault: a 16-colour palette PNG whose index 0 is the lightest
// was binarized on its raw indices, inverted, with exit 0.
TEST_F(BatchConversion, PaletteWithTheLightestColourFirstIsNotInverted) {
  random_source random{21};
  std::vector<int> sixteen;
  for (int i = 0; i < 16; ++i) sixteen.push_back(255 - 17 * i);
  image grey = quantized(test_page(64, 48, 5).get(), sixteen);
  save(grey.get(), FIF_PNG, "grey.png");
  // In this page the grey 255 is index 0 and 238 is index 1, so reading the indices as grey would
  // turn light into dark.
  save(palette_page(grey.get(), 8, sixteen, random).get(), FIF_PNG, "palette.png");
  const cli::run_result r = run({"out", "in"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(output("palette.tif") == output("grey.tif"));
}

TEST_F(BatchConversion, StrictInputRefusesAllButEightBitPages) {
  image grey = test_page(30, 20, 1);
  save(grey.get(), FIF_PNG, "grey.png");
  image colour(FreeImage_ConvertTo24Bits(grey.get()));
  save(colour.get(), FIF_PNG, "colour.png");
  const cli::run_result r = run({"--strict-input", "--log", "log.jsonl", "out", "in"});
  // One refused page sets the exit status, but the grey page beside it is still processed, as the
  // checks on `out` show.
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("tovri_batch: \"in/colour.png\": unsupported: bitmap image of 24 bits per "
                       "pixel (an 8-bit greyscale page is needed)\n"),
            std::string::npos)
      << r.err;
  EXPECT_TRUE(fs::exists(root_ / "out/grey.tif"));
  EXPECT_FALSE(fs::exists(root_ / "out/colour.tif"));
  EXPECT_EQ(cli::read_file(root_ / "log.jsonl").find("\"conversion\":\"rgb"), std::string::npos);
}

// The memory check counts the decoded colour page and its grey copy.
TEST_F(BatchConversion, TheNeedCountsTheDecodedPageAndItsGreyCopy) {
  // 3 + 1 + 1 + 3/8 bytes a pixel, and the stages' rows for each band
  image colour(FreeImage_Allocate(2000, 2000, 24));
  // A blank page compresses to a small file, so the size reported below has to come from the
  // decoded dimensions.
  save(colour.get(), FIF_PNG, "colour.png");
  const cli::run_result r = run({"--max-memory", "10M", "out", "in"});
  EXPECT_EQ(r.status, 75) << r.err;
  // 4000000 pixels at 5.375 bytes are 21500000 bytes, or 20.5 MiB, the least the pattern accepts.
  // It goes up to 22.9 to leave room for the rows of the bands.
  EXPECT_TRUE(std::regex_search(
      r.err, std::regex("2000 x 2000 pixels need about (20\\.[5-9]|2[12](\\.[0-9])?) MiB")))
      << r.err;
}

// A kind no rule takes still fails, naming it.
TEST_F(BatchConversion, KindsWithoutARuleAreUnsupported) {
  // One of the types conversion_for turns down above. Here the refusal has to reach the user as a
  // message that names the type, with exit status 1.
  image page(FreeImage_AllocateT(FIT_DOUBLE, 8, 8));
  save(page.get(), FIF_TIFF, "double.tif");
  const cli::run_result r = run({"out", "in"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("\"in/double.tif\": unsupported: double image of 64 bits per pixel (no "
                       "conversion to grey takes it)"),
            std::string::npos)
      << r.err;
}

}  // namespace
