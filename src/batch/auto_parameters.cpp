/*
 * Turns a scanned page into ten numbers, and those numbers into threshold settings through a model
 * that is read, written or fitted here. measure_page works on a sample of shrunk tiles; choose
 * takes its measures down a tree or through linear gains to a setting, and outside tells whether a
 * page lies beyond the ranges the model was fitted on. Models travel as text, so the writer and
 * the reader must agree on tags, measure names and setting syntax. Both fits take a score matrix
 * with a row a page and a column a setting, judge themselves on pages held out by fold, then fit
 * once more on all pages.
 */
#include "auto_parameters.h"

#include "cores.h"
#include "options.h"
#include "parameters.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <numeric>
#include <sstream>
#include <stdexcept>

// The order is that of measure_index, since one index looks up both a name and its value. The
// names are also words of the model files: after renaming one, the reader refuses files that hold
// the old name as an unknown measure.
const std::array<const char*, page_measures::count> page_measures::names = {
    "dpi", "contrast",   "stroke_width",     "stroke_mm", "noise",
    "snr", "background", "background_ratio", "ink_share", "paper"};

namespace {

// Plain indices into page_measures::values. A new or moved entry needs the same change in
// page_measures::names and in the linear fit's logged flags, which are looked up by the same
// index.
enum measure_index {
  m_dpi,               // the resolution the page is taken at
  m_contrast,          // mean darkness of the ink below its tile's paper, grey levels
  m_stroke_width,      // typical stroke width, pixels of the page
  m_stroke_mm,         // the same in mm
  m_noise,             // the paper's noise: sigma from the MAD of a Laplacian
  m_snr,               // contrast / noise
  m_background,        // standard deviation of the tiles' paper levels
  m_background_ratio,  // background / contrast
  m_ink_share,         // share of the sampled tiles that is ink
  m_paper,             // mean paper level
};

// A grey plane, rows in any order: the measures do not depend on it.
struct plane {
  int width = 0, height = 0;
  // Rows are packed without padding, so pixel (x, y) is pixels[y * width + x]; a FreeImage scan
  // line is padded and has to be copied row by row.
  std::vector<std::uint8_t> pixels;
};

// The part of `page` from pixel (x0, y0), `width` x `height` pixels of the
// result, shrunk by `factor`: each pixel the mean of a factor x factor block.
plane shrink(FIBITMAP* page, int x0, int y0, int width, int height, int factor) {
  // The page must hold one byte a pixel, and the block must lie inside it: (x0 + width) * factor
  // may not pass the page's width, nor (y0 + height) * factor its height. sample_tiles keeps to
  // this by rounding the shrunk size down.
  plane out;
  out.width = width;
  out.height = height;
  out.pixels.resize(std::size_t(width) * height);
  // One sum for each page column of the block: the factor lines are added up here first, then
  // factor neighbouring sums make a result pixel. The page is thus read along its lines.
  std::vector<std::uint32_t> columns(std::size_t(width) * factor);
  // A multiply and a shift: a division a pixel is slow.
  const std::uint32_t area = factor * factor, reciprocal = ((1u << 16) + area / 2) / area;
  for (int y = 0; y < height; ++y) {
    std::fill(columns.begin(), columns.end(), 0);
    for (int dy = 0; dy < factor; ++dy) {
      const BYTE* line = FreeImage_GetScanLine(page, (y0 + y) * factor + dy) + x0 * factor;
      for (std::size_t x = 0; x < columns.size(); ++x) columns[x] += line[x];
    }
    std::uint8_t* row = &out.pixels[std::size_t(y) * width];
    for (int x = 0; x < width; ++x) {
      std::uint32_t sum = 0;
      for (int dx = 0; dx < factor; ++dx) sum += columns[std::size_t(x) * factor + dx];
      // Adding half of 65536 before the shift rounds to nearest. At factor 2 the reciprocal is
      // 16384, and a block summing to 403 gives 101 for its mean of 100.75. The cap is needed
      // because the reciprocal itself is rounded: at factor 19 it is 182 for 181.54, and a white
      // block would come out as 256, which wraps to black in a byte.
      row[x] = static_cast<std::uint8_t>(
          std::min<std::uint32_t>(255, (sum * reciprocal + (1u << 15)) >> 16));
    }
  }
  return out;
}

// The median of values counted in a histogram, but for its last slot.
double histogram_median(const std::vector<std::uint64_t>& counts) {
  // The last slot is left out of the total as well as of the walk. For the counts 3, 1, 4 and a
  // last 9 the total is 8; after slots 0 and 1 seen is 4, and 4 * 2 >= 8 gives 1, the lower of the
  // two middle values. With nothing counted, 0 >= 0 holds at the first slot and the result is 0.
  const std::uint64_t total = std::accumulate(counts.begin(), counts.end() - 1, std::uint64_t{0});
  std::uint64_t seen = 0;
  for (std::size_t v = 0; v + 1 < counts.size(); ++v)
    if ((seen += counts[v]) * 2 >= total) return static_cast<double>(v);
  return 0;
}

// One sampled tile of the shrunk page, through the first rough pass.
struct tile {
  plane grey;
  std::vector<std::uint8_t> ink;  // of the rough pass
  double paper = 255;             // mean of its rough paper; the tile is one block of paper
  bool paper_known = false;       // enough of it is paper to tell
};

// Splits the tile into ink and paper with a Niblack threshold, then draws the paper's mean and the
// noise from that split. The counts go into the caller's laplacian, shared by the sampled tiles,
// so that the noise becomes one figure for the page. grey is moved into the result at the end,
// which is why its size is copied first.
tile rough_tile(plane grey, int window, page_cores& cores, std::vector<std::uint64_t>& laplacian) {
  tile t;
  const int w = grey.width, h = grey.height;
  image_ptr bitmap(FreeImage_Allocate(w, h, 8));
  if (!bitmap) throw std::bad_alloc();
  for (int y = 0; y < h; ++y)
    std::copy_n(&grey.pixels[std::size_t(y) * w], w, FreeImage_GetScanLine(bitmap.get(), y));
  image_ptr rough(niblack_threshold(bitmap.get(), window, -0.2, 0, 255, cores));
  if (!rough) throw std::bad_alloc();
  t.ink.resize(std::size_t(w) * h);
  std::uint64_t sum = 0, count = 0;
  for (int y = 0; y < h; ++y) {
    const BYTE* line = FreeImage_GetScanLine(rough.get(), y);
    const std::uint8_t* row = &grey.pixels[std::size_t(y) * w];
    std::uint8_t* inked = &t.ink[std::size_t(y) * w];
    for (int x = 0; x < w; ++x) {
      // The rough bitmap holds one bit a pixel, the leftmost in a byte's highest bit, and a set
      // bit is paper. For x = 10 that is byte 1 and mask 0x80 >> 2 = 0x20. As paper is 0 or 1, the
      // products below add paper pixels alone without a branch.
      const bool paper = line[x >> 3] & (0x80 >> (x & 7));
      inked[x] = !paper;
      sum += paper * row[x];
      count += paper;
    }
  }
  // A tile mostly ink says little about its paper.
  t.paper_known = count >= 0.25 * w * h;
  // A tile without any paper keeps its initial 255 and avoids a division by 0. Its paper_known is
  // false then, so that value counts only where no sampled tile has enough paper.
  if (count > 0) t.paper = double(sum) / count;
  // Noise: a Laplacian over paper whose neighbours are paper too; for white
  // noise of sigma s its values have the spread sqrt(20) s. The others count
  // in the histogram's last slot, which the median leaves out.
  const std::size_t elsewhere = laplacian.size() - 1;
  // The border pixels are skipped because the kernel needs a neighbour on all four sides; a tile
  // less than three pixels wide or high adds nothing to the histogram.
  for (int y = 1; y + 1 < h; ++y) {
    const std::uint8_t* row = &grey.pixels[std::size_t(y) * w];
    const std::uint8_t* inked = &t.ink[std::size_t(y) * w];
    for (int x = 1; x + 1 < w; ++x) {
      const bool near_ink = inked[x] | inked[x - 1] | inked[x + 1] | inked[x - w] | inked[x + w];
      const int value = std::abs(4 * row[x] - row[x - 1] - row[x + 1] - row[x - w] - row[x + w]);
      ++laplacian[near_ink ? elsewhere : value];
    }
  }
  t.grey = std::move(grey);
  return t;
}

// The tile's ink that stands out, at least `least` below its paper: the sum
// of its darkness, its count, and the sum and count of its ridges' distance
// to paper (3-4 chamfer, in pixels; outside the tile is paper).
struct ink_sums {
  // Running totals over the sampled tiles, not means per tile, so that a tile with much ink weighs
  // more than one with a few specks.
  double darkness = 0, pixels = 0, ridge = 0, ridges = 0;
};

// Marks the ink that counts, turns the marks into distances to paper in two passes, and sums the
// distances at their local tops. The map has a frame of zeros one pixel wide: the passes can read
// all neighbours without bounds tests, and a stroke cut by the tile's edge is taken to end there.
void add_ink(const tile& t, double paper, double least, ink_sums& sums) {
  const int w = t.grey.width, h = t.grey.height, pw = w + 2;
  std::vector<std::uint16_t> distance(std::size_t(pw) * (h + 2), 0);
  for (int y = 0; y < h; ++y) {
    const std::uint8_t* row = &t.grey.pixels[std::size_t(y) * w];
    const std::uint8_t* inked = &t.ink[std::size_t(y) * w];
    std::uint16_t* out = &distance[std::size_t(y + 1) * pw + 1];
    for (int x = 0; x < w; ++x) {
      const double below = paper - row[x];
      const bool counted = inked[x] && below >= least;
      out[x] = counted ? std::numeric_limits<std::uint16_t>::max() : 0;
      sums.darkness += counted * below, sums.pixels += counted;
    }
  }
  // The sums are taken as int, so 65535 + 4 does not wrap. The result is never above d[x], the
  // first argument, and therefore fits back into 16 bits.
  const auto lowest = [](int a, int b, int c, int d, int e) {
    return std::min(std::min(std::min(a, b), std::min(c, d)), e);
  };
  // Paper stays 0 (the minimum takes its own value): no branch a pixel.
  for (int y = 1; y <= h; ++y) {
    // This pass carries distances from the left and from above, reading neighbours it has already
    // settled; the next one runs backwards to bring in those from the right and from below. Either
    // pass alone would leave distances too large on one side.
    std::uint16_t* d = &distance[std::size_t(y) * pw];
    for (int x = 1; x <= w; ++x)
      d[x] = static_cast<std::uint16_t>(
          lowest(d[x], d[x - 1] + 3, d[x - pw] + 3, d[x - pw - 1] + 4, d[x - pw + 1] + 4));
  }
  for (int y = h; y >= 1; --y) {
    std::uint16_t* d = &distance[std::size_t(y) * pw];
    for (int x = w; x >= 1; --x)
      d[x] = static_cast<std::uint16_t>(
          lowest(d[x], d[x + 1] + 3, d[x + pw] + 3, d[x + pw + 1] + 4, d[x + pw - 1] + 4));
  }
  std::uint64_t ridge = 0, ridges = 0;
  for (int y = 1; y <= h; ++y) {
    const std::uint16_t* d = &distance[std::size_t(y) * pw];
    for (int x = 1; x <= w; ++x) {
      // Ties count, so a flat ridge is counted along its whole breadth. Away from its ends a
      // stroke three pixels wide has the distances 3, 6, 3: the middle is the ridge, 6 / 3 = 2
      // pixels from paper, and measure_page makes 2 * 2 - 1 = 3 of it. A stroke four wide has 3,
      // 6, 6, 3 and also comes out as 3.
      const bool top = d[x] > 0 && d[x] >= d[x - 1] && d[x] >= d[x + 1] && d[x] >= d[x - pw] &&
                       d[x] >= d[x + pw];
      ridge += top * d[x];
      ridges += top;
    }
  }
  // A straight step costs 3 in the chamfer distance, so dividing by 3 gives pixels of the shrunk
  // page.
  sums.ridge += ridge / 3.0;
  sums.ridges += ridges;
}

}  // namespace

