// Writes the fuzzer's seed corpus: a tiny valid page in every format FreeImage
// reads, each behind the eleven parameter bytes (typical settings). Formats
// FreeImage writes are encoded by FreeImage, the others are written here byte
// by byte. The fuzz target finds the format by content, so a seed is kept only
// when FreeImage identifies it as its own format and decodes it; a format
// without such a seed is reported and skipped.
#include <FreeImage.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif
#include <tiffio.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace {

using bytes = std::string;

std::string last_message;

// The test page: dark strokes every fifth column on a light ramp, 8-bit grey.
FIBITMAP* make_page(int width, int height) {
  FIBITMAP* page = FreeImage_Allocate(width, height, 8, 0, 0, 0);
  RGBQUAD* palette = FreeImage_GetPalette(page);
  for (int i = 0; i < 256; ++i)
    palette[i].rgbRed = palette[i].rgbGreen = palette[i].rgbBlue = static_cast<BYTE>(i);
  for (int s = 0; s < height; ++s)
    for (int x = 0; x < width; ++x)
      FreeImage_GetScanLine(page, s)[x] =
          static_cast<BYTE>((x % 5 == 0 && s % 4 != 0) ? 40 : 200 - x);
  return page;
}

struct page_ptr {
  FIBITMAP* bitmap;
  explicit page_ptr(FIBITMAP* b) : bitmap(b) {}
  page_ptr(const page_ptr&) = delete;
  page_ptr& operator=(const page_ptr&) = delete;
  ~page_ptr() {
    if (bitmap) FreeImage_Unload(bitmap);
  }
};

int width_of(FIBITMAP* page) { return static_cast<int>(FreeImage_GetWidth(page)); }
int height_of(FIBITMAP* page) { return static_cast<int>(FreeImage_GetHeight(page)); }
// Row 0 is the top row, as most file formats store it.
int grey_at(FIBITMAP* page, int x, int y) {
  return FreeImage_GetScanLine(page, height_of(page) - 1 - y)[x];
}

void put8(bytes& out, unsigned v) { out += static_cast<char>(v & 0xFF); }
void put16le(bytes& out, unsigned v) { put8(out, v), put8(out, v >> 8); }
void put32le(bytes& out, std::uint32_t v) { put16le(out, v & 0xFFFF), put16le(out, v >> 16); }
void put16be(bytes& out, unsigned v) { put8(out, v >> 8), put8(out, v); }
void put32be(bytes& out, std::uint32_t v) { put16be(out, v >> 16), put16be(out, v & 0xFFFF); }

// PackBits (PICT, IFF ByteRun1): n-1 then n literals, or 1-n then the repeated byte.
bytes pack_bits(const bytes& row) {
  bytes out;
  for (std::size_t i = 0; i < row.size();) {
    std::size_t run = 1;
    while (i + run < row.size() && run < 128 && row[i + run] == row[i]) ++run;
    if (run >= 2) {
      put8(out, 257 - run);
      out += row[i];
      i += run;
      continue;
    }
    std::size_t end = i;
    while (end < row.size() && end - i < 128 && !(end + 1 < row.size() && row[end] == row[end + 1]))
      ++end;
    put8(out, end - i - 1);
    out += row.substr(i, end - i);
    i = end;
  }
  return out;
}

std::uint32_t crc32(const bytes& data) {
  std::uint32_t crc = 0xFFFFFFFF;
  for (const char c : data) {
    crc ^= static_cast<unsigned char>(c);
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
  }
  return ~crc;
}

// Encoders write into a string. Some seek past the end to leave padding
// bytes unwritten; they read as zero here, as in a file, so that the seeds
// are the same from run to run.
struct string_sink {
  bytes data;
  std::size_t position = 0;
};

unsigned read_sink(void* buffer, unsigned size, unsigned count, fi_handle handle) {
  auto* sink = static_cast<string_sink*>(handle);
  const std::size_t left =
      sink->position < sink->data.size() ? sink->data.size() - sink->position : 0;
  const std::size_t items = size ? std::min<std::size_t>(count, left / size) : 0;
  sink->data.copy(static_cast<char*>(buffer), items * size, sink->position);
  sink->position += items * size;
  return static_cast<unsigned>(items);
}

