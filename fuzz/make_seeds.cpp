// Writes the fuzzer's seed corpus: tiny valid pages in the formats users feed
// the tool, each behind the eleven parameter bytes (typical settings).
#include <FreeImage.h>

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_seeds <directory>\n");
    return 2;
  }
  // region_size 31, sensitivity -0.2, bounds 0 and 255, q 1.0, p1 0.5, p2 0.8.
  const unsigned char parameters[11] = {30,   0x38, 0xFF, 20,   235, 0x40,
                                        0x1F, 0xA0, 0x0F, 0x00, 0x19};
  FIBITMAP* page = FreeImage_Allocate(19, 13, 8, 0, 0, 0);
  RGBQUAD* palette = FreeImage_GetPalette(page);
  for (int i = 0; i < 256; ++i)
    palette[i].rgbRed = palette[i].rgbGreen = palette[i].rgbBlue = static_cast<BYTE>(i);
  for (int s = 0; s < 13; ++s)
    for (int x = 0; x < 19; ++x)
      FreeImage_GetScanLine(page, s)[x] =
          static_cast<BYTE>((x % 5 == 0 && s % 4 != 0) ? 40 : 200 - x);
  const struct {
    FREE_IMAGE_FORMAT format;
    int flags;
    const char* name;
  } seeds[] = {{FIF_PNG, 0, "page.png"},          {FIF_TIFF, 0, "page_lzw.tif"},
               {FIF_TIFF, TIFF_NONE, "page.tif"}, {FIF_BMP, 0, "page.bmp"},
               {FIF_PGMRAW, 0, "page.pgm"},       {FIF_JPEG, 0, "page.jpg"},
               {FIF_GIF, 0, "page.gif"}};
  int status = 0;
  for (const auto& seed : seeds) {
    FIMEMORY* memory = FreeImage_OpenMemory();
    BYTE* bytes = nullptr;
    DWORD size = 0;
    if (!FreeImage_SaveToMemory(seed.format, page, memory, seed.flags) ||
        !FreeImage_AcquireMemory(memory, &bytes, &size)) {
      std::fprintf(stderr, "make_seeds: cannot encode %s\n", seed.name);
      status = 1;
    } else {
      const std::string path = std::string(argv[1]) + "/" + seed.name;
      std::FILE* out = std::fopen(path.c_str(), "wb");
      if (!out || std::fwrite(parameters, 1, sizeof parameters, out) != sizeof parameters ||
          std::fwrite(bytes, 1, size, out) != size || std::fclose(out) != 0) {
        std::fprintf(stderr, "make_seeds: cannot write %s\n", path.c_str());
        status = 1;
      }
    }
    FreeImage_CloseMemory(memory);
  }
  FreeImage_Unload(page);
  return status;
}