namespace {

// The first pass over a sample of the page: about 150 dpi, a quarter of the
// pixels at 300 dpi, strokes still a pixel wide; the typical sensitivity at
// a middle window (2.6mm), on square tiles of about four windows a side: an
// eighth of them (and at least one), which keeps the measures' cost within a
// fifth of the stages'.
struct first_pass {
  // measure_page multiplies by this to bring the stroke width from the shrunk tiles back to pixels
  // of the page.
  int factor = 1;
  std::vector<tile> tiles;
  double noise = 0;
};

// Worked through for 2480 x 3508 pixels at 300 dpi: factor 2 gives 1240 x 1754, the window is 15
// and the side 60, so there are 20 x 29 = 580 cells, of which 72 are sampled.
first_pass sample_tiles(FIBITMAP* page, double dpi, page_cores& cores) {
  first_pass pass;
  const int width = static_cast<int>(FreeImage_GetWidth(page));
  const int height = static_cast<int>(FreeImage_GetHeight(page));
  // The lower bound of 1 keeps coarse pages at their own size: 60 dpi would round to a factor of
  // 0. The upper bound, the page's shorter side, leaves the shrunk page at least one pixel each
  // way.
  const int factor = pass.factor =
      std::clamp(static_cast<int>(std::lround(dpi / 150)), 1, std::max(1, std::min(width, height)));
  const int w = width / factor, h = height / factor;
  const int window = std::max(3, static_cast<int>(std::lround(2.6 / 25.4 * dpi / factor)));
  const int side = 4 * window;
  const int across = std::max(1, w / side), down = std::max(1, h / side);
  // Slots 0 to 1020 take the Laplacian's absolute value, which is at most 4 * 255 = 1020; slot
  // 1021 takes the pixels in or beside ink. A kernel with larger weights needs a longer histogram.
  std::vector<std::uint64_t> laplacian(4 * 255 + 2);
  // An eighth of the cells, evenly spaced in reading order: as the step is
  // rarely a multiple of the row, the tiles fall in different columns.
  const int cells = across * down, sampled = std::max(1, cells / 8);
  for (int j = 0; j < sampled; ++j) {
    // The half step puts the sample in the middle of its share of the cells and keeps the index
    // below cells. With 580 cells and 72 samples the first ones are 4 and 12.
    const int cell = static_cast<int>((j + 0.5) * cells / sampled);
    const int tx = cell % across, ty = cell / across;
    // Both edges of a tile come from the same proportion, so neighbouring cells meet without a gap
    // and the last one ends at the page's edge. With w = 1240 and 20 cells across, tiles are 62
    // wide, not the nominal 60.
    const int x0 = tx * w / across, y0 = ty * h / down;
    const int tw = (tx + 1) * w / across - x0, th = (ty + 1) * h / down - y0;
    pass.tiles.push_back(
        rough_tile(shrink(page, x0, y0, tw, th, factor), window, cores, laplacian));
  }
  // For normal noise 1.4826 times the median absolute value is the spread, and sqrt(20) comes from
  // the kernel's squared weights, 16 + 1 + 1 + 1 + 1. A median of 3 gives a noise of about 0.99.
  // The floor of 0.5 keeps a flawlessly flat page from a division by 0 in the contrast to noise
  // ratio.
  pass.noise = std::max(0.5, 1.4826 * histogram_median(laplacian) / std::sqrt(20.0));
  return pass;
}

}  // namespace