unsigned write_sink(void* buffer, unsigned size, unsigned count, fi_handle handle) {
  auto* sink = static_cast<string_sink*>(handle);
  const std::size_t length = std::size_t{size} * count;
  if (sink->data.size() < sink->position + length) sink->data.resize(sink->position + length, '\0');
  sink->data.replace(sink->position, length, static_cast<const char*>(buffer), length);
  sink->position += length;
  return count;
}

int seek_sink(fi_handle handle, long offset, int origin) {
  auto* sink = static_cast<string_sink*>(handle);
  const long base = origin == SEEK_SET   ? 0
                    : origin == SEEK_CUR ? static_cast<long>(sink->position)
                                         : static_cast<long>(sink->data.size());
  if (base + offset < 0) return -1;
  sink->position = static_cast<std::size_t>(base + offset);
  return 0;
}

long tell_sink(fi_handle handle) {
  return static_cast<long>(static_cast<string_sink*>(handle)->position);
}

// Empty when FreeImage cannot encode the bitmap in the format.
bytes encode(FREE_IMAGE_FORMAT format, FIBITMAP* bitmap, int flags) {
  FreeImageIO io = {read_sink, write_sink, seek_sink, tell_sink};
  string_sink sink;
  if (!FreeImage_SaveToHandle(format, bitmap, &io, &sink, flags)) return {};
  return sink.data;
}

// ZSoft PCX: one 8-bit plane, run-length coded lines, grey palette at the end.
bytes pcx(FIBITMAP* page) {
  const int width = width_of(page), height = height_of(page), line = (width + 1) & ~1;
  bytes out;
  put8(out, 0x0A), put8(out, 5), put8(out, 1), put8(out, 8);
  put16le(out, 0), put16le(out, 0), put16le(out, width - 1), put16le(out, height - 1);
  put16le(out, 72), put16le(out, 72);
  out += bytes(48 + 1, '\0');  // 16-colour palette, reserved
  put8(out, 1), put16le(out, line), put16le(out, 1);
  out.resize(128, '\0');
  for (int y = 0; y < height; ++y) {
    bytes row(line, '\0');
    for (int x = 0; x < width; ++x) row[x] = static_cast<char>(grey_at(page, x, y));
    for (int x = 0; x < line;) {
      int run = 1;
      while (x + run < line && run < 63 && row[x + run] == row[x]) ++run;
      if (run > 1 || static_cast<unsigned char>(row[x]) >= 0xC0) put8(out, 0xC0 | run);
      out += row[x];
      x += run;
    }
  }
  put8(out, 0x0C);
  for (int i = 0; i < 256; ++i) put8(out, i), put8(out, i), put8(out, i);
  return out;
}

// Windows bitmap, 8-bit run-length coded (FreeImage's own RLE8 does not read
// back): runs as count and value, other stretches in absolute mode.
bytes bmp_rle8(FIBITMAP* page) {
  const int width = width_of(page), height = height_of(page);
  bytes data;
  for (int y = height - 1; y >= 0; --y) {
    for (int x = 0; x < width;) {
      int run = 1;
      while (x + run < width && run < 255 && grey_at(page, x + run, y) == grey_at(page, x, y))
        ++run;
      int end = x;
      while (end < width && end - x < 255 &&
             !(end + 1 < width && grey_at(page, end, y) == grey_at(page, end + 1, y)))
        ++end;
      if (run >= 2 || end - x < 3) {
        put8(data, run), put8(data, grey_at(page, x, y));
        x += run;
        continue;
      }
      put8(data, 0), put8(data, end - x);
      for (; x < end; ++x) put8(data, grey_at(page, x, y));
      if (data.size() % 2) put8(data, 0);
    }
    put8(data, 0), put8(data, y == 0 ? 1 : 0);  // end of line, of bitmap
  }
  const std::uint32_t offset = 14 + 40 + 1024;
  bytes out = "BM";
  put32le(out, offset + data.size()), put32le(out, 0), put32le(out, offset);
  put32le(out, 40), put32le(out, width), put32le(out, height), put16le(out, 1), put16le(out, 8);
  put32le(out, 1), put32le(out, data.size()), put32le(out, 2835), put32le(out, 2835);
  put32le(out, 256), put32le(out, 0);
  for (int i = 0; i < 256; ++i) put8(out, i), put8(out, i), put8(out, i), put8(out, 0);
  return out + data;
}

