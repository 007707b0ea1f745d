/*
 * Turns FreeImage pages of many pixel layouts into 8-bit grey pages with a plain 0 to 255 ramp as
 * palette. conversion_for() picks a kind from what the bitmap itself shows; convert_to_grey()
 * takes that kind, or one the caller chose, prepares the output and a shared palette table, and
 * has convert_line() fill the scan lines in parallel bands. What a bitmap cannot show, such as
 * minimum-is-white, associated alpha or an extra sample that is no alpha, has kinds that
 * conversion_for() never picks, so the caller must name them. widen_to_8_bits() stands apart and
 * rescales narrow samples in place.
 */
#include "convert.h"

#include "grey_rule.h"

#include <algorithm>
#include <cmath>
#include <exception>

namespace {

using grey_rule::float_to_8_bits;
using grey_rule::luma;
using grey_rule::over_white;
using grey_rule::tables;
using grey_rule::to_8_bits;

// Reads 256 entries, so the page must be an 8-bit one; palettes of fewer bits are shorter.
bool is_ascending_ramp(FIBITMAP* image) {
  const RGBQUAD* palette = FreeImage_GetPalette(image);
  if (!palette) return false;
  for (unsigned i = 0; i < 256; ++i)
    if (palette[i].rgbRed != i || palette[i].rgbGreen != i || palette[i].rgbBlue != i) return false;
  return true;
}

// The luma of each palette entry, composited over white by its transparency.
void palette_luma(FIBITMAP* image, BYTE table[256]) {
  const RGBQUAD* palette = FreeImage_GetPalette(image);
  const unsigned colours = FreeImage_GetColorsUsed(image);
  const BYTE* alpha =
      FreeImage_IsTransparent(image) ? FreeImage_GetTransparencyTable(image) : nullptr;
  const unsigned alphas = alpha ? FreeImage_GetTransparencyCount(image) : 0;
  for (unsigned i = 0; i < 256; ++i) {
    // Indices past the palette's end become black, and the palette is not read there.
    if (i >= colours) {
      table[i] = 0;
      continue;
    }
    const unsigned y = luma(palette[i].rgbRed, palette[i].rgbGreen, palette[i].rgbBlue);
    // The transparency table may be shorter than the palette; entries beyond it are opaque and
    // keep their plain luma.
    table[i] = static_cast<BYTE>(i < alphas ? over_white(y, alpha[i]) : y);
  }
}

// One scan line of `image` into `out`.
void convert_line(FIBITMAP* image, grey_conversion kind, const BYTE palette[256], unsigned width,
                  unsigned most, int line, BYTE* out) {
  // The kind decides how these bytes are read and is not checked against the image, so a kind that
  // does not match the page's depth would read past the line. most is the largest sample value and
  // matters only to some of the 16-bit kinds.
  const BYTE* in = FreeImage_GetScanLine(image, line);
  const grey_rule::luma_tables& y = tables();
  switch (kind) {
    case grey_conversion::none: std::copy(in, in + width, out); break;
    case grey_conversion::palette1:
      // The leftmost pixel is the highest bit: x = 10 is in byte 1, shifted down by 7 - 2 = 5.
      for (unsigned x = 0; x < width; ++x) out[x] = palette[(in[x >> 3] >> (7 - (x & 7))) & 1];
      break;
    case grey_conversion::palette4:
      for (unsigned x = 0; x < width; ++x)
        out[x] = palette[(x & 1) ? in[x >> 1] & 0x0F : in[x >> 1] >> 4];
      break;
    // The 2-bit kinds expect one index per byte, as read_bmp() stores them, so they share the
    // lookup of 8-bit pages.
    case grey_conversion::palette8:
    case grey_conversion::grey2:
    case grey_conversion::palette2:
      for (unsigned x = 0; x < width; ++x) out[x] = palette[in[x]];
      break;
    case grey_conversion::rgb16: {
      const auto* p = reinterpret_cast<const WORD*>(in);
      // 555 and 565 pages have the same type and depth; the green mask tells them apart.
      const bool six = FreeImage_GetGreenMask(image) == FI16_565_GREEN_MASK;
      for (unsigned x = 0; x < width; ++x) {
        const unsigned v = p[x];
        // With 565, red is the top field of a 16-bit value and needs no mask; with 555 the bit
        // above red is unused and must be cut off.
        const unsigned r = six ? v >> 11 : (v >> 10) & 0x1F, b = v & 0x1F;
        // Channels are brought to 8 bits by the nearest value before the luma is taken: a 6-bit
        // green of 32 gives (8160 + 31) / 63 = 130.
        const unsigned g =
            six ? (((v >> 5) & 0x3F) * 255 + 31) / 63 : (((v >> 5) & 0x1F) * 255 + 15) / 31;
        out[x] = static_cast<BYTE>(y((r * 255 + 15) / 31, g, (b * 255 + 15) / 31));
      }
      break;
    }
    // A cmyk page is read as three bytes of RGB per pixel, so it must have been turned into RGB
    // before it comes here.
    case grey_conversion::rgb24:
    case grey_conversion::cmyk:
      for (unsigned x = 0; x < width; ++x, in += 3)
        out[x] = static_cast<BYTE>(y(in[FI_RGBA_RED], in[FI_RGBA_GREEN], in[FI_RGBA_BLUE]));
      break;
    // The fourth byte is stepped over and never read, since here it is not alpha.
    case grey_conversion::rgbx32:
      for (unsigned x = 0; x < width; ++x, in += 4)
        out[x] = static_cast<BYTE>(y(in[FI_RGBA_RED], in[FI_RGBA_GREEN], in[FI_RGBA_BLUE]));
      break;
    // The colours are already multiplied by alpha, so white's share, 255 - alpha, only has to be
    // added: a luma of 100 with alpha 128 gives 227. The limit is for pixels whose colour exceeds
    // their alpha: 200 with alpha 100 would be 355 and wrap round in a byte.
    case grey_conversion::rgba32_associated:
      for (unsigned x = 0; x < width; ++x, in += 4)
        out[x] = static_cast<BYTE>(std::min(
            255u,
            y(in[FI_RGBA_RED], in[FI_RGBA_GREEN], in[FI_RGBA_BLUE]) + 255 - in[FI_RGBA_ALPHA]));
      break;
    case grey_conversion::rgba32:
      for (unsigned x = 0; x < width; ++x, in += 4) {
        const unsigned l = y(in[FI_RGBA_RED], in[FI_RGBA_GREEN], in[FI_RGBA_BLUE]);
        const unsigned a = in[FI_RGBA_ALPHA];
        out[x] = static_cast<BYTE>(a == 255 ? l : over_white(l, a));
      }
      break;
    case grey_conversion::rgb48:
    case grey_conversion::cmyk48: {
      const auto* p = reinterpret_cast<const FIRGB16*>(in);
      for (unsigned x = 0; x < width; ++x)
        out[x] = static_cast<BYTE>(
            y(to_8_bits(p[x].red, most), to_8_bits(p[x].green, most), to_8_bits(p[x].blue, most)));
      break;
    }
    // Colours and alpha are reduced to 8 bits first, so the compositing is the same as for rgba32.
    case grey_conversion::rgba64: {
      const auto* p = reinterpret_cast<const FIRGBA16*>(in);
      for (unsigned x = 0; x < width; ++x)
        out[x] = static_cast<BYTE>(over_white(
            y(to_8_bits(p[x].red, most), to_8_bits(p[x].green, most), to_8_bits(p[x].blue, most)),
            to_8_bits(p[x].alpha, most)));
      break;
    }
    case grey_conversion::rgbx64: {
      const auto* p = reinterpret_cast<const FIRGBA16*>(in);
      for (unsigned x = 0; x < width; ++x)
        out[x] =
            static_cast<BYTE>(y(to_8_bits(p[x].red), to_8_bits(p[x].green), to_8_bits(p[x].blue)));
      break;
    }
    case grey_conversion::rgba64_associated: {
      const auto* p = reinterpret_cast<const FIRGBA16*>(in);
      for (unsigned x = 0; x < width; ++x)
        out[x] = static_cast<BYTE>(
            std::min(255u, y(to_8_bits(p[x].red), to_8_bits(p[x].green), to_8_bits(p[x].blue)) +
                               255 - to_8_bits(p[x].alpha)));
      break;
    }
    case grey_conversion::grey16: {
      const auto* p = reinterpret_cast<const std::uint16_t*>(in);
      for (unsigned x = 0; x < width; ++x) out[x] = static_cast<BYTE>(to_8_bits(p[x], most));
      break;
    }
    case grey_conversion::grey16_miniswhite: {
      const auto* p = reinterpret_cast<const std::uint16_t*>(in);
      // Inverted at the full 16 bits before the reduction, so a stored 0 goes in as 65535.
      for (unsigned x = 0; x < width; ++x) out[x] = static_cast<BYTE>(to_8_bits(65535u - p[x]));
      break;
    }
    // The upper 4 bits of each word are masked off, which keeps the result within a byte. 2048
    // gives (522240 + 2047) / 4095 = 128.
    case grey_conversion::grey12: {
      const auto* p = reinterpret_cast<const std::uint16_t*>(in);
      for (unsigned x = 0; x < width; ++x)
        out[x] = static_cast<BYTE>(((p[x] & 0xFFFu) * 255 + 2047) / 4095);
      break;
    }
    case grey_conversion::float_grey: {
      const auto* p = reinterpret_cast<const float*>(in);
      for (unsigned x = 0; x < width; ++x) out[x] = float_to_8_bits(p[x]);
      break;
    }
    case grey_conversion::float_grey_miniswhite: {
      const auto* p = reinterpret_cast<const float*>(in);
      for (unsigned x = 0; x < width; ++x) out[x] = float_to_8_bits(1 - p[x]);
      break;
    }
  }
}

}  // namespace

