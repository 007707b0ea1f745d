// libFuzzer target: the bytes are an image file, preceded by eleven bytes that
// choose the seven parameters (and, by the lowest bit of the fifth, whether
// the page is made grey as tovri_batch makes it, through its own BMP reader
// and the conversion). It runs the tools' own loader (format detection, size
// check, damage check) and the three stages, as both tools do, minus the
// saves.
#include "binarize.h"
#include "bmp.h"
#include "load.h"
#include "messages.h"
#include "written_by.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

namespace {

constexpr std::size_t parameter_bytes = 11;
// Pages are capped so that one input cannot make FreeImage allocate gigabytes
// (the tool's own limit is the machine's memory, far above the fuzzer's).
constexpr std::uint64_t max_pixels = 1u << 22;
// What such a page may need with its decoded form and grey copy: 16-bit RGBA
// (8 bytes a pixel), the grey page and the stages' results, generously.
constexpr std::uint64_t max_need_bytes = max_pixels * 24;

int read_i16(const std::uint8_t* p) { return static_cast<std::int16_t>(p[0] | (p[1] << 8)); }

// Pages whose header claims a reasonable size, or whose format has no
// header-only read; a BMP made grey by the tools' own reader's header.
bool small_enough(const std::uint8_t* data, std::size_t size, bool to_grey) {
  FIMEMORY* memory =
      FreeImage_OpenMemory(const_cast<std::uint8_t*>(data), static_cast<DWORD>(size));
  if (!memory) return false;
  bool ok = false;
  const FREE_IMAGE_FORMAT format = FreeImage_GetFileTypeFromMemory(memory, 0);
  // Formats without header-only reads are decoded too, or their decoders
  // would never be fuzzed; a huge claim there ends as a refused allocation.
  if (format != FIF_UNKNOWN && !FreeImage_FIFSupportsNoPixels(format)) {
    ok = true;
  } else if (format != FIF_UNKNOWN) {
    FreeImageIO io = fimemory_io();
    FIBITMAP* header = format == FIF_BMP && to_grey
                           ? read_bmp(&io, memory, FIF_LOAD_NOPIXELS)
                           : FreeImage_LoadFromMemory(format, memory, FIF_LOAD_NOPIXELS);
    ok = !header ||
         std::uint64_t{FreeImage_GetWidth(header)} * FreeImage_GetHeight(header) <= max_pixels;
    if (header) FreeImage_Unload(header);
  }
  FreeImage_CloseMemory(memory);
  return ok;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  install_message_handlers(uncaptured_messages::framed_on_stdout);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < parameter_bytes) return 0;
  const std::uint8_t* p = data;
  parameters values;
  values.region_size = p[0] < 250 ? 1 + p[0] % 40 : 100 * (p[0] - 249) + p[1];
  values.sensitivity = read_i16(p + 1) / 1000.0;
  values.lower_bound = p[3] - 20;
  values.upper_bound = p[4] + 20;
  values.q = read_i16(p + 5) / 8000.0;
  values.p1 = read_i16(p + 7) / 8000.0;
  values.p2 = read_i16(p + 9) / 8000.0;
  if (values.p1 == 1.0) return 0;  // refused by the command lines
  const bool to_grey = p[4] & 1;
  data += parameter_bytes;
  size -= parameter_bytes;
  if (!small_enough(data, size, to_grey)) return 0;

  // The load path takes a file name: an in-memory file serves.
  const int fd = memfd_create("page", 0);
  if (fd < 0) return 0;
  if (write(fd, data, size) != static_cast<ssize_t>(size)) {
    close(fd);
    return 0;
  }
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  // tovri_batch reads what tool wrote a file in its own process, undecoded.
  [[maybe_unused]] const file_origin origin = written_by(path);
  loaded_page loaded;
  try {
    // tovri_batch's path also turns a page upright by its orientation tag.
    // A page of a format without a header-only read is asked for by its
    // decoded need, before it is made grey: the cap holds there too, or
    // converting tens of megapixels under the sanitizers outlasts the timeout.
    load_hooks hooks;
    hooks.admit = [](std::uint64_t need, std::uint64_t&) { return need <= max_need_bytes; };
    loaded = load_page(path.c_str(), -1, 0, hooks, to_grey, 1,
                       to_grey ? orientation_use::upright : orientation_use::none);
  } catch (const std::bad_alloc&) {  // the grey copy could not be had, as the tools report it
  }
  close(fd);
  if (!loaded.image) return 0;
  // The cap again on the decoded page: a header can understate it (a GIF's
  // logical screen with one frame far larger), and the stages on a page of
  // gigapixels outlast any timeout without being at fault.
  if (std::uint64_t{FreeImage_GetWidth(loaded.image.get())} *
          FreeImage_GetHeight(loaded.image.get()) >
      max_pixels)
    return 0;
  stage_results stages;
  binarize_page(loaded.image.get(), values, 1, stages);
  return 0;
}
