// A synthetic degraded A4 page for the benchmarks, drawn in memory: uneven
// paper with a vignette, stains, faint bleed-through, dark text strokes and
// sensor noise. Everything is placed in millimetres from a fixed seed, so
// every resolution shows the same page and every run the same pixels.
#pragma once

#include <FreeImage.h>

// Page size in pixels at `dpi`: A4 as 2480 x 3508 at 300 dpi, scaled linearly.
int synthetic_page_width(int dpi);
int synthetic_page_height(int dpi);

// An 8-bit FIT_BITMAP with an ascending grey palette and the given resolution,
// owned by the caller; nullptr when dpi is outside 50 .. 1200 or memory runs
// out. When ink_fraction is given it receives the share of pixels that are at
// least half covered by the text strokes.
FIBITMAP* make_synthetic_page(int dpi, double* ink_fraction = nullptr);