// dpi must be above 0, as the width in mm is divided by it. Callers have to look at problem before
// they use the values: when no ink is found, the function returns before contrast and the measures
// built on it are computed.
page_measures measure_page(FIBITMAP* page, double dpi, page_cores& cores) {
  page_measures result;
  auto& m = result.values;
  m[m_dpi] = dpi;
  const first_pass pass = sample_tiles(page, dpi, cores);
  const std::vector<tile>& tiles = pass.tiles;
  const double noise = m[m_noise] = pass.noise;

  // The paper's level over the page, tile by tile.
  double all = 0, known = 0, sum = 0, squares = 0;
  for (const tile& t : tiles) {
    all += t.paper;
    if (!t.paper_known) continue;
    sum += t.paper, squares += t.paper * t.paper, known += 1;
  }
  // Without one tile of known paper, the mean of the tiles' rough levels has to do. There is at
  // least one tile, so the division holds.
  const double mean_paper = known > 0 ? sum / known : all / tiles.size();
  m[m_paper] = mean_paper;
  // One known tile tells nothing of unevenness and gives 0. Rounding can make the variance of
  // equal tiles slightly negative, and max keeps that from becoming a NaN under the root.
  m[m_background] =
      known > 1 ? std::sqrt(std::max(0.0, squares / known - mean_paper * mean_paper)) : 0;

  // Ink that stands out: rough ink at least three noise sigmas below its
  // tile's paper (noise on bare paper passes the rough pass too).
  ink_sums ink;
  double pixels = 0;
  for (const tile& t : tiles) {
    // A tile that is mostly ink is judged against the page's mean paper, since its own level rests
    // on few pixels. With the noise's floor of 0.5, ink must be at least 1.5 grey levels below
    // paper to count.
    add_ink(t, t.paper_known ? t.paper : mean_paper, 3 * noise, ink);
    pixels += double(t.grey.width) * t.grey.height;
  }
  m[m_ink_share] = ink.pixels / pixels;
  // In a sample of 100000 pixels the ink must reach 200. The test also guards the divisions below:
  // past it there is ink, and where there is ink its largest distance makes at least one ridge.
  if (ink.pixels < std::max(10.0, 0.002 * pixels)) {
    result.problem = "no ink in the first pass";
    return result;
  }
  m[m_contrast] = ink.darkness / ink.pixels;
  m[m_snr] = m[m_contrast] / noise;
  m[m_background_ratio] = m[m_background] / m[m_contrast];
  // Stroke width: twice the ink's distance to paper along its ridges, less one.
  m[m_stroke_width] = std::max(1.0, 2 * ink.ridge / ink.ridges - 1) * pass.factor;
  // Strokes three shrunk pixels wide at factor 2 are 6 pixels of the page, and at 300 dpi 6 / 300
  // * 25.4 = 0.51 mm.
  m[m_stroke_mm] = m[m_stroke_width] / dpi * 25.4;
  if (m[m_snr] < 3) result.problem = "its ink is no darker than the paper's noise";
  return result;
}

// ---------------------------------------------------------------- model

auto_setting defaults_setting() {
  // The values are those of the running program, and the flag makes setting_text write the word
  // "defaults" in their place. A model file with that word therefore follows the defaults of the
  // program that reads it.
  const parameters values = batch_default_parameters();
  auto_setting s;
  s.region = batch_default_region();
  s.region_pixels = values.region_size;
  s.sensitivity = values.sensitivity;
  s.q = values.q;
  s.p1 = values.p1;
  s.p2 = values.p2;
  s.defaults = true;
  return s;
}

namespace {

// The leaf a page reaches.
const auto_model::node& leaf_of(const auto_model& model, const page_measures& measures) {
  // Node 0 is the root, so the model needs at least one node; a measure below 0 marks a leaf. A
  // value equal to the threshold goes above. setting_at_depth and the split in grow use the same
  // comparison and must change with this one, or pages would reach other leaves than those they
  // were fitted for.
  int at = 0;
  while (model.nodes[at].measure >= 0)
    at = measures.values[model.nodes[at].measure] < model.nodes[at].threshold
             ? model.nodes[at].below
             : model.nodes[at].above;
  return model.nodes[at];
}

// Six significant digits: 0.123456789 is written as 0.123457. A model read back can thus differ
// from the fitted one in the digits beyond, which matters for a page right at a threshold.
std::string number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.6g", value);
  return text;
}

std::string setting_text(const auto_setting& s) {
  if (s.defaults) return "setting defaults";
  return "setting region_size " +
         (s.region.given() ? s.region.text : std::to_string(s.region_pixels)) + " sensitivity " +
         number(s.sensitivity) + " q " + number(s.q) + " p1 " + number(s.p1) + " p2 " +
         number(s.p2);
}

// The reader ignores the indent and goes by the order of lines alone: the test, the subtree below
// the threshold, "else", the subtree above it. Writing the two subtrees the other way round would
// swap the model's choices.
void write_node(const auto_model& model, int at, int depth, std::string& out) {
  const auto_model::node& n = model.nodes[at];
  const std::string indent(2 * depth, ' ');
  if (n.measure < 0) {
    out += indent + setting_text(n.setting) + (n.note.empty() ? "" : "  # " + n.note) + "\n";
    return;
  }
  out += indent + "if " + page_measures::names[n.measure] + " < " + number(n.threshold) + "\n";
  write_node(model, n.below, depth + 1, out);
  out += indent + "else\n";
  write_node(model, n.above, depth + 1, out);
}

// Version 1 has no ranges; 2 adds them; 3 is a linear model.
constexpr const char* model_tag = "tovri-auto-model";
// The place in this array is the version less one: the reader sets version to the index plus 1,
// and the writer picks 0, 1 or 2 by what the model holds.
constexpr const char* model_tags[] = {"tovri-auto-model 1", "tovri-auto-model 2",
                                      "tovri-auto-model 3"};

// Works down lines already stripped of comments and blanks. lines, notes and numbers run in
// parallel, and next is the first line not yet used. Methods that return a string return an empty
// one on success. Results are put into model as they are read, so after a failure it may be partly
// filled.
struct model_reader {
  std::vector<std::string> lines, notes;  // each line's words and the note after its "#"
  std::vector<std::size_t> numbers;       // of each line in the text
  std::size_t last_line = 0;              // the text's number of lines
  std::size_t next = 0;
  auto_model& model;

