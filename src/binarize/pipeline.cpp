/*
 * Binarizes a page in three dependent stages: a rough mask, a background estimated with that mask,
 * and a final threshold that takes both. Each later stage runs only if the one before it left a
 * bitmap. The two entry points share this path and differ only in what the stages get to spread
 * their work over.
 */
#include "binarize.h"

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
