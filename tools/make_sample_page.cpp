// make_sample_page: draws the project's synthetic sample page.
//
// Usage: make_sample_page <out_page.png> <out_ground_truth.png> [seed]
//
// The page imitates a degraded archive scan of a handwritten letter at a
// modest resolution: a typed letterhead, lines of cursive-looking
// pseudo-words, uneven illumination with one dark corner, a coffee ring and
// a water blotch, faint mirrored bleed-through from the back of the sheet,
// paper fibres, flecks and sensor noise.
//
// The ground truth marks with 0 every pixel where the real front-side ink
// (handwriting, typed glyphs, ruled line) covers at least half of the pixel;
// everything else (paper, stains, bleed-through, flecks, noise) is 255.
//
// Everything is drawn by this program; it needs only FreeImage and the C++
// standard library. Output is deterministic for a given seed: all random
// numbers come from the small generator below.

#include <FreeImage.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr int page_width = 1403;  // deliberately not a multiple of 8
constexpr int page_height = 1000;
constexpr uint64_t default_seed = 20240611ULL;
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

uint64_t hash3(uint64_t a, uint64_t b, uint64_t c) {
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

double clampd(double v, double lo, double hi) { return v < lo ? lo : (v > hi ? hi : v); }

double smoothstep(double e0, double e1, double x) {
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

// A cursive pseudo-letter: pen path key points in x-height units (y up,
// baseline at 0), advance width, and optional extra strokes (dots, bars).
struct letter {
  char name;
  int weight;
  double width;
  std::vector<point> path;
  std::vector<std::vector<point>> extra;
};

const std::vector<letter>& letters() {
  static const std::vector<letter> all = {
      {'a',
       8,
       0.85,
       {{0.62, 0.85},
        {0.35, 1.0},
        {0.08, 0.6},
        {0.2, 0.05},
        {0.5, 0.35},
        {0.64, 1.0},
        {0.58, 0.25},
        {0.68, 0.0},
        {0.85, 0.2}},
       {}},
      {'c',
       3,
       0.65,
       {{0.55, 0.85}, {0.35, 1.0}, {0.1, 0.65}, {0.15, 0.1}, {0.4, 0.0}, {0.65, 0.2}},
       {}},
      {'d',
       4,
       0.9,
       {{0.62, 0.85},
        {0.35, 1.0},
        {0.08, 0.6},
        {0.2, 0.05},
        {0.5, 0.35},
        {0.72, 2.3},
        {0.62, 0.3},
        {0.72, 0.0},
        {0.9, 0.2}},
       {}},
      {'e',
       12,
       0.65,
       {{0.2, 0.45}, {0.5, 0.7}, {0.45, 1.0}, {0.2, 0.8}, {0.12, 0.3}, {0.35, 0.0}, {0.65, 0.2}},
       {}},
      {'g',
       2,
       0.8,
       {{0.6, 0.85},
        {0.35, 1.0},
        {0.08, 0.6},
        {0.2, 0.1},
        {0.5, 0.4},
        {0.62, 1.0},
        {0.58, -0.6},
        {0.4, -1.3},
        {0.18, -1.1},
        {0.35, -0.4},
        {0.8, 0.2}},
       {}},
      {'h',
       6,
       0.95,
       {{0.2, 0.9},
        {0.4, 2.0},
        {0.3, 2.35},
        {0.15, 2.0},
        {0.12, 0.0},
        {0.3, 0.7},
        {0.52, 1.0},
        {0.65, 0.7},
        {0.66, 0.15},
        {0.78, 0.0},
        {0.95, 0.2}},
       {}},
      {'i',
       7,
       0.5,
       {{0.15, 0.6}, {0.25, 1.0}, {0.22, 0.2}, {0.32, 0.0}, {0.5, 0.2}},
       {{{0.3, 1.5}, {0.34, 1.56}}}},
      {'l',
       4,
       0.6,
       {{0.2, 0.8},
        {0.45, 1.9},
        {0.38, 2.4},
        {0.22, 2.1},
        {0.2, 1.0},
        {0.22, 0.15},
        {0.38, 0.0},
        {0.6, 0.2}},
       {}},
      {'m',
       3,
       1.25,
       {{0.08, 0.7},
        {0.15, 1.0},
        {0.12, 0.0},
        {0.25, 0.8},
        {0.38, 1.0},
        {0.5, 0.75},
        {0.5, 0.0},
        {0.62, 0.8},
        {0.78, 1.0},
        {0.9, 0.7},
        {0.92, 0.15},
        {1.05, 0.0},
        {1.25, 0.2}},
       {}},
      {'n',
       7,
       0.9,
       {{0.08, 0.7},
        {0.15, 1.0},
        {0.12, 0.0},
        {0.28, 0.75},
        {0.45, 1.0},
        {0.6, 0.7},
        {0.62, 0.15},
        {0.72, 0.0},
        {0.9, 0.2}},
       {}},
      {'o',
       8,
       0.8,
       {{0.35, 0.95},
        {0.1, 0.6},
        {0.2, 0.05},
        {0.5, 0.15},
        {0.55, 0.7},
        {0.42, 1.0},
        {0.55, 0.9},
        {0.8, 0.85}},
       {}},
      {'r', 6, 0.7, {{0.1, 0.75}, {0.2, 1.0}, {0.4, 0.92}, {0.4, 0.3}, {0.5, 0.0}, {0.7, 0.2}}, {}},
      {'s',
       6,
       0.65,
       {{0.15, 0.7},
        {0.3, 1.0},
        {0.45, 0.5},
        {0.4, 0.1},
        {0.2, 0.0},
        {0.1, 0.15},
        {0.35, 0.1},
        {0.65, 0.2}},
       {}},
      {'t',
       9,
       0.6,
       {{0.15, 0.6}, {0.3, 1.8}, {0.25, 0.2}, {0.38, 0.0}, {0.6, 0.2}},
       {{{0.02, 1.05}, {0.56, 1.12}}}},
      {'u',
       3,
       0.9,
       {{0.1, 0.6},
        {0.15, 1.0},
        {0.12, 0.25},
        {0.3, 0.0},
        {0.52, 0.4},
        {0.6, 1.0},
        {0.6, 0.2},
        {0.72, 0.0},
        {0.9, 0.2}},
       {}},
      {'y',
       2,
       0.85,
       {{0.1, 0.6},
        {0.15, 1.0},
        {0.12, 0.25},
        {0.3, 0.0},
        {0.52, 0.4},
        {0.6, 1.0},
        {0.55, -0.7},
        {0.38, -1.3},
        {0.18, -1.1},
        {0.35, -0.4},
        {0.85, 0.2}},
       {}},
      {'b',
       2,
       0.8,
       {{0.2, 0.9},
        {0.42, 2.0},
        {0.32, 2.35},
        {0.18, 2.0},
        {0.15, 0.1},
        {0.35, 0.0},
        {0.55, 0.5},
        {0.45, 0.95},
        {0.3, 0.7},
        {0.55, 0.8},
        {0.8, 0.8}},
       {}},
      {'f',
       2,
       0.6,
       {{0.2, 0.8},
        {0.45, 2.0},
        {0.35, 2.35},
        {0.22, 2.0},
        {0.22, -0.8},
        {0.15, -1.2},
        {0.05, -0.9},
        {0.3, 0.0},
        {0.6, 0.2}},
       {}},
  };
  return all;
}

const letter& pick_letter(random_source& rng) {
  const auto& all = letters();
  int total = 0;
  for (const auto& l : all) total += l.weight;
  int k = rng.below(total);
  for (const auto& l : all) {
    if (k < l.weight) return l;
    k -= l.weight;
  }
  return all.back();
}

const letter& letter_by_name(char c) {
  for (const auto& l : letters())
    if (l.name == c) return l;
  return letters().front();
}

// Catmull-Rom spline through the key points, sampled about every 0.6 px.
std::vector<point> spline(const std::vector<point>& k) {
  std::vector<point> out;
  if (k.empty()) return out;
  if (k.size() == 1) return k;
  for (size_t i = 0; i + 1 < k.size(); ++i) {
    const point& p0 = k[i == 0 ? 0 : i - 1];
    const point& p1 = k[i];
    const point& p2 = k[i + 1];
    const point& p3 = k[i + 2 < k.size() ? i + 2 : i + 1];
    double seg = std::hypot(p2.x - p1.x, p2.y - p1.y);
    int n = std::max(2, static_cast<int>(std::ceil(seg / 0.6)));
    for (int j = 0; j < n; ++j) {
      double t = static_cast<double>(j) / n, t2 = t * t, t3 = t2 * t;
      auto f = [&](double a, double b, double c, double d) {
        return 0.5 * (2 * b + (-a + c) * t + (2 * a - 5 * b + 4 * c - d) * t2 +
                      (-a + 3 * b - 3 * c + d) * t3);
      };
      out.push_back({f(p0.x, p1.x, p2.x, p3.x), f(p0.y, p1.y, p2.y, p3.y)});
    }
  }
  out.push_back(k.back());
  return out;
}

// Style of one writer's pen on one line.
struct pen_style {
  double xh;      // x-height in px
  double slant;   // x shift per unit of height
  double radius;  // base pen radius in px
  double ink;     // base ink grey value
};

// A word laid out in page coordinates, ready to draw.
struct word {
  std::vector<std::vector<pen_point>> strokes;
  double advance;  // width in px
};

// Pen-pressure model: downstrokes are wider; ink varies slowly along the path.
std::vector<pen_point> to_pen(const std::vector<point>& path, const pen_style& st,
                              random_source& rng, double ink_start, double ink_end) {
  std::vector<pen_point> out;
  out.reserve(path.size());
  double total = 0.0;
  for (size_t i = 1; i < path.size(); ++i)
    total += std::hypot(path[i].x - path[i - 1].x, path[i].y - path[i - 1].y);
  double phase = rng.range(0.0, 2 * pi), freq = rng.range(0.02, 0.06);
  double s = 0.0, down = 0.5;
  for (size_t i = 0; i < path.size(); ++i) {
    if (i > 0) {
      double dx = path[i].x - path[i - 1].x, dy = path[i].y - path[i - 1].y;
      double l = std::hypot(dx, dy);
      s += l;
      if (l > 1e-9) down = 0.8 * down + 0.2 * clampd(dy / l, 0.0, 1.0);
    }
    double u = total > 0 ? s / total : 0.0;
    double r = st.radius * (0.78 + 0.42 * down) * (1.0 + 0.08 * std::sin(phase + freq * s));
    r = clampd(r, 0.95, 2.05);
    double ink = ink_start + (ink_end - ink_start) * u + 4.0 * std::sin(phase * 1.7 + 0.03 * s);
    out.push_back({path[i].x, path[i].y, r, ink});
  }
  return out;
}

// Builds a pseudo-word of n letters with its left end at (x, baseline).
word make_word(random_source& rng, const pen_style& st, double x, double baseline, int n,
               bool tall_start, char punct) {
  double size = st.xh * rng.range(0.92, 1.08);
  double slant = st.slant + rng.range(-0.05, 0.05);
  double base = baseline + rng.range(-1.5, 1.5);
  double tilt = rng.range(-0.015, 0.015);
  auto place = [&](point p) {  // letter units -> page px
    double px = x + (p.x + slant * p.y) * size;
    double py = base - p.y * size + tilt * (p.x * size);
    return point{px, py};
  };
  std::vector<point> keys;
  std::vector<std::vector<point>> extras;
  double cur = 0.0;
  keys.push_back(place({-0.15, rng.range(0.0, 0.2)}));
  for (int i = 0; i < n; ++i) {
    const letter* l = &pick_letter(rng);
    if (i == 0 && tall_start) {
      static const char tall[] = {'l', 'h', 'b', 'd', 't'};
      l = &letter_by_name(tall[rng.below(5)]);
    }
    double wscale = rng.range(0.9, 1.15);
    for (const point& p : l->path) {
      point q{cur + p.x * wscale + rng.range(-0.05, 0.05), p.y + rng.range(-0.06, 0.06)};
      if (i == 0 && tall_start && q.y > 1.5) q.y *= 1.12;
      keys.push_back(place(q));
    }
    for (const auto& e : l->extra) {
      std::vector<point> ek;
      double ox = rng.range(-0.08, 0.12), oy = rng.range(-0.05, 0.1);
      for (const point& p : e) ek.push_back(place({cur + p.x * wscale + ox, p.y + oy}));
      extras.push_back(ek);
    }
    cur += l->width * wscale;
  }
  word w;
  double ink_a = st.ink + rng.range(-6, 6), ink_b = ink_a + rng.range(-4, 10);
  w.strokes.push_back(to_pen(spline(keys), st, rng, ink_a, ink_b));
  for (const auto& e : extras) w.strokes.push_back(to_pen(spline(e), st, rng, ink_b, ink_b));
  if (punct == '.') {
    point p = place({cur + 0.15, 0.02});
    w.strokes.push_back(to_pen({p, {p.x + 0.8, p.y + 0.3}}, st, rng, ink_b, ink_b));
    cur += 0.35;
  } else if (punct == ',') {
    std::vector<point> k = {place({cur + 0.18, 0.1}), place({cur + 0.17, -0.15}),
                            place({cur + 0.05, -0.45})};
    w.strokes.push_back(to_pen(spline(k), st, rng, ink_b, ink_b));
    cur += 0.35;
  }
  w.advance = (cur + 0.15) * size;
  return w;
}

int word_length(random_source& rng) {
  static const int table[] = {1, 2, 2, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 6, 6, 7, 7, 8, 9};
  return table[rng.below(static_cast<int>(sizeof(table) / sizeof(table[0])))];
}

// Writes handwritten paragraphs between the margins into the layer: `lines`
// baselines starting at y0 with the given spacing, optionally opening with a
// right-aligned date line and a short salutation line.
void write_letter_body(coverage_layer& layer, random_source& rng, double left, double right,
                       double y0, double spacing, int lines, bool with_date_line) {
  pen_style st;
  st.xh = rng.range(12.0, 13.5);
  st.slant = rng.range(0.22, 0.36);
  st.radius = rng.range(1.25, 1.5);
  st.ink = rng.range(35.0, 55.0);
  bool sentence_start = true;
  int line_in_para = 0;
  int para_len = 3 + rng.below(4);
  for (int li = 0; li < lines; ++li) {
    double base = y0 + li * spacing + rng.range(-2.0, 2.0);
    double slope = rng.range(-0.012, 0.012);
    double wave = rng.range(0.5, 2.0), wphase = rng.range(0, 2 * pi);
    // Dipping the pen: ink starts darker and fades along the line.
    double ink_line = clampd(st.ink + rng.range(-12.0, 12.0), 22.0, 70.0);
    double x = left + rng.range(-4.0, 6.0);
    double line_right = right - rng.range(0.0, 30.0);
    int max_words = 1000;
    if (li == 0 && with_date_line) {
      x = right - rng.range(230.0, 260.0);
      max_words = 3;
    } else if (li == 1 && with_date_line) {
      max_words = 2;  // salutation
      sentence_start = true;
    } else {
      if (line_in_para == 0) x += rng.range(45.0, 70.0);
      if (line_in_para == para_len - 1) line_right = left + (right - left) * rng.range(0.35, 0.8);
    }
    double x0 = x;
    int words = 0;
    while (words < max_words) {
      int n = word_length(rng);
      char punct = 0;
      if (rng.chance(0.07))
        punct = '.';
      else if (rng.chance(0.08))
        punct = ',';
      if (li == 1 && with_date_line && words == max_words - 1) punct = ',';
      double fade = clampd((x - x0) / (right - left), 0.0, 1.0);
      pen_style ws = st;
      ws.ink = ink_line + 25.0 * fade + (rng.chance(0.12) ? rng.range(10.0, 22.0) : 0.0);
      double b = base + slope * (x - x0) + wave * std::sin(wphase + x / 260.0);
      word w = make_word(rng, ws, x, b, n, sentence_start, punct);
      if (x + w.advance > line_right && words > 0) break;
      for (const auto& s : w.strokes) layer.stroke(s);
      sentence_start = (punct == '.');
      x += w.advance + ws.xh * rng.range(0.7, 1.4);
      ++words;
    }
    if (li == 1 && with_date_line) continue;
    if (li == 0 && with_date_line) continue;
    ++line_in_para;
    if (line_in_para >= para_len) {
      line_in_para = 0;
      para_len = 3 + rng.below(4);
      sentence_start = true;
    }
  }
}

// ---------------------------------------------------------------- typed text

// A 5x7 bitmap alphabet; '#' is ink.
const char* glyph_rows(char c) {
  switch (c) {
    case 'A': return ".###.#...##...#######...##...##...#";
    case 'B': return "####.#...##...#####.#...##...#####.";
    case 'C': return ".###.#...##....#....#....#...#.###.";
    case 'D': return "####.#...##...##...##...##...#####.";
    case 'E': return "######....#....####.#....#....#####";
    case 'F': return "######....#....####.#....#....#....";
    case 'G': return ".###.#...##....#.####...##...#.####";
    case 'H': return "#...##...##...#######...##...##...#";
    case 'I': return ".###...#....#....#....#....#...###.";
    case 'J': return "..###...#....#....#.#..#.#..#..##..";
    case 'K': return "#...##..#.#.#..##...#.#..#..#.#...#";
    case 'L': return "#....#....#....#....#....#....#####";
    case 'M': return "#...###.###.#.##.#.##...##...##...#";
    case 'N': return "#...###..##.#.##..###...##...##...#";
    case 'O': return ".###.#...##...##...##...##...#.###.";
    case 'P': return "####.#...##...#####.#....#....#....";
    case 'Q': return ".###.#...##...##...##.#.##..#..##.#";
    case 'R': return "####.#...##...#####.#.#..#..#.#...#";
    case 'S': return ".#####....#.....###.....#....#####.";
    case 'T': return "#####..#....#....#....#....#....#..";
    case 'U': return "#...##...##...##...##...##...#.###.";
    case 'V': return "#...##...##...##...##...#.#.#...#..";
    case 'W': return "#...##...##...##.#.##.#.##.#.#.#.#.";
    case 'X': return "#...##...#.#.#...#...#.#.#...##...#";
    case 'Y': return "#...##...#.#.#...#....#....#....#..";
    case 'Z': return "#####....#...#...#...#...#....#####";
    case '0': return ".###.#...##..###.#.###..##...#.###.";
    case '1': return "..#...##....#....#....#....#...###.";
    case '2': return ".###.#...#....#...#...#...#...#####";
    case '3': return "####.....#....#.###.....#....#####.";
    case '4': return "...#...##..#.#.#..#.#####...#....#.";
    case '5': return "######....####.....#....##...#.###.";
    case '6': return ".###.#....#....####.#...##...#.###.";
    case '7': return "#####....#...#...#...#....#....#...";
    case '8': return ".###.#...##...#.###.#...##...#.###.";
    case '9': return ".###.#...##...#.####....#....#.###.";
    case '.': return "..........................##...##..";
    case ',': return ".....................##...##...#...";
    case '-': return "...............###.................";
    case ':': return "......##...##.........##...##......";
    case '/': return "....#....#...#...#...#...#....#....";
    default: return nullptr;
  }
}

// Typed text: glyphs rendered from a bilinearly smoothed 5x7 cell grid so
// edges are rounded, 4x4 supersampled for coverage. (x, y) is the top-left
// of the first glyph; `cell` is the cell size in px; `angle` a small skew.
void type_text(coverage_layer& layer, random_source& rng, const std::string& text, double x,
               double y, double cell, double angle, double ink_base) {
  double ca = std::cos(angle), sa = std::sin(angle);
  double pen = 0.0;
  for (char ch : text) {
    const char* rows = glyph_rows(ch);
    double gx = x + pen * ca, gy = y + pen * sa + rng.range(-0.6, 0.6);
    double ink = ink_base + rng.range(-8.0, 12.0);
    double weight = rng.range(0.38, 0.5);  // lower = bolder strike
    pen += 6.0 * cell;
    if (!rows) continue;
    auto cell_on = [&](int cx, int cy) {
      if (cx < 0 || cy < 0 || cx > 4 || cy > 6) return 0.0;
      return rows[cy * 5 + cx] == '#' ? 1.0 : 0.0;
    };
    int bx0 = static_cast<int>(gx - 2 * cell), bx1 = static_cast<int>(gx + 8 * cell);
    int by0 = static_cast<int>(gy - 2 * cell), by1 = static_cast<int>(gy + 10 * cell);
    for (int py = by0; py <= by1; ++py) {
      for (int px = bx0; px <= bx1; ++px) {
        int hits = 0;
        for (int sy = 0; sy < 4; ++sy) {
          for (int sx = 0; sx < 4; ++sx) {
            double qx = px + (sx + 0.5) / 4.0 - gx, qy = py + (sy + 0.5) / 4.0 - gy;
            // rotate back into glyph frame, then into cell units
            double ux = (qx * ca + qy * sa) / cell - 0.5;
            double uy = (-qx * sa + qy * ca) / cell - 0.5;
            double fx = std::floor(ux), fy = std::floor(uy);
            double tx = ux - fx, ty = uy - fy;
            int ix = static_cast<int>(fx), iy = static_cast<int>(fy);
            double v = (cell_on(ix, iy) * (1 - tx) + cell_on(ix + 1, iy) * tx) * (1 - ty) +
                       (cell_on(ix, iy + 1) * (1 - tx) + cell_on(ix + 1, iy + 1) * tx) * ty;
            if (v > weight) ++hits;
          }
        }
        if (hits > 0) layer.put(px, py, hits / 16.0, ink);
      }
    }
  }
}

// ---------------------------------------------------------------- blur

void box_blur(std::vector<float>& img, int w, int h, int r) {
  std::vector<float> tmp(img.size());
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      double s = 0;
      int n = 0;
      for (int k = -r; k <= r; ++k) {
        int xx = x + k;
        if (xx < 0 || xx >= w) continue;
        s += img[static_cast<size_t>(y) * w + xx];
        ++n;
      }
      tmp[static_cast<size_t>(y) * w + x] = static_cast<float>(s / n);
    }
  }
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      double s = 0;
      int n = 0;
      for (int k = -r; k <= r; ++k) {
        int yy = y + k;
        if (yy < 0 || yy >= h) continue;
        s += tmp[static_cast<size_t>(yy) * w + x];
        ++n;
      }
      img[static_cast<size_t>(y) * w + x] = static_cast<float>(s / n);
    }
  }
}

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
                 double ring, double ring_width, double elongation) {
  stain s{};
  s.cx = cx;
  s.cy = cy;
  s.radius = radius;
  s.interior = interior;
  s.ring = ring;
  s.halo = 6.0;
  s.ring_width = ring_width;
  s.elongation = elongation;
  s.strong_side = rng.range(0.0, 2 * pi);
  for (int k = 0; k < 6; ++k) {
    s.harm[k] = rng.range(0.01, 0.05) / (1.0 + 0.3 * k);
    s.phase[k] = rng.range(0.0, 2 * pi);
  }
  return s;
}

