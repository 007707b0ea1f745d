// The two modes of tovri_batch; each returns the exit status.
#pragma once

#include "options.h"

#include <string>

// Binarizes every page, optionally scoring it against its ground truth.
int run_batch(const batch_options& options);

// Scores a grid of parameter settings on the pages and prints the best.
int run_tune(const batch_options& options);

// Fits the model of --auto on the pages and their ground truth, and writes it.
int run_fit_auto(const batch_options& options);
