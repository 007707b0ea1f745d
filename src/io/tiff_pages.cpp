/*
 * Opens TIFFs with libtiff over FreeImage's I/O procedures, sorts their pages by tags, and decodes
 * the ones FreeImage is not given. A directory's tags are gathered into a layout, and the other
 * decisions rest on it: who reads the page, what bitmap it becomes and which grey conversion it
 * takes. A page FreeImage decoded has its conversion kind corrected from the layout; a page for
 * libtiff is read into whole planes first and then copied sample by sample into a bitmap. The
 * layout must come from the directory that is current when the page is read.
 */
#include "tiff_pages.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

namespace {

// libtiff's client procedures over a FreeImage handle.
struct client {
  // Both are borrowed from the caller of open_tiff; closing the TIFF frees this struct and leaves
  // them alone.
  FreeImageIO* io;
  fi_handle handle;
};

tmsize_t client_read(thandle_t data, void* buffer, tmsize_t size) {
  auto* c = static_cast<client*>(data);
  // With an item size of 1 the count returned is in bytes, so a short read reaches libtiff as the
  // smaller number it checks for.
  return static_cast<tmsize_t>(c->io->read_proc(buffer, 1, static_cast<unsigned>(size), c->handle));
}

// The file is opened for reading, so no bytes are ever reported as written.
tmsize_t client_write(thandle_t, void*, tmsize_t) { return 0; }

toff_t client_seek(thandle_t data, toff_t offset, int whence) {
  auto* c = static_cast<client*>(data);
  // FreeImage's seek returns 0 for success, while libtiff wants the new position, or -1 on
  // failure; the position is therefore asked for separately.
  if (c->io->seek_proc(c->handle, static_cast<long>(offset), whence) != 0)
    return static_cast<toff_t>(-1);
  return static_cast<toff_t>(c->io->tell_proc(c->handle));
}

int client_close(thandle_t data) {
  delete static_cast<client*>(data);
  return 0;
}

toff_t client_size(thandle_t data) {
  auto* c = static_cast<client*>(data);
  // The size is found by going to the end; the position is put back afterwards so that the
  // measuring does not disturb a read in progress. A failed tell counts as an empty file.
  const long at = c->io->tell_proc(c->handle);
  c->io->seek_proc(c->handle, 0, SEEK_END);
  const long end = c->io->tell_proc(c->handle);
  c->io->seek_proc(c->handle, at, SEEK_SET);
  return static_cast<toff_t>(end < 0 ? 0 : end);
}

// Returning 0 tells libtiff that there is no mapping, so it reads through client_read.
int no_map(thandle_t, void**, toff_t*) { return 0; }
void no_unmap(thandle_t, void*, toff_t) {}

// Scales 0..65535 to 0..255, rounding to the nearest: 257 gives 1, 32768 gives 128 and 65535 gives
// 255. The largest product, 65535 * 255, still fits 32 bits.
inline unsigned to_8_bits(unsigned v) { return (v * 255 + 32767) / 65535; }

std::string bits_name(const tiff_layout& layout) { return std::to_string(layout.bits) + "-bit"; }

bool is_grey(const tiff_layout& layout) {
  return layout.photometric == PHOTOMETRIC_MINISBLACK ||
         layout.photometric == PHOTOMETRIC_MINISWHITE;
}

// Each plane of the page, whole, as stored (one for contiguous samples). A
// strip or tile that cannot be read stays blank and is libtiff's error, which
// makes the page damaged, as FreeImage's reading of a damaged strip does.
bool read_planes(TIFF* tiff, const tiff_layout& layout, std::size_t row_bytes,
                 std::vector<std::vector<std::uint8_t>>& planes) {
  const std::size_t height = layout.height;
  // The zeros are what remains of a strip or tile that fails below.
  for (auto& plane : planes) plane.assign(row_bytes * height, 0);
  // Samples side by side in one plane's row: one when each sample has a plane of its own,
  // otherwise all of them.
  const unsigned per_plane = layout.planar == PLANARCONFIG_SEPARATE ? 1 : layout.samples;
  if (!layout.tiled) {
    std::uint32_t rows = 0;
    TIFFGetFieldDefaulted(tiff, TIFFTAG_ROWSPERSTRIP, &rows);
    // An absent RowsPerStrip defaults to the largest 32-bit number, meaning one strip for the
    // page; it is cut to the height. The lower bound keeps a stored 0 from stalling the loop.
    rows = std::max<std::uint32_t>(1, std::min(rows, layout.height));
    for (std::size_t p = 0; p < planes.size(); ++p)
      for (std::uint32_t row = 0; row < layout.height; row += rows) {
        // The last strip may be short: 100 rows in strips of 64 are read as 64 and then 36, so the
        // read stays within the plane.
        const std::size_t count = std::min<std::size_t>(rows, height - row);
        const tstrip_t strip = TIFFComputeStrip(tiff, row, static_cast<std::uint16_t>(p));
        if (TIFFReadEncodedStrip(tiff, strip, planes[p].data() + row * row_bytes,
                                 static_cast<tmsize_t>(count * row_bytes)) < 0)
          TIFFErrorExt(TIFFClientdata(tiff), TIFFFileName(tiff), "strip %u cannot be read",
                       static_cast<unsigned>(strip));
      }
    return true;
  }
  std::uint32_t tile_width = 0, tile_height = 0;
  TIFFGetField(tiff, TIFFTAG_TILEWIDTH, &tile_width);
  TIFFGetField(tiff, TIFFTAG_TILELENGTH, &tile_height);
  // Eight samples of any depth fill whole bytes, so a width divisible by 8 makes each tile column
  // start on a byte, which the memcpy below depends on.
  if (tile_width == 0 || tile_height == 0 || tile_width % 8 != 0) return false;
  const std::size_t tile_row = (std::size_t{tile_width} * per_plane * layout.bits + 7) / 8;
  std::vector<std::uint8_t> tile(static_cast<std::size_t>(TIFFTileSize64(tiff)));
  // The copy takes tile_row bytes from each of tile_height rows; a smaller buffer would be read
  // past its end.
  if (tile.size() < tile_row * tile_height) return false;
  for (std::size_t p = 0; p < planes.size(); ++p)
    for (std::uint32_t y0 = 0; y0 < layout.height; y0 += tile_height)
      for (std::uint32_t x0 = 0; x0 < layout.width; x0 += tile_width) {
        if (TIFFReadTile(tiff, tile.data(), x0, y0, 0, static_cast<std::uint16_t>(p)) < 0) {
          TIFFErrorExt(TIFFClientdata(tiff), TIFFFileName(tiff),
                       "the tile at %u, %u cannot be read", x0, y0);
          // The buffer may still hold the previous tile or part of this one, so nothing of it is
          // copied.
          continue;
        }
        // Tile widths are multiples of 16: a tile starts on a byte.
        const std::size_t at = std::size_t{x0} * per_plane * layout.bits / 8;
        // Tiles at the right edge reach past the page: with 8-bit grey, a width of 100 and tiles
        // of 64, the second copies 36 bytes a row. Rows below the page are left out by the loop's
        // second condition.
        const std::size_t bytes = std::min(tile_row, row_bytes - at);
        for (std::uint32_t r = 0; r < tile_height && y0 + r < layout.height; ++r)
          std::memcpy(planes[p].data() + (y0 + r) * row_bytes + at, tile.data() + r * tile_row,
                      bytes);
      }
  return true;
}

// Sample `index` of a row of `bits`-bit samples, as libtiff hands them over:
// 16-bit ones in this machine's order, narrower and odd ones packed from the
// most significant bit.
unsigned sample_at(const std::uint8_t* row, std::size_t index, unsigned bits) {
  if (bits == 8) return row[index];
  if (bits == 16) {
    std::uint16_t v;
    // Copying the bytes avoids reading through a 16-bit pointer into a byte buffer.
    std::memcpy(&v, row + index * 2, 2);
    return v;
  }
  unsigned v = 0;
  // Gathers the sample bit by bit, so it may straddle bytes: with 12 bits, sample 1 of the bytes
  // 12 34 56 (hex) covers bits 12 to 23 and is 0x456.
  for (std::size_t bit = index * bits, end = bit + bits; bit < end; ++bit)
    v = v << 1 | ((row[bit / 8] >> (7 - bit % 8)) & 1u);
  return v;
}

void set_resolution(TIFF* tiff, FIBITMAP* page) {
  float x = 0, y = 0;
  std::uint16_t unit = RESUNIT_INCH;
  TIFFGetFieldDefaulted(tiff, TIFFTAG_RESOLUTIONUNIT, &unit);
  // Both tags are needed; with one missing, neither resolution is set.
  if (!TIFFGetField(tiff, TIFFTAG_XRESOLUTION, &x) || !TIFFGetField(tiff, TIFFTAG_YRESOLUTION, &y))
    return;
  // As FreeImage reads them: per centimetre, else per inch.
  const double per_metre = unit == RESUNIT_CENTIMETER ? 100 : 1 / 0.0254;
  // Rounded to whole dots per metre: 300 dpi is 11811.02 and becomes 11811.
  FreeImage_SetDotsPerMeterX(page, static_cast<unsigned>(x * per_metre + 0.5));
  FreeImage_SetDotsPerMeterY(page, static_cast<unsigned>(y * per_metre + 0.5));
}

// The kind of a page whose extra sample is `first_extra`.
grey_conversion with_extra(std::uint16_t first_extra, grey_conversion alpha,
                           grey_conversion associated, grey_conversion unused) {
  // An extra sample declared as neither kind of alpha, an unspecified one included, counts as
  // unused.
  return first_extra == EXTRASAMPLE_ASSOCALPHA   ? associated
         : first_extra == EXTRASAMPLE_UNASSALPHA ? alpha
                                                 : unused;
}

}  // namespace

