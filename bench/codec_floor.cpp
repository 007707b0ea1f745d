// codec_floor: what a page costs without the stages, for scripts/bench-floor
// to pair the tools with. Each page is decoded with FreeImage, made bilevel
// by one threshold pass, and written as the tools write their files:
//
//   codec_floor batch OUT_DIR PAGE...  one G4 TIFF a page, as tovri_batch
//                                      writes its result
//   codec_floor thres OUT_DIR PAGE...  three TIFFs a page, as tovri_thres
//                                      writes its own (two bilevel, the
//                                      8-bit page itself as the third)
//
// Both write through the project's own writer (G4 for the bilevel files),
// one page after another on one thread.
#include "atomic_file.h"
#include "messages.h"

#include <FreeImage.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Ink (0) where the grey is below 128, as a 1-bit bitmap whose palette is
// black then white: the plain bilevel kind the G4 writer takes.
FIBITMAP* threshold(FIBITMAP* grey) {
  const unsigned width = FreeImage_GetWidth(grey), height = FreeImage_GetHeight(grey);
  FIBITMAP* bilevel = FreeImage_Allocate(static_cast<int>(width), static_cast<int>(height), 1);
  if (!bilevel) return nullptr;
  RGBQUAD* palette = FreeImage_GetPalette(bilevel);
  palette[0] = RGBQUAD{0, 0, 0, 0};
  palette[1] = RGBQUAD{255, 255, 255, 0};
  for (unsigned y = 0; y < height; ++y) {
    const BYTE* from = FreeImage_GetScanLine(grey, static_cast<int>(y));
    BYTE* to = FreeImage_GetScanLine(bilevel, static_cast<int>(y));
    for (unsigned x = 0; x < width; x += 8) {
      unsigned byte = 0;
      for (unsigned b = 0; b < 8; ++b)
        byte = (byte << 1) | (x + b < width && from[x + b] >= 128 ? 1u : 0u);
      to[x / 8] = static_cast<BYTE>(byte);
    }
  }
  return bilevel;
}

bool write(const std::vector<save_request>& requests) {
  bool written = true;
  for (const saved_file& saved : save_images(requests, FIF_TIFF, 1)) {
    if (saved.reason.empty()) continue;
    std::fprintf(stderr, "codec_floor: %s\n", saved.reason.c_str());
    written = false;
  }
  return written;
}

bool one_page(bool three, const std::string& out, const char* path, int index) {
  FIBITMAP* page = FreeImage_Load(FreeImage_GetFileType(path), path, 0);
  if (!page || FreeImage_GetBPP(page) != 8) {
    std::fprintf(stderr, "codec_floor: %s is no 8-bit page\n", path);
    if (page) FreeImage_Unload(page);
    return false;
  }
  FIBITMAP* bilevel = threshold(page);
  bool written = bilevel != nullptr;
  const std::string name = out + "/" + std::to_string(index);
  if (written && three)
    written = write({{bilevel, name + "_rough.tif"},
                     {page, name + "_background.tif"},
                     {bilevel, name + "_result.tif"}});
  else if (written)
    written = write({{bilevel, name + ".tif"}});
  if (bilevel) FreeImage_Unload(bilevel);
  FreeImage_Unload(page);
  return written;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || (std::strcmp(argv[1], "batch") != 0 && std::strcmp(argv[1], "thres") != 0)) {
    std::fprintf(stderr, "usage: codec_floor batch|thres OUT_DIR PAGE...\n");
    return 2;
  }
  install_message_handlers(uncaptured_messages::line_on_stderr);
  const bool three = std::strcmp(argv[1], "thres") == 0;
  for (int i = 3; i < argc; ++i)
    if (!one_page(three, argv[2], argv[i], i - 3)) return 1;
  return 0;
}
