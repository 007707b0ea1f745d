/*
 * Turns names from the command line, from lists and from searched folders into the sorted files
 * one run works on. input_finder::add only stores a name; finish then looks the names up, sorts,
 * marks duplicates, draws the sample and deals out shards, and each step relies on the one before.
 * Paths lie in one shared buffer that entries refer to by offset, and a failed entry keeps its
 * place in the list with its problem. Shards go by position, so runs that divide the work must see
 * the same list. The readers of --sample, --shard and name lists set their result only when the
 * whole text is valid.
 */
#include "inputs.h"

#include "decoder_process.h"
#include "machine.h"
#include "messages.h"
#include "outputs.h"
#include "pages.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <system_error>
#include <unordered_map>

namespace fs = std::filesystem;

namespace {
// A whole number in plain digits: the strict reading, without a sign.
bool read_count(const std::string& digits, std::uint64_t& value) {
  // The test of the first character refuses a sign or a space before the number is read. The upper
  // limit is INT64_MAX, so the cast to unsigned keeps the value, and on failure `value` is left
  // alone.
  std::int64_t read = 0;
  if (digits.empty() || digits[0] < '0' || digits[0] > '9' ||
      read_integer_strict(digits, 0, INT64_MAX, read) != strict_number::ok)
    return false;
  value = static_cast<std::uint64_t>(read);
  return true;
}

// The value of a variable as a whole number, or an empty string when it is.
std::string read_variable(const std::function<const char*(const char*)>& variable, const char* name,
                          std::uint64_t& value) {
  const char* text = variable(name);
  if (!text) return std::string(name) + " is not set";
  if (!read_count(text, value))
    return std::string(name) + " is not a whole number: \"" + text + "\"";
  return {};
}

bool ends_with(const std::string& text, const std::string& end) {
  // The size is compared first, as the subtraction would wrap around for a text shorter than its
  // ending.
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

bool same_file(const fs::path& a, const fs::path& b) {
  std::error_code error;
  return fs::equivalent(a, b, error);
}

// A name FreeImage would take for an image's: what a page that cannot be
// opened at all must look like to be reported rather than passed over.
bool named_like_an_image(const fs::path& path) {
  return FreeImage_GetFIFFromFilename(path.c_str()) != FIF_UNKNOWN;
}

// Device and inode name a file whatever its path. stat follows symbolic links, so a link and its
// target get the same identity.
std::optional<file_id> id_of(const fs::path& path) {
  struct stat info;
  if (stat(path.c_str(), &info) != 0) return std::nullopt;
  return file_id{info.st_dev, info.st_ino};
}

std::string outside_root_problem(const std::string& root) {
  return "lies outside --input-root " + quote(root);
}

}  // namespace

// Empty when the system cannot tell; lexical_absolute then places relative names directly under
// "/".
std::string current_folder() {
  std::error_code error;
  const fs::path folder = fs::current_path(error);
  return error ? std::string() : folder.string();
}

// Both paths must be as lexical_absolute makes them, without a final slash. Under "/a/b", "/a/b/c"
// gives "c"; "/a/bc" gives nothing because no slash follows the root, and neither does "/a/b"
// itself.
std::string name_under(const std::string& path, const std::string& root) {
  if (root == "/") return path.substr(1);
  if (path.size() > root.size() + 1 && path.compare(0, root.size(), root) == 0 &&
      path[root.size()] == '/')
    return path.substr(root.size() + 1);
  return {};
}

// Works on the text alone and resolves no symbolic links, so the path need not exist. With the
// folder "/w", "x/./../y//z" becomes "/w/y/z": "." and the empty part are skipped, and ".." takes
// "x" off again.
std::string lexical_absolute(const std::string& path, const std::string& cwd) {
  const std::string whole = !path.empty() && path[0] == '/' ? path : cwd + "/" + path;
  std::string normal;
  for (std::size_t at = 0; at < whole.size();) {
    std::size_t end = whole.find('/', at);
    if (end == std::string::npos) end = whole.size();
    const std::size_t length = end - at;
    if (length == 2 && whole.compare(at, 2, "..") == 0) {
      // At the top nothing is left to remove, so ".." stays at "/".
      const std::size_t slash = normal.rfind('/');
      normal.resize(slash == std::string::npos ? 0 : slash);
    } else if (length > 0 && !(length == 1 && whole[at] == '.')) {
      normal += '/';
      normal.append(whole, at, length);
    }
    at = end + 1;
  }
  return normal.empty() ? "/" : normal;
}

// The output's identity is taken once, here: a folder that does not exist yet has none, and
// skipped_folder then cannot match it. The working folder and the root stay empty without
// --input-root.
input_finder::input_finder(const search_options& options) : options_(options) {
  if (!options.output.empty()) output_ = id_of(options.output);
  if (!options.input_root.empty()) {
    cwd_ = current_folder();
    root_ = lexical_absolute(options.input_root, cwd_);
  }
}

// The view points into names_ and lasts only until the next store, which may move the buffer.
std::string_view input_finder::path_of(const entry& e) const {
  return std::string_view(names_.data() + e.at, e.length);
}

// An offset stays valid when the buffer grows, where a pointer would not. The NUL added after each
// path lets look_up_given pass its address straight to stat.
input_finder::entry input_finder::store(std::string_view path) {
  entry e;
  e.at = names_.size();
  e.length = static_cast<std::uint32_t>(path.size());
  names_ += path;
  names_ += '\0';
  return e;
}

void input_finder::fail(entry e, std::string problem) {
  problems_.push_back(std::move(problem));
  // Taken after the push, so this is the index plus one; 0 is left to mean that there is no
  // problem.
  e.problem = static_cast<std::uint32_t>(problems_.size());
  entries_.push_back(e);
}

// The root itself is accepted as a folder to search, but not as a file, since it would have no
// name under itself.
bool input_finder::outside_root(const std::string& path, bool folder) const {
  if (root_.empty()) return false;
  const std::string absolute = lexical_absolute(path, cwd_);
  return !(folder && absolute == root_) && name_under(absolute, root_).empty();
}

void input_finder::add(std::string_view input) {
  // No system takes a name this long; the entry shows its start.
  if (input.size() >= std::numeric_limits<std::uint32_t>::max()) {
    fail(store(input.substr(0, 256)), "is a name of " + std::to_string(input.size()) + " bytes");
    return;
  }
  // Nothing is asked of the file system yet; finish does that for all names together.
  given_.push_back(store(input));
}

void input_finder::take_given(entry e, const given_status& status) {
  const std::string_view path = path_of(e);
  // Only a line of a list read without --null can hold one; the name would
  // end there for the system, and another file be taken.
  if (path.find('\0') != std::string_view::npos) {
    fail(e, "holds a NUL byte (a list of NUL-separated names needs --null)");
    return;
  }
  if (status.error != 0) {
    fail(e, status.dangling ? "is a symbolic link to a missing file"
                            : std::string(std::strerror(status.error)));
    return;
  }
  // Outside the root before the identity, so that an outside name of a file
  // never stands for an inside one.
  if (status.outside) {
    fail(e, outside_root_problem(options_.input_root));
    return;
  }
  if (status.folder) {
    // Copied because add_directory stores new paths, which may move the buffer under `path`.
    const std::string folder(path);
    if (within_output(folder, options_.output))
      fail(e, "is the output folder or lies inside it: its files are outputs, not pages");
    else
      add_directory(folder);
    return;
  }
  // The format is not looked up for a file given by name, and it is listed even if it is no image;
  // only searched files are filtered by format.
  e.id = status.id;
  entries_.push_back(e);
}

// A file found by the search: a file FreeImage cannot tell is no image (a
// folder may hold other files) and is passed over, unless it could not be
// read, or is empty and named like one.
void input_finder::add_searched(const std::string& path, std::uint32_t name_from, file_id id) {
  std::string reason;
  bool missing = false;
  const file_kind kind = classify_file(path.c_str(), reason, missing);
  FREE_IMAGE_FORMAT format = FIF_UNKNOWN;
  if (kind == file_kind::regular && !missing) {
    format = identify_format(path.c_str());
    if (format == FIF_UNKNOWN) {
      // An empty reason means the file was read well and is simply no image. The comparison with
      // "is empty" depends on the exact wording of classify_file.
      if (reason.empty() || (reason == "is empty" && !named_like_an_image(path))) return;
    }
  }  // else changed since the folder was read: `reason` says how
  entry e = store(path);
  e.name_from = name_from;
  e.searched = true;
  e.id = id;  // so that a failing file reached twice fails once
  if (format == FIF_UNKNOWN) {
    fail(e, reason);
    return;
  }
  e.format = format;
  entries_.push_back(e);
}

// Asked only about folders met during a search. A folder given by name is checked against the
// output in take_given, and is searched even if it is one of skip_directories.
bool input_finder::skipped_folder(const std::string& folder) const {
  if (output_ && id_of(folder) == output_) return true;
  for (const std::string& skip : options_.skip_directories)
    if (same_file(folder, skip)) return true;
  return false;
}

// Every file under `root`; a folder that cannot be read, and an entry named
// like an image that cannot be opened, are failed entries.
void input_finder::add_directory(const std::string& root) {
  // Every path found is the root's text, a separator, then its name under it.
  const auto name_from = static_cast<std::uint32_t>(root.size() + (root.back() == '/' ? 0 : 1));
  // For the root "pages" name_from is 6, so "pages/a.png" is named "a.png"; "pages/" gives 6 as
  // well. A `from` of 0 marks the root itself, which was given and not found by a search.
  const auto failed_here = [&](const std::string& path, std::uint32_t from, std::string problem) {
    entry e = store(path);
    e.name_from = from;
    e.searched = from != 0;
    fail(e, std::move(problem));
  };
  // A stack in place of recursion, so deep trees cost no call depth. The order in which folders
  // are visited does not matter, because finish sorts the entries.
  std::vector<std::string> folders_left = {root};
  // Recorded so that a link leading back to the root is not followed. The answer is ignored: a
  // root seen before is searched again, and duplicates() drops the files found twice.
  if (const std::optional<file_id> id = id_of(root)) folders_.insert(*id);
  while (!folders_left.empty()) {
    const std::string folder = std::move(folders_left.back());
    folders_left.pop_back();
    const std::uint32_t folder_from = folder == root ? 0 : name_from;
    std::error_code error;
    fs::directory_iterator it(folder, error);
    if (error) {
      failed_here(folder, folder_from, "cannot be searched: " + error.message());
      continue;
    }
    // A failing increment ends the loop; the entries found until then stay, and the folder is
    // reported below.
    for (; !error && it != fs::directory_iterator(); it.increment(error)) {
      std::string path = it->path().string();
      struct stat info;
      if (stat(path.c_str(), &info) != 0) {
        // Saved at once, since the calls that follow may change errno.
        const int stat_error = errno;
        struct stat link;
        // When lstat fails too, the entry has vanished since the folder was read, and it is passed
        // over.
        if (named_like_an_image(path) && lstat(path.c_str(), &link) == 0)
          failed_here(path, name_from,
                      S_ISLNK(link.st_mode) ? "is a symbolic link to a missing file"
                                            : std::string(std::strerror(stat_error)));
        continue;
      }
      if (S_ISDIR(info.st_mode)) {
        // Symbolic links to folders are followed; a folder seen before (a
        // loop, or an alias) is searched once.
        if (!skipped_folder(path) && folders_.insert({info.st_dev, info.st_ino}).second)
          folders_left.push_back(std::move(path));
        continue;
      }
      // Passes over "p1_gt.png", whose stem is "p1_gt", but only in a search: the same file given
      // by name is still taken.
      if (options_.skip_ground_truth_names && ends_with(fs::path(path).stem().string(), "_gt"))
        continue;
      if (S_ISREG(info.st_mode))
        add_searched(path, name_from, {info.st_dev, info.st_ino});
      else if (named_like_an_image(path))
        failed_here(path, name_from,
                    S_ISFIFO(info.st_mode) ? "is a FIFO; give it by name to read it"
                                           : "is not a regular file");
    }
    if (error) failed_here(folder, folder_from, "cannot be searched: " + error.message());
  }
}

void input_finder::sort_by_path(int threads) {
  // Runs sorted side by side, then merged in pairs.
  const auto by_path = [this](const entry& a, const entry& b) { return path_of(a) < path_of(b); };
  // One run for each 65,536 entries, but at least one and at most `threads`, which must not be
  // below 1. With 200,000 entries and 8 threads there are 3 runs, bounded at 0, 66,666, 133,333
  // and 200,000.
  const std::size_t runs = std::clamp<std::size_t>(entries_.size() / 65536, 1, threads);
  std::vector<std::size_t> bounds;
  for (std::size_t r = 0; r <= runs; ++r) bounds.push_back(entries_.size() * r / runs);
  const auto at = [&](std::size_t i) { return entries_.begin() + static_cast<std::ptrdiff_t>(i); };
  run_parallel(runs, threads,
               [&](std::size_t r) { std::sort(at(bounds[r]), at(bounds[r + 1]), by_path); });
  // The width counts runs and doubles each round. With 3 runs, the first round merges runs 0 and 1
  // and leaves run 2 as it is, and the second joins the two parts. The pairs of a round do not
  // overlap, so they can be merged side by side.
  for (std::size_t width = 1; width < runs; width *= 2)
    run_parallel((runs + 2 * width - 1) / (2 * width), threads, [&](std::size_t pair) {
      const std::size_t first = pair * 2 * width, middle = std::min(first + width, runs),
                        last = std::min(first + 2 * width, runs);
      std::inplace_merge(at(bounds[first]), at(bounds[middle]), at(bounds[last]), by_path);
    });
}

std::vector<bool> input_finder::sharing_names(const std::vector<bool>& dropped,
                                              int threads) const {
  // Each file's relative name, as pages_of makes it, normalized as the clash
  // check compares names; none for a failure entry, which writes nothing.
  std::vector<std::string> names(entries_.size());
  const std::string root = options_.input_root.empty() ? std::string() : root_;
  // Each chunk writes only its own elements of `names`, so the threads need no lock.
  constexpr std::size_t chunk = 4096;
  run_parallel((entries_.size() + chunk - 1) / chunk, threads, [&](std::size_t c) {
    for (std::size_t i = c * chunk; i < std::min(entries_.size(), (c + 1) * chunk); ++i) {
      const entry& e = entries_[i];
      if (dropped[i] || e.problem) continue;
      std::string name = relative_name(path_of(e), e.searched, e.name_from, cwd_, root);
      // Normalizing is costly, so it is kept for names that could change by it. A hidden file such
      // as "a/.b" also matches, and comes out the same.
      if (name.find("/.") != std::string::npos || name.find("//") != std::string::npos ||
          name.compare(0, 1, ".") == 0)
        name = fs::path(name).lexically_normal().string();
      names[i] = std::move(name);
    }
  });
  // Two files' outputs can share a name only when their names are equal, or
  // one is the other's followed by the start of an output ending ("a" and
  // "a-p2", whose page 2 of a multi-page "a" would write; "a" and
  // "a.rough"): both are rivals then, found by name, whatever their pages.
  std::unordered_map<std::string_view, std::size_t> first;  // name -> the first file of it
  // The keys are views into `names`, which must not change from here on.
  first.reserve(entries_.size());
  // Elements of a vector<bool> share memory words, so this one is filled by a single thread.
  std::vector<bool> rival(entries_.size(), false);
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (names[i].empty()) continue;
    const auto [at, added] = first.emplace(names[i], i);
    if (!added) rival[i] = rival[at->second] = true;
  }
  // A second pass, because a shorter name can only be looked up reliably once all names are in the
  // map.
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    const std::string_view name = names[i];
    const std::size_t slash = name.rfind('/');
    // Starts after the first character of the last component, so the shorter name keeps at least
    // one character of it: "d/a-p2" is first split at index 3, into "d/a" and "-p2".
    for (std::size_t p = slash == std::string_view::npos ? 1 : slash + 2; p < name.size(); ++p) {
      if (name[p] != '-' && name[p] != '.') continue;
      if (!starts_an_output_ending(name.substr(p))) continue;
      if (const auto shorter = first.find(name.substr(0, p)); shorter != first.end()) {
        rival[i] = true;
        // Every file of the shorter name, the first and its equals.
        rival[shorter->second] = true;
      }
    }
  }
  return rival;
}

