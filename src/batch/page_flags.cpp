/*
 * Turns what was measured on a page into warning flags, and compares pages with the others of
 * their folder. histogram_of feeds looks_negative, whose answer goes into flags_of beside the
 * page's measures and resolution. outliers works later, on the measures of many pages at once,
 * since it needs a folder's medians. The functions share no state: flags are bits that callers
 * combine, and the bitmaps passed in are only read.
 */
#include "page_flags.h"

#include "run_log.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <numeric>

namespace {

// Needs at least one value. Takes a copy because nth_element reorders it, while mark_far relies on
// its values staying in step with members.
double median_of(std::vector<double> values) {
  const std::size_t half = values.size() / 2;
  std::nth_element(values.begin(), values.begin() + half, values.end());
  const double upper = values[half];
  if (values.size() % 2) return upper;
  // After nth_element the lower half stands before values[half], so its maximum is the other
  // middle value: 1, 2, 3, 10 gives (2 + 3) / 2 = 2.5.
  return (*std::max_element(values.begin(), values.begin() + half) + upper) / 2;
}

// The pages of one folder (`members`) far from its median on `measure`.
void mark_far(const std::vector<std::size_t>& members,
              const std::vector<const flag_measures*>& measured, double flag_measures::*measure,
              std::vector<bool>& far) {
  // With a median ink share of 0.10 and a median deviation of 0.002, the scaled MAD is about 0.003
  // and the floor 0.005 wins; pages more than 5 * 0.005 = 0.025 away are marked. The 1e-9 keeps
  // the spread above zero when the median is 0. Entries of far are only ever set, so calls for
  // several measures add up.
  std::vector<double> values, deviations;
  for (std::size_t i : members) values.push_back(measured[i]->*measure);
  const double median = median_of(values);
  for (double v : values) deviations.push_back(std::fabs(v - median));
  // 1.4826 makes the MAD the standard deviation of normal data; the floor
  // keeps a folder of near-identical pages from flagging the least change.
  const double spread = std::max({1.4826 * median_of(deviations), 0.05 * std::fabs(median), 1e-9});
  for (std::size_t k = 0; k < members.size(); ++k)
    if (std::fabs(values[k] - median) > outlier_spread * spread) far[members[k]] = true;
}

}  // namespace

std::string flag_list(unsigned flags) {
  std::string list;
  // Bit i takes name i, so page_flag_names must keep the order of the page_flag bits.
  for (std::size_t i = 0; i < page_flag_names.size(); ++i)
    if (flags & (1u << i)) list += (list.empty() ? "" : ", ") + std::string(page_flag_names[i]);
  return list;
}

grey_histogram histogram_of(FIBITMAP* grey) {
  grey_histogram counts{};
  const unsigned width = FreeImage_GetWidth(grey), height = FreeImage_GetHeight(grey);
  // Both steps start at 0, so even a page smaller than the steps has pixels counted.
  for (unsigned s = 0; s < height; s += 4) {
    const BYTE* line = FreeImage_GetScanLine(grey, static_cast<int>(s));
    for (unsigned x = 0; x < width; x += 2) ++counts[line[x]];
  }
  return counts;
}

// For 900 pixels at grey 20 and 100 at 220, the dark class holds 0.9, the light one 0.1 and the
// means lie 200 apart: negative. With the counts swapped the dark class holds only 0.1, and the
// page is not.
bool looks_negative(const grey_histogram& histogram) {
  double total = 0, sum = 0;
  for (int g = 0; g < 256; ++g) total += histogram[g], sum += double(g) * histogram[g];
  if (total == 0) return false;
  // Otsu: the split that most separates the two classes' means.
  double best = -1, dark = 0, dark_sum = 0;
  double best_dark = 0, best_dark_mean = 0, best_light_mean = 0;
  // Stops before 255, where the light class would be empty.
  for (int g = 0; g < 255; ++g) {
    dark += histogram[g];
    dark_sum += double(g) * histogram[g];
    const double light = total - dark;
    // Either class being empty would divide by zero below; if this skips all splits, best stays at
    // -1.
    if (dark == 0 || light == 0) continue;
    const double dark_mean = dark_sum / dark, light_mean = (sum - dark_sum) / light;
    const double between = dark * light * (dark_mean - light_mean) * (dark_mean - light_mean);
    if (between > best)
      best = between, best_dark = dark, best_dark_mean = dark_mean, best_light_mean = light_mean;
  }
  if (best < 0) return false;  // one grey level: no ink on any ground
  const double light_share = 1 - best_dark / total;
  return best_dark / total >= 0.6 && light_share >= 0.01 && best_light_mean - best_dark_mean >= 50;
}

