#include "binarize.h"

bool binarize_page(FIBITMAP* source, const parameters& values, int threads, stage_results& stages) {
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