// Sun raster: 8-bit, grey colour map, lines padded to 16 bits. FreeImage
// refuses a full 256-entry map, so the map stops at 254.
bytes sun_raster(FIBITMAP* page, bool run_length) {
  const int width = width_of(page), height = height_of(page), line = (width + 1) & ~1;
  bytes data;
  for (int y = 0; y < height; ++y) {
    bytes row;
    for (int x = 0; x < line; ++x) put8(row, x < width ? grey_at(page, x, y) : 0);
    if (!run_length) {
      data += row;
      continue;
    }
    // 0x80 escapes: 0x80 0 is a literal 0x80, 0x80 n v is n + 1 copies of v.
    for (int x = 0; x < line;) {
      int run = 1;
      while (x + run < line && run < 256 && row[x + run] == row[x]) ++run;
      if (run >= 3 || row[x] == '\x80')
        put8(data, 0x80), put8(data, run - 1), data += row[x];
      else
        data += bytes(run, row[x]);
      x += run;
    }
  }
  bytes out;
  put32be(out, 0x59A66A95), put32be(out, width), put32be(out, height), put32be(out, 8);
  put32be(out, data.size()), put32be(out, run_length ? 2 : 1), put32be(out, 1), put32be(out, 765);
  for (int plane = 0; plane < 3; ++plane)
    for (int i = 0; i < 255; ++i) put8(out, i);
  return out + data;
}
bytes sun_raster_standard(FIBITMAP* page) { return sun_raster(page, false); }
bytes sun_raster_run_length(FIBITMAP* page) { return sun_raster(page, true); }

// X bitmap: C source, least significant bit first, set bits are ink.
bytes xbm(FIBITMAP* page) {
  const int width = width_of(page), height = height_of(page);
  bytes out = "#define page_width " + std::to_string(width) + "\n#define page_height " +
              std::to_string(height) + "\nstatic char page_bits[] = {\n";
  for (int y = 0; y < height; ++y)
    for (int x0 = 0; x0 < width; x0 += 8) {
      unsigned bits = 0;
      for (int x = x0; x < width && x < x0 + 8; ++x)
        if (grey_at(page, x, y) < 128) bits |= 1u << (x - x0);
      char hex[8];
      std::snprintf(hex, sizeof hex, "0x%02x", bits);
      out += hex;
      out += (y == height - 1 && x0 + 8 >= width) ? "};\n" : ",";
    }
  return out;
}

// SGI image: one 8-bit channel, run-length coded, rows from the bottom up.
bytes sgi(FIBITMAP* page) {
  const int width = width_of(page), height = height_of(page);
  bytes out;
  put16be(out, 474), put8(out, 1), put8(out, 1), put16be(out, 2);
  put16be(out, width), put16be(out, height), put16be(out, 1);
  put32be(out, 0), put32be(out, 255);
  out.resize(512, '\0');  // name, colour map 0 (normal), reserved
  std::vector<bytes> rows;
  for (int y = height - 1; y >= 0; --y) {
    bytes row;
    for (int x = 0; x < width;) {
      int run = 1;
      while (x + run < width && run < 127 && grey_at(page, x + run, y) == grey_at(page, x, y))
        ++run;
      if (run >= 2) {
        put8(row, run), put8(row, grey_at(page, x, y));
        x += run;
        continue;
      }
      int end = x;
      while (end < width && end - x < 127 &&
             !(end + 1 < width && grey_at(page, end, y) == grey_at(page, end + 1, y)))
        ++end;
      put8(row, 0x80 | (end - x));
      for (; x < end; ++x) put8(row, grey_at(page, x, y));
    }
    put8(row, 0);
    rows.push_back(row);
  }
  std::uint32_t offset = 512 + 8 * height;
  for (const bytes& row : rows) put32be(out, offset), offset += row.size();
  for (const bytes& row : rows) put32be(out, row.size());
  for (const bytes& row : rows) out += row;
  return out;
}

