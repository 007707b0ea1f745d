// Finding the pages of a collection, naming their outputs, loading them and
// their ground truth.
#pragma once

#include "load.h"
#include "scoring.h"

#include <FreeImage.h>

#include <sys/types.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

// A file's identity: the same for every name of it (links, aliases).
struct file_id {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator<(const file_id& other) const {
    return device != other.device ? device < other.device : inode < other.inode;
  }
  bool operator==(const file_id& other) const {
    return device == other.device && inode == other.inode;
  }
};

// One page of an input file.
struct page_ref {
  std::string path;      // the file, as found
  std::string relative;  // output name under the output directory, without ".tif"
  int page = 0;          // 0-based page of a multi-page TIFF
  int page_count = 1;    // pages in the file
  std::string problem;   // set when the page cannot be processed at all
  file_id id;            // of the file; zero when it could not be told

  // The path, and the page number when the file has several.
  std::string label() const;
};

struct search_options {
  std::string output;  // never searched; files under it are not pages
  const std::set<FREE_IMAGE_FORMAT>* formats = nullptr;  // decoded; nullptr for every format
  double decode_timeout = 0;                             // 0: the decoder's default
  std::vector<std::string> skip_directories;             // never entered either (the ground truth)
  bool skip_ground_truth_names = false;  // files whose name ends "_gt" are not pages
};

// Every page of the inputs, in order: a file as given, a directory's image
// files (those FreeImage identifies by content or by name) recursively in
// name order, following symbolic links to folders. A file or directory's
// relative name is its path under the directory given, or its bare name when
// given itself; pages of a multi-page TIFF get "-p<page>" (1-based). A file
// reached twice (named twice, or through a link or a hard link) is taken once.
// Every input that could not be searched or read comes back as an entry with
// `problem` set: a missing or special file, a folder that cannot be read, an
// entry named like an image that cannot be opened (a dangling link, a FIFO),
// an unreadable file, an input folder that is or lies inside the output
// folder, and the pages of a multi-page TIFF past a break in its chain.
std::vector<page_ref> find_pages(const std::vector<std::string>& inputs,
                                 const search_options& options);

// True when `folder` is `output` or lies inside it.
bool within_output(const std::string& folder, const std::string& output);

// Loads the page, in a decoder process, without printing anything; `extra_bytes_per_pixel` is what
// the caller needs beyond the stages (scoring). Returns nullptr with the
// reason set when it cannot be read, is damaged, is too large for the memory
// it can have (`admit` decides, as load_page_isolated says), or is not an
// 8-bit greyscale bitmap; `resource` is set when the cause is the memory,
// not the page.
image_ptr load_page(const page_ref& page, std::uint64_t extra_bytes_per_pixel,
                    double decode_timeout, std::string& reason, bool& resource,
                    const admit_hook& admit = {});

// The ground-truth file for a page: "<dir>/<relative><suffix>.<extension>" for
// suffix "_gt", "-gt", ".gt" or none (in that order of preference) and any
// image extension FreeImage knows; never the page's own file nor one of its
// `outputs`, whatever their names. Empty when none.
std::string find_ground_truth(const std::string& directory, const page_ref& page,
                              const std::vector<std::string>& outputs = {});

// A ground-truth image as ink (grey level 0, after FreeImage's conversion to
// greyscale) and paper (anything else). False with the reason set when it
// cannot be loaded or converted. `warning` is set when it cannot be right: no
// pixel at 0 but many dark grey ones (ink stored as grey), or most of the
// page ink (inverted).
bool load_ground_truth(const std::string& path, double decode_timeout, bilevel& ink,
                       std::string& reason, std::string& warning);

// The ground truth of a page of the given size, found in `directory` (never
// one of the page's `outputs`), loaded and prepared, as load_ground_truth
// says. False with the reason set when there is none, it cannot be read or
// its size differs.
bool page_ground_truth(const std::string& directory, const page_ref& page,
                       const std::vector<std::string>& outputs, int width, int height,
                       double decode_timeout, ground_truth& truth, std::string& reason,
                       std::string& warning);

// Memory that scoring a page takes, beyond the stages: the result and the
// ground truth as bilevel pages, the skeleton, and the decoded ground truth.
constexpr std::uint64_t scoring_bytes_per_pixel = 6;

// Runs one page's work, which sets `failure` when the page fails. Whatever it
// throws becomes that page's failure too, so no page can end the run:
// running out of memory as "not enough memory" (`resource` then set),
// anything else with its text.
void run_page(std::string& failure, bool& resource, const std::function<void()>& work);

// A stage mask (1-bit, clear bit = ink) in picture order.
bilevel mask_ink(FIBITMAP* mask);
