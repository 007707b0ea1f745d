// The three binarization stages. Each takes FreeImage bitmaps, never changes
// them, and returns a new bitmap that the caller owns and releases with
// FreeImage_Unload. A stage returns nullptr when its inputs are not what it
// accepts (below) or when memory for its result cannot be had; it prints
// nothing and never exits.
//
// Coordinates are FreeImage's buffer order: scan line s = 0 is the first line of
// FreeImage_GetBits (the bottom row of the picture), column x the x-th pixel.
//
// Windows: the clamped window of size n at (s, x) is the n x n positions
// (s + dy, x + dx) with dy, dx = -1 .. n - 2. It starts one scan line and one
// column before the pixel, so it is centred only for n = 3; for n = 1 it is the
// single position (s - 1, x - 1). Each coordinate is clamped into the image on
// its own, and every clamped repeat of an edge pixel counts as often as it occurs.
//
// Bilevel results are 1-bit, palette entry 0 black and 1 white, pixel x at bit
// 7 - x % 8 of byte x / 8: a clear bit (black) is ink, a set bit (white) paper.
// Every result carries the source's resolution.
//
// Threads: every call takes the number of threads it may split the page
// across (0 means one per available core), or the page's hold on a core_pool
// (below). The output is the same for every count.
#pragma once

#include "cores.h"
#include "tovri/tovri.h"

#include <FreeImage.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

using tovri::max_region_size;

struct image_unloader {
  // What else holds the image's pixels (memory shared with another process),
  // released with it; none for an image FreeImage allocated itself.
  void (*release)(void* resource) = nullptr;
  void* resource = nullptr;
  void operator()(FIBITMAP* image) const {
    FreeImage_Unload(image);
    if (release) release(resource);
  }
};
// Owns one FreeImage bitmap; an early return cannot leak or release it twice.
using image_ptr = std::unique_ptr<FIBITMAP, image_unloader>;

// niblack_threshold: the rough mask, a bounded local Niblack threshold.
//   source       8-bit FIT_BITMAP; its bytes are used as raw values 0..255
//                (the palette is not consulted).
//   region_size  window size n, 1 .. max_region_size. Typ. 15 .. 61 at 300 dpi.
//   sensitivity  weight k of the local standard deviation; finite. Typ. -0.2.
//   lower_bound  values f < lower_bound are always ink. Typ. 0 (no override).
//   upper_bound  values f > upper_bound are always paper. Typ. 255.
// Otherwise, with mean m and variance v = mean of squares - m * m over the
// window, T = trunc(sensitivity * sqrt(v) + trunc(m)) (saturated to 32 bits,
// 0 when not a number) and the pixel is ink exactly when f < T.
FIBITMAP* niblack_threshold(FIBITMAP* source, int region_size, double sensitivity, int lower_bound,
                            int upper_bound, int threads = 0);
FIBITMAP* niblack_threshold(FIBITMAP* source, int region_size, double sensitivity, int lower_bound,
                            int upper_bound, page_cores& cores);

// estimate_background: the background surface, an 8-bit image like the source.
//   source       8-bit FIT_BITMAP.
//   rough_mask   the rough mask of the same size (1-bit, as above).
//   region_size  window size n, 1 .. max_region_size.
// A paper pixel of the rough mask keeps its source value. An ink pixel gets the
// integer mean (floor) of the source values at the paper positions of its
// window, or 255 when the window holds none. The palette is descending grey for
// a FIC_MINISWHITE source and ascending grey otherwise.
FIBITMAP* estimate_background(FIBITMAP* source, FIBITMAP* rough_mask, int region_size,
                              int threads = 0);
FIBITMAP* estimate_background(FIBITMAP* source, FIBITMAP* rough_mask, int region_size,
                              page_cores& cores);

// final_threshold: the result mask.
//   source, background, rough_mask  as above, all of one size.
//   q   scale of the threshold; finite. Typ. 0.6 .. 1.0.
//   p1  shift of the logistic curve; finite and not 1. Typ. 0.5.
//   p2  floor of the threshold as a fraction of q * delta; finite. Typ. 0.8.
// With delta the mean of B - I over the rough ink (0 when there is none) and b
// the mean of B over the rough paper (255 when there is none), a pixel with
// background value B is ink exactly when not (d >= B - I), where
//   d = ((p2 + (1 - p2) / (1 + exp(t))) * delta) * q,
//   t = (-4 * B) / ((1 - p1) * b) + 2 * (p1 + 1) / (1 - p1)  (first term 0 if B = 0).
FIBITMAP* final_threshold(FIBITMAP* source, FIBITMAP* background, FIBITMAP* rough_mask, double q,
                          double p1, double p2, int threads = 0);
