/*
 * Works out which shard of the inputs a run takes, from K/N text or a job scheduler's environment,
 * and gathers the input names for the finder. Names from the command line go in first, then those
 * of each list, and finish() runs once all are added. Parsers return an empty string on success
 * and write the caller's shard only then. Listing prints paths on standard output and sends
 * problems to report_error.
 */
#include "manifest.h"

#include "messages.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// A whole number in plain digits: the strict reading, without a sign.
bool read_count(const std::string& digits, std::uint64_t& value) {
  std::int64_t read = 0;
  // The first character must be a digit, which turns away a sign or a leading space before the
  // number is read. The INT64_MAX ceiling means the cast to unsigned cannot change the value.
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
  // A variable that is set but empty ends up here too, since read_count refuses empty text.
  if (!read_count(text, value))
    return std::string(name) + " is not a whole number: \"" + text + "\"";
  return {};
}

}  // namespace

std::string read_shard(const std::string& text, shard_spec& shard) {
  const std::size_t slash = text.find('/');
  shard_spec read;
  // The missing slash is tested first, because npos + 1 wraps to 0. "3/8" gives index 3 of 8;
  // "8/8" and "0/0" fail the last test, so an accepted count is at least 1.
  if (slash == std::string::npos || !read_count(text.substr(0, slash), read.index) ||
      !read_count(text.substr(slash + 1), read.count) || read.index >= read.count)
    return "--shard must be K/N with whole numbers 0 <= K < N, or auto, not \"" + text + "\"";
  shard = read;
  return {};
}

std::string shard_from_environment(const std::function<const char*(const char*)>& variable,
                                   std::uint64_t count, shard_spec& shard) {
  // An empty variable counts as unset. Slurm's variables win when both schedulers' are present.
  if (const char* task = variable("SLURM_ARRAY_TASK_ID"); task && *task) {
    std::uint64_t id = 0, first = 0, tasks = 0, step = 1;
    // All four reads happen, in this order, before the loop body runs; the first problem in that
    // order is the one returned. Without a step variable, step stays 1.
    for (std::string problem :
         {read_variable(variable, "SLURM_ARRAY_TASK_ID", id),
          read_variable(variable, "SLURM_ARRAY_TASK_MIN", first),
          read_variable(variable, "SLURM_ARRAY_TASK_COUNT", tasks),
          variable("SLURM_ARRAY_TASK_STEP") ? read_variable(variable, "SLURM_ARRAY_TASK_STEP", step)
                                            : std::string()})
      if (!problem.empty()) return problem;
    // A zero step would divide by zero below. There, id < first is tested before the subtraction,
    // which is unsigned and would wrap. Ids 0, 1 and 5 make 3 tasks, so task 5 is refused, as 5 >=
    // 3.
    if (step == 0) step = 1;
    // A stepped array (--array=0-30:10) numbers its tasks by the step.
    if (id < first || (id - first) % step != 0 || (id - first) / step >= tasks)
      return "Slurm array task " + std::to_string(id) + " is not one of " + std::to_string(tasks) +
             " tasks from " + std::to_string(first) + " by " + std::to_string(step) +
             ": give the array as one range (--array=0-" +
             std::to_string(tasks == 0 ? 0 : tasks - 1) + ")";
    // Zero means --shard-count was not given; a given one must agree with Slurm's.
    if (count != 0 && count != tasks)
      return "--shard-count " + std::to_string(count) + " is not SLURM_ARRAY_TASK_COUNT " +
             std::to_string(tasks);
    // For --array=0-30:10, task 20 is (20 - 0) / 10 = 2, so it takes shard 2 of 4.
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

bool read_name_list(const std::string& list, bool null_separated,
                    const std::function<void(std::string_view)>& each, std::string& reason) {
  const bool standard_input = list == "-";
  // The "e" opens the list close-on-exec, so that programs started meanwhile do not inherit it.
  std::FILE* in = standard_input ? stdin : std::fopen(list.c_str(), "rbe");
  if (!in) {
    reason = std::strerror(errno);
    return false;
  }
  const int separator = null_separated ? '\0' : '\n';
  // getdelim() allocates this buffer, grows it and reuses it for each name, so the view passed to
  // `each` holds only during that call.
  char* line = nullptr;
  std::size_t capacity = 0;
  for (ssize_t length; (length = getdelim(&line, &capacity, separator, in)) >= 0;) {
    // The last name may lack its separator, so it is cut only when present.
    if (length > 0 && line[length - 1] == separator) --length;
    if (length > 0) each(std::string_view(line, static_cast<std::size_t>(length)));
  }
  // getdelim() returns -1 both at the end and on an error, and ferror() tells them apart. errno is
  // saved before free() and fclose() can change it. Names read before an error have already gone
  // to `each`.
  const int error = std::ferror(in) ? errno : 0;
  std::free(line);
  if (!standard_input) std::fclose(in);
  if (error != 0) reason = std::strerror(error);
  return error == 0;
}

search_options search_for(const batch_options& options) {
  search_options search;
  // When tuning, the output path stays empty in the search options.
  if (!options.tune) search.output = options.output;
  // Points into `options`, which must outlive the returned search.
  search.formats = &options.formats;
  search.decode_timeout = options.decode_timeout;
  search.input_root = options.input_root;
  if (!options.ground_truth.empty()) {
    search.skip_directories.push_back(options.ground_truth);
    search.skip_ground_truth_names = true;
  }
  return search;
}

bool find_inputs(const batch_options& options, const search_options& search,
                 std::vector<input_file>& files, std::size_t& listed, std::set<file_id>* every_id,
                 std::vector<input_file>* rivals) {
  // The finder holds a reference to `search`, not a copy.
  input_finder finder(search);
  for (const std::string& input : options.inputs) finder.add(input);
  for (const std::string& list : options.files_from) {
    std::string reason;
    if (!read_name_list(
            list, options.null, [&](std::string_view name) { finder.add(name); }, reason)) {
      report_error("cannot read the list " +
                   (list == "-" ? std::string("on standard input") : quote(list)) + ": " + reason);
      // One unreadable list stops the search before finish(). Shards go by position in the sorted
      // list, so a run missing some names would divide the files differently from the others.
      return false;
    }
  }
  files = finder.finish(worker_count(options), options.shard.index, options.shard.count, listed,
                        every_id, rivals);
  return true;
}

int list_inputs(const batch_options& options) {
  std::vector<input_file> files;
  std::size_t listed = 0;
  if (!find_inputs(options, search_for(options), files, listed)) return exit_failure;
  const char separator = options.null ? '\0' : '\n';
  bool failed = false;
  for (const input_file& file : files) {
    std::string problem = file.problem;
    // Such a name would come back as two.
    if (problem.empty() && !options.null && file.path.find('\n') != std::string::npos)
      problem = "holds a line break, which a list of lines cannot hold (list with --null)";
    if (!problem.empty()) {
      report_error(quote(file.path) + ": " + problem);
      failed = true;
      // A failed entry does not end the listing; the rest still print, and the exit status tells
      // of it at the end.
      continue;
    }
    std::fwrite(file.path.data(), 1, file.path.size(), stdout);
    std::fputc(separator, stdout);
  }
  // Writes in the loop go unchecked: fflush() pushes out what is buffered, and ferror() remembers
  // an earlier failure.
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    report_error(std::string("cannot write the list: ") + std::strerror(errno));
    return exit_failure;
  }
  return failed ? exit_failure : exit_success;
}
