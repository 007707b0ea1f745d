// --despeckle: the sizes of the speck filter that runs on each result after
// the stages, each given in pixels or as an area or a length that each page
// makes its own pixels of, as a window given as a length is.
#pragma once

#include <cstdint>
#include <string>

// One size as given: "32" (pixels), "0.23mm2" (an area), "0.5mm" (a length).
struct speck_size {
  std::string text;
  double pixels = 0;  // when given in pixels
  double mm = 0;      // the area in mm² or the length in mm, when given so
  bool scaled() const { return mm > 0; }
};

struct speck_filter {
  bool on = true;
  speck_size area;      // the largest speck removed
  speck_size distance;  // a speck this near larger ink is kept
};

// The filter of tovri_batch's defaults, as an area and a length.
speck_filter default_speck_filter();

// Reads "AREA[,DISTANCE]" or "off" into `filter`; a DISTANCE left out stays
// the default's. Empty on success, else the line that says what is wrong.
std::string read_speck_filter(const std::string& text, speck_filter& filter);

// Reads one size of a list (--tune-despeckle-area and -distance): AREA, or
// DISTANCE when `length` is set.
std::string read_speck_size(const std::string& text, bool length, speck_size& size);

// "0.23mm2,0.5mm" or "off": the filter as typed, for the log and provenance.
std::string speck_filter_text(const speck_filter& filter);

// The filter in a page's pixels, at the resolution its lengths are made with
// (resolution_taken); area 0 when it is off.
struct page_specks {
  std::int32_t area = 0, distance = 0;
};
page_specks specks_on_page(const speck_filter& filter, double dpi);