  std::string at_line(std::size_t i, const std::string& problem) const {
    return "line " + std::to_string(i < numbers.size() ? numbers[i] : last_line + 1) + ": " +
           problem;
  }

  static bool read_number(const std::string& text, double& value) {
    return read_real_strict(text, value) == strict_number::ok;
  }

  std::string read_setting(std::istringstream& words, auto_setting& s) {
    std::string key, value;
    // No parameter that a setting needs starts with "d", so one letter tells the two forms apart.
    // peek leaves it in the stream for whichever branch reads on.
    if (words >> std::ws && words.peek() == 'd') {
      std::string word, rest;
      if (words >> word && word == "defaults" && !(words >> rest)) {
        s = defaults_setting();
        return {};
      }
      return "expected \"defaults\" or region_size, sensitivity, q, p1 and p2";
    }
    int seen = 0;
    while (words >> key >> value) {
      const parameter_info* info = nullptr;
      for (const parameter_info& p : parameter_table)
        if (key == p.name) info = &p;
      // A parameter with an empty search text is refused just like a name that is not in the
      // table.
      if (!info || !*info->search) return "unknown parameter \"" + key + "\"";
      parameters read;
      if (key == "region_size") {
        // A length is tried first, then a plain number of pixels. The region is cleared in
        // between, so that given() does not claim a length for a setting in pixels.
        if (!read_length(value, s.region)) {
          s.region = {};
          if (const std::string problem = read_parameter_strict(*info, value, read);
              !problem.empty())
            return problem;
          s.region_pixels = read.region_size;
        }
      } else {
        if (const std::string problem = read_parameter_strict(*info, value, read); !problem.empty())
          return problem;
        (key == "sensitivity" ? s.sensitivity
         : key == "q"         ? s.q
         : key == "p1"        ? s.p1
                              : s.p2) = info->get(read);
      }
      ++seen;
    }
    if (!key.empty() && value.empty()) return "\"" + key + "\" has no value";
    return seen == 5 ? "" : "a setting needs region_size, sensitivity, q, p1 and p2";
  }

  // Reads the "range" lines at the next lines; false with `problem`.
  bool read_ranges(bool allowed, std::string& problem) {
    for (; next < lines.size() && lines[next].rfind("range ", 0) == 0; ++next) {
      if (!allowed) {
        problem = at_line(next, "a range needs \"" + std::string(model_tags[1]) + "\"");
        return false;
      }
      std::istringstream words(lines[next]);
      std::string word, name, low, high;
      auto_model::range r;
      // The extra read must fail, which refuses a line with a fifth word. Writing the comparison
      // as !(low <= high) turns down a NaN as well.
      if (!(words >> word >> name >> low >> high) || (words >> word) || !read_number(low, r.low) ||
          !read_number(high, r.high) || !(r.low <= r.high)) {
        problem = at_line(next, "expected \"range MEASURE LOW HIGH\", LOW at most HIGH");
        return false;
      }
      const auto found = std::find(page_measures::names.begin(), page_measures::names.end(), name);
      if (found == page_measures::names.end()) {
        problem = at_line(next, "unknown measure \"" + name + "\"");
        return false;
      }
      auto_model::range& slot = model.ranges[found - page_measures::names.begin()];
      if (slot.given) {
        problem = at_line(next, "a second range for \"" + name + "\"");
        return false;
      }
      r.given = true;
      slot = r;
    }
    return true;
  }

  // The word at the start of the next line, and that line's other words.
  bool next_is(const char* word, std::istringstream& words) {
    if (next >= lines.size()) return false;
    // str() does not reset the state left by the previous line, whose reading usually ran to its
    // end; without clear() the next extraction would fail. A line that starts with another word
    // stays unread, so callers can try one keyword after the other.
    words.clear();
    words.str(lines[next]);
    std::string first;
    if (!(words >> first) || first != word) return false;
    ++next;
    return true;
  }

  std::string read_feature(std::istringstream& words, auto_model::feature& f) {
    std::string name, kind, centre, scale, rest;
    // A scale of 0 is refused here because linear_features divides by it without a check.
    if (!(words >> name >> kind >> centre >> scale) || (words >> rest) ||
        (kind != "log" && kind != "plain") || !read_number(centre, f.centre) ||
        !read_number(scale, f.scale) || !(f.scale > 0))
      return "expected \"feature MEASURE log|plain CENTRE SCALE\", SCALE above 0";
    const auto found = std::find(page_measures::names.begin(), page_measures::names.end(), name);
    if (found == page_measures::names.end()) return "unknown measure \"" + name + "\"";
    f.measure = static_cast<int>(found - page_measures::names.begin());
    f.log = kind == "log";
    return {};
  }

  std::string read_candidate(std::istringstream& words, std::size_t features,
                             auto_model::candidate& c) {
    std::string word;
    double w = 0;
    // Weights run up to the word "setting", the intercept first: with two features a line reads
    // "candidate 0.5 1.2 -0.3 setting ...". Their number is checked against the features already
    // read, so feature lines must come first; choose later indexes the weights by feature without
    // a check.
    while (words >> word && word != "setting") {
      if (!read_number(word, w)) return "\"" + word + "\" is not a weight";
      c.weights.push_back(w);
    }
    if (c.weights.size() != features + 1)
      return "a candidate needs " + std::to_string(features + 1) +
             " weights (the intercept and one a feature), then \"setting\"";
    if (word != "setting") return "a candidate's weights are followed by \"setting\"";
    return read_setting(words, c.setting);
  }

  // Reads a linear model from the next line on; false with `problem`.
  bool read_linear(std::string& problem) {
    // Filled apart and moved into the model once the last line is read, so that a failure leaves
    // model.linear unset.
    auto_model::linear_part linear;
    std::istringstream words;
    std::string word, value, rest;
    if (!next_is("linear", words) || !(words >> word >> value) || word != "margin" ||
        !read_number(value, linear.margin) || (words >> rest)) {
      problem = at_line(next, "expected \"linear margin NUMBER\"");
      return false;
    }
    const auto fail = [&](const std::string& wrong) {
      problem = at_line(next - 1, wrong);
      return false;
    };
    while (next_is("feature", words)) {
      linear.features.emplace_back();
      if (const std::string wrong = read_feature(words, linear.features.back()); !wrong.empty())
        return fail(wrong);
    }
    while (next_is("candidate", words)) {
      linear.candidates.emplace_back();
      // next_is has already stepped past the matching line, hence next - 1, here and in fail.
      linear.candidates.back().note = notes[next - 1];
      if (const std::string wrong =
              read_candidate(words, linear.features.size(), linear.candidates.back());
          !wrong.empty())
        return fail(wrong);
    }
    if (!next_is("otherwise", words) || !(words >> word) || word != "setting") {
      problem = at_line(next, "expected \"otherwise setting ...\"");
      return false;
    }
    if (const std::string wrong = read_setting(words, linear.fallback); !wrong.empty())
      return fail(wrong);
    model.linear = std::move(linear);
    return true;
  }