void input_finder::look_up_given(int threads) {
  // A list may name a million files: their identities are asked for at once.
  std::vector<given_status> statuses(given_.size());
  constexpr std::size_t chunk = 4096;
  run_parallel((given_.size() + chunk - 1) / chunk, threads, [&](std::size_t c) {
    for (std::size_t i = c * chunk; i < std::min(given_.size(), (c + 1) * chunk); ++i) {
      // A name with a NUL inside is looked up by its first part only, but take_given refuses it
      // before it uses the status.
      const char* path = names_.data() + given_[i].at;
      struct stat info;
      given_status& status = statuses[i];
      if (stat(path, &info) == 0) {
        status.id = {info.st_dev, info.st_ino};
        status.folder = S_ISDIR(info.st_mode);
        status.outside = outside_root(path, status.folder);
      } else {
        // errno belongs to the thread, and is read before lstat can change it.
        status.error = errno;
        struct stat link;
        status.dangling = lstat(path, &link) == 0 && S_ISLNK(link.st_mode);
      }
    }
  });
  entries_.reserve(entries_.size() + given_.size());
  // Done by one thread, as it appends to the shared members. Folders searched here may move
  // names_, which the offsets in given_ survive.
  for (std::size_t i = 0; i < given_.size(); ++i) take_given(given_[i], statuses[i]);
  // Swapping with an empty vector releases the memory, which clear() would keep.
  std::vector<entry>().swap(given_);
}

