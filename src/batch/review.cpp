/*
 * Makes the images and card data of a run's review and decides which pages are shown first.
 * check_review_folder creates the thumbs folder that make_review_images writes into while a page's
 * bitmaps are in memory; review_entry_of then turns the page's result into a card. review_order
 * and review_sample work on the finished cards and return indices into them, leaving the cards
 * where they are. File names come from a hash of path and page, which is how a later run finds the
 * thumbnails of a page it skips.
 */
#include "review.h"

#include "atomic_file.h"
#include "inputs.h"
#include "messages.h"
#include "outputs.h"
#include "page_job.h"
#include "records.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <system_error>

namespace fs = std::filesystem;

namespace {

// FNV-1a, 64 bits: stable across builds and machines, which names and the
// sample rely on.
std::uint64_t fnv1a(const std::string& bytes, std::uint64_t hash = 14695981039346656037ull) {
  for (const char c : bytes) {
    // The cast keeps bytes above 127 from being sign-extended, which would make the hash depend on
    // whether char is signed.
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ull;
  }
  return hash;
}

// The NUL cannot occur in a path, so page 12 of "a" and page 2 of "a1" get different keys.
std::string page_key(const page_ref& page) {
  return page.path + '\0' + std::to_string(page.page);
}

std::string hex(std::uint64_t value) {
  // Sixteen digits, zero-padded to a fixed length, and the terminator.
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
  return text;
}

// ---- Thumbnails ----

constexpr unsigned thumb_side = 78;      // each half of the thumbnail, at most
constexpr unsigned thumb_height = 240;   // a very long page's, at most
constexpr unsigned crop_width = 160, crop_height = 120;
constexpr unsigned gap = 4;              // between page and result, mid grey
// Must stay a multiple of 8: page_pass counts ink by whole bytes and finds the cell by dividing
// the byte index by grid_cell / 8.
constexpr unsigned grid_cell = 40;       // of the ink counts the crop is found by; whole bytes

// An 8-bit image with a linear grey palette, filled with 128. Callers paint the two halves and
// leave the columns between them, so the fill is what shows as the gap. Null when the allocation
// fails.
image_ptr grey_image(unsigned width, unsigned height) {
  image_ptr image(FreeImage_Allocate(static_cast<int>(width), static_cast<int>(height), 8));
  if (!image) return image;
  RGBQUAD* palette = FreeImage_GetPalette(image.get());
  for (int i = 0; i < 256; ++i)
    palette[i].rgbRed = palette[i].rgbGreen = palette[i].rgbBlue = static_cast<BYTE>(i);
  for (unsigned y = 0; y < height; ++y) std::fill_n(FreeImage_GetScanLine(image.get(), y), width, 128);
  return image;
}

// Sixteen grey levels: enough to judge a page by, and a third of the PNG.
BYTE level(unsigned grey) { return static_cast<BYTE>((grey + 8) / 17 * 17); }

// Pixels are packed from the high bit down and a clear bit is ink: x = 10 tests mask 0x20 of byte
// 1.
bool ink_at(const BYTE* line, unsigned x) { return !(line[x >> 3] & (0x80 >> (x & 7))); }

// One pass over the page: box-filtered halves of the thumbnail, the ink
// counted in a coarse grid (for the crop) and in all.
struct page_pass {
  // Page size, thumbnail half size (tw, th) and ink grid size (gw, gh), in that order. The sums
  // and `count` have one element per thumbnail pixel, `grid` one per cell, all row by row.
  unsigned width, height, tw, th, gw, gh;
  std::vector<std::uint32_t> page_sum, result_sum, count, grid;
  std::uint64_t ink = 0;