// Returns false, leaving kind as it was, for a type or depth that has no conversion. A 32-bit or
// 64-bit RGBA page is taken to have alpha that is not yet multiplied into its colours.
bool conversion_for(FIBITMAP* image, grey_conversion& kind) {
  const unsigned bits = FreeImage_GetBPP(image);
  switch (FreeImage_GetImageType(image)) {
    case FIT_BITMAP:
      switch (bits) {
        case 1: kind = grey_conversion::palette1; return true;
        case 4: kind = grey_conversion::palette4; return true;
        case 8:
          // Only an opaque page whose indices already are their grey values can be copied as it
          // is; a reversed or partial ramp has to go through the table.
          kind = is_ascending_ramp(image) && !FreeImage_IsTransparent(image)
                     ? grey_conversion::none
                     : grey_conversion::palette8;
          return true;
        case 16: kind = grey_conversion::rgb16; return true;
        case 24: kind = grey_conversion::rgb24; return true;
        case 32: kind = grey_conversion::rgba32; return true;
        default: return false;
      }
    case FIT_UINT16: kind = grey_conversion::grey16; return true;
    case FIT_RGB16: kind = grey_conversion::rgb48; return true;
    case FIT_RGBA16: kind = grey_conversion::rgba64; return true;
    case FIT_FLOAT: kind = grey_conversion::float_grey; return true;
    default: return false;
  }
}