bytes iff_chunk(const char* type, const bytes& data) {
  bytes out(type, 4);
  put32be(out, data.size());
  out += data;
  if (data.size() % 2) out += '\0';
  return out;
}

// Amiga IFF ILBM: eight interleaved bit planes, ByteRun1 coded, grey colour map.
bytes ilbm(FIBITMAP* page) {
  const int width = width_of(page), height = height_of(page), plane_row = (width + 15) / 16 * 2;
  bytes header;
  put16be(header, width), put16be(header, height), put16be(header, 0), put16be(header, 0);
  put8(header, 8), put8(header, 0), put8(header, 1), put8(header, 0);
  put16be(header, 0), put8(header, 1), put8(header, 1);
  put16be(header, width), put16be(header, height);
  bytes map;
  for (int i = 0; i < 256; ++i) put8(map, i), put8(map, i), put8(map, i);
  bytes body;
  for (int y = 0; y < height; ++y)
    for (int plane = 0; plane < 8; ++plane) {
      bytes row(plane_row, '\0');
      for (int x = 0; x < width; ++x)
        if (grey_at(page, x, y) >> plane & 1) row[x / 8] |= static_cast<char>(0x80 >> (x % 8));
      body += pack_bits(row);
    }
  const bytes form =
      "ILBM" + iff_chunk("BMHD", header) + iff_chunk("CMAP", map) + iff_chunk("BODY", body);
  return iff_chunk("FORM", form);
}

// DirectDraw surface: uncompressed 24-bit BGR (FreeImage reads whole 4x4 blocks only).
bytes dds(FIBITMAP* page) {
  const int width = width_of(page) & ~3, height = height_of(page) & ~3;
  bytes out = "DDS ";
  put32le(out, 124), put32le(out, 0x100F), put32le(out, height), put32le(out, width);
  put32le(out, width * 3), put32le(out, 0), put32le(out, 0);
  out += bytes(44, '\0');
  put32le(out, 32), put32le(out, 0x40), put32le(out, 0), put32le(out, 24);
  put32le(out, 0xFF0000), put32le(out, 0xFF00), put32le(out, 0xFF), put32le(out, 0);
  put32le(out, 0x1000), out += bytes(16, '\0');
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) out += bytes(3, static_cast<char>(grey_at(page, x, y)));
  return out;
}

// Commodore 64 Koala Painter: a 160x200 multicolour bitmap; the page sits top
// left in black (screen high nibble), light grey (low nibble) and white
// (background).
bytes koala(FIBITMAP* page) {
  bytes out;
  put8(out, 0x00), put8(out, 0x60);  // load address
  bytes bitmap(8000, '\0');
  for (int y = 0; y < height_of(page); ++y)
    for (int x = 0; x < width_of(page); ++x) {
      const int grey = grey_at(page, x, y), code = grey < 100 ? 1 : grey < 190 ? 2 : 0;
      bitmap[(y / 8) * 320 + (x / 4) * 8 + y % 8] |= static_cast<char>(code << (6 - 2 * (x % 4)));
    }
  out += bitmap;
  out += bytes(1000, static_cast<char>(0x0F));  // black and light grey
  out += bytes(1000, static_cast<char>(0x0C));  // colour RAM: grey
  put8(out, 0x01);                              // background: white
  return out;
}

