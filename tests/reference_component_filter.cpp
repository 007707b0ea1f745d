/*
 * Removes small ink specks from a bilevel mask and fills small paper holes in it, both by flood
 * fill with an explicit stack. The speck filter labels the ink components, keeps small ones near
 * larger ink, lets keep_dark rescue more when a grey page is given, and then erases the rest. That
 * order matters, because keep_dark passes over components already kept. The hole fill works alone
 * and labels nothing for the others. Inputs are only read; each filter returns a new bitmap that
 * the caller owns, or null for an unfit mask, a negative limit or a failed allocation.
 */
#include "reference.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

namespace {

// A clear bit is ink. The coordinates must lie inside the mask, as nothing here checks them.
bool ink_at(FIBITMAP* mask, int s, int x) {
  return (FreeImage_GetScanLine(mask, s)[x / 8] & (0x80 >> (x % 8))) == 0;
}

}  // namespace

// `ink` is asked about the same pixel many times, so its answer must not change during the call. A
// component's number is its index in `area`.
reference_components label_reference_components(int width, int height,
                                                const std::function<bool(int, int)>& ink) {
  const auto at = [width](int s, int x) { return std::size_t(s) * width + x; };
  reference_components out;
  std::vector<int>& label = out.label;
  std::vector<std::int64_t>& area = out.area;
  label.assign(std::size_t(width) * height, -1);
  for (int s = 0; s < height; ++s)
    for (int x = 0; x < width; ++x) {
      if (!ink(s, x) || label[at(s, x)] >= 0) continue;
      const int component = static_cast<int>(area.size());
      area.push_back(0);
      std::vector<std::pair<int, int>> stack{{s, x}};
      // Pixels are labelled when pushed, not when popped; otherwise several neighbours could push
      // the same pixel and the area would count it more than once.
      label[at(s, x)] = component;
      while (!stack.empty()) {
        const auto [ps, px] = stack.back();
        stack.pop_back();
        ++area[component];
        for (int ds = -1; ds <= 1; ++ds)
          for (int dx = -1; dx <= 1; ++dx) {
            const int ns = ps + ds, nx = px + dx;
            if (ns < 0 || ns >= height || nx < 0 || nx >= width) continue;
            if (!ink(ns, nx) || label[at(ns, nx)] >= 0) continue;
            label[at(ns, nx)] = component;
            stack.push_back({ns, nx});
          }
      }
    }
  return out;
}

