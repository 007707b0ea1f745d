// The library's buffer functions: they check what they are given, turn the
// caller's top-down rows into the stages' scan lines, and hand back owned
// 8-bit images.
#include "helpers.h"
#include "parameter_table.h"
#include "scoring.h"
#include "tovri/tovri.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <vector>

namespace tovri {

const char* version() { return TOVRI_VERSION; }

batch_setting batch_defaults() {
  batch_setting setting;
  setting.values.region_size = 15;
  setting.values.sensitivity = 0.6;
  setting.values.q = 2.2;
  setting.values.p1 = 0.9;
  setting.values.p2 = 0.6;
  setting.region_mm = 1.27;  // exactly 0.05 in: 15 pixels at 300 dpi, 30 at 600
  setting.speck_area_mm2 = 0.35;    // 49 pixels at 300 dpi, 195 at 600
  setting.speck_distance_mm = 0.75;  // 9 pixels at 300 dpi, 18 at 600
  return setting;
}

double pixels_of_length(double mm, double dpi) { return std::round(mm / 25.4 * dpi); }

double pixels_of_area(double mm2, double dpi) {
  const double inches = dpi / 25.4;
  return std::round(mm2 * inches * inches);
}

image::image(int width, int height)
    : pixels_(new std::uint8_t[std::size_t(width) * std::size_t(height)]()),
      width_(width),
      height_(height) {}

std::uint8_t* image::release() {
  width_ = height_ = 0;
  return pixels_.release();
}

namespace {

const parameter_info* parameter_named(const std::string& name) {
  for (const parameter_info& info : parameter_table)
    if (name == info.name) return &info;
  return nullptr;
}

// The page's scan lines in the stages' order: its last row first.
grey_lines scan_lines(const view& page) {
  return {page.pixels + (page.height - 1) * page.stride, -page.stride};
}

void check_view(const view& page, const char* what) {
  const std::string name = what;
  if (!page.pixels) throw std::invalid_argument(name + " has no pixels");
  if (page.width < 1 || page.height < 1)
    throw std::invalid_argument(name + " is empty (" + std::to_string(page.width) + " x " +
                                std::to_string(page.height) + ")");
  if (std::abs(page.stride) < page.width)
    throw std::invalid_argument(name + "'s rows overlap (stride " + std::to_string(page.stride) +
                                " for a width of " + std::to_string(page.width) + ")");
}

void check_same_size(const view& page, const view& other, const char* what) {
  check_view(other, what);
  if (other.width != page.width || other.height != page.height)
    throw std::invalid_argument(std::string(what) + " is " + std::to_string(other.width) + " x " +
                                std::to_string(other.height) + ", the page " +
                                std::to_string(page.width) + " x " + std::to_string(page.height));
}

void check_threads(int threads) {
  if (threads < 0)
    throw std::invalid_argument("threads must be 0 (one for each core) or more, not " +
                                std::to_string(threads));
}

void require(const std::string& name, double value) {
  const std::string problem = check(name, value);
  if (!problem.empty()) throw std::invalid_argument(problem);
}

// A bilevel mask in the stages' packed form, scan lines bottom up like a
// file's; 1 = paper.
struct packed_mask {
  packed_mask(int width, int height)
      : pitch((std::size_t(width) + 7) / 8), bits(pitch * std::size_t(height)) {}
  std::size_t pitch;
  std::vector<std::uint8_t> bits;
  bit_lines lines() const { return {bits.data(), static_cast<std::ptrdiff_t>(pitch)}; }
  out_lines out() { return {bits.data(), static_cast<std::ptrdiff_t>(pitch)}; }
};

packed_mask pack(const view& mask) {
  packed_mask packed(mask.width, mask.height);
  const grey_lines from = scan_lines(mask);
  std::vector<std::uint8_t> paper(mask.width);
  for (int s = 0; s < mask.height; ++s) {
    const std::uint8_t* line = from[s];
    for (int x = 0; x < mask.width; ++x) paper[x] = line[x] != 0;
    store_bits(packed.out()[s], paper.data(), mask.width);
  }
  return packed;
}

image unpack(const packed_mask& packed, int width, int height) {
  image mask(width, height);
  const bit_lines from = packed.lines();
  for (int s = 0; s < height; ++s) {
    std::uint8_t* row = mask.data() + std::size_t(height - 1 - s) * width;
    unpack_bits(from[s], width, row);
    for (int x = 0; x < width; ++x) row[x] = static_cast<std::uint8_t>(-row[x]);
  }
  return mask;
}

out_lines scan_lines(image& out) {
  return {out.data() + std::size_t(out.height() - 1) * out.width(), -out.stride()};
}

page_size size_of(const view& page) { return {page.width, page.height}; }

void finish(bool ok) {
  if (!ok) throw std::bad_alloc();
}

packed_mask rough_mask(const view& page, int region_size, double sensitivity, int lower_bound,
                       int upper_bound, int threads) {
  packed_mask mask(page.width, page.height);
  finish(rough_mask_lines(scan_lines(page), size_of(page), region_size, sensitivity, lower_bound,
                          upper_bound, mask.out(), {threads}));
  return mask;
}

image background(const view& page, const packed_mask& rough, int region_size, int threads) {
  image surface(page.width, page.height);
  finish(background_lines(scan_lines(page), rough.lines(), size_of(page), region_size,
                          scan_lines(surface), {threads}));
  return surface;
}

packed_mask result(const view& page, const view& surface, const packed_mask& rough, double q,
                   double p1, double p2, int threads) {
  packed_mask mask(page.width, page.height);
  finish(result_lines(scan_lines(page), scan_lines(surface), rough.lines(), size_of(page), q, p1,
                      p2, mask.out(), {threads}));
  return mask;
}

bilevel ink_of(const view& mask) {
  bilevel ink;
  ink.width = mask.width;
  ink.height = mask.height;
  ink.ink.resize(std::size_t(mask.width) * mask.height);
  for (int y = 0; y < mask.height; ++y) {
    const std::uint8_t* row = mask.pixels + y * mask.stride;
    for (int x = 0; x < mask.width; ++x) ink.ink[std::size_t(y) * mask.width + x] = row[x] == 0;
  }
  return ink;
}

}  // namespace

std::string check(const std::string& name, double value) {
  const parameter_info* info = parameter_named(name);
  if (!info) return "there is no parameter \"" + name + "\"";
  return value_accepted(*info, value) ? std::string()
                                      : parameter_rule(*info) + ", not " + shortest_text(value);
}

std::string check(const parameters& values) {
  for (const parameter_info& info : parameter_table) {
    std::string problem = check(info.name, info.get(values));
    if (!problem.empty()) return problem;
  }
  return {};
}

image niblack_threshold(view page, int region_size, double sensitivity, int lower_bound,
                        int upper_bound, int threads) {
  check_threads(threads);
  check_view(page, "the page");
  require("region_size", region_size);
  require("sensitivity", sensitivity);
  const packed_mask mask =
      rough_mask(page, region_size, sensitivity, lower_bound, upper_bound, threads);
  return unpack(mask, page.width, page.height);
}

image estimate_background(view page, view rough_mask, int region_size, int threads) {
  check_threads(threads);
  check_view(page, "the page");
  check_same_size(page, rough_mask, "the rough mask");
  require("region_size", region_size);
  return background(page, pack(rough_mask), region_size, threads);
}

image final_threshold(view page, view background, view rough_mask, double q, double p1, double p2,
                      int threads) {
  check_threads(threads);
  check_view(page, "the page");
  check_same_size(page, background, "the background");
  check_same_size(page, rough_mask, "the rough mask");
  require("q", q);
  require("p1", p1);
  require("p2", p2);
  return unpack(result(page, background, pack(rough_mask), q, p1, p2, threads), page.width,
                page.height);
}

stages binarize(view page, const parameters& values, int threads) {
  check_threads(threads);
  check_view(page, "the page");
  const std::string problem = check(values);
  if (!problem.empty()) throw std::invalid_argument(problem);
  const packed_mask rough = rough_mask(page, values.region_size, values.sensitivity,
                                       values.lower_bound, values.upper_bound, threads);
  stages out;
  out.background = background(page, rough, values.region_size, threads);
  const packed_mask final_mask =
      result(page, out.background.view(), rough, values.q, values.p1, values.p2, threads);
  out.rough_mask = unpack(rough, page.width, page.height);
  out.result = unpack(final_mask, page.width, page.height);
  return out;
}

image despeckle(view mask, int max_area, int max_distance, int threads) {
  check_threads(threads);
  check_view(mask, "the mask");
  if (max_area < 0)
    throw std::invalid_argument("max_area must be 0 or more, not " + std::to_string(max_area));
  if (max_distance < 0)
    throw std::invalid_argument("max_distance must be 0 or more, not " +
                                std::to_string(max_distance));
  const packed_mask packed = pack(mask);
  packed_mask cleaned(mask.width, mask.height);
  finish(despeckle_lines(packed.lines(), size_of(mask), max_area, max_distance, cleaned.out(),
                         {threads}));
  return unpack(cleaned, mask.width, mask.height);
}

scores score(view result, view truth) {
  check_view(result, "the result");
  check_same_size(result, truth, "the ground truth");
  const ground_truth prepared = prepare_ground_truth(ink_of(truth));
  const measures m = ::score(ink_of(result), prepared);
  return {m.fm, m.fps, m.psnr, m.drd};
}

}  // namespace tovri