  // Reads the node starting at the next line; its index, or -1 with `problem`.
  int read_node(std::string& problem, int depth) {
    if (next >= lines.size()) {
      problem = at_line(next, "the tree ends early");
      return -1;
    }
    // The reader calls itself once a level, so the limit keeps a deeply nested text from using up
    // the stack. The root is at depth 0.
    if (depth > 32) {
      problem = at_line(next, "the tree is too deep");
      return -1;
    }
    const std::size_t here = next++;
    std::istringstream words(lines[here]);
    std::string word;
    words >> word;
    // The node takes its place before its children do, which makes the root node 0. It is
    // addressed by index from here on: the recursive calls append to nodes, and a reference could
    // dangle once the vector moves.
    const int index = static_cast<int>(model.nodes.size());
    model.nodes.emplace_back();
    if (word == "setting") {
      auto_setting setting;
      if (const std::string wrong = read_setting(words, setting); !wrong.empty()) {
        problem = at_line(here, wrong);
        return -1;
      }
      model.nodes[index].setting = setting;
      model.nodes[index].note = notes[here];
      return index;
    }
    std::string name, less, threshold;
    double value = 0;
    if (word != "if" || !(words >> name >> less >> threshold) || less != "<" ||
        !read_number(threshold, value) || (words >> word)) {
      problem = at_line(here, "expected \"if MEASURE < NUMBER\" or \"setting ...\"");
      return -1;
    }
    const auto found = std::find(page_measures::names.begin(), page_measures::names.end(), name);
    if (found == page_measures::names.end()) {
      problem = at_line(here, "unknown measure \"" + name + "\"");
      return -1;
    }
    model.nodes[index].measure = static_cast<int>(found - page_measures::names.begin());
    model.nodes[index].threshold = value;
    const int below = read_node(problem, depth + 1);
    if (below < 0) return -1;
    // The whole stripped line is compared, so "else" must stand alone; an "else if" on one line is
    // refused.
    if (next >= lines.size() || lines[next] != "else") {
      problem = at_line(next, "expected \"else\"");
      return -1;
    }
    ++next;
    const int above = read_node(problem, depth + 1);
    if (above < 0) return -1;
    model.nodes[index].below = below;
    model.nodes[index].above = above;
    return index;
  }
};

std::string trimmed(const std::string& text) {
  // A carriage return counts as blank, so files with Windows line ends read the same.
  const std::size_t first = text.find_first_not_of(" \t\r");
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

}  // namespace

std::vector<double> linear_features(const auto_model::linear_part& linear,
                                    const page_measures& measures) {
  // Also used by the linear fit, which keeps the fitted weights and their later use on the same
  // scale. The floor of 0.001 keeps the logarithm finite for a measure of 0. For 300 dpi with
  // centre 5.5 and scale 0.2, ln 300 = 5.70 gives about 1.02.
  std::vector<double> z;
  for (const auto_model::feature& f : linear.features) {
    const double value = measures.values[f.measure];
    z.push_back(((f.log ? std::log(std::max(value, 1e-3)) : value) - f.centre) / f.scale);
  }
  return z;
}

const auto_setting& auto_model::choose(const page_measures& measures) const {
  if (!linear) return leaf_of(*this, measures).setting;
  const std::vector<double> z = linear_features(*linear, measures);
  const auto_setting* chosen = &linear->fallback;
  // Starting from the margin lets one comparison do two jobs: a candidate must beat the margin and
  // the candidates before it. With a margin of 1 and gains of 0.8, 1.6 and 1.6 the second is
  // chosen; a gain of exactly 1 keeps the fallback. The reference returned points into the model
  // and lives no longer than it.
  double best = linear->margin;
  for (const candidate& c : linear->candidates) {
    double gain = c.weights[0];
    for (std::size_t f = 0; f < z.size(); ++f) gain += c.weights[f + 1] * z[f];
    if (gain > best) best = gain, chosen = &c.setting;
  }
  return *chosen;
}

std::string auto_model::outside(const page_measures& measures) const {
  for (std::size_t m = 0; m < page_measures::count; ++m) {
    const range& r = ranges[m];
    const double value = measures.values[m];
    // The negated test makes a NaN count as outside. Measures without a given range are passed
    // over, and the first one outside ends the search.
    if (r.given && !(value >= r.low && value <= r.high)) {
      char text[160];
      std::snprintf(text, sizeof text, "its %s %.4g is outside the training pages' %.4g to %.4g",
                    page_measures::names[m], value, r.low, r.high);
      return text;
    }
  }
  return {};
}

std::string write_auto_model(const auto_model& model) {
  std::string out;
  for (const std::string& comment : model.comments)
    out += comment.empty() ? "#\n" : "# " + comment + "\n";
  // Collected before the tag is written, because a tree with ranges needs the version 2 tag: under
  // version 1 the reader refuses range lines.
  std::string ranges;
  for (std::size_t m = 0; m < page_measures::count; ++m)
    if (model.ranges[m].given)
      ranges += std::string("range ") + page_measures::names[m] + " " +
                number(model.ranges[m].low) + " " + number(model.ranges[m].high) + "\n";
  if (!model.linear) {
    out += std::string(model_tags[ranges.empty() ? 0 : 1]) + "\n" + ranges;
    write_node(model, 0, 0, out);
    return out;
  }
  const auto_model::linear_part& linear = *model.linear;
  out +=
      std::string(model_tags[2]) + "\n" + ranges + "linear margin " + number(linear.margin) + "\n";
  for (const auto_model::feature& f : linear.features)
    out += std::string("feature ") + page_measures::names[f.measure] +
           (f.log ? " log " : " plain ") + number(f.centre) + " " + number(f.scale) + "\n";
  for (const auto_model::candidate& c : linear.candidates) {
    out += "candidate";
    for (const double w : c.weights) out += " " + number(w);
    out += " " + setting_text(c.setting) + (c.note.empty() ? "" : "  # " + c.note) + "\n";
  }
  out += "otherwise " + setting_text(linear.fallback) + "\n";
  return out;
}

std::string read_auto_model(const std::string& text, auto_model& model) {
  // An empty return means success. The model is cleared first, so nothing of its former content
  // survives, even when the text turns out to be wrong.
  model = {};
  model_reader reader{{}, {}, {}, 0, 0, model};
  std::istringstream in(text);
  std::string line;
  bool tagged = false;
  int version = 0;
  for (std::size_t number = 1; std::getline(in, line); ++number) {
    reader.last_line = number;
    const std::string whole = trimmed(line);
    if (whole.rfind('#', 0) == 0) {
      // Comment lines are kept only up to the tag, which is why write_auto_model puts them first.
      // Later ones are dropped, but a note after "#" on a line of the model is kept with that
      // line.
      if (!tagged) model.comments.push_back(trimmed(whole.substr(1)));
      continue;
    }
    const std::string content = trimmed(line.substr(0, line.find('#')));
    if (content.empty()) continue;
    if (!tagged) {
      for (int v = 0; v < 3; ++v)
        if (content == model_tags[v]) version = v + 1;
      if (!version)
        return "line " + std::to_string(number) + ": expected \"" + model_tags[0] + "\", \"" +
               model_tags[1] + "\" or \"" + model_tags[2] + "\"";
      tagged = true;
      continue;
    }
    const std::size_t hash = line.find('#');
    reader.lines.push_back(content);
    reader.notes.push_back(hash == std::string::npos ? "" : trimmed(line.substr(hash + 1)));
    reader.numbers.push_back(number);
  }
  if (!tagged) return "not a model: no \"" + std::string(model_tag) + "\" line";
  std::string problem;
  // Ranges stand between the tag and the body and must be read first; the body reader would not
  // know their lines.
  if (!reader.read_ranges(version >= 2, problem) ||
      (version == 3 ? !reader.read_linear(problem) : reader.read_node(problem, 0) < 0))
    return problem;
  if (reader.next < reader.lines.size())
    return reader.at_line(reader.next, "text after the end of the tree");
  return {};
}

