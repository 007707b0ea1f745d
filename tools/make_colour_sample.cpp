// The colour picture of docs/batch.md: the sample page as an aged colour scan (blue
// ink on yellowed paper, a reddish stain) and its grey by tovri_batch's rule.
//
//   make_colour_sample <sample_page.png> <colour.png> <grey.png>
#include "convert.h"

#include <FreeImage.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: make_colour_sample <sample_page.png> <colour.png> <grey.png>\n");
    return 2;
  }
  FIBITMAP* grey = FreeImage_Load(FIF_PNG, argv[1], 0);
  if (!grey || FreeImage_GetBPP(grey) != 8) {
    std::fprintf(stderr, "make_colour_sample: cannot read %s as 8-bit grey\n", argv[1]);
    return 1;
  }
  const int width = static_cast<int>(FreeImage_GetWidth(grey));
  const int height = static_cast<int>(FreeImage_GetHeight(grey));
  FIBITMAP* colour = FreeImage_Allocate(width, height, 24);
  // Grey 0 maps to ink and 255 to paper; stain is an offset added to that mix, so its negative
  // entries take green and blue away.
  const double ink[3] = {35, 45, 120}, paper[3] = {242, 226, 186}, stain[3] = {40, -25, -45};
  for (int s = 0; s < height; ++s) {
    const BYTE* in = FreeImage_GetScanLine(grey, s);
    BYTE* out = FreeImage_GetScanLine(colour, s);
    for (int x = 0; x < width; ++x, out += 3) {
      const double t = in[x] / 255.0;
      // A soft reddish stain towards the top right corner.
      const double dx = (x - 0.8 * width) / (0.25 * width),
                   dy = (s - 0.75 * height) / (0.2 * height);
      const double near = 1 / (1 + dx * dx + dy * dy);
      double rgb[3];
      for (int c = 0; c < 3; ++c) {
        // The factor t leaves full ink unstained. White paper at the stain's centre gets 282, 201,
        // 141, and the clamp below brings red to 255 before the cast to BYTE.
        rgb[c] = ink[c] + (paper[c] - ink[c]) * t + stain[c] * near * t;
        rgb[c] = rgb[c] < 0 ? 0 : rgb[c] > 255 ? 255 : rgb[c];
      }
      out[FI_RGBA_RED] = static_cast<BYTE>(rgb[0] + 0.5);
      out[FI_RGBA_GREEN] = static_cast<BYTE>(rgb[1] + 0.5);
      out[FI_RGBA_BLUE] = static_cast<BYTE>(rgb[2] + 0.5);
    }
  }
  FreeImage_SetDotsPerMeterX(colour, FreeImage_GetDotsPerMeterX(grey));
  FreeImage_SetDotsPerMeterY(colour, FreeImage_GetDotsPerMeterY(grey));
  const image_ptr converted = convert_to_grey(colour, grey_conversion::rgb24, 1);
  // The grey file is tried only once the colour one is written, so a failure can leave the colour
  // file alone on disk.
  const bool saved = converted && FreeImage_Save(FIF_PNG, colour, argv[2], 0) &&
                     FreeImage_Save(FIF_PNG, converted.get(), argv[3], 0);
  FreeImage_Unload(colour);
  FreeImage_Unload(grey);
  if (!saved) std::fprintf(stderr, "make_colour_sample: cannot write %s or %s\n", argv[2], argv[3]);
  return saved ? 0 : 1;
}
