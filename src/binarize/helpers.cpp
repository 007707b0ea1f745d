#include "helpers.h"

#include <cstring>

void store_bits(std::uint8_t* line, const std::uint8_t* bits, int count) {
  int x = 0;
  for (; x + 8 <= count; x += 8) {
    // Eight 0/1 bytes to one byte, first byte in the most significant bit:
    // the product moves byte i's bit to bit 63 - i without carries.
    std::uint64_t eight;
    std::memcpy(&eight, bits + x, sizeof eight);
    line[x >> 3] = static_cast<std::uint8_t>((eight * 0x8040201008040201ull) >> 56);
  }
  if (x < count) {
    unsigned byte = 0, mask = 0;
    for (int i = 0; x + i < count; ++i) {
      byte |= unsigned{bits[x + i]} << (7 - i);
      mask |= 1u << (7 - i);
    }
    std::uint8_t& last = line[x >> 3];
    last = static_cast<std::uint8_t>((last & ~mask) | byte);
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

void unpack_bits(const std::uint8_t* line, int width, std::uint8_t* bits) {
  int x = 0;
  for (; x + 8 <= width; x += 8) std::memcpy(bits + x, &bits_of.expanded[line[x >> 3]], 8);
  for (; x < width; ++x) bits[x] = (line[x >> 3] >> (7 - (x & 7))) & 1u;
}

void unpack_bytes(const std::uint8_t* line, int width, std::uint8_t* bytes) {
  int x = 0;
  // A 0/1 byte times 255 is 0 or 255, and no byte's product reaches the next.
  for (; x + 8 <= width; x += 8) {
    const std::uint64_t eight = bits_of.expanded[line[x >> 3]] * 0xFFu;
    std::memcpy(bytes + x, &eight, 8);
  }
  for (; x < width; ++x) bytes[x] = static_cast<std::uint8_t>(-((line[x >> 3] >> (7 - (x & 7))) & 1u));
}