tiff_ptr open_tiff(FreeImageIO* io, fi_handle handle, const char* name) {
  auto* data = new client{io, handle};
  // The "m" in the mode turns memory mapping off. Once the open succeeds, libtiff owns `data` and
  // frees it through client_close.
  TIFF* tiff = TIFFClientOpen(name, "rm", data, client_read, client_write, client_seek,
                              client_close, client_size, no_map, no_unmap);
  if (!tiff) delete data;  // libtiff closes what it opened only
  return tiff_ptr(tiff);
}

bool read_tiff_layout(TIFF* tiff, tiff_layout& layout) {
  // A lookup that fails leaves its field as it was, so a reused layout is reset first, lest it
  // keep the previous page's values.
  layout = {};
  // Width and height have no default in TIFF; without them there is no page to describe.
  if (!TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &layout.width) ||
      !TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &layout.height))
    return false;
  // Defaulted as TIFF has them: one sample, 1 bit, unsigned, contiguous.
  TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLESPERPIXEL, &layout.samples);
  TIFFGetFieldDefaulted(tiff, TIFFTAG_BITSPERSAMPLE, &layout.bits);
  TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLEFORMAT, &layout.sample_format);
  TIFFGetFieldDefaulted(tiff, TIFFTAG_PLANARCONFIG, &layout.planar);
  TIFFGetFieldDefaulted(tiff, TIFFTAG_INKSET, &layout.inkset);
  if (!TIFFGetField(tiff, TIFFTAG_PHOTOMETRIC, &layout.photometric))
    layout.photometric = PHOTOMETRIC_MINISBLACK;
  std::uint16_t count = 0;
  std::uint16_t* kinds = nullptr;
  // The array belongs to libtiff, so its first entry is copied out and the pointer is not kept.
  if (TIFFGetField(tiff, TIFFTAG_EXTRASAMPLES, &count, &kinds) && count > 0 && kinds) {
    layout.extra = count;
    layout.first_extra = kinds[0];
  }
  layout.tiled = TIFFIsTiled(tiff) != 0;
  return layout.samples > 0;
}