  // Needs a grey page and a 1-bit result of equal size, which make_review_images checks first. A
  // 2480 x 3508 page gets scale 78/2480, a 78 x 110 half, a 62 x 88 grid and a step of 3.
  page_pass(FIBITMAP* grey, FIBITMAP* result)
      : width(FreeImage_GetWidth(grey)), height(FreeImage_GetHeight(grey)) {
    const double scale = std::min({1.0, double(thumb_side) / width, double(thumb_height) / height});
    tw = std::max(1u, static_cast<unsigned>(std::lround(width * scale)));
    th = std::max(1u, static_cast<unsigned>(std::lround(height * scale)));
    // Rounded up, so a partial cell at the edge still has a counter.
    gw = (width + grid_cell - 1) / grid_cell;
    gh = (height + grid_cell - 1) / grid_cell;
    page_sum.assign(std::size_t(tw) * th, 0);
    result_sum.assign(page_sum.size(), 0);
    count.assign(page_sum.size(), 0);
    grid.assign(std::size_t(gw) * gh, 0);
    // A thumbnail's pixel averages a box of 1/scale pixels a side; every
    // step-th line and column of it, some 8 x 8 samples, judge it as well
    // at a fraction of the cost.
    const unsigned step = std::max(1u, static_cast<unsigned>(1 / scale / 8));
    std::vector<unsigned> column;
    // The thumbnail column of each sampled x, worked out once and not again for every row.
    for (unsigned x = 0; x < width; x += step) column.push_back(unsigned(std::uint64_t(x) * tw / width));
    const unsigned bytes = (width + 7) / 8;
    // Width 2483 takes 311 bytes with 5 bits of padding, so the mask is 0xE0. Without it, clear
    // padding bits would be counted as ink.
    const BYTE last_mask = static_cast<BYTE>(0xFF << (bytes * 8 - width));  // the bits of pixels
    for (unsigned y = 0; y < height; ++y) {
      const BYTE* r = FreeImage_GetScanLine(result, static_cast<int>(y));
      // The ink counted a byte at a time; a cell is 5 bytes across.
      std::uint32_t* cells = &grid[std::size_t(y / grid_cell) * gw];
      for (unsigned b = 0; b < bytes; ++b) {
        const BYTE inked = static_cast<BYTE>(~r[b] & (b + 1 == bytes ? last_mask : 0xFF));
        cells[b / (grid_cell / 8)] += static_cast<std::uint32_t>(__builtin_popcount(inked));
      }
      // Ink is counted on every line, so the ink share is exact; only the thumbnail sums are
      // sampled.
      if (y % step) continue;
      const BYTE* g = FreeImage_GetScanLine(grey, static_cast<int>(y));
      const std::size_t row = std::size_t(std::uint64_t(y) * th / height) * tw;
      for (unsigned x = 0, i = 0; x < width; x += step, ++i) {
        page_sum[row + column[i]] += g[x];
        result_sum[row + column[i]] += ink_at(r, x) ? 0 : 255;
        ++count[row + column[i]];
      }
    }
    for (const std::uint32_t c : grid) ink += c;
  }

  image_ptr thumbnail() const {
    image_ptr image = grey_image(2 * tw + gap, th);
    if (!image) return image;
    for (unsigned y = 0; y < th; ++y) {
      BYTE* line = FreeImage_GetScanLine(image.get(), static_cast<int>(y));
      for (unsigned x = 0; x < tw; ++x) {
        const std::size_t i = std::size_t(y) * tw + x;
        // Keeps the division valid for a box that received no sample.
        const std::uint32_t n = std::max(1u, count[i]);
        line[x] = level(page_sum[i] / n);
        line[tw + gap + x] = static_cast<BYTE>(result_sum[i] / n);
      }
    }
    return image;
  }