const auto_model& default_auto_model() {
  // Parsed on the first call; C++ makes other threads wait for it, so pages in parallel can share
  // the result. The included text must be string literals, as it stands in an initializer. A text
  // that does not parse throws at that first use, not at start-up.
  static const auto_model model = [] {
    static const char text[] =
#include "auto_model.inc"
        ;
    auto_model read;
    if (const std::string problem = read_auto_model(text, read); !problem.empty())
      throw std::logic_error("the built-in model: " + problem);
    return read;
  }();
  return model;
}

// ---------------------------------------------------------------- fit

namespace {

// Holds references, so measures, scores and grid must outlive it. The score of page p at setting g
// is fm[p * grid.size() + g], and a fallback below 0 means that there is none.
struct tree_fitter {
  const std::vector<page_measures>& measures;
  const std::vector<float>& fm;
  const std::vector<auto_setting>& grid;
  std::size_t max_depth, min_leaf;
  int fallback;
  double margin;

  std::vector<double> sums_of(const std::vector<std::size_t>& pages) const {
    const std::size_t settings = grid.size();
    std::vector<double> sums(settings, 0);
    for (const std::size_t p : pages)
      for (std::size_t g = 0; g < settings; ++g) sums[g] += fm[p * settings + g];
    return sums;
  }

  // Grows the node over `pages` into `model`, greedily: the split of the most
  // FM over its two sides, each at its own best setting. Every node, inner
  // ones too, keeps the best setting of its pages, so that the tree cut at
  // any depth is the tree that depth would have grown. Returns its index.
  int grow(const std::vector<std::size_t>& pages, std::size_t depth, auto_model& model) const {
    const std::size_t settings = grid.size();
    const std::vector<double> total = sums_of(pages);
    // Among equal totals the lowest grid index wins. With 20 pages and a margin of 1, the best
    // total must then pass the fallback's by more than 20 to be kept.
    std::size_t best = std::max_element(total.begin(), total.end()) - total.begin();
    // Where the gain over the fallback is small, it is as likely the training
    // pages' quirk as the page kind's: keep the fallback.
    if (fallback >= 0 && total[best] - total[fallback] <= margin * pages.size())
      best = static_cast<std::size_t>(fallback);
    const int index = static_cast<int>(model.nodes.size());
    model.nodes.emplace_back();
    model.nodes[index].setting = grid[best];
    model.nodes[index].setting_index = static_cast<int>(best);
    char note[96];
    std::snprintf(note, sizeof note, "%zu training pages, mean FM %.2f", pages.size(),
                  total[best] / pages.size());
    model.nodes[index].note = note;
    int split_measure = -1;
    // A split must beat the best total without one, even where the node keeps the fallback. Say
    // settings A and B score 90, 90, 80, 80 and 80, 80, 90, 90 on four pages: either totals 340,
    // but A for the first two and B for the others gives 360. The tiny addition keeps rounding
    // noise from passing for a gain.
    double split_at = 0,
           split_value = *std::max_element(total.begin(), total.end()) + 1e-9 * pages.size();
    if (depth < max_depth && pages.size() >= 2 * min_leaf) {
      std::vector<std::size_t> order = pages;
      std::vector<double> left(settings);
      for (std::size_t f = 0; f < page_measures::count; ++f) {
        std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
          return measures[a].values[f] < measures[b].values[f];
        });
        std::fill(left.begin(), left.end(), 0);
        // One pass over the sorted pages tries all cuts of a measure: left grows by a page at a
        // time, and the other side is total less left, so no sum is taken anew.
        for (std::size_t i = 0; i + 1 < order.size(); ++i) {
          const float* row = &fm[order[i] * settings];
          for (std::size_t g = 0; g < settings; ++g) left[g] += row[g];
          const double here = measures[order[i]].values[f],
                       there = measures[order[i + 1]].values[f];
          // Pages of equal value cannot be parted by a threshold, so a cut between them is
          // skipped, as is one that leaves fewer than min_leaf pages on a side.
          if (i + 1 < min_leaf || order.size() - i - 1 < min_leaf || !(here < there)) continue;
          double below = -1, above = -1;
          for (std::size_t g = 0; g < settings; ++g) {
            below = std::max(below, left[g]);
            above = std::max(above, total[g] - left[g]);
          }
          if (below + above > split_value) {
            split_value = below + above;
            split_measure = static_cast<int>(f);
            // Halfway between the neighbours: pages at 200 and 300 dpi are parted at 250.
            split_at = (here + there) / 2;
          }
        }
      }
    }
    if (split_measure < 0) return index;
    std::vector<std::size_t> below, above;
    for (const std::size_t p : pages)
      (measures[p].values[split_measure] < split_at ? below : above).push_back(p);
    const int b = grow(below, depth + 1, model);
    const int a = grow(above, depth + 1, model);
    // Set after both subtrees are grown, through the index, since growing them may have moved the
    // nodes. The setting stored earlier stays, for setting_at_depth to use when it stops here.
    model.nodes[index].measure = split_measure;
    model.nodes[index].threshold = split_at;
    model.nodes[index].below = b;
    model.nodes[index].above = a;
    return index;
  }
};

// Each measure's 1st to 99th percentile over `pages`: the span that a few odd
// training pages do not stretch.
std::array<auto_model::range, page_measures::count> ranges_of(
    const std::vector<page_measures>& measures, const std::vector<std::size_t>& pages) {
  // With 101 pages the places 1 and 99 of 0 to 100 are taken, which leaves out one page at either
  // end. With 100 pages or fewer the rounding reaches the first and last page, and the range is
  // their full span.
  std::array<auto_model::range, page_measures::count> ranges{};
  if (pages.empty()) return ranges;
  std::vector<double> values(pages.size());
  const double last = static_cast<double>(pages.size() - 1);
  for (std::size_t m = 0; m < page_measures::count; ++m) {
    for (std::size_t i = 0; i < pages.size(); ++i) values[i] = measures[pages[i]].values[m];
    std::sort(values.begin(), values.end());
    ranges[m] = {true, values[static_cast<std::size_t>(std::floor(0.01 * last))],
                 values[static_cast<std::size_t>(std::ceil(0.99 * last))]};
  }
  return ranges;
}

// The grid setting a page gets from `model` cut at `depth`.
int setting_at_depth(const auto_model& model, const page_measures& measures, std::size_t depth) {
  // Depth 0 gives the root's setting, whatever the page. Stopping at an inner node works because
  // grow gives those a setting_index too.
  int at = 0;
  for (std::size_t d = 0; d < depth && model.nodes[at].measure >= 0; ++d)
    at = measures.values[model.nodes[at].measure] < model.nodes[at].threshold
             ? model.nodes[at].below
             : model.nodes[at].above;
  return model.nodes[at].setting_index;
}

}  // namespace

