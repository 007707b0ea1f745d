// make_training_pages: synthetic degraded pages with exact ground truth, to
// fit parameters on without touching the pages they are judged on.
//
// Usage: make_training_pages --seed S --count N --out DIR [--first K] [--jobs J]
//                            [--kind mixed|punctuation|text] [--dpi D]
// (--jobs: the threads, by default the cores this process may use)
//
// Writes DIR/train_NNNNN.png (8-bit grey, its resolution set) and
// DIR/train_NNNNN_gt.png (0 = ink, 255 = paper) for NNNNN = K .. K+N-1.
// Page i depends only on (S, i, kind), so any slice can be made again, alone
// or in parallel. Each page draws its own mix: printed or handwritten text (or
// both) of one stroke width, faint to strong ink, uneven light, stains,
// bleed-through, paper texture and fibres, blur, noise, a dark scanner edge,
// at 150 to 600 dpi with strokes and page scaled to it. The ground truth is
// where front ink covers at least half of the pixel, as on the sample page.
//
// The other kinds set text in real fonts over the same paper and damage,
// and write what they say beside each page (NAME.txt, UTF-8, a line each):
// punctuation (punctuation_NNNNN): words full of i and j dots, accents and
// diacritics, periods, commas, colons and semicolons, in serif and sans
// fonts of 7 to 14 pt, or on a third of the pages cursive with its i dots,
// periods and commas (no transcript), at 150 to 600 dpi; text (text_NNNNN): a few lines of
// English prose in Liberation Serif of 10 to 12 pt, at 300 dpi, the
// transcript being what an OCR engine should read. --dpi sets every page's
// resolution.

#include "font_text.h"
#include "machine.h"
#include "page_drawing.h"
#include "training_texts.h"

#include <FreeImage.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace page_drawing;

constexpr const char* program = "make_training_pages";
// Archives scan at 300 dpi more than at any other resolution.
constexpr int resolutions[] = {150, 200, 300, 300, 300, 400, 600};

enum class page_kind { mixed, punctuation, text };
constexpr const char* kind_names[] = {"mixed", "punctuation", "text"};
// the pages' file names, by kind
constexpr const char* kind_prefixes[] = {"train", "punctuation", "text"};

// What pages to draw: their kind and, when above 0, their resolution.
struct page_request {
  page_kind kind = page_kind::mixed;
  int dpi = 0;
};

struct training_page {
  int width = 0, height = 0, dpi = 0;
  std::vector<uint8_t> pixels, truth;
  std::string transcript;  // what the front says, for the kinds set in fonts
};

struct text_box {
  double left, top, right, bottom;
};

// Random capitals, digits and punctuation in words, for the typed lines.
std::string typed_line(random_source& rng, int characters) {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZEEEAAOOTTNNRRSS0123456789.,-:/";
  std::string line;
  while (static_cast<int>(line.size()) < characters) {
    int n = 1 + rng.below(9);
    for (int i = 0; i < n; ++i) line += alphabet[rng.below(static_cast<int>(sizeof alphabet) - 1)];
    line += ' ';
  }
  line.resize(static_cast<size_t>(characters));
  return line;
}

// Typed lines filling the box; `cell` sets glyph size and stroke width.
void draw_printed(coverage_layer& layer, random_source& rng, const text_box& box, double cell,
                  double ink, double contrast, double line_chance) {
  double pitch = 7.0 * cell * rng.range(1.4, 2.6);
  double angle = rng.range(-0.01, 0.01);
  bool first = true;
  for (double y = box.top; y + 7.0 * cell < box.bottom; y += pitch) {
    if (!first && !rng.chance(line_chance)) continue;
    first = false;
    double x = box.left + (rng.chance(0.2) ? rng.range(0.0, 0.3) * (box.right - box.left) : 0.0);
    int characters = static_cast<int>((box.right - x) / (6.0 * cell));
    if (characters < 1) continue;
    characters = std::max(1, static_cast<int>(characters * rng.range(0.4, 1.0)));
    double line_ink = ink + contrast * rng.range(-0.1, 0.15);
    type_text(layer, rng, typed_line(rng, characters), x, y, cell, angle, line_ink);
  }
}