// Needs the entries sorted, since equal paths are found by comparing neighbours. Entries without
// an identity, marked by inode 0, can only be dropped by their path.
std::vector<bool> input_finder::duplicates() const {
  // The first of each path and of each identity, in that order, stays.
  std::vector<bool> dropped(entries_.size(), false);
  std::vector<std::pair<file_id, std::size_t>> ids;
  for (std::size_t i = 0; i < entries_.size(); ++i)
    if (entries_[i].id.inode != 0) ids.emplace_back(entries_[i].id, i);
  // Pairs sort by identity, then by position, so of several names for one file the first in path
  // order stays.
  std::sort(ids.begin(), ids.end());
  for (std::size_t i = 1; i < ids.size(); ++i)
    if (ids[i].first == ids[i - 1].first) dropped[ids[i].second] = true;
  for (std::size_t i = 1; i < entries_.size(); ++i)
    if (path_of(entries_[i]) == path_of(entries_[i - 1])) dropped[i] = true;
  return dropped;
}

// Draws from the whole list before it is divided, so every shard comes to the same sample. A
// failed entry takes part and can use up a place in it.
void input_finder::drop_unsampled(const sample_spec& sample, std::vector<bool>& dropped) const {
  if (sample.count == 0) return;
  std::vector<std::string_view> paths;
  std::vector<std::size_t> at;  // each path's entry
  for (std::size_t i = 0; i < entries_.size(); ++i)
    if (!dropped[i]) {
      paths.push_back(path_of(entries_[i]));
      at.push_back(i);
    }
  const std::vector<bool> drawn = sample_drawn(paths, sample);
  // `drawn` is indexed like `paths`, which leaves out the duplicates; `at` leads back to the
  // entry.
  for (std::size_t k = 0; k < at.size(); ++k)
    if (!drawn[k]) dropped[at[k]] = true;
}

