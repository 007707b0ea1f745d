// The stages over FreeImage bitmaps, as the tools call them: thin adapters
// that check the bitmaps, make the results and run the stages on their scan
// lines.
#include "binarize.h"
#include "helpers.h"

#include <sys/mman.h>

#include <cstring>
#include <new>

namespace {

// The pixels of a stage result binarize_page makes afresh: a mapping of
// their own, which the kernel hands over cleared (FreeImage_Allocate would
// clear them once more) and, for a large image, in huge pages where the
// system allows, so that a page's results fault in a few times instead of
// once every 4 KiB.
struct mapped_pixels {
  void* address;
  std::size_t size;
};

void unmap_pixels(void* resource) {
  auto* pixels = static_cast<mapped_pixels*>(resource);
  munmap(pixels->address, pixels->size);
  delete pixels;
}

// Smaller images come from FreeImage: their faults are few anyway.
constexpr std::size_t least_mapped_size = std::size_t{2} << 20;

FIBITMAP* allocate_mapped(unsigned width, unsigned height, unsigned bpp,
                          image_unloader& unloader) {
  // FreeImage's pitch: whole 32-bit words a line.
  const std::size_t pitch = (std::size_t{width} * bpp + 31) / 32 * 4;
  const std::size_t size = pitch * height;
  if (size < least_mapped_size || pitch > INT32_MAX)
    return FreeImage_Allocate(width, height, bpp, 0, 0, 0);
  void* address = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (address == MAP_FAILED) return nullptr;
  madvise(address, size, MADV_HUGEPAGE);  // a hint: without it, 4 KiB pages
  auto* pixels = new (std::nothrow) mapped_pixels{address, size};
  FIBITMAP* image =
      pixels ? FreeImage_ConvertFromRawBitsEx(FALSE, static_cast<BYTE*>(address), FIT_BITMAP,
                                              static_cast<int>(width), static_cast<int>(height),
                                              static_cast<int>(pitch), bpp, 0, 0, 0, FALSE)
             : nullptr;
  if (!image || FreeImage_GetPitch(image) != pitch) {
    if (image) FreeImage_Unload(image);
    munmap(address, size);
    delete pixels;
    return nullptr;
  }
  unloader = {unmap_pixels, pixels};
  return image;
}

// An image of the source's size and `bpp` as FreeImage_Allocate makes it:
// `kept` when it is one of that shape that FreeImage or allocate_mapped made
// and nothing was added to (its memory already the process's; what the stage
// will not write cleared, so that the result is as a new one), else a new
// one. With `unloader` (binarize_page's results) a new
// one is mapped, and *unloader becomes what releases the image's pixels.
FIBITMAP* allocate_like(FIBITMAP* source, unsigned bpp, image_ptr* kept,
                        image_unloader* unloader = nullptr) {
  const unsigned width = FreeImage_GetWidth(source), height = FreeImage_GetHeight(source);
  if (unloader) *unloader = {};
  if (kept && *kept) {
    FIBITMAP* image = kept->get();
    const auto release = kept->get_deleter().release;
    bool plain = (!release || release == unmap_pixels) &&
                 FreeImage_GetImageType(image) == FIT_BITMAP && FreeImage_GetBPP(image) == bpp &&
                 FreeImage_GetWidth(image) == width && FreeImage_GetHeight(image) == height &&
                 FreeImage_HasPixels(image) && !FreeImage_GetThumbnail(image) &&
                 FreeImage_GetICCProfile(image)->size == 0 &&
                 FreeImage_GetTransparencyCount(image) == 0 && (!release || unloader);
    for (int model = FIMD_COMMENTS; plain && model <= FIMD_EXIF_RAW; ++model)
      plain = FreeImage_GetMetadataCount(static_cast<FREE_IMAGE_MDMODEL>(model), image) == 0;
    if (plain) {
      // The stages write every whole byte of a line's pixels: only what lies
      // past them (a last byte's spare bits, the pitch's padding) is cleared.
      const std::size_t pitch = FreeImage_GetPitch(image);
      const std::size_t written = std::size_t{width} * bpp / 8;
      BYTE* bits = FreeImage_GetBits(image);
      for (unsigned s = 0; s < height; ++s) std::memset(bits + s * pitch + written, 0, pitch - written);
      if (unloader) *unloader = kept->get_deleter();
      kept->get_deleter() = {};
      return kept->release();
    }
    kept->reset();  // its memory goes before the new image takes its own
  }
  if (unloader) return allocate_mapped(width, height, bpp, *unloader);
  return FreeImage_Allocate(width, height, bpp, 0, 0, 0);
}

// A 1-bit image of the source's size, palette 0 black and 1 white.
FIBITMAP* new_bilevel_like(FIBITMAP* source, image_ptr* kept = nullptr,
                           image_unloader* unloader = nullptr) {
  FIBITMAP* image = allocate_like(source, 1, kept, unloader);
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

image_ptr finish_result(FIBITMAP* source, image_ptr result, bool ok) {
  if (!ok) return nullptr;  // result takes its memory along
  copy_resolution(source, result.get());
  return result;
}

// A new stage result for binarize_page (`kept` given: see allocate_like) or
// for a stage alone.
image_ptr new_result(FIBITMAP* source, unsigned bpp, image_ptr* kept) {
  image_unloader unloader;
  FIBITMAP* image = bpp == 1 ? new_bilevel_like(source, kept, kept ? &unloader : nullptr)
                             : allocate_like(source, bpp, kept, kept ? &unloader : nullptr);
  return image_ptr(image, unloader);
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

image_ptr rough_mask(FIBITMAP* source, int region_size, double sensitivity, int lower_bound,
                     int upper_bound, band_split split, image_ptr* kept = nullptr) {
  if (!is_gray8(source) || region_size < 1 || region_size > max_region_size) return nullptr;
  image_ptr result = new_result(source, 1, kept);
  if (!result) return nullptr;
  const bool ok = rough_mask_lines(lines(source), size_of(source), region_size, sensitivity,
                                   lower_bound, upper_bound, result_lines_of(result.get()), split);
  return finish_result(source, std::move(result), ok);
}

image_ptr background_surface(FIBITMAP* source, FIBITMAP* rough_mask, int region_size,
                             band_split split, image_ptr* kept = nullptr,
                             final_sums* sums = nullptr) {
  if (!is_gray8(source) || !is_bilevel_like(rough_mask, source) || region_size < 1 ||
      region_size > max_region_size)
    return nullptr;
  image_ptr result = new_result(source, FreeImage_GetBPP(source), kept);
  if (!result) return nullptr;
  const bool descending = FreeImage_GetColorType(source) == FIC_MINISWHITE;
  RGBQUAD* palette = FreeImage_GetPalette(result.get());
  for (int i = 0; i < 256; ++i) {
    const BYTE grey = static_cast<BYTE>(descending ? 255 - i : i);
    palette[i].rgbBlue = palette[i].rgbGreen = palette[i].rgbRed = grey;
  }
  const bool ok = background_lines(lines(source), lines(rough_mask), size_of(source), region_size,
                                   result_lines_of(result.get()), split, sums);
  return finish_result(source, std::move(result), ok);
}

image_ptr result_mask(FIBITMAP* source, FIBITMAP* background, FIBITMAP* rough_mask, double q,
                      double p1, double p2, band_split split, image_ptr* kept = nullptr,
                      const final_sums* sums = nullptr) {
  if (!is_gray8(source) || !is_gray8(background) || !is_bilevel_like(rough_mask, source) ||
      FreeImage_GetWidth(background) != FreeImage_GetWidth(source) ||
      FreeImage_GetHeight(background) != FreeImage_GetHeight(source))
    return nullptr;
  image_ptr result = new_result(source, 1, kept);
  if (!result) return nullptr;
  const bool ok = result_lines(lines(source), lines(background), lines(rough_mask), size_of(source),
                               q, p1, p2, result_lines_of(result.get()), split, sums);
  return finish_result(source, std::move(result), ok);
}

FIBITMAP* despeckled(FIBITMAP* mask, int max_area, int max_distance, band_split split) {
  if (!mask || FreeImage_GetImageType(mask) != FIT_BITMAP || FreeImage_GetBPP(mask) != 1 ||
      !addressable(mask) || max_area < 0 || max_distance < 0)
    return nullptr;
  image_ptr result = new_result(mask, 1, nullptr);
  if (!result) return nullptr;
  const bool ok = despeckle_lines(lines(mask), size_of(mask), max_area, max_distance,
                                  result_lines_of(result.get()), split);
  return finish_result(mask, std::move(result), ok).release();
}

// The speck filter given the page, its background and rough mask, and the
// final threshold's parameters, whose distances judge a speck's darkness.
FIBITMAP* despeckled_on_page(FIBITMAP* mask, FIBITMAP* source, FIBITMAP* background,
                             FIBITMAP* rough_mask, double q, double p1, double p2, int max_area,
                             int max_distance, band_split split) {
  if (!is_gray8(source) || !is_gray8(background) || !is_bilevel_like(rough_mask, source) ||
      !is_bilevel_like(mask, source) ||
      FreeImage_GetWidth(background) != FreeImage_GetWidth(source) ||
      FreeImage_GetHeight(background) != FreeImage_GetHeight(source) || max_area < 0 ||
      max_distance < 0)
    return nullptr;
  image_ptr result = new_result(mask, 1, nullptr);
  if (!result) return nullptr;
  const speck_page page{lines(source), lines(background), lines(rough_mask), q, p1, p2};
  const bool ok = despeckle_lines(lines(mask), size_of(mask), max_area, max_distance,
                                  result_lines_of(result.get()), split, &page);
  return finish_result(mask, std::move(result), ok).release();
}

FIBITMAP* holes_filled(FIBITMAP* mask, int max_area, band_split split) {
  if (!mask || FreeImage_GetImageType(mask) != FIT_BITMAP || FreeImage_GetBPP(mask) != 1 ||
      !addressable(mask) || max_area < 0)
    return nullptr;
  image_ptr result = new_result(mask, 1, nullptr);
  if (!result) return nullptr;
  const bool ok = fill_holes_lines(lines(mask), size_of(mask), max_area,
                                   result_lines_of(result.get()), split);
  return finish_result(mask, std::move(result), ok).release();
}

}  // namespace

FIBITMAP* niblack_threshold(FIBITMAP* source, int region_size, double sensitivity, int lower_bound,
                            int upper_bound, int threads) {
  return rough_mask(source, region_size, sensitivity, lower_bound, upper_bound, {threads}).release();
}

FIBITMAP* niblack_threshold(FIBITMAP* source, int region_size, double sensitivity, int lower_bound,
                            int upper_bound, page_cores& cores) {
  return rough_mask(source, region_size, sensitivity, lower_bound, upper_bound, {0, &cores})
      .release();
}

FIBITMAP* estimate_background(FIBITMAP* source, FIBITMAP* rough_mask, int region_size,
                              int threads) {
  return background_surface(source, rough_mask, region_size, {threads}).release();
}

FIBITMAP* estimate_background(FIBITMAP* source, FIBITMAP* rough_mask, int region_size,
                              page_cores& cores) {
  return background_surface(source, rough_mask, region_size, {0, &cores}).release();
}

FIBITMAP* final_threshold(FIBITMAP* source, FIBITMAP* background, FIBITMAP* rough_mask, double q,
                          double p1, double p2, int threads) {
  return result_mask(source, background, rough_mask, q, p1, p2, {threads}).release();
}

FIBITMAP* final_threshold(FIBITMAP* source, FIBITMAP* background, FIBITMAP* rough_mask, double q,
                          double p1, double p2, page_cores& cores) {
  return result_mask(source, background, rough_mask, q, p1, p2, {0, &cores}).release();
}

FIBITMAP* despeckle(FIBITMAP* mask, int max_area_pixels, int max_distance_pixels, int threads) {
  return despeckled(mask, max_area_pixels, max_distance_pixels, {threads});
}

FIBITMAP* despeckle(FIBITMAP* mask, int max_area_pixels, int max_distance_pixels,
                    page_cores& cores) {
  return despeckled(mask, max_area_pixels, max_distance_pixels, {0, &cores});
}

FIBITMAP* despeckle(FIBITMAP* mask, FIBITMAP* source, FIBITMAP* background, FIBITMAP* rough_mask,
                    double q, double p1, double p2, int max_area_pixels, int max_distance_pixels,
                    int threads) {
  return despeckled_on_page(mask, source, background, rough_mask, q, p1, p2, max_area_pixels,
                            max_distance_pixels, {threads});
}

FIBITMAP* despeckle(FIBITMAP* mask, FIBITMAP* source, FIBITMAP* background, FIBITMAP* rough_mask,
                    double q, double p1, double p2, int max_area_pixels, int max_distance_pixels,
                    page_cores& cores) {
  return despeckled_on_page(mask, source, background, rough_mask, q, p1, p2, max_area_pixels,
                            max_distance_pixels, {0, &cores});
}

FIBITMAP* fill_holes(FIBITMAP* mask, int max_area_pixels, int threads) {
  return holes_filled(mask, max_area_pixels, {threads});
}

FIBITMAP* fill_holes(FIBITMAP* mask, int max_area_pixels, page_cores& cores) {
  return holes_filled(mask, max_area_pixels, {0, &cores});
}

namespace {

band_split split_of(int threads) { return {threads}; }
band_split split_of(page_cores& cores) { return {0, &cores}; }

// `threads`: a thread count or a page's cores, as the stages take them. The
// images `stages` holds are taken for the new ones where they fit.
template <class Threads>
bool run_stages(FIBITMAP* source, const parameters& values, Threads& threads,
                stage_results& stages) {
  const band_split split = split_of(threads);
  image_ptr kept_mask = std::move(stages.rough_mask), kept_background = std::move(stages.background),
            kept_result = std::move(stages.result);
  // Those of another shape go before any new image takes memory.
  for (image_ptr* kept : {&kept_mask, &kept_background, &kept_result})
    if (*kept && (FreeImage_GetWidth(kept->get()) != FreeImage_GetWidth(source) ||
                  FreeImage_GetHeight(kept->get()) != FreeImage_GetHeight(source)))
      kept->reset();
  // Whole assignments: each image comes with what releases its memory.
  stages.rough_mask = rough_mask(source, values.region_size, values.sensitivity,
                                 values.lower_bound, values.upper_bound, split, &kept_mask);
  // The final stage's page sums come from making the surface.
  final_sums sums;
  if (stages.rough_mask)
    stages.background = background_surface(source, stages.rough_mask.get(), values.region_size,
                                           split, &kept_background, &sums);
  if (stages.background)
    stages.result = result_mask(source, stages.background.get(), stages.rough_mask.get(),
                                values.q, values.p1, values.p2, split, &kept_result, &sums);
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
