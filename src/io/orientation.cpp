#include "orientation.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

// EXIF blocks are small; a tag past this is not looked for.
constexpr std::size_t most_exif_bytes = std::size_t{1} << 16;
// Chunks or markers passed before giving up, so a crafted file cannot make
// the search read it all.
constexpr int most_chunks = 1024;

std::uint32_t big_endian(const unsigned char* p, int bytes) {
  std::uint32_t value = 0;
  for (int i = 0; i < bytes; ++i) value = value << 8 | p[i];
  return value;
}
std::uint32_t little_endian(const unsigned char* p, int bytes) {
  std::uint32_t value = 0;
  for (int i = bytes - 1; i >= 0; --i) value = value << 8 | p[i];
  return value;
}

bool read_exactly(FreeImageIO* io, fi_handle handle, void* into, std::size_t size) {
  return size == 0 ||
         io->read_proc(into, 1, static_cast<unsigned>(size), handle) == static_cast<unsigned>(size);
}

bool skip(FreeImageIO* io, fi_handle handle, std::uint32_t bytes) {
  return io->seek_proc(handle, static_cast<long>(bytes), SEEK_CUR) == 0;
}

// The first `size` bytes of the block ahead, as EXIF; 1 when it is too large.
int exif_ahead(FreeImageIO* io, fi_handle handle, std::uint32_t size) {
  if (size > most_exif_bytes) return 1;
  std::vector<unsigned char> exif(size);
  return read_exactly(io, handle, exif.data(), size) ? exif_orientation(exif.data(), size) : 1;
}

// Markers up to the first scan: the APP1 segment that holds EXIF.
int jpeg_orientation(FreeImageIO* io, fi_handle handle) {
  unsigned char start[2];
  if (!read_exactly(io, handle, start, 2) || start[0] != 0xFF || start[1] != 0xD8) return 1;
  for (int i = 0; i < most_chunks; ++i) {
    unsigned char marker[4];
    if (!read_exactly(io, handle, marker, 4) || marker[0] != 0xFF) return 1;
    if (marker[1] == 0xDA || marker[1] == 0xD9) return 1;  // the scan, or the end
    const std::uint32_t length = big_endian(marker + 2, 2);
    if (length < 2) return 1;
    if (marker[1] == 0xE1 && length >= 8) {
      unsigned char name[6];
      if (!read_exactly(io, handle, name, 6)) return 1;
      if (std::memcmp(name, "Exif\0\0", 6) == 0) return exif_ahead(io, handle, length - 8);
      if (!skip(io, handle, length - 8)) return 1;
    } else if (!skip(io, handle, length - 2)) {
      return 1;
    }
  }
  return 1;
}

// Chunks up to the end: the eXIf chunk.
int png_orientation(FreeImageIO* io, fi_handle handle) {
  static const unsigned char signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  unsigned char start[8];
  if (!read_exactly(io, handle, start, 8) || std::memcmp(start, signature, 8) != 0) return 1;
  for (int i = 0; i < most_chunks; ++i) {
    unsigned char chunk[8];
    if (!read_exactly(io, handle, chunk, 8)) return 1;
    const std::uint32_t length = big_endian(chunk, 4);
    if (std::memcmp(chunk + 4, "eXIf", 4) == 0) return exif_ahead(io, handle, length);
    if (std::memcmp(chunk + 4, "IEND", 4) == 0 || length > 0x7FFFFFFF ||
        !skip(io, handle, length + 4))
      return 1;
  }
  return 1;
}

// RIFF chunks: the EXIF chunk of an extended WebP.
int webp_orientation(FreeImageIO* io, fi_handle handle) {
  unsigned char start[12];
  if (!read_exactly(io, handle, start, 12) || std::memcmp(start, "RIFF", 4) != 0 ||
      std::memcmp(start + 8, "WEBP", 4) != 0)
    return 1;
  for (int i = 0; i < most_chunks; ++i) {
    unsigned char chunk[8];
    if (!read_exactly(io, handle, chunk, 8)) return 1;
    const std::uint32_t length = little_endian(chunk + 4, 4);
    if (std::memcmp(chunk, "EXIF", 4) == 0) return exif_ahead(io, handle, length);
    if (length > 0x7FFFFFFF || !skip(io, handle, length + (length & 1))) return 1;
  }
  return 1;
}

}  // namespace