void input_finder::visit_listed(const std::vector<bool>& dropped,
                                const listed_visitor& each) const {
  const std::string root = options_.input_root.empty() ? std::string() : root_;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    const entry& e = entries_[i];
    if (dropped[i] || e.problem) continue;
    const std::string_view path = path_of(e);
    each(path, relative_name(path, e.searched, e.name_from, cwd_, root));
  }
}

std::vector<input_file> input_finder::finish(int threads, std::uint64_t shard_index,
                                             std::uint64_t shard_count, std::size_t& listed,
                                             std::set<file_id>* every_id,
                                             std::vector<input_file>* rivals,
                                             const sample_spec& sample,
                                             const listed_visitor* each_listed) {
  look_up_given(threads);
  sort_by_path(threads);
  const std::vector<bool> duplicate = duplicates();
  // Before the sample is drawn, so the visitor also sees files that the sample leaves out.
  if (each_listed) visit_listed(duplicate, *each_listed);
  // A copy, because the loop below must tell duplicates from files that were merely not drawn.
  std::vector<bool> dropped = duplicate;
  drop_unsampled(sample, dropped);
  std::vector<bool> rival;
  // With a single shard every file is its own, so there are no rivals to look for.
  if (rivals && shard_count > 1) rival = sharing_names(dropped, threads);

  // Position i of the whole list belongs to shard i mod count.
  std::vector<input_file> files;
  listed = 0;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (duplicate[i]) continue;
    const entry& e = entries_[i];
    // Comes before the test of the sample, so the set also holds the files that were not drawn.
    if (every_id && e.id.inode != 0) every_id->insert(e.id);
    if (dropped[i]) continue;
    // The count goes up for other shards' files and for failed entries too, which keeps positions
    // equal in all shards: shard 1 of 3 takes positions 1, 4 and 7.
    const bool own = listed++ % shard_count == shard_index;
    // `rival` is empty unless it was asked for, hence the size test. Another shard's file gets
    // past this line only if it was, and then `rivals` is not null.
    if (!own && !(rival.size() > i && rival[i])) continue;
    input_file file;
    file.path = path_of(e);
    if (e.problem) file.problem = std::move(problems_[e.problem - 1]);
    file.id = e.id;
    file.format = e.format;
    file.name_from = e.name_from;
    file.searched = e.searched;
    (own ? files : *rivals).push_back(std::move(file));
  }
  entries_.clear();
  names_.clear();
  problems_.clear();
  return files;
}

