// The bilevel TIFF writer against FreeImage's own, whose G4 codes are
// libtiff's: on random pages of many shapes and kinds of content, the same
// file, byte for byte.
#include "fixtures.h"
#include "g4_tiff.h"
#include "messages.h"

#include <gtest/gtest.h>
#include <tiffio.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>

namespace {

struct bitmap_deleter {
  void operator()(FIBITMAP* image) const { FreeImage_Unload(image); }
};
using bitmap = std::unique_ptr<FIBITMAP, bitmap_deleter>;

// A page of runs whose lengths are drawn up to `longest`, each line either
// new or a copy of the line above with a few pixels flipped (as text lines
// are), so that all the modes occur: pass, vertical, horizontal, long runs.
bitmap random_page(std::mt19937& random, unsigned width, unsigned height, unsigned longest,
                   bool white_is_zero) {
  bitmap page(FreeImage_Allocate(width, height, 1));
  RGBQUAD* palette = FreeImage_GetPalette(page.get());
  const BYTE first = white_is_zero ? 255 : 0;
  palette[0].rgbRed = palette[0].rgbGreen = palette[0].rgbBlue = first;
  palette[1].rgbRed = palette[1].rgbGreen = palette[1].rgbBlue = 255 - first;
  FreeImage_SetDotsPerMeterX(page.get(), random() % 40000);
  FreeImage_SetDotsPerMeterY(page.get(), random() % 40000);
  std::uniform_int_distribution<unsigned> run(1, longest);
  const unsigned pitch = FreeImage_GetPitch(page.get());
  for (unsigned s = 0; s < height; ++s) {
    BYTE* line = FreeImage_GetScanLine(page.get(), static_cast<int>(s));
    const unsigned kind = random() % 4;
    if (s > 0 && kind == 0) {  // the line above, a few pixels changed
      std::memcpy(line, FreeImage_GetScanLine(page.get(), static_cast<int>(s - 1)), pitch);
      for (unsigned i = random() % 4; i > 0; --i) {
        const unsigned x = random() % width;
        line[x >> 3] ^= static_cast<BYTE>(0x80 >> (x & 7));
      }
      continue;
    }
    std::memset(line, 0, pitch);
    if (kind == 1) continue;  // blank: the next line is coded against it
    // Random bits past the width too: the padding must not count.
    for (unsigned i = (width + 7) / 8; i < pitch; ++i) line[i] = static_cast<BYTE>(random());
    bool ink = random() % 2;
    for (unsigned x = 0; x < width;) {
      const unsigned length = kind == 2 ? 1 + random() % 3 : run(random);
      for (unsigned end = std::min(width, x + length); x < end; ++x)
        if (ink) line[x >> 3] |= static_cast<BYTE>(0x80 >> (x & 7));
      ink = !ink;
    }
  }
  return page;
}

// The file with the byte that word-aligns the directory after an odd-sized
// strip set to zero: it is never written, and FreeImage's memory leaves
// whatever was there.
std::string without_gap(std::string bytes) {
  EXPECT_GE(bytes.size(), 8u);
  if (bytes.size() < 8) return bytes;
  // Little-endian TIFFs, read on a little-endian host: the directory's
  // offset, then its StripByteCounts (one LONG, in its entry).
  const auto number = [&](std::size_t at, std::size_t size) {
    std::uint32_t value = 0;
    if (at + size <= bytes.size()) std::memcpy(&value, bytes.data() + at, size);
    return value;
  };
  const std::uint32_t directory = number(4, 4), entries = number(directory, 2);
  for (std::uint32_t i = 0; i < entries; ++i) {
    const std::size_t entry = directory + 2 + 12 * i;
    if (number(entry, 2) != TIFFTAG_STRIPBYTECOUNTS) continue;
    const std::uint32_t strip_end = 8 + number(entry + 8, 4);
    if (strip_end % 2 == 1 && strip_end + 1 == directory) bytes[strip_end] = 0;
  }
  return bytes;
}

}  // namespace

TEST(G4Tiff, WritesWhatFreeImageWritesOnRandomPages) {
  std::mt19937 random(20261226);
  const unsigned shapes[][2] = {{1, 1},    {1, 40},   {40, 1},   {7, 3},    {8, 8},
                                {63, 5},   {64, 9},   {65, 9},   {200, 30}, {1000, 20},
                                {2623, 4}, {2624, 4}, {2625, 3}, {6000, 6}, {70000, 2}};
  for (const auto& [width, height] : shapes)
    for (const unsigned longest : {1u, 4u, 70u, 3000u, 9000u})
      for (const bool white_is_zero : {false, true}) {
        SCOPED_TRACE(testing::Message() << width << " x " << height << ", runs up to " << longest
                                        << (white_is_zero ? ", min-is-white" : ""));
        const bitmap page = random_page(random, width, height, longest, white_is_zero);
        ASSERT_TRUE(is_plain_bilevel(page.get()));
        std::string ours;
        ASSERT_TRUE(write_g4_tiff(page.get(), ours));
        ASSERT_EQ(without_gap(ours), without_gap(file_bytes_of(page.get(), FIF_TIFF)));
      }
}

TEST(G4Tiff, TakesOnlyPlainBilevelPages) {
  bitmap grey(FreeImage_Allocate(4, 4, 8));
  EXPECT_FALSE(is_plain_bilevel(grey.get()));
  bitmap coloured(FreeImage_Allocate(4, 4, 1));
  FreeImage_GetPalette(coloured.get())[1].rgbRed = 255;
  EXPECT_FALSE(is_plain_bilevel(coloured.get()));
  bitmap tagged(FreeImage_Allocate(4, 4, 1));
  RGBQUAD* palette = FreeImage_GetPalette(tagged.get());
  palette[1].rgbRed = palette[1].rgbGreen = palette[1].rgbBlue = 255;
  EXPECT_TRUE(is_plain_bilevel(tagged.get()));
  FreeImage_SetMetadataKeyValue(FIMD_COMMENTS, tagged.get(), "Comment", "scanned");
  EXPECT_FALSE(is_plain_bilevel(tagged.get()));
}