  // The corner, in scan lines, of the crop's window with the most ink.
  std::pair<unsigned, unsigned> densest(unsigned cw, unsigned ch) const {
    // The window in whole cells, 4 x 3 for a full 160 x 120 crop. Each position is summed afresh,
    // at most 12 cells.
    const unsigned kw = std::max(1u, cw / grid_cell), kh = std::max(1u, ch / grid_cell);
    std::uint64_t best = 0;
    std::pair<unsigned, unsigned> at{0, 0};
    for (unsigned gy = 0; gy + kh <= gh || gy == 0; ++gy)
      for (unsigned gx = 0; gx + kw <= gw || gx == 0; ++gx) {
        std::uint64_t sum = 0;
        for (unsigned y = gy; y < std::min(gh, gy + kh); ++y)
          for (unsigned x = gx; x < std::min(gw, gx + kw); ++x) sum += grid[std::size_t(y) * gw + x];
        // The strict comparison keeps the first of equally dense windows, and the corner 0, 0 on a
        // page without ink.
        if (sum > best) best = sum, at = {gx * grid_cell, gy * grid_cell};
      }
    // The last cell may be partial, so a window can overhang the page: at width 2483 the last one
    // starts at 2360 and is pulled back to 2323. crop_of relies on this to stay within the scan
    // lines.
    return {std::min(at.first, width - cw), std::min(at.second, height - ch)};
  }
};

// Copies the same window from both bitmaps at full size, so the halves line up pixel for pixel. A
// page smaller than the crop is taken whole.
image_ptr crop_of(const page_pass& pass, FIBITMAP* grey, FIBITMAP* result) {
  const unsigned cw = std::min(crop_width, pass.width), ch = std::min(crop_height, pass.height);
  const auto [x0, y0] = pass.densest(cw, ch);
  image_ptr image = grey_image(2 * cw + gap, ch);
  if (!image) return image;
  for (unsigned y = 0; y < ch; ++y) {
    BYTE* line = FreeImage_GetScanLine(image.get(), static_cast<int>(y));
    const BYTE* g = FreeImage_GetScanLine(grey, static_cast<int>(y0 + y));
    const BYTE* r = FreeImage_GetScanLine(result, static_cast<int>(y0 + y));
    for (unsigned x = 0; x < cw; ++x) {
      line[x] = level(g[x0 + x]);
      line[cw + gap + x] = ink_at(r, x0 + x) ? 0 : 255;
    }
  }
  return image;
}

// Returns an empty string on success, otherwise the reason. A null image is accepted, so callers
// can pass on a failed allocation unchecked.
std::string write_png(const std::string& path, FIBITMAP* image) {
  if (!image) return "not enough memory for a thumbnail";
  atomic_file file(path);
  library_messages messages;
  // The order matters: commit is reached only after a complete encode, so a failed one is not put
  // in place.
  if (file.ok() && file.encode(image, FIF_PNG, messages) && file.commit(true)) return {};
  return quote(path) + ": " + file.reason();
}

// ---- The cards ----

const char* status_text(page_status status) {
  switch (status) {
    case page_status::ok: return "ok";
    case page_status::skipped: return "skipped";
    case page_status::failed: return "failed";
    case page_status::not_started: return "not started";
  }
  return "";
}

// "path",page,"--q 1.7": a CSV row, quotes doubled.
std::string override_row_of(const page_ref& page) {
  std::string quoted = "\"";
  for (const char c : page.path) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
  return quoted + "\"," + std::to_string(page.page + 1) + ",\"--q 1.7\"";
}

// A bare file name has no parent and gets ".", so such pages form one group in review_order.
std::string folder_of(const std::string& path) {
  const std::string parent = fs::path(path).parent_path().string();
  return parent.empty() ? "." : parent;
}

// Sets `why` only when it returns true. The output folder is tested in both directions, since
// either one may contain the other.
bool refused_folder(const batch_options& options, std::string& why) {
  const std::string& review = options.review;
  if (within_output(review, options.output) || within_output(options.output, review)) {
    why = "--review " + quote(review) +
          " is the output folder, or lies inside or around it: its thumbnails would be taken "
          "for outputs";
    return true;
  }
  for (const std::string& input : options.inputs) {
    std::error_code error;
    // The error_code overload makes an input that cannot be examined count as no directory instead
    // of throwing.
    if (fs::is_directory(input, error) && within_output(review, input)) {
      why = "--review " + quote(review) + " lies inside the input folder " + quote(input) +
            ": a rerun would take its thumbnails for pages";
      return true;
    }
  }
  return false;
}

}  // namespace

