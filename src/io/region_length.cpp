/*
 * Reads a window size written as a length with a unit, and turns it into pixels from a page's
 * resolution. The length is parsed once into inches, then combined with each page's dpi.
 * Resolutions are rounded to 0.1 dpi before being judged, and an implausible one gives way to the
 * assumed dpi, which is used as it is.
 */
#include "region_length.h"

#include "binarize.h"
#include "parameters.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace {

bool ends_with(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

std::string dpi_text(double dpi) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", dpi);
  return text;
}

}  // namespace

bool read_length(const std::string& text, region_length& length) {
  const struct {
    const char* name;
    double per_inch;
  } units[] = {{"mm", 25.4}, {"cm", 2.54}, {"in", 1}};
  for (const auto& unit : units) {
    if (!ends_with(text, unit.name)) continue;
    double value = 0;
    // Every unit name has two characters, hence the 2. The negated test turns away NaN as well as
    // zero and negative numbers.
    if (read_real_strict(std::string_view(text).substr(0, text.size() - 2), value) !=
            strict_number::ok ||
        !(value > 0))
      return false;
    length = {text, value / unit.per_inch};
    return true;
  }
  return false;
}

namespace {

// FreeImage keeps whole dots per metre, 0.013 dpi apart: 300 dpi comes back as
// 299.9994 and 72 as 72.009. Taken to 0.1 dpi, they are whole again.
double to_tenths(double dpi) { return std::round(dpi * 10) / 10; }

bool plausible(double dpi) { return dpi >= least_plausible_dpi && dpi <= most_plausible_dpi; }

}  // namespace

double resolution_taken(double dpi, int assume_dpi) {
  dpi = to_tenths(dpi);
  return plausible(dpi) ? dpi : assume_dpi;
}

page_region region_on_page(const region_length& length, double dpi, int assume_dpi) {
  dpi = to_tenths(dpi);
  std::string note = length.text + " at " + dpi_text(dpi) + " dpi";
  if (!plausible(dpi)) {
    note = length.text + ", " + (dpi > 0 ? dpi_text(dpi) + " dpi" : std::string("no resolution")) +
           " taken as " + std::to_string(assume_dpi) + " (--assume-dpi)";
    dpi = assume_dpi;
  }
  // "2.6mm" is 0.10236 inches, which at 300 dpi makes 30.7 and so 31 pixels.
  const double pixels = std::round(length.inches * dpi);
  // Clamping while still a double keeps the cast within range, however long the length.
  return {static_cast<std::int32_t>(std::clamp(pixels, 1.0, double{max_region_size})), note};
}
