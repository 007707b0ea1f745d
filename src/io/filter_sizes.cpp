/*
 * Turns the text of a --despeckle option into a speck filter and, page by page, into whole pixel
 * counts. Each size is held either in pixels or in millimetres, with the other left at 0, and
 * keeps its typed text for the log. The readers return an empty string on success or the full
 * error line, and write their output only on success. Millimetres become pixels only in the last
 * step, since that needs the page's dpi.
 */
#include "filter_sizes.h"

#include "parameter_table.h"
#include "parameters.h"
#include "tovri/tovri.h"

#include <algorithm>
#include <cmath>

namespace {

// Sizes past these are refused: a speck of a million pixels is a photograph,
// and a distance of 10000 pixels reaches across any page.
constexpr std::int64_t most_area_pixels = 1000000, most_distance_pixels = 10000;
constexpr double most_area_mm2 = 10000, most_distance_mm = 1000;

// Strictly longer, so a bare "mm2" with no number matches no unit; it is then tried as a pixel
// count and refused there.
bool ends_with(const std::string& text, const std::string& end) {
  return text.size() > end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

struct unit {
  const char* name;
  double mm;  // per unit: mm, or mm² for an area
};
constexpr unit area_units[] = {{"mm2", 1}, {"cm2", 100}, {"in2", 25.4 * 25.4}};
constexpr unit length_units[] = {{"mm", 1}, {"cm", 10}, {"in", 25.4}};

std::string rule(bool length) {
  return length ? "a DISTANCE of --despeckle must be a whole number of pixels from 0 to 10000 "
                  "or a length above 0: a number and mm, cm or in (0.5mm)"
                : "the AREA of --despeckle must be a whole number of pixels from 0 to 1000000 "
                  "or an area above 0: a number and mm2, cm2 or in2 (0.23mm2)";
}

}  // namespace

speck_filter default_speck_filter() {
  const tovri::batch_setting defaults = tovri::batch_defaults();
  speck_filter filter;
  filter.on = defaults.speck_area_mm2 > 0;
  filter.area = {shortest_text(defaults.speck_area_mm2) + "mm2", 0, defaults.speck_area_mm2};
  filter.distance = {shortest_text(defaults.speck_distance_mm) + "mm", 0,
                     defaults.speck_distance_mm};
  return filter;
}

std::string read_speck_size(const std::string& text, bool length, speck_size& size) {
  for (const unit& u : length ? length_units : area_units) {
    if (!ends_with(text, u.name)) continue;
    double value = 0;
    const std::string number = text.substr(0, text.size() - std::char_traits<char>::length(u.name));
    // Written as !(value > 0) so that a NaN is refused as well as 0 and negatives. The limit
    // applies after conversion: "16in2" is 16 * 645.16 = 10322.56 mm², over 10000, so it is
    // refused.
    if (read_real_strict(number, value) != strict_number::ok || !(value > 0) ||
        value * u.mm > (length ? most_distance_mm : most_area_mm2))
      return rule(length) + ", not \"" + text + "\"";
    size = {text, 0, value * u.mm};
    return {};
  }
  std::int64_t pixels = 0;
  if (read_integer_strict(text, 0, length ? most_distance_pixels : most_area_pixels, pixels) !=
      strict_number::ok)
    return rule(length) + ", not \"" + text + "\"";
  // The 0 for mm is what makes scaled() false, so the size is taken as pixels at any dpi.
  size = {text, static_cast<double>(pixels), 0};
  return {};
}

std::string read_speck_filter(const std::string& text, speck_filter& filter) {
  if (text == "off") {
    filter.on = false;
    return {};
  }
  const std::size_t comma = text.find(',');
  // Works on a copy, so a bad DISTANCE after a good AREA leaves `filter` as it was. A filter that
  // is on lends its own distance when none is typed; one that is off starts from the defaults.
  speck_filter read = filter.on ? filter : default_speck_filter();
  if (std::string problem = read_speck_size(text.substr(0, comma), false, read.area);
      !problem.empty())
    return problem;
  if (comma != std::string::npos)
    if (std::string problem = read_speck_size(text.substr(comma + 1), true, read.distance);
        !problem.empty())
      return problem;
  // Set explicitly because the defaults are themselves off when their area is 0.
  read.on = true;
  filter = read;
  return {};
}

std::string speck_filter_text(const speck_filter& filter) {
  return filter.on ? filter.area.text + "," + filter.distance.text : "off";
}

page_specks specks_on_page(const speck_filter& filter, double dpi) {
  if (!filter.on) return {};
  // Clamped before the cast, as converting a double beyond the int32 range is undefined; fractions
  // are cut off, not rounded.
  const auto pixels = [](double value) {
    return static_cast<std::int32_t>(std::min(value, double{INT32_MAX}));
  };
  return {pixels(filter.area.scaled() ? tovri::pixels_of_area(filter.area.mm, dpi)
                                      : filter.area.pixels),
          pixels(filter.distance.scaled() ? tovri::pixels_of_length(filter.distance.mm, dpi)
                                          : filter.distance.pixels)};
}