std::string thumbnail_name(const page_ref& page) {
  return "thumbs/" + hex(fnv1a(page_key(page))) + ".png";
}

std::string crop_name(const page_ref& page) {
  return "thumbs/" + hex(fnv1a(page_key(page))) + "-crop.png";
}

review_images make_review_images(const std::string& folder, const page_ref& page, FIBITMAP* grey,
                                 FIBITMAP* result) {
  review_images made;
  if (!grey || !result || FreeImage_GetWidth(grey) != FreeImage_GetWidth(result) ||
      FreeImage_GetHeight(grey) != FreeImage_GetHeight(result) || FreeImage_GetBPP(grey) != 8 ||
      FreeImage_GetBPP(result) != 1) {
    made.problem = "no thumbnail: the page is not an 8-bit page with a 1-bit result";
    return made;
  }
  const page_pass pass(grey, result);
  // Set before the files are written, so the ink share survives a failed write and review_entry_of
  // can still use it.
  made.ink_share = double(pass.ink) / (double(pass.width) * pass.height);
  const image_ptr thumb = pass.thumbnail(), crop = crop_of(pass, grey, result);
  made.problem = write_png((fs::path(folder) / thumbnail_name(page)).string(), thumb.get());
  if (made.problem.empty())
    made.problem = write_png((fs::path(folder) / crop_name(page)).string(), crop.get());
  // True only when both files were written; the crop is not tried after the thumbnail failed.
  made.made = made.problem.empty();
  return made;
}

// Builds the card from the result alone, apart from a look on disk for thumbnails that a skipped
// page can reuse.
review_entry review_entry_of(const std::string& folder, const page_ref& page,
                             const page_result& result) {
  review_entry entry;
  entry.label = page.label();
  entry.input = page.path;
  entry.folder = folder_of(page.path);
  entry.status = status_text(result.status);
  entry.seconds = result.seconds;
  entry.override_row = override_row_of(page);
  const std::string warnings = warnings_of(result);
  for (std::size_t f = 0; f < page_flag_names.size(); ++f)
    if (result.flags & (1u << f)) entry.flags.push_back(page_flag_names[f]);
  // Not one of the named flags, but it makes the list non-empty, so review_order puts a page with
  // warnings among the flagged ones.
  if (!warnings.empty()) entry.flags.push_back("warning");
  entry.note = result.status == page_status::failed ? result.failed.reason : warnings;
  if (!result.review.problem.empty())
    entry.note += (entry.note.empty() ? "" : "; ") + result.review.problem;
  if (const std::optional<flag_measures>& m = result.looks) {
    entry.measures = {{"ink share", m->ink_share},     {"contrast", m->contrast},
                      {"specks", double(m->specks)},   {"speck share", m->speck_share},
                      {"stroke width", m->stroke_width}, {"dark border", m->dark_border}};
  } else if (result.review.ink_share >= 0) {
    // The name must match the one used above, because review_order groups values by folder and
    // measure name.
    entry.measures.emplace_back("ink share", result.review.ink_share);
  }
  // Only a skipped page takes the thumbnails an earlier run left: a page
  // that failed now would show what it was before.
  std::error_code error;
  // Both files must exist, as the card refers to both.
  const bool kept = result.status == page_status::skipped &&
                    fs::exists(fs::path(folder) / thumbnail_name(page), error) &&
                    fs::exists(fs::path(folder) / crop_name(page), error);
  if (result.review.made || kept) {
    entry.thumbnail = thumbnail_name(page);
    entry.crop = crop_name(page);
  } else {
    entry.no_thumbnail =
        result.status == page_status::skipped ? "no thumbnail (skipped)" : "no thumbnail";
  }
  return entry;
}

