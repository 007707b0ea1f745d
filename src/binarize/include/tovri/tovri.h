// tovri: binarization of scanned document pages in three stages, over plain
// 8-bit buffers.
//
//   1. niblack_threshold: the rough mask, a bounded local Niblack threshold;
//   2. estimate_background: the page without its ink, every rough-ink pixel
//      replaced by the mean of the rough-paper pixels in its window;
//   3. final_threshold: ink where a pixel lies far enough below that surface.
//
// Pages are 8-bit greyscale, rows from top to bottom as numpy, OpenCV and PIL
// hold them: pixel (x, y) is at pixels[y * stride + x], and a negative stride
// (rows stored bottom up) works too. Masks are 8-bit, 0 = ink and 255 = paper;
// a mask given to a stage may hold any value other than 0 for paper.
//
// The results are exactly those of tovri_thres for the same page read from a
// file. Its windows are defined in the order a file's rows are decoded, bottom
// row first; in top-down rows the window of size n at (x, y) covers columns
// x - 1 .. x + n - 2 and rows y - n + 2 .. y + 1, each coordinate clamped into
// the page on its own (edge pixels repeat, and count as often as they occur).
//
// Threads: each call takes the number of threads it may split the page across
// (0: one for each core this process may run on). Results are the same for
// every count. Calls on different pages may run at once from many threads.
//
// Errors: invalid parameters or buffers throw std::invalid_argument with the
// message the tools print for them; memory that cannot be had throws
// std::bad_alloc.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace tovri {

// "1.0": the version of the library linked.
const char* version();

// The seven numbers of the stages; the defaults are the typical values for a
// 300 dpi page.
struct parameters {
  std::int32_t region_size = 31;   // window side of both local stages, 1 .. 65535
  double sensitivity = -0.2;       // weight of the local standard deviation
  std::int32_t lower_bound = 0;    // values below it are always rough ink
  std::int32_t upper_bound = 255;  // values above it are always rough paper
  double q = 1.0;                  // scale of the final threshold
  double p1 = 0.5;                 // shift of the logistic curve; not 1
  double p2 = 0.8;                 // floor of the final threshold
};

// The first value of `values` that is not accepted, as the tools word it
// ("p1 must be a finite number other than 1, not 1"); empty when all are.
std::string check(const parameters& values);

// The same for one parameter by its name ("region_size", "sensitivity",
// "lower_bound", "upper_bound", "q", "p1", "p2"), a value of an integer
// parameter being accepted only when it is a whole number in range.
std::string check(const std::string& name, double value);

// tovri_batch's defaults: the setting that scores best on real degraded pages
// (docs/evaluation.md); tovri_thres and the plain parameters keep the typical
// values. The window and the speck filter's sizes are a length and an area,
// each page making its pixels from its own resolution; values.region_size is
// the window at 300 dpi.
struct batch_setting {
  parameters values;
  double region_mm = 0;          // the window's side
  double speck_area_mm2 = 0;     // largest speck the filter removes; 0: no filter
  double speck_distance_mm = 0;  // a speck this near larger ink is kept
};
batch_setting batch_defaults();

// The pixels a length in mm or an area in mm² makes at `dpi`, rounded to the
// nearest whole pixel, halves away from zero.
double pixels_of_length(double mm, double dpi);
double pixels_of_area(double mm2, double dpi);

// Largest accepted window side: the window's count n * n must fit 32 bits.
constexpr std::int32_t max_region_size = 65535;

// A page or mask that the caller owns: it must outlive the call.
struct view {
  const std::uint8_t* pixels = nullptr;  // pixel (0, 0), the top left
  int width = 0;
  int height = 0;
  std::ptrdiff_t stride = 0;  // bytes from a row to the next one down; |stride| >= width
};

// A caller's buffer that a stage writes its result into, of the page's size,
// rows as in a view. It may not share a byte with the call's inputs or with
// another buffer of the call; each of its pixels is written.
struct buffer {
  std::uint8_t* pixels = nullptr;  // pixel (0, 0), the top left
  int width = 0;
  int height = 0;
  std::ptrdiff_t stride = 0;  // |stride| >= width
};

// An 8-bit image that owns its pixels, rows top to bottom and stride = width.
class image {
 public:
  image() = default;
  image(int width, int height);  // every pixel 0
  int width() const { return width_; }
  int height() const { return height_; }
  std::ptrdiff_t stride() const { return width_; }
  std::uint8_t* data() { return pixels_.get(); }
  const std::uint8_t* data() const { return pixels_.get(); }
  tovri::view view() const { return {pixels_.get(), width_, height_, width_}; }
  // Hands the pixels (width * height bytes) over to the caller, who frees them
  // with delete[]; the image is left empty.
  std::uint8_t* release();

 private:
  std::unique_ptr<std::uint8_t[]> pixels_;
  int width_ = 0;
  int height_ = 0;
};

// The rough mask: with the window's mean m and variance v (mean of squares
// minus m * m), T = trunc(sensitivity * sqrt(v) + trunc(m)), and a pixel f is
// ink when f < lower_bound, or when f <= upper_bound and f < T.
image niblack_threshold(view page, int region_size, double sensitivity, int lower_bound,
                        int upper_bound, int threads = 0);
void niblack_threshold(view page, int region_size, double sensitivity, int lower_bound,
                       int upper_bound, buffer out, int threads = 0);