// ---------------------------------------------------------------- output

bool save_png(const std::vector<uint8_t>& px, int w, int h, const char* path) {
  FIBITMAP* bmp = FreeImage_Allocate(w, h, 8);
  if (!bmp) {
    std::fprintf(stderr, "make_sample_page: FreeImage_Allocate(%d, %d, 8) failed\n", w, h);
    return false;
  }
  RGBQUAD* pal = FreeImage_GetPalette(bmp);
  if (!pal) {
    std::fprintf(stderr, "make_sample_page: FreeImage_GetPalette failed\n");
    FreeImage_Unload(bmp);
    return false;
  }
  for (int i = 0; i < 256; ++i) {
    pal[i].rgbRed = pal[i].rgbGreen = pal[i].rgbBlue = static_cast<BYTE>(i);
    pal[i].rgbReserved = 0;
  }
  for (int y = 0; y < h; ++y) {
    BYTE* line = FreeImage_GetScanLine(bmp, h - 1 - y);  // FreeImage rows are bottom-up
    if (!line) {
      std::fprintf(stderr, "make_sample_page: FreeImage_GetScanLine(%d) failed\n", y);
      FreeImage_Unload(bmp);
      return false;
    }
    std::copy(px.begin() + static_cast<size_t>(y) * w, px.begin() + static_cast<size_t>(y + 1) * w,
              line);
  }
  bool ok = FreeImage_Save(FIF_PNG, bmp, path, PNG_Z_BEST_COMPRESSION) != 0;
  if (!ok) std::fprintf(stderr, "make_sample_page: FreeImage_Save(%s) failed\n", path);
  FreeImage_Unload(bmp);
  return ok;
}