// Gives nullptr for none, so a caller must test the result before using it as text. cmyk and
// cmyk48 share one name here and one in conversion_source().
const char* conversion_name(grey_conversion kind) {
  switch (kind) {
    case grey_conversion::none: return nullptr;
    case grey_conversion::palette1: return "palette1-luma";
    case grey_conversion::palette4: return "palette4-luma";
    case grey_conversion::palette8: return "palette8-luma";
    case grey_conversion::rgb16: return "rgb16-luma";
    case grey_conversion::rgb24: return "rgb24-luma";
    case grey_conversion::rgba32: return "rgba32-luma-over-white";
    case grey_conversion::rgb48: return "rgb48-luma";
    case grey_conversion::rgba64: return "rgba64-luma-over-white";
    case grey_conversion::grey16: return "grey16-to-8";
    case grey_conversion::float_grey: return "float-grey-to-8";
    case grey_conversion::cmyk: return "cmyk-rgb-luma";
    case grey_conversion::grey16_miniswhite: return "grey16-miniswhite-to-8";
    case grey_conversion::float_grey_miniswhite: return "float-grey-miniswhite-to-8";
    case grey_conversion::rgbx32: return "rgbx32-luma";
    case grey_conversion::rgbx64: return "rgbx64-luma";
    case grey_conversion::rgba32_associated: return "rgba32-associated-over-white";
    case grey_conversion::rgba64_associated: return "rgba64-associated-over-white";
    case grey_conversion::cmyk48: return "cmyk-rgb-luma";
    case grey_conversion::grey2: return "grey2-to-8";
    case grey_conversion::palette2: return "palette2-luma";
    case grey_conversion::grey12: return "grey12-to-8";
  }
  // Reached only for a value the switch does not list. Without a default, a compiler can warn when
  // a new kind is left out.
  return nullptr;
}