tiff_reader reader_for(const tiff_layout& layout, bool to_grey, std::string& reason) {
  // Tested before `to_grey`, so that signed samples are refused whether or not grey is wanted.
  // `reason` is written only when the page is refused.
  if (layout.sample_format == SAMPLEFORMAT_INT) {
    reason = "signed " + bits_name(layout) + " integer TIFF (SampleFormat 2)";
    return tiff_reader::refused;
  }
  if (!to_grey || layout.sample_format == SAMPLEFORMAT_IEEEFP) return tiff_reader::freeimage;
  // Extra samples are not colour: grey with alpha has two samples and counts as one colour.
  const int colour = layout.samples - layout.extra;
  // Separate planes stored in tiles go to libtiff at depths where the same page in strips would be
  // left to FreeImage.
  const bool tiled_planes = layout.tiled && layout.planar == PLANARCONFIG_SEPARATE;
  const bool wide = layout.bits == 8 || layout.bits == 16;
  if (is_grey(layout) && colour == 1) {
    if (layout.extra > 0) {
      // 8-bit grey with alpha is read, 4-bit grey with alpha is refused: the bitmaps made for
      // extra samples have 8 or 16 bits a channel.
      if (wide) return tiff_reader::libtiff;
      reason = bits_name(layout) + " grey TIFF with an extra sample";
      return tiff_reader::refused;
    }
    // This must come before the test for FreeImage's depths, which would otherwise claim the tiled
    // planes of 1, 4, 8 and 16 bits.
    if (layout.bits == 2 || layout.bits == 12 || (tiled_planes && layout.bits <= 16))
      return tiff_reader::libtiff;
    if (layout.bits == 1 || layout.bits == 4 || wide) return tiff_reader::freeimage;
    reason = bits_name(layout) + " grey TIFF";
    return tiff_reader::refused;
  }
  if (layout.photometric == PHOTOMETRIC_PALETTE && colour == 1 && layout.extra == 0) {
    if (layout.bits == 2 || (tiled_planes && layout.bits <= 8)) return tiff_reader::libtiff;
    if (layout.bits == 1 || layout.bits == 4 || layout.bits == 8) return tiff_reader::freeimage;
    reason = bits_name(layout) + " palette TIFF";
    return tiff_reader::refused;
  }
  if (layout.photometric == PHOTOMETRIC_RGB && colour == 3 && tiled_planes && wide)
    return tiff_reader::libtiff;
  // What matched no case above, such as contiguous RGB or CMYK, is left to FreeImage.
  return tiff_reader::freeimage;
}

