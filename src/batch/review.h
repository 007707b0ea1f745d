// --review DIR: a static HTML review of a run. Each page decoded leaves two
// small PNG thumbnails in DIR/thumbs/ (page and result side by side, and a
// 1:1 crop of the result's densest region); at the end of the run, stopped or
// not, DIR/index.html and DIR/page-N.html show every page as a card.
#pragma once

#include "failure.h"
#include "options.h"
#include "pages.h"

#include <FreeImage.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// What a page left for the review while its images were at hand.
struct review_images {
  bool made = false;        // both thumbnails were written this run
  double ink_share = -1;    // of its result, 0 to 1; below 0: not measured
  std::string problem;      // why a thumbnail could not be written
};

// One card of the review: a page as its record tells it. Flags and measures
// are what the run knows of the page; the folder ranks a page's measures
// against.
struct review_entry {
  std::string label, input, folder, status;
  std::vector<std::string> flags;
  std::vector<std::pair<std::string, double>> measures;
  double seconds = 0;
  std::string override_row;  // "path",page,"--q 1.7", for the user to edit
  std::string note;          // why it failed, or its warnings
  std::string thumbnail;     // under the review folder; empty when there is none
  std::string crop;
  std::string no_thumbnail;  // what the card says instead of a thumbnail
};

// The thumbnails' names under the review folder, from a hash of the input's
// path and the page: safe whatever bytes the input's name holds.
std::string thumbnail_name(const page_ref& page);
std::string crop_name(const page_ref& page);

// Writes the page's thumbnails into `folder`/thumbs/ from its 8-bit grey page
// and its 1-bit result (palette 0 ink), and measures the result's ink share.
review_images make_review_images(const std::string& folder, const page_ref& page, FIBITMAP* grey,
                                 FIBITMAP* result);

struct page_result;
// The page's card; `folder` is the review folder, whose thumbnails a
// skipped page reuses.
review_entry review_entry_of(const std::string& folder, const page_ref& page,
                             const page_result& result);

// The refusal of a review folder that is the output folder, lies inside or
// around it, or lies inside an input folder (a rerun would take its
// thumbnails for pages): status 2. Else the folder and its thumbs/ are made
// and checked writable (status 1 when they cannot be). nullopt when it may
// be used, or no review was asked for.
std::optional<int> check_review_folder(const batch_options& options);

// The order of the contact sheet: flagged pages first, then by how far their
// measures lie from their folder's medians (the sum over measures of
// |x - median| / MAD), the farthest first; ties keep the run's order.
std::vector<std::size_t> review_order(const std::vector<review_entry>& entries);

// The spot-check sample: the `count` pages with the smallest hash of
// (seed, input path, page), so that it is stable for a given list whatever
// its order.
constexpr std::uint64_t review_sample_seed = 1;
std::vector<std::size_t> review_sample(const std::vector<review_entry>& entries, std::size_t count);

// Cards on each page of the contact sheet.
constexpr std::size_t review_cards_per_page = 200;

// Writes the HTML of the review into `folder`, every file whole through the
// atomic writer; the failure of the first file that could not be.
failure write_review(const std::string& folder, const std::vector<review_entry>& entries);

// `text` for HTML text and attribute values: made printable (bytes not
// UTF-8 as \xNN), then &, <, >, " and ' as entities.
std::string html_escape(const std::string& text);