// Cursive lines filling the box with a pen of the given radius; with
// `pressed_dots`, its dots pressed 1.25 to 1.6 times as wide as the line, as
// the real letters' are (docs/evaluation.md, "The handwritten pages' dots").
void draw_handwriting(coverage_layer& layer, random_source& rng, const text_box& box,
                      double x_height, double radius, double ink, double contrast,
                      double line_chance, bool pressed_dots) {
  pen_style st;
  st.xh = x_height;
  st.slant = rng.range(-0.05, 0.45);
  st.radius = radius;
  st.min_radius = std::max(0.5, radius * 0.6);
  st.max_radius = radius * 1.6;
  if (pressed_dots) {
    st.dot_press = 1.25;
    st.dot_press_most = 1.6;
  }
  double spacing = x_height * rng.range(2.4, 4.5);
  bool sentence_start = true;
  bool first = true;
  for (double base = box.top + 2.4 * x_height; base + 1.4 * x_height < box.bottom;
       base += spacing * rng.range(0.93, 1.07)) {
    if (!first && !rng.chance(line_chance)) continue;
    first = false;
    double slope = rng.range(-0.02, 0.02);
    double wave = rng.range(0.0, 0.15) * x_height, wphase = rng.range(0, 2 * pi);
    double line_ink = ink + contrast * rng.range(-0.1, 0.15);
    double x = box.left + rng.range(0.0, 0.15) * (box.right - box.left);
    double x0 = x;
    int words = 0;
    for (;;) {
      char punct = rng.chance(0.07) ? '.' : (rng.chance(0.08) ? ',' : 0);
      pen_style ws = st;
      // dipping the pen: the ink fades along the line
      ws.ink = line_ink + 0.25 * contrast * clampd((x - x0) / (box.right - box.left), 0.0, 1.0);
      double b = base + slope * (x - x0) + wave * std::sin(wphase + x / (20.0 * x_height));
      word w = make_word(rng, ws, x, b, word_length(rng), sentence_start, punct);
      if (x + w.advance > box.right && words > 0) break;
      for (const auto& s : w.strokes) layer.stroke(s);
      sentence_start = punct == '.';
      x += w.advance + x_height * rng.range(0.7, 1.4);
      ++words;
    }
  }
}

// Cursive of a random size and pen for the page's resolution, with its i
// dots, t bars, periods and commas; returns the pen's width in px.
double draw_cursive(coverage_layer& layer, random_source& rng, const text_box& box, double scale,
                    double ink, double contrast, double line_chance, bool pressed_dots = false) {
  double x_height = std::max(5.0, scale * std::exp(rng.range(std::log(7.0), std::log(18.0))));
  double radius = std::max(0.5, x_height * rng.range(0.08, 0.2));
  draw_handwriting(layer, rng, box, x_height, radius, ink, contrast, line_chance, pressed_dots);
  return 2.0 * radius;
}

// Text of a random kind, size and stroke width for the page's resolution;
// returns the width of its thinnest strokes in px.
double draw_text(coverage_layer& layer, random_source& rng, const text_box& box, double scale,
                 double ink, double contrast) {
  double line_chance = rng.chance(0.3) ? rng.range(0.3, 0.8) : 1.0;
  double kind = rng.uni();
  text_box rest = box;
  double stroke = 1e9;
  if (kind < 0.4 || kind >= 0.8) {  // printed, or a typed heading above handwriting
    double cell = std::max(1.2, scale * std::exp(rng.range(std::log(1.2), std::log(4.0))));
    text_box typed = box;
    if (kind >= 0.8) {
      typed.bottom = box.top + (box.bottom - box.top) * rng.range(0.15, 0.4);
      rest.top = typed.bottom;
    }
    draw_printed(layer, rng, typed, cell, ink, contrast, line_chance);
    if (kind < 0.4) return cell;
    stroke = cell;
  }
  return std::min(stroke, draw_cursive(layer, rng, rest, scale, ink, contrast, line_chance));
}

// Every face the pages are set in, the prose's first; the punctuation pages
// use them all: serif and sans, upright and italic, as books and forms do.
std::vector<std::string> font_files() {
  const std::string liberation = liberation_fonts, dejavu = dejavu_fonts;
  return {liberation + "/LiberationSerif-Regular.ttf", liberation + "/LiberationSerif-Italic.ttf",
          liberation + "/LiberationSans-Regular.ttf", dejavu + "/DejaVuSerif.ttf",
          dejavu + "/DejaVuSans.ttf"};
}

