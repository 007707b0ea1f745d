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
#include <cstring>
#include <initializer_list>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <vector>

namespace tovri {

// The macro is fixed when the library itself is compiled, so a caller gets the version it is
// linked with, whichever header it was built against.
const char* version() { return TOVRI_VERSION; }

// Starts from the defaults of parameters, so lower_bound stays 0 and upper_bound 255. With those
// bounds no 8-bit value falls outside, and the local threshold alone decides the rough mask.
batch_setting batch_defaults() {
  batch_setting setting;
  // Kept equal to what region_mm makes at 300 dpi: 1.27 / 25.4 * 300 = 15. Change the two
  // together.
  setting.values.region_size = 15;
  setting.values.sensitivity = 0.6;
  setting.values.q = 2.2;
  setting.values.p1 = 0.9;
  setting.values.p2 = 0.6;
  setting.region_mm = 1.27;  // exactly 0.05 in: 15 pixels at 300 dpi, 30 at 600
  // Each resolution is rounded once from the exact area: 0.35 mm² is 48.8 pixels at 300 dpi and
  // 195.3 at 600, hence 195 and not 4 * 49 = 196.
  setting.speck_area_mm2 = 0.35;    // 49 pixels at 300 dpi, 195 at 600
  setting.speck_distance_mm = 0.5;  // 6 lines and 15 columns at 300 dpi, 12 and 30 at 600
  return setting;
}

double pixels_of_length(double mm, double dpi) { return std::round(mm / 25.4 * dpi); }

// The resolution enters squared, so twice the dpi makes four times the pixels. Only the final
// product is rounded; rounding the pixels per mm first would shift the area.
double pixels_of_area(double mm2, double dpi) {
  const double inches = dpi / 25.4;
  return std::round(mm2 * inches * inches);
}

// The sides are multiplied as size_t, because an int product overflows on a page of 50000 x 50000.
// The trailing () zeroes the pixels. A negative side would turn into a huge size, so the functions
// below run check_view before they construct an image.
image::image(int width, int height)
    : pixels_(new std::uint8_t[std::size_t(width) * std::size_t(height)]()),
      width_(width),
      height_(height) {}

// The sides are zeroed along with giving up the pointer, so that view() does not go on describing
// pixels the image no longer owns. A view taken afterwards has null pixels, which check_view
// refuses.
std::uint8_t* image::release() {
  width_ = height_ = 0;
  return pixels_.release();
}

namespace {

// Compares by text and returns a pointer into the table itself, or null for an unknown name, which
// the caller has to test for.
const parameter_info* parameter_named(const std::string& name) {
  for (const parameter_info& info : parameter_table)
    if (name == info.name) return &info;
  return nullptr;
}

// The page's scan lines in the stages' order: its last row first.
grey_lines scan_lines(const view& page) {
  // Scan line s is row height - 1 - s. With height 3 and stride 10 the lines start at pixels + 20
  // and step by -10; with stride -10 they start at pixels - 20 and step by +10. So one formula
  // serves both row orders.
  return {page.pixels + (page.height - 1) * page.stride, -page.stride};
}

// Has to run before anything reads the pixels or computes a row address. `what` becomes the
// subject of the message, so it is worded as the start of a sentence.
void check_view(const view& page, const char* what) {
  const std::string name = what;
  if (!page.pixels) throw std::invalid_argument(name + " has no pixels");
  if (page.width < 1 || page.height < 1)
    throw std::invalid_argument(name + " is empty (" + std::to_string(page.width) + " x " +
                                std::to_string(page.height) + ")");
  // The sign of the stride only gives the direction of the rows, so its size is what is compared.
  // A stride equal to the width, rows without padding, is accepted.
  if (std::abs(page.stride) < page.width)
    throw std::invalid_argument(name + "'s rows overlap (stride " + std::to_string(page.stride) +
                                " for a width of " + std::to_string(page.width) + ")");
}

// Checks `other` on its own first, so a null or empty mask is reported as that and not as a
// difference in size. `page` is taken as already checked.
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

// Turns check()'s wording into the exception, so both give the same message. An integer parameter
// converts to double without loss.
void require(const std::string& name, double value) {
  const std::string problem = check(name, value);
  if (!problem.empty()) throw std::invalid_argument(problem);
}

// A bilevel mask in the stages' packed form, scan lines bottom up like a
// file's; 1 = paper. Cleared a band a thread: a mask this size is fresh
// memory each call, and one thread faulting it in and zeroing it was most
// of what a call on several threads did alone.
struct packed_mask {
  // The width is rounded up to whole bytes: 17 pixels take (17 + 7) / 8 = 3 bytes a line. The
  // array is allocated without (), so its content is indeterminate until the bands below have
  // cleared it.
  packed_mask(int width, int height, int threads)
      : pitch((std::size_t(width) + 7) / 8), bits(new std::uint8_t[pitch * std::size_t(height)]) {
    std::uint8_t* at = bits.get();
    const std::size_t line = pitch;
    if (!for_each_band(height, threads, [=](int s0, int s1) {
          // Bands are made of whole lines and each line starts on its own byte, so no two threads
          // write the same byte.
          std::memset(at + line * std::size_t(s0), 0, line * std::size_t(s1 - s0));
          return true;
        }))
      throw std::bad_alloc();
  }
  // Declared before bits because bits' initialiser reads it: members are initialised in the order
  // of declaration, whatever the order of the initialiser list.
  std::size_t pitch;
  std::unique_ptr<std::uint8_t[]> bits;
  // Both accessors hand out bare pointers into bits, so the mask must outlive what they return.
  // The pitch is positive because the lines are already stored bottom row first.
  bit_lines lines() const { return {bits.get(), static_cast<std::ptrdiff_t>(pitch)}; }
  out_lines out() { return {bits.get(), static_cast<std::ptrdiff_t>(pitch)}; }
};

// The band helpers and stages report failure as false. Arguments have been checked before they
// run, so a failure is passed on as memory that could not be had.
void finish(bool ok) {
  if (!ok) throw std::bad_alloc();
}

// A band of scan lines a thread, as unpack().
packed_mask pack(const view& mask, int threads) {
  packed_mask packed(mask.width, mask.height, threads);
  const grey_lines from = scan_lines(mask);
  const out_lines to = packed.out();
  finish(for_each_band(mask.height, threads, [&](int s0, int s1) {
    // Apart from the closure: the bytes written could alias it, and the loop
    // would read the width back each pixel rather than run vectorised.
    const int width = mask.width;
    // One line of scratch for each band, created inside the closure so that threads do not share
    // it.
    std::vector<std::uint8_t> paper(width);
    for (int s = s0; s < s1; ++s) {
      const std::uint8_t* line = from[s];
      // Every value other than 0 counts as paper: 0 gives 0, while 1, 128 and 255 all give 1. A
      // mask that is not strictly 0 and 255 is thereby brought to one form before a stage sees it.
      for (int x = 0; x < width; ++x) paper[x] = line[x] != 0;
      store_bits(to[s], paper.data(), width);
    }
    return true;
  }));
  return packed;
}

// The writing counterpart of the view overload: line s goes to row height - 1 - s, which undoes
// the flip made on reading. The buffer's stride may differ from the page's in size and in sign.
out_lines scan_lines(const buffer& out) {
  return {out.pixels + (out.height - 1) * out.stride, -out.stride};
}

// Into 0 and 255, a band of scan lines a thread: a result this size is many
// megabytes, and one thread would be the call's slowest part.
void unpack(const packed_mask& packed, const buffer& out, int threads) {
  const bit_lines from = packed.lines();
  const out_lines to = scan_lines(out);
  finish(for_each_band(out.height, threads, [&](int s0, int s1) {
    for (int s = s0; s < s1; ++s) unpack_bytes(from[s], out.width, to[s]);
    return true;
  }));
}

// Borrows the image's pixels without owning them, so the image must stay alive and keep its pixels
// while the buffer is in use.
buffer buffer_of(image& out) { return {out.data(), out.width(), out.height(), out.stride()}; }

// The bytes from a plane's first row to its last, a range that holds them all.
struct byte_range {
  // Inclusive, while high is one past the last byte; overlap() depends on this half-open form.
  const std::uint8_t* low;
  const std::uint8_t* high;
};
// With width 8, height 3 and stride 10 the range is pixels to pixels + 28. With stride -10 the
// last row lies 20 bytes before the first, and the range is pixels - 20 to pixels + 8. Padding
// between rows is included, padding after the highest row is not.
byte_range bytes_of(const std::uint8_t* pixels, int width, int height, std::ptrdiff_t stride) {
  const std::ptrdiff_t last = (height - 1) * stride;
  return {pixels + std::min<std::ptrdiff_t>(0, last),
          pixels + std::max<std::ptrdiff_t>(0, last) + width};
}
byte_range bytes_of(const view& v) { return bytes_of(v.pixels, v.width, v.height, v.stride); }
byte_range bytes_of(const buffer& b) { return bytes_of(b.pixels, b.width, b.height, b.stride); }

// Buffers that merely touch end to end do not overlap. Since the ranges include the gaps between
// rows, two crops lying side by side in one wider image do count as overlapping, even though their
// pixels are distinct.
bool overlap(byte_range a, byte_range b) { return a.low < b.high && b.low < a.high; }

// A result's buffer: of the page's size, its rows apart, and apart from the
// inputs it is computed from while it is written.
void check_buffer(const view& page, const buffer& out, const char* what,
                  std::initializer_list<const view*> inputs = {}) {
  const std::string name = what;
  // The buffer is recast as a view so that null pixels, empty sizes and short strides are refused
  // by the same checks as for inputs.
  check_same_size(page, {out.pixels, out.width, out.height, out.stride}, what);
  // Callers list the inputs that must stay apart from the output. An empty list allows sharing,
  // which is right only where the input is copied before the first write.
  for (const view* input : inputs)
    if (overlap(bytes_of(out), bytes_of(*input)))
      throw std::invalid_argument(name + " shares memory with an input");
}

void check_speck_sizes(int max_area, int max_distance) {
  if (max_area < 0)
    throw std::invalid_argument("max_area must be 0 or more, not " + std::to_string(max_area));
  if (max_distance < 0)
    throw std::invalid_argument("max_distance must be 0 or more, not " +
                                std::to_string(max_distance));
}

void check_apart(const buffer& a, const buffer& b, const char* what) {
  if (overlap(bytes_of(a), bytes_of(b)))
    throw std::invalid_argument(std::string(what) + " share memory");
}

page_size size_of(const view& page) { return {page.width, page.height}; }

packed_mask rough_mask_of(const view& page, int region_size, double sensitivity, int lower_bound,
                          int upper_bound, int threads) {
  packed_mask mask(page.width, page.height, threads);
  finish(rough_mask_lines(scan_lines(page), size_of(page), region_size, sensitivity, lower_bound,
                          upper_bound, mask.out(), {threads}));
  return mask;
}

// The surface is 8-bit grey, so it is written straight into the caller's buffer with no packed
// copy between. That buffer must be apart from the page, whose values are still being read for the
// windows of other pixels.
void background_into(const view& page, const packed_mask& rough, int region_size, const buffer& out,
                     int threads) {
  finish(background_lines(scan_lines(page), rough.lines(), size_of(page), region_size,
                          scan_lines(out), {threads}));
}

view view_of(const buffer& b) { return {b.pixels, b.width, b.height, b.stride}; }

// Reads the finished surface, so background_into must have returned before this is called with its
// output.
packed_mask result_of(const view& page, const view& surface, const packed_mask& rough, double q,
                      double p1, double p2, int threads) {
  packed_mask mask(page.width, page.height, threads);
  finish(result_lines(scan_lines(page), scan_lines(surface), rough.lines(), size_of(page), q, p1,
                      p2, mask.out(), {threads}));
  return mask;
}

// Rows stay top down here, unlike in the packed masks, and the polarity is the reverse of theirs:
// 1 is ink. A mask value of 0 gives 1; 7 or 255 gives 0.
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

// An empty string means accepted. An unknown name is answered with a message too, not an
// exception, so callers can treat both kinds of problem alike.
std::string check(const std::string& name, double value) {
  const parameter_info* info = parameter_named(name);
  if (!info) return "there is no parameter \"" + name + "\"";
  return value_accepted(*info, value) ? std::string()
                                      : parameter_rule(*info) + ", not " + shortest_text(value);
}

// Stops at the first problem, so the order of parameter_table decides which one is reported when
// several values are wrong.
std::string check(const parameters& values) {
  for (const parameter_info& info : parameter_table) {
    std::string problem = check(info.name, info.get(values));
    if (!problem.empty()) return problem;
  }
  return {};
}

image niblack_threshold(view page, int region_size, double sensitivity, int lower_bound,
                        int upper_bound, int threads) {
  // Checked here as well as in the overload below, because the output image is allocated from
  // these sides first. The other arguments are left to that overload.
  check_view(page, "the page");
  image out(page.width, page.height);
  niblack_threshold(page, region_size, sensitivity, lower_bound, upper_bound, buffer_of(out),
                    threads);
  return out;
}

void niblack_threshold(view page, int region_size, double sensitivity, int lower_bound,
                       int upper_bound, buffer out, int threads) {
  check_threads(threads);
  check_view(page, "the page");
  check_buffer(page, out, "the rough mask's buffer", {&page});
  require("region_size", region_size);
  require("sensitivity", sensitivity);
  // The packed mask is a temporary that lives until unpack returns. The caller's buffer is written
  // only after the whole mask has been computed.
  unpack(rough_mask_of(page, region_size, sensitivity, lower_bound, upper_bound, threads), out,
         threads);
}

image estimate_background(view page, view rough_mask, int region_size, int threads) {
  check_view(page, "the page");
  image out(page.width, page.height);
  estimate_background(page, rough_mask, region_size, buffer_of(out), threads);
  return out;
}

void estimate_background(view page, view rough_mask, int region_size, buffer out, int threads) {
  check_threads(threads);
  check_view(page, "the page");
  check_same_size(page, rough_mask, "the rough mask");
  check_buffer(page, out, "the background's buffer", {&page, &rough_mask});
  require("region_size", region_size);
  // The rough mask is copied into packed form first, but the page is read in place while `out` is
  // being written.
  background_into(page, pack(rough_mask, threads), region_size, out, threads);
}

image final_threshold(view page, view background, view rough_mask, double q, double p1, double p2,
                      int threads) {
  check_view(page, "the page");
  image out(page.width, page.height);
  final_threshold(page, background, rough_mask, q, p1, p2, buffer_of(out), threads);
  return out;
}

void final_threshold(view page, view background, view rough_mask, double q, double p1, double p2,
                     buffer out, int threads) {
  check_threads(threads);
  check_view(page, "the page");
  check_same_size(page, background, "the background");
  check_same_size(page, rough_mask, "the rough mask");
  check_buffer(page, out, "the result's buffer", {&page, &background, &rough_mask});
  require("q", q);
  // The final threshold's formula divides by 1 - p1, so p1 = 1 has to be refused before the stage
  // runs.
  require("p1", p1);
  require("p2", p2);
  unpack(result_of(page, background, pack(rough_mask, threads), q, p1, p2, threads), out, threads);
}

std::array<double, 256> final_threshold_levels(view page, view background, view rough_mask,
                                               double q, double p1, double p2, int threads) {
  check_threads(threads);
  check_view(page, "the page");
  check_same_size(page, background, "the background");
  check_same_size(page, rough_mask, "the rough mask");
  require("q", q);
  require("p1", p1);
  require("p2", p2);
  final_levels levels;
  // The packed rough mask is a temporary that lasts to the end of this full expression, long
  // enough for the call. Keeping its lines() in a variable and using them in a later statement
  // would leave a dangling pointer.
  finish(final_levels_of(scan_lines(page), scan_lines(background),
                         pack(rough_mask, threads).lines(), size_of(page), q, p1, p2, levels,
                         {threads}));
  std::array<double, 256> threshold;
  // For example, a distance of 40.5 at level 200 gives the threshold 159.5: pixel 159 is 41 below
  // the background and is ink, pixel 160 is 40 below and is paper.
  for (int level = 0; level < 256; ++level)
    threshold[level] = level_threshold(level, levels.distance[level], levels.lowest_paper[level]);
  return threshold;
}

stages binarize(view page, const parameters& values, int threads) {
  check_view(page, "the page");
  stages out;
  out.rough_mask = image(page.width, page.height);
  out.background = image(page.width, page.height);
  out.result = image(page.width, page.height);
  binarize(page, values, buffer_of(out.rough_mask), buffer_of(out.background),
           buffer_of(out.result), threads);
  return out;
}

void binarize(view page, const parameters& values, buffer rough_mask, buffer background,
              buffer result, int threads) {
  // A largest speck of 0 takes the early return in the full overload, so no filter runs and the
  // distance has no effect.
  binarize(page, values, 0, 0, rough_mask, background, result, threads);
}

namespace {

// The speck filter given the page over a packed mask, into `out`.
void despeckle_packed(const packed_mask& mask, const view& page, const view& background,
                      const packed_mask& rough, const parameters& values, int max_area,
                      int max_distance, buffer out, int threads) {
  // Holds pointers into the page, the background and the packed rough mask, all of which must
  // outlive the filter call. Passing its address is what lets the filter weigh a speck's darkness;
  // the plain despeckle passes none.
  const speck_page grey{scan_lines(page), scan_lines(background), rough.lines(), values.q,
                        values.p1, values.p2};
  packed_mask cleaned(page.width, page.height, threads);
  finish(despeckle_lines(mask.lines(), size_of(page), max_area, max_distance, cleaned.out(),
                         {threads}, &grey));
  unpack(cleaned, out, threads);
}

}  // namespace

void binarize(view page, const parameters& values, int max_area, int max_distance,
              buffer rough_mask, buffer background, buffer result, int threads) {
  // All checks come before the first write, so an std::invalid_argument leaves the three buffers
  // as they were. An std::bad_alloc may come later, when some of them have already been written.
  check_threads(threads);
  check_view(page, "the page");
  check_buffer(page, rough_mask, "the rough mask's buffer", {&page});
  check_buffer(page, background, "the background's buffer", {&page});
  check_buffer(page, result, "the result's buffer", {&page});
  // The three outputs must also be apart from one another: the background is read again after the
  // rough mask has been unpacked, so a shared byte would corrupt the surface that the speck filter
  // uses.
  check_apart(rough_mask, background, "the rough mask's and the background's buffers");
  check_apart(rough_mask, result, "the rough mask's and the result's buffers");
  check_apart(background, result, "the background's and the result's buffers");
  const std::string problem = check(values);
  if (!problem.empty()) throw std::invalid_argument(problem);
  check_speck_sizes(max_area, max_distance);
  // Stays packed for the whole call, since the background, the final threshold and the speck
  // filter all read it in this form. The caller's rough_mask buffer is filled from it and not read
  // back.
  const packed_mask rough = rough_mask_of(page, values.region_size, values.sensitivity,
                                          values.lower_bound, values.upper_bound, threads);
  background_into(page, rough, values.region_size, background, threads);
  const packed_mask final_mask =
      result_of(page, view_of(background), rough, values.q, values.p1, values.p2, threads);
  unpack(rough, rough_mask, threads);
  if (max_area == 0) return unpack(final_mask, result, threads);
  // The filter over the packed result, which needs no unpacking and packing again.
  despeckle_packed(final_mask, page, view_of(background), rough, values, max_area, max_distance,
                   result, threads);
}

image despeckle(view mask, int max_area, int max_distance, int threads) {
  check_view(mask, "the mask");
  image out(mask.width, mask.height);
  despeckle(mask, max_area, max_distance, buffer_of(out), threads);
  return out;
}

void despeckle(view mask, int max_area, int max_distance, buffer out, int threads) {
  check_threads(threads);
  check_view(mask, "the mask");
  // No input is listed, so that a caller can filter a mask in place. With a max_area of 0 the mask
  // still passes through packing and unpacking, so any other paper value comes out as 255.
  check_buffer(mask, out, "the buffer", {});
  check_speck_sizes(max_area, max_distance);
  // Packed first, so the buffer may be the mask itself.
  const packed_mask packed = pack(mask, threads);
  packed_mask cleaned(mask.width, mask.height, threads);
  finish(despeckle_lines(packed.lines(), size_of(mask), max_area, max_distance, cleaned.out(),
                         {threads}));
  unpack(cleaned, out, threads);
}

void despeckle(view mask, view page, view background, view rough_mask, const parameters& values,
               int max_area, int max_distance, buffer out, int threads) {
  check_threads(threads);
  check_view(page, "the page");
  check_same_size(page, mask, "the mask");
  check_same_size(page, background, "the background");
  check_same_size(page, rough_mask, "the rough mask");
  // Only the page and the background are listed, as these are read in place. The mask and the
  // rough mask are both packed before `out` is first written.
  check_buffer(mask, out, "the buffer", {&page, &background});
  require("q", values.q);
  require("p1", values.p1);
  require("p2", values.p2);
  check_speck_sizes(max_area, max_distance);
  // Packed first, so the buffer may be the mask itself.
  const packed_mask packed = pack(mask, threads);
  despeckle_packed(packed, page, background, pack(rough_mask, threads), values, max_area,
                   max_distance, out, threads);
}

image fill_holes(view mask, int max_area, int threads) {
  check_view(mask, "the mask");
  image out(mask.width, mask.height);
  fill_holes(mask, max_area, buffer_of(out), threads);
  return out;
}

void fill_holes(view mask, int max_area, buffer out, int threads) {
  check_threads(threads);
  check_view(mask, "the mask");
  check_buffer(mask, out, "the buffer", {});
  if (max_area < 0)
    throw std::invalid_argument("max_area must be 0 or more, not " + std::to_string(max_area));
  // Packed first, so the buffer may be the mask itself.
  const packed_mask packed = pack(mask, threads);
  packed_mask filled(mask.width, mask.height, threads);
  // Writes into a second packed mask, so the input's components are not altered while they are
  // being examined.
  finish(fill_holes_lines(packed.lines(), size_of(mask), max_area, filled.out(), {threads}));
  unpack(filled, out, threads);
}

page_measures measure(view page, view result, double dpi, int threads) {
  check_threads(threads);
  check_view(page, "the page");
  check_same_size(page, result, "the result");
  // The thread count serves the packing alone; the measures are taken without it. The packed
  // result is a temporary that lasts until measure_lines returns.
  return measure_lines(scan_lines(page), pack(result, threads).lines(), size_of(page), dpi);
}

scores score(view result, view truth) {
  check_view(result, "the result");
  check_same_size(result, truth, "the ground truth");
  // The skeleton and the counts are computed anew on each call, so scoring several results against
  // one truth repeats that work.
  const ground_truth prepared = prepare_ground_truth(ink_of(truth));
  // The leading :: names the global function from scoring.h, not this one. The result has been
  // checked to have the truth's size, which that function requires.
  const measures m = ::score(ink_of(result), prepared);
  // Copied by position, so the fields of measures and scores must keep the same order.
  return {m.fm, m.fps, m.psnr, m.drd};
}

}  // namespace tovri