namespace {

// Contrast in 1024ths of the threshold distance: contrast 30 at distance 24 gives 1280, and 1024
// means exactly at the threshold. Distances below 1 count as 1, which also avoids dividing by
// zero.
std::int64_t darkness(int contrast, double distance) {
  if (contrast <= 0) return 0;
  const double unit = distance >= 1 ? distance : 1.0;
  return static_cast<std::int64_t>(contrast * 1024.0 / unit);
}

// The dark rule over the labels: kept[c] set for each small component it keeps.
// Then, over and over until none is added, each small component as dark but
// thinner or smaller (its area above max_area / 32) with a pixel within d
// lines and `across` columns of a pixel of one kept for its darkness, or so
// added, is kept too.
void keep_dark(const reference_components& components, int max_area,
               const reference_speck_page& page, int width, int height, std::int64_t d,
               std::int64_t across, bool chain, std::vector<bool>& kept) {
  const auto at = [width](int s, int x) { return std::size_t(s) * width + x; };
  // Every line of a page of fewer than 512, else every (height / 256)-th.
  const int step = std::max(1, height / 256);
  double distance[256];
  if (!reference_final_distances(page.source, page.background, page.rough_mask, page.q, page.p1,
                                 page.p2, step, distance))
    return;
  const auto dark_at = [&](int s, int x) {
    const int b = FreeImage_GetScanLine(page.background, s)[x];
    const int i = FreeImage_GetScanLine(page.source, s)[x];
    return darkness(b - i, distance[b]);
  };
  std::vector<std::int64_t> large;
  const std::size_t count = components.area.size();
  std::vector<std::int64_t> dark(count, 0);
  // The boxes start inside out, so a component's first pixel sets all four sides. Those of large
  // components stay that way and are never read.
  std::vector<int> top(count, height), bottom(count, -1), left(count, width), right(count, -1);
  for (int s = 0; s < height; ++s)
    for (int x = 0; x < width; ++x) {
      const int c = components.label[at(s, x)];
      if (c < 0) continue;
      if (components.area[c] > max_area) {
        // Large components contribute samples from every step-th line only, while small ones add
        // up all their pixels, since a speck could fall between sampled lines.
        if (s % step == 0) large.push_back(dark_at(s, x));
        continue;
      }
      dark[c] += dark_at(s, x);
      top[c] = std::min(top[c], s);
      bottom[c] = std::max(bottom[c], s);
      left[c] = std::min(left[c], x);
      right[c] = std::max(right[c], x);
    }
  // Without larger ink on the sampled lines there is no darkness to compare with, so `kept` stays
  // as it came.
  if (large.empty()) return;
  std::sort(large.begin(), large.end());
  // The lower median: of four sorted values the second, of five the third.
  const std::int64_t median = large[(large.size() - 1) / 2];
  std::vector<bool> dark_kept(count, false), pending(count, false);
  for (std::size_t c = 0; c < count; ++c) {
    const std::int64_t area = components.area[c];
    // Compares mean darkness with 4/5 of the median without dividing: at median 1000 an area of 10
    // needs a total of 8000. Components already kept for nearness are skipped, so they never start
    // a chain.
    if (area > max_area || kept[c] || 5 * dark[c] < 4 * area * median) continue;
    const std::int64_t tall = bottom[c] - top[c] + 1, wide = right[c] - left[c] + 1;
    // With max_area 80 this needs an area of at least 11 and a box such as 30 by 10; 31 by 10 is
    // too long and can only wait in `pending`, which takes areas from 3 up.
    if (8 * area > max_area && std::max(tall, wide) <= 3 * std::min(tall, wide))
      dark_kept[c] = true;
    else if (32 * area > max_area)
      pending[c] = true;
  }
  // Repeats because a speck kept late in a pass may reach one already scanned. It ends, since each
  // further pass needs a component to have left `pending`, and none returns.
  for (bool added = chain; added;) {
    added = false;
    for (int s = 0; s < height; ++s)
      for (int x = 0; x < width; ++x) {
        const int c = components.label[at(s, x)];
        if (c < 0 || !pending[c]) continue;
        for (std::int64_t ns = std::max<std::int64_t>(0, s - d);
             pending[c] && ns <= std::min<std::int64_t>(height - 1, s + d); ++ns)
          for (std::int64_t nx = std::max<std::int64_t>(0, x - across);
               nx <= std::min<std::int64_t>(width - 1, x + across); ++nx) {
            const int other = components.label[at(static_cast<int>(ns), static_cast<int>(nx))];
            if (other >= 0 && dark_kept[other]) {
              // Clearing this also stops the enclosing line loop, whose condition tests it; the
              // break leaves only the column loop.
              pending[c] = false;
              dark_kept[c] = added = true;
              break;
            }
          }
      }
  }
  for (std::size_t c = 0; c < count; ++c)
    if (dark_kept[c]) kept[c] = true;
}

}  // namespace

