// TIFF pages by their own tags, read with libtiff: what kind of page a
// directory holds, which conversion to grey FreeImage's reading of it takes
// (where FreeImage misreads the tags), and the pages FreeImage cannot read
// at all, read by libtiff into a bitmap convert.h takes.
#pragma once

#include "binarize.h"
#include "convert.h"

#include <FreeImage.h>
#include <tiffio.h>

#include <cstdint>
#include <memory>
#include <string>

struct tiff_closer {
  void operator()(TIFF* tiff) const { TIFFClose(tiff); }
};
using tiff_ptr = std::unique_ptr<TIFF, tiff_closer>;

// libtiff over a FreeImage handle (a file, a memory, a view of one directory),
// read-only, not mapped; the handle must outlive it. nullptr when libtiff
// cannot read a TIFF header and first directory there.
tiff_ptr open_tiff(FreeImageIO* io, fi_handle handle, const char* name);

// What a TIFF directory says of its samples.
struct tiff_layout {
  std::uint32_t width = 0, height = 0;
  std::uint16_t photometric = PHOTOMETRIC_MINISBLACK;
  std::uint16_t samples = 1;  // colour samples and extra ones
  std::uint16_t bits = 1;
  std::uint16_t sample_format = SAMPLEFORMAT_UINT;
  std::uint16_t planar = PLANARCONFIG_CONTIG;
  std::uint16_t extra = 0;                              // extra samples
  std::uint16_t first_extra = EXTRASAMPLE_UNSPECIFIED;  // what the first of them is
  std::uint16_t inkset = INKSET_CMYK;
  bool tiled = false;
};

// The current directory's layout; false when libtiff cannot read its tags.
bool read_tiff_layout(TIFF* tiff, tiff_layout& layout);

enum class tiff_reader {
  freeimage,  // FreeImage reads it; tiff_conversion then corrects its kind
  libtiff,    // FreeImage cannot read it (or drops a sample): read_tiff_page
  refused,    // no rule takes it; `reason` names it
};

// Who reads the page. Signed samples are refused in both tools; without
// `to_grey` everything else is FreeImage's, as tovri_thres has it.
tiff_reader reader_for(const tiff_layout& layout, bool to_grey, std::string& reason);

// The conversion a page FreeImage decoded takes, by the directory's tags:
// `decoded`'s transparency is cleared (a TIFF has no transparency table, and
// FreeImage makes one up for grey pages without SamplesPerPixel), then its
// kind is judged and corrected for minimum-is-white, CMYK and extra samples
// FreeImage reads otherwise. False when no rule takes it.
bool tiff_conversion(const tiff_layout& layout, FIBITMAP* decoded, grey_conversion& kind);

// The bitmap read_tiff_page makes of a page of `layout`, and its kind; false
// when it reads no such page.
bool tiff_page_shape(const tiff_layout& layout, FREE_IMAGE_TYPE& type, unsigned& bpp,
                     grey_conversion& kind);

// The page, read by libtiff into a bitmap of tiff_page_shape's kind. nullptr
// when libtiff fails (its error is captured as usual) or memory runs out.
image_ptr read_tiff_page(TIFF* tiff, const tiff_layout& layout, grey_conversion& kind);