fit_result fit_auto_model(const std::vector<page_measures>& measures, const std::vector<float>& fm,
                          const std::vector<auto_setting>& grid, std::size_t max_depth,
                          std::size_t min_leaf, std::size_t folds, int threads, int fallback,
                          double margin) {
  const std::size_t pages = measures.size(), settings = grid.size();
  fit_result result;
  result.held_out.assign(max_depth + 1, 0);
  // At least one page is required. As many folds as pages is leave-one-out; a single fold tests no
  // page, and the held-out figures stay 0.
  folds = std::clamp<std::size_t>(folds, 1, pages);
  // Each fold grows one tree of the largest depth on the other pages and
  // scores its pages with it cut at every depth.
  std::vector<double> held(pages * (max_depth + 1), 0);
  // Page p is tested in fold p % folds alone, so threads write to separate places of held and need
  // no lock. With 12 pages and 10 folds, fold 1 tests pages 1 and 11.
  run_parallel(folds, threads, [&](std::size_t fold) {
    std::vector<std::size_t> train, test;
    for (std::size_t p = 0; p < pages; ++p)
      (folds > 1 && p % folds == fold ? test : train).push_back(p);
    const tree_fitter fitter{measures, fm, grid, max_depth, min_leaf, fallback, margin};
    auto_model model;
    fitter.grow(train, 0, model);
    model.ranges = ranges_of(measures, train);
    for (const std::size_t p : test) {
      // Scored as the model would be used: a page outside the ranges of this fold's training pages
      // gets the fallback, at whatever depth.
      const bool fits = fallback < 0 || model.outside(measures[p]).empty();
      for (std::size_t d = 0; d <= max_depth; ++d)
        held[p * (max_depth + 1) + d] =
            fm[p * settings + (fits ? setting_at_depth(model, measures[p], d) : fallback)];
    }
  });
  for (std::size_t d = 0; d <= max_depth; ++d) {
    double sum = 0;
    for (std::size_t p = 0; p < pages; ++p) sum += held[p * (max_depth + 1) + d];
    // Compared with the depth kept so far, not with the one before. For 85.00, 85.04 and 85.07,
    // depth 1 gains too little over depth 0, but depth 2 gains 0.07 over it and is kept.
    result.held_out[d] = sum / pages;
    // A deeper tree must earn its place.
    if (result.held_out[d] > result.held_out[result.depth] + 0.05) result.depth = d;
  }
  const tree_fitter fitter{measures, fm, grid, result.depth, min_leaf, fallback, margin};
  std::vector<std::size_t> all(pages);
  std::iota(all.begin(), all.end(), 0);
  // The model returned is grown on all pages; the held-out figures belong to the folds' trees and
  // estimate how this one does on new pages.
  fitter.grow(all, 0, result.model);
  result.model.ranges = ranges_of(measures, all);
  double training = 0, best = 0;
  for (std::size_t p = 0; p < pages; ++p) {
    // Each page at its own best setting: a ceiling that no choice from this grid can pass, to
    // compare the training figure with.
    best += *std::max_element(&fm[p * settings], &fm[p * settings] + settings);
    const bool fits = fallback < 0 || result.model.outside(measures[p]).empty();
    training += fm[p * settings +
                   (fits ? setting_at_depth(result.model, measures[p], result.depth) : fallback)];
  }
  result.training_fm = training / pages;
  result.best_fm = best / pages;
  return result;
}

std::string read_auto_model_file(const std::string& path, auto_model& model) {
  // O_NONBLOCK keeps open from waiting for a writer when the path is a pipe, so that the checks
  // below get to name it.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::strerror(errno);
  // Judged by what was opened, not by the name, which may change meanwhile.
  struct stat info;
  std::string problem;
  if (fstat(fd, &info) != 0)
    problem = std::strerror(errno);
  else if (S_ISDIR(info.st_mode))
    problem = "is a directory, not a model file";
  else if (!S_ISREG(info.st_mode))
    problem = S_ISCHR(info.st_mode)    ? "is a character device, not a model file"
              : S_ISBLK(info.st_mode)  ? "is a block device, not a model file"
              : S_ISFIFO(info.st_mode) ? "is a pipe, not a model file"
                                       : "is not a regular file";
  else if (static_cast<std::uint64_t>(info.st_size) > max_model_bytes)
    problem = "is " + std::to_string(info.st_size) + " bytes, more than a model's limit of " +
              std::to_string(max_model_bytes >> 20) + " MiB";
  std::string text;
  // Read to its end, and never past the limit should it grow meanwhile.
  char buffer[1 << 14];
  while (problem.empty()) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    // A signal that interrupts the read is no failure; the same read is tried again. Other errors
    // end the loop with their text.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) problem = std::strerror(errno);
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    if (text.size() > max_model_bytes)
      problem = "is more than a model's limit of " + std::to_string(max_model_bytes >> 20) + " MiB";
  }
  // Reached by every path once the file is open, as the failures above set problem and do not
  // return. The model is left untouched unless the text was read whole.
  close(fd);
  return problem.empty() ? read_auto_model(text, model) : problem;
}

// ---------------------------------------------------------------- linear fit

namespace {

// The measures that span several factors of ten enter a linear model as logs.
constexpr std::array<bool, page_measures::count> logged = {true, true,  true,  true,  true,
                                                           true, false, false, false, false};

// Each feature's mean and spread over `pages`.
std::vector<auto_model::feature> features_of(const std::vector<page_measures>& measures,
                                             const std::vector<std::size_t>& pages) {
  std::vector<auto_model::feature> features;
  for (std::size_t m = 0; m < page_measures::count; ++m) {
    auto_model::feature f{static_cast<int>(m), logged[m], 0, 1};
    // With centre 0 and scale 1 linear_features returns the bare value or its log, so centre and
    // spread are taken on exactly what the model later standardizes.
    auto_model::linear_part one{{f}, {}, 0, {}};
    double sum = 0, squares = 0;
    for (const std::size_t p : pages) {
      const double v = linear_features(one, measures[p])[0];
      sum += v, squares += v * v;
    }
    f.centre = sum / pages.size();
    const double spread = std::sqrt(std::max(0.0, squares / pages.size() - f.centre * f.centre));
    // A measure that is the same on all pages has no spread; a scale of 1 then makes it about 0
    // for them without a division by 0.
    f.scale = spread > 1e-9 ? spread : 1;
    features.push_back(f);
  }
  return features;
}

// Solves m x = r for every column of r (m n x n, r n x columns, row-major)
// by elimination with partial pivoting; m is a regularized normal matrix, so
// it is well conditioned.
std::vector<double> solve(std::vector<double> m, std::vector<double> r, std::size_t n,
                          std::size_t columns) {
  // Both arrays are taken by value and used up as working space. For the rows 2 1 and 1 3 with
  // right sides 5 and 10, the factor 0.5 turns the second row into 2.5 and 7.5; going back up
  // gives 3, then (5 - 3) / 2 = 1.
  for (std::size_t k = 0; k < n; ++k) {
    std::size_t pivot = k;
    for (std::size_t i = k + 1; i < n; ++i)
      if (std::abs(m[i * n + k]) > std::abs(m[pivot * n + k])) pivot = i;
    for (std::size_t j = 0; j < n; ++j) std::swap(m[k * n + j], m[pivot * n + j]);
    for (std::size_t j = 0; j < columns; ++j) std::swap(r[k * columns + j], r[pivot * columns + j]);
    for (std::size_t i = k + 1; i < n; ++i) {
      const double f = m[i * n + k] / m[k * n + k];
      for (std::size_t j = k; j < n; ++j) m[i * n + j] -= f * m[k * n + j];
      for (std::size_t j = 0; j < columns; ++j) r[i * columns + j] -= f * r[k * columns + j];
    }
  }
  // Rows below k already hold their solutions when row k is solved, so the order must be from the
  // last row up. The decrement inside the test lets an unsigned k run down to 0 without wrapping.
  for (std::size_t k = n; k-- > 0;)
    for (std::size_t j = 0; j < columns; ++j) {
      double v = r[k * columns + j];
      for (std::size_t i = k + 1; i < n; ++i) v -= m[k * n + i] * r[i * columns + j];
      r[k * columns + j] = v / m[k * n + k];
    }
  return r;
}

// A linear model fitted on `pages`, and the grid point of each candidate.
struct linear_fit {
  auto_model model;
  // In step with the candidates: points[c] is the grid index of candidates[c].
  std::vector<int> points;