// With max_area_pixels 0 no component is small and the ink comes back unchanged. With
// max_distance_pixels 0 the search covers just the pixel itself, so nothing is kept for nearness.
FIBITMAP* reference_component_filter(FIBITMAP* mask, int max_area_pixels, int max_distance_pixels,
                                     const reference_speck_page* page, bool chain) {
  if (!mask || FreeImage_GetImageType(mask) != FIT_BITMAP || FreeImage_GetBPP(mask) != 1 ||
      max_area_pixels < 0 || max_distance_pixels < 0)
    return nullptr;
  const int width = static_cast<int>(FreeImage_GetWidth(mask));
  const int height = static_cast<int>(FreeImage_GetHeight(mask));
  const auto at = [width](int s, int x) { return std::size_t(s) * width + x; };
  const reference_components components =
      label_reference_components(width, height, [mask](int s, int x) { return ink_at(mask, s, x); });
  const std::vector<int>& label = components.label;
  const std::vector<std::int64_t>& area = components.area;

  const auto small = [&](int component) { return area[component] <= max_area_pixels; };
  // max_distance lines up and down, two and a half times as many columns
  // either way: marks sit further beside a letter than above it.
  const std::int64_t d = max_distance_pixels, across = 5 * d / 2;
  const auto near_large = [&](int s, int x) {
    for (std::int64_t ns = std::max<std::int64_t>(0, s - d);
         ns <= std::min<std::int64_t>(height - 1, s + d); ++ns)
      for (std::int64_t nx = std::max<std::int64_t>(0, x - across);
           nx <= std::min<std::int64_t>(width - 1, x + across); ++nx) {
        const int other = label[at(static_cast<int>(ns), static_cast<int>(nx))];
        if (other >= 0 && !small(other)) return true;
      }
    return false;
  };
  // One pixel near larger ink keeps its whole component. Only components above the area limit
  // count as larger, so specks kept here do not help others.
  std::vector<bool> kept(area.size(), false);
  for (int s = 0; s < height; ++s)
    for (int x = 0; x < width; ++x) {
      const int component = label[at(s, x)];
      if (component >= 0 && small(component) && !kept[component] && near_large(s, x))
        kept[component] = true;
    }
  if (page) keep_dark(components, max_area_pixels, *page, width, height, d, across, chain, kept);

  FIBITMAP* result = FreeImage_Allocate(width, height, 1, 0, 0, 0);
  if (!result) return nullptr;
  RGBQUAD* palette = FreeImage_GetPalette(result);
  palette[0].rgbBlue = palette[0].rgbGreen = palette[0].rgbRed = 0;
  palette[1].rgbBlue = palette[1].rgbGreen = palette[1].rgbRed = 255;
  FreeImage_SetDotsPerMeterX(result, FreeImage_GetDotsPerMeterX(mask));
  FreeImage_SetDotsPerMeterY(result, FreeImage_GetDotsPerMeterY(mask));
  for (int s = 0; s < height; ++s) {
    BYTE* line = FreeImage_GetScanLine(result, s);
    // Copies the pixel bytes without the line's padding; specks are then erased by setting their
    // bits to paper.
    std::memcpy(line, FreeImage_GetScanLine(mask, s), FreeImage_GetLine(mask));
    for (int x = 0; x < width; ++x) {
      const int component = label[at(s, x)];
      if (component >= 0 && small(component) && !kept[component]) line[x / 8] |= 0x80 >> (x % 8);
    }
  }
  return result;
}

// Paper joins only along sides, so a hole closed off by diagonally touching ink remains a hole.
// Cloning first carries over the pixels and resolution, and the palette is then set to black and
// white.
FIBITMAP* reference_hole_fill(FIBITMAP* mask, int max_area_pixels) {
  if (!mask || FreeImage_GetImageType(mask) != FIT_BITMAP || FreeImage_GetBPP(mask) != 1 ||
      max_area_pixels < 0)
    return nullptr;
  const int width = static_cast<int>(FreeImage_GetWidth(mask));
  const int height = static_cast<int>(FreeImage_GetHeight(mask));
  const auto at = [width](int s, int x) { return std::size_t(s) * width + x; };
  FIBITMAP* result = FreeImage_Clone(mask);
  if (!result) return nullptr;
  RGBQUAD* palette = FreeImage_GetPalette(result);
  palette[0].rgbBlue = palette[0].rgbGreen = palette[0].rgbRed = 0;
  palette[1].rgbBlue = palette[1].rgbGreen = palette[1].rgbRed = 255;
  std::vector<bool> seen(std::size_t(width) * height, false);
  for (int s = 0; s < height; ++s)
    for (int x = 0; x < width; ++x) {
      if (ink_at(mask, s, x) || seen[at(s, x)]) continue;
      std::vector<std::pair<int, int>> component, stack{{s, x}};
      seen[at(s, x)] = true;
      bool edge = false;
      while (!stack.empty()) {
        const auto [ps, px] = stack.back();
        stack.pop_back();
        component.push_back({ps, px});
        // The fill goes on after meeting the edge so that the whole component is marked seen;
        // stopping early would let its remainder start again as a separate hole that might miss
        // the edge.
        edge = edge || ps == 0 || px == 0 || ps == height - 1 || px == width - 1;
        const int steps[4][2] = {{-1, 0}, {1, 0}, {0, -1}, {0, 1}};
        for (const auto& step : steps) {
          const int ns = ps + step[0], nx = px + step[1];
          if (ns < 0 || ns >= height || nx < 0 || nx >= width) continue;
          if (ink_at(mask, ns, nx) || seen[at(ns, nx)]) continue;
          seen[at(ns, nx)] = true;
          stack.push_back({ns, nx});
        }
      }
      if (edge || std::int64_t(component.size()) > max_area_pixels) continue;
      // Ink is written to the copy while the search reads `mask`, so a filled hole cannot affect
      // later ones.
      for (const auto& [ps, px] : component)
        FreeImage_GetScanLine(result, ps)[px / 8] &= static_cast<BYTE>(~(0x80 >> (px % 8)));
    }
  return result;
}