std::string prose_face() { return font_files().front(); }

std::string punctuation_face(random_source& rng) {
  const std::vector<std::string> files = font_files();
  return files[rng.below(static_cast<int>(files.size()))];
}

// Lines of words set in `face` at an em of `em` px, each as wide as the box
// lets it be, the block turned by a small angle about the box's top left;
// the lines' text goes to `transcript` when given. Returns the width of the
// font's thin strokes in px.
template <class next_word>
double set_lines(coverage_layer& layer, random_source& rng, const font& face, const text_box& box,
                 double em, double ink, double contrast, next_word&& word,
                 std::string* transcript) {
  const double pitch = em * rng.range(1.2, 1.6);
  const double angle = rng.range(-0.004, 0.004);
  const double ca = std::cos(angle), sa = std::sin(angle);
  const double space = face.width(" ", em), room = box.right - box.left;
  std::string pending = word();
  for (double down = em; box.top + down + 0.3 * em < box.bottom; down += pitch) {
    std::string line = pending;
    double width = face.width(line, em);
    for (;;) {
      pending = word();
      if (pending.empty()) break;
      const double more = space + face.width(pending, em);
      if (width + more > room) break;
      line += " " + pending;
      width += more;
    }
    const double line_ink = ink + contrast * rng.range(-0.1, 0.15);
    face.set(layer, rng, line, box.left - down * sa, box.top + down * ca, em, angle, line_ink);
    if (transcript) *transcript += line + "\n";
    if (pending.empty()) break;
  }
  return 0.06 * em;
}

// The front of a page of the given kind; its thinnest strokes' width in px.
double draw_front(page_kind kind, coverage_layer& layer, random_source& rng, const text_box& box,
                  int dpi, double ink, double contrast, std::string* transcript) {
  if (kind == page_kind::mixed) return draw_text(layer, rng, box, dpi / 300.0, ink, contrast);
  if (kind == page_kind::punctuation) {
    // a third of them handwritten, which has no transcript
    if (rng.chance(1.0 / 3))
      return draw_cursive(layer, rng, box, dpi / 300.0, ink, contrast, 1.0, true);
    const font face(punctuation_face(rng));
    const double em = dpi / 72.0 * std::exp(rng.range(std::log(7.0), std::log(14.0)));
    return set_lines(layer, rng, face, box, em, ink, contrast,
                     [&] { return punctuated_word(rng); }, transcript);
  }
  const font face(prose_face());
  const double em = dpi / 72.0 * rng.range(10.0, 12.0);
  const std::vector<std::string> words = prose_words(rng, 400);
  size_t next = 0;
  return set_lines(layer, rng, face, box, em, ink, contrast,
                   [&] { return next < words.size() ? words[next++] : std::string(); }, transcript);
}

// Separable Gaussian blur, edges clamped.
void gaussian_blur(std::vector<float>& img, int w, int h, double sigma) {
  int r = static_cast<int>(std::ceil(3.0 * sigma));
  if (r < 1) return;
  std::vector<double> k(2 * r + 1);
  double sum = 0;
  for (int i = -r; i <= r; ++i) sum += k[i + r] = std::exp(-0.5 * i * i / (sigma * sigma));
  for (double& v : k) v /= sum;
  std::vector<float> tmp(img.size());
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      double s = 0;
      for (int i = -r; i <= r; ++i)
        s += k[i + r] * img[static_cast<size_t>(y) * w + std::clamp(x + i, 0, w - 1)];
      tmp[static_cast<size_t>(y) * w + x] = static_cast<float>(s);
    }
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      double s = 0;
      for (int i = -r; i <= r; ++i)
        s += k[i + r] * tmp[static_cast<size_t>(std::clamp(y + i, 0, h - 1)) * w + x];
      img[static_cast<size_t>(y) * w + x] = static_cast<float>(s);
    }
}

