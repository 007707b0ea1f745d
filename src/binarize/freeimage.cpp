// The stages over FreeImage bitmaps, as the tools call them: thin adapters
// that check the bitmaps, make the results and run the stages on their scan
// lines.
#include "binarize.h"
#include "helpers.h"

namespace {

// A 1-bit image of the source's size, palette 0 black and 1 white.
FIBITMAP* new_bilevel_like(FIBITMAP* source) {
  FIBITMAP* image =
      FreeImage_Allocate(FreeImage_GetWidth(source), FreeImage_GetHeight(source), 1, 0, 0, 0);
  if (!image) return nullptr;
  RGBQUAD* palette = FreeImage_GetPalette(image);
  palette[0].rgbBlue = palette[0].rgbGreen = palette[0].rgbRed = 0;
  palette[1].rgbBlue = palette[1].rgbGreen = palette[1].rgbRed = 255;
  return image;
}

void copy_resolution(FIBITMAP* from, FIBITMAP* to) {
  FreeImage_SetDotsPerMeterX(to, FreeImage_GetDotsPerMeterX(from));
  FreeImage_SetDotsPerMeterY(to, FreeImage_GetDotsPerMeterY(from));
}

// The stages index lines and columns with int.
bool addressable(FIBITMAP* image) {
  return FreeImage_GetWidth(image) <= INT32_MAX && FreeImage_GetHeight(image) <= INT32_MAX;
}

FIBITMAP* finish_result(FIBITMAP* source, FIBITMAP* result, bool ok) {
  if (!ok) {
    FreeImage_Unload(result);
    return nullptr;
  }
  copy_resolution(source, result);
  return result;
}

bool is_gray8(FIBITMAP* image) {
  return image && FreeImage_GetImageType(image) == FIT_BITMAP && FreeImage_GetBPP(image) == 8 &&
         addressable(image);
}

bool is_bilevel_like(FIBITMAP* image, FIBITMAP* like) {
  return image && FreeImage_GetImageType(image) == FIT_BITMAP && FreeImage_GetBPP(image) == 1 &&
         FreeImage_GetWidth(image) == FreeImage_GetWidth(like) &&
         FreeImage_GetHeight(image) == FreeImage_GetHeight(like);
}

grey_lines lines(FIBITMAP* image) {
  return {FreeImage_GetBits(image), static_cast<std::ptrdiff_t>(FreeImage_GetPitch(image))};
}

out_lines result_lines_of(FIBITMAP* image) {
  return {FreeImage_GetBits(image), static_cast<std::ptrdiff_t>(FreeImage_GetPitch(image))};
}

page_size size_of(FIBITMAP* image) {
  return {static_cast<int>(FreeImage_GetWidth(image)),
          static_cast<int>(FreeImage_GetHeight(image))};
}

FIBITMAP* rough_mask(FIBITMAP* source, int region_size, double sensitivity, int lower_bound,
                     int upper_bound, band_split split) {
  if (!is_gray8(source) || region_size < 1 || region_size > max_region_size) return nullptr;
  FIBITMAP* result = new_bilevel_like(source);
  if (!result) return nullptr;
  const bool ok = rough_mask_lines(lines(source), size_of(source), region_size, sensitivity,
                                   lower_bound, upper_bound, result_lines_of(result), split);
  return finish_result(source, result, ok);
}

FIBITMAP* background_surface(FIBITMAP* source, FIBITMAP* rough_mask, int region_size,
                             band_split split) {
  if (!is_gray8(source) || !is_bilevel_like(rough_mask, source) || region_size < 1 ||
      region_size > max_region_size)
    return nullptr;
  FIBITMAP* result = FreeImage_Allocate(FreeImage_GetWidth(source), FreeImage_GetHeight(source),
                                        FreeImage_GetBPP(source), 0, 0, 0);
  if (!result) return nullptr;
  const bool descending = FreeImage_GetColorType(source) == FIC_MINISWHITE;
  RGBQUAD* palette = FreeImage_GetPalette(result);
  for (int i = 0; i < 256; ++i) {
    const BYTE grey = static_cast<BYTE>(descending ? 255 - i : i);
    palette[i].rgbBlue = palette[i].rgbGreen = palette[i].rgbRed = grey;
  }
  const bool ok = background_lines(lines(source), lines(rough_mask), size_of(source), region_size,
                                   result_lines_of(result), split);
  return finish_result(source, result, ok);
}

FIBITMAP* result_mask(FIBITMAP* source, FIBITMAP* background, FIBITMAP* rough_mask, double q,
                      double p1, double p2, band_split split) {
  if (!is_gray8(source) || !is_gray8(background) || !is_bilevel_like(rough_mask, source) ||
      FreeImage_GetWidth(background) != FreeImage_GetWidth(source) ||
      FreeImage_GetHeight(background) != FreeImage_GetHeight(source))
    return nullptr;
  FIBITMAP* result = new_bilevel_like(source);
  if (!result) return nullptr;
  const bool ok = result_lines(lines(source), lines(background), lines(rough_mask), size_of(source),
                               q, p1, p2, result_lines_of(result), split);
  return finish_result(source, result, ok);
}

FIBITMAP* despeckled(FIBITMAP* mask, int max_area, int max_distance, band_split split) {
  if (!mask || FreeImage_GetImageType(mask) != FIT_BITMAP || FreeImage_GetBPP(mask) != 1 ||
      !addressable(mask) || max_area < 0 || max_distance < 0)
    return nullptr;
  FIBITMAP* result = new_bilevel_like(mask);
  if (!result) return nullptr;
  const bool ok = despeckle_lines(lines(mask), size_of(mask), max_area, max_distance,
                                  result_lines_of(result), split);
  return finish_result(mask, result, ok);
}

}  // namespace

