#include "helpers.h"

#include <cstring>

FIBITMAP* new_bilevel_like(FIBITMAP* source) {
  FIBITMAP* image =
      FreeImage_Allocate(FreeImage_GetWidth(source), FreeImage_GetHeight(source), 1, 0, 0, 0);
  if (!image) return nullptr;
  RGBQUAD* palette = FreeImage_GetPalette(image);
  palette[0].rgbBlue = palette[0].rgbGreen = palette[0].rgbRed = 0;
  palette[1].rgbBlue = palette[1].rgbGreen = palette[1].rgbRed = 255;
  return image;
}

void copy_resolution(FIBITMAP* from, FIBITMAP* to) {
  FreeImage_SetDotsPerMeterX(to, FreeImage_GetDotsPerMeterX(from));
  FreeImage_SetDotsPerMeterY(to, FreeImage_GetDotsPerMeterY(from));
}

// The stages index lines and columns with int.
static bool addressable(FIBITMAP* image) {
  return FreeImage_GetWidth(image) <= INT32_MAX && FreeImage_GetHeight(image) <= INT32_MAX;
}

FIBITMAP* finish_result(FIBITMAP* source, FIBITMAP* result, bool ok) {
  if (!ok) {
    FreeImage_Unload(result);
    return nullptr;
  }
  copy_resolution(source, result);
  return result;
}

bool is_gray8(FIBITMAP* image) {
  return image && FreeImage_GetImageType(image) == FIT_BITMAP && FreeImage_GetBPP(image) == 8 &&
         addressable(image);
}

bool is_bilevel_like(FIBITMAP* image, FIBITMAP* like) {
  return image && FreeImage_GetImageType(image) == FIT_BITMAP && FreeImage_GetBPP(image) == 1 &&
         FreeImage_GetWidth(image) == FreeImage_GetWidth(like) &&
         FreeImage_GetHeight(image) == FreeImage_GetHeight(like);
}

void store_bits(BYTE* line, const std::uint8_t* bits, int count) {
  int x = 0;
  for (; x + 8 <= count; x += 8) {
    // Eight 0/1 bytes to one byte, first byte in the most significant bit:
    // the product moves byte i's bit to bit 63 - i without carries.
    std::uint64_t eight;
    std::memcpy(&eight, bits + x, sizeof eight);
    line[x >> 3] = static_cast<BYTE>((eight * 0x8040201008040201ull) >> 56);
  }
  if (x < count) {
    unsigned byte = 0, mask = 0;
    for (int i = 0; x + i < count; ++i) {
      byte |= unsigned{bits[x + i]} << (7 - i);
      mask |= 1u << (7 - i);
    }
    BYTE& last = line[x >> 3];
    last = static_cast<BYTE>((last & ~mask) | byte);
  }
}

namespace {

// Byte value to its eight bits as 0/1 bytes, most significant first.
struct bit_table {
  std::uint64_t expanded[256];
  bit_table() {
    for (unsigned byte = 0; byte < 256; ++byte) {
      std::uint8_t bits[8];
      for (int i = 0; i < 8; ++i) bits[i] = (byte >> (7 - i)) & 1u;
      std::memcpy(&expanded[byte], bits, sizeof bits);
    }
  }
};
const bit_table bits_of;

}  // namespace

void unpack_bits(const BYTE* line, int width, std::uint8_t* bits) {
  int x = 0;
  for (; x + 8 <= width; x += 8) std::memcpy(bits + x, &bits_of.expanded[line[x >> 3]], 8);
  for (; x < width; ++x) bits[x] = (line[x >> 3] >> (7 - (x & 7))) & 1u;
}
