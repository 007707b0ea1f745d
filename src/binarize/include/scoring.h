// The measures that compare a binarized page with its ground truth, ink being
// the positive class.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// A bilevel page in picture order: ink[y * width + x], y = 0 the top row;
// 1 is ink, 0 paper.
struct bilevel {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> ink;
};

// The ground truth with what every comparison against it needs, computed once.
struct ground_truth {
  std::string path;  // the file it came from, for messages
  bilevel ink;
  bilevel skeleton;  // zhang_suen_skeleton(ink)
  std::uint64_t ink_pixels = 0;
  std::uint64_t skeleton_pixels = 0;
  std::uint64_t mixed_blocks = 0;  // NUBN: 8 x 8 blocks neither all ink nor all paper
};

struct measures {
  double fm = 0;    // F-measure, percent
  double fps = 0;   // pseudo F-measure, percent
  double psnr = 0;  // dB; infinite when no pixel differs
  double drd = 0;   // distance-reciprocal distortion
};

// The mean of each measure over the pages added.
struct mean_measures {
  measures sum;
  std::size_t count = 0;
  void add(const measures& m);
  measures mean() const;  // all 0 when nothing was added
};

// Zhang-Suen thinning: ink reduced to strokes one pixel wide. Positions outside
// the page are paper.
bilevel zhang_suen_skeleton(const bilevel& ink);

// Counts the 8 x 8 blocks (those at the right and bottom edges cut to the page)
// that hold both ink and paper.
std::uint64_t mixed_block_count(const bilevel& ink);

ground_truth prepare_ground_truth(bilevel ink);

// Scores `result` (same size as the ground truth). Conventions where a ratio
// has no cases: when neither has any ink, FM and Fps are 100; otherwise a 0/0
// precision or recall is 0, and so is FM when both are 0; the pseudo-recall is
// the recall when the skeleton is empty; DRD divides by 1 when no block is mixed.
measures score(const bilevel& result, const ground_truth& truth);

// The F-measure `result` would score against the ground truth inverted (ink
// and paper swapped): far above its real score, the ground truth is likely
// inverted.
double inverted_fm(const bilevel& result, const ground_truth& truth);