bool within_output(const std::string& folder, const std::string& output) {
  if (output.empty()) return false;
  // Absolute first: a relative name of which nothing exists yet ("out" to
  // be made) stays relative in weakly_canonical, and "./out" would not match it.
  std::error_code errors[4];
  // Each call has its own error code, as a later success would clear an earlier error. After any
  // failure only the identity of the two folders is compared.
  const fs::path inside = fs::weakly_canonical(fs::absolute(folder, errors[0]), errors[1]);
  const fs::path out = fs::weakly_canonical(fs::absolute(output, errors[2]), errors[3]);
  for (const std::error_code& error : errors)
    if (error) return same_file(folder, output);
  // Compared by component and not by character, so "/a/out2" does not count as inside "/a/out".
  auto o = out.begin();
  for (auto i = inside.begin(); o != out.end() && i != inside.end(); ++o, ++i)
    if (*o != *i) return false;
  return o == out.end() || (o->empty() && std::next(o) == out.end());
}


std::uint64_t sample_key(std::string_view path, std::uint64_t seed) {
  // FNV-1a over the bytes, begun from the seed, then splitmix64's finalizer:
  // paths that differ in one byte end far apart.
  std::uint64_t hash = 14695981039346656037ull ^ (seed * 0x9e3779b97f4a7c15ull);
  // The cast matters: a plain char may be signed, and a byte from 128 up would then change the
  // upper bits too and give another key on other platforms.
  for (const char c : path) hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  hash = (hash ^ (hash >> 30)) * 0xbf58476d1ce4e5b9ull;
  hash = (hash ^ (hash >> 27)) * 0x94d049bb133111ebull;
  return hash ^ (hash >> 31);
}

