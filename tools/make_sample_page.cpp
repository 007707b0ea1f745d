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
// Everything is drawn by this program with the pieces in page_drawing.h; it
// needs only FreeImage and the C++ standard library. Output is deterministic
// for a given seed: all random numbers come from page_drawing's generator.

#include "page_drawing.h"

#include <FreeImage.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using namespace page_drawing;

constexpr int page_width = 1403;  // deliberately not a multiple of 8
constexpr int page_height = 1000;
constexpr uint64_t default_seed = 20240611ULL;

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
  for (int i = 0; i < 420; ++i) fibres.stroke(random_fibre(pr, width, height, 1.0, 6, 18));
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
  bool ok = save_png(out, width, height, argv[1], "make_sample_page") &&
            save_png(gt, width, height, argv[2], "make_sample_page");
  FreeImage_DeInitialise();
  if (!ok) return 1;
  std::printf("make_sample_page: wrote %s and %s (%d x %d, seed %llu)\n", argv[1], argv[2], width,
              height, static_cast<unsigned long long>(seed));
  return 0;
}
