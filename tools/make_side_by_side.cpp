// Puts images side by side, each scaled to the same height, on a white strip:
// the pictures in docs/ of a page, its ground truth and the tool's result, and
// of a colour page, its grey and the result (--colour keeps colours).
// --crop X,Y adds a last panel at 1:1: the region of the first image whose
// top left corner is pixel (X, Y), above the same region of the last image,
// so that strokes can be judged pixel for pixel beside the scaled pages.
//
//   make_side_by_side [--colour] [--crop X,Y] <out.png> <total width> <image>...
#include <FreeImage.h>
#include <tiffio.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

int main(int argc, char** argv) {
  const bool colour = argc > 1 && std::strcmp(argv[1], "--colour") == 0;
  if (colour) ++argv, --argc;
  int crop_x = -1, crop_y = -1;
  if (argc > 2 && std::strcmp(argv[1], "--crop") == 0) {
    if (std::sscanf(argv[2], "%d,%d", &crop_x, &crop_y) != 2 || crop_x < 0 || crop_y < 0) {
      std::fprintf(stderr, "make_side_by_side: --crop takes X,Y, not %s\n", argv[2]);
      return 2;
    }
    argv += 2, argc -= 2;
  }
  const bool crop = crop_x >= 0;
  if (argc < 4) {
    std::fprintf(stderr,
                 "usage: make_side_by_side [--colour] [--crop X,Y] <out.png> <total width> "
                 "<image>...\n");
    return 2;
  }
  FIBITMAP* (*const panel_kind)(FIBITMAP*) =
      colour ? FreeImage_ConvertTo24Bits : FreeImage_ConvertToGreyscale;
  // FreeImage asks libtiff for tags a file lacks; that is no error here.
  TIFFSetWarningHandler(nullptr);
  TIFFSetErrorHandler(nullptr);
  const int total_width = std::atoi(argv[2]);
  const int count = argc - 3, gap = 12, panels = count + (crop ? 1 : 0);
  std::vector<FIBITMAP*> images;
  for (int i = 3; i < argc; ++i) {
    FREE_IMAGE_FORMAT format = FreeImage_GetFileType(argv[i], 0);
    FIBITMAP* loaded = format == FIF_UNKNOWN ? nullptr : FreeImage_Load(format, argv[i], 0);
    FIBITMAP* grey = loaded ? panel_kind(loaded) : nullptr;
    if (loaded) FreeImage_Unload(loaded);
    if (!grey) {
      std::fprintf(stderr, "make_side_by_side: cannot read %s\n", argv[i]);
      return 1;
    }
    images.push_back(grey);
  }
  // Every panel as wide as the first page allows, all at the first's scale.
  const int panel_width = (total_width - gap * (panels - 1)) / panels;
  const double scale = double(panel_width) / FreeImage_GetWidth(images[0]);
  const int panel_height = int(FreeImage_GetHeight(images[0]) * scale + 0.5);
  FIBITMAP* strip = FreeImage_Allocate(total_width, panel_height, colour ? 24 : 8);
  if (!colour) {
    RGBQUAD* palette = FreeImage_GetPalette(strip);
    for (int i = 0; i < 256; ++i)
      palette[i].rgbRed = palette[i].rgbGreen = palette[i].rgbBlue = BYTE(i);
  }
  for (int s = 0; s < panel_height; ++s)
    for (unsigned x = 0; x < FreeImage_GetLine(strip); ++x)
      FreeImage_GetScanLine(strip, s)[x] = 255;
  for (int i = 0; i < count; ++i) {
    // Box filtering averages the pixels each output pixel covers, so thin
    // strokes of a mask stay visible as grey.
    FIBITMAP* panel = FreeImage_Rescale(images[i], panel_width, panel_height, FILTER_BOX);
    FIBITMAP* grey = panel_kind(panel);
    FreeImage_Paste(strip, grey, i * (panel_width + gap), 0, 256);
    FreeImage_Unload(grey);
    FreeImage_Unload(panel);
  }
  if (crop) {
    // Two halves of the panel, the first image's region above the last's.
    const int half = (panel_height - gap) / 2;
    for (int part = 0; part < 2; ++part) {
      FIBITMAP* source = images[part == 0 ? 0 : count - 1];
      FIBITMAP* region = FreeImage_Copy(source, crop_x, crop_y, crop_x + panel_width,
                                        crop_y + half);
      if (!region) {
        std::fprintf(stderr, "make_side_by_side: the crop lies outside the image\n");
        return 1;
      }
      FIBITMAP* grey = panel_kind(region);
      FreeImage_Paste(strip, grey, count * (panel_width + gap), part * (half + gap), 256);
      FreeImage_Unload(grey);
      FreeImage_Unload(region);
    }
  }
  for (FIBITMAP* image : images) FreeImage_Unload(image);
  const bool saved = FreeImage_Save(FIF_PNG, strip, argv[1], PNG_Z_BEST_COMPRESSION);
  FreeImage_Unload(strip);
  if (!saved) std::fprintf(stderr, "make_side_by_side: cannot write %s\n", argv[1]);
  return saved ? 0 : 1;
}
