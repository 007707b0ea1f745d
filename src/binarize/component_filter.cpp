// The speck filter over bilevel scan lines. One labelling pass: the ink runs
// of every line (counted first, so that each band writes its runs in place),
// joined into 8-connected components by union-find (each band of lines on
// its own thread, then the seams between bands), numbered in page order and
// their areas summed per component (each band again on its own thread, from
// the offsets its count of components gives). A small component's nearness to large
// ink is looked up among the runs of the lines around it when specks are
// few; when they are many it is
// read from the large ink dilated by a rectangle, distance lines up and down and
// 5 * distance / 2 columns either way (a period or the second dot of an
// ellipsis sits further beside a letter than a dot or an accent above it),
// kept as two bit planes (running ORs forward and backward within blocks of
// 2 * distance + 1 lines), so that the OR over any window of lines is two
// words a column word.
#include "helpers.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <utility>

namespace {

using run_index = std::uint32_t;

// Storage that resize leaves uninitialised: every vector below is written
// before it is read, and zeroing it first was a pass of its own over fresh
// memory.
template <class T>
struct uninitialised : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = uninitialised<U>;
  };
  uninitialised() = default;
  template <class U>
  uninitialised(const uninitialised<U>&) noexcept {}
  template <class U>
  void construct(U* at) noexcept {
    ::new (static_cast<void*>(at)) U;
  }
  template <class U, class... Args>
  void construct(U* at, Args&&... args) {
    ::new (static_cast<void*>(at)) U(std::forward<Args>(args)...);
  }
};
template <class T>
using raw_vector = std::vector<T, uninitialised<T>>;

struct ink_run {
  int first;  // columns first .. last, ink
  int last;
};

// The set bits of a word. The baseline machine has no popcount instruction,
// and the library's call in its place (or a loop over the bits, whose count
// the branch predictor cannot guess) cost more than these few operations.
inline std::uint32_t bits_set(std::uint64_t v) {
  v -= v >> 1 & 0x5555555555555555ull;
  v = (v & 0x3333333333333333ull) + (v >> 2 & 0x3333333333333333ull);
  v = (v + (v >> 4)) & 0x0F0F0F0F0F0F0F0Full;
  return static_cast<std::uint32_t>((v * 0x0101010101010101ull) >> 56);
}

// How many ink runs one bilevel line holds: the ink pixels whose left
// neighbour is paper, 64 at a time.
TOVRI_VECTOR_CLONES
std::uint32_t count_runs(const std::uint8_t* bits, int width) {
  const int bytes = static_cast<int>((std::int64_t{width} + 7) / 8);
  std::uint32_t count = 0;
  std::uint64_t before = 0;  // the last pixel of the word before, as bit 63
  for (int at = 0; at < bytes; at += 8) {
    std::uint64_t word = ~0ull;
    if (bytes - at >= 8) {
      std::memcpy(&word, bits + at, 8);
      word = __builtin_bswap64(word);
    } else {
      for (int k = 0; k < 8; ++k) word = word << 8 | (at + k < bytes ? bits[at + k] : 0xFFu);
    }
    word = ~word;  // set for ink
    const std::int64_t valid = std::min<std::int64_t>(64, width - std::int64_t{at} * 8);
    if (valid < 64) word &= ~0ull << (64 - valid);
    if (const std::uint64_t starts = word & ~(word >> 1 | before)) count += bits_set(starts);
    before = word << 63;
  }
  return count;
}

// Links always point to a lower index, so a root is the lowest run of its
// component and one forward pass flattens every chain.
run_index find_root(raw_vector<run_index>& parent, run_index i) {
  while (parent[i] != i) {
    parent[i] = parent[parent[i]];
    i = parent[i];
  }
  return i;
}

void unite(raw_vector<run_index>& parent, run_index a, run_index b) {
  a = find_root(parent, a);
  b = find_root(parent, b);
  if (a < b)
    parent[b] = a;
  else if (b < a)
    parent[a] = b;
}

// Unites (link(a, b)) the runs of one line (here) with those of the line
// before (above) that touch them, diagonally too.
template <class Link>
void join_lines(Link&& link, const ink_run* runs, std::size_t above_begin, std::size_t above_end,
                std::size_t here_begin, std::size_t here_end) {
  for_each_touching(runs + above_begin, above_end - above_begin, runs + here_begin,
                    here_end - here_begin, [&](std::size_t h, std::size_t a) {
                      link(static_cast<run_index>(here_begin + h),
                           static_cast<run_index>(above_begin + a));
                    });
}