// The background surface: a rough-paper pixel keeps its value; a rough-ink one
// gets the floor of the mean of the page's values at the rough-paper positions
// of its window, or 255 when there are none.
image estimate_background(view page, view rough_mask, int region_size, int threads = 0);
void estimate_background(view page, view rough_mask, int region_size, buffer out, int threads = 0);

// The result: with delta the mean of B - I over the page's rough ink and b the
// mean of B over its rough paper, a pixel I with background B is ink unless
// B - I <= ((p2 + (1 - p2) / (1 + exp(t))) * delta) * q, where
// t = -4 * B / ((1 - p1) * b) + 2 * (p1 + 1) / (1 - p1).
image final_threshold(view page, view background, view rough_mask, double q, double p1, double p2,
                      int threads = 0);
void final_threshold(view page, view background, view rough_mask, double q, double p1, double p2,
                     buffer out, int threads = 0);

// The same rule as one threshold for each background level B: a pixel I is
// ink exactly when I < threshold[B], for every I of 0 .. 255. threshold[B] is
// B - d(B) where that is exact; where rounding B - d(B) would put an integer
// on the wrong side, the nearest value on the right side: the next double
// above k - 1 or k itself. A level where nothing is paper has a threshold
// above 255; one where everything is, at most 0.
std::array<double, 256> final_threshold_levels(view page, view background, view rough_mask,
                                               double q, double p1, double p2, int threads = 0);

// The speck filter, for a result mask: each 8-connected ink component of at
// most max_area pixels becomes paper, unless one of its pixels lies within
// max_distance lines and 5 * max_distance / 2 columns of a pixel of a larger
// component, as the dot of an i, an accent, a period or an ellipsis does
// (marks sit further beside a letter than above it). Both >= 0; an area of 0
// removes nothing, and a distance of 0 keeps no speck. The result is 0 (ink)
// and 255.
image despeckle(view mask, int max_area, int max_distance, int threads = 0);
void despeckle(view mask, int max_area, int max_distance, buffer out, int threads = 0);

// The same given the page the mask was made from, its background and rough
// mask, and the parameters that made it (q, p1 and p2 set the final
// threshold's distance d(B) at each background level B): a speck far from
// larger ink is kept too when it is as dark as the page's strokes, its mean
// darkness at least 4/5 of the median darkness of the larger components'
// pixels, its area above max_area / 8 and its box at most 3 times as long as
// wide, a pixel's darkness being (B - I) / d(B) (d at least 1; in steps of
// 1/1024, rounded down); and then a speck as dark but thinner or smaller (its
// area above max_area / 32) within max_distance lines and 5 * max_distance / 2
// columns of one so kept, in chains. Noise in dark paper sits near the
// threshold; a period or a comma far from a letter is as dark as the letters,
// and the pieces of small print broken by the stages lie beside each other.
// This is the filter binarize() runs.
void despeckle(view mask, view page, view background, view rough_mask, const parameters& values,
               int max_area, int max_distance, buffer out, int threads = 0);

// The hole fill, for a result mask: each 4-connected paper component of at
// most max_area pixels that touches no side of the page (a hole that ink,
// 8-connected, closes in) becomes ink. max_area >= 0; 0 fills nothing. The
// result is 0 (ink) and 255.
image fill_holes(view mask, int max_area, int threads = 0);
void fill_holes(view mask, int max_area, buffer out, int threads = 0);

struct stages {
  image rough_mask;
  image background;
  image result;
};

// The three stages in order, as tovri_thres runs them.
stages binarize(view page, const parameters& values = {}, int threads = 0);
// The same into the caller's buffers, which a caller that keeps them from page
// to page need not have the system find and clear again for each page.
void binarize(view page, const parameters& values, buffer rough_mask, buffer background,
              buffer result, int threads = 0);
// The same with the speck filter over the result (despeckle's max_area and
// max_distance, given the page; a max_area of 0 is no filter), as tovri_batch
// runs it.
void binarize(view page, const parameters& values, int max_area, int max_distance,
              buffer rough_mask, buffer background, buffer result, int threads = 0);

// What a page and its result show without ground truth: the measures
// tovri_batch's page flags are raised from (docs/batch.md, "Page flags").
// `dpi` is the resolution the page's lengths are taken at (a speck is at most
// 9 pixels at 300 dpi, scaled by the area a pixel covers).
struct page_measures {
  double ink_share = 0;  // of the page's pixels, ink in the result
  double contrast = 0;   // mean grey of paper minus that of ink (every 4th line); 0 without both
  std::uint64_t specks = 0;  // 8-connected ink components of at most a speck's pixels
  double speck_share = 0;    // of the ink, in those
  double stroke_width = 0;   // median length of the ink runs along the lines (most cross a stroke)
  double dark_border = 0;    // of the frame (2 % of each side, every 2nd pixel and line),
                             // darker than half the paper
};
page_measures measure(view page, view result, double dpi = 300, int threads = 0);

// How a result compares with its ground truth, ink (0 in both) being the
// positive class; as tovri_batch reports them.
struct scores {
  double fm = 0;    // F-measure, percent
  double fps = 0;   // pseudo F-measure, percent (against the truth's skeleton)
  double psnr = 0;  // dB; infinite when no pixel differs
  double drd = 0;   // distance-reciprocal distortion
};

scores score(view result, view truth);

}  // namespace tovri
