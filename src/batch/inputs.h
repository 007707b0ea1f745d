// Finding a run's input files: the search of folders and lists, one entry
// per file whatever its names, and the shard of them a run takes.
#pragma once

#include "failure.h"
#include "options.h"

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

// Called with a listed file's path and its name under its folder or the
// input root, without extension (as its outputs are named).
using listed_visitor = std::function<void(std::string_view path, const std::string& name)>;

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
  // With `sample`, the list is first cut to its sample (sample_drawn);
  // `every_id` still gets every file of the whole list, which no output may
  // replace, and `each_listed`, when given, is called with the path and the
  // name (relative_name) of every file of it that did not fail.
  std::vector<input_file> finish(int threads, std::uint64_t shard_index, std::uint64_t shard_count,
                                 std::size_t& listed, std::set<file_id>* every_id = nullptr,
                                 std::vector<input_file>* rivals = nullptr,
                                 const sample_spec& sample = {},
                                 const listed_visitor* each_listed = nullptr);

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
  void look_up_given(int threads);
  void sort_by_path(int threads);
  std::vector<bool> duplicates() const;
  void drop_unsampled(const sample_spec& sample, std::vector<bool>& dropped) const;
  void visit_listed(const std::vector<bool>& dropped, const listed_visitor& each) const;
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

// `path` made absolute against `cwd` and normalized lexically: "." and empty
// components go, ".." takes off the component before it; symbolic links are
// not looked at, as `realpath -s` does.
std::string lexical_absolute(const std::string& path, const std::string& cwd);

// True when `folder` is `output` or lies inside it.
bool within_output(const std::string& folder, const std::string& output);

// The name of `path` under `root` (both lexically absolute); empty when
// outside it.
std::string name_under(const std::string& path, const std::string& root);

// --sample's key of a path: a 64-bit hash of the path's bytes and the seed,
// so that a file's place in the sample depends on nothing but them.
std::uint64_t sample_key(std::string_view path, std::uint64_t seed);

// Which of `paths` (a list without duplicates) a sample takes: the
// `sample.count` with the smallest sample_key, ties by position; every one
// when the count is 0 or not below the list's size. The same paths give the
// same sample in whatever order; the cost is linear in the list.
std::vector<bool> sample_drawn(const std::vector<std::string_view>& paths,
                               const sample_spec& sample);

// Reads "N" or "N@SEED" (whole numbers, N from 1). Returns the reason it is
// wrong, or an empty string.
std::string read_sample(const std::string& text, sample_spec& sample);

// The working folder; empty when it cannot be told.
std::string current_folder();

// Reads "K/N" (whole numbers, 0 <= K < N). Returns the reason it is wrong, or
// an empty string.
std::string read_shard(const std::string& text, shard_spec& shard);

// The shard of `--shard auto`, from the environment that `variable` reads:
// a Slurm job array's (SLURM_ARRAY_TASK_ID, _MIN, _COUNT and _STEP), else a
// Kubernetes Indexed Job's JOB_COMPLETION_INDEX with `count` (--shard-count,
// 0 when not given). Returns the reason it cannot, or an empty string.
std::string shard_from_environment(const std::function<const char*(const char*)>& variable,
                                   std::uint64_t count, shard_spec& shard);

// Calls `each` for every name of a list: one a line, or NUL-separated with
// `null_separated`; empty names skipped. "-" is standard input. The failure
// when the list cannot be read.
failure read_name_list(const std::string& list, bool null_separated,
                       const std::function<void(std::string_view)>& each);

// The search the options ask for: the output folder is never searched, the
// ground truth's neither, and names are taken under --input-root.
search_options search_for(const batch_options& options);

// What the search finds for a run.
struct found_inputs {
  std::vector<input_file> files;  // the run's shard of the list
  std::size_t listed = 0;         // the whole list's size, before the shard is taken
  // With `whole_list`: the identity of every file of the list, other shards'
  // too, and the files of other shards whose outputs may share a name with
  // another file's (as input_finder::finish says).
  std::set<file_id> every_id;
  std::vector<input_file> rivals;
};

// The first phase of the search over the inputs given and those of the
// --files-from lists, then the run's shard of it. Nothing, with the reason
// reported, when a list cannot be read.
std::optional<found_inputs> find_inputs(const batch_options& options, const search_options& search,
                                        bool whole_list = false,
                                        const listed_visitor* each_listed = nullptr);

// --list-inputs: prints the files the run would take, reports the entries
// that fail; returns the exit status.
int list_inputs(const batch_options& options);