// One attempt at the page drawn from `rng`.
training_page draw_page(random_source& rng, const page_request& request) {
  training_page page;
  page.dpi = resolutions[rng.below(static_cast<int>(std::size(resolutions)))];
  if (request.kind == page_kind::text) page.dpi = 300;
  if (request.dpi > 0) page.dpi = request.dpi;
  const double scale = page.dpi / 300.0;
  int w = 0, h = 0;
  if (request.kind == page_kind::mixed) {
    w = 300 + rng.below(601);
    h = std::clamp(static_cast<int>(w * rng.range(0.45, 1.1)), 200, 900);
  } else {  // sizes in inches: a few lines, the text's size on paper whatever the dpi
    const bool prose = request.kind == page_kind::text;
    w = static_cast<int>(page.dpi * (prose ? rng.range(4.0, 5.0) : rng.range(2.0, 3.2)));
    h = static_cast<int>(page.dpi * (prose ? rng.range(1.4, 2.2) : rng.range(1.0, 1.6)));
  }
  page.width = w;
  page.height = h;
  const size_t n = static_cast<size_t>(w) * h;

  // Ink and paper: the contrast is spread evenly on a log scale, 35 to 220,
  // on paper of 140 to 245, as on archive scans.
  const double contrast = std::exp(rng.range(std::log(35.0), std::log(220.0)));
  const double paper_base = rng.range(std::max(140.0, contrast + 15.0), 245.0);
  const double ink = paper_base - contrast;

  // A dark scanner edge on one or two sides, with a wavy, soft border.
  double edge[4] = {0, 0, 0, 0};  // left, right, top, bottom widths
  double edge_grey = rng.range(5.0, 70.0);
  if (rng.chance(0.1)) {
    int side = rng.below(4);
    edge[side] = rng.range(0.02, 0.12) * (side < 2 ? w : h);
    if (rng.chance(0.3)) edge[(side + 2) % 4] = rng.range(0.02, 0.08) * (side < 2 ? h : w);
  }
  value_noise edge_wave(rng.next(), 40.0 * scale);

  // Front text inside margins clear of the edge.
  const double margin = rng.range(0.02, 0.1);
  // text set in a font keeps clear of the edge's waves too, so that its
  // transcript is all there is to read
  const double clear = request.kind == page_kind::mixed ? 1.0 : 1.3;
  text_box box{clear * edge[0] + margin * w, clear * edge[2] + margin * h,
               w - clear * edge[1] - margin * w, h - clear * edge[3] - margin * h};
  coverage_layer front(w, h);
  const double stroke =
      draw_front(request.kind, front, rng, box, page.dpi, ink, contrast, &page.transcript);

  // Bleed-through: another page's text, seen mirrored and blurred.
  coverage_layer back(w, h);
  double bleed = 0;
  if (rng.chance(0.5)) {
    bleed = rng.range(0.05, 0.5) * contrast;
    text_box back_box{rng.range(0.0, 0.1) * w, rng.range(0.0, 0.1) * h, w * rng.range(0.9, 1.0),
                      h * rng.range(0.9, 1.0)};
    draw_front(request.kind, back, rng, back_box, page.dpi, 0.0, 0.0, nullptr);
    box_blur(back.cov, w, h, std::max(1, static_cast<int>(scale * rng.range(0.5, 2.5))));
  }

  // Paper: texture, fibres, stains and flecks darken it.
  value_noise fine(rng.next(), 3.0 * scale), mid(rng.next(), 18.0 * scale),
      cloud(rng.next(), 140.0 * scale), mottle(rng.next(), 25.0 * scale);
  const double fine_amp = rng.range(0.0, 4.0), mid_amp = rng.range(0.0, 6.0),
               cloud_amp = rng.range(0.0, 10.0);
  std::vector<float> paper(n);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      paper[static_cast<size_t>(y) * w + x] =
          static_cast<float>(paper_base + fine_amp * fine.at(x, y) + mid_amp * mid.at(x, y) +
                             cloud_amp * cloud.at(x, y));
  coverage_layer fibres(w, h);
  const int fibre_count = static_cast<int>(n * 1e-6 * rng.range(0.0, 600.0));
  for (int i = 0; i < fibre_count; ++i) fibres.stroke(random_fibre(rng, w, h, scale, 4, 20));
  for (size_t i = 0; i < n; ++i) paper[i] -= fibres.cov[i] * fibres.ink[i];
  const int stains = rng.chance(0.6) ? 0 : 1 + rng.below(2);
  for (int k = 0; k < stains; ++k) {
    double cx = rng.range(0, w), cy = rng.range(0, h);
    double radius = rng.range(0.1, 0.5) * std::min(w, h);
    double interior = rng.range(3.0, 30.0), ring = rng.range(0.0, 35.0);
    double ring_width = rng.range(0.02, 0.06), elongation = rng.range(0.7, 1.5);
    stain st = make_stain(rng, cx, cy, radius, interior, ring, ring_width, elongation);
    double reach = 1.7 * radius * std::max(1.0, 1.0 / elongation);
    int x0 = std::max(0, static_cast<int>(cx - reach)),
        x1 = std::min(w - 1, static_cast<int>(cx + reach));
    int y0 = std::max(0, static_cast<int>(cy - reach)),
        y1 = std::min(h - 1, static_cast<int>(cy + reach));
    // beyond 1.6 of its widest radius a stain is nothing: skip its trigonometry
    double harm = 1.0;
    for (double a : st.harm) harm += a;
    const double far = 1.6 * radius * harm;
    for (int y = y0; y <= y1; ++y)
      for (int x = x0; x <= x1; ++x) {
        const double dx = x - cx, dy = (y - cy) * elongation;
        if (dx * dx + dy * dy > far * far) continue;
        paper[static_cast<size_t>(y) * w + x] -= static_cast<float>(st.at(x, y, mottle));
      }
  }
  const int flecks = static_cast<int>(n * 1e-6 * rng.range(0.0, 300.0));
  for (int i = 0; i < flecks; ++i) {
    double x = rng.range(0, w), y = rng.range(0, h), r = scale * rng.range(0.3, 1.4);
    double dark = rng.range(0.2, 0.8) * contrast;
    int reach = static_cast<int>(r) + 2;
    for (int yy = static_cast<int>(y) - reach; yy <= static_cast<int>(y) + reach; ++yy)
      for (int xx = static_cast<int>(x) - reach; xx <= static_cast<int>(x) + reach; ++xx) {
        if (xx < 0 || yy < 0 || xx >= w || yy >= h) continue;
        double c = clampd(r + 0.5 - std::hypot(xx + 0.5 - x, yy + 0.5 - y), 0.0, 1.0);
        paper[static_cast<size_t>(yy) * w + xx] -= static_cast<float>(c * dark);
      }
  }

  // Uneven light: a gradient, a vignette and perhaps a dark corner, all
  // scaling paper and ink alike.
  const double grad_amp = rng.chance(0.6) ? rng.range(0.0, 0.25) : 0.0;
  const double grad_dir = rng.range(0, 2 * pi);
  const double vignette = rng.chance(0.5) ? rng.range(0.0, 0.25) : 0.0;
  const double corner_amp = rng.chance(0.15) ? rng.range(0.1, 0.4) : 0.0;
  const int corner = rng.below(4);
  const double ccx = (corner & 1) ? w : 0.0, ccy = (corner & 2) ? h : 0.0;
  const double diag = std::hypot(w, h);
  const double gx = std::cos(grad_dir) / diag, gy = std::sin(grad_dir) / diag;

  std::vector<float> out(n);
  page.truth.assign(n, 255);
  const int bleed_dx = static_cast<int>(rng.range(-10, 10) * scale);
  const int bleed_dy = static_cast<int>(rng.range(-10, 10) * scale);
  const double edge_soft = std::max(1.0, 1.5 * scale);
  const bool has_edge = edge[0] + edge[1] + edge[2] + edge[3] > 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const size_t i = static_cast<size_t>(y) * w + x;
      double p = std::max(5.0, static_cast<double>(paper[i]));
      int bx = w - 1 - x + bleed_dx, by = y + bleed_dy;
      if (bleed > 0 && bx >= 0 && bx < w && by >= 0 && by < h)
        p *= 1.0 - bleed / paper_base * std::min(1.0f, back.cov[static_cast<size_t>(by) * w + bx]);
      // ink darkens what lies under it by its own share, so a stain shows through it
      const double ink_share =
          clampd(front.ink[i] / paper_base, 0.0, 1.0 - 0.5 * contrast / paper_base);
      double c = front.cov[i];
      double v = p * (1.0 - c * (1.0 - ink_share));
      double light = (1.0 - grad_amp * (0.5 + (x - w / 2.0) * gx + (y - h / 2.0) * gy));
      double ex = (x - w / 2.0) / (w / 2.0), ey = (y - h / 2.0) / (h / 2.0);
      light *= 1.0 - vignette * 0.5 * (ex * ex + ey * ey);
      if (corner_amp > 0) {
        double dc = std::hypot(x - ccx, y - ccy) / (0.9 * diag);
        light *= 1.0 - corner_amp * std::pow(std::max(0.0, 1.0 - dc), 1.6);
      }
      v *= std::max(0.15, light);
      // how far into the scanner edge this pixel is, 0 outside, 1 inside
      double wobble = has_edge ? 1.0 + 0.25 * edge_wave.at(x, y) : 1.0;
      double into = 0;
      if (edge[0] > 0) into = std::max(into, (edge[0] * wobble - x) / edge_soft + 0.5);
      if (edge[1] > 0) into = std::max(into, (x - (w - edge[1] * wobble)) / edge_soft + 0.5);
      if (edge[2] > 0) into = std::max(into, (edge[2] * wobble - y) / edge_soft + 0.5);
      if (edge[3] > 0) into = std::max(into, (y - (h - edge[3] * wobble)) / edge_soft + 0.5);
      into = clampd(into, 0.0, 1.0);
      out[i] = static_cast<float>(v * (1.0 - into) + edge_grey * into);
      if (c * (1.0 - into) >= 0.5) page.truth[i] = 0;
    }

  // Scanner optics, then the sensor; blur that wipes out the strokes is
  // unreadable to anyone, so it stays below their width.
  double blur = rng.uni();
  if (blur < 0.55)
    gaussian_blur(out, w, h, std::min(rng.range(0.3, 2.0), std::max(0.3, 0.6 * stroke)));
  else if (blur < 0.7 && stroke >= 2.0)
    box_blur(out, w, h, 1);
  // faint ink under heavy noise is unreadable to anyone: the noise stays below a third of it
  const double sigma = std::min(8.0 * std::pow(rng.uni(), 1.5), std::max(2.0, contrast / 4.0));
  const double salt = rng.chance(0.3) ? rng.range(0.0, 0.005) : 0.0;
  page.pixels.resize(n);
  for (size_t i = 0; i < n; ++i) {
    double v = out[i] + sigma * rng.gauss();
    if (salt > 0) {
      double u = rng.uni();
      if (u < salt / 2)
        v = rng.range(0, 60);
      else if (u < salt)
        v = rng.range(200, 255);
    }
    page.pixels[i] = static_cast<uint8_t>(clampd(std::floor(v + 0.5), 0.0, 255.0));
  }
  return page;
}