// The runs of the whole page, line by line, with their components.
struct labelling {
  raw_vector<ink_run> runs;
  raw_vector<run_index> line_start;  // runs of line s: line_start[s] .. line_start[s + 1] - 1
  // Each run's component once labelled: components are numbered 0 ..
  // components - 1 in the order of their first runs (so in page order).
  raw_vector<run_index> parent;
  std::size_t components = 0;
  // Pixels per component; past 32 bits (far past any speck or hole) they saturate.
  raw_vector<std::uint32_t> area;
};

// Unites the 4-connected paper runs of one line (here) with those of the line
// before (above): runs that share a column.
template <class Link>
void join_paper_lines(Link&& link, const ink_run* runs, std::size_t above_begin,
                      std::size_t above_end, std::size_t here_begin, std::size_t here_end) {
  std::size_t a = above_begin;
  for (std::size_t h = here_begin; h < here_end; ++h) {
    while (a < above_end && runs[a].last < runs[h].first) ++a;
    for (std::size_t b = a; b < above_end && runs[b].first <= runs[h].last; ++b)
      link(static_cast<run_index>(h), static_cast<run_index>(b));
  }
}

// One band of the labelling while its components are numbered.
struct band_numbers {
  int first_line = 0;
  std::size_t runs_begin = 0, runs_end = 0;
  run_index first_number = 0;  // its components' first runs are numbered from here on
  std::vector<std::uint64_t> shared_area;  // its pixels of each shared component
};

std::uint32_t saturated_sum(std::uint64_t a, std::uint64_t b) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(UINT32_MAX, a + b));
}

// Numbers the components in page order and sums their areas, a band of the
// labelling at a time. On entry a run's link points to a lower run of its
// band, or to the lowest run of its component (`shared`, ascending: those
// lowest runs the seams lead to, few). Each band counts its components'
// first runs; the offsets those counts give number them, each band's runs in
// order as one band alone would be, and the areas are summed into each
// band's own components directly and into the shared ones apart.
bool number_components(labelling& page, int height, const std::vector<run_index>& shared,
                       std::vector<band_numbers>& bands, band_split split) {
  raw_vector<run_index>& parent = page.parent;
  // Split as the lines were, so that each thread takes the bands that begin
  // in its lines (one, when the split is the same).
  const auto each_band = [&](auto&& work) {
    return for_each_band(height, split, [&](int s0, int s1) {
      const auto begins_before = [](const band_numbers& band, int s) { return band.first_line < s; };
      auto k = std::lower_bound(bands.begin(), bands.end(), s0, begins_before);
      const auto end = std::lower_bound(k, bands.end(), s1, begins_before);
      for (; k != end; ++k) work(*k);
      return true;
    });
  };
  // The shared runs' places among their bands' first runs.
  std::vector<run_index> shared_rank(shared.size());
  if (!each_band([&](band_numbers& band) {
        run_index roots = 0;
        auto next = std::lower_bound(shared.begin(), shared.end(), band.runs_begin);
        for (std::size_t i = band.runs_begin; i < band.runs_end; ++i) {
          if (parent[i] != i) continue;
          if (next != shared.end() && *next == i) shared_rank[std::size_t(next++ - shared.begin())] = roots;
          ++roots;
        }
        band.first_number = roots;  // for now, the count
      }))
    return false;
  std::uint64_t next = 0;
  for (band_numbers& band : bands) {
    const run_index roots = band.first_number;
    band.first_number = static_cast<run_index>(next);
    next += roots;
  }
  page.components = next;
  page.area.resize(next);
  std::vector<run_index> shared_number(shared.size());
  for (std::size_t j = 0, k = 0; j < shared.size(); ++j) {
    while (bands[k].runs_end <= shared[j]) ++k;
    shared_number[j] = bands[k].first_number + shared_rank[j];
  }
  if (!each_band([&](band_numbers& band) {
        const std::size_t own_end =
            &band == &bands.back() ? next : (&band + 1)->first_number;
        std::fill(page.area.data() + band.first_number, page.area.data() + own_end, 0u);
        band.shared_area.assign(shared.size(), 0);
        run_index own = band.first_number;
        // Mostly one shared component at a time: the last one's place first.
        std::size_t last = 0;
        const auto place = [&](const std::vector<run_index>& in, run_index value) {
          if (last >= in.size() || in[last] != value)
            last = std::size_t(std::lower_bound(in.begin(), in.end(), value) - in.begin());
          return last;
        };
        const auto shared_place = [&](run_index root) { return place(shared, root); };
        const auto number_place = [&](run_index number) { return place(shared_number, number); };
        for (std::size_t i = band.runs_begin; i < band.runs_end; ++i) {
          const run_index p = parent[i];
          // A first run; below a run of the band already numbered; or below
          // the first run of a shared component begun above.
          const run_index number = p == i                 ? own++
                                   : p >= band.runs_begin ? parent[p]
                                                          : shared_number[shared_place(p)];
          parent[i] = number;
          const std::uint64_t pixels = std::uint64_t(page.runs[i].last - page.runs[i].first) + 1;
          if (number >= band.first_number)
            page.area[number] = saturated_sum(page.area[number], pixels);
          else
            band.shared_area[number_place(number)] += pixels;
        }
      }))
    return false;
  for (const band_numbers& band : bands)
    for (std::size_t j = 0; j < shared.size(); ++j)
      if (band.shared_area[j])
        page.area[shared_number[j]] = saturated_sum(page.area[shared_number[j]], band.shared_area[j]);
  return true;
}