  // The grid point the model gives a page.
  int point_of(const page_measures& measures, int fallback) const {
    // Must decide as auto_model::choose does, margin and ties included, or the figures would
    // describe another model than the one written. It returns an index so that the score can be
    // read straight from fm.
    const std::vector<double> z = linear_features(*model.linear, measures);
    int chosen = fallback;
    double best = model.linear->margin;
    for (std::size_t c = 0; c < points.size(); ++c) {
      const std::vector<double>& w = model.linear->candidates[c].weights;
      double gain = w[0];
      for (std::size_t f = 0; f < z.size(); ++f) gain += w[f + 1] * z[f];
      if (gain > best) best = gain, chosen = points[c];
    }
    return chosen;
  }
};

linear_fit fit_linear(const std::vector<page_measures>& measures, const std::vector<float>& fm,
                      const std::vector<auto_setting>& grid, const std::vector<std::size_t>& pages,
                      int fallback, double margin, double ridge) {
  // One more unknown than measures, for the intercept in place 0. fallback must be a real grid
  // index here, as gains are taken over it; run_fit_auto refuses a grid without the defaults for
  // this reason.
  const std::size_t settings = grid.size(), n = page_measures::count + 1;
  linear_fit fit;
  fit.model.linear = auto_model::linear_part{
      features_of(measures, pages), {}, margin, grid[static_cast<std::size_t>(fallback)]};
  auto_model::linear_part& linear = *fit.model.linear;
  std::vector<double> normal(n * n, 0), right(n * settings, 0), a(n);
  for (const std::size_t p : pages) {
    const std::vector<double> z = linear_features(linear, measures[p]);
    a[0] = 1;
    std::copy(z.begin(), z.end(), a.begin() + 1);
    const float* row = &fm[p * settings];
    // Sums up the normal equations. The left side depends on the pages' measures alone, so one
    // matrix serves all settings, with a right-hand column of gains for each. The fallback's own
    // column is 0, and so are its weights.
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t j = 0; j < n; ++j) normal[i * n + j] += a[i] * a[j];
      for (std::size_t g = 0; g < settings; ++g)
        right[i * settings + g] += a[i] * (row[g] - row[fallback]);
    }
  }
  // Needed for more than smoothing: as logs, snr is contrast less noise and the width in mm is the
  // width in pixels less dpi, up to a constant, so the columns depend on each other and the bare
  // matrix would be singular. The intercept is left free so that the average gain is not pulled
  // towards 0.
  for (std::size_t i = 1; i < n; ++i) normal[i * n + i] += ridge;  // not the intercept
  const std::vector<double> weights = solve(normal, right, n, settings);
  // The candidates: the settings some training page would take.
  std::vector<std::size_t> taken(settings, 0);
  for (const std::size_t p : pages) {
    const std::vector<double> z = linear_features(linear, measures[p]);
    std::size_t best = 0;
    double gain = -std::numeric_limits<double>::infinity();
    for (std::size_t g = 0; g < settings; ++g) {
      double v = weights[g];
      for (std::size_t f = 0; f < z.size(); ++f) v += weights[(f + 1) * settings + g] * z[f];
      if (v > gain) gain = v, best = g;
    }
    // Settings that win no training page by more than the margin are dropped, which shortens the
    // model without changing its choice on those pages. Should none remain, the model gives the
    // fallback throughout.
    if (gain > margin) ++taken[best];
  }
  for (std::size_t g = 0; g < settings; ++g) {
    if (!taken[g]) continue;
    auto_model::candidate c{
        grid[g], {}, "chosen for " + std::to_string(taken[g]) + " training pages"};
    for (std::size_t i = 0; i < n; ++i) c.weights.push_back(weights[i * settings + g]);
    // c is moved from here, so its weights must be complete. Going through the grid in order makes
    // ties fall the same way as in the search above.
    linear.candidates.push_back(std::move(c));
    fit.points.push_back(static_cast<int>(g));
  }
  fit.model.ranges = ranges_of(measures, pages);
  return fit;
}

}  // namespace

fit_result fit_linear_model(const std::vector<page_measures>& measures,
                            const std::vector<float>& fm, const std::vector<auto_setting>& grid,
                            int fallback, double margin, double ridge, std::size_t folds,
                            int threads) {
  const std::size_t pages = measures.size(), settings = grid.size();
  folds = std::clamp<std::size_t>(folds, 1, pages);
  std::vector<double> held(pages, 0);
  run_parallel(folds, threads, [&](std::size_t fold) {
    std::vector<std::size_t> train, test;
    for (std::size_t p = 0; p < pages; ++p)
      (folds > 1 && p % folds == fold ? test : train).push_back(p);
    const linear_fit fit = fit_linear(measures, fm, grid, train, fallback, margin, ridge);
    for (const std::size_t p : test) {
      // The ranges are those of the fold's training pages, so an unusual page is scored at the
      // fallback even if the weights would promise it a large gain.
      const bool fits = fit.model.outside(measures[p]).empty();
      held[p] = fm[p * settings + (fits ? fit.point_of(measures[p], fallback) : fallback)];
    }
  });
  fit_result result;
  // A single entry, as there is no depth to choose from; held_out_text reads it at index 0.
  result.held_out = {std::accumulate(held.begin(), held.end(), 0.0) / pages};
  std::vector<std::size_t> all(pages);
  std::iota(all.begin(), all.end(), 0);
  // Fitted again on all pages. The whole linear_fit is kept until the end, since point_of needs
  // the grid points that the model itself does not hold.
  const linear_fit fit = fit_linear(measures, fm, grid, all, fallback, margin, ridge);
  result.model = fit.model;
  double training = 0, best = 0;
  for (std::size_t p = 0; p < pages; ++p) {
    best += *std::max_element(&fm[p * settings], &fm[p * settings] + settings);
    const bool fits = fit.model.outside(measures[p]).empty();
    training += fm[p * settings + (fits ? fit.point_of(measures[p], fallback) : fallback)];
  }
  result.training_fm = training / pages;
  result.best_fm = best / pages;
  return result;
}