const char* conversion_source(grey_conversion kind) {
  switch (kind) {
    case grey_conversion::none: return "";
    case grey_conversion::palette1: return "1-bit palette";
    case grey_conversion::palette4: return "4-bit palette";
    case grey_conversion::palette8: return "8-bit palette";
    case grey_conversion::rgb16: return "16-bit RGB";
    case grey_conversion::rgb24: return "24-bit RGB";
    case grey_conversion::rgba32: return "32-bit RGBA";
    case grey_conversion::rgb48: return "48-bit RGB";
    case grey_conversion::rgba64: return "64-bit RGBA";
    case grey_conversion::grey16: return "16-bit grey";
    case grey_conversion::float_grey: return "32-bit float grey";
    case grey_conversion::cmyk: return "CMYK";
    case grey_conversion::grey16_miniswhite: return "16-bit minimum-is-white grey";
    case grey_conversion::float_grey_miniswhite: return "32-bit float minimum-is-white grey";
    case grey_conversion::rgbx32: return "32-bit RGB and an extra sample";
    case grey_conversion::rgbx64: return "64-bit RGB and an extra sample";
    case grey_conversion::rgba32_associated: return "32-bit RGBA, associated alpha";
    case grey_conversion::rgba64_associated: return "64-bit RGBA, associated alpha";
    case grey_conversion::cmyk48: return "CMYK";
    case grey_conversion::grey2: return "2-bit grey";
    case grey_conversion::palette2: return "2-bit palette";
    case grey_conversion::grey12: return "12-bit grey";
  }
  return "";
}

