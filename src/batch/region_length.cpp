/*
 * Reads a length with a unit, such as 5mm, and converts it to whole pixels. read_length reduces
 * the text to inches, which depend on no page; region_on_page then applies one page's resolution
 * and returns a note of how it got there.
 */
#include "region_length.h"

#include "binarize.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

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

// A mark anywhere is enough, so 2.5 passes here although read_length refuses it for want of a
// unit.
bool looks_like_length(const std::string& text) {
  for (const char* mark : {".", "mm", "cm", "in"})
    if (text.find(mark) != std::string::npos) return true;
  return false;
}

bool read_length(const std::string& text, region_length& length) {
  const struct {
    const char* name;
    double per_inch;
  } units[] = {{"mm", 25.4}, {"cm", 2.54}, {"in", 1}};
  for (const auto& unit : units) {
    if (!ends_with(text, unit.name)) continue;
    const std::string number = text.substr(0, text.size() - 2);
    // Digits with an optional fraction: no sign, space, exponent or name.
    const std::size_t point = number.find('.');
    const std::string whole = number.substr(0, point);
    // The 1 stands in for an absent fraction, so 5mm passes the digit test; 5.mm leaves an empty
    // fraction and is refused.
    const std::string fraction = point == std::string::npos ? "1" : number.substr(point + 1);
    const auto digits = [](const std::string& part) {
      return !part.empty() && part.find_first_not_of("0123456789") == std::string::npos;
    };
    if (!digits(whole) || !digits(fraction)) return false;
    const double value = std::strtod(number.c_str(), nullptr);
    // Zero passes the digit test and is refused here; `length` is written only on success.
    if (!(value > 0)) return false;
    length = {text, value / unit.per_inch};
    return true;
  }
  return false;
}

page_region region_on_page(const region_length& length, double dpi, int assume_dpi) {
  // FreeImage keeps whole dots per metre, 0.013 dpi apart: 300 dpi comes
  // back as 299.9994 and 72 as 72.009. Taken to 0.1 dpi, they are whole again.
  dpi = std::round(dpi * 10) / 10;
  std::string note = length.text + " at " + dpi_text(dpi) + " dpi";
  // Written as a negated range so that a NaN resolution also falls back to assume_dpi.
  if (!(dpi >= least_plausible_dpi && dpi <= most_plausible_dpi)) {
    note = length.text + ", " + (dpi > 0 ? dpi_text(dpi) + " dpi" : std::string("no resolution")) +
           " taken as " + std::to_string(assume_dpi) + " (--assume-dpi)";
    dpi = assume_dpi;
  }
  // 12.7mm is 0.5 inch, so 150 pixels at 300 dpi; a tiny length still gives 1.
  const double pixels = std::round(length.inches * dpi);
  return {static_cast<std::int32_t>(std::clamp(pixels, 1.0, double{max_region_size})), note};
}