std::vector<bool> sample_drawn(const std::vector<std::string_view>& paths,
                               const sample_spec& sample) {
  // Taking everything also keeps the position below in range: past this line the count is at least
  // 1 and less than the number of paths.
  if (sample.count == 0 || sample.count >= paths.size())
    return std::vector<bool>(paths.size(), true);
  std::vector<std::pair<std::uint64_t, std::size_t>> keys(paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) keys[i] = {sample_key(paths[i], sample.seed), i};
  // Ties, when two hashes are equal, go by position in the sorted list.
  const auto last = keys.begin() + static_cast<std::ptrdiff_t>(sample.count);
  // Brings the smallest keys to the front without a full sort. For a count of 2 and the keys 9, 4,
  // 7, 1, positions 1 and 3 are drawn. With the same seed, a larger count keeps all that a smaller
  // one drew.
  std::nth_element(keys.begin(), last - 1, keys.end());
  std::vector<bool> drawn(paths.size(), false);
  for (auto k = keys.begin(); k != last; ++k) drawn[k->second] = true;
  return drawn;
}

std::string read_sample(const std::string& text, sample_spec& sample) {
  // Without an "@" the position is npos, so the whole text is read as the count and the seed keeps
  // its default. "50@" is refused, because an empty seed is no number.
  const std::size_t at = text.find('@');
  sample_spec read;
  if (!read_count(text.substr(0, at), read.count) || read.count == 0 ||
      (at != std::string::npos && !read_count(text.substr(at + 1), read.seed)))
    return "--sample must be N or N@SEED with whole numbers, N from 1, not \"" + text + "\"";
  sample = read;
  return {};
}