FIBITMAP* niblack_threshold(FIBITMAP* source, int region_size, double sensitivity, int lower_bound,
                            int upper_bound, int threads) {
  return rough_mask(source, region_size, sensitivity, lower_bound, upper_bound, {threads});
}

FIBITMAP* niblack_threshold(FIBITMAP* source, int region_size, double sensitivity, int lower_bound,
                            int upper_bound, page_cores& cores) {
  return rough_mask(source, region_size, sensitivity, lower_bound, upper_bound, {0, &cores});
}

FIBITMAP* estimate_background(FIBITMAP* source, FIBITMAP* rough_mask, int region_size,
                              int threads) {
  return background_surface(source, rough_mask, region_size, {threads});
}

FIBITMAP* estimate_background(FIBITMAP* source, FIBITMAP* rough_mask, int region_size,
                              page_cores& cores) {
  return background_surface(source, rough_mask, region_size, {0, &cores});
}

FIBITMAP* final_threshold(FIBITMAP* source, FIBITMAP* background, FIBITMAP* rough_mask, double q,
                          double p1, double p2, int threads) {
  return result_mask(source, background, rough_mask, q, p1, p2, {threads});
}

FIBITMAP* final_threshold(FIBITMAP* source, FIBITMAP* background, FIBITMAP* rough_mask, double q,
                          double p1, double p2, page_cores& cores) {
  return result_mask(source, background, rough_mask, q, p1, p2, {0, &cores});
}

FIBITMAP* despeckle(FIBITMAP* mask, int max_area_pixels, int max_distance_pixels, int threads) {
  return despeckled(mask, max_area_pixels, max_distance_pixels, {threads});
}

FIBITMAP* despeckle(FIBITMAP* mask, int max_area_pixels, int max_distance_pixels,
                    page_cores& cores) {
  return despeckled(mask, max_area_pixels, max_distance_pixels, {0, &cores});
}

namespace {

// `threads`: a thread count or a page's cores, as the stages take them.
template <class Threads>
bool run_stages(FIBITMAP* source, const parameters& values, Threads& threads,
                stage_results& stages) {
  stages.rough_mask.reset(niblack_threshold(source, values.region_size, values.sensitivity,
                                            values.lower_bound, values.upper_bound, threads));
  if (stages.rough_mask)
    stages.background.reset(
        estimate_background(source, stages.rough_mask.get(), values.region_size, threads));
  if (stages.background)
    stages.result.reset(final_threshold(source, stages.background.get(), stages.rough_mask.get(),
                                        values.q, values.p1, values.p2, threads));
  return stages.result != nullptr;
}

}  // namespace

bool binarize_page(FIBITMAP* source, const parameters& values, int threads, stage_results& stages) {
  return run_stages(source, values, threads, stages);
}

bool binarize_page(FIBITMAP* source, const parameters& values, page_cores& cores,
                   stage_results& stages) {
  return run_stages(source, values, cores, stages);
}

tovri::page_measures measure_page(FIBITMAP* grey, FIBITMAP* result, double dpi) {
  return measure_lines(lines(grey), lines(result), size_of(grey), dpi);
}