flag_measures measure_flags(FIBITMAP* grey, FIBITMAP* result, double dpi) {
  return measure_page(grey, result, dpi);
}

unsigned flags_of(const flag_measures& m, bool negative, double dpi_x, double dpi_y) {
  unsigned flags = 0;
  // Specks do not count as content: an ink share of 0.001 with 95 % of it in specks leaves
  // 0.00005, under the blank limit.
  const double outside_specks = m.ink_share * (1 - m.speck_share);
  const bool blank = outside_specks < blank_ink_share;
  if (blank) flags |= flag_blank;
  if (m.ink_share > mostly_ink_share) flags |= flag_mostly_ink;
  if (negative) flags |= flag_negative;
  // A blank page is not also called faint.
  if (!blank && m.contrast < faint_contrast) flags |= flag_faint;
  if (m.speck_share >= specks_share && m.specks >= specks_least_count) flags |= flag_specks;
  if (m.dark_border >= dark_edge_share) flags |= flag_dark_edge;
  const auto odd = [](double dpi) {
    // Rounded to a tenth, so that 99.96 counts as 100 and passes while 99.9 does not. The negated
    // range also flags 0, a page without a resolution, and NaN.
    const double taken = std::round(dpi * 10) / 10;
    return !(taken >= 100 && taken <= 4800);
  };
  if (odd(dpi_x) || odd(dpi_y)) flags |= flag_odd_resolution;
  return flags;
}

std::string measures_json(const flag_measures& m) {
  // Keeps four decimals, so a share below 0.00005 is logged as 0.
  const auto rounded = [](double v) { return json_number(std::round(v * 1e4) / 1e4); };
  return "{\"ink_share\":" + rounded(m.ink_share) + ",\"contrast\":" + rounded(m.contrast) +
         ",\"specks\":" + std::to_string(m.specks) + ",\"speck_share\":" + rounded(m.speck_share) +
         ",\"stroke_width\":" + rounded(m.stroke_width) +
         ",\"dark_border\":" + rounded(m.dark_border) + "}";
}

// folders and measured run in parallel, one entry a page, and the result has the same indexes.
// Pages without measures do not count towards the folder's least number and stay unmarked.
std::vector<bool> outliers(const std::vector<std::string>& folders,
                           const std::vector<const flag_measures*>& measured) {
  std::map<std::string, std::vector<std::size_t>> by_folder;
  for (std::size_t i = 0; i < folders.size(); ++i)
    if (measured[i]) by_folder[folders[i]].push_back(i);
  std::vector<bool> far(folders.size(), false);
  for (const auto& [folder, members] : by_folder) {
    if (members.size() < outlier_least_pages) continue;
    mark_far(members, measured, &flag_measures::ink_share, far);
    mark_far(members, measured, &flag_measures::stroke_width, far);
  }
  return far;
}

image_ptr inverted_grey(FIBITMAP* grey) {
  const unsigned width = FreeImage_GetWidth(grey), height = FreeImage_GetHeight(grey);
  image_ptr inverted(FreeImage_Allocate(static_cast<int>(width), static_cast<int>(height), 8));
  if (!inverted) return inverted;
  RGBQUAD* palette = FreeImage_GetPalette(inverted.get());
  // A linear grey palette makes each byte its own grey level, so the inverted bytes below show as
  // they are meant.
  for (unsigned g = 0; g < 256; ++g)
    palette[g].rgbRed = palette[g].rgbGreen = palette[g].rgbBlue = static_cast<BYTE>(g);
  FreeImage_SetDotsPerMeterX(inverted.get(), FreeImage_GetDotsPerMeterX(grey));
  FreeImage_SetDotsPerMeterY(inverted.get(), FreeImage_GetDotsPerMeterY(grey));
  for (unsigned s = 0; s < height; ++s) {
    const BYTE* from = FreeImage_GetScanLine(grey, static_cast<int>(s));
    BYTE* to = FreeImage_GetScanLine(inverted.get(), static_cast<int>(s));
    // 20 becomes 235. Stops at width, as a scan line may end in padding.
    for (unsigned x = 0; x < width; ++x) to[x] = static_cast<BYTE>(255 - from[x]);
  }
  return inverted;
}
