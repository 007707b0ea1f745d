// The three stages chained as both executables run them.
#pragma once

#include "arguments.h"
#include "image_input.h"

#include <FreeImage.h>

struct stage_results {
  image_ptr rough_mask;
  image_ptr background;
  image_ptr result;
};

// Runs niblack_threshold, estimate_background and final_threshold on `source`
// (8-bit FIT_BITMAP) with checked `values`. Returns false when a stage found no
// memory for its result; the stages that ran keep theirs.
bool binarize_page(FIBITMAP* source, const parameters& values, stage_results& stages);