// Macintosh PICT version 2: one PackBitsRect opcode, 8-bit with a grey colour table.
bytes pict(FIBITMAP* page) {
  const int width = width_of(page), height = height_of(page), row_bytes = (width + 1) & ~1;
  const auto rect = [&](bytes& out) {
    put16be(out, 0), put16be(out, 0), put16be(out, height), put16be(out, width);
  };
  bytes out(512, '\0');
  put16be(out, 0);  // size, unused in version 2
  rect(out);
  put16be(out, 0x0011), put16be(out, 0x02FF);
  put16be(out, 0x0C00), put16be(out, 0xFFFE), put16be(out, 0);
  put32be(out, 0x00480000), put32be(out, 0x00480000);
  rect(out);
  put32be(out, 0);
  put16be(out, 0x0001), put16be(out, 10);  // clip region: the frame
  rect(out);
  put16be(out, 0x0098);
  put16be(out, 0x8000 | row_bytes);
  rect(out);
  put16be(out, 0), put16be(out, 0), put32be(out, 0);  // version, packing
  put32be(out, 0x00480000), put32be(out, 0x00480000);
  put16be(out, 0), put16be(out, 8), put16be(out, 1), put16be(out, 8);  // chunky, 8 bits, 1 part
  put32be(out, 0), put32be(out, 0), put32be(out, 0);
  put32be(out, 0), put16be(out, 0), put16be(out, 255);
  for (int i = 0; i < 256; ++i)
    put16be(out, i), put16be(out, i * 257), put16be(out, i * 257), put16be(out, i * 257);
  rect(out);
  rect(out);
  put16be(out, 0);  // source copy
  for (int y = 0; y < height; ++y) {
    bytes row(row_bytes, '\0');
    for (int x = 0; x < width; ++x) row[x] = static_cast<char>(grey_at(page, x, y));
    const bytes packed = pack_bits(row);
    put8(out, packed.size());
    out += packed;
  }
  if (out.size() % 2) out += '\0';
  put16be(out, 0x00FF);
  return out;
}

bytes png_chunk(const char* type, const bytes& data) {
  bytes out;
  put32be(out, data.size());
  const bytes body = type + data;
  out += body;
  put32be(out, crc32(body));
  return out;
}

// MNG: FreeImage's PNG of the page, framed by the MNG signature, MHDR and MEND.
bytes mng(FIBITMAP* page) {
  const bytes png = encode(FIF_PNG, page, 0);
  if (png.size() <= 8) return {};
  bytes header;
  put32be(header, width_of(page)), put32be(header, height_of(page)), put32be(header, 1);
  header += bytes(16, '\0');  // layer, frame and time counts unknown; no profile
  return bytes("\x8AMNG\r\n\x1A\n", 8) + png_chunk("MHDR", header) + png.substr(8) +
         png_chunk("MEND", "");
}

// Camera raw as a DNG: a little-endian TIFF holding linear RGB, 16 bits a sample.
bytes dng(FIBITMAP* page) {
  const int width = width_of(page), height = height_of(page);
  struct entry {
    unsigned tag, type;
    std::uint32_t count;
    bytes data;
  };
  const auto shorts = [](std::initializer_list<unsigned> values) {
    bytes out;
    for (unsigned v : values) put16le(out, v);
    return out;
  };
  const auto long1 = [](std::uint32_t v) {
    bytes out;
    put32le(out, v);
    return out;
  };
  std::vector<entry> entries = {
      {254, 4, 1, long1(0)},
      {256, 4, 1, long1(width)},
      {257, 4, 1, long1(height)},
      {258, 3, 3, shorts({16, 16, 16})},
      {259, 3, 1, shorts({1})},
      {262, 3, 1, shorts({34892})},  // linear raw
      {271, 2, 5, bytes("Page", 5)},
      {272, 2, 5, bytes("Seed", 5)},
      {273, 4, 1, long1(0)},  // strip offset, set below (entries[8])
      {277, 3, 1, shorts({3})},
      {278, 4, 1, long1(height)},
      {279, 4, 1, long1(width * height * 6)},
      {284, 3, 1, shorts({1})},
      {50706, 1, 4, bytes("\1\4\0\0", 4)},
  };
  const std::uint32_t ifd_end = 8 + 2 + 12 * entries.size() + 4;
  std::uint32_t extra = 0;
  for (const entry& e : entries)
    if (e.data.size() > 4) extra += (e.data.size() + 1) & ~1u;
  entries[8].data = long1(ifd_end + extra);
  bytes out = "II";
  put16le(out, 42), put32le(out, 8), put16le(out, entries.size());
  bytes tail;
  for (entry& e : entries) {
    put16le(out, e.tag), put16le(out, e.type), put32le(out, e.count);
    if (e.data.size() > 4) {
      put32le(out, ifd_end + tail.size());
      tail += e.data;
      if (tail.size() % 2) tail += '\0';
    } else {
      e.data.resize(4, '\0');
      out += e.data;
    }
  }
  put32le(out, 0);
  out += tail;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      for (int sample = 0; sample < 3; ++sample) put16le(out, grey_at(page, x, y) * 257);
  return out;
}