FIBITMAP* final_threshold(FIBITMAP* source, FIBITMAP* background, FIBITMAP* rough_mask, double q,
                          double p1, double p2, page_cores& cores);

// despeckle: the result without its specks, for after the stages.
//   mask                 a 1-bit FIT_BITMAP (clear bit = ink), e.g. final_threshold's.
//   max_area_pixels      a speck is an 8-connected ink component of at most
//                        this many pixels; >= 0 (0 removes nothing).
//   max_distance_pixels  a speck is kept when one of its pixels lies within
//                        this many lines and 5 * max_distance_pixels / 2
//                        columns of a pixel of a larger component: the dot of
//                        an i, an accent, a period, the dots of an ellipsis;
//                        >= 0 (0 keeps none).
// Every bit of the mask, padding past the last column too, is copied, and the
// ink of each speck that is not kept is set to paper. Palette 0 black and 1
// white, the mask's resolution.
FIBITMAP* despeckle(FIBITMAP* mask, int max_area_pixels, int max_distance_pixels, int threads = 0);
FIBITMAP* despeckle(FIBITMAP* mask, int max_area_pixels, int max_distance_pixels,
                    page_cores& cores);

// The same given the page the mask was made from (source), its background
// surface and rough mask, and the final threshold's q, p1 and p2, as
// final_threshold took them: a speck far from larger ink is kept too when it
// is as dark as the page's strokes, its mean darkness at least 4/5 of the
// median of the larger components' pixels, its area above
// max_area_pixels / 8 and its box at most 3 times as long as wide, a pixel's
// darkness being how far it lies below its background B in units of the
// final threshold's distance at B (docs/batch.md, "The speck filter"); then
// a speck as dark but thinner or smaller (area above max_area_pixels / 32)
// within the distance of one so kept, in chains. Noise in dark paper sits
// near the threshold; a period or a comma far from a letter is as dark as
// the letters.
// Null when the images do not match (an 8-bit source and background, 1-bit
// masks, all of one size) or memory runs out.
FIBITMAP* despeckle(FIBITMAP* mask, FIBITMAP* source, FIBITMAP* background, FIBITMAP* rough_mask,
                    double q, double p1, double p2, int max_area_pixels, int max_distance_pixels,
                    int threads = 0);
FIBITMAP* despeckle(FIBITMAP* mask, FIBITMAP* source, FIBITMAP* background, FIBITMAP* rough_mask,
                    double q, double p1, double p2, int max_area_pixels, int max_distance_pixels,
                    page_cores& cores);

// fill_holes: the result with its small holes filled.
//   mask                 a 1-bit FIT_BITMAP (clear bit = ink).
//   max_area_pixels      a hole is a 4-connected paper component that touches
//                        no side of the page, of at most this many pixels;
//                        >= 0 (0 fills nothing).
// Every bit of the mask, padding past the last column too, is copied, and each
// hole is set to ink. Palette 0 black and 1 white, the mask's resolution.
FIBITMAP* fill_holes(FIBITMAP* mask, int max_area_pixels, int threads = 0);
FIBITMAP* fill_holes(FIBITMAP* mask, int max_area_pixels, page_cores& cores);

// The seven numbers of the three stages, as above.
using parameters = tovri::parameters;

struct stage_results {
  image_ptr rough_mask;
  image_ptr background;
  image_ptr result;
};

// Runs the three stages in order on `source` with `values` (as the stages
// above accept them). Returns false when a stage gave no result (memory, or
// values it does not accept); the stages that ran keep theirs. Images that
// `stages` holds already are used again for results of their shape (cleared
// first, so that the results are as new ones), and freed otherwise: a caller
// that keeps them from page to page spares making that memory afresh.
bool binarize_page(FIBITMAP* source, const parameters& values, int threads, stage_results& stages);
bool binarize_page(FIBITMAP* source, const parameters& values, page_cores& cores,
                   stage_results& stages);

// The page flags' measures (tovri::measure) of an 8-bit page under its 1-bit
// result; `dpi` the resolution its lengths are taken at.
tovri::page_measures measure_page(FIBITMAP* grey, FIBITMAP* result, double dpi);

// A speck of those measures, in pixels at `dpi` (tovri::page_measures).
std::uint64_t speck_pixels(double dpi);
