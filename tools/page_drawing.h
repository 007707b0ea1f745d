// Drawing pieces shared by the page generators in tools/: deterministic
// random numbers, value noise, anti-aliased pen strokes into a coverage
// layer, cursive pseudo-words, 5x7 typed glyphs, stains, a box blur and the
// 8-bit PNG writer.
#pragma once

#include <FreeImage.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace page_drawing {

constexpr double pi = 3.14159265358979323846;

// ---------------------------------------------------------------- random

class random_source {
 public:
  explicit random_source(uint64_t seed) : state_(seed) {}

  uint64_t next() {  // splitmix64
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  // uniform in [0, 1)
  double uni() { return static_cast<double>(next() >> 11) * (1.0 / 9007199254740992.0); }
  double range(double a, double b) { return a + (b - a) * uni(); }
  int below(int n) { return static_cast<int>(uni() * n); }
  bool chance(double p) { return uni() < p; }
  // approximately standard normal (Irwin-Hall, pure arithmetic)
  double gauss() {
    double s = 0.0;
    for (int i = 0; i < 12; ++i) s += uni();
    return s - 6.0;
  }

 private:
  uint64_t state_;
};

inline uint64_t hash3(uint64_t a, uint64_t b, uint64_t c) {
  uint64_t z = a * 0x9E3779B97F4A7C15ULL ^ (b + 0x632BE59BD9B4E019ULL) * 0xC2B2AE3D27D4EB4FULL ^
               (c + 0x165667B19E3779F9ULL) * 0xD6E8FEB86659FD93ULL;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

// Smooth value noise in [-1, 1] on a lattice of the given cell size.
class value_noise {
 public:
  value_noise(uint64_t seed, double cell) : seed_(seed), cell_(cell) {}
  double at(double x, double y) const {
    double fx = x / cell_, fy = y / cell_;
    double ix = std::floor(fx), iy = std::floor(fy);
    double tx = fx - ix, ty = fy - iy;
    tx = tx * tx * (3.0 - 2.0 * tx);
    ty = ty * ty * (3.0 - 2.0 * ty);
    auto lat = [&](double gx, double gy) {
      uint64_t h = hash3(seed_, static_cast<uint64_t>(static_cast<int64_t>(gx) + 100000),
                         static_cast<uint64_t>(static_cast<int64_t>(gy) + 100000));
      return static_cast<double>(h >> 11) * (2.0 / 9007199254740992.0) - 1.0;
    };
    double a = lat(ix, iy), b = lat(ix + 1, iy), c = lat(ix, iy + 1), d = lat(ix + 1, iy + 1);
    return (a + (b - a) * tx) * (1.0 - ty) + (c + (d - c) * tx) * ty;
  }

 private:
  uint64_t seed_;
  double cell_;
};

inline double clampd(double v, double lo, double hi) { return v < lo ? lo : (v > hi ? hi : v); }

inline double smoothstep(double e0, double e1, double x) {
  double t = clampd((x - e0) / (e1 - e0), 0.0, 1.0);
  return t * t * (3.0 - 2.0 * t);
}

// ---------------------------------------------------------------- canvas

struct point {
  double x, y;
};

// A stroke sample: position, pen radius, ink grey value.
struct pen_point {
  double x, y, r, ink;
};

// Coverage layer: per pixel the largest pen coverage seen, and the ink grey
// value of the stroke that gave it.
struct coverage_layer {
  int w, h;
  std::vector<float> cov;
  std::vector<float> ink;
  coverage_layer(int w_, int h_)
      : w(w_),
        h(h_),
        cov(static_cast<size_t>(w_) * h_, 0.0f),
        ink(static_cast<size_t>(w_) * h_, 255.0f) {}

  void put(int x, int y, double c, double inkv) {
    if (x < 0 || y < 0 || x >= w || y >= h || c <= 0.0) return;
    size_t i = static_cast<size_t>(y) * w + x;
    if (c > cov[i]) {
      cov[i] = static_cast<float>(c);
      ink[i] = static_cast<float>(inkv);
    }
  }

  // Anti-aliased round-capped segment whose radius and ink vary linearly.
  void segment(const pen_point& a, const pen_point& b) {
    double rmax = std::max(a.r, b.r) + 1.0;
    int x0 = static_cast<int>(std::floor(std::min(a.x, b.x) - rmax));
    int x1 = static_cast<int>(std::ceil(std::max(a.x, b.x) + rmax));
    int y0 = static_cast<int>(std::floor(std::min(a.y, b.y) - rmax));
    int y1 = static_cast<int>(std::ceil(std::max(a.y, b.y) + rmax));
    x0 = std::max(x0, 0);
    y0 = std::max(y0, 0);
    x1 = std::min(x1, w - 1);
    y1 = std::min(y1, h - 1);
    double dx = b.x - a.x, dy = b.y - a.y;
    double len2 = dx * dx + dy * dy;
    for (int y = y0; y <= y1; ++y) {
      for (int x = x0; x <= x1; ++x) {
        double px = x + 0.5 - a.x, py = y + 0.5 - a.y;
        double t = len2 > 1e-12 ? clampd((px * dx + py * dy) / len2, 0.0, 1.0) : 0.0;
        double ex = px - t * dx, ey = py - t * dy;
        double d = std::sqrt(ex * ex + ey * ey);
        double r = a.r + (b.r - a.r) * t;
        double c = clampd(r + 0.5 - d, 0.0, 1.0);
        if (c > 0.0) put(x, y, c, a.ink + (b.ink - a.ink) * t);
      }
    }
  }

  void stroke(const std::vector<pen_point>& s) {
    if (s.size() == 1) segment(s[0], s[0]);
    for (size_t i = 1; i < s.size(); ++i) segment(s[i - 1], s[i]);
  }
};

// ---------------------------------------------------------------- cursive

// Style of one writer's pen on one line.
struct pen_style {
  double xh;      // x-height in px
  double slant;   // x shift per unit of height
  double radius;  // base pen radius in px
  double ink;     // base ink grey value
  // the pen's radius stays within these, whatever the pressure
  double min_radius = 0.95, max_radius = 2.05;
  // Dots (of i and j, periods) pressed wider than the line by a factor drawn
  // from dot_press .. dot_press_most per dot (1 .. 1: the line's own pen, and
  // no draw of the random source).
  double dot_press = 1, dot_press_most = 1;
};

// A word laid out in page coordinates, ready to draw.
struct word {
  std::vector<std::vector<pen_point>> strokes;
  double advance;  // width in px
};

// ---------------------------------------------------------------- stains

struct stain {
  double cx, cy, radius, interior, ring, halo;
  double harm[6], phase[6];
  double ring_width, elongation, strong_side;
  // grey levels of darkening at (x, y)
  double at(double x, double y, const value_noise& mottle) const {
    double dx = x - cx, dy = (y - cy) * elongation;
    double d = std::sqrt(dx * dx + dy * dy);
    double th = std::atan2(dy, dx);
    // the ring is heavier on one side, where the liquid pooled
    double side = 0.6 + 0.4 * std::cos(th - strong_side);
    double rr = 1.0;
    for (int k = 0; k < 6; ++k) rr += harm[k] * std::cos((k + 2) * th + phase[k]);
    double rho = d / (radius * rr);
    if (rho > 1.6) return 0.0;
    double m = 0.75 + 0.25 * mottle.at(x, y);
    double inside = (1.0 - smoothstep(0.96, 1.01, rho)) * interior * m * (0.8 + 0.2 * side);
    double edge =
        ring * side * std::exp(-std::pow((rho - 0.975) / ring_width, 2.0)) * (0.8 + 0.2 * m);
    double inner = 0.35 * ring * std::exp(-std::pow((rho - 0.7) / (1.5 * ring_width), 2.0)) * m;
    double outside = rho > 1.0 ? halo * std::exp(-std::pow((rho - 1.0) / 0.12, 2.0)) : halo;
    return inside + edge + inner + (rho > 1.0 ? outside : 0.0);
  }
};

stain make_stain(random_source& rng, double cx, double cy, double radius, double interior,
                 double ring, double ring_width, double elongation);

// ---------------------------------------------------------------- cursive

// Catmull-Rom spline through the key points, sampled about every 0.6 px.
std::vector<point> spline(const std::vector<point>& k);

// A paper fibre: a short curling stroke at a random place of a width x height
// page, its length scaled by `scale` and its darkness dark_lo .. dark_hi.
std::vector<pen_point> random_fibre(random_source& rng, double width, double height, double scale,
                                    double dark_lo, double dark_hi);
// Pen-pressure model: downstrokes are wider; ink varies slowly along the path.
std::vector<pen_point> to_pen(const std::vector<point>& path, const pen_style& st,
                              random_source& rng, double ink_start, double ink_end);
// Builds a pseudo-word of n letters with its left end at (x, baseline);
// `punct` is 0, '.' or ','.
word make_word(random_source& rng, const pen_style& st, double x, double baseline, int n,
               bool tall_start, char punct);
int word_length(random_source& rng);
// Writes handwritten paragraphs between the margins into the layer: `lines`
// baselines starting at y0 with the given spacing, optionally opening with a
// right-aligned date line and a short salutation line.
void write_letter_body(coverage_layer& layer, random_source& rng, double left, double right,
                       double y0, double spacing, int lines, bool with_date_line);

// ---------------------------------------------------------------- typed text

// The 5x7 cells of a glyph, '#' for ink, row by row; null for a space or
// a character without one.
const char* glyph_rows(char c);
// Typed text: glyphs rendered from a bilinearly smoothed 5x7 cell grid so
// edges are rounded, 4x4 supersampled for coverage. (x, y) is the top-left
// of the first glyph; `cell` is the cell size in px; `angle` a small skew.
void type_text(coverage_layer& layer, random_source& rng, const std::string& text, double x,
               double y, double cell, double angle, double ink_base);

// ---------------------------------------------------------------- blur

void box_blur(std::vector<float>& img, int w, int h, int r);

// ---------------------------------------------------------------- output

// Writes w x h grey pixels, top row first, as an 8-bit PNG; `dpi` above 0
// is stored as its resolution. Failures are printed under `program`'s name.
bool save_png(const std::vector<uint8_t>& px, int w, int h, const char* path, const char* program,
              int compression = PNG_Z_BEST_COMPRESSION, double dpi = 0);
// FreeImage's messages on standard error.
void free_image_message(FREE_IMAGE_FORMAT fif, const char* msg);

}  // namespace page_drawing