// ink1: 1-bit with the ink bits set, as PBM stores them (FreeImage writes the
// bits whatever the palette says).
enum class depth { automatic, grey8, bilevel, ink1, rgb24 };

// Formats whose seeds are listed rather than chosen automatically: variants
// worth fuzzing (other codings of the same page), sizes some encoders need,
// and the PNM family, whose kind follows the bit depth and flags, not the format.
struct exported_seed {
  FREE_IMAGE_FORMAT format;
  const char* name;
  depth kind;
  int flags, width, height;
};
const exported_seed exported_seeds[] = {
    {FIF_TIFF, "page_lzw.tif", depth::grey8, 0, 19, 13},
    {FIF_TIFF, "page.tif", depth::grey8, TIFF_NONE, 19, 13},
    {FIF_TIFF, "page_packbits.tif", depth::grey8, TIFF_PACKBITS, 19, 13},
    {FIF_TIFF, "page_g4.tif", depth::bilevel, TIFF_CCITTFAX4, 19, 13},
    {FIF_PGMRAW, "page.pgm", depth::grey8, 0, 19, 13},
    {FIF_PGM, "page_ascii.pgm", depth::grey8, PNM_SAVE_ASCII, 19, 13},
    {FIF_PBMRAW, "page.pbm", depth::ink1, 0, 19, 13},
    // FreeImage writes a text PBM line to a whole byte: a width of 8n reads back.
    {FIF_PBM, "page_ascii.pbm", depth::ink1, PNM_SAVE_ASCII, 24, 13},
    {FIF_PPMRAW, "page.ppm", depth::rgb24, 0, 19, 13},
    {FIF_PPM, "page_ascii.ppm", depth::rgb24, PNM_SAVE_ASCII, 19, 13},
    {FIF_TARGA, "page.tga", depth::automatic, 0, 19, 13},
    {FIF_TARGA, "page_rle.tga", depth::grey8, TARGA_SAVE_RLE, 19, 13},
    {FIF_PNG, "page.png", depth::automatic, 0, 19, 13},
    {FIF_PNG, "page_interlaced.png", depth::grey8, PNG_INTERLACED, 19, 13},
    {FIF_JPEG, "page.jpg", depth::automatic, 0, 19, 13},
    {FIF_JPEG, "page_progressive.jpg", depth::grey8, JPEG_PROGRESSIVE, 19, 13},
    {FIF_WEBP, "page.webp", depth::automatic, 0, 19, 13},
    {FIF_WEBP, "page_lossless.webp", depth::automatic, WEBP_LOSSLESS, 19, 13},
    {FIF_PSD, "page.psd", depth::automatic, 0, 19, 13},
    {FIF_PSD, "page_raw.psd", depth::automatic, PSD_NONE, 19, 13},
    {FIF_ICO, "page.ico", depth::automatic, 0, 19, 19},  // square icons only
    {FIF_J2K, "page.j2k", depth::automatic, 0, 32, 32},  // six resolution levels
    {FIF_JP2, "page.jp2", depth::automatic, 0, 32, 32},
    {FIF_JXR, "page.jxr", depth::automatic, 0, 32, 32},  // 16 pixels at least
};

