// Plain, direct versions of the three stages, kept out of the product so that
// they cannot be picked up by accident. Every window is visited position by
// position and every page statistic is its own pass, in the order of
// operations the product must reproduce; the tests compare the fast stages
// with these bit for bit. Same signatures and ownership as in binarize.h.
#pragma once

#include <FreeImage.h>

#include <cstdint>
#include <functional>
#include <vector>

FIBITMAP* reference_niblack_threshold(FIBITMAP* source, int region_size, double sensitivity,
                                      int lower_bound, int upper_bound);

FIBITMAP* reference_estimate_background(FIBITMAP* source, FIBITMAP* rough_mask, int region_size);

FIBITMAP* reference_final_threshold(FIBITMAP* source, FIBITMAP* background, FIBITMAP* rough_mask,
                                    double q, double p1, double p2);

// The speck filter by flood fill: every pixel labelled by its 8-connected
// ink component, and every pixel of a small one searching its whole rectangle
// (max_distance_pixels lines, 5 * max_distance_pixels / 2 columns each way)
// for a pixel of a larger one. Same contract as despeckle.
// Given `page` too (the grey page, its background and rough mask, and the
// final threshold's q, p1 and p2), a small component that is not near larger
// ink is kept when its area is above max_area_pixels / 8, its box at most 3
// times as long as wide, and its mean darkness at least 4/5 of the lower
// median darkness of the larger components' pixels on scan lines 0, step,
// 2 * step ... (step = max(1, height / 256)), a pixel's darkness being
// floor((B - I) * 1024 / max(d(B), 1)), 0 where I >= B, with d the final
// threshold's distance from the means over those lines. Then each small
// component as dark, not kept so far, of an area above max_area_pixels / 32,
// with a pixel within the rectangle of a pixel of one kept for its darkness
// (or so), is kept too, until none is added.
struct reference_speck_page {
  FIBITMAP* source;
  FIBITMAP* background;
  FIBITMAP* rough_mask;
  double q, p1, p2;
};
// Without `chain`, the specks kept beside one kept for its darkness are not
// (to show that random masks reach that rule).
FIBITMAP* reference_component_filter(FIBITMAP* mask, int max_area_pixels, int max_distance_pixels,
                                     const reference_speck_page* page = nullptr,
                                     bool chain = true);

// The final threshold's distance d(B) at each background level, as
// reference_final_threshold takes it, its page means over scan lines 0, step,
// 2 * step ... False for images it does not take.
bool reference_final_distances(FIBITMAP* source, FIBITMAP* background, FIBITMAP* rough_mask,
                               double q, double p1, double p2, int step, double distance[256]);

// The hole fill by flood fill: every paper pixel labelled by its 4-connected
// paper component, and each component of at most max_area_pixels that holds
// no pixel of the page's first or last line or column set to ink. Same
// contract as fill_holes.
FIBITMAP* reference_hole_fill(FIBITMAP* mask, int max_area_pixels);

// The 8-connected components of a width x height plane's pixels for which
// ink(s, x) holds, by flood fill: each pixel's component at s * width + x
// (-1: not ink), numbered in scan order, and each component's area.
struct reference_components {
  std::vector<int> label;
  std::vector<std::int64_t> area;
};
reference_components label_reference_components(int width, int height,
                                                const std::function<bool(int, int)>& ink);
