// libFuzzer target: the plain PNG reader against FreeImage's own decode. The
// bytes are a file, after the eleven bytes the seeds begin with (the other
// target's parameters, unused here). Whatever the reader takes, FreeImage must
// read silently to the same pixels, palette and resolution; anything else
// aborts. The lowest bit of the first byte asks for gamma to be ignored; the
// next one has every chunk's CRC made right first, so that mutations reach
// past the CRC checks into the image data.
#include "messages.h"
#include "plain_png.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <zlib.h>

namespace {

// Every whole chunk's CRC set to what its type and data give.
void mend_crcs(std::vector<std::uint8_t>& png) {
  for (std::size_t at = 8; png.size() - at >= 12;) {
    const std::uint32_t length = std::uint32_t{png[at]} << 24 | png[at + 1] << 16 | png[at + 2] << 8 | png[at + 3];
    if (length > png.size() - at - 12) return;
    const uLong crc = crc32(0, png.data() + at + 4, length + 4);
    for (int i = 0; i < 4; ++i) png[at + 8 + length + i] = static_cast<std::uint8_t>(crc >> (24 - 8 * i));
    at += std::size_t{length} + 12;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr std::size_t skipped = 11;
  // The pixel cap keeps one input from asking FreeImage for gigabytes.
  constexpr std::uint64_t max_pixels = 1u << 22;
  if (size < skipped + plain_png_header_size) return 0;
  const bool mend = data[0] & 2;
  const int flags = data[0] & 1 ? PNG_IGNOREGAMMA : 0;
  std::vector<std::uint8_t> file(data + skipped, data + size);
  if (mend) mend_crcs(file);
  data = file.data();
  size = file.size();
  const std::uint64_t width = std::uint64_t{data[16]} << 24 | data[17] << 16 | data[18] << 8 | data[19];
  const std::uint64_t height = std::uint64_t{data[20]} << 24 | data[21] << 16 | data[22] << 8 | data[23];
  if (width * height > max_pixels) return 0;
  std::vector<std::uint8_t> copy(data, data + size);  // the reader joins its data up in place
  const image_ptr mine = read_plain_png(copy.data(), copy.size(), flags);
  if (!mine) return 0;
  library_messages said;
  image_ptr theirs;
  {
    const message_capture capture(said);
    FIMEMORY* memory = FreeImage_OpenMemory(const_cast<std::uint8_t*>(data), static_cast<DWORD>(size));
    theirs.reset(FreeImage_LoadFromMemory(FIF_PNG, memory, flags));
    FreeImage_CloseMemory(memory);
  }
  FIBITMAP* a = mine.get();
  FIBITMAP* b = theirs.get();
  if (!b || !said.diagnostics.empty() || FreeImage_GetBPP(a) != FreeImage_GetBPP(b) ||
      FreeImage_GetWidth(a) != FreeImage_GetWidth(b) ||
      FreeImage_GetHeight(a) != FreeImage_GetHeight(b) ||
      FreeImage_GetPitch(a) != FreeImage_GetPitch(b) ||
      std::memcmp(FreeImage_GetBits(a), FreeImage_GetBits(b),
                  std::size_t{FreeImage_GetPitch(a)} * FreeImage_GetHeight(a)) != 0 ||
      std::memcmp(FreeImage_GetPalette(a), FreeImage_GetPalette(b), 256 * sizeof(RGBQUAD)) != 0 ||
      FreeImage_GetDotsPerMeterX(a) != FreeImage_GetDotsPerMeterX(b) ||
      FreeImage_GetDotsPerMeterY(a) != FreeImage_GetDotsPerMeterY(b))
    std::abort();
  return 0;
}