struct written_seed {
  FREE_IMAGE_FORMAT format;
  const char* name;
  bytes (*write)(FIBITMAP*);
  int width, height;
};
const written_seed written_seeds[] = {
    {FIF_PCX, "page.pcx", pcx, 19, 13},
    {FIF_RAS, "page.ras", sun_raster_standard, 19, 13},
    {FIF_RAS, "page_rle.ras", sun_raster_run_length, 19, 13},
    {FIF_XBM, "page.xbm", xbm, 19, 13},
    {FIF_SGI, "page.sgi", sgi, 19, 13},
    {FIF_IFF, "page.iff", ilbm, 19, 13},
    {FIF_DDS, "page.dds", dds, 20, 16},
    {FIF_KOALA, "page.koa", koala, 19, 13},
    {FIF_PICT, "page.pct", pict, 19, 13},
    {FIF_MNG, "page.mng", mng, 19, 13},
    {FIF_BMP, "page_rle.bmp", bmp_rle8, 19, 13},
    {FIF_RAW, "page.dng", dng, 24, 24},  // 22 at least
};

// Read-only formats not written here, and why.
struct unwritten_format {
  FREE_IMAGE_FORMAT format;
  const char* why;
};
const unwritten_format unwritten_formats[] = {
    {FIF_CUT, "FreeImage has no content check for Dr. Halo files"},
    {FIF_PCD, "FreeImage has no content check for Photo CD files"},
};

// FreeImage's PBM reader takes all six PNM kinds, so content says PBM for each.
bool pnm(FREE_IMAGE_FORMAT format) {
  return format == FIF_PBM || format == FIF_PBMRAW || format == FIF_PGM || format == FIF_PGMRAW ||
         format == FIF_PPM || format == FIF_PPMRAW;
}

// Empty when FreeImage finds the file to be of the format and decodes it.
std::string refusal(const bytes& file, FREE_IMAGE_FORMAT format) {
  if (file.empty()) return "encoding failed";
  FIMEMORY* memory = FreeImage_OpenMemory(reinterpret_cast<BYTE*>(const_cast<char*>(file.data())),
                                          static_cast<DWORD>(file.size()));
  std::string why;
  const FREE_IMAGE_FORMAT found = FreeImage_GetFileTypeFromMemory(memory, 0);
  if (found != format && !(pnm(found) && pnm(format))) {
    why = std::string("identified as ") +
          (found == FIF_UNKNOWN ? "unknown" : FreeImage_GetFormatFromFIF(found));
  } else if (FIBITMAP* decoded = FreeImage_LoadFromMemory(found, memory, 0)) {
    FreeImage_Unload(decoded);
  } else {
    why = "decoding failed";
  }
  FreeImage_CloseMemory(memory);
  return why;
}

