/*
 * Draws synthetic page content: joined cursive writing, typed capitals, loose fibres and stain
 * outlines, plus a box blur and an 8-bit grey PNG writer. For handwriting, write_letter_body lays
 * out lines and asks make_word for words; make_word puts letter key points into page pixels,
 * spline turns them into dense curves, and to_pen adds a radius and ink value to each sample
 * before the strokes go to the coverage layer. Typed text skips the pen model and puts pixel
 * coverage into the layer directly. The drawing routines share the caller's random_source, so
 * adding, dropping or reordering one draw shifts the random values used by everything drawn later.
 * Coordinates are page pixels with y growing downward, except in the letter table, where y grows
 * upward.
 */
#include "page_drawing.h"

#include <cstdio>

namespace page_drawing {

namespace {

// ---------------------------------------------------------------- cursive

// A cursive pseudo-letter: pen path key points in x-height units (y up,
// baseline at 0), advance width, and optional extra strokes (dots, bars).
struct letter {
  char name;
  // Relative frequency, not a percentage: pick_letter divides by the sum over the table, so a new
  // letter can be added without rebalancing the others.
  int weight;
  // Equals the x of the last key in path for each entry, so the next letter starts where this
  // one's exit stroke ends. A width that differs from that x would put a jump or a backward hook
  // in the joined stroke.
  double width;
  std::vector<point> path;
  // Drawn as separate strokes after the joined word. Each inner list needs at least one point,
  // because make_word reads its front and back.
  std::vector<std::vector<point>> extra;
};

// Built once, on the first call, and shared afterwards; the references handed out by pick_letter
// and letter_by_name stay valid because the vector is const and static.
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

// Weighted choice by walking the table and subtracting weights. The weights add up to 94, so with
// k = 9 the walk passes 'a' (9 - 8 = 1) and stops at 'c', since 1 is below its weight of 3.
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
  // A name that is not in the table yields the first entry, 'a', so the caller gets a valid
  // reference in either case.
  return letters().front();
}

}  // namespace

// Catmull-Rom spline through the key points, sampled about every 0.6 px.
std::vector<pen_point> random_fibre(random_source& rng, double width, double height, double scale,
                                    double dark_lo, double dark_hi) {
  // Only the starting point is kept within width and height; the fibre may run past those edges
  // from there.
  double x = rng.range(0, width), y = rng.range(0, height), a = rng.range(0, 2 * pi);
  // curl is the turn in radians per 1.5-unit step. It stays fixed for the whole fibre, so the path
  // is a circular arc; at the extreme of 0.06 its radius is about 1.5 / 0.06 = 25 units.
  const double len = scale * rng.range(8, 38), curl = rng.range(-0.06, 0.06);
  const double dark = rng.range(dark_lo, dark_hi);
  std::vector<pen_point> fibre;
  // The first point is at s = 0, so a fibre of length 30 has 21 points. The radius is redrawn for
  // each point, while the darkness is one value for the whole fibre.
  for (double s = 0; s <= len; s += 1.5) {
    fibre.push_back({x, y, rng.range(0.35, 0.6), dark});
    x += 1.5 * std::cos(a);
    y += 1.5 * std::sin(a);
    a += curl;
  }
  return fibre;
}