std::string read_shard(const std::string& text, shard_spec& shard) {
  const std::size_t slash = text.find('/');
  shard_spec read;
  // An index not below the count is refused, which rules out a count of 0 as well.
  if (slash == std::string::npos || !read_count(text.substr(0, slash), read.index) ||
      !read_count(text.substr(slash + 1), read.count) || read.index >= read.count)
    return "--shard must be K/N with whole numbers 0 <= K < N, or auto, not \"" + text + "\"";
  shard = read;
  return {};
}

std::string shard_from_environment(const std::function<const char*(const char*)>& variable,
                                   std::uint64_t count, shard_spec& shard) {
  // A variable that is set but empty counts as not set, and the Kubernetes one is tried next.
  if (const char* task = variable("SLURM_ARRAY_TASK_ID"); task && *task) {
    std::uint64_t id = 0, first = 0, tasks = 0, step = 1;
    // All four are read before the first is tested, and the first problem in this order is
    // returned. The step alone may be missing, and is then 1.
    for (std::string problem :
         {read_variable(variable, "SLURM_ARRAY_TASK_ID", id),
          read_variable(variable, "SLURM_ARRAY_TASK_MIN", first),
          read_variable(variable, "SLURM_ARRAY_TASK_COUNT", tasks),
          variable("SLURM_ARRAY_TASK_STEP") ? read_variable(variable, "SLURM_ARRAY_TASK_STEP", step)
                                            : std::string()})
      if (!problem.empty()) return problem;
    // Keeps the division below from dividing by zero.
    if (step == 0) step = 1;
    // A stepped array (--array=0-30:10) numbers its tasks by the step.
    if (id < first || (id - first) % step != 0 || (id - first) / step >= tasks)
      return "Slurm array task " + std::to_string(id) + " is not one of " + std::to_string(tasks) +
             " tasks from " + std::to_string(first) + " by " + std::to_string(step) +
             ": give the array as one range (--array=0-" +
             std::to_string(tasks == 0 ? 0 : tasks - 1) + ")";
    if (count != 0 && count != tasks)
      return "--shard-count " + std::to_string(count) + " is not SLURM_ARRAY_TASK_COUNT " +
             std::to_string(tasks);
    // For --array=0-30:10, task 20 becomes shard 2 of 4. The list 0,1,5 has 3 tasks from 0, so
    // task 5 is refused above: its place would be 5.
    shard = {(id - first) / step, tasks};
    return {};
  }
  if (const char* index_text = variable("JOB_COMPLETION_INDEX"); index_text && *index_text) {
    if (count == 0) return "JOB_COMPLETION_INDEX needs --shard-count N, the Job's completions";
    std::uint64_t index = 0;
    if (std::string problem = read_variable(variable, "JOB_COMPLETION_INDEX", index);
        !problem.empty())
      return problem;
    if (index >= count)
      return "JOB_COMPLETION_INDEX " + std::to_string(index) + " is not below --shard-count " +
             std::to_string(count);
    shard = {index, count};
    return {};
  }
  return "neither SLURM_ARRAY_TASK_ID (a Slurm job array) nor JOB_COMPLETION_INDEX (a "
         "Kubernetes Indexed Job, with --shard-count) is set";
}