// Page `index` of the set made from `seed`; drawn again (from the next
// attempt's numbers) in the rare case that no ink survived.
training_page make_page(uint64_t seed, uint64_t index, const page_request& request) {
  // each kind its own pages from the same seed; the mixed ones as they always were
  if (request.kind != page_kind::mixed) seed = hash3(seed, static_cast<uint64_t>(request.kind), 0);
  for (uint64_t attempt = 0;; ++attempt) {
    random_source rng(hash3(seed, index, attempt));
    training_page page = draw_page(rng, request);
    size_t ink = 0;
    for (uint8_t t : page.truth) ink += t == 0;
    if (ink >= 50 || attempt == 100) return page;
  }
}

bool parse_count(const char* text, uint64_t max, uint64_t& out) {
  if (!text || !*text) return false;
  for (const char* c = text; *c; ++c)
    if (*c < '0' || *c > '9') return false;
  errno = 0;
  char* end = nullptr;
  unsigned long long v = std::strtoull(text, &end, 10);
  if (errno || *end || v > max) return false;
  out = v;
  return true;
}

bool parse_kind(const char* text, page_kind& kind) {
  for (int k = 0; k < static_cast<int>(std::size(kind_names)); ++k)
    if (std::strcmp(text, kind_names[k]) == 0) return kind = static_cast<page_kind>(k), true;
  return false;
}