// Each span between neighbouring keys is a cubic that passes through both keys and takes its
// tangents from the keys on either side. The keys must already be in page pixels, since the sample
// spacing is absolute; make_word therefore places its points before calling this. No keys give an
// empty result, and a single key comes back unchanged.
std::vector<point> spline(const std::vector<point>& k) {
  std::vector<point> out;
  if (k.empty()) return out;
  if (k.size() == 1) return k;
  for (size_t i = 0; i + 1 < k.size(); ++i) {
    // The first and last spans lack an outer neighbour, so the end key is used twice. That keeps
    // the indexes in range and makes the curve start and stop exactly on the end keys.
    const point& p0 = k[i == 0 ? 0 : i - 1];
    const point& p1 = k[i];
    const point& p2 = k[i + 1];
    const point& p3 = k[i + 2 < k.size() ? i + 2 : i + 1];
    double seg = std::hypot(p2.x - p1.x, p2.y - p1.y);
    // Spacing follows the straight distance between keys, so a 3 px span gets 5 samples. The
    // minimum of 2 also covers keys that coincide.
    int n = std::max(2, static_cast<int>(std::ceil(seg / 0.6)));
    // t stops short of 1 because the next span produces the shared key at its own t = 0, which
    // avoids duplicates. Only the final key has no following span, so it is appended after the
    // loop.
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
// Pen-pressure model: downstrokes are wider; ink varies slowly along the path.
std::vector<pen_point> to_pen(const std::vector<point>& path, const pen_style& st,
                              random_source& rng, double ink_start, double ink_end) {
  std::vector<pen_point> out;
  out.reserve(path.size());
  // The full length is needed before the main loop so that ink can be blended by the fraction of
  // the path travelled.
  double total = 0.0;
  for (size_t i = 1; i < path.size(); ++i)
    total += std::hypot(path[i].x - path[i - 1].x, path[i].y - path[i - 1].y);
  double phase = rng.range(0.0, 2 * pi), freq = rng.range(0.02, 0.06);
  // down is a running measure of how much the pen is moving down the page, from 0 to 1. It starts
  // at a neutral 0.5.
  double s = 0.0, down = 0.5;
  for (size_t i = 0; i < path.size(); ++i) {
    if (i > 0) {
      double dx = path[i].x - path[i - 1].x, dy = path[i].y - path[i - 1].y;
      double l = std::hypot(dx, dy);
      s += l;
      // Page y grows downward, so a positive dy is a downstroke and upstrokes clamp to 0. Each
      // sample moves the average by a fifth, so width swells over several samples instead of
      // jumping at a turn. Repeated points are skipped to avoid dividing by zero.
      if (l > 1e-9) down = 0.8 * down + 0.2 * clampd(dy / l, 0.0, 1.0);
    }
    // A path of zero length, such as a single point, keeps u at 0 and so uses ink_start.
    double u = total > 0 ? s / total : 0.0;
    // The pressure factor runs from 0.78 on upstrokes to 1.20 on full downstrokes: a radius of 1.4
    // becomes about 1.09 or 1.68 before the slow 8 percent wobble and the clamp.
    double r = st.radius * (0.78 + 0.42 * down) * (1.0 + 0.08 * std::sin(phase + freq * s));
    r = clampd(r, st.min_radius, st.max_radius);
    // Higher ink values are lighter. The sine adds up to 4 levels either way and repeats about
    // every 209 px (2 pi / 0.03).
    double ink = ink_start + (ink_end - ink_start) * u + 4.0 * std::sin(phase * 1.7 + 0.03 * s);
    out.push_back({path[i].x, path[i].y, r, ink});
  }
  return out;
}

// Builds a pseudo-word of n letters with its left end at (x, baseline).
word make_word(random_source& rng, const pen_style& st, double x, double baseline, int n,
               bool tall_start, char punct) {
  // size is pixels per letter unit. It is drawn once per word along with slant, base and tilt, so
  // all letters of a word share one hand.
  double size = st.xh * rng.range(0.92, 1.08);
  double slant = st.slant + rng.range(-0.05, 0.05);
  double base = baseline + rng.range(-1.5, 1.5);
  double tilt = rng.range(-0.015, 0.015);
  auto place = [&](point p) {  // letter units -> page px
    // The slant is a shear: a point shifts right in proportion to its height above the baseline,
    // and descenders shift left.
    double px = x + (p.x + slant * p.y) * size;
    double py = base - p.y * size + tilt * (p.x * size);
    return point{px, py};
  };
  // The keys of all letters collect in one list and become a single stroke, which is what joins
  // the letters. Dots and bars wait in extras until that stroke is done.
  std::vector<point> keys;
  std::vector<std::vector<point>> extras;
  std::vector<bool> dotted;
  double cur = 0.0;
  // A lead-in point just left of the first letter gives the word an entry stroke.
  keys.push_back(place({-0.15, rng.range(0.0, 0.2)}));
  for (int i = 0; i < n; ++i) {
    const letter* l = &pick_letter(rng);
    if (i == 0 && tall_start) {
      // Each name here must exist in the letter table, and the argument to below must match the
      // number of entries.
      static const char tall[] = {'l', 'h', 'b', 'd', 't'};
      l = &letter_by_name(tall[rng.below(5)]);
    }
    double wscale = rng.range(0.9, 1.15);
    for (const point& p : l->path) {
      // Jitter is applied in letter units, before placing, so it scales with the size of the
      // writing.
      point q{cur + p.x * wscale + rng.range(-0.05, 0.05), p.y + rng.range(-0.06, 0.06)};
      // Stretches only the upper part of an opening letter, so its ascender stands out while its
      // body keeps the normal height: a key at 2.3 moves to 2.576.
      if (i == 0 && tall_start && q.y > 1.5) q.y *= 1.12;
      keys.push_back(place(q));
    }
    for (const auto& e : l->extra) {
      std::vector<point> ek;
      // One offset for the whole extra moves a dot or bar as a unit, keeping its shape.
      double ox = rng.range(-0.08, 0.12), oy = rng.range(-0.05, 0.1);
      for (const point& p : e) ek.push_back(place({cur + p.x * wscale + ox, p.y + oy}));
      extras.push_back(ek);
      // an i's or j's dot, not a t's bar: its keys within a fifth of the x-height
      dotted.push_back(std::hypot(e.back().x - e.front().x, e.back().y - e.front().y) < 0.2);
    }
    cur += l->width * wscale;
  }
  word w;
  // ink_b is where the main stroke ends, and the dots, bars and punctuation use it throughout, as
  // they are written after it.
  double ink_a = st.ink + rng.range(-6, 6), ink_b = ink_a + rng.range(-4, 10);
  w.strokes.push_back(to_pen(spline(keys), st, rng, ink_a, ink_b));
  // A dot's pen: the line's, or pressed wider.
  const auto dot_pen = [&] {
    // With no press configured this returns before drawing a random number, so such a style leaves
    // the random sequence untouched.
    if (st.dot_press_most <= 1) return st;
    pen_style pressed = st;
    const double press = rng.range(st.dot_press, st.dot_press_most);
    pressed.radius *= press;
    // The limits must grow with the radius; otherwise the clamp in to_pen could cancel the extra
    // press.
    pressed.min_radius *= press;
    pressed.max_radius *= press;
    return pressed;
  };
  for (std::size_t k = 0; k < extras.size(); ++k)
    w.strokes.push_back(to_pen(spline(extras[k]), dotted[k] ? dot_pen() : st, rng, ink_b, ink_b));
  if (punct == '.') {
    point p = place({cur + 0.15, 0.02});
    // A full stop is a stroke just 0.8 px across and 0.3 px down, already in page pixels, so it
    // needs no spline.
    w.strokes.push_back(to_pen({p, {p.x + 0.8, p.y + 0.3}}, dot_pen(), rng, ink_b, ink_b));
    cur += 0.35;
  } else if (punct == ',') {
    std::vector<point> k = {place({cur + 0.18, 0.1}), place({cur + 0.17, -0.15}),
                            place({cur + 0.05, -0.45})};
    w.strokes.push_back(to_pen(spline(k), st, rng, ink_b, ink_b));
    cur += 0.35;
  }
  // Horizontal distance in pixels for the caller to move on, including 0.15 of trailing space but
  // not the gap between words. With cur = 4 and size = 13 it is 53.95.
  w.advance = (cur + 0.15) * size;
  return w;
}

int word_length(random_source& rng) {
  // Repeated entries act as weights: four of the 19 are 4, making it the most common length, and
  // the mean is about 4.6 letters.
  static const int table[] = {1, 2, 2, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 6, 6, 7, 7, 8, 9};
  return table[rng.below(static_cast<int>(sizeof(table) / sizeof(table[0])))];
}

// Writes handwritten paragraphs between the margins into the layer: `lines`
// baselines starting at y0 with the given spacing, optionally opening with a
// right-aligned date line and a short salutation line.
void write_letter_body(coverage_layer& layer, random_source& rng, double left, double right,
                       double y0, double spacing, int lines, bool with_date_line) {
  // One style for the whole body keeps the writer's hand constant; the loops below vary only the
  // ink and position per line and word.
  pen_style st;
  st.xh = rng.range(12.0, 13.5);
  st.slant = rng.range(0.22, 0.36);
  st.radius = rng.range(1.25, 1.5);
  st.ink = rng.range(35.0, 55.0);
  bool sentence_start = true;
  // Counts body lines only. The date and salutation lines skip the update at the end of the loop,
  // so the line after them is indented as a paragraph opening.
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
    // Effectively no limit: body lines end when a word does not fit.
    int max_words = 1000;
    if (li == 0 && with_date_line) {
      x = right - rng.range(230.0, 260.0);
      max_words = 3;
    } else if (li == 1 && with_date_line) {
      max_words = 2;  // salutation
      sentence_start = true;
    } else {
      if (line_in_para == 0) x += rng.range(45.0, 70.0);
      // The last line of a paragraph stops somewhere between 35 and 80 percent of the text width.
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
      // Overrides whatever punctuation was drawn, so a second salutation word carries a comma.
      if (li == 1 && with_date_line && words == max_words - 1) punct = ',';
      // Divides by the text width, so right must be greater than left. Fading is measured from the
      // start of this line, so the indented and date lines also begin at full darkness.
      double fade = clampd((x - x0) / (right - left), 0.0, 1.0);
      pen_style ws = st;
      ws.ink = ink_line + 25.0 * fade + (rng.chance(0.12) ? rng.range(10.0, 22.0) : 0.0);
      // The baseline drifts by a straight slope plus a long wave. Over 600 px the slope alone
      // moves it by at most 7.2 px.
      double b = base + slope * (x - x0) + wave * std::sin(wphase + x / 260.0);
      word w = make_word(rng, ws, x, b, n, sentence_start, punct);
      // The word must be built before its width is known. One that does not fit is dropped, and
      // leaving before sentence_start is updated lets the next line still open the pending
      // sentence. The first word is drawn even when too wide.
      if (x + w.advance > line_right && words > 0) break;
      for (const auto& s : w.strokes) layer.stroke(s);
      sentence_start = (punct == '.');
      x += w.advance + ws.xh * rng.range(0.7, 1.4);
      ++words;
    }
    if (li == 1 && with_date_line) continue;
    if (li == 0 && with_date_line) continue;
    // Counted after the words are written, so during a line this is its zero-based place in the
    // paragraph: 0 selects the indent and para_len - 1 the short ending.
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
  // cell must be greater than zero, since samples are divided by it.
  double ca = std::cos(angle), sa = std::sin(angle);
  double pen = 0.0;
  for (char ch : text) {
    const char* rows = glyph_rows(ch);
    double gx = x + pen * ca, gy = y + pen * sa + rng.range(-0.6, 0.6);
    double ink = ink_base + rng.range(-8.0, 12.0);
    // Threshold on the smoothed cell value. At 0.5 a straight edge falls on the cell border; at
    // 0.38 it moves out by 0.12 of a cell.
    double weight = rng.range(0.38, 0.5);  // lower = bolder strike
    // Five columns plus one blank. The pen moves before the null check, so a character without a
    // glyph leaves a gap of the same width.
    pen += 6.0 * cell;
    if (!rows) continue;
    auto cell_on = [&](int cx, int cy) {
      // Cells outside the grid count as blank, which lets the interpolation round off the glyph's
      // outer edges.
      if (cx < 0 || cy < 0 || cx > 4 || cy > 6) return 0.0;
      return rows[cy * 5 + cx] == '#' ? 1.0 : 0.0;
    };
    // Only where the smoothed cells reach (-1 to 5 by -1 to 7 cells, turned
    // by the skew) can a sample be ink; one pixel more for the samples.
    double lo_x = 1e300, hi_x = -1e300, lo_y = 1e300, hi_y = -1e300;
    for (double ux : {-0.5 * cell, 5.5 * cell})
      for (double uy : {-0.5 * cell, 7.5 * cell}) {
        const double qx = ux * ca - uy * sa, qy = ux * sa + uy * ca;
        lo_x = std::min(lo_x, qx), hi_x = std::max(hi_x, qx);
        lo_y = std::min(lo_y, qy), hi_y = std::max(hi_y, qy);
      }
    int bx0 = static_cast<int>(std::floor(gx + lo_x)) - 1, bx1 = static_cast<int>(gx + hi_x) + 1;
    int by0 = static_cast<int>(std::floor(gy + lo_y)) - 1, by1 = static_cast<int>(gy + hi_y) + 1;
    for (int py = by0; py <= by1; ++py) {
      for (int px = bx0; px <= bx1; ++px) {
        int hits = 0;
        for (int sy = 0; sy < 4; ++sy) {
          for (int sx = 0; sx < 4; ++sx) {
            // Samples sit at the centres of a 4x4 grid within the pixel: offsets 0.125, 0.375,
            // 0.625 and 0.875.
            double qx = px + (sx + 0.5) / 4.0 - gx, qy = py + (sy + 0.5) / 4.0 - gy;
            // rotate back into glyph frame, then into cell units
            double ux = (qx * ca + qy * sa) / cell - 0.5;
            // Subtracting half a cell puts whole numbers at cell centres, so the fractions below
            // are the blend weights between four neighbouring cells.
            double uy = (-qx * sa + qy * ca) / cell - 0.5;
            // floor is needed for the margin left of and above the glyph: -0.3 must become -1,
            // whereas a plain cast would give 0 and a negative weight.
            double fx = std::floor(ux), fy = std::floor(uy);
            double tx = ux - fx, ty = uy - fy;
            int ix = static_cast<int>(fx), iy = static_cast<int>(fy);
            double v = (cell_on(ix, iy) * (1 - tx) + cell_on(ix + 1, iy) * tx) * (1 - ty) +
                       (cell_on(ix, iy + 1) * (1 - tx) + cell_on(ix + 1, iy + 1) * tx) * ty;
            if (v > weight) ++hits;
          }
        }
        // Coverage is the share of samples inside the ink, so 8 hits give 0.5. Untouched pixels
        // are never put into the layer.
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
        // Pixels outside the image are left out of both the sum and the count, so borders do not
        // darken. With r = 1 the row 0, 3, 0 becomes 1.5, 1, 1.5.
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
        // Reads tmp, not img, because img is being overwritten in this pass.
        s += tmp[static_cast<size_t>(yy) * w + x];
        ++n;
      }
      img[static_cast<size_t>(y) * w + x] = static_cast<float>(s / n);
    }
  }
}

// ---------------------------------------------------------------- stains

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
  // A random direction in radians, drawn per stain.
  s.strong_side = rng.range(0.0, 2 * pi);
  for (int k = 0; k < 6; ++k) {
    // Higher harmonics get smaller amplitudes: the divisor grows from 1 at k = 0 to 2.5 at k = 5,
    // where the range is 0.004 to 0.02.
    s.harm[k] = rng.range(0.01, 0.05) / (1.0 + 0.3 * k);
    s.phase[k] = rng.range(0.0, 2 * pi);
  }
  return s;
}
// ---------------------------------------------------------------- output

bool save_png(const std::vector<uint8_t>& px, int w, int h, const char* path, const char* program,
              int compression, double dpi) {
  // From here on each exit must unload bmp, which this function owns. px must hold at least w * h
  // grey bytes, top row first.
  FIBITMAP* bmp = FreeImage_Allocate(w, h, 8);
  if (!bmp) {
    std::fprintf(stderr, "%s: FreeImage_Allocate(%d, %d, 8) failed\n", program, w, h);
    return false;
  }
  RGBQUAD* pal = FreeImage_GetPalette(bmp);
  if (!pal) {
    std::fprintf(stderr, "%s: FreeImage_GetPalette failed\n", program);
    FreeImage_Unload(bmp);
    return false;
  }
  // An identity grey ramp makes each pixel byte its own brightness.
  for (int i = 0; i < 256; ++i) {
    pal[i].rgbRed = pal[i].rgbGreen = pal[i].rgbBlue = static_cast<BYTE>(i);
    pal[i].rgbReserved = 0;
  }
  for (int y = 0; y < h; ++y) {
    BYTE* line = FreeImage_GetScanLine(bmp, h - 1 - y);  // FreeImage rows are bottom-up
    if (!line) {
      std::fprintf(stderr, "%s: FreeImage_GetScanLine(%d) failed\n", program, y);
      FreeImage_Unload(bmp);
      return false;
    }
    // Copies row by row because FreeImage pads its scan lines, so the bitmap is not one continuous
    // block of w * h bytes. The cast to size_t comes before the multiplication so that large pages
    // do not overflow int.
    std::copy(px.begin() + static_cast<size_t>(y) * w, px.begin() + static_cast<size_t>(y + 1) * w,
              line);
  }
  if (dpi > 0) {
    // PNG stores resolution per metre: 300 dpi is 300 / 0.0254, rounded to 11811. A dpi of zero or
    // less leaves the bitmap's own setting alone.
    const auto per_metre = static_cast<unsigned>(std::lround(dpi / 0.0254));
    FreeImage_SetDotsPerMeterX(bmp, per_metre);
    FreeImage_SetDotsPerMeterY(bmp, per_metre);
  }
  bool ok = FreeImage_Save(FIF_PNG, bmp, path, compression) != 0;
  if (!ok) std::fprintf(stderr, "%s: FreeImage_Save(%s) failed\n", program, path);
  FreeImage_Unload(bmp);
  return ok;
}

// Has the signature of a FreeImage message callback. It prints, for example, "FreeImage PNG: " and
// the message; the space and name are omitted when the format is unknown or has no name, and a
// null message prints as empty, since passing null to %s is undefined.
void free_image_message(FREE_IMAGE_FORMAT fif, const char* msg) {
  const char* fmt = fif != FIF_UNKNOWN ? FreeImage_GetFormatFromFIF(fif) : nullptr;
  std::fprintf(stderr, "FreeImage%s%s: %s\n", fmt ? " " : "", fmt ? fmt : "", msg ? msg : "");
}

}  // namespace page_drawing
