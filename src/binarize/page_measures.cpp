// The page flags' measures of a page under its result: one pass, line by
// line, whose components are labelled as the speck filter's are (the run scan
// and the joining of touching runs of helpers.h), but streamed: a line's
// components are closed as they end, so what is kept grows with the width.
#include "helpers.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <numeric>
#include <vector>

namespace {

// Of each side, the frame's width.
constexpr double frame_band = 0.02;

// Ink runs of one line, for joining them into 8-connected components.
struct ink_run {
  int first, last;  // columns, inclusive
  std::uint32_t label;
};

// Runs longer than this count as this long: a stroke is far thinner.
constexpr int longest_run = 2048;

// One pass over the page and its result, line by line: the sums, the run
// histogram, the frame's grey histogram, and the components by union-find
// over the runs of two lines at a time, closed as they end, so that what is
// kept grows with the page's width only (within what the stages' bands took).
class measurer {
 public:
  measurer(int width, int height, double dpi)
      : width_(width),
        height_(height),
        band_x_(std::max(1, static_cast<int>(std::lround(width * frame_band)))),
        band_y_(std::max(1, static_cast<int>(std::lround(height * frame_band)))),
        speck_(speck_pixels(dpi)),
        run_lengths_(longest_run + 1, 0) {}

  // The greys are read on every 4th line (the contrast) and every 2nd (the
  // frame): means and shares need no more, and reading them all would cost
  // more than the rest together.
  void line(const std::uint8_t* grey, const std::uint8_t* bits, int s) {
    if (s % 2 == 0) {
      if (s < band_y_ || s >= height_ - band_y_) {
        for (int x = 0; x < width_; x += 2) ++frame_[grey[x]];
      } else {
        for (int x = 0; x < band_x_; x += 2) ++frame_[grey[x]], ++frame_[grey[width_ - 1 - x]];
      }
    }
    sampled_ = s % 4 == 0;
    if (sampled_) grey_sum_ += row_sum(grey), sampled_pixels_ += static_cast<std::uint64_t>(width_);
    runs_of(grey, bits);
    join_runs();
  }

  tovri::page_measures finish();

 private:
  void runs_of(const std::uint8_t* grey, const std::uint8_t* bits);
  void add_run(const std::uint8_t* grey, int first, int end);
  std::uint64_t row_sum(const std::uint8_t* grey) const {
    // In blocks a 32-bit sum cannot overflow, which the compiler vectorises.
    std::uint64_t sum = 0;
    for (int x = 0; x < width_; x += 1 << 16) {
      std::uint32_t block = 0;
      for (int k = x, end = std::min(width_, x + (1 << 16)); k < end; ++k) block += grey[k];
      sum += block;
    }
    return sum;
  }
  void join_runs();
  void close(std::uint64_t area) {
    if (area <= speck_) ++specks_, speck_ink_ += area;
  }
  std::uint32_t root(std::uint32_t label) {
    while (parent_[label] != label) label = parent_[label] = parent_[parent_[label]];
    return label;
  }
  void unite(std::uint32_t a, std::uint32_t b) {
    a = root(a), b = root(b);
    if (a != b) parent_[std::max(a, b)] = std::min(a, b);
  }

