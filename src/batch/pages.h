// A run's input files as pages: a multi-page TIFF's pages each on their own,
// their output names, and reading one of them.
#pragma once

#include "decoder_process.h"
#include "failure.h"
#include "inputs.h"
#include "load.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// One page of an input file.
struct page_ref {
  std::string path;      // the file, as found
  std::string relative;  // output name under the output directory, without ".tif"
  int page = 0;          // 0-based page of a multi-page TIFF
  int page_count = 1;    // pages in the file
  failure problem;       // set when the page cannot be processed at all
  file_id id;            // of the file; zero when it could not be told
  // A multi-page TIFF's version when its pages were counted: each page is
  // read from that version or fails.
  file_version version;

  // The path, and the page number when the file has several.
  std::string label() const;
};

// The pages of the files, in their order: the last phase, which opens given
// files to identify their format and counts a TIFF's pages (in a decoder
// process). A file's relative name is its path under --input-root when given,
// else under the folder searched, or its bare name when given itself; pages
// of a multi-page TIFF get "-p<page>" (1-based). Failure entries stay, and
// the pages of a multi-page TIFF past a break in its chain are one more.
std::vector<page_ref> pages_of(const std::vector<input_file>& files, const search_options& options);

// The output name of a file, without extension: under the input root `root`
// when there is one, else under the folder it was found in (from
// `name_from`), else its bare name.
std::string relative_name(std::string_view path, bool searched, std::uint32_t name_from,
                          const std::string& cwd, const std::string& root);

// A page's size and resolution, as its bitmap says.
struct page_size {
  int width = 0, height = 0;
  double dpi_x = 0, dpi_y = 0;  // 0: the page does not say
};
page_size size_of(FIBITMAP* image);

// How a page is read.
struct read_settings {
  std::uint64_t extra_bytes_per_pixel = 0;  // what the caller needs beyond the stages (scoring)
  double decode_timeout = 0;
  bool strict = true;            // 8-bit greyscale pages only; else every kind convert.h takes
  bool accept_damaged = false;   // take a page its decoder reported damaged, with a warning
  bool ignore_orientation = false;  // keep the stored pixels, whatever the orientation tag says
};

struct read_page_result {
  image_ptr image;  // nullptr when it failed
  failure failed;
  grey_conversion conversion = grey_conversion::none;  // what made the page grey
  std::string damage;  // with accept_damaged: what its decoder reported, for a warning
  int orientation = 1;  // the page's orientation tag (1 to 8), whether or not it was honoured
  bool turned = false;  // the page was turned or mirrored upright by it
};

// Reads the page, in a decoder process, without printing anything. It fails
// when it cannot be read, is damaged (a JPEG cut short, unless
// accept_damaged), is too large for the memory it can have (`admit` decides,
// as load_page_isolated says; a resource failure when others hold the
// memory), or is of no kind the settings take; a page of a multi-page file
// fails when the file changed since its pages were counted. A page whose
// orientation tag says it is stored turned or mirrored comes upright, unless
// ignore_orientation.
read_page_result read_page(const page_ref& page, const read_settings& settings,
                           const admit_hook& admit = {});