// A bit depth or image type the format exports, best for a grey page first.
std::vector<FIBITMAP*> exportable(FREE_IMAGE_FORMAT format, FIBITMAP* page, depth kind) {
  std::vector<FIBITMAP*> out;
  const auto bpp = [&](depth d, int n) {
    return (kind == depth::automatic || kind == d) && FreeImage_FIFSupportsExportBPP(format, n);
  };
  if (bpp(depth::grey8, 8)) out.push_back(FreeImage_Clone(page));
  if (bpp(depth::rgb24, 24)) out.push_back(FreeImage_ConvertTo24Bits(page));
  if (bpp(depth::bilevel, 1)) out.push_back(FreeImage_Threshold(page, 128));
  if (kind == depth::ink1 && FreeImage_FIFSupportsExportBPP(format, 1)) {
    FIBITMAP* ink = FreeImage_Threshold(page, 128);
    if (ink) {
      FreeImage_Invert(ink);
      RGBQUAD* palette = FreeImage_GetPalette(ink);
      std::swap(palette[0], palette[1]);
    }
    out.push_back(ink);
  }
  if (kind == depth::automatic)
    for (const FREE_IMAGE_TYPE type : {FIT_FLOAT, FIT_RGBF})
      if (FreeImage_FIFSupportsExportType(format, type))
        out.push_back(FreeImage_ConvertToType(page, type, TRUE));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
#if defined(__SANITIZE_ADDRESS__)
  // Some of FreeImage's encoders leak a few hundred bytes; this tool runs for a
  // second and is no part of the product, so they are not reported.
  __lsan_disable();
#endif
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_seeds <directory>\n");
    return 2;
  }
  // FreeImage's TIFF writer asks libtiff about EXIF tags it does not know;
  // that noise would bury the report.
  TIFFSetWarningHandler(nullptr);
  TIFFSetErrorHandler(nullptr);
  FreeImage_SetOutputMessage(
      [](FREE_IMAGE_FORMAT, const char* message) { last_message = message ? message : ""; });
  // region_size 31, sensitivity -0.2, bounds 0 and 255, q 1.0, p1 0.5, p2 0.8.
  const unsigned char parameters[11] = {30,   0x38, 0xFF, 20,   235, 0x40,
                                        0x1F, 0xA0, 0x0F, 0x00, 0x19};
  int status = 0;
  const auto save = [&](const char* name, const bytes& file) {
    const std::string path = std::string(argv[1]) + "/" + name;
    std::FILE* out = std::fopen(path.c_str(), "wb");
    if (!out || std::fwrite(parameters, 1, sizeof parameters, out) != sizeof parameters ||
        std::fwrite(file.data(), 1, file.size(), out) != file.size() || std::fclose(out) != 0) {
      std::fprintf(stderr, "make_seeds: cannot write %s\n", path.c_str());
      status = 1;
    }
  };
  const auto skip = [](const char* format, const char* name, const std::string& why) {
    std::fprintf(stderr, "make_seeds: no seed %s for %s: %s%s%s\n", name, format, why.c_str(),
                 last_message.empty() ? "" : "; FreeImage: ", last_message.c_str());
  };
  // Tries each exportable depth in turn; true when one made a seed.
  const auto export_seed = [&](FREE_IMAGE_FORMAT format, const char* name, depth kind, int flags,
                               int width, int height) {
    page_ptr page(make_page(width, height));
    // The reason the preferred depth failed is the one reported.
    std::string why = "no exportable bit depth or type", message;
    bool kept = false, tried = false;
    for (FIBITMAP* converted : exportable(format, page.bitmap, kind)) {
      page_ptr owned(converted);
      if (kept || !converted) continue;
      last_message.clear();
      const bytes file = encode(format, converted, flags);
      const std::string refused = refusal(file, format);
      if (refused.empty()) {
        save(name, file), kept = true;
      } else if (!tried) {
        why = refused, message = last_message, tried = true;
      }
    }
    if (!kept) last_message = message, skip(FreeImage_GetFormatFromFIF(format), name, why);
    return kept;
  };

  for (int i = 0; i < FreeImage_GetFIFCount(); ++i) {
    const auto format = static_cast<FREE_IMAGE_FORMAT>(i);
    const char* format_name = FreeImage_GetFormatFromFIF(format);
    const std::string extensions = FreeImage_GetFIFExtensionList(format);
    const std::string name = "page." + extensions.substr(0, extensions.find(','));
    if (!FreeImage_FIFSupportsReading(format)) {
      last_message.clear();
      skip(format_name, name.c_str(), "FreeImage cannot read it");
      continue;
    }
    // libjxr's encoder copies between overlapping buffers (AddressSanitizer
    // stops it), and its files are not identified by content anyway.
    if (format == FIF_JXR) {
      last_message.clear();
      skip(format_name, name.c_str(), "its encoder is not safe to run");
      continue;
    }
    bool listed = false;
    for (const exported_seed& seed : exported_seeds)
      if (seed.format == format) {
        listed = true;
        export_seed(format, seed.name, seed.kind, seed.flags, seed.width, seed.height);
      }
    if (!listed && FreeImage_FIFSupportsWriting(format)) {
      listed = true;
      export_seed(format, name.c_str(), depth::automatic, 0, 19, 13);
    }
    for (const written_seed& seed : written_seeds)
      if (seed.format == format) {
        listed = true;
        page_ptr page(make_page(seed.width, seed.height));
        last_message.clear();
        const bytes file = seed.write(page.bitmap);
        const std::string why = refusal(file, format);
        if (why.empty())
          save(seed.name, file);
        else
          skip(format_name, seed.name, why);
      }
    if (!listed) {
      std::string why = "read only, and not written here";
      for (const unwritten_format& unwritten : unwritten_formats)
        if (unwritten.format == format) why = unwritten.why;
      last_message.clear();
      skip(format_name, name.c_str(), why);
    }
  }
  return status;
}
