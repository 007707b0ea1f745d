// The speck filter over bilevel scan lines. One labelling pass: the ink runs
// of every line, joined into 8-connected components by union-find (each band
// of lines on its own thread, then the seams between bands), their areas
// summed at the roots. A small component's nearness to large ink is read
// from the large ink dilated by a square of side 2 * distance + 1, kept as
// two bit planes (running ORs forward and backward within blocks of that many
// lines), so that the OR over any window of lines is two words a column word.
#include "helpers.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

namespace {

using run_index = std::uint32_t;

struct ink_run {
  int first;  // columns first .. last, ink
  int last;
};

void append_runs(const std::uint8_t* bits, int width, std::vector<ink_run>& runs) {
  for_each_ink_run(bits, width, [&](int first, int end) { runs.push_back({first, end - 1}); });
}

// Links always point to a lower index, so a root is the lowest run of its
// component and one forward pass flattens every chain.
run_index find_root(std::vector<run_index>& parent, run_index i) {
  while (parent[i] != i) {
    parent[i] = parent[parent[i]];
    i = parent[i];
  }
  return i;
}

void unite(std::vector<run_index>& parent, run_index a, run_index b) {
  a = find_root(parent, a);
  b = find_root(parent, b);
  if (a < b)
    parent[b] = a;
  else if (b < a)
    parent[a] = b;
}

// Unites the runs of one line (here) with those of the line before (above)
// that touch them, diagonally too.
void join_lines(std::vector<run_index>& parent, const ink_run* runs, std::size_t above_begin,
                std::size_t above_end, std::size_t here_begin, std::size_t here_end) {
  for_each_touching(runs + above_begin, above_end - above_begin, runs + here_begin,
                    here_end - here_begin, [&](std::size_t h, std::size_t a) {
                      unite(parent, static_cast<run_index>(here_begin + h),
                            static_cast<run_index>(above_begin + a));
                    });
}

// The runs of the whole page, line by line, with their components.
struct labelling {
  std::vector<ink_run> runs;
  std::vector<run_index> line_start;  // runs of line s: line_start[s] .. line_start[s + 1] - 1
  std::vector<run_index> parent;        // each run's root, once flattened
};

struct band_labels {
  int s0 = 0, s1 = 0;
  std::vector<ink_run> runs;
  std::vector<run_index> line_start;  // within the band, s1 - s0 + 1 entries
  std::vector<run_index> parent;        // band-local indices
};

bool label_band(bit_lines mask, int width, int s0, int s1, band_labels& band) {
  band.s0 = s0;
  band.s1 = s1;
  band.line_start.reserve(std::size_t(s1 - s0) + 1);
  for (int s = s0; s < s1; ++s) {
    if (band.runs.size() > UINT32_MAX - std::size_t(width)) return false;
    band.line_start.push_back(static_cast<run_index>(band.runs.size()));
    append_runs(mask[s], width, band.runs);
  }
  band.line_start.push_back(static_cast<run_index>(band.runs.size()));
  band.runs.shrink_to_fit();
  band.parent.resize(band.runs.size());
  for (std::size_t i = 0; i < band.parent.size(); ++i) band.parent[i] = static_cast<run_index>(i);
  for (int s = s0 + 1; s < s1; ++s) {
    const std::size_t k = std::size_t(s - s0);
    join_lines(band.parent, band.runs.data(), band.line_start[k - 1], band.line_start[k],
               band.line_start[k], band.line_start[k + 1]);
  }
  return true;
}

// Bands in page order into one labelling, their seams joined, every run
// pointing at its root.
bool merge_bands(std::vector<band_labels>& bands, int height, labelling& page) {
  std::sort(bands.begin(), bands.end(),
            [](const band_labels& a, const band_labels& b) { return a.s0 < b.s0; });
  std::size_t total = 0;
  for (const band_labels& band : bands) total += band.runs.size();
  if (total > UINT32_MAX) return false;
  page.runs.reserve(total);
  page.parent.reserve(total);
  page.line_start.reserve(std::size_t(height) + 1);
  for (band_labels& band : bands) {
    const std::size_t offset = page.runs.size();
    page.runs.insert(page.runs.end(), band.runs.begin(), band.runs.end());
    for (run_index p : band.parent) page.parent.push_back(static_cast<run_index>(p + offset));
    for (int s = band.s0; s < band.s1; ++s)
      page.line_start.push_back(
          static_cast<run_index>(band.line_start[std::size_t(s - band.s0)] + offset));
    if (band.s0 > 0) {
      const int s = band.s0;
      join_lines(page.parent, page.runs.data(), page.line_start[s - 1], page.line_start[s],
                 page.line_start[s], offset + band.line_start[1]);
    }
    band = band_labels();  // its memory back before the next is copied
  }
  page.line_start.push_back(static_cast<run_index>(page.runs.size()));
  for (std::size_t i = 0; i < page.parent.size(); ++i) page.parent[i] = page.parent[page.parent[i]];
  return true;
}

bool label_page(bit_lines mask, page_size size, band_split split, labelling& page) {
  std::vector<band_labels> bands;
  std::mutex bands_lock;
  const bool ok = for_each_band(size.height, split, [&](int s0, int s1) {
    band_labels band;
    if (!label_band(mask, size.width, s0, s1, band)) return false;
    const std::lock_guard<std::mutex> hold(bands_lock);
    bands.push_back(std::move(band));
    return true;
  });
  return ok && merge_bands(bands, size.height, page);
}

// A plane of bits, one line of 64-bit words per scan line, bit x % 64 of
// word x / 64 for column x. Left uninitialised: the bands write every line.
struct bit_plane {
  bit_plane(int width, int height)
      : words(static_cast<std::size_t>((std::int64_t{width} + 63) / 64)),
        bits(new std::uint64_t[words * std::size_t(height)]) {}
  std::size_t words;
  std::unique_ptr<std::uint64_t[]> bits;
  std::uint64_t* line(int s) { return bits.get() + std::size_t(s) * words; }
  const std::uint64_t* line(int s) const { return bits.get() + std::size_t(s) * words; }
};

void set_span(std::uint64_t* line, std::int64_t first, std::int64_t last) {
  const std::int64_t w0 = first / 64, w1 = last / 64;
  const std::uint64_t head = ~0ull << (first % 64), tail = ~0ull >> (63 - last % 64);
  if (w0 == w1) {
    line[w0] |= head & tail;
    return;
  }
  line[w0] |= head;
  for (std::int64_t w = w0 + 1; w < w1; ++w) line[w] = ~0ull;
  line[w1] |= tail;
}

bool any_in_span(const std::uint64_t* a, const std::uint64_t* b, std::int64_t first,
                 std::int64_t last) {
  const std::int64_t w0 = first / 64, w1 = last / 64;
  const std::uint64_t head = ~0ull << (first % 64), tail = ~0ull >> (63 - last % 64);
  const auto word = [&](std::int64_t w) { return a[w] | (b ? b[w] : 0); };
  if (w0 == w1) return (word(w0) & head & tail) != 0;
  if (word(w0) & head) return true;
  for (std::int64_t w = w0 + 1; w < w1; ++w)
    if (word(w)) return true;
  return (word(w1) & tail) != 0;
}

// The large ink widened by `distance` columns each way, then ORed down
// (forward) and up (backward) over blocks of 2 * distance + 1 lines.
struct near_large {
  near_large(int width, int height) : forward(width, height), backward(width, height) {}
  bit_plane forward, backward;
  int distance = 0;
  std::int64_t block = 1;  // 2 * distance + 1 lines
  int height = 0;
  // Whether any large ink lies within the square of `distance` around a pixel
  // of columns first .. last on line s.
  bool near(int s, int first, int last) const {
    const int hi = static_cast<int>(std::min<std::int64_t>(height - 1, std::int64_t{s} + distance));
    if (s < distance) return any_in_span(forward.line(hi), nullptr, first, last);
    // Within one block the window ends at the block's end or the page's.
    const int lo = s - distance;
    if (lo / block == hi / block) return any_in_span(backward.line(lo), nullptr, first, last);
    return any_in_span(backward.line(lo), forward.line(hi), first, last);
  }
};

bool build_near_large(const labelling& page, page_size size, const std::vector<std::uint8_t>& large,
                      int distance, band_split split, near_large& planes) {
  planes.distance = distance;
  planes.height = size.height;
  const std::int64_t block = 2 * std::int64_t{distance} + 1;
  planes.block = block;
  const std::size_t words = planes.forward.words;
  // Bands of whole blocks, so that each block's running ORs stay in one band.
  const int blocks = static_cast<int>((size.height + block - 1) / block);
  return for_each_band(blocks, split, [&](int b0, int b1) {
    const int s0 = static_cast<int>(b0 * block);
    const int s1 = static_cast<int>(std::min<std::int64_t>(size.height, b1 * block));
    for (int s = s0; s < s1; ++s) {
      std::uint64_t* line = planes.forward.line(s);
      std::memset(line, 0, words * sizeof *line);
      for (std::size_t i = page.line_start[s]; i < page.line_start[s + 1]; ++i)
        if (large[page.parent[i]])
          set_span(
              line, std::max<std::int64_t>(0, std::int64_t{page.runs[i].first} - distance),
              std::min<std::int64_t>(size.width - 1, std::int64_t{page.runs[i].last} + distance));
      std::memcpy(planes.backward.line(s), line, words * sizeof *line);
      if ((s - s0) % block != 0) {
        const std::uint64_t* before = planes.forward.line(s - 1);
        for (std::size_t w = 0; w < words; ++w) line[w] |= before[w];
      }
    }
    for (int s = s1 - 2; s >= s0; --s) {
      if ((s - s0) % block == block - 1) continue;
      std::uint64_t* line = planes.backward.line(s);
      const std::uint64_t* after = planes.backward.line(s + 1);
      for (std::size_t w = 0; w < words; ++w) line[w] |= after[w];
    }
    return true;
  });
}

// Per root: whether its component is removed.
std::vector<std::uint8_t> specks_to_remove(const labelling& page, page_size size,
                                           std::int64_t max_area, int max_distance,
                                           band_split split, bool& ok) {
  const std::size_t count = page.runs.size();
  // Areas past 32 bits are far past any speck's: they saturate.
  std::vector<std::uint32_t> area(count, 0);
  for (std::size_t i = 0; i < count; ++i) {
    std::uint32_t& sum = area[page.parent[i]];
    const std::uint64_t more = std::uint64_t(page.runs[i].last - page.runs[i].first) + 1;
    sum = static_cast<std::uint32_t>(std::min<std::uint64_t>(UINT32_MAX, sum + more));
  }
  std::vector<std::uint8_t> remove(count, 0), large(count, 0);
  bool any_small = false, any_large = false;
  for (std::size_t i = 0; i < count; ++i) {
    if (page.parent[i] != i) continue;
    const bool small = area[i] <= std::uint64_t(max_area);
    remove[i] = small;
    large[i] = !small;
    any_small = any_small || small;
    any_large = any_large || !small;
  }
  // Within one pixel, ink would be of the same component.
  if (!any_small || !any_large || max_distance < 2) return remove;
  const int distance = std::min(max_distance, std::max(size.width, size.height));
  near_large planes(size.width, size.height);
  ok = build_near_large(page, size, large, distance, split, planes);
  for (int s = 0; ok && s < size.height; ++s)
    for (std::size_t i = page.line_start[s]; i < page.line_start[s + 1]; ++i) {
      const run_index root = page.parent[i];
      if (remove[root] && planes.near(s, page.runs[i].first, page.runs[i].last)) remove[root] = 0;
    }
  return remove;
}

// Bit x of a bilevel line set (paper) for columns first .. last.
void paint_paper(std::uint8_t* line, int first, int last) {
  const std::int64_t b0 = first / 8, b1 = last / 8;
  const unsigned head = 0xFFu >> (first % 8), tail = (0xFF00u >> (last % 8 + 1)) & 0xFFu;
  if (b0 == b1) {
    line[b0] |= static_cast<std::uint8_t>(head & tail);
    return;
  }
  line[b0] |= static_cast<std::uint8_t>(head);
  if (b1 > b0 + 1) std::memset(line + b0 + 1, 0xFF, std::size_t(b1 - b0 - 1));
  line[b1] |= static_cast<std::uint8_t>(tail);
}

}  // namespace

bool despeckle_lines(bit_lines mask, page_size size, int max_area, int max_distance,
                     out_lines result, band_split split) try {
  labelling page;
  if (!label_page(mask, size, split, page)) return false;
  bool ok = true;
  const std::vector<std::uint8_t> remove =
      specks_to_remove(page, size, max_area, max_distance, split, ok);
  if (!ok) return false;
  const std::size_t bytes = static_cast<std::size_t>((std::int64_t{size.width} + 7) / 8);
  return for_each_band(size.height, split, [&](int s0, int s1) {
    for (int s = s0; s < s1; ++s) {
      std::memcpy(result[s], mask[s], bytes);
      for (std::size_t i = page.line_start[s]; i < page.line_start[s + 1]; ++i)
        if (remove[page.parent[i]]) paint_paper(result[s], page.runs[i].first, page.runs[i].last);
    }
    return true;
  });
} catch (const std::bad_alloc&) {
  return false;
}
