#include "scoring.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <utility>

namespace {

double ratio(std::uint64_t part, std::uint64_t whole) {
  return whole == 0 ? 0.0 : static_cast<double>(part) / static_cast<double>(whole);
}

double f_score(double recall, double precision) {
  return recall + precision == 0 ? 0.0 : 100 * 2 * recall * precision / (recall + precision);
}

// The 5 x 5 weights of DRD: reciprocal distance to the centre, 0 at the centre,
// scaled to sum to 1.
struct drd_weights {
  double w[5][5];
  drd_weights() {
    double sum = 0;
    for (int i = 0; i < 5; ++i)
      for (int j = 0; j < 5; ++j) {
        const int di = i - 2, dj = j - 2;
        w[i][j] = di == 0 && dj == 0 ? 0.0 : 1 / std::sqrt(double(di * di + dj * dj));
        sum += w[i][j];
      }
    for (auto& row : w)
      for (double& v : row) v /= sum;
  }
};

// Whether Zhang-Suen removes an ink pixel whose neighbours P2 .. P9 (north,
// then clockwise) are the bits 0 .. 7 of the index, in each sub-iteration.
struct removal_table {
  bool removable[2][256];
  removal_table() {
    for (int step = 0; step < 2; ++step)
      for (int bits = 0; bits < 256; ++bits) {
        int n[8], neighbours = 0, rises = 0;
        for (int i = 0; i < 8; ++i) n[i] = bits >> i & 1;
        for (int i = 0; i < 8; ++i) {
          neighbours += n[i];
          rises += !n[i] && n[(i + 1) % 8];
        }
        const int north = n[0], east = n[2], south = n[4], west = n[6];
        const bool keep = step == 0 ? (north && east && south) || (east && south && west)
                                    : (north && east && west) || (north && south && west);
        removable[step][bits] = neighbours >= 2 && neighbours <= 6 && rises == 1 && !keep;
      }
  }
};

// A framed cell is paper (0), ink (ink_bit), or ink listed as a border pixel.
constexpr std::uint8_t ink_bit = 1, border_bit = 2;

// Thins the ink of a page framed by paper, `stride` cells a row. Only border
// pixels (ink with a paper neighbour) can be removed: one with 8 ink neighbours
// never is. So each sub-iteration tests the listed border pixels alone, on the
// state before it, and a pixel stays listed until removed: the two
// sub-iterations test different conditions on the same neighbourhood.
template <typename index>
void thin(std::vector<std::uint8_t>& cell, std::size_t stride) {
  static const removal_table table;
  const std::ptrdiff_t s = std::ptrdiff_t(stride);
  // P2 .. P9 as the bits of a removal_table index.
  const std::ptrdiff_t clockwise[8] = {-s, -s + 1, 1, s + 1, s, s - 1, -1, -s - 1};
  auto neighbours = [&](std::size_t i) {
    const std::uint8_t* c = cell.data() + i;
    int bits = 0;
    for (int k = 0; k < 8; ++k) bits |= (c[clockwise[k]] & ink_bit) << k;
    return bits;
  };
  // The same in page order: the row above, the row itself, the row below.
  const std::ptrdiff_t offset[8] = {-s - 1, -s, -s + 1, -1, 1, s - 1, s, s + 1};
  std::vector<index> border, removed, same_row, row_below;
  for (std::size_t i = stride; i + stride < cell.size(); ++i)
    if (cell[i] && neighbours(i) != 0xff) {
      cell[i] |= border_bit;
      border.push_back(index(i));
    }
  for (bool changed = true; changed;) {
    changed = false;
    for (int step = 0; step < 2; ++step) {
      const bool* removable = table.removable[step];
      removed.clear();
      std::size_t kept = 0;
      for (std::size_t k = 0; k < border.size(); ++k) {
        const index i = border[k];
        if (removable[neighbours(i)])
          removed.push_back(i);
        else
          border[kept++] = i;
      }
      border.resize(kept);
      for (index i : removed) cell[i] = 0;
      // Their ink neighbours become border pixels. With the removed pixels in
      // page order, those in the row above come in page order, and so do those
      // in the same row and those in the row below; merging the three keeps the
      // list sorted, so that each pass reads the page front to back.
      for (index i : removed)
        for (int k = 0; k < 8; ++k) {
          const std::size_t j = std::size_t(std::ptrdiff_t(i) + offset[k]);
          if (cell[j] == ink_bit) {
            cell[j] |= border_bit;
            (k < 3 ? border : k < 5 ? same_row : row_below).push_back(index(j));
          }
        }
      std::inplace_merge(border.begin(), border.begin() + std::ptrdiff_t(kept), border.end());
      for (std::vector<index>* band : {&same_row, &row_below}) {
        const std::size_t listed = border.size();
        border.insert(border.end(), band->begin(), band->end());
        band->clear();
        std::inplace_merge(border.begin(), border.begin() + std::ptrdiff_t(listed), border.end());
      }
      changed = changed || !removed.empty();
    }
  }
}

}  // namespace