std::optional<int> check_review_folder(const batch_options& options) {
  if (options.review.empty()) return std::nullopt;
  // Tested before anything is created, so a refused folder leaves nothing on disk.
  if (std::string why; refused_folder(options, why)) {
    report_error(why);
    return exit_usage;
  }
  std::error_code error;
  const fs::path thumbs = fs::path(options.review) / "thumbs";
  fs::create_directories(thumbs, error);
  if (error || !fs::is_directory(thumbs)) {
    report_error("cannot create the review folder " + quote(thumbs.string()) + ": " +
                 (error ? error.message() : "not a directory"));
    return exit_failure;
  }
  // The probe is only opened and never committed; it shows whether a file can be started in the
  // folder.
  if (const atomic_file probe((thumbs / "write-check").string()); !probe.ok()) {
    report_error("cannot write in the review folder " + quote(thumbs.string()) + ": " +
                 probe.reason());
    return exit_failure;
  }
  return std::nullopt;
}

std::vector<std::size_t> review_order(const std::vector<review_entry>& entries) {
  // Each folder's values of each measure, for their median and MAD.
  std::map<std::pair<std::string, std::string>, std::vector<double>> values;
  for (const review_entry& e : entries)
    for (const auto& [name, value] : e.measures) values[{e.folder, name}].push_back(value);
  std::map<std::pair<std::string, std::string>, std::pair<double, double>> spread;
  for (auto& [key, v] : values) {
    // Takes its argument by value because it sorts it. The list is never empty: a key exists only
    // once a value was pushed.
    const auto median = [](std::vector<double> x) {
      std::sort(x.begin(), x.end());
      const std::size_t n = x.size();
      return n % 2 ? x[n / 2] : (x[n / 2 - 1] + x[n / 2]) / 2;
    };
    const double m = median(v);
    std::vector<double> deviation;
    for (const double x : v) deviation.push_back(std::fabs(x - m));
    // For 1, 2, 3, 4, 100 the median is 3 and the deviations 2, 1, 0, 1, 97 give a MAD of 1, so
    // the last page lies 97 away. A folder with one page gives distance 0.
    spread[key] = {m, median(deviation)};
  }
  std::vector<double> distance(entries.size(), 0);
  for (std::size_t i = 0; i < entries.size(); ++i)
    for (const auto& [name, value] : entries[i].measures) {
      const auto [m, mad] = spread[{entries[i].folder, name}];
      // A folder whose pages all agree (MAD 0) still ranks the one that
      // does not; the term is capped so no single measure swamps the rest.
      const double scale = std::max(mad, 1e-6 * std::max(1.0, std::fabs(m)));
      distance[i] += std::min(1000.0, std::fabs(value - m) / scale);
    }
  std::vector<std::size_t> order(entries.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Sorts indices, not cards; stability is what keeps the run's order among ties.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const bool fa = !entries[a].flags.empty(), fb = !entries[b].flags.empty();
    if (fa != fb) return fa;
    return distance[a] > distance[b];
  });
  return order;
}

// Ranks cards by hash and keeps the lowest, so the choice does not depend on their order in the
// list. The seed is hashed first and its state carried into each row's hash.
std::vector<std::size_t> review_sample(const std::vector<review_entry>& entries,
                                       std::size_t count) {
  std::vector<std::pair<std::uint64_t, std::size_t>> keyed;
  const std::string seed = std::to_string(review_sample_seed) + '\0';
  for (std::size_t i = 0; i < entries.size(); ++i)
    keyed.emplace_back(fnv1a(entries[i].override_row, fnv1a(seed)), i);
  std::sort(keyed.begin(), keyed.end());
  // A count above the number of pages selects them all.
  keyed.resize(std::min(count, keyed.size()));
  std::vector<std::size_t> chosen;
  for (const auto& k : keyed) chosen.push_back(k.second);
  // Back from hash order to the order of the run.
  std::sort(chosen.begin(), chosen.end());
  return chosen;
}

std::string html_escape(const std::string& text) {
  std::string out;
  // One pass over the input, so the & of an entity just added is not escaped again: a<b becomes
  // a&lt;b.
  for (const char c : printable(text)) switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  return out;
}