  const int width_, height_, band_x_, band_y_;
  const std::uint64_t speck_;
  std::vector<std::uint64_t> run_lengths_;
  std::array<std::uint64_t, 256> frame_{};
  std::uint64_t ink_count_ = 0, specks_ = 0, speck_ink_ = 0;
  // Of the sampled lines: their greys' sum, that of their ink, their pixels and ink.
  bool sampled_ = false;
  std::uint64_t grey_sum_ = 0, ink_sum_ = 0, sampled_pixels_ = 0, sampled_ink_ = 0;
  // The line above's runs, labelled by their open components 0 .. open_ - 1,
  // and this line's, labelled after them.
  std::vector<ink_run> above_, here_;
  std::uint32_t open_ = 0;
  std::vector<std::uint32_t> parent_, renamed_;
  std::vector<std::uint64_t> area_, kept_;
};

void measurer::add_run(const std::uint8_t* grey, int first, int end) {
  ++run_lengths_[std::min(end - first, longest_run)];
  ink_count_ += static_cast<std::uint64_t>(end - first);
  if (sampled_) {
    std::uint64_t sum = 0;
    for (int x = first; x < end; ++x) sum += grey[x];
    ink_sum_ += sum;
    sampled_ink_ += static_cast<std::uint64_t>(end - first);
  }
  here_.push_back({first, end - 1, static_cast<std::uint32_t>(parent_.size())});
  parent_.push_back(here_.back().label);
  area_.push_back(static_cast<std::uint64_t>(end - first));
}

void measurer::runs_of(const std::uint8_t* grey, const std::uint8_t* bits) {
  here_.clear();
  parent_.resize(open_);
  area_.resize(open_);
  for_each_ink_run(bits, width_, [&](int first, int end) { add_run(grey, first, end); });
}

void measurer::join_runs() {
  // Runs that touch, diagonally too, are of one component.
  for_each_touching(above_.data(), above_.size(), here_.data(), here_.size(),
                    [&](std::size_t h, std::size_t a) { unite(here_[h].label, above_[a].label); });
  const auto labels = static_cast<std::uint32_t>(parent_.size());
  for (std::uint32_t label = 0; label < labels; ++label)
    if (const std::uint32_t r = root(label); r != label) area_[r] += area_[label], area_[label] = 0;
  // Components this line goes on with stay open, renamed 0 .. open_ - 1;
  // the others are closed.
  renamed_.assign(labels, UINT32_MAX);
  std::uint32_t open = 0;
  for (ink_run& run : here_) {
    const std::uint32_t r = root(run.label);
    if (renamed_[r] == UINT32_MAX) renamed_[r] = open++;
    run.label = renamed_[r];
  }
  std::vector<std::uint64_t>& kept = kept_;
  kept.assign(open, 0);
  for (std::uint32_t label = 0; label < labels; ++label) {
    if (parent_[label] != label) continue;
    if (renamed_[label] == UINT32_MAX)
      close(area_[label]);
    else
      kept[renamed_[label]] = area_[label];
  }
  open_ = open;
  parent_.resize(open);
  for (std::uint32_t label = 0; label < open; ++label) parent_[label] = label;
  area_.swap(kept);
  std::swap(above_, here_);
}

tovri::page_measures measurer::finish() {
  for (std::uint32_t label = 0; label < open_; ++label) close(area_[label]);
  tovri::page_measures m;
  const double pixels = static_cast<double>(width_) * height_;
  m.ink_share = pixels > 0 ? ink_count_ / pixels : 0;
  const std::uint64_t paper_count = sampled_pixels_ - sampled_ink_;
  const double paper_mean = paper_count ? double(grey_sum_ - ink_sum_) / paper_count : 255;
  if (sampled_ink_ && paper_count) m.contrast = paper_mean - double(ink_sum_) / sampled_ink_;
  m.specks = specks_;
  m.speck_share = ink_count_ ? double(speck_ink_) / ink_count_ : 0;
  const std::uint64_t runs = std::accumulate(run_lengths_.begin(), run_lengths_.end(), 0ull);
  for (std::uint64_t length = 1, seen = 0; runs && length < run_lengths_.size(); ++length)
    if ((seen += run_lengths_[length]) * 2 >= runs) {
      m.stroke_width = static_cast<double>(length);
      break;
    }
  std::uint64_t frame = 0, dark = 0;
  for (int g = 0; g < 256; ++g) {
    frame += frame_[g];
    if (g < paper_mean / 2) dark += frame_[g];
  }
  m.dark_border = frame ? double(dark) / frame : 0;
  return m;
}

}  // namespace

std::uint64_t speck_pixels(double dpi) {
  const double scale = dpi > 0 ? dpi / 300 : 1;
  return std::max<std::uint64_t>(1, static_cast<std::uint64_t>(std::lround(9 * scale * scale)));
}

tovri::page_measures measure_lines(grey_lines grey, bit_lines result, page_size size, double dpi) {
  measurer m(size.width, size.height, dpi);
  for (int s = 0; s < size.height; ++s) m.line(grey[s], result[s], s);
  return m.finish();
}
