// Puts images side by side, each scaled to the same height, on a white strip:
// the README's picture of a page, its ground truth and the tool's result.
//
//   make_side_by_side <out.png> <total width> <image>...
#include <FreeImage.h>
#include <tiffio.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s <out.png> <total width> <image>...\n", argv[0]);
    return 2;
  }
  // FreeImage asks libtiff for tags a file lacks; that is no error here.
  TIFFSetWarningHandler(nullptr);
  TIFFSetErrorHandler(nullptr);
  const int total_width = std::atoi(argv[2]);
  const int count = argc - 3, gap = 12;
  std::vector<FIBITMAP*> images;
  for (int i = 3; i < argc; ++i) {
    FREE_IMAGE_FORMAT format = FreeImage_GetFileType(argv[i], 0);
    FIBITMAP* loaded = format == FIF_UNKNOWN ? nullptr : FreeImage_Load(format, argv[i], 0);
    FIBITMAP* grey = loaded ? FreeImage_ConvertToGreyscale(loaded) : nullptr;
    if (loaded) FreeImage_Unload(loaded);
    if (!grey) {
      std::fprintf(stderr, "make_side_by_side: cannot read %s\n", argv[i]);
      return 1;
    }
    images.push_back(grey);
  }
  // Every panel as wide as the first page allows, all at the first's scale.
  const int panel_width = (total_width - gap * (count - 1)) / count;
  const double scale = double(panel_width) / FreeImage_GetWidth(images[0]);
  const int panel_height = int(FreeImage_GetHeight(images[0]) * scale + 0.5);
  FIBITMAP* strip = FreeImage_Allocate(total_width, panel_height, 8);
  RGBQUAD* palette = FreeImage_GetPalette(strip);
  for (int i = 0; i < 256; ++i)
    palette[i].rgbRed = palette[i].rgbGreen = palette[i].rgbBlue = BYTE(i);
  for (int s = 0; s < panel_height; ++s)
    for (int x = 0; x < total_width; ++x) FreeImage_GetScanLine(strip, s)[x] = 255;
  for (int i = 0; i < count; ++i) {
    // Box filtering averages the pixels each output pixel covers, so thin
    // strokes of a mask stay visible as grey.
    FIBITMAP* panel = FreeImage_Rescale(images[i], panel_width, panel_height, FILTER_BOX);
    FIBITMAP* grey = FreeImage_ConvertToGreyscale(panel);
    FreeImage_Paste(strip, grey, i * (panel_width + gap), 0, 256);
    FreeImage_Unload(grey);
    FreeImage_Unload(panel);
    FreeImage_Unload(images[i]);
  }
  const bool saved = FreeImage_Save(FIF_PNG, strip, argv[1], PNG_Z_BEST_COMPRESSION);
  FreeImage_Unload(strip);
  if (!saved) std::fprintf(stderr, "make_side_by_side: cannot write %s\n", argv[1]);
  return saved ? 0 : 1;
}