// Writes over into when it has the image's size and 8 bits, which saves an allocation from page to
// page, and otherwise allocates a new page. Returns nullptr when that allocation fails. The image
// itself is only read.
image_ptr convert_to_grey(FIBITMAP* image, grey_conversion kind, int threads,
                          unsigned sample_bits, image_ptr into) {
  // 12 bits give 4095 and 16 give 65535; the clamp keeps the shift in range whatever the caller
  // passes.
  const unsigned most = (1u << std::clamp(sample_bits, 9u, 16u)) - 1;
  const unsigned width = FreeImage_GetWidth(image), height = FreeImage_GetHeight(image);
  const bool fits = into && FreeImage_GetWidth(into.get()) == width &&
                    FreeImage_GetHeight(into.get()) == height && FreeImage_GetBPP(into.get()) == 8;
  image_ptr grey = fits ? std::move(into)
                        : image_ptr(FreeImage_Allocate(static_cast<int>(width),
                                                       static_cast<int>(height), 8));
  if (!grey) return nullptr;
  // The ramp is written each time, since a reused page may come with another palette.
  RGBQUAD* ramp = FreeImage_GetPalette(grey.get());
  for (unsigned i = 0; i < 256; ++i)
    ramp[i].rgbRed = ramp[i].rgbGreen = ramp[i].rgbBlue = static_cast<BYTE>(i);
  FreeImage_SetDotsPerMeterX(grey.get(), FreeImage_GetDotsPerMeterX(image));
  FreeImage_SetDotsPerMeterY(grey.get(), FreeImage_GetDotsPerMeterY(image));
  BYTE palette[256] = {};
  // The table must be complete before the bands start, because the threads then read it without a
  // lock. Other kinds leave it at 0 and do not use it.
  if (kind == grey_conversion::palette1 || kind == grey_conversion::palette4 ||
      kind == grey_conversion::palette8 || kind == grey_conversion::grey2 ||
      kind == grey_conversion::palette2)
    palette_luma(image, palette);
  // Bands of scan lines, a few per thread, so an uneven share evens out.
  constexpr unsigned band = 64;
  // Rounded up so that the last lines get a band of their own: 130 lines make 3 bands, of 64, 64
  // and 2.
  const std::size_t bands = (height + band - 1) / band;
  FIBITMAP* const out = grey.get();
  // Bands cover separate scan lines of out, so no two threads write the same bytes; the min cuts
  // the last band at the page's height.
  const auto convert_band = [&](std::size_t b) {
    const unsigned end = std::min<unsigned>(height, static_cast<unsigned>(b + 1) * band);
    for (unsigned s = static_cast<unsigned>(b) * band; s < end; ++s)
      convert_line(image, kind, palette, width, most, static_cast<int>(s),
                   FreeImage_GetScanLine(out, static_cast<int>(s)));
  };
  try {
    run_parallel(bands, std::max(1, threads), convert_band);
  } catch (const std::exception&) {
    // Starting again from band 0 does no harm when some bands were already done: each is worked
    // out from the image alone and overwrites only its own lines.
    for (std::size_t b = 0; b < bands; ++b) convert_band(b);  // no thread could be started
  }
  return grey;
}

// Scales samples that use only the low bits of their bytes up to the full range, so that with 4
// bits the top value, 15, becomes 255. It must run once per page, since a second call would scale
// the scaled values again, and before convert_to_grey(), which takes 8-bit channels as full range.
// The palette is left alone.
void widen_to_8_bits(FIBITMAP* image, unsigned bits) {
  if (FreeImage_GetImageType(image) != FIT_BITMAP || bits < 1 || bits > 7) return;
  const unsigned bpp = FreeImage_GetBPP(image);
  // At these depths each byte is one whole sample. In 1-, 4- and 16-bit pages a byte holds several
  // pixels or parts of channels, which a lookup by byte would mix up.
  if (bpp != 8 && bpp != 24 && bpp != 32) return;
  const unsigned most = (1u << bits) - 1;
  BYTE table[256];
  // The table covers every byte value, so the lookup stays in bounds even for a byte above most.
  for (unsigned v = 0; v < 256; ++v) table[v] = static_cast<BYTE>(to_8_bits(v, most));
  // The line length counts the bytes of all channels without the padding, so on a 32-bit page the
  // fourth sample is scaled too.
  const unsigned line = FreeImage_GetLine(image), height = FreeImage_GetHeight(image);
  for (unsigned s = 0; s < height; ++s) {
    BYTE* p = FreeImage_GetScanLine(image, static_cast<int>(s));
    for (unsigned i = 0; i < line; ++i) p[i] = table[p[i]];
  }
}