bool tiff_conversion(const tiff_layout& layout, FIBITMAP* decoded, grey_conversion& kind) {
  // Limited to bitmaps of up to 8 bits a pixel, so the alpha of a 32-bit page is not touched.
  if (FreeImage_GetImageType(decoded) == FIT_BITMAP && FreeImage_GetBPP(decoded) <= 8)
    FreeImage_SetTransparent(decoded, FALSE);
  if (!conversion_for(decoded, kind)) return false;
  const bool white = layout.photometric == PHOTOMETRIC_MINISWHITE;
  const bool cmyk = layout.photometric == PHOTOMETRIC_SEPARATED && layout.inkset == INKSET_CMYK;
  // FreeImage takes a fourth sample for alpha whatever ExtraSamples says.
  const std::uint16_t extra = layout.extra > 0 ? layout.first_extra : EXTRASAMPLE_UNSPECIFIED;
  // The pixels stay as decoded; just the kind changes, and kinds without a case keep what
  // conversion_for judged.
  switch (kind) {
    case grey_conversion::grey16:
      if (white) kind = grey_conversion::grey16_miniswhite;
      break;
    case grey_conversion::float_grey:
      if (white) kind = grey_conversion::float_grey_miniswhite;
      break;
    case grey_conversion::rgb24:
      if (cmyk) kind = grey_conversion::cmyk;
      break;
    case grey_conversion::rgb48:
      if (cmyk) kind = grey_conversion::cmyk48;
      break;
    // A four-sample RGB page without ExtraSamples arrives here as rgba32 and leaves as rgbx32,
    // since no tag calls its fourth sample alpha.
    case grey_conversion::rgba32:
      kind = with_extra(extra, grey_conversion::rgba32, grey_conversion::rgba32_associated,
                        grey_conversion::rgbx32);
      break;
    case grey_conversion::rgba64:
      kind = with_extra(extra, grey_conversion::rgba64, grey_conversion::rgba64_associated,
                        grey_conversion::rgbx64);
      break;
    default: break;
  }
  return true;
}

