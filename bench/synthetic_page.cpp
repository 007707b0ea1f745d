/*
 * Draws a repeatable grey A4 page of pseudo-text with stains, uneven light, bleed-through and
 * noise, as an 8-bit FreeImage bitmap that the caller must unload. Text and stains are laid out in
 * millimetres and drawn into two canvas layers, ink coverage and paper darkening, which the last
 * loop blends into grey values. Layout and noise have separate generators with fixed seeds, and no
 * layout draw depends on the resolution, so each dpi shows the same text. Adding, removing or
 * reordering draws changes what follows them.
 */
#include "synthetic_page.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace {

// splitmix64: tiny, fast, and the same sequence on every platform.
class random_source {
 public:
  explicit random_source(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // The top 53 bits, as many as a double holds exactly, are divided by 2^53, giving a value from 0
  // up to but not including 1. So below(8) yields 0 to 7.
  double uni() { return static_cast<double>(next() >> 11) * (1.0 / 9007199254740992.0); }
  double range(double a, double b) { return a + (b - a) * uni(); }
  int below(int n) { return static_cast<int>(uni() * n); }

 private:
  std::uint64_t state_;
};

constexpr double page_width_mm = 210.0;
constexpr double page_height_mm = 297.0;

// Both layers hold width * height bytes, row by row from the top of the page, and must be sized
// before anything is drawn.
struct canvas {
  int width, height;
  double px_per_mm;
  std::vector<std::uint8_t> alpha;  // ink coverage, 255 = full ink
  std::vector<std::uint8_t> stain;  // darkening of the paper, in grey levels
};

// A stroke of round-capped width: anti-aliased coverage by distance to the
// segment, kept as the maximum so crossing strokes do not darken twice.
void draw_stroke(canvas& c, double x0, double y0, double x1, double y1, double half_width_mm,
                 double strength) {
  const double s = c.px_per_mm;
  x0 *= s, y0 *= s, x1 *= s, y1 *= s;
  // The floor of 0.6 pixels keeps thin strokes visible at low resolution: at 50 dpi, 0.19 mm is
  // only about 0.37 pixels.
  const double hw = std::max(0.6, half_width_mm * s);
  // The box leaves room for the soft edge and is cut to the canvas; a stroke wholly outside gives
  // an empty loop.
  const int left = std::max(0, static_cast<int>(std::floor(std::min(x0, x1) - hw - 1)));
  const int right = std::min(c.width - 1, static_cast<int>(std::ceil(std::max(x0, x1) + hw + 1)));
  const int top = std::max(0, static_cast<int>(std::floor(std::min(y0, y1) - hw - 1)));
  const int bottom = std::min(c.height - 1, static_cast<int>(std::ceil(std::max(y0, y1) + hw + 1)));
  // The lower bound on the squared length avoids dividing by zero when both ends coincide; the
  // stroke is then a dot.
  const double dx = x1 - x0, dy = y1 - y0, len2 = std::max(1e-9, dx * dx + dy * dy);
  for (int y = top; y <= bottom; ++y) {
    std::uint8_t* row = &c.alpha[static_cast<std::size_t>(y) * c.width];
    for (int x = left; x <= right; ++x) {
      // The nearest point of the segment, as a fraction of its length. Clamping to the ends is
      // what rounds the caps.
      const double t = std::clamp(((x - x0) * dx + (y - y0) * dy) / len2, 0.0, 1.0);
      const double ex = x - (x0 + t * dx), ey = y - (y0 + t * dy);
      // Coverage falls from 1 to 0 over one pixel centred on the edge: a pixel exactly hw away
      // gets 0.5.
      const double cover = std::clamp(hw + 0.5 - std::sqrt(ex * ex + ey * ey), 0.0, 1.0);
      const int a = static_cast<int>(cover * strength * 255.0 + 0.5);
      if (a > row[x]) row[x] = static_cast<std::uint8_t>(a);
    }
  }
}

// A soft blob (ring = false) or a coffee ring (ring = true) of the given depth.
void draw_stain(canvas& c, double cx, double cy, double radius_mm, double depth, bool ring) {
  const double s = c.px_per_mm, r = radius_mm * s;
  cx *= s, cy *= s;
  const int left = std::max(0, static_cast<int>(cx - r)),
            right = std::min(c.width - 1, static_cast<int>(cx + r));
  const int top = std::max(0, static_cast<int>(cy - r)),
            bottom = std::min(c.height - 1, static_cast<int>(cy + r));
  for (int y = top; y <= bottom; ++y) {
    std::uint8_t* row = &c.stain[static_cast<std::size_t>(y) * c.width];
    for (int x = left; x <= right; ++x) {
      // Squared distance as a fraction of the squared radius, so 1 is the rim and the corners of
      // the box are skipped.
      const double d2 = ((x - cx) * (x - cx) + (y - cy) * (y - cy)) / (r * r);
      if (d2 >= 1.0) continue;
      double f;
      if (ring) {
        // The band spans 0.75 to 0.95 of the radius, where u runs from -1 to 1; the second term
        // below adds a faint tint inside the ring.
        const double u = (std::sqrt(d2) - 0.85) / 0.1;  // peak near the rim
        f = std::max(0.0, 1.0 - u * u) + 0.15 * (1.0 - d2);
      } else {
        // Both the value and its slope reach zero at the rim, so the blob has no visible edge.
        f = (1.0 - d2) * (1.0 - d2);
      }
      // Overlapping stains add up, unlike strokes, and stop at 255 rather than wrap.
      const int v = std::min(255, row[x] + static_cast<int>(depth * f + 0.5));
      row[x] = static_cast<std::uint8_t>(v);
    }
  }
}

// Lines of pseudo-words, each glyph a few strokes in its cell; one paragraph
// is faded, as on a page whose ink has weathered unevenly.
void draw_text(canvas& c, random_source& rng) {
  const double margin_x = 20.0, margin_top = 25.0, margin_bottom = 25.0;
  const double pitch = 6.0, x_height = 2.4, advance = 2.1;
  int line = 0;
  // Baselines run from 33 mm in steps of 6 mm and stay below 272 mm, which makes 40 lines, 0 to
  // 39.
  for (double base = margin_top + 8.0; base < page_height_mm - margin_bottom;
       base += pitch, ++line) {
    const bool heading = line == 0;
    const bool faded = line >= 14 && line < 19;
    const bool paragraph_end = line % 7 == 6;
    const double scale = heading ? 1.6 : 1.0;
    const double strength = faded ? 0.55 : 1.0;
    const double half_width = (heading ? 0.28 : 0.19) * rng.range(0.9, 1.1);
    const double line_end =
        page_width_mm - margin_x - (paragraph_end ? rng.range(40.0, 110.0) : rng.range(0.0, 6.0));
    double x = margin_x + (line % 7 == 0 ? 8.0 : 0.0);
    while (x < line_end) {
      const int letters = 2 + rng.below(8);
      // The line end is tested before each glyph, so a word that reaches it is cut short.
      for (int g = 0; g < letters && x < line_end; ++g, x += advance * scale) {
        const double w = advance * scale * 0.8, h = x_height * scale;
        const double top = base - h - (rng.uni() < 0.25 ? 1.2 * scale : 0.0);
        const double bottom = base + (rng.uni() < 0.12 ? 1.0 * scale : 0.0);
        const int strokes = 3 + rng.below(2);
        for (int k = 0; k < strokes; ++k) {
          // Each random number is drawn in its own initializer, which fixes the order. Moved into
          // the arguments of draw_stroke, the draws could be evaluated in another order and give
          // another page.
          const double ax = x + rng.range(0.0, w), bx = x + rng.range(0.0, w);
          const bool upright = rng.uni() < 0.5;
          const double ay = upright ? top : base - rng.range(0.0, h);
          const double by = upright ? bottom : base - rng.range(0.0, h);
          draw_stroke(c, ax, ay, bx, by, half_width, strength);
        }
      }
      x += advance * scale;  // word space
    }
  }
}

}  // namespace