// Two passes over the bands: each line's runs counted (count(s)), then, at
// the places those counts give, written (write(s, out): the runs of line s in
// column order) and joined within the band (join(link, ...)); then the seams
// between bands, and the components numbered. No band keeps runs of its own
// to be copied.
template <class Count, class Write, class Join>
bool label_runs(int height, band_split split, Count&& count, Write&& write, Join&& join,
                labelling& page) {
  page.line_start.resize(std::size_t(height) + 1);
  page.line_start[0] = 0;
  if (!for_each_band(height, split, [&](int s0, int s1) {
        for (int s = s0; s < s1; ++s) page.line_start[std::size_t(s) + 1] = count(s);
        return true;
      }))
    return false;
  std::uint64_t total = 0;
  for (std::size_t s = 1; s < page.line_start.size(); ++s) {
    total += page.line_start[s];
    if (total > UINT32_MAX) return false;
    page.line_start[s] = static_cast<run_index>(total);
  }
  page.runs.resize(total);
  page.parent.resize(total);
  raw_vector<run_index>& parent = page.parent;
  const auto join_line = [&](int s, auto&& link) {
    join(link, page.runs.data(), page.line_start[s - 1], page.line_start[s], page.line_start[s],
         page.line_start[s + 1]);
  };
  std::vector<int> band_starts;
  std::mutex starts_lock;
  if (!for_each_band(height, split, [&](int s0, int s1) {
        const auto link = [&](run_index a, run_index b) { unite(parent, a, b); };
        for (int s = s0; s < s1; ++s) {
          write(s, page.runs.data() + page.line_start[s]);
          for (run_index at = page.line_start[s]; at < page.line_start[s + 1]; ++at)
            parent[at] = at;
          if (s > s0) join_line(s, link);
        }
        const std::lock_guard<std::mutex> hold(starts_lock);
        band_starts.push_back(s0);
        return true;
      }))
    return false;
  std::sort(band_starts.begin(), band_starts.end());
  // The seams: every link they write is noted, so that the bands can tell
  // which of their runs lead outside them.
  std::vector<run_index> touched;
  const auto seam_root = [&](run_index i) {
    while (parent[i] != i) {
      if (parent[parent[i]] != parent[i]) {
        parent[i] = parent[parent[i]];
        touched.push_back(i);
      }
      i = parent[i];
    }
    return i;
  };
  const auto seam_link = [&](run_index a, run_index b) {
    a = seam_root(a);
    b = seam_root(b);
    if (a == b) return;
    if (a > b) std::swap(a, b);
    parent[b] = a;
    touched.push_back(b);
  };
  for (const int s : band_starts)
    if (s > 0) join_line(s, seam_link);
  // Each touched run linked straight to its component's lowest run; lower
  // ones first, so that the walks stay short.
  std::sort(touched.begin(), touched.end());
  touched.erase(std::unique(touched.begin(), touched.end()), touched.end());
  for (const run_index t : touched) {
    run_index root = t;
    while (parent[root] != root) root = parent[root];
    parent[t] = root;
  }
  std::vector<run_index> shared(touched.size());
  for (std::size_t j = 0; j < touched.size(); ++j) shared[j] = parent[touched[j]];
  std::sort(shared.begin(), shared.end());
  shared.erase(std::unique(shared.begin(), shared.end()), shared.end());
  std::vector<band_numbers> bands(band_starts.size());
  for (std::size_t k = 0; k < bands.size(); ++k) {
    bands[k].first_line = band_starts[k];
    bands[k].runs_begin = page.line_start[std::size_t(band_starts[k])];
    bands[k].runs_end =
        k + 1 < bands.size() ? page.line_start[std::size_t(band_starts[k + 1])] : total;
  }
  return number_components(page, height, shared, bands, split);
}

