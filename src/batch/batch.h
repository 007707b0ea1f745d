// The two modes of tovri_batch; each returns the exit status.
#pragma once

#include "options.h"

#include <string>

// The first line of a batch run's --report.
constexpr const char* report_header = "path,page,width,height,fm,fps,psnr,drd,seconds,error";

// Why --report may not be written, as the outputs are refused (empty when it
// may), checked before any work; `replace` says whether it may replace the
// file there: with --overwrite, or a report there on a resume.
std::string report_refused(const batch_options& options, bool& replace);

// Binarizes every page, optionally scoring it against its ground truth.
int run_batch(const batch_options& options);

// Scores a grid of parameter settings on the pages and prints the best.
int run_tune(const batch_options& options);

// Fits the model of --auto on the pages and their ground truth, and writes it.
int run_fit_auto(const batch_options& options);