// A4 at 300 dpi is 2480 by 3508 pixels; other sizes scale from that and round down, so 50 dpi is
// 413 wide.
int synthetic_page_width(int dpi) { return static_cast<int>(std::int64_t{2480} * dpi / 300); }
int synthetic_page_height(int dpi) { return static_cast<int>(std::int64_t{3508} * dpi / 300); }

FIBITMAP* make_synthetic_page(int dpi, double* ink_fraction) {
  // Callers must expect null, both for a resolution outside 50 to 1200 and when the bitmap cannot
  // be allocated.
  if (dpi < 50 || dpi > 1200) return nullptr;
  const int width = synthetic_page_width(dpi), height = synthetic_page_height(dpi);
  canvas c{width, height, width / page_width_mm, {}, {}};
  const std::size_t pixels = static_cast<std::size_t>(width) * height;
  c.alpha.assign(pixels, 0);
  c.stain.assign(pixels, 0);

  random_source layout(0x7A0B1C2D3E4F5061ull);
  draw_text(c, layout);
  draw_stain(c, 150.0, 70.0, 38.0, 60.0, false);
  draw_stain(c, 45.0, 200.0, 22.0, 80.0, false);
  draw_stain(c, 120.0, 160.0, 28.0, 40.0, true);
  draw_stain(c, 175.0, 250.0, 14.0, 95.0, false);
  draw_stain(c, 70.0, 95.0, 9.0, 60.0, false);

  FIBITMAP* page = FreeImage_Allocate(width, height, 8);
  if (!page) return nullptr;
  RGBQUAD* palette = FreeImage_GetPalette(page);
  for (int i = 0; i < 256; ++i) {
    palette[i].rgbRed = palette[i].rgbGreen = palette[i].rgbBlue = static_cast<BYTE>(i);
    palette[i].rgbReserved = 0;
  }
  const unsigned dots_per_metre = static_cast<unsigned>(std::lround(dpi / 0.0254));
  FreeImage_SetDotsPerMeterX(page, dots_per_metre);
  FreeImage_SetDotsPerMeterY(page, dots_per_metre);

  // Separable smooth light: a gradient plus a vignette, from per-row and
  // per-column terms so that the per-pixel work stays a few additions.
  std::vector<double> col_light(width), col_v(width);
  for (int x = 0; x < width; ++x) {
    const double u = (x + 0.5) / width - 0.5;
    col_light[x] = 12.0 * u + 2.5 * std::sin(u * 9.0);
    col_v[x] = u * u;
  }
  random_source noise(0x0123456789ABCDEFull);
  constexpr double ink_level = 45.0, noise_sigma = 4.0;
  // Four bytes of one draw summed: close to normal, sd 147.8 before scaling.
  constexpr double noise_scale = noise_sigma / 147.8;
  // In rows: at 300 dpi, 3.1 mm is 36.
  const int bleed_shift = static_cast<int>(3.1 * c.px_per_mm);
  std::size_t ink = 0;
  for (int y = 0; y < height; ++y) {
    const double v = (y + 0.5) / height - 0.5;
    const double row_light = 190.0 - 9.0 * v + 2.0 * std::cos(v * 7.0);
    // Canvas rows run top down; FreeImage's scan lines bottom up.
    BYTE* out = FreeImage_GetScanLine(page, height - 1 - y);
    const std::uint8_t* a = &c.alpha[static_cast<std::size_t>(y) * width];
    const std::uint8_t* st = &c.stain[static_cast<std::size_t>(y) * width];
    // Bleed-through: the text of the back of the sheet, mirrored and shifted.
    const int by = std::min(height - 1, y + bleed_shift);
    const std::uint8_t* back = &c.alpha[static_cast<std::size_t>(by) * width];
    for (int x = 0; x < width; ++x) {
      // Scaled so that the page's corners come near 1. Squaring it again below keeps the middle
      // almost even and darkens the corners by up to 30 levels.
      const double r2 = (col_v[x] + v * v) * 2.0;
      double paper =
          row_light + col_light[x] - 30.0 * r2 * r2 - st[x] - 14.0 / 255.0 * back[width - 1 - x];
      const double alpha = a[x] / 255.0;
      // Faded ink peaks at coverage 140, so on paper of 190 it comes out near 110 instead of 45.
      double value = paper * (1.0 - alpha) + ink_level * alpha;
      // One draw for each pixel, whatever it shows, so changing the text or stains leaves the
      // noise pattern as it was.
      const std::uint64_t r = noise.next();
      const int sum = static_cast<int>((r & 0xFF) + ((r >> 8) & 0xFF) + ((r >> 16) & 0xFF) +
                                       ((r >> 24) & 0xFF));
      // 510 is the mean of four bytes' sum, so the noise averages zero and stays within about 14
      // levels.
      value += (sum - 510) * noise_scale;
      out[x] = static_cast<BYTE>(std::clamp(static_cast<int>(std::lround(value)), 0, 255));
      // Ink is counted from coverage, before light and noise; bleed-through and stains do not
      // count.
      ink += a[x] >= 128;
    }
  }
  if (ink_fraction) *ink_fraction = static_cast<double>(ink) / static_cast<double>(pixels);
  return page;
}