// The ink runs of one line, in column order.
TOVRI_VECTOR_CLONES
void write_runs(const std::uint8_t* bits, int width, ink_run* out) {
  for_each_ink_run(bits, width, [&](int first, int end) { *out++ = {first, end - 1}; });
}

// The ink runs of the page and their 8-connected components.
bool label_page(bit_lines mask, page_size size, band_split split, labelling& page) {
  return label_runs(
      size.height, split, [&](int s) { return count_runs(mask[s], size.width); },
      [&](int s, ink_run* out) { write_runs(mask[s], size.width, out); },
      [](auto&& link, auto... lines) { join_lines(link, lines...); }, page);
}

// The paper runs of the page, the gaps between the ink runs of `ink`, and
// their 4-connected components (paper touches paper only across a side where
// ink joins at corners, so that a stroke closed only diagonally still
// encloses its hole).
bool label_paper(const labelling& ink, page_size size, band_split split, labelling& paper) {
  const auto ink_of = [&](int s) {
    return std::make_pair(ink.runs.data() + ink.line_start[s], ink.runs.data() + ink.line_start[s + 1]);
  };
  return label_runs(
      size.height, split,
      [&](int s) {
        const auto [begin, end] = ink_of(s);
        if (begin == end) return std::uint32_t{1};
        return static_cast<std::uint32_t>(end - begin) + 1 - (begin->first == 0) -
               ((end - 1)->last == size.width - 1);
      },
      [&](int s, ink_run* out) {
        const auto [begin, end] = ink_of(s);
        int from = 0;  // the first column after the last ink run
        for (const ink_run* r = begin; r != end; ++r) {
          if (r->first > from) *out++ = {from, r->first - 1};
          from = r->last + 1;
        }
        if (from < size.width) *out++ = {from, size.width - 1};
      },
      [](auto&& link, auto... lines) { join_paper_lines(link, lines...); }, paper);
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

// The large ink widened by `across` columns each way, then ORed down
// (forward) and up (backward) over blocks of 2 * distance + 1 lines.
struct near_large {
  near_large(int width, int height) : forward(width, height), backward(width, height) {}
  bit_plane forward, backward;
  int distance = 0;
  std::int64_t across = 0;
  std::int64_t block = 1;  // 2 * distance + 1 lines
  int height = 0;
  // Whether any large ink lies within `distance` lines and `across` columns
  // of a pixel of columns first .. last on line s.
  bool near(int s, int first, int last) const {
    const int hi = static_cast<int>(std::min<std::int64_t>(height - 1, std::int64_t{s} + distance));
    if (s < distance) return any_in_span(forward.line(hi), nullptr, first, last);
    // Within one block the window ends at the block's end or the page's.
    const int lo = s - distance;
    if (lo / block == hi / block) return any_in_span(backward.line(lo), nullptr, first, last);
    return any_in_span(backward.line(lo), forward.line(hi), first, last);
  }
};

bool build_near_large(const labelling& page, page_size size, const raw_vector<std::uint8_t>& large,
                      int distance, std::int64_t across, band_split split,
                      near_large& planes) {
  planes.distance = distance;
  planes.across = across;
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
          set_span(line, std::max<std::int64_t>(0, std::int64_t{page.runs[i].first} - across),
                   std::min<std::int64_t>(size.width - 1, std::int64_t{page.runs[i].last} + across));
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

// Whether a run of large ink lies within `distance` lines and `across`
// columns of columns first .. last on line s, found among the runs of those
// lines: each line's runs are in column order, and apart.
bool large_run_near(const labelling& page, page_size size, const raw_vector<std::uint8_t>& large,
                    int s, const ink_run& run, int distance, std::int64_t across) {
  const int lo = std::max(0, s - distance);
  const int hi = static_cast<int>(std::min<std::int64_t>(size.height - 1, std::int64_t{s} + distance));
  const std::int64_t from = run.first - across, to = std::int64_t{run.last} + across;
  for (int t = lo; t <= hi; ++t) {
    const ink_run* begin = page.runs.data() + page.line_start[t];
    const ink_run* end = page.runs.data() + page.line_start[t + 1];
    const ink_run* i = std::lower_bound(
        begin, end, from, [](const ink_run& r, std::int64_t column) { return r.last < column; });
    for (; i != end && i->first <= to; ++i)
      if (large[page.parent[std::size_t(i - page.runs.data())]]) return true;
  }
  return false;
}

// A run of a speck: its component, line and index, in page order.
struct candidate_run {
  run_index root;
  int line;
  run_index run;
};

// The specks near large ink are kept: remove[component] cleared.
void keep_near_large(const labelling& page, page_size size, const raw_vector<std::uint8_t>& large,
                     int distance, std::int64_t across, const std::vector<candidate_run>& specks,
                     raw_vector<std::uint8_t>& remove) {
  for (const candidate_run& r : specks)
    if (remove[r.root] && large_run_near(page, size, large, r.line, page.runs[r.run], distance, across))
      remove[r.root] = 0;
}

// The runs of the specks still to remove that are large enough to be kept
// for their darkness (beside one kept so, above max_area /
// speck_dark_chain_share), grouped by speck. Taken from the runs of all
// specks (few beside the page's runs), so that nothing is kept for each of
// the page's runs.
struct candidate {
  std::size_t begin, end;  // its runs
  std::int64_t area;
  bool alone;  // large and compact enough to be kept for its darkness alone
};
std::vector<candidate> dark_candidates(const labelling& page, std::int64_t max_area,
                                       const raw_vector<std::uint8_t>& remove,
                                       std::vector<candidate_run>& runs) {
  runs.erase(std::remove_if(runs.begin(), runs.end(),
                            [&](const candidate_run& r) { return !remove[r.root]; }),
             runs.end());
  std::stable_sort(runs.begin(), runs.end(), [](const candidate_run& a, const candidate_run& b) {
    return a.root < b.root;
  });
  std::vector<candidate> found;
  for (std::size_t begin = 0, end = 0; begin < runs.size(); begin = end) {
    std::int64_t area = 0;
    int top = runs[begin].line, bottom = top, left = INT32_MAX, right = -1;
    for (end = begin; end < runs.size() && runs[end].root == runs[begin].root; ++end) {
      const ink_run& run = page.runs[runs[end].run];
      area += run.last - run.first + 1;
      bottom = runs[end].line;  // in line order within each speck
      left = std::min(left, run.first);
      right = std::max(right, run.last);
    }
    const std::int64_t tall = std::int64_t{bottom} - top + 1;
    const std::int64_t wide = std::int64_t{right} - left + 1;
    const bool alone = speck_dark_least_share * area > max_area &&
                       std::max(tall, wide) <= speck_dark_most_elongation * std::min(tall, wide);
    if (alone || speck_dark_chain_share * area > max_area)
      found.push_back({begin, end, area, alone});
  }
  return found;
}

// The pairs (background B, grey I) the darkness depends on: those of
// positive contrast B - I, B * (B - 1) / 2 + B - I - 1 for B of 1 .. 255,
// and after them one for every pixel of darkness 0.
constexpr std::size_t dark_pairs = 255 * 254 / 2 + 255;
constexpr std::size_t no_contrast = dark_pairs;

// The counts of one band of sampled lines (a band alone on the page counts
// into the page's own), as narrow as the page's sampled pixels allow.
template <class Count>
bool count_darkness(const labelling& page, const raw_vector<std::uint8_t>& large,
                    const speck_page& grey, band_split split, int step, int sampled,
                    std::vector<Count>& pairs) {
  std::mutex pairs_lock;
  return for_each_band(sampled, split, [&](int k0, int k1) {
    const bool alone = k0 == 0 && k1 == sampled;
    std::vector<Count> own(alone ? 0 : dark_pairs + 1, 0);
    Count* band = alone ? pairs.data() : own.data();
    for (int k = k0; k < k1; ++k) {
      const int s = k * step;
      const std::uint8_t* line = grey.page[s];
      const std::uint8_t* back = grey.background[s];
      for (std::size_t i = page.line_start[s]; i < page.line_start[s + 1]; ++i)
        if (large[page.parent[i]])
          for (int x = page.runs[i].first; x <= page.runs[i].last; ++x) {
            const int b = back[x], contrast = b - line[x];
            ++band[contrast > 0 ? std::size_t(b * (b - 1) / 2 + contrast - 1) : no_contrast];
          }
    }
    if (alone) return true;
    const std::lock_guard<std::mutex> hold(pairs_lock);
    for (std::size_t k = 0; k < own.size(); ++k) pairs[k] += own[k];
    return true;
  });
}

// The lower median of (darkness, pixels), whatever their order (-1: none).
template <class Count>
std::int64_t lower_median(const std::vector<Count>& pairs, const double* distance) {
  std::vector<std::pair<std::int64_t, std::uint64_t>> levels;  // darkness, pixels
  std::uint64_t total = 0;
  const auto add = [&](std::int64_t dark, std::uint64_t n) {
    if (n == 0) return;
    levels.push_back({dark, n});
    total += n;
  };
  add(0, pairs[no_contrast]);
  for (int b = 1; b < 256; ++b)
    for (int contrast = 1; contrast <= b; ++contrast)
      add(speck_darkness_of(contrast, distance[b]), pairs[std::size_t(b * (b - 1) / 2 + contrast - 1)]);
  std::sort(levels.begin(), levels.end());
  std::uint64_t below = 0;
  for (const auto& [dark, n] : levels) {
    below += n;
    if (2 * below >= total) return dark;
  }
  return -1;
}

// The lower median darkness of the larger components' pixels on the sampled
// lines (-1: none), from a histogram of their (background, grey) pairs, so
// that it is exact whatever the order.
bool median_darkness(const labelling& page, page_size size, const raw_vector<std::uint8_t>& large,
                     const speck_page& grey, const double* distance, band_split split,
                     std::int64_t& median) {
  const int step = speck_sample_step(size.height);
  const int sampled = (size.height + step - 1) / step;
  if (std::uint64_t(sampled) * std::uint64_t(size.width) <= UINT32_MAX) {
    std::vector<std::uint32_t> pairs(dark_pairs + 1, 0);
    if (!count_darkness(page, large, grey, split, step, sampled, pairs)) return false;
    median = lower_median(pairs, distance);
  } else {
    std::vector<std::uint64_t> pairs(dark_pairs + 1, 0);
    if (!count_darkness(page, large, grey, split, step, sampled, pairs)) return false;
    median = lower_median(pairs, distance);
  }
  return true;
}

// Whether a run of line t, columns first .. last, lies within `distance`
// lines and `across` columns of a run of the speck (its runs in line order).
bool run_near_speck(const labelling& page, const std::vector<candidate_run>& runs,
                    const candidate& speck, int t, const ink_run& run, int distance,
                    std::int64_t across) {
  for (std::size_t k = speck.begin; k < speck.end; ++k) {
    if (runs[k].line < t - distance) continue;
    if (runs[k].line > t + distance) break;
    const ink_run& own = page.runs[runs[k].run];
    if (std::int64_t{run.last} >= own.first - across && run.first <= own.last + across)
      return true;
  }
  return false;
}

// From the specks kept for their darkness (`chained`, indices into found),
// those as dark but thinner or smaller (`waiting`) with a pixel within
// `distance` lines and `across` columns of a pixel of one kept, then of
// those, until none is added: remove[component] cleared. Each kept speck
// looks among the page's runs of the lines and columns around its box, as
// the distance rule looks around a run, and checks the waiting ones it
// finds against its own runs.
void keep_beside_dark(const labelling& page, page_size size,
                      const std::vector<candidate_run>& runs, const std::vector<candidate>& found,
                      std::vector<std::size_t> chained, const std::vector<std::size_t>& waiting,
                      int distance, std::int64_t across, raw_vector<std::uint8_t>& remove) {
  // Per component: its place in found while it waits (there are fewer
  // candidates than runs, so they fit a run_index).
  constexpr run_index none = UINT32_MAX;
  std::vector<run_index> waiting_as(page.components, none);
  for (const std::size_t w : waiting) waiting_as[runs[found[w].begin].root] = static_cast<run_index>(w);
  while (!chained.empty()) {
    const candidate& kept = found[chained.back()];
    chained.pop_back();
    int left = INT32_MAX, right = -1;
    for (std::size_t k = kept.begin; k < kept.end; ++k) {
      left = std::min(left, page.runs[runs[k].run].first);
      right = std::max(right, page.runs[runs[k].run].last);
    }
    const std::int64_t from = left - across, to = std::int64_t{right} + across;
    const int lo = std::max(0, runs[kept.begin].line - distance);
    const int hi = static_cast<int>(
        std::min<std::int64_t>(size.height - 1, std::int64_t{runs[kept.end - 1].line} + distance));
    for (int t = lo; t <= hi; ++t) {
      const ink_run* begin = page.runs.data() + page.line_start[t];
      const ink_run* end = page.runs.data() + page.line_start[t + 1];
      const ink_run* i = std::lower_bound(
          begin, end, from, [](const ink_run& r, std::int64_t column) { return r.last < column; });
      for (; i != end && i->first <= to; ++i) {
        const run_index root = page.parent[std::size_t(i - page.runs.data())];
        const run_index w = waiting_as[root];
        if (w == none || !run_near_speck(page, runs, kept, t, *i, distance, across)) continue;
        waiting_as[root] = none;  // added once
        remove[root] = 0;
        chained.push_back(w);
      }
    }
  }
}

// The specks still to remove that are as dark as the larger ink, larger than
// an eighth of the area and compact, and those as dark beside them (within
// the distance, in chains): remove[component] cleared.
bool keep_dark(const labelling& page, page_size size, const raw_vector<std::uint8_t>& large,
               std::int64_t max_area, int distance, std::int64_t across, const speck_page& grey,
               band_split split, std::vector<candidate_run>& runs,
               raw_vector<std::uint8_t>& remove) {
  const std::vector<candidate> found = dark_candidates(page, max_area, remove, runs);
  // Without one kept alone none is kept beside it: the page's levels are not needed.
  if (std::none_of(found.begin(), found.end(), [](const candidate& c) { return c.alone; }))
    return true;
  final_levels levels;
  std::int64_t median = -1;
  if (!speck_levels(grey, size, levels, split) ||
      !median_darkness(page, size, large, grey, levels.distance, split, median))
    return false;
  if (median < 0) return true;
  std::vector<std::size_t> chained, waiting;
  // Each candidate's total darkness: a sum of integers, whatever its order.
  for (std::size_t i = 0; i < found.size(); ++i) {
    const candidate& c = found[i];
    std::int64_t dark = 0;
    for (std::size_t k = c.begin; k < c.end; ++k) {
      const std::uint8_t* line = grey.page[runs[k].line];
      const std::uint8_t* back = grey.background[runs[k].line];
      const ink_run& run = page.runs[runs[k].run];
      for (int x = run.first; x <= run.last; ++x)
        dark += speck_darkness_of(int{back[x]} - int{line[x]}, levels.distance[back[x]]);
    }
    if (speck_darkness_denominator * dark < speck_darkness_numerator * c.area * median) continue;
    if (c.alone) {
      remove[runs[c.begin].root] = 0;
      chained.push_back(i);
    } else {
      waiting.push_back(i);
    }
  }
  // At 0 nothing is near; within one pixel ink would be of the same speck.
  if (distance >= 1 && !waiting.empty())
    keep_beside_dark(page, size, runs, found, std::move(chained), waiting, distance, across,
                     remove);
  return true;
}

void keep_near(const labelling& page, page_size size, const raw_vector<std::uint8_t>& large,
               int max_distance, band_split split, const std::vector<candidate_run>& specks,
               raw_vector<std::uint8_t>& remove, bool& ok);

// Per component: whether it is removed.
raw_vector<std::uint8_t> specks_to_remove(const labelling& page, page_size size,
                                           std::int64_t max_area, int max_distance,
                                           band_split split, const speck_page* grey, bool& ok) {
  const raw_vector<std::uint32_t>& area = page.area;
  raw_vector<std::uint8_t> remove(page.components), large(page.components);
  bool any_small = false, any_large = false;
  for (std::size_t i = 0; i < page.components; ++i) {
    const bool small = area[i] <= std::uint64_t(max_area);
    remove[i] = small;
    large[i] = !small;
    any_small = any_small || small;
    any_large = any_large || !small;
  }
  if (!any_small || !any_large || (max_distance < 1 && !grey)) return remove;
  // The specks' runs, gathered once for both rules, a band at a time.
  std::vector<std::pair<int, std::vector<candidate_run>>> gathered;  // by first line
  std::mutex gathered_lock;
  ok = for_each_band(size.height, split, [&](int s0, int s1) {
    std::vector<candidate_run> band;
    for (int s = s0; s < s1; ++s)
      for (std::size_t i = page.line_start[s]; i < page.line_start[s + 1]; ++i)
        if (remove[page.parent[i]]) band.push_back({page.parent[i], s, static_cast<run_index>(i)});
    const std::lock_guard<std::mutex> hold(gathered_lock);
    gathered.emplace_back(s0, std::move(band));
    return true;
  });
  if (!ok) return remove;
  std::sort(gathered.begin(), gathered.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<candidate_run> specks;
  if (gathered.size() == 1) {
    specks = std::move(gathered.front().second);
  } else {
    std::size_t all = 0;
    for (const auto& band : gathered) all += band.second.size();
    specks.reserve(all);
    for (const auto& band : gathered)
      specks.insert(specks.end(), band.second.begin(), band.second.end());
  }
  keep_near(page, size, large, max_distance, split, specks, remove, ok);
  const int distance = std::min(max_distance, size.height);
  const std::int64_t across = std::min<std::int64_t>(5 * std::int64_t{max_distance} / 2, size.width);
  if (ok && grey)
    ok = keep_dark(page, size, large, max_area, distance, across, *grey, split, specks, remove);
  return remove;
}

// The specks near larger ink are kept: remove[component] cleared.
void keep_near(const labelling& page, page_size size, const raw_vector<std::uint8_t>& large,
               int max_distance, band_split split, const std::vector<candidate_run>& specks,
               raw_vector<std::uint8_t>& remove, bool& ok) {
  // At 0 nothing is near; within one pixel ink would be of the same component.
  if (max_distance < 1) return;
  const int distance = std::min(max_distance, size.height);
  const std::int64_t across = std::min<std::int64_t>(5 * std::int64_t{max_distance} / 2, size.width);
  // Few specks (most pages) are looked up among the runs around them; many
  // (a page of noise) read two planes of the dilated large ink instead.
  const std::uint64_t small_runs = specks.size();
  const std::uint64_t plane_words =
      std::uint64_t((std::int64_t{size.width} + 63) / 64) * std::uint64_t(size.height);
  if (small_runs * (2 * std::uint64_t(distance) + 1) <= 4 * plane_words) {
    keep_near_large(page, size, large, distance, across, specks, remove);
    return;
  }
  near_large planes(size.width, size.height);
  ok = build_near_large(page, size, large, distance, across, split, planes);
  if (!ok) return;
  for (const candidate_run& r : specks)
    if (remove[r.root] && planes.near(r.line, page.runs[r.run].first, page.runs[r.run].last))
      remove[r.root] = 0;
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
                     out_lines result, band_split split, const speck_page* grey) try {
  labelling page;
  if (!label_page(mask, size, split, page)) return false;
  bool ok = true;
  const raw_vector<std::uint8_t> remove =
      specks_to_remove(page, size, max_area, max_distance, split, grey, ok);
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

namespace {

// Bit x of a bilevel line cleared (ink) for columns first .. last.
void paint_ink(std::uint8_t* line, int first, int last) {
  const std::int64_t b0 = first / 8, b1 = last / 8;
  const unsigned head = 0xFFu >> (first % 8), tail = (0xFF00u >> (last % 8 + 1)) & 0xFFu;
  if (b0 == b1) {
    line[b0] &= static_cast<std::uint8_t>(~(head & tail));
    return;
  }
  line[b0] &= static_cast<std::uint8_t>(~head);
  if (b1 > b0 + 1) std::memset(line + b0 + 1, 0, std::size_t(b1 - b0 - 1));
  line[b1] &= static_cast<std::uint8_t>(~tail);
}

// Per paper component: whether it is a hole to fill, touching
// no side of the page and of at most max_area pixels.
raw_vector<std::uint8_t> holes_to_fill(const labelling& paper, page_size size,
                                        std::int64_t max_area) {
  const std::size_t count = paper.components;
  const raw_vector<std::uint32_t>& area = paper.area;
  raw_vector<std::uint8_t> edge(count, 0);
  for (int s = 0; s < size.height; ++s)
    for (std::size_t i = paper.line_start[s]; i < paper.line_start[s + 1]; ++i) {
      const ink_run& run = paper.runs[i];
      const run_index root = paper.parent[i];
      if (s == 0 || s == size.height - 1 || run.first == 0 || run.last == size.width - 1)
        edge[root] = 1;
    }
  raw_vector<std::uint8_t> fill(count, 0);
  for (std::size_t i = 0; i < count; ++i)
    fill[i] = !edge[i] && area[i] <= std::uint64_t(max_area);
  return fill;
}

}  // namespace

bool speck_levels(const speck_page& page, page_size size, final_levels& levels,
                  band_split split) {
  const int step = speck_sample_step(size.height);
  const auto sampled = [step](auto lines) {
    lines.pitch *= step;
    return lines;
  };
  const page_size lines{size.width, (size.height + step - 1) / step};
  return final_levels_of(sampled(page.page), sampled(page.background), sampled(page.rough_mask),
                         lines, page.q, page.p1, page.p2, levels, split);
}

bool fill_holes_lines(bit_lines mask, page_size size, int max_area, out_lines result,
                      band_split split) try {
  const std::size_t bytes = static_cast<std::size_t>((std::int64_t{size.width} + 7) / 8);
  labelling ink, paper;
  // Without an area (or a page of three lines or columns) no hole can be filled.
  const bool any = max_area > 0 && size.width > 2 && size.height > 2;
  if (any && (!label_page(mask, size, split, ink) || !label_paper(ink, size, split, paper)))
    return false;
  ink = labelling{};
  const raw_vector<std::uint8_t> fill =
      any ? holes_to_fill(paper, size, max_area) : raw_vector<std::uint8_t>{};
  return for_each_band(size.height, split, [&](int s0, int s1) {
    for (int s = s0; s < s1; ++s) {
      std::memcpy(result[s], mask[s], bytes);
      if (!any) continue;
      for (std::size_t i = paper.line_start[s]; i < paper.line_start[s + 1]; ++i)
        if (fill[paper.parent[i]]) paint_ink(result[s], paper.runs[i].first, paper.runs[i].last);
    }
    return true;
  });
} catch (const std::bad_alloc&) {
  return false;
}
