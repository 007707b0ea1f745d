// --region-size as a length ("2.6mm"): read from tovri_batch's command line,
// and turned into a window side on each page from that page's resolution.
#pragma once

#include <cstdint>
#include <string>

// Resolutions outside these are taken for placeholders, as the 72 and 96 dpi
// that many scanners and converters write are, and --assume-dpi is used.
constexpr double least_plausible_dpi = 100, most_plausible_dpi = 4800;
constexpr int default_assumed_dpi = 300;

// A region size given as a length: the text as given and its value.
struct region_length {
  std::string text;   // "2.6mm"; empty when the size is in pixels
  double inches = 0;  // the length

  bool given() const { return !text.empty(); }
};

// Reads a length: a number above 0, read strictly as every number of
// tovri_batch is, followed at once by mm, cm or in, and nothing else
// ("2.6mm", "0.1in"). False when it is not one.
bool read_length(const std::string& text, region_length& length);

// The resolution a page's lengths are made with: its horizontal one `dpi`
// (0: none), taken to 0.1 dpi, or `assume_dpi` when that is outside the
// plausible range.
double resolution_taken(double dpi, int assume_dpi);

// The window side that `length` makes on a page whose horizontal resolution
// is `dpi` (0: none), taken to 0.1 dpi: rounded to the nearest pixel (halves away from zero),
// from 1 to max_region_size. A resolution outside the plausible range gives
// way to `assume_dpi`.
struct page_region {
  std::int32_t pixels;
  std::string note;  // "2.6mm at 300 dpi", "2.6mm, 72 dpi taken as 300 (--assume-dpi)"
};
page_region region_on_page(const region_length& length, double dpi, int assume_dpi);