failure read_name_list(const std::string& list, bool null_separated,
                       const std::function<void(std::string_view)>& each) {
  const bool standard_input = list == "-";
  // The "e" opens the list close-on-exec, so that programs started meanwhile do not inherit it.
  std::FILE* in = standard_input ? stdin : std::fopen(list.c_str(), "rbe");
  if (!in) return failure::from_errno(std::strerror(errno), errno);
  const int separator = null_separated ? '\0' : '\n';
  char* line = nullptr;
  std::size_t capacity = 0;
  // getdelim reuses its buffer, so the view is good only during the call and `each` must copy what
  // it keeps. Names read before an error have already been passed on.
  for (ssize_t length; (length = getdelim(&line, &capacity, separator, in)) >= 0;) {
    // The last name may end without a separator, so one is removed only where it stands. Empty
    // lines are skipped.
    if (length > 0 && line[length - 1] == separator) --length;
    if (length > 0) each(std::string_view(line, static_cast<std::size_t>(length)));
  }
  // Read before free and fclose, which may change errno.
  const int error = std::ferror(in) ? errno : 0;
  std::free(line);
  if (!standard_input) std::fclose(in);
  return error != 0 ? failure::from_errno(std::strerror(error), error) : failure{};
}

search_options search_for(const batch_options& options) {
  search_options search;
  if (!options.tune) search.output = options.output;
  // A pointer into `options`, which must therefore outlive the search.
  search.formats = &options.formats;
  search.decode_timeout = options.decode_timeout;
  search.input_root = options.input_root;
  if (!options.ground_truth.empty()) {
    search.skip_directories.push_back(options.ground_truth);
    search.skip_ground_truth_names = true;
  }
  return search;
}

std::optional<found_inputs> find_inputs(const batch_options& options, const search_options& search,
                                        bool whole_list, const listed_visitor* each_listed) {
  input_finder finder(search);
  for (const std::string& input : options.inputs) finder.add(input);
  for (const std::string& list : options.files_from) {
    // An unreadable list ends the whole search: going on with fewer names would shift positions,
    // and shards would no longer fit together.
    if (const failure failed = read_name_list(list, options.null,
                                              [&](std::string_view name) { finder.add(name); })) {
      report_error("cannot read the list " +
                   (list == "-" ? std::string("on standard input") : quote(list)) + ": " +
                   failed.reason);
      return std::nullopt;
    }
  }
  found_inputs found;
  // The null pointers spare a plain listing the set of identities and the search for rivals.
  found.files = finder.finish(worker_count(options), options.shard.index, options.shard.count,
                              found.listed, whole_list ? &found.every_id : nullptr,
                              whole_list ? &found.rivals : nullptr, options.sample, each_listed);
  return found;
}

int list_inputs(const batch_options& options) {
  const std::optional<found_inputs> found = find_inputs(options, search_for(options));
  if (!found) return exit_failure;
  const char separator = options.null ? '\0' : '\n';
  bool failed = false;
  for (const input_file& file : found->files) {
    std::string problem = file.problem;
    // Such a name would come back as two.
    if (problem.empty() && !options.null && file.path.find('\n') != std::string::npos)
      problem = "holds a line break, which a list of lines cannot hold (list with --null)";
    if (!problem.empty()) {
      // A problem does not stop the listing; the other files are still written, and the exit
      // status tells of it at the end.
      report_error(quote(file.path) + ": " + problem);
      failed = true;
      continue;
    }
    std::fwrite(file.path.data(), 1, file.path.size(), stdout);
    std::fputc(separator, stdout);
  }
  // Output is buffered, so a full disk may show only when it is flushed.
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    report_error(std::string("cannot write the list: ") + std::strerror(errno));
    return exit_failure;
  }
  return failed ? exit_failure : exit_success;
}
