// The command line of tovri_batch.
#pragma once

#include "arguments.h"

#include <string>
#include <vector>

// Values of one tuned parameter; the grid is their product.
struct tune_grid {
  std::vector<int> region_size{11, 15, 21, 31, 45, 61};
  std::vector<double> sensitivity{-0.4, -0.2, 0.0, 0.2, 0.4, 0.6, 0.8};
  std::vector<double> q{0.6, 1.0, 1.4, 1.8, 2.2, 2.6};
  std::vector<double> p1{0.3, 0.5, 0.7, 0.9};
  std::vector<double> p2{0.4, 0.6, 0.8, 1.0};
};

struct batch_options {
  parameters values{31, -0.2, 0, 255, 1.0, 0.5, 0.8};
  std::string output;               // output directory (not with --tune)
  std::vector<std::string> inputs;  // files and directories
  std::string ground_truth;         // directory, empty for none
  std::string report;               // CSV file, empty for none
  int jobs = 0;                     // 0: one per core
  bool keep_intermediate = false;
  bool overwrite = false;
  bool quiet = false;
  bool tune = false;
  tune_grid grid;
  bool help = false;
};

// Parses argv. Returns an empty string on success, else the one-line reason
// the command line is wrong.
std::string parse_options(int argc, char* const* argv, batch_options& options);

extern const char* const batch_help;
