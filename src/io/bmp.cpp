/*
 * Decodes a BMP stream into a FreeImage bitmap in one forward pass: file header, info header,
 * bit-field masks, palette, then a seek to the pixels, which are unpacked as runs or as padded
 * rows. read() does the work and throws fail for what it refuses; read_bmp() turns that into a
 * FreeImage message and a null result. The steps share the handle's position and header_end, the
 * bytes the headers have taken so far, so the masks must be read before the palette and the
 * palette before the seek. Pixel data that ends early raises a message, but the page is still
 * returned.
 */
#include "bmp.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

// What FreeImage's own plugins allocate a page with, its pixels or only its
// header (FIF_LOAD_NOPIXELS); exported by the library, declared in none of
// its public headers.
extern "C" FIBITMAP* DLL_CALLCONV FreeImage_AllocateHeader(BOOL header_only, int width, int height,
                                                           int bpp, unsigned red_mask,
                                                           unsigned green_mask, unsigned blue_mask);

namespace {

constexpr std::uint32_t bi_rgb = 0, bi_rle8 = 1, bi_rle4 = 2, bi_bitfields = 3, bi_jpeg = 4,
                        bi_png = 5, bi_alphabitfields = 6;

// Little-endian values are put together byte by byte, so neither the host's byte order nor the
// alignment of p matters: the bytes 28 00 00 00 (hex) give 40.
std::uint32_t u16(const unsigned char* p) { return p[0] | std::uint32_t{p[1]} << 8; }
std::uint32_t u32(const unsigned char* p) { return u16(p) | u16(p + 2) << 16; }

// Carries the text of a refusal from read() to read_bmp(), the one place that catches it.
struct fail {
  std::string why;
};

// Reads exactly `size` bytes, or as many as there are; the count read.
std::size_t read_some(FreeImageIO* io, fi_handle handle, void* into, std::size_t size) {
  // read_proc may hand over less than was asked, so the loop goes on until it gives 0. Asking for
  // at most 1 MiB at a time keeps the count within unsigned.
  std::size_t got = 0;
  while (got < size) {
    const unsigned n =
        io->read_proc(static_cast<char*>(into) + got, 1,
                      static_cast<unsigned>(std::min<std::size_t>(size - got, 1 << 20)), handle);
    if (n == 0) break;
    got += n;
  }
  return got;
}

// One channel of a bit field: where it starts and how many bits it has.
struct field {
  std::uint32_t mask = 0;
  unsigned shift = 0, bits = 0;
  explicit field(std::uint32_t m = 0) : mask(m) {
    // A mask of 0 has no lowest set bit, so the first loop below would never end. It leaves bits
    // at 0, with which eight() would divide by zero, so callers test the mask first.
    if (!m) return;
    while (!(m & 1)) m >>= 1, ++shift;
    while (m & 1) m >>= 1, ++bits;
  }
  // The channel of `pixel`, brought to 8 bits by the nearest value.
  unsigned eight(std::uint32_t pixel) const {
    // 64 bits are needed because a mask may be 32 bits wide, and v * 255 outgrows 32 bits well
    // before that. For a 5-bit channel most is 31, and a value of 16 gives (4080 + 15) / 31 = 132.
    const std::uint64_t most = (std::uint64_t{1} << bits) - 1;
    const std::uint64_t v = (pixel & mask) >> shift;
    return static_cast<unsigned>((v * 255 + most / 2) / most);
  }
};

struct bmp_header {
  std::int64_t width = 0, height = 0;  // height > 0: bottom-up
  unsigned bits = 0;
  std::uint32_t compression = bi_rgb;
  std::uint32_t masks[4] = {0, 0, 0, 0};  // red, green, blue, alpha
  std::uint32_t colours = 0;              // palette entries given
  std::int32_t dpm_x = 0, dpm_y = 0;
  std::uint32_t offset = 0;  // of the pixels, from the file's start
  bool os2_v1 = false;       // palette entries of 3 bytes
};

const char* compression_name(std::uint32_t compression) {
  switch (compression) {
    case bi_jpeg: return " (an embedded JPEG)";
    case bi_png: return " (an embedded PNG)";
    default: return "";
  }
}

// Returns a bitmap the caller owns, or throws fail. With FIF_LOAD_NOPIXELS it stops after the
// palette, before the seek, so a file without pixel data still gives its header.
FIBITMAP* read(FreeImageIO* io, fi_handle handle, int flags) {
  const bool header_only = (flags & FIF_LOAD_NOPIXELS) == FIF_LOAD_NOPIXELS;
  unsigned char file_header[14];
  if (read_some(io, handle, file_header, 14) != 14 || file_header[0] != 'B' ||
      file_header[1] != 'M')
    throw fail{"not a BMP file"};
  bmp_header h;
  h.offset = u32(file_header + 10);
  unsigned char info[124] = {};
  if (read_some(io, handle, info, 4) != 4) throw fail{"the file ends in its info header"};
  const std::uint32_t size = u32(info);
  // 40, 52 and 56 lie in the OS/2 2.x range but are read as Windows headers.
  const bool os2_v2 = size >= 16 && size <= 64 && size != 40 && size != 52 && size != 56;
  // This test must come before the read below: info holds 124 bytes, the largest size let through,
  // and size - 4 would wrap round for a size under 4.
  if (size != 12 && !os2_v2 && size != 40 && size != 52 && size != 56 && size != 108 && size != 124)
    throw fail{"an info header of " + std::to_string(size) + " bytes is not one BMP has"};
  if (read_some(io, handle, info + 4, size - 4) != size - 4)
    throw fail{"the file ends in its info header"};
  if (size == 12) {
    h.os2_v1 = true;
    h.width = u16(info + 4);
    h.height = u16(info + 6);  // unsigned: OS/2 1.x stores no page top-down
    h.bits = u16(info + 10);
  } else {
    h.width = static_cast<std::int32_t>(u32(info + 4));
    h.height = static_cast<std::int32_t>(u32(info + 8));
    h.bits = u16(info + 14);
    // Each field is taken only when the header is long enough to hold it. A 16-byte header ends
    // after the bit count, so compression stays bi_rgb and the resolution 0.
    if (size >= 20) h.compression = u32(info + 16);
    if (size >= 32) {
      h.dpm_x = static_cast<std::int32_t>(u32(info + 24));
      h.dpm_y = static_cast<std::int32_t>(u32(info + 28));
    }
    if (size >= 36) h.colours = u32(info + 32);
    // OS/2 2.x numbers its own compressions: 3 is Huffman 1D, 4 RLE24.
    if (os2_v2 && h.compression >= bi_bitfields)
      throw fail{"OS/2 compression " + std::to_string(h.compression) + " is not supported"};
  }
  std::uint32_t header_end = 14 + size;
  if (h.compression == bi_bitfields || h.compression == bi_alphabitfields) {
    const unsigned count = h.compression == bi_alphabitfields ? 4 : 3;
    // Headers of 52 bytes and more hold the masks themselves, at offset 40. Only a 40-byte header
    // gets to the other branch: its masks follow it in the stream, so header_end must move past
    // them, to 14 + 40 + 12 = 66 for three masks.
    if (size >= 52) {
      for (unsigned i = 0; i < (size >= 56 ? 4u : 3u); ++i) h.masks[i] = u32(info + 40 + 4 * i);
    } else {
      unsigned char masks[16];
      if (read_some(io, handle, masks, 4 * count) != 4 * count)
        throw fail{"the file ends in its bit fields"};
      for (unsigned i = 0; i < count; ++i) h.masks[i] = u32(masks + 4 * i);
      header_end += 4 * count;
    }
  }

  // The sizes are held in 64 bits so that -h.height is defined even for -2147483648, which is
  // refused here because its magnitude does not fit the int that FreeImage takes.
  if (h.width <= 0 || h.height == 0 || h.width > 0x7FFFFFFF || -h.height > 0x7FFFFFFF)
    throw fail{"its size, " + std::to_string(h.width) + " x " + std::to_string(h.height) +
               " pixels, is not a page's"};
  const bool top_down = h.height < 0;
  const std::int64_t width = h.width, height = top_down ? -h.height : h.height;
  switch (h.compression) {
    case bi_rgb:
      if (h.bits != 1 && h.bits != 2 && h.bits != 4 && h.bits != 8 && h.bits != 16 &&
          h.bits != 24 && h.bits != 32)
        throw fail{std::to_string(h.bits) + " bits per pixel are not supported"};
      break;
    case bi_rle8:
    case bi_rle4:
      if (h.bits != (h.compression == bi_rle8 ? 8u : 4u))
        throw fail{std::string(h.compression == bi_rle8 ? "RLE8" : "RLE4") + " of " +
                   std::to_string(h.bits) + " bits per pixel is not a BMP's"};
      if (top_down) throw fail{"a run-length page cannot be stored top-down"};
      break;
    case bi_bitfields:
    case bi_alphabitfields:
      if (h.bits != 16 && h.bits != 32)
        throw fail{"bit fields of " + std::to_string(h.bits) + " bits per pixel are not a BMP's"};
      break;
    default:
      throw fail{"compression " + std::to_string(h.compression) + compression_name(h.compression) +
                 " is not supported"};
  }
  // Masks only with bit fields; an empty colour field reads as 0.
  if (h.compression == bi_rgb && h.bits == 16) {
    h.masks[0] = FI16_555_RED_MASK, h.masks[1] = FI16_555_GREEN_MASK,
    h.masks[2] = FI16_555_BLUE_MASK, h.masks[3] = 0;
  } else if (h.compression == bi_rgb && h.bits >= 24) {
    // With the alpha mask 0, alpha stays false below and a 32-bit page without bit fields becomes
    // a 24-bit one.
    h.masks[0] = 0xFF0000, h.masks[1] = 0xFF00, h.masks[2] = 0xFF, h.masks[3] = 0;
  }
  // A 16-bit pixel has no upper half. Left in, those bits would widen the channel: 0xFFFFF800
  // would count 21 bits instead of 5, and its full value of 31 would scale to 0.
  if (h.bits == 16)
    for (std::uint32_t& mask : h.masks) mask &= 0xFFFF;

  // What FreeImage makes of it.
  const bool palette = h.bits <= 8;
  // Only these two layouts can be copied row by row as 16-bit pixels; other masks are expanded
  // channel by channel further down.
  const bool rgb16 = h.bits == 16 && h.masks[3] == 0 && h.masks[2] == 0x1F &&
                     ((h.masks[0] == FI16_555_RED_MASK && h.masks[1] == FI16_555_GREEN_MASK) ||
                      (h.masks[0] == FI16_565_RED_MASK && h.masks[1] == FI16_565_GREEN_MASK));
  const bool alpha = h.bits >= 16 && h.masks[3] != 0;
  const unsigned out_bits = palette ? (h.bits == 2 ? 8 : h.bits) : rgb16 ? 16 : alpha ? 32 : 24;
  FIBITMAP* dib =
      rgb16
          ? FreeImage_AllocateHeader(header_only, static_cast<int>(width), static_cast<int>(height),
                                     16, h.masks[0], h.masks[1], h.masks[2])
          : FreeImage_AllocateHeader(header_only, static_cast<int>(width), static_cast<int>(height),
                                     static_cast<int>(out_bits), FI_RGBA_RED_MASK,
                                     FI_RGBA_GREEN_MASK, FI_RGBA_BLUE_MASK);
  if (!dib)
    throw fail{"not enough memory for its " + std::to_string(width) + " x " +
               std::to_string(height) + " pixels"};
  // From here on a throw frees the bitmap; release() hands it to the caller on both ways out.
  std::unique_ptr<FIBITMAP, void(DLL_CALLCONV*)(FIBITMAP*)> held(dib, FreeImage_Unload);
  // A negative resolution would turn into a huge unsigned one, so it becomes 0, as if none were
  // given.
  FreeImage_SetDotsPerMeterX(dib, h.dpm_x > 0 ? static_cast<unsigned>(h.dpm_x) : 0);
  FreeImage_SetDotsPerMeterY(dib, h.dpm_y > 0 ? static_cast<unsigned>(h.dpm_y) : 0);
  if (palette) {
    const unsigned entries = 1u << h.bits, entry = h.os2_v1 ? 3 : 4;
    unsigned given = h.colours == 0 || h.colours > entries ? entries : h.colours;
    // The room before the pixels also limits the palette. With header_end 54, an offset of 70 and
    // 4-byte entries, only 4 are read even if 256 are declared; otherwise pixel bytes would become
    // colours, and header_end would pass the offset and shift the start of the pixels.
    if (h.offset > header_end) given = std::min<unsigned>(given, (h.offset - header_end) / entry);
    std::vector<unsigned char> table(std::size_t{given} * entry);
    // Only entries read whole count, and the rest stay black from the memset below.
    given = static_cast<unsigned>(read_some(io, handle, table.data(), table.size()) / entry);
    RGBQUAD* colours = FreeImage_GetPalette(dib);
    std::memset(colours, 0, sizeof(RGBQUAD) * (1u << out_bits));
    for (unsigned i = 0; i < given; ++i)
      colours[i] = {table[i * entry], table[i * entry + 1], table[i * entry + 2], 0};
    header_end += given * entry;
  }
  if (header_only) return held.release();

  // The pixels, where the file header says; a bogus offset is taken as
  // right after the palette.
  const std::uint32_t start = h.offset >= header_end ? h.offset : header_end;
  if (io->seek_proc(handle, static_cast<long>(start), SEEK_SET) != 0)
    throw fail{"its pixel data lies beyond the file's end"};
  std::string damage;
  if (h.compression == bi_rle8 || h.compression == bi_rle4) {
    std::vector<unsigned char> data;
    // The run-length data is taken up to the end of the file, 64 KiB at a time; the second resize
    // cuts off what the last read did not fill.
    for (;;) {
      const std::size_t at = data.size();
      data.resize(at + (1 << 16));
      const std::size_t got = read_some(io, handle, data.data() + at, 1 << 16);
      data.resize(at + got);
      if (got == 0) break;
    }
    // Unwritten pixels (skipped by a delta or an early end of line) are index 0.
    for (std::int64_t s = 0; s < height; ++s)
      std::memset(FreeImage_GetScanLine(dib, static_cast<int>(s)), 0, FreeImage_GetPitch(dib));
    const bool four = h.compression == bi_rle4;
    std::int64_t x = 0, y = 0;  // y counts scan lines from the bottom, as FreeImage's
    bool ended = false;
    // Stores one index and moves right; outside the page it moves without storing. In 4-bit pages
    // the left pixel is the high half of the byte, and each half is ORed in, which relies on the
    // lines having been zeroed above.
    const auto put = [&](unsigned value) {
      if (x < width && y < height) {
        BYTE* line = FreeImage_GetScanLine(dib, static_cast<int>(y));
        if (four)
          line[x / 2] |= static_cast<BYTE>(x % 2 ? value : value << 4);
        else
          line[x] = static_cast<BYTE>(value);
      }
      ++x;
    };
    std::size_t p = 0;
    // y may equal height here, because an end-of-line code after the last line comes before the
    // end-of-bitmap code. put() stores nothing on that line.
    while (p + 1 < data.size() && !ended && y <= height) {
      const unsigned count = data[p], value = data[p + 1];
      p += 2;
      if (count > 0) {
        // A run past the line's end writes nothing, however long the file.
        const unsigned written =
            x < width ? static_cast<unsigned>(std::min<std::int64_t>(count, width - x)) : 0;
        for (unsigned i = 0; i < written; ++i)
          put(four ? (i % 2 ? value & 15 : value >> 4) : value);
        // put() has moved x by written already; the rest is added so that x stands where the run
        // ends.
        x += count - written;
      } else if (value == 0) {
        // After a count of 0, value is a code: 0 ends the line, 1 ends the bitmap, 2 jumps by the
        // next two bytes, and 3 or more is that many literal pixels.
        x = 0, ++y;
      } else if (value == 1) {
        ended = true;
      } else if (value == 2) {
        if (p + 1 >= data.size()) break;
        x += data[p], y += data[p + 1];
        p += 2;
      } else {
        // Literal pixels fill whole bytes, padded to an even number: five 4-bit pixels take 3
        // bytes and p moves by 4.
        const std::size_t bytes = four ? (value + 1) / 2 : value;
        // A literal run that the data cuts short is dropped whole.
        if (p + bytes > data.size()) {
          p = data.size();
          break;
        }
        for (unsigned i = 0; i < value; ++i)
          put(four ? (i % 2 ? data[p + i / 2] & 15 : data[p + i / 2] >> 4) : data[p + i]);
        p += bytes + (bytes & 1);
      }
    }
    // A missing end-of-bitmap code is no damage once y has passed the last line.
    if (!ended && y < height) damage = "the run-length data ends before the bitmap's end";
  } else {
    // Rows are padded to 4 bytes: 5 pixels of 24 bits are 120 bits, which gives 4 words, or 16
    // bytes.
    const std::uint64_t row_size = (static_cast<std::uint64_t>(width) * h.bits + 31) / 32 * 4;
    std::vector<unsigned char> row(static_cast<std::size_t>(row_size));
    const field fields[4] = {field(h.masks[0]), field(h.masks[1]), field(h.masks[2]),
                             field(h.masks[3])};
    for (std::int64_t i = 0; i < height; ++i) {
      const std::size_t got = read_some(io, handle, row.data(), row.size());
      // Only the first short row is named in the message.
      if (got < row.size() && damage.empty())
        damage =
            "the pixel data ends in row " + std::to_string(i + 1) + " of " + std::to_string(height);
      // Past got, row still holds bytes of the row before, which would show up again on the page.
      std::fill(row.begin() + static_cast<std::ptrdiff_t>(got), row.end(), 0);
      // FreeImage counts scan lines from the bottom, as BMP normally stores them, so only a
      // top-down page is turned over.
      BYTE* line = FreeImage_GetScanLine(dib, static_cast<int>(top_down ? height - 1 - i : i));
      if (palette && h.bits != 2) {
        std::memcpy(line, row.data(), FreeImage_GetLine(dib));
      } else if (palette) {
        // The leftmost pixel is in the highest two bits: a byte of 0x1B gives the indices 0, 1, 2,
        // 3.
        for (std::int64_t x = 0; x < width; ++x)
          line[x] = (row[static_cast<std::size_t>(x / 4)] >> (6 - 2 * (x % 4))) & 3;
      } else if (rgb16 || (h.bits == 24 && !alpha)) {
        std::memcpy(line, row.data(), FreeImage_GetLine(dib));
      } else {
        const unsigned step = h.bits / 8, out = alpha ? 4 : 3;
        for (std::int64_t x = 0; x < width; ++x) {
          const unsigned char* at = &row[static_cast<std::size_t>(x * step)];
          const std::uint32_t v = step == 2   ? u16(at)
                                  : step == 3 ? u16(at) | std::uint32_t{at[2]} << 16
                                              : u32(at);
          BYTE* pixel = line + x * out;
          pixel[FI_RGBA_RED] = static_cast<BYTE>(fields[0].mask ? fields[0].eight(v) : 0);
          pixel[FI_RGBA_GREEN] = static_cast<BYTE>(fields[1].mask ? fields[1].eight(v) : 0);
          pixel[FI_RGBA_BLUE] = static_cast<BYTE>(fields[2].mask ? fields[2].eight(v) : 0);
          if (alpha) pixel[FI_RGBA_ALPHA] = static_cast<BYTE>(fields[3].eight(v));
        }
      }
    }
  }
  if (!damage.empty()) FreeImage_OutputMessageProc(FIF_BMP, "%s", damage.c_str());
  return held.release();
}

}  // namespace

// Only fail is caught here; another exception, such as std::bad_alloc from a buffer, goes on to
// the caller after the bitmap is freed.
FIBITMAP* read_bmp(FreeImageIO* io, fi_handle handle, int flags) {
  try {
    return read(io, handle, flags);
  } catch (const fail& failed) {
    FreeImage_OutputMessageProc(FIF_BMP, "%s", failed.why.c_str());
    return nullptr;
  }
}
