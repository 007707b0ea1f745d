// codec_floor: what a page costs without the stages, for scripts/bench-floor
// to pair the tools with. Each page is decoded with FreeImage and its files
// are written as the tools write theirs, through the project's own writer (G4
// for the bilevel files), one page after another on one thread:
//
//   codec_floor batch OUT_DIR PAGE...  the page made bilevel by one threshold
//                                      pass, one G4 TIFF a page, as
//                                      tovri_batch writes its result
//   codec_floor thres OUT_DIR PAGE ROUGH BACKGROUND RESULT
//                                      the page decoded, then the three given
//                                      images written as tovri_thres writes
//                                      them: its own results, whose codes
//                                      cost what their content makes them
//   codec_floor dump IMAGE RAW         IMAGE (any format FreeImage reads) as
//                                      a raw file for `thres`, whose reading
//                                      costs a copy, not a decode
#include "atomic_file.h"
#include "messages.h"

#include <FreeImage.h>

#include <cstdint>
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

bool one_page(const std::string& out, const char* path, int index) {
  FIBITMAP* page = FreeImage_Load(FreeImage_GetFileType(path), path, 0);
  if (!page || FreeImage_GetBPP(page) != 8) {
    std::fprintf(stderr, "codec_floor: %s is no 8-bit page\n", path);
    if (page) FreeImage_Unload(page);
    return false;
  }
  FIBITMAP* bilevel = threshold(page);
  const bool written =
      bilevel != nullptr && write({{bilevel, out + "/" + std::to_string(index) + ".tif"}});
  if (bilevel) FreeImage_Unload(bilevel);
  FreeImage_Unload(page);
  return written;
}

// The raw form: width, height, bits a pixel, dots a metre (x, y), the
// palette's entries, then FreeImage's scan lines as they lie in memory.
struct raw_header {
  std::uint32_t width, height, bpp, per_metre_x, per_metre_y, colours;
};

bool dump(const char* path, const char* raw) {
  FIBITMAP* image = FreeImage_Load(FreeImage_GetFileType(path), path, 0);
  if (!image) {
    std::fprintf(stderr, "codec_floor: cannot read %s\n", path);
    return false;
  }
  const raw_header header{FreeImage_GetWidth(image),          FreeImage_GetHeight(image),
                          FreeImage_GetBPP(image),            FreeImage_GetDotsPerMeterX(image),
                          FreeImage_GetDotsPerMeterY(image), FreeImage_GetColorsUsed(image)};
  FILE* file = std::fopen(raw, "wb");
  bool written = file && std::fwrite(&header, sizeof header, 1, file) == 1 &&
                 std::fwrite(FreeImage_GetPalette(image), sizeof(RGBQUAD), header.colours,
                             file) == header.colours;
  const std::size_t bits = std::size_t{FreeImage_GetPitch(image)} * header.height;
  written = written && std::fwrite(FreeImage_GetBits(image), 1, bits, file) == bits;
  if (file && std::fclose(file) != 0) written = false;
  FreeImage_Unload(image);
  if (!written) std::fprintf(stderr, "codec_floor: cannot write %s\n", raw);
  return written;
}

FIBITMAP* read_raw(const char* raw) {
  FILE* file = std::fopen(raw, "rb");
  raw_header header{};
  FIBITMAP* image = nullptr;
  if (file && std::fread(&header, sizeof header, 1, file) == 1)
    image = FreeImage_Allocate(static_cast<int>(header.width), static_cast<int>(header.height),
                               static_cast<int>(header.bpp));
  bool read = image && FreeImage_GetColorsUsed(image) == header.colours &&
              std::fread(FreeImage_GetPalette(image), sizeof(RGBQUAD), header.colours, file) ==
                  header.colours;
  const std::size_t bits = image ? std::size_t{FreeImage_GetPitch(image)} * header.height : 0;
  read = read && std::fread(FreeImage_GetBits(image), 1, bits, file) == bits;
  if (file) std::fclose(file);
  if (!read) {
    std::fprintf(stderr, "codec_floor: cannot read %s\n", raw);
    if (image) FreeImage_Unload(image);
    return nullptr;
  }
  FreeImage_SetDotsPerMeterX(image, header.per_metre_x);
  FreeImage_SetDotsPerMeterY(image, header.per_metre_y);
  return image;
}

bool three_files(const std::string& out, const char* path, char** raws) {
  FIBITMAP* page = FreeImage_Load(FreeImage_GetFileType(path), path, 0);
  if (!page) {
    std::fprintf(stderr, "codec_floor: cannot read %s\n", path);
    return false;
  }
  FreeImage_Unload(page);
  FIBITMAP* images[3] = {read_raw(raws[0]), read_raw(raws[1]), read_raw(raws[2])};
  const bool written = images[0] && images[1] && images[2] &&
                       write({{images[0], out + "/niblack_treshold.tif"},
                              {images[1], out + "/tovri_background.tif"},
                              {images[2], out + "/filtered.tif"}});
  for (FIBITMAP* image : images)
    if (image) FreeImage_Unload(image);
  return written;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if ((mode != "batch" || argc < 4) && (mode != "thres" || argc != 7) &&
      (mode != "dump" || argc != 4)) {
    std::fprintf(stderr,
                 "usage: codec_floor batch OUT_DIR PAGE...\n"
                 "       codec_floor thres OUT_DIR PAGE ROUGH BACKGROUND RESULT\n"
                 "       codec_floor dump IMAGE RAW\n");
    return 2;
  }
  install_message_handlers(uncaptured_messages::line_on_stderr);
  if (mode == "dump") return dump(argv[2], argv[3]) ? 0 : 1;
  if (mode == "thres") return three_files(argv[2], argv[3], argv + 4) ? 0 : 1;
  for (int i = 3; i < argc; ++i)
    if (!one_page(argv[2], argv[i], i - 3)) return 1;
  return 0;
}
