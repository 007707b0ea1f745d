#include "page_flags.h"

#include "run_log.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <numeric>

namespace {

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
  void line(const BYTE* grey, const BYTE* bits, int s) {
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

  flag_measures finish();

 private:
  void runs_of(const BYTE* grey, const BYTE* bits);
  void add_run(const BYTE* grey, int first, int end);
  std::uint64_t row_sum(const BYTE* grey) const {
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
  grey_histogram frame_{};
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

void measurer::add_run(const BYTE* grey, int first, int end) {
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

// The line's ink runs, 64 pixels at a time (most words are all paper): the
// bits in picture order from the most significant, set for ink (the
// byte swap makes a little-endian load so).
void measurer::runs_of(const BYTE* grey, const BYTE* bits) {
  here_.clear();
  parent_.resize(open_);
  area_.resize(open_);
  const int bytes = (width_ + 7) / 8;
  bool inside = false;
  int first = 0;
  for (int at = 0; at < bytes; at += 8) {
    std::uint64_t word = ~0ull;  // past the line's end: paper
    if (bytes - at >= 8) {
      std::memcpy(&word, bits + at, 8);
      word = __builtin_bswap64(word);
    } else {
      for (int k = 0; k < 8; ++k) word = word << 8 | (at + k < bytes ? bits[at + k] : 0xFFu);
    }
    word = ~word;
    const int x0 = at * 8, valid = std::min(64, width_ - x0);
    if (valid < 64) word &= ~0ull << (64 - valid);
    if (!inside && word == 0) continue;
    for (int pos = 0; pos < valid;) {
      // The next change: a set bit when outside a run, a clear one inside.
      const std::uint64_t rest = (inside ? ~word : word) << pos;
      if (rest == 0) break;
      pos += __builtin_clzll(rest);
      if (pos >= valid) break;
      if (inside)
        add_run(grey, first, x0 + pos);
      else
        first = x0 + pos;
      inside = !inside;
    }
  }
  if (inside) add_run(grey, first, width_);
}

void measurer::join_runs() {
  // Runs that touch, diagonally too, are of one component.
  std::size_t a = 0;
  for (const ink_run& run : here_) {
    while (a < above_.size() && above_[a].last < run.first - 1) ++a;
    for (std::size_t b = a; b < above_.size() && above_[b].first <= run.last + 1; ++b)
      unite(run.label, above_[b].label);
  }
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

flag_measures measurer::finish() {
  for (std::uint32_t label = 0; label < open_; ++label) close(area_[label]);
  flag_measures m;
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

double median_of(std::vector<double> values) {
  const std::size_t half = values.size() / 2;
  std::nth_element(values.begin(), values.begin() + half, values.end());
  const double upper = values[half];
  if (values.size() % 2) return upper;
  return (*std::max_element(values.begin(), values.begin() + half) + upper) / 2;
}

// The pages of one folder (`members`) far from its median on `measure`.
void mark_far(const std::vector<std::size_t>& members,
              const std::vector<const flag_measures*>& measured, double flag_measures::*measure,
              std::vector<bool>& far) {
  std::vector<double> values, deviations;
  for (std::size_t i : members) values.push_back(measured[i]->*measure);
  const double median = median_of(values);
  for (double v : values) deviations.push_back(std::fabs(v - median));
  // 1.4826 makes the MAD the standard deviation of normal data; the floor
  // keeps a folder of near-identical pages from flagging the least change.
  const double spread = std::max({1.4826 * median_of(deviations), 0.05 * std::fabs(median), 1e-9});
  for (std::size_t k = 0; k < members.size(); ++k)
    if (std::fabs(values[k] - median) > outlier_spread * spread) far[members[k]] = true;
}

}  // namespace

std::string flag_list(unsigned flags) {
  std::string list;
  for (std::size_t i = 0; i < page_flag_names.size(); ++i)
    if (flags & (1u << i)) list += (list.empty() ? "" : ", ") + std::string(page_flag_names[i]);
  return list;
}

std::uint64_t speck_pixels(double dpi) {
  const double scale = dpi > 0 ? dpi / 300 : 1;
  return std::max<std::uint64_t>(1, static_cast<std::uint64_t>(std::lround(9 * scale * scale)));
}

grey_histogram histogram_of(FIBITMAP* grey) {
  grey_histogram counts{};
  const unsigned width = FreeImage_GetWidth(grey), height = FreeImage_GetHeight(grey);
  for (unsigned s = 0; s < height; s += 4) {
    const BYTE* line = FreeImage_GetScanLine(grey, static_cast<int>(s));
    for (unsigned x = 0; x < width; x += 2) ++counts[line[x]];
  }
  return counts;
}

bool looks_negative(const grey_histogram& histogram) {
  double total = 0, sum = 0;
  for (int g = 0; g < 256; ++g) total += histogram[g], sum += double(g) * histogram[g];
  if (total == 0) return false;
  // Otsu: the split that most separates the two classes' means.
  double best = -1, dark = 0, dark_sum = 0;
  double best_dark = 0, best_dark_mean = 0, best_light_mean = 0;
  for (int g = 0; g < 255; ++g) {
    dark += histogram[g];
    dark_sum += double(g) * histogram[g];
    const double light = total - dark;
    if (dark == 0 || light == 0) continue;
    const double dark_mean = dark_sum / dark, light_mean = (sum - dark_sum) / light;
    const double between = dark * light * (dark_mean - light_mean) * (dark_mean - light_mean);
    if (between > best)
      best = between, best_dark = dark, best_dark_mean = dark_mean, best_light_mean = light_mean;
  }
  if (best < 0) return false;  // one grey level: no ink on any ground
  const double light_share = 1 - best_dark / total;
  return best_dark / total >= 0.6 && light_share >= 0.01 && best_light_mean - best_dark_mean >= 50;
}

flag_measures measure_flags(FIBITMAP* grey, FIBITMAP* result, double dpi) {
  const int width = static_cast<int>(FreeImage_GetWidth(grey));
  const int height = static_cast<int>(FreeImage_GetHeight(grey));
  measurer m(width, height, dpi);
  for (int s = 0; s < height; ++s)
    m.line(FreeImage_GetScanLine(grey, s), FreeImage_GetScanLine(result, s), s);
  return m.finish();
}

unsigned flags_of(const flag_measures& m, bool negative, double dpi_x, double dpi_y) {
  unsigned flags = 0;
  const double outside_specks = m.ink_share * (1 - m.speck_share);
  const bool blank = outside_specks < blank_ink_share;
  if (blank) flags |= flag_blank;
  if (m.ink_share > mostly_ink_share) flags |= flag_mostly_ink;
  if (negative) flags |= flag_negative;
  if (!blank && m.contrast < faint_contrast) flags |= flag_faint;
  if (m.speck_share >= specks_share && m.specks >= specks_least_count) flags |= flag_specks;
  if (m.dark_border >= dark_edge_share) flags |= flag_dark_edge;
  const auto odd = [](double dpi) {
    const double taken = std::round(dpi * 10) / 10;
    return !(taken >= 100 && taken <= 4800);
  };
  if (odd(dpi_x) || odd(dpi_y)) flags |= flag_odd_resolution;
  return flags;
}

std::string measures_json(const flag_measures& m) {
  const auto rounded = [](double v) { return json_number(std::round(v * 1e4) / 1e4); };
  return "{\"ink_share\":" + rounded(m.ink_share) + ",\"contrast\":" + rounded(m.contrast) +
         ",\"specks\":" + std::to_string(m.specks) + ",\"speck_share\":" + rounded(m.speck_share) +
         ",\"stroke_width\":" + rounded(m.stroke_width) +
         ",\"dark_border\":" + rounded(m.dark_border) + "}";
}

std::vector<bool> outliers(const std::vector<std::string>& folders,
                           const std::vector<const flag_measures*>& measured) {
  std::map<std::string, std::vector<std::size_t>> by_folder;
  for (std::size_t i = 0; i < folders.size(); ++i)
    if (measured[i]) by_folder[folders[i]].push_back(i);
  std::vector<bool> far(folders.size(), false);
  for (const auto& [folder, members] : by_folder) {
    if (members.size() < outlier_least_pages) continue;
    mark_far(members, measured, &flag_measures::ink_share, far);
    mark_far(members, measured, &flag_measures::stroke_width, far);
  }
  return far;
}

image_ptr inverted_grey(FIBITMAP* grey) {
  const unsigned width = FreeImage_GetWidth(grey), height = FreeImage_GetHeight(grey);
  image_ptr inverted(FreeImage_Allocate(static_cast<int>(width), static_cast<int>(height), 8));
  if (!inverted) return inverted;
  RGBQUAD* palette = FreeImage_GetPalette(inverted.get());
  for (unsigned g = 0; g < 256; ++g)
    palette[g].rgbRed = palette[g].rgbGreen = palette[g].rgbBlue = static_cast<BYTE>(g);
  FreeImage_SetDotsPerMeterX(inverted.get(), FreeImage_GetDotsPerMeterX(grey));
  FreeImage_SetDotsPerMeterY(inverted.get(), FreeImage_GetDotsPerMeterY(grey));
  for (unsigned s = 0; s < height; ++s) {
    const BYTE* from = FreeImage_GetScanLine(grey, static_cast<int>(s));
    BYTE* to = FreeImage_GetScanLine(inverted.get(), static_cast<int>(s));
    for (unsigned x = 0; x < width; ++x) to[x] = static_cast<BYTE>(255 - from[x]);
  }
  return inverted;
}
