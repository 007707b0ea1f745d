// Finding the pages of a collection, naming their outputs, loading them and
// their ground truth.
#pragma once

#include "load.h"
#include "scoring.h"

#include <FreeImage.h>

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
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
  bool problem_resource = false;  // the problem is the machine's (its pages could not be counted)
  file_id id;            // of the file; zero when it could not be told
  // A multi-page TIFF's version when its pages were counted: each page is
  // read from that version or fails.
  file_version version;

  // The path, and the page number when the file has several.
  std::string label() const;
};

struct search_options {
  std::string output;  // never searched; files under it are not pages
  const std::set<FREE_IMAGE_FORMAT>* formats = nullptr;  // decoded; nullptr for every format
  double decode_timeout = 0;                             // 0: the decoder's default
  std::vector<std::string> skip_directories;             // never entered either (the ground truth)
  bool skip_ground_truth_names = false;  // files whose name ends "_gt" are not pages
  std::string input_root;                // outputs are named by the path under it; empty: as found
};

// An input file as the first phase of the search finds it. Only a folder's
// search opens files (to tell images from other files), so every shard of a
// run finds the same list cheaply and opens only its own files after.
struct input_file {
  std::string path;                        // as given or found
  std::string problem;                     // set when it fails as a whole
  file_id id;                              // zero when it could not be told
  FREE_IMAGE_FORMAT format = FIF_UNKNOWN;  // of a searched file; a given one is identified later
  std::uint32_t name_from = 0;             // where its name under the searched folder begins
  bool searched = false;                   // found in a folder, not given itself
};

// The first phase: the files of every input given (a file as it is, a
// folder's image files, those FreeImage identifies by content or by name,
// recursively, following symbolic links to folders), and the entries that
// fail as a whole: a missing or dangling input, a folder that cannot be
// searched, an entry named like an image that cannot be opened (a FIFO, a
// dangling link), an unreadable searched file, an input folder that is or
// lies inside the output folder, an input outside the input root.
class input_finder {
 public:
  explicit input_finder(const search_options& options);
  // A file or folder given, on the command line or in a list.
  void add(std::string_view input);
  // Shard `shard_index` of `shard_count` of everything found: the list is
  // sorted by path in byte order, each file once (by the smallest of its
  // paths, whether reached twice by name, through a link or a hard link),
  // failure entries taking their place by path, and entry i belongs to shard
  // i mod shard_count. `listed` is the size of the whole list, and
  // `every_id`, when given, gets the identity of every file in it. The given
  // names are looked up on `threads` threads, then folders searched in the
  // order given. `rivals`, when given, gets the files of other shards whose
  // outputs may take a name that another file of the whole list takes, told
  // by their names alone, in list order: the clash check takes them too.
  std::vector<input_file> finish(int threads, std::uint64_t shard_index, std::uint64_t shard_count,
                                 std::size_t& listed, std::set<file_id>* every_id = nullptr,
                                 std::vector<input_file>* rivals = nullptr);

 private:
  // An entry found; its path is in names_. Kept small: a list may name
  // millions of files, and only a shard of them become input_files.
  struct entry {
    std::size_t at = 0;
    std::uint32_t length = 0;
    std::uint32_t name_from = 0;
    file_id id;
    std::uint32_t problem = 0;  // 1 + its index in problems_; 0 for none
    FREE_IMAGE_FORMAT format = FIF_UNKNOWN;
    bool searched = false;
  };
  struct given_status {
    file_id id;
    int error = 0;  // of stat(), 0 when it succeeded
    bool folder = false, dangling = false, outside = false;
  };
  std::string_view path_of(const entry& e) const;
  entry store(std::string_view path);
  void fail(entry e, std::string problem);
  void take_given(entry e, const given_status& status);
  void add_searched(const std::string& path, std::uint32_t name_from, file_id id);
  void add_directory(const std::string& root);
  void sort_by_path(int threads);
  std::vector<bool> sharing_names(const std::vector<bool>& dropped, int threads) const;
  bool skipped_folder(const std::string& folder) const;
  bool outside_root(const std::string& path, bool folder) const;

  const search_options& options_;
  std::string names_;         // every path, each followed by a NUL
  std::vector<entry> given_;  // not looked up yet
  std::vector<entry> entries_;
  std::vector<std::string> problems_;
  std::set<file_id> folders_;  // entered, so that a loop or an alias is searched once
  std::optional<file_id> output_;
  std::string cwd_, root_;  // the input root, absolute and lexically normal
};

// The pages of the files, in their order: the last phase, which opens given
// files to identify their format and counts a TIFF's pages (in a decoder
// process). A file's relative name is its path under --input-root when given,
// else under the folder searched, or its bare name when given itself; pages
// of a multi-page TIFF get "-p<page>" (1-based). Failure entries stay, and
// the pages of a multi-page TIFF past a break in its chain are one more.
std::vector<page_ref> pages_of(const std::vector<input_file>& files, const search_options& options);

// `path` made absolute against `cwd` and normalized lexically: "." and empty
// components go, ".." takes off the component before it; symbolic links are
// not looked at, as `realpath -s` does.
std::string lexical_absolute(const std::string& path, const std::string& cwd);

// True when `folder` is `output` or lies inside it.
bool within_output(const std::string& folder, const std::string& output);

// Loads the page, in a decoder process, without printing anything; `extra_bytes_per_pixel` is what
// the caller needs beyond the stages (scoring). Returns nullptr with the
// reason set when it cannot be read, is damaged, is too large for the memory
// it can have (`admit` decides, as load_page_isolated says), or is not an
// 8-bit greyscale bitmap (with `strict`; without, of no kind convert.h
// takes); `resource` is set when the cause is the memory, not the page.
// `conversion` gets what made the page grey. A page its decoder gave while
// reporting damaged or missing data (a JPEG cut short) fails as a damaged
// file, unless `damage` is set: the page is then taken and *damage says what
// was reported, for a warning.
image_ptr load_page(const page_ref& page, std::uint64_t extra_bytes_per_pixel,
                    double decode_timeout, std::string& reason, bool& resource,
                    const admit_hook& admit = {}, bool strict = true,
                    grey_conversion* conversion = nullptr, std::string* damage = nullptr);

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
// `resource`, when given, is set when it failed for want of the machine's
// resources (its decoder could not be started, ...).
bool load_ground_truth(const std::string& path, double decode_timeout, bilevel& ink,
                       std::string& reason, std::string& warning, bool* resource = nullptr);

// The ground truth of a page of the given size, found in `directory` (never
// one of the page's `outputs`), loaded and prepared, as load_ground_truth
// says. False with the reason set when there is none, it cannot be read or
// its size differs.
bool page_ground_truth(const std::string& directory, const page_ref& page,
                       const std::vector<std::string>& outputs, int width, int height,
                       double decode_timeout, ground_truth& truth, std::string& reason,
                       std::string& warning, bool* resource = nullptr);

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
