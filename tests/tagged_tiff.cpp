/*
 * Writes 8-bit pages through libtiff as successive directories of one file, and reports whether
 * every scan line and directory went out.
 */
#include "tagged_tiff.h"

#include <tiffio.h>

namespace {

bool write_directory(TIFF* tiff, FIBITMAP* page, int orientation, unsigned rows_per_strip) {
  const unsigned width = FreeImage_GetWidth(page), height = FreeImage_GetHeight(page);
  TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, width);
  TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, height);
  // Scan lines are handed over as they are, so the page must hold one byte per pixel.
  TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
  TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, rows_per_strip ? rows_per_strip : height);
  TIFFSetField(tiff, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
  // Dots per metre times 0.0254 gives dots per inch: 11811 becomes about 300.
  TIFFSetField(tiff, TIFFTAG_XRESOLUTION, FreeImage_GetDotsPerMeterX(page) * 0.0254f);
  TIFFSetField(tiff, TIFFTAG_YRESOLUTION, FreeImage_GetDotsPerMeterY(page) * 0.0254f);
  if (orientation) TIFFSetField(tiff, TIFFTAG_ORIENTATION, orientation);
  bool written = true;
  // FreeImage numbers lines from the bottom and TIFF from the top, so row 0 takes scan line height
  // - 1.
  for (unsigned row = 0; row < height && written; ++row)
    written = TIFFWriteScanline(tiff, FreeImage_GetScanLine(page, height - 1 - row), row) == 1;
  return written && TIFFWriteDirectory(tiff);
}

}  // namespace

bool write_tagged_tiff(const std::vector<std::pair<FIBITMAP*, int>>& pages,
                       const std::filesystem::path& path, unsigned rows_per_strip) {
  TIFF* tiff = TIFFOpen(path.c_str(), "w");
  if (!tiff) return false;
  bool written = true;
  // After a failure && skips the remaining pages, and TIFFClose still runs.
  for (const auto& [page, orientation] : pages)
    written = written && write_directory(tiff, page, orientation, rows_per_strip);
  TIFFClose(tiff);
  return written;
}