int exif_orientation(const unsigned char* exif, std::size_t size) {
  if (size >= 6 && std::memcmp(exif, "Exif\0\0", 6) == 0) exif += 6, size -= 6;
  if (size < 8) return 1;
  const bool little = exif[0] == 'I' && exif[1] == 'I';
  if (!little && !(exif[0] == 'M' && exif[1] == 'M')) return 1;
  const auto number = [&](std::size_t at, int bytes) {
    return little ? little_endian(exif + at, bytes) : big_endian(exif + at, bytes);
  };
  if (number(2, 2) != 42) return 1;
  const std::uint32_t directory = number(4, 4);
  if (directory > size - 2) return 1;
  const std::uint32_t entries = number(directory, 2);
  for (std::uint32_t i = 0; i < entries; ++i) {
    const std::size_t entry = directory + 2 + std::size_t{12} * i;
    if (entry + 12 > size) return 1;
    if (number(entry, 2) != 0x0112) continue;
    // SHORT, one value, held in the entry itself.
    if (number(entry + 2, 2) != 3 || number(entry + 4, 4) != 1) return 1;
    const std::uint32_t value = number(entry + 8, 2);
    return value >= 1 && value <= 8 ? static_cast<int>(value) : 1;
  }
  return 1;
}

int stored_orientation(FREE_IMAGE_FORMAT format, FreeImageIO* io, fi_handle handle) {
  if (io->seek_proc(handle, 0, SEEK_SET) != 0) return 1;
  switch (format) {
    case FIF_JPEG: return jpeg_orientation(io, handle);
    case FIF_PNG: return png_orientation(io, handle);
    case FIF_WEBP: return webp_orientation(io, handle);
    default: return 1;
  }
}

image_ptr turn_upright(image_ptr page, int orientation) {
  FIBITMAP* stored = page.get();
  switch (orientation) {
    case 2: FreeImage_FlipHorizontal(stored); return page;
    case 3:
      FreeImage_FlipHorizontal(stored);
      FreeImage_FlipVertical(stored);
      return page;
    case 4: FreeImage_FlipVertical(stored); return page;
    case 5:
    case 6:
    case 7:
    case 8: break;
    default: return page;
  }
  const std::uint32_t width = FreeImage_GetWidth(stored), height = FreeImage_GetHeight(stored);
  image_ptr turned(FreeImage_Allocate(static_cast<int>(height), static_cast<int>(width), 8));
  if (!turned) return nullptr;
  std::memcpy(FreeImage_GetPalette(turned.get()), FreeImage_GetPalette(stored),
              256 * sizeof(RGBQUAD));
  FreeImage_SetDotsPerMeterX(turned.get(), FreeImage_GetDotsPerMeterY(stored));
  FreeImage_SetDotsPerMeterY(turned.get(), FreeImage_GetDotsPerMeterX(stored));
  // The upright page's pixel (x, y), counted from the top left, is the
  // stored page's in column `column(y)` of row `row(x)`, also from the top
  // left. FreeImage keeps lines bottom up: line 0 is the bottom row.
  const bool first_row_left = orientation == 5 || orientation == 8;
  const bool first_column_top = orientation == 5 || orientation == 6;
  std::vector<const BYTE*> row(height);  // by x
  for (std::uint32_t x = 0; x < height; ++x) {
    const std::uint32_t from_top = first_row_left ? x : height - 1 - x;
    row[x] = FreeImage_GetScanLine(stored, static_cast<int>(height - 1 - from_top));
  }
  // A band of the stored page's lines at a time, so that the lines it reads
  // along each of its columns stay in the cache.
  constexpr std::uint32_t band = 64;
  for (std::uint32_t x0 = 0; x0 < height; x0 += band) {
    const std::uint32_t x1 = std::min(height, x0 + band);
    for (std::uint32_t y = 0; y < width; ++y) {
      const std::uint32_t column = first_column_top ? y : width - 1 - y;
      BYTE* line = FreeImage_GetScanLine(turned.get(), static_cast<int>(width - 1 - y));
      for (std::uint32_t x = x0; x < x1; ++x) line[x] = row[x][column];
    }
  }
  return turned;
}