int usage() {
  std::fprintf(stderr,
               "usage: %s --seed S --count N --out DIR [--first K] [--jobs J]\n"
               "       [--kind mixed|punctuation|text] [--dpi D]\n"
               "  writes DIR/train_NNNNN.png and DIR/train_NNNNN_gt.png for NNNNN = K .. K+N-1\n"
               "  (punctuation_NNNNN, text_NNNNN and their .txt for the other kinds)\n",
               program);
  return 2;
}

// The page's files; its transcript, when it has one, as NAME.txt.
bool write_page(const training_page& page, const std::string& base) {
  if (!save_png(page.pixels, page.width, page.height, (base + ".png").c_str(), program,
                PNG_Z_BEST_SPEED, page.dpi) ||
      !save_png(page.truth, page.width, page.height, (base + "_gt.png").c_str(), program,
                PNG_Z_BEST_SPEED, page.dpi))
    return false;
  if (page.transcript.empty()) return true;
  std::ofstream text(base + ".txt", std::ios::binary);
  text << page.transcript;
  text.close();
  if (text) return true;
  std::fprintf(stderr, "%s: cannot write %s.txt\n", program, base.c_str());
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t seed = 0, count = 0, first = 0, jobs = static_cast<uint64_t>(usable_cores()), dpi = 0;
  bool have_seed = false, have_count = false;
  page_request request;
  std::string out;
  for (int a = 1; a < argc; ++a) {
    const std::string option = argv[a];
    if (option == "--help") return usage(), 0;
    if (a + 1 >= argc) return usage();
    const char* value = argv[++a];
    bool ok = true;
    if (option == "--seed")
      ok = have_seed = parse_count(value, UINT64_MAX, seed);
    else if (option == "--count")
      ok = have_count = parse_count(value, 10000000, count) && count > 0;
    else if (option == "--first")
      ok = parse_count(value, 99999999, first);
    else if (option == "--jobs")
      ok = parse_count(value, 4096, jobs) && jobs > 0;
    else if (option == "--kind")
      ok = parse_kind(value, request.kind);
    else if (option == "--dpi")
      ok = parse_count(value, 1200, dpi) && dpi >= 100;
    else if (option == "--out")
      ok = *(out = value).c_str() != '\0';
    else
      return usage();
    if (!ok) {
      std::fprintf(stderr, "%s: %s: \"%s\" is not a valid value\n", program, option.c_str(), value);
      return 2;
    }
  }
  if (!have_seed || !have_count || out.empty()) return usage();
  request.dpi = static_cast<int>(dpi);
  if (request.kind != page_kind::mixed) {
    // the fonts are there, or no page is begun
    try {
      for (const std::string& file : font_files()) font{file};
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s: %s (Debian's fonts-liberation and fonts-dejavu-core)\n", program,
                   e.what());
      return 1;
    }
  }
  std::error_code error;
  std::filesystem::create_directories(out, error);
  if (error) {
    std::fprintf(stderr, "%s: cannot make %s: %s\n", program, out.c_str(), error.message().c_str());
    return 1;
  }

  const auto start = std::chrono::steady_clock::now();
  FreeImage_Initialise(FALSE);
  FreeImage_SetOutputMessage(free_image_message);
  std::atomic<uint64_t> next{0};
  std::atomic<bool> failed{false};
  auto work = [&] {
    for (uint64_t i; !failed && (i = next++) < count;) {
      const uint64_t index = first + i;
      char name[48];
      std::snprintf(name, sizeof name, "%s_%05llu",
                    kind_prefixes[static_cast<int>(request.kind)],
                    static_cast<unsigned long long>(index));
      try {
        if (!write_page(make_page(seed, index, request), out + "/" + name)) failed = true;
      } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s: %s\n", program, name, e.what());
        failed = true;
      }
    }
  };
  std::vector<std::thread> threads;
  for (uint64_t t = 1; t < std::min<uint64_t>(jobs, count); ++t) threads.emplace_back(work);
  work();
  for (std::thread& t : threads) t.join();
  FreeImage_DeInitialise();
  if (failed) return 1;
  const char* prefix = kind_prefixes[static_cast<int>(request.kind)];
  std::printf("%s: wrote %llu pages (%s_%05llu to %s_%05llu) in %s in %.1f s\n", program,
              static_cast<unsigned long long>(count), prefix,
              static_cast<unsigned long long>(first), prefix,
              static_cast<unsigned long long>(first + count - 1), out.c_str(),
              std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  return 0;
}