void free_image_message(FREE_IMAGE_FORMAT fif, const char* msg) {
  const char* fmt = fif != FIF_UNKNOWN ? FreeImage_GetFormatFromFIF(fif) : nullptr;
  std::fprintf(stderr, "FreeImage%s%s: %s\n", fmt ? " " : "", fmt ? fmt : "", msg ? msg : "");
}

bool parse_seed(const char* s, uint64_t& out) {
  if (!s || !*s) return false;
  char* end = nullptr;
  unsigned long long v = std::strtoull(s, &end, 10);
  if (!end || *end != '\0' || s[0] == '-') return false;
  out = static_cast<uint64_t>(v);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    std::fprintf(stderr, "usage: %s <out_page.png> <out_ground_truth.png> [seed]\n", argv[0]);
    return 2;
  }
  uint64_t seed = default_seed;
  if (argc == 4 && !parse_seed(argv[3], seed)) {
    std::fprintf(stderr, "make_sample_page: bad seed '%s' (want a non-negative integer)\n",
                 argv[3]);
    return 2;
  }

  const int width = page_width, height = page_height;
  const size_t pixel_count = static_cast<size_t>(width) * height;
  random_source rng(seed);

  // ---- front-side ink: letterhead, rule, handwriting, page number
  coverage_layer front(width, height);
  {
    random_source r(rng.next());
    double angle = r.range(-0.004, 0.004);
    std::string head1 = "MUNICIPAL RECORDS OFFICE - CORRESPONDENCE";
    std::string head2 = "REG. NO. 4127/B    FOLIO 38    VOL. III";
    double cell = 3.0;
    double w1 = head1.size() * 6.0 * cell, w2 = head2.size() * 6.0 * cell;
    type_text(front, r, head1, (width - w1) / 2.0, 58.0, cell, angle, 45.0);
    type_text(front, r, head2, (width - w2) / 2.0, 94.0, 2.4, angle, 55.0);
    // ruled line under the letterhead
    std::vector<pen_point> rule;
    for (int i = 0; i <= 40; ++i) {
      double x = 110.0 + (width - 220.0) * i / 40.0;
      rule.push_back(
          {x, 132.0 + (x - width / 2.0) * angle, 0.95 + 0.1 * r.uni(), 60.0 + 8.0 * r.uni()});
    }
    front.stroke(rule);
    write_letter_body(front, r, 95.0, width - 90.0, 190.0, 49.0, 15, true);
    type_text(front, r, "- 38 -", (width - 6 * 6 * 2.4) / 2.0, 950.0, 2.4, angle, 60.0);
  }

  // ---- back-side ink, seen through the paper (mirrored, blurred)
  coverage_layer back(width, height);
  {
    random_source r(rng.next());
    write_letter_body(back, r, 110.0, width - 120.0, 215.0, 51.0, 14, false);
    box_blur(back.cov, width, height, 2);
    box_blur(back.cov, width, height, 1);
  }

  // ---- paper, illumination, stains
  random_source pr(rng.next());
  value_noise grain_fine(pr.next(), 3.0), grain_mid(pr.next(), 18.0), cloud(pr.next(), 140.0),
      mottle(pr.next(), 25.0);
  struct wave {
    double fx, fy, ph, amp;
  } waves[4];
  for (auto& wv : waves) {
    wv.fx = pr.range(-1.2, 1.2) / width;
    wv.fy = pr.range(-1.2, 1.2) / height;
    wv.ph = pr.range(0, 2 * pi);
    wv.amp = pr.range(1.5, 3.5);
  }
  double paper_base = pr.range(203.0, 209.0);
  // one corner is darker (uneven scanner lighting); which one depends on the seed
  int corner = pr.below(4);
  double ccx = (corner & 1) ? width : 0.0, ccy = (corner & 2) ? height : 0.0;
  double diag = std::hypot(width, height);
  // (random draws kept in separate statements: argument evaluation order
  // differs between compilers and would change the page)
  double ring_x = width * pr.range(0.62, 0.72);
  double ring_y = height * pr.range(0.45, 0.6);
  double ring_r = pr.range(150, 185);
  stain ring = make_stain(pr, ring_x, ring_y, ring_r, 30.0, 48.0, 0.02, 1.0);
  double blot_x = width * pr.range(0.18, 0.26);
  double blot_y = height * pr.range(0.3, 0.4);
  double blot_r = pr.range(135, 160);
  stain blot = make_stain(pr, blot_x, blot_y, blot_r, 50.0, 16.0, 0.06, 1.35);

  std::vector<float> paper(pixel_count);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      double v = paper_base;
      for (const auto& wv : waves) v += wv.amp * std::cos(2 * pi * (wv.fx * x + wv.fy * y) + wv.ph);
      v += 4.0 * cloud.at(x, y) + 2.2 * grain_mid.at(x, y) + 1.6 * grain_fine.at(x, y);
      double dc = std::hypot(x - ccx, y - ccy) / (0.9 * diag);
      v -= 58.0 * std::pow(std::max(0.0, 1.0 - dc), 1.6);
      double ex = (x - width / 2.0) / (width / 2.0), ey = (y - height / 2.0) / (height / 2.0);
      v -= 9.0 * (ex * ex * ex * ex + ey * ey * ey * ey);
      v -= ring.at(x, y, mottle) + blot.at(x, y, mottle);
      paper[static_cast<size_t>(y) * width + x] = static_cast<float>(v);
    }
  }

  // ---- fibres and flecks on the paper
  coverage_layer fibres(width, height);
  for (int i = 0; i < 420; ++i) {
    double x = pr.range(0, width), y = pr.range(0, height), a = pr.range(0, 2 * pi);
    double len = pr.range(8, 38), curl = pr.range(-0.06, 0.06);
    double dark = pr.range(6, 18);
    std::vector<pen_point> f;
    for (double s = 0; s <= len; s += 1.5) {
      f.push_back({x, y, pr.range(0.35, 0.6), dark});
      x += 1.5 * std::cos(a);
      y += 1.5 * std::sin(a);
      a += curl;
    }
    fibres.stroke(f);
  }
  for (size_t i = 0; i < pixel_count; ++i) paper[i] -= fibres.cov[i] * fibres.ink[i];
  for (int i = 0; i < 260; ++i) {  // dark flecks (dust, pepper)
    double x = pr.range(0, width), y = pr.range(0, height), r = pr.range(0.3, 1.4);
    double dark = pr.range(40, 120);
    for (int yy = static_cast<int>(y - 2); yy <= static_cast<int>(y + 2); ++yy)
      for (int xx = static_cast<int>(x - 2); xx <= static_cast<int>(x + 2); ++xx) {
        if (xx < 0 || yy < 0 || xx >= width || yy >= height) continue;
        double c = clampd(r + 0.5 - std::hypot(xx + 0.5 - x, yy + 0.5 - y), 0.0, 1.0);
        paper[static_cast<size_t>(yy) * width + xx] -= static_cast<float>(c * dark);
      }
  }

  // ---- composite
  std::vector<float> page(pixel_count);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      size_t i = static_cast<size_t>(y) * width + x;
      double p = paper[i];
      // bleed-through: mirrored left-right, slightly offset
      int bx = width - 1 - x + 7, by = y - 12;
      if (bx >= 0 && bx < width && by >= 0 && by < height) {
        size_t j = static_cast<size_t>(by) * width + bx;
        p -= 30.0 * std::min(1.0f, back.cov[j]) * (p / 205.0);
      }
      double c = front.cov[i];
      double ink = front.ink[i] * (0.55 + 0.45 * clampd(p / paper_base, 0.0, 1.2));
      page[i] = static_cast<float>(p * (1.0 - c) + ink * c);
    }
  }
  // scanner optics: light 3x3 binomial blur
  {
    std::vector<float> tmp(page);
    for (int y = 1; y < height - 1; ++y)
      for (int x = 1; x < width - 1; ++x) {
        auto at = [&](int xx, int yy) { return tmp[static_cast<size_t>(yy) * width + xx]; };
        double s = 4 * at(x, y) + 2 * (at(x - 1, y) + at(x + 1, y) + at(x, y - 1) + at(x, y + 1)) +
                   at(x - 1, y - 1) + at(x + 1, y - 1) + at(x - 1, y + 1) + at(x + 1, y + 1);
        page[static_cast<size_t>(y) * width + x] = static_cast<float>(s / 16.0);
      }
  }

  // ---- sensor noise, salt and pepper, quantise
  std::vector<uint8_t> out(pixel_count), gt(pixel_count);
  random_source nr(rng.next());
  std::vector<double> row_bias(height);
  for (int y = 0; y < height; ++y) row_bias[y] = 0.8 * nr.gauss();
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      size_t i = static_cast<size_t>(y) * width + x;
      double v = page[i] + 5.0 * nr.gauss() + row_bias[y];
      double u = nr.uni();
      if (u < 0.0006)
        v = nr.range(0, 60);  // pepper
      else if (u < 0.0012)
        v = nr.range(225, 255);  // salt
      v = clampd(std::floor(v + 0.5), 0.0, 255.0);
      out[i] = static_cast<uint8_t>(v);
      gt[i] = front.cov[i] >= 0.5f ? 0 : 255;
    }
  }

  FreeImage_Initialise(FALSE);
  FreeImage_SetOutputMessage(free_image_message);
  bool ok = save_png(out, width, height, argv[1]) && save_png(gt, width, height, argv[2]);
  FreeImage_DeInitialise();
  if (!ok) return 1;
  std::printf("make_sample_page: wrote %s and %s (%d x %d, seed %llu)\n", argv[1], argv[2], width,
              height, static_cast<unsigned long long>(seed));
  return 0;
}
