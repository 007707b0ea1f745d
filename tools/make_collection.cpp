// make_collection: writes a small synthetic collection for runs across
// machines (scripts/test-cluster): many small 8-bit pages in nested folders,
// PNG and TIFF, every seventh file a multi-page TIFF, a few names with a space.
//
// Usage: make_collection <dir> <files> [width]
//
// Each page is a light, unevenly lit paper with dark strokes and noise, drawn
// from a seed made of its file and page number, so every run writes the same
// bytes. The pages' total is printed on standard output.

#include <FreeImage.h>
#include <tiffio.h>

#include <sys/stat.h>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

struct bitmap_unloader {
  void operator()(FIBITMAP* b) const { FreeImage_Unload(b); }
};
using bitmap = std::unique_ptr<FIBITMAP, bitmap_unloader>;

uint64_t splitmix(uint64_t& state) {
  uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

bitmap draw_page(unsigned width, unsigned height, uint64_t seed) {
  bitmap page(FreeImage_Allocate(width, height, 8));
  if (!page) return page;
  RGBQUAD* palette = FreeImage_GetPalette(page.get());
  for (int i = 0; i < 256; ++i) {
    palette[i].rgbRed = palette[i].rgbGreen = palette[i].rgbBlue = static_cast<BYTE>(i);
  }
  FreeImage_SetDotsPerMeterX(page.get(), 11811);  // 300 dpi
  FreeImage_SetDotsPerMeterY(page.get(), 11811);
  uint64_t state = seed;
  const unsigned lines = 6 + splitmix(state) % 6;
  for (unsigned s = 0; s < height; ++s) {
    BYTE* row = FreeImage_GetScanLine(page.get(), s);
    for (unsigned x = 0; x < width; ++x) {
      // Paper darkening towards one corner, with sensor noise.
      int grey = 230 - static_cast<int>(60 * (x + s) / (width + height));
      grey += static_cast<int>(splitmix(state) % 17) - 8;
      // Text lines: short dark dashes of varying length on evenly spaced rows.
      const unsigned pitch = height / (lines + 1);
      const unsigned in_line = s % pitch;
      if (s >= pitch / 2 && in_line < pitch / 4 && ((x / 7 + s / pitch) * 2654435761u) % 5 != 0) {
        grey = 40 + static_cast<int>(splitmix(state) % 40);
      }
      row[x] = static_cast<BYTE>(grey < 0 ? 0 : grey > 255 ? 255 : grey);
    }
  }
  return page;
}

bool make_folders(const std::string& path) {
  for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1)) {
    const std::string folder = path.substr(0, at);
    if (mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
      std::fprintf(stderr, "make_collection: cannot create \"%s\": %s\n", folder.c_str(),
                   std::strerror(errno));
      return false;
    }
  }
  return true;
}

// File i's relative name: fifty files a folder, every third folder with a
// subfolder, and now and then a space in the name.
std::string file_name(unsigned i, bool multipage) {
  char name[96];
  const unsigned volume = i / 50;
  const char* sub = (volume % 3 == 1 && i % 2 == 1) ? "box 2/" : "";
  const char* extension = multipage || i % 3 == 0 ? "tif" : "png";
  if (i % 25 == 3) {
    std::snprintf(name, sizeof name, "vol%02u/%sleaf %04u a.%s", volume, sub, i, extension);
  } else {
    std::snprintf(name, sizeof name, "vol%02u/%sp%04u.%s", volume, sub, i, extension);
  }
  return name;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    std::fprintf(stderr, "usage: make_collection <dir> <files> [width]\n");
    return 2;
  }
  const std::string dir = argv[1];
  const long files = std::strtol(argv[2], nullptr, 10);
  const long width = argc == 4 ? std::strtol(argv[3], nullptr, 10) : 320;
  if (files < 1 || files > 100000 || width < 16 || width > 20000) {
    std::fprintf(stderr, "make_collection: files must be 1 to 100000 and width 16 to 20000\n");
    return 2;
  }
  FreeImage_Initialise();
  // FreeImage asks libtiff for tags a page lacks; that is no error here.
  TIFFSetWarningHandler(nullptr);
  TIFFSetErrorHandler(nullptr);
  unsigned pages = 0;
  for (unsigned i = 0; i < files; ++i) {
    const bool multipage = i % 7 == 5;
    const unsigned count = multipage ? 2 + i % 3 : 1;
    const std::string path = dir + "/" + file_name(i, multipage);
    if (!make_folders(path)) return 1;
    // Sizes differ a little from file to file, as scans do.
    const unsigned w = static_cast<unsigned>(width) + i % 5 * 8;
    const unsigned h = w * 4 / 3 + i % 3;
    bool saved = true;
    if (multipage) {
      FIMULTIBITMAP* tiff = FreeImage_OpenMultiBitmap(FIF_TIFF, path.c_str(), TRUE, FALSE);
      saved = tiff != nullptr;
      for (unsigned p = 0; saved && p < count; ++p) {
        bitmap page = draw_page(w, h, i * 16ULL + p);
        saved = page != nullptr;
        if (saved) FreeImage_AppendPage(tiff, page.get());
      }
      if (tiff) saved = FreeImage_CloseMultiBitmap(tiff) && saved;
    } else {
      bitmap page = draw_page(w, h, i * 16ULL);
      const FREE_IMAGE_FORMAT format = path.back() == 'f' ? FIF_TIFF : FIF_PNG;
      saved = page && FreeImage_Save(format, page.get(), path.c_str(), 0);
    }
    if (!saved) {
      std::fprintf(stderr, "make_collection: cannot write \"%s\"\n", path.c_str());
      return 1;
    }
    pages += count;
  }
  FreeImage_DeInitialise();
  std::printf("%u\n", pages);
  return 0;
}