bool tiff_page_shape(const tiff_layout& layout, FREE_IMAGE_TYPE& type, unsigned& bpp,
                     grey_conversion& kind) {
  // Works from the layout alone, without reading the file, so the bitmap's form can be known
  // before any pixel is decoded.
  const int colour = layout.samples - layout.extra;
  const bool extra = layout.extra > 0;
  const bool white = layout.photometric == PHOTOMETRIC_MINISWHITE;
  const bool palette = layout.photometric == PHOTOMETRIC_PALETTE;
  const unsigned bits = layout.bits;
  if ((colour != 1 && colour != 3) || bits > 16 || layout.width == 0 || layout.height == 0)
    return false;
  // 8-bit indices for one sample of up to 8 bits, 16-bit grey for 12 and 16
  // bits, else RGB(A) of 8 or 16 bits a channel.
  type = FIT_BITMAP;
  bpp = 8;
  if (colour == 1 && !extra) {
    if (bits > 8) {
      type = FIT_UINT16;
      bpp = 16;
      // grey12 has no minimum-is-white counterpart here because read_tiff_page inverts such values
      // while storing them: 4095 is stored as 0.
      kind = bits == 12 ? grey_conversion::grey12
             : white    ? grey_conversion::grey16_miniswhite
                        : grey_conversion::grey16;
    } else {
      // The ascending ramp (8-bit minimum-is-black) is judged none below.
      kind = bits == 2 ? (palette ? grey_conversion::palette2 : grey_conversion::grey2)
                       : grey_conversion::palette8;
    }
  } else if (bits == 8) {
    // Grey with an extra sample comes this way too; its one value is repeated over red, green and
    // blue.
    bpp = extra ? 32 : 24;
    kind = extra ? with_extra(layout.first_extra, grey_conversion::rgba32,
                              grey_conversion::rgba32_associated, grey_conversion::rgbx32)
                 : grey_conversion::rgb24;
  } else if (bits == 16) {
    type = extra ? FIT_RGBA16 : FIT_RGB16;
    bpp = extra ? 64 : 48;
    kind = extra ? with_extra(layout.first_extra, grey_conversion::rgba64,
                              grey_conversion::rgba64_associated, grey_conversion::rgbx64)
                 : grey_conversion::rgb48;
  } else {
    return false;
  }
  return true;
}

