// Lists of inputs and shards: what a run takes, made the same on every
// machine of a split run.
#pragma once

#include "options.h"
#include "pages.h"

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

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
// `null_separated`; empty names skipped. "-" is standard input. False with
// the reason set when the list cannot be read.
bool read_name_list(const std::string& list, bool null_separated,
                    const std::function<void(std::string_view)>& each, std::string& reason);

// The search the options ask for: the output folder is never searched, the
// ground truth's neither, and names are taken under --input-root.
search_options search_for(const batch_options& options);

// The first phase of the search over the inputs given and those of the
// --files-from lists, then the run's shard of it. `listed` is the size of
// the whole list before the shard is taken; `every_id`, when given, gets the
// identity of every file in it, other shards' too, and `rivals` the files of
// other shards whose outputs may share a name with another file's (as
// input_finder::finish says). False, with the reason reported, when a list
// cannot be read.
bool find_inputs(const batch_options& options, const search_options& search,
                 std::vector<input_file>& files, std::size_t& listed,
                 std::set<file_id>* every_id = nullptr, std::vector<input_file>* rivals = nullptr);

// --list-inputs: prints the files the run would take, reports the entries
// that fail; returns the exit status.
int list_inputs(const batch_options& options);
