// --multipage: the pages of a multi-page TIFF go into one multi-page G4 TIFF,
// written once its last page is done.
#pragma once

#include "failure.h"
#include "g4_tiff.h"
#include "options.h"
#include "page_job.h"
#include "pages.h"

#include <FreeImage.h>

#include <cstddef>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

// A 1-bit mask as the G4 TIFF its own file would hold, in memory, into
// `encoded`; the failure when it cannot be encoded.
failure encode_g4_page(FIBITMAP* mask, std::string& encoded, const provenance* origin = nullptr);

// Single-page TIFFs (as encode_g4_page gives them) as one multi-page TIFF, in
// order: each page's tags and compressed strips copied as they are, never
// decoded, and marked as page i of n, into `joined`; the failure when one
// cannot be read.
failure join_tiff_pages(const std::vector<std::string>& pages, std::string& joined);

// The pages of every multi-page output of a run, by file: each page's encoded
// result is kept until the last page of its file ends, since the workers end
// a file's pages in any order. What is held is the G4 encoding (some 100 KB a
// 600 dpi A4 page; its 1-bit mask would be 4 MB), and only for files with a
// page still in flight; a page that fails drops its file's at once.
class multipage_outputs {
 public:
  multipage_outputs(const batch_options& options, const std::vector<page_ref>& pages);

  // A file whose pages have all ended.
  struct ended_file {
    std::size_t first = 0, count = 0;   // its pages' indices in the run
    std::vector<std::string> encoded;   // each page's; empty when one failed or was skipped
    std::optional<std::size_t> failed;  // the first of its pages that failed without a result
  };

  // Whether page `i` belongs to a multi-page output.
  bool joined(std::size_t i) const { return group_of_[i] != none; }
  // Records page `i` (of a multi-page output) as ended with its encoded
  // result (empty when it has none), `failed` when it failed without one.
  // Returns its file when this was the file's last page.
  std::optional<ended_file> page_ended(std::size_t i, std::string encoded, bool failed);
  // Files with some of their pages ended but not all (a stopped run), and
  // those pages, whose held results are dropped.
  std::vector<std::size_t> unfinished_pages();

 private:
  static constexpr std::size_t none = static_cast<std::size_t>(-1);
  struct group {
    std::size_t first = 0, count = 0, ended = 0;
    std::vector<std::string> encoded;
    std::vector<bool> done;
    std::optional<std::size_t> failed;
  };
  std::vector<std::size_t> group_of_;
  std::vector<group> groups_;
  std::mutex mutex_;
};

// The finished pages of a multi-page output not yet written, kept beside it
// in the folder ".<name>.partial" (one G4 TIFF a page, "p<N>.<key>.page"), so
// that a run stopped halfway through a long file loses none of them: a rerun
// with --skip-existing joins the pages kept with those it does. The key
// holds the input's identity (device, inode, size, modification time) and
// the settings that shape a result, so that pages of another version of the
// file, or made otherwise, are never joined. Nothing there ends in .tif or
// .png: no kept page is taken for an output. The folder goes when the output
// is written.
struct kept_pages {
  std::string folder;
  std::string key;  // empty when the input cannot be told: nothing is kept
  // Where page `page` (0-based) is kept.
  std::string page_name(int page) const;
};
// `output` is the output's path, `settings` what shapes a page's result.
kept_pages kept_pages_of(const std::string& output, const std::string& input,
                         const std::string& settings);
// The kept pages of the multi-page output `output` that `page` goes into.
kept_pages kept_pages_for(const batch_options& options, const page_ref& page,
                          const std::string& output);
// The kept result of `page`, if there is one under this key.
bool read_kept_page(const kept_pages& kept, int page, std::string& encoded);
// Keeps `encoded` as `page`'s result; the failure when it cannot be written.
failure keep_page(const kept_pages& kept, int page, const std::string& encoded);
// Removes the folder and every page kept in it.
void drop_kept_pages(const kept_pages& kept);

// Writes a multi-page output whose pages have all ended, and records on its
// pages what became of it: written; skipped, when a concurrent run wrote it
// (a page found it there); or failed on every page not failed already,
// saying why: a page of it failed, so the file would lack it, or it could not
// be joined or written.
void finish_multipage(const batch_options& options, const std::vector<page_ref>& pages,
                      const std::vector<page_plan>& plans, const std::set<file_id>& inputs,
                      multipage_outputs::ended_file& file, std::vector<page_result>& results);
