// make_multipage: writes N small 8-bit grey pages as one multi-page TIFF and
// the same pages as N separate TIFF files, for timing tovri_batch on both.
//
// Usage: make_multipage <pages> <width>x<height> <out.tif> <folder>
#include <tiffio.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Page `index`: shaded paper with strokes that move from page to page.
std::vector<std::uint8_t> page_pixels(unsigned width, unsigned height, unsigned index) {
  std::vector<std::uint8_t> pixels(std::size_t{width} * height);
  // The state is a xorshift generator's, which would stay at zero once there, so the seed starts
  // from a large nonzero constant. Adding the index gives each page its own noise.
  std::uint32_t state = 2463534242u + index;
  for (unsigned y = 0; y < height; ++y)
    for (unsigned x = 0; x < width; ++x) {
      state ^= state << 13;
      state ^= state >> 17;
      state ^= state << 5;
      // The shade rises from 170 by at most 49 across the width, with noise of -10 to 10. Paper is
      // thus 160 to 229 and a stroke, 120 darker, at least 40, so the value fits a byte.
      int value = 170 + static_cast<int>(x * 50 / width) + static_cast<int>(state % 21) - 10;
      // Strokes are 2 columns in 7, in one 4-row band of three. Each further page moves them one
      // pixel left and one band up.
      if ((x + index) % 7 < 2 && (y / 4 + index) % 3 == 0) value -= 120;
      pixels[std::size_t{y} * width + x] = static_cast<std::uint8_t>(value < 0 ? 0 : value);
    }
  return pixels;
}

// Appends one page to an open TIFF. The tags come before the pixels because libtiff fixes the
// layout once writing starts, and TIFFWriteDirectory closes the page so that the next call on the
// same handle begins another.
bool write_directory(TIFF* tiff, unsigned width, unsigned height,
                     const std::vector<std::uint8_t>& pixels) {
  TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, width);
  TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, height);
  TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
  TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, height);
  TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
  TIFFSetField(tiff, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
  // TIFFSetField is variadic and reads a resolution as a double, so an integer 300 here would be
  // misread.
  TIFFSetField(tiff, TIFFTAG_XRESOLUTION, 300.0);
  TIFFSetField(tiff, TIFFTAG_YRESOLUTION, 300.0);
  for (unsigned y = 0; y < height; ++y)
    if (TIFFWriteScanline(tiff, const_cast<std::uint8_t*>(&pixels[std::size_t{y} * width]), y, 0) <
        0)
      return false;
  return TIFFWriteDirectory(tiff) != 0;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned width = 0, height = 0;
  if (argc != 5 || std::sscanf(argv[2], "%ux%u", &width, &height) != 2 || width == 0 ||
      height == 0) {
    std::fprintf(stderr, "usage: make_multipage <pages> <width>x<height> <out.tif> <folder>\n");
    return 2;
  }
  const unsigned pages = static_cast<unsigned>(std::strtoul(argv[1], nullptr, 10));
  TIFF* multi = TIFFOpen(argv[3], "w");
  if (!multi) return 1;
  for (unsigned i = 0; i < pages; ++i) {
    const std::vector<std::uint8_t> pixels = page_pixels(width, height, i);
    char name[32];
    // Numbers start at 1 and are zero-padded, so names sort in page order: i = 0 gives
    // /p00001.tif.
    std::snprintf(name, sizeof name, "/p%05u.tif", i + 1);
    TIFF* single = TIFFOpen((std::string(argv[4]) + name).c_str(), "w");
    // The same pixels go to both files, the separate one first; if that fails, the page is not
    // added to the multi-page file.
    const bool written = single && write_directory(single, width, height, pixels) &&
                         write_directory(multi, width, height, pixels);
    if (single) TIFFClose(single);
    if (!written) {
      std::fprintf(stderr, "make_multipage: cannot write page %u\n", i + 1);
      TIFFClose(multi);
      return 1;
    }
  }
  TIFFClose(multi);
  return 0;
}
