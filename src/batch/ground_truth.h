// Ground truth: finding a page's, loading it, and scoring a result against it.
#pragma once

#include "failure.h"
#include "options.h"
#include "pages.h"
#include "scoring.h"

#include <FreeImage.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Memory that scoring a page takes, beyond the stages: the result and the
// ground truth as bilevel pages, the skeleton, and the decoded ground truth.
constexpr std::uint64_t scoring_bytes_per_pixel = 6;

// The ground-truth file for a page: "<dir>/<relative><suffix>.<extension>" for
// suffix "_gt", "-gt", ".gt" or none (in that order of preference) and any
// image extension FreeImage knows; never the page's own file nor one of its
// `outputs`, whatever their names. Empty when none.
std::string find_ground_truth(const std::string& directory, const page_ref& page,
                              const std::vector<std::string>& outputs = {});

// A page's ground truth, found in `directory` (never one of the page's
// `outputs`), loaded as ink (grey level 0, after FreeImage's conversion to
// greyscale) and paper (anything else), and prepared. It fails when there is
// none, it cannot be read or its size is not the page's (`width` x
// `height`); a resource failure when its decoder lacked the machine's
// resources. `warning` is set when it cannot be right: no pixel at 0 but many
// dark grey ones (ink stored as grey), or most of the page ink (inverted).
struct page_truth {
  ground_truth truth;
  failure failed;
  std::string warning;
};
page_truth page_ground_truth(const std::string& directory, const page_ref& page,
                             const std::vector<std::string>& outputs, int width, int height,
                             double decode_timeout);

// A result scored against its page's ground truth; the warning also says
// when the ground truth looks inverted.
struct page_score {
  std::optional<measures> scores;  // none when it failed
  failure failed;
  std::string warning;
};
page_score score_result(const batch_options& options, const page_ref& page,
                        const std::vector<std::string>& outputs, const bilevel& result);

// A result written before (an output, a page of a multi-page output, the
// page kept for one: `page_of_file` >= 0 for the page of a multi-page file),
// read back and scored. `size` gets the result's size.
page_score score_written(const batch_options& options, const page_ref& page,
                         const std::vector<std::string>& outputs, const std::string& written,
                         int page_of_file, page_size& size);

// A stage mask (1-bit, clear bit = ink) in picture order.
bilevel mask_ink(FIBITMAP* mask);
