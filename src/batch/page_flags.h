// What a page and its result show without ground truth: a few cheap measures
// and the flags they raise (docs/batch.md, "Page flags"). A flag warns; it
// never changes a page's status.
#pragma once

#include "binarize.h"  // image_ptr

#include <FreeImage.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The flags, one bit each, in the order they are listed everywhere.
enum page_flag : unsigned {
  flag_blank = 1u << 0,
  flag_mostly_ink = 1u << 1,
  flag_negative = 1u << 2,
  flag_faint = 1u << 3,
  flag_specks = 1u << 4,
  flag_dark_edge = 1u << 5,
  flag_odd_resolution = 1u << 6,
  flag_auto_unmeasured = 1u << 7,
  flag_auto_beyond = 1u << 8,
  flag_outlier = 1u << 9,
};
constexpr std::array<const char*, 10> page_flag_names = {
    "blank",     "mostly-ink",     "negative",        "faint",       "specks",
    "dark-edge", "odd-resolution", "auto-unmeasured", "auto-beyond", "outlier"};

// "blank, specks"; empty for none.
std::string flag_list(unsigned flags);

// The rules' thresholds, documented with them.
constexpr double blank_ink_share = 0.0001;        // ink outside specks, of the page
constexpr double mostly_ink_share = 0.5;          // ink, of the page
constexpr double faint_contrast = 40;             // grey levels between paper and ink
constexpr double specks_share = 0.25;             // of the ink, in specks
constexpr std::uint64_t specks_least_count = 20;  // and at least this many
constexpr double dark_edge_share = 0.2;           // of the frame, dark
constexpr double outlier_spread = 5;              // MADs (scaled) from the folder's median
constexpr std::size_t outlier_least_pages = 20;   // in a folder, to be told

// The page's grey histogram and the test made on it before the stages.
using grey_histogram = std::array<std::uint64_t, 256>;
// Of every 2nd pixel of every 4th line: enough for the test, at an eighth of the cost.
grey_histogram histogram_of(FIBITMAP* grey);
// Light ink on a dark ground: Otsu's split of the histogram leaves at least
// 60 % of the pixels in its dark class, at least 1 % in its light one, and
// the classes' means at least 50 grey levels apart.
bool looks_negative(const grey_histogram& histogram);

// The measures of a page (8-bit) under its result (1-bit, clear bit = ink),
// the library's (tovri::measure; speck_pixels in binarize.h). `dpi`: the
// resolution the page's lengths are taken at (resolution_taken).
using flag_measures = tovri::page_measures;
flag_measures measure_flags(FIBITMAP* grey, FIBITMAP* result, double dpi);

// The flags the measures raise, with `negative` (looks_negative on the page
// as read) and the page's resolution as it says (0: none).
unsigned flags_of(const flag_measures& m, bool negative, double dpi_x, double dpi_y);

// The measures as a JSON object, rounded for the log.
std::string measures_json(const flag_measures& m);

// The pages whose ink share or stroke width lies more than outlier_spread
// scaled MADs (at least 5 % of the median) from the median of their folder's,
// in folders with at least outlier_least_pages measured pages. `measured`
// holds nullptr for a page with no measures.
std::vector<bool> outliers(const std::vector<std::string>& folders,
                           const std::vector<const flag_measures*>& measured);

// An 8-bit page's negative, as a new bitmap (the page read may be read-only
// memory shared with its decoder); nullptr when memory runs out.
image_ptr inverted_grey(FIBITMAP* grey);