void mean_measures::add(const measures& m) {
  sum.fm += m.fm;
  sum.fps += m.fps;
  sum.psnr += m.psnr;
  sum.drd += m.drd;
  ++count;
}

measures mean_measures::mean() const {
  if (count == 0) return {};
  const double n = static_cast<double>(count);
  return {sum.fm / n, sum.fps / n, sum.psnr / n, sum.drd / n};
}

bilevel zhang_suen_skeleton(const bilevel& ink) {
  const std::size_t w = std::size_t(ink.width), h = std::size_t(ink.height);
  const std::size_t stride = w + 2, cells = stride * (h + 2);
  // The page inside a frame of paper, so that every pixel has 8 neighbours.
  std::vector<std::uint8_t> cell(cells, 0);
  for (std::size_t y = 0; y < h; ++y)
    for (std::size_t x = 0; x < w; ++x) cell[(y + 1) * stride + x + 1] = ink.ink[y * w + x] != 0;
  if (cells <= std::numeric_limits<std::uint32_t>::max())
    thin<std::uint32_t>(cell, stride);
  else
    thin<std::size_t>(cell, stride);
  // Unframed in place: each row moves towards the front.
  for (std::size_t y = 0; y < h; ++y)
    for (std::size_t x = 0; x < w; ++x) cell[y * w + x] = cell[(y + 1) * stride + x + 1] & ink_bit;
  cell.resize(w * h);
  bilevel skeleton;
  skeleton.width = ink.width;
  skeleton.height = ink.height;
  skeleton.ink = std::move(cell);
  return skeleton;
}

std::uint64_t mixed_block_count(const bilevel& ink) {
  std::uint64_t mixed = 0;
  for (int by = 0; by < ink.height; by += 8)
    for (int bx = 0; bx < ink.width; bx += 8) {
      bool any_ink = false, any_paper = false;
      for (int y = by; y < by + 8 && y < ink.height; ++y)
        for (int x = bx; x < bx + 8 && x < ink.width; ++x)
          (ink.ink[std::size_t(y) * ink.width + x] ? any_ink : any_paper) = true;
      mixed += any_ink && any_paper;
    }
  return mixed;
}

ground_truth prepare_ground_truth(bilevel ink) {
  ground_truth truth;
  truth.skeleton = zhang_suen_skeleton(ink);
  for (std::uint8_t v : ink.ink) truth.ink_pixels += v;
  for (std::uint8_t v : truth.skeleton.ink) truth.skeleton_pixels += v;
  truth.mixed_blocks = mixed_block_count(ink);
  truth.ink = std::move(ink);
  return truth;
}

measures score(const bilevel& result, const ground_truth& truth) {
  static const drd_weights weights;
  const int w = truth.ink.width, h = truth.ink.height;
  const std::uint8_t* gt = truth.ink.ink.data();
  const std::uint8_t* r = result.ink.data();
  std::uint64_t tp = 0, fp = 0, fn = 0, skeleton_found = 0;
  double distortion = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const std::size_t k = std::size_t(y) * w + x;
      tp += gt[k] & r[k];
      skeleton_found += truth.skeleton.ink[k] & r[k];
      if (gt[k] == r[k]) continue;
      fp += r[k];
      fn += gt[k];
      for (int i = 0; i < 5; ++i) {
        const int yy = y + i - 2;
        for (int j = 0; j < 5; ++j) {
          const int xx = x + j - 2;
          const int g = yy >= 0 && yy < h && xx >= 0 && xx < w ? gt[std::size_t(yy) * w + xx] : 0;
          if (g != r[k]) distortion += weights.w[i][j];
        }
      }
    }

  measures m;
  const std::uint64_t marked = tp + fp;
  if (truth.ink_pixels == 0 && marked == 0) {
    m.fm = m.fps = 100;
  } else {
    const double recall = ratio(tp, truth.ink_pixels), precision = ratio(tp, marked);
    const double pseudo_recall =
        truth.skeleton_pixels == 0 ? recall : ratio(skeleton_found, truth.skeleton_pixels);
    m.fm = f_score(recall, precision);
    m.fps = f_score(pseudo_recall, precision);
  }
  const double mse = ratio(fp + fn, std::uint64_t(w) * std::uint64_t(h));
  m.psnr = mse == 0 ? std::numeric_limits<double>::infinity() : 10 * std::log10(1 / mse);
  m.drd = distortion / double(truth.mixed_blocks == 0 ? 1 : truth.mixed_blocks);
  return m;
}

double inverted_fm(const bilevel& result, const ground_truth& truth) {
  std::uint64_t tp = 0, marked = 0;
  for (std::size_t k = 0; k < result.ink.size(); ++k) {
    marked += result.ink[k];
    tp += result.ink[k] & !truth.ink.ink[k];
  }
  const std::uint64_t inverted_ink = truth.ink.ink.size() - truth.ink_pixels;
  if (inverted_ink == 0 && marked == 0) return 100;
  return f_score(ratio(tp, inverted_ink), ratio(tp, marked));
}