image_ptr read_tiff_page(TIFF* tiff, const tiff_layout& layout, grey_conversion& kind) {
  const int colour = layout.samples - layout.extra;
  const bool extra = layout.extra > 0;
  const bool white = layout.photometric == PHOTOMETRIC_MINISWHITE;
  const bool palette = layout.photometric == PHOTOMETRIC_PALETTE;
  const unsigned bits = layout.bits;
  FREE_IMAGE_TYPE type;
  unsigned bpp;
  if (!tiff_page_shape(layout, type, bpp, kind)) return nullptr;
  // The largest sample value: 3 for 2 bits, 4095 for 12. The shape check has already limited
  // `bits` to 16, which keeps the shift in range.
  const unsigned most = (1u << bits) - 1;
  image_ptr page(FreeImage_AllocateT(type, static_cast<int>(layout.width),
                                     static_cast<int>(layout.height), static_cast<int>(bpp)));
  if (!page) return nullptr;
  set_resolution(tiff, page.get());
  if (bpp == 8) {
    RGBQUAD* entries = FreeImage_GetPalette(page.get());
    std::uint16_t *red = nullptr, *green = nullptr, *blue = nullptr;
    // The three arrays are libtiff's and hold one 16-bit entry for each possible index, so the
    // loop reads them no further than `most`.
    if (palette && !TIFFGetField(tiff, TIFFTAG_COLORMAP, &red, &green, &blue)) return nullptr;
    for (unsigned i = 0; i < 256; ++i) {
      BYTE r = 0, g = 0, b = 0;
      if (i <= most && palette) {
        r = static_cast<BYTE>(to_8_bits(red[i]));
        g = static_cast<BYTE>(to_8_bits(green[i]));
        b = static_cast<BYTE>(to_8_bits(blue[i]));
      } else if (i <= most) {
        // The rule's grey of the stored value: its nearest 8-bit value.
        const unsigned v = white ? most - i : i;
        // For 2 bits the greys are 0, 85, 170 and 255; with minimum-is-white, a stored 1 becomes 2
        // and so 170.
        r = g = b = static_cast<BYTE>((v * 255 + most / 2) / most);
      }
      entries[i] = {b, g, r, 0};
    }
    // Judged only now because it depends on the palette just filled. The 2-bit kinds keep what
    // tiff_page_shape gave them.
    if (kind == grey_conversion::palette8) {
      grey_conversion judged;
      if (conversion_for(page.get(), judged)) kind = judged;  // the ascending ramp: none
    }
  }
  const unsigned per_plane = layout.planar == PLANARCONFIG_SEPARATE ? 1 : layout.samples;
  // Rows are padded to whole bytes: 10 pixels of one 2-bit sample take 20 bits, hence 3 bytes.
  const std::size_t row_bytes = (std::size_t{layout.width} * per_plane * bits + 7) / 8;
  std::vector<std::vector<std::uint8_t>> planes(
      layout.planar == PLANARCONFIG_SEPARATE ? layout.samples : 1);
  // The plane and tile buffers are sized from the file's tags, so running out of memory is treated
  // as a page that cannot be read.
  try {
    if (!read_planes(tiff, layout, row_bytes, planes)) return nullptr;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  // Sample k of pixel x in picture row y.
  const auto sample = [&](std::size_t y, std::size_t x, unsigned k) {
    // With separate planes `k` picks the plane; otherwise samples are interleaved, so blue (k = 2)
    // of RGB pixel 2 is sample 2 * 3 + 2 = 8 of the row.
    if (per_plane == 1 && layout.samples > 1)
      return sample_at(planes[k].data() + y * row_bytes, x, bits);
    return sample_at(planes[0].data() + y * row_bytes, x * layout.samples + k, bits);
  };
  const std::size_t width = layout.width;
  for (std::size_t y = 0; y < layout.height; ++y) {
    BYTE* line = FreeImage_GetScanLine(page.get(), static_cast<int>(layout.height - 1 - y));
    for (std::size_t x = 0; x < width; ++x) {
      if (colour == 1 && !extra) {
        const unsigned v = sample(y, x, 0);
        // The stored index goes in unchanged; the palette already carries the colours and any
        // minimum-is-white order.
        if (bpp == 8)
          line[x] = static_cast<BYTE>(v);
        else  // 12-bit values are turned here, 16-bit ones by their conversion
          reinterpret_cast<std::uint16_t*>(line)[x] =
              static_cast<std::uint16_t>(bits == 12 && white ? most - v : v);
        continue;
      }
      unsigned r, g, b;
      if (colour == 1) {
        // Inverted here because an RGB bitmap has neither a palette nor a kind to carry
        // minimum-is-white.
        r = g = b = white ? most - sample(y, x, 0) : sample(y, x, 0);
      } else {
        r = sample(y, x, 0);
        g = sample(y, x, 1);
        b = sample(y, x, 2);
      }
      // The first extra sample follows the colour ones, so its index is `colour`; any further
      // extras are dropped.
      const unsigned a = extra ? sample(y, x, static_cast<unsigned>(colour)) : most;
      if (bits == 8) {
        BYTE* p = line + x * (bpp / 8);
        // The FI_RGBA_ offsets follow FreeImage's channel order for the platform, which need not
        // be red first.
        p[FI_RGBA_RED] = static_cast<BYTE>(r);
        p[FI_RGBA_GREEN] = static_cast<BYTE>(g);
        p[FI_RGBA_BLUE] = static_cast<BYTE>(b);
        if (extra) p[FI_RGBA_ALPHA] = static_cast<BYTE>(a);
      } else if (extra) {
        reinterpret_cast<FIRGBA16*>(line)[x] = {static_cast<WORD>(r), static_cast<WORD>(g),
                                                static_cast<WORD>(b), static_cast<WORD>(a)};
      } else {
        reinterpret_cast<FIRGB16*>(line)[x] = {static_cast<WORD>(r), static_cast<WORD>(g),
                                               static_cast<WORD>(b)};
      }
    }
  }
  return page;
}
