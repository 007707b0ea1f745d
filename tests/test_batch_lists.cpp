// tovri_batch's input lists and shards: the options in-process, and the real
// executable over small collections it makes itself.
#include "batch_fixture.h"
#include "inputs.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

using cli::read_file;
using cli::run_process;
using cli::run_result;
using cli::write_file;
using namespace std::string_literals;

namespace {

std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t at; (at = text.find(separator, start)) != std::string::npos; start = at + 1)
    parts.push_back(text.substr(start, at - start));
  EXPECT_EQ(start, text.size()) << "the last entry is not terminated";
  return parts;
}

// The scheduler variables the tool reads, set for the runs of one scope and
// every other one unset, whatever the test itself runs under.
class scheduler_environment {
 public:
  explicit scheduler_environment(const std::map<std::string, std::string>& values) {
    for (const char* name : names) {
      if (const char* old = std::getenv(name)) saved_[name] = old;
      unsetenv(name);
    }
    for (const auto& [name, value] : values) setenv(name.c_str(), value.c_str(), 1);
  }
  ~scheduler_environment() {
    for (const char* name : names) unsetenv(name);
    for (const auto& [name, value] : saved_) setenv(name.c_str(), value.c_str(), 1);
  }

 private:
  static constexpr const char* names[] = {"SLURM_ARRAY_TASK_ID", "SLURM_ARRAY_TASK_MIN",
                                          "SLURM_ARRAY_TASK_COUNT", "SLURM_ARRAY_TASK_STEP",
                                          "JOB_COMPLETION_INDEX"};
  std::map<std::string, std::string> saved_;
};

// Starts the tool in `dir` as a host of that name runs it: in a UTS
// namespace of its own, and with `own_pids` in a PID namespace too, where this
// machine's processes are not seen, as another host's are not. Its status is
// that of the process returned. -1 when the namespaces cannot be made.
pid_t start_as_host(const std::string& host, bool own_pids, std::vector<std::string> args,
                    const fs::path& dir, const fs::path& err) {
  args.insert(args.begin(), TOVRI_BATCH_PATH);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t child = fork();
  if (child != 0) return child;
  if (unshare(CLONE_NEWUTS | (own_pids ? CLONE_NEWPID : 0)) != 0 ||
      sethostname(host.data(), host.size()) != 0)
    _exit(126);
  auto run_tool = [&] {
    const int o = open("/dev/null", O_WRONLY);
    const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (o < 0 || e < 0 || chdir(dir.c_str()) != 0) _exit(127);
    dup2(o, 1);
    dup2(e, 2);
    execv(argv[0], argv.data());
    _exit(127);
  };
  if (!own_pids) run_tool();       // so that the pid returned is the tool's
  const pid_t tool = fork();  // the first process of the new PID namespace
  if (tool == 0) run_tool();
  int status = 0;
  if (tool < 0 || waitpid(tool, &status, 0) != tool) _exit(125);
  _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
}

int status_of(pid_t child) {
  int status = 0;
  if (waitpid(child, &status, 0) != child) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool can_be_another_host() {
  const pid_t child = fork();
  if (child == 0) _exit(unshare(CLONE_NEWUTS | CLONE_NEWPID) == 0 && sethostname("x", 1) == 0 ? 0 : 1);
  return child > 0 && status_of(child) == 0;
}

// The temporaries under `dir`, waited for up to 10 s until there is one.
// With `wait`, until one of a file named `of` is there: the start-up check of
// the output folder makes and removes a temporary of its own first.
std::vector<std::string> temporaries_in(const fs::path& dir, bool wait, const std::string& of = "") {
  for (int tries = 0;; ++tries) {
    std::vector<std::string> found;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(dir, error)) {
      const std::string name = entry.path().filename();
      if (name.size() > 4 && name[0] == '.' && name.compare(name.size() - 4, 4, ".tmp") == 0)
        found.push_back(name);
    }
    const bool seen = std::any_of(found.begin(), found.end(), [&](const std::string& name) {
      return of.empty() || name.compare(0, of.size() + 2, "." + of + ".") == 0;
    });
    if (seen || !wait || tries == 1000) return found;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Gives a FIFO's reader `bytes` and its end, if a reader has it open.
void feed(const fs::path& fifo, const std::string& bytes) {
  const int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
  if (fd < 0) return;
  fcntl(fd, F_SETFL, 0);
  EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  close(fd);
}

class Manifests : public testing::Test {
 protected:
  const temporary_folder folder_{"tovri_manifests_test"};
  void SetUp() override { root_ = folder_.path(); }

  run_result run(const std::vector<std::string>& args) {
    return run_process(TOVRI_BATCH_PATH, args, root_, root_ / "stdout", root_ / "stderr");
  }
  // Through the shell, for standard input.
  run_result run_shell(const std::string& command) {
    return run_process("/bin/bash", {"-c", command, TOVRI_BATCH_PATH}, root_, root_ / "stdout",
                       root_ / "stderr");
  }

  void save(FIBITMAP* bitmap, FREE_IMAGE_FORMAT format, const fs::path& relative) {
    fs::create_directories((root_ / relative).parent_path());
    ASSERT_TRUE(FreeImage_Save(format, bitmap, (root_ / relative).c_str(), 0)) << relative;
  }

  void save_page(const fs::path& relative, std::uint64_t seed) {
    image page = test_page(24 + static_cast<int>(seed % 7), 16, seed);
    save(page.get(), FIF_PNG, relative);
  }

  void save_multipage(const fs::path& relative, int pages) {
    fs::create_directories((root_ / relative).parent_path());
    FIMULTIBITMAP* file =
        FreeImage_OpenMultiBitmap(FIF_TIFF, (root_ / relative).c_str(), TRUE, FALSE, TRUE, 0);
    ASSERT_NE(file, nullptr);
    for (int i = 0; i < pages; ++i) {
      image page = test_page(20, 18, 100 + i);
      FreeImage_AppendPage(file, page.get());
    }
    ASSERT_TRUE(FreeImage_CloseMultiBitmap(file, 0));
  }

  // Every file under `dir`, relative to it, with its bytes.
  std::map<std::string, std::string> contents(const fs::path& dir) {
    std::map<std::string, std::string> found;
    if (!fs::exists(root_ / dir)) return found;
    for (const auto& entry : fs::recursive_directory_iterator(root_ / dir))
      if (entry.is_regular_file())
        found[entry.path().lexically_relative(root_ / dir)] = read_file(entry.path());
    return found;
  }

  fs::path root_;
};

}  // namespace

TEST(ManifestOptions, ShardFormsAndTheirCombinations) {
  const struct {
    std::vector<std::string> args;
    std::uint64_t index, count;
  } good[] = {{{"--shard", "0/1"}, 0, 1},
              {{"--shard", "3/16"}, 3, 16},
              {{"--shard=0007/8"}, 7, 8},
              {{"--shard", "999999999/1000000000"}, 999999999, 1000000000}};
  for (const auto& c : good) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    batch_options options;
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"out", "a"});
    ASSERT_EQ(parse(args, options), "");
    EXPECT_EQ(options.shard.index, c.index);
    EXPECT_EQ(options.shard.count, c.count);
  }
  for (const char* form : {"",
                           "3",
                           "3/",
                           "/4",
                           "4/4",
                           "5/4",
                           "0/0",
                           "-1/4",
                           "+1/4",
                           "1/-4",
                           "a/b",
                           "1/4x",
                           " 1/4",
                           "1/ 4",
                           "1.0/4",
                           "1//4",
                           "1/4/8",
                           "0x1/4",
                           "99999999999999999999/100000000000000000000",
                           "AUTO"}) {
    SCOPED_TRACE(form);
    batch_options options;
    EXPECT_EQ(parse({"--shard", form, "out", "a"}, options),
              "--shard must be K/N with whole numbers 0 <= K < N, or auto, not \"" +
                  std::string(form) + "\"");
  }
  const struct {
    std::vector<std::string> args;
    const char* message;
  } wrong[] = {
      {{"--shard"}, "--shard needs a value"},
      {{"--shard-count", "4", "out", "a"}, "--shard-count needs --shard auto"},
      {{"--shard", "1/4", "--shard-count", "4", "out", "a"}, "--shard-count needs --shard auto"},
      {{"--shard", "auto", "--shard-count", "0", "out", "a"},
       "--shard-count must be a whole number from 1, not \"0\""},
      {{"--tune", "--ground-truth", "g", "--shard", "0/2", "a"}, "--shard is not used with --tune"},
      {{"--null", "out", "a"}, "--null needs --files-from or --list-inputs"},
      {{"--files-from="}, "--files-from needs a non-empty value"},
      {{"--input-root", "", "out", "a"}, "--input-root needs a non-empty value"},
      {{"--list-inputs", "out"}, "no input files or directories given"},
  };
  for (const auto& c : wrong) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    batch_options options;
    EXPECT_EQ(parse(c.args, options), c.message);
  }
  // A list stands for the inputs: the output folder alone is then enough.
  batch_options options;
  ASSERT_EQ(parse({"--files-from", "-", "--null", "--files-from", "more.txt", "out"}, options), "");
  EXPECT_EQ(options.files_from, (std::vector<std::string>{"-", "more.txt"}));
  EXPECT_EQ(options.output, "out");
  EXPECT_TRUE(options.inputs.empty());
}

TEST(ManifestOptions, ShardFromSchedulerVariables) {
  using variables = std::map<std::string, std::string>;
  const struct {
    variables set;
    std::uint64_t count_given;
    std::uint64_t index, count;  // count 0: refused
    const char* message;
  } cases[] = {
      // Slurm: the task's place in the array, whatever the first task's number.
      {{{"SLURM_ARRAY_TASK_ID", "5"},
        {"SLURM_ARRAY_TASK_MIN", "3"},
        {"SLURM_ARRAY_TASK_COUNT", "4"}},
       0,
       2,
       4,
       ""},
      {{{"SLURM_ARRAY_TASK_ID", "0"},
        {"SLURM_ARRAY_TASK_MIN", "0"},
        {"SLURM_ARRAY_TASK_COUNT", "1"}},
       0,
       0,
       1,
       ""},
      // --array=10-40:10: four tasks 10, 20, 30, 40 are shards 0 to 3.
      {{{"SLURM_ARRAY_TASK_ID", "30"},
        {"SLURM_ARRAY_TASK_MIN", "10"},
        {"SLURM_ARRAY_TASK_COUNT", "4"},
        {"SLURM_ARRAY_TASK_STEP", "10"}},
       4,
       2,
       4,
       ""},
      // Slurm's variables win over a Kubernetes index.
      {{{"SLURM_ARRAY_TASK_ID", "1"},
        {"SLURM_ARRAY_TASK_MIN", "0"},
        {"SLURM_ARRAY_TASK_COUNT", "2"},
        {"JOB_COMPLETION_INDEX", "0"}},
       0,
       1,
       2,
       ""},
      // --array=1,3,7: not one range.
      {{{"SLURM_ARRAY_TASK_ID", "7"},
        {"SLURM_ARRAY_TASK_MIN", "1"},
        {"SLURM_ARRAY_TASK_COUNT", "3"}},
       0,
       0,
       0,
       "Slurm array task 7 is not one of 3 tasks from 1 by 1: give the array as one range "
       "(--array=0-2)"},
      {{{"SLURM_ARRAY_TASK_ID", "5"}, {"SLURM_ARRAY_TASK_MIN", "3"}},
       0,
       0,
       0,
       "SLURM_ARRAY_TASK_COUNT is not set"},
      {{{"SLURM_ARRAY_TASK_ID", "x"},
        {"SLURM_ARRAY_TASK_MIN", "3"},
        {"SLURM_ARRAY_TASK_COUNT", "4"}},
       0,
       0,
       0,
       "SLURM_ARRAY_TASK_ID is not a whole number: \"x\""},
      {{{"SLURM_ARRAY_TASK_ID", "1"},
        {"SLURM_ARRAY_TASK_MIN", "0"},
        {"SLURM_ARRAY_TASK_COUNT", "2"}},
       3,
       0,
       0,
       "--shard-count 3 is not SLURM_ARRAY_TASK_COUNT 2"},
      // Kubernetes: the index and the Job's completions.
      {{{"JOB_COMPLETION_INDEX", "2"}}, 3, 2, 3, ""},
      {{{"JOB_COMPLETION_INDEX", "2"}},
       0,
       0,
       0,
       "JOB_COMPLETION_INDEX needs --shard-count N, the Job's completions"},
      {{{"JOB_COMPLETION_INDEX", "3"}},
       3,
       0,
       0,
       "JOB_COMPLETION_INDEX 3 is not below --shard-count 3"},
      {{},
       4,
       0,
       0,
       "neither SLURM_ARRAY_TASK_ID (a Slurm job array) nor JOB_COMPLETION_INDEX (a Kubernetes "
       "Indexed Job, with --shard-count) is set"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.set));
    shard_spec shard{9, 99};
    const std::string problem = shard_from_environment(
        [&](const char* name) {
          const auto found = c.set.find(name);
          return found == c.set.end() ? nullptr : found->second.c_str();
        },
        c.count_given, shard);
    EXPECT_EQ(problem, c.message);
    if (c.count != 0) {
      EXPECT_EQ(shard.index, c.index);
      EXPECT_EQ(shard.count, c.count);
    }
  }
}

TEST_F(Manifests, ShardsAddUpToTheOneMachineRun) {
  // Files whose order by path is not the order of the command line, a
  // three-page TIFF, a file reached twice, and a missing input: a failure
  // entry that exactly one shard owns.
  save_page("in/b/q.png", 1);
  save_page("in/a.png", 2);
  save_page("in/b/p.png", 3);
  save_multipage("in/m.tif", 3);
  save_page("in/z/y.png", 4);
  save_page("extra.png", 5);
  const std::vector<std::string> inputs = {"in", "missing.png", "extra.png", "in/a.png"};

  std::vector<std::string> args = {"--quiet", "all"};
  args.insert(args.end(), inputs.begin(), inputs.end());
  const run_result whole = run(args);
  EXPECT_EQ(whole.status, 1);
  const std::map<std::string, std::string> expected = contents("all");
  ASSERT_EQ(expected.size(), 8u);
  ASSERT_EQ(count_of(whole.err, "\"missing.png\": No such file or directory"), 1u) << whole.err;

  for (int n = 1; n <= 4; ++n) {
    std::map<std::string, std::string> united;
    std::size_t missing_reported = 0;
    for (int k = 0; k < n; ++k) {
      SCOPED_TRACE(std::to_string(k) + "/" + std::to_string(n));
      const std::string out = "shards/" + std::to_string(n) + "-" + std::to_string(k);
      args = {"--quiet", "--shard", std::to_string(k) + "/" + std::to_string(n), out};
      args.insert(args.end(), inputs.begin(), inputs.end());
      const run_result r = run(args);
      const std::size_t missing = count_of(r.err, "\"missing.png\": No such file or directory");
      missing_reported += missing;
      EXPECT_EQ(r.status, missing ? 1 : 0) << r.err;
      const std::map<std::string, std::string> shard = contents(out);
      // Whole files: the pages of the TIFF are all in this shard or none.
      EXPECT_EQ(shard.count("m-p1.tif") * 3,
                shard.count("m-p1.tif") + shard.count("m-p2.tif") + shard.count("m-p3.tif"));
      for (const auto& [name, bytes] : shard)
        EXPECT_TRUE(united.emplace(name, bytes).second) << name << " is in two shards";
    }
    EXPECT_EQ(united, expected) << n << " shards";
    EXPECT_EQ(missing_reported, 1u) << n << " shards";
  }
  // More shards than files: the ones left over have nothing to do.
  const run_result spare = run({"--shard", "11/12", "spare", "in"});
  EXPECT_EQ(spare.status, 0) << spare.err;
  EXPECT_EQ(spare.err, "tovri_batch: shard 11/12 holds none of the 5 files: nothing to do\n");
}

TEST_F(Manifests, AnInputOfAnotherShardIsNeverWrittenOver) {
  // x.png (shard 0 of 2) writes ./x.tif, the name of x.tif (shard 1).
  save_page("x.png", 1);
  save_page("x.tif", 2);
  const std::string before = read_file(root_ / "x.tif");
  const run_result r = run(
      {"--quiet", "--overwrite", "--allow-images", "--shard", "0/2", ".", "x.png", "x.tif"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("\"./x.tif\" is an input of this run and is never written over"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(read_file(root_ / "x.tif"), before);
}

TEST_F(Manifests, ListInputsIsTheSortedListOfFilesEachOnce) {
  save_page("in/b.png", 1);
  save_page("in/a b.png", 2);
  save_page("in/sub/c.png", 3);
  save_multipage("in/m.tif", 2);
  write_file(root_ / "in/notes.txt", "not an image");  // searched: passed over
  fs::create_hard_link(root_ / "in/b.png", root_ / "in/sub/hard.png");
  // The output folder inside the input folder, with a page in it: never searched.
  save_page("in/out/old.png", 4);
  const run_result r =
      run({"--list-inputs", "in/out", "in/sub/c.png", "in", "./in/b.png", "missing.png"});
  EXPECT_EQ(r.status, 1);
  // Byte order: "./" before "i", " " before "."; the hard link and the second
  // name of c.png are the same files as smaller names.
  EXPECT_EQ(r.out, "./in/b.png\nin/a b.png\nin/m.tif\nin/sub/c.png\n");
  EXPECT_EQ(r.err, "tovri_batch: \"missing.png\": No such file or directory\n");

  // Shard K lists every N-th entry of the whole list, the failure in its place.
  const std::vector<std::string> all = {"./in/b.png", "in/a b.png", "in/m.tif", "in/sub/c.png",
                                        "missing.png"};
  for (int k = 0; k < 2; ++k) {
    const run_result shard = run({"--list-inputs", "--null", "--shard", std::to_string(k) + "/2",
                                  "in/out", "in", "./in/b.png", "missing.png"});
    std::vector<std::string> expected;
    for (std::size_t i = k; i < all.size(); i += 2)
      if (all[i] != "missing.png") expected.push_back(all[i]);
    EXPECT_EQ(split(shard.out, '\0'), expected) << k;
    EXPECT_EQ(shard.status, k == 0 ? 1 : 0) << shard.err;
  }
  // Nothing was written, nor the output folder made.
  EXPECT_FALSE(fs::exists(root_ / "in/out/old.tif"));
  EXPECT_FALSE(fs::exists(root_ / "out2"));
  EXPECT_EQ(run({"--list-inputs", "out2", "in/b.png"}).status, 0);
  EXPECT_FALSE(fs::exists(root_ / "out2"));
}

TEST_F(Manifests, FilesFromListsWithAndWithoutNull) {
  const std::string newline = "in/two\nlines.png", space = "in/a space.png";
  save_page(newline, 1);
  save_page(space, 2);
  save_page("in/plain.png", 3);
  save_page("in/positional.png", 4);
  write_file(root_ / "in/notes.txt", "not an image");

  // NUL-separated, as --list-inputs --null writes it: every byte kept.
  run_result r = run({"--list-inputs", "--null", "out", "in"});
  ASSERT_EQ(r.status, 0) << r.err;
  write_file(root_ / "list0", r.out);
  r = run({"--quiet", "--null", "--files-from", "list0", "--input-root", "in", "out0"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(contents("out0").size(), 4u);
  EXPECT_TRUE(fs::exists(root_ / "out0/two\nlines.tif"));
  EXPECT_TRUE(fs::exists(root_ / "out0/a space.tif"));

  // Without --null a name with a line break cannot be listed: it is refused,
  // not split in two.
  r = run({"--list-inputs", "out", "in"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "in/a space.png\nin/plain.png\nin/positional.png\n");
  EXPECT_EQ(r.err,
            "tovri_batch: \"in/two\\x0alines.png\": holds a line break, which a list of lines "
            "cannot hold (list with --null)\n");

  // One name a line, empty lines skipped, a NUL in a line refused; names in a
  // list are given files, so a file that is no image fails rather than
  // being passed over; lists and positional inputs together.
  write_file(root_ / "list1", "\nin/a space.png\n\nin/plain.png\nin/notes.txt\nin/pl\0ain.png\n"s);
  r = run({"--quiet", "--files-from", "list1", "out1", "in/positional.png"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(contents("out1").size(), 3u);
  EXPECT_TRUE(fs::exists(root_ / "out1/a space.tif"));
  EXPECT_TRUE(fs::exists(root_ / "out1/positional.tif"));
  EXPECT_NE(r.err.find("\"in/notes.txt\": not an image format that FreeImage can read"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("\"in/pl\\x00ain.png\": holds a NUL byte (a list of NUL-separated names "
                       "needs --null)"),
            std::string::npos)
      << r.err;

  // "-" is standard input; the list's entries in any order come out sorted.
  r = run_shell(
      "printf 'in/plain.png\\nin/a space.png\\n' | \"$0\" --list-inputs --files-from - "
      "out");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "in/a space.png\nin/plain.png\n");
  r = run_shell(
      "printf 'in/plain.png\\0in/two\\nlines.png\\0' | \"$0\" --quiet --null "
      "--files-from - out2");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(contents("out2").size(), 2u);
  EXPECT_TRUE(fs::exists(root_ / "out2/two\nlines.tif"));  // the bare name, without a root

  // A list that cannot be read ends the run before any work.
  r = run({"--files-from", "no-such-list", "out3"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "tovri_batch: cannot read the list \"no-such-list\": No such file or directory\n");
  EXPECT_FALSE(fs::exists(root_ / "out3/plain.tif"));
}

TEST_F(Manifests, InputRootKeepsFoldersAndRefusesWhatLiesOutside) {
  // Two pages of one name in two folders, given one by one, and a page
  // outside the root that a link inside it leads to; ground truth for each
  // under its name relative to the root.
  const std::pair<const char*, const char*> pages[] = {
      {"archive/vol1/p.png", "truth/vol1/p_gt.png"},
      {"archive/vol2/p.png", "truth/vol2/p_gt.png"},
      {"elsewhere/q.png", "truth/linked/q_gt.png"}};
  for (std::size_t i = 0; i < 3; ++i) {
    image page = test_page(20 + 3 * static_cast<int>(i), 18, i);
    save(page.get(), FIF_PNG, pages[i].first);
    stage_results stages;
    ASSERT_TRUE(binarize_page(page.get(), batch_default_parameters(), 0, stages));
    const int w = FreeImage_GetWidth(page.get()), h = FreeImage_GetHeight(page.get());
    std::vector<std::uint8_t> values;
    for (int s = 0; s < h; ++s)
      for (int x = 0; x < w; ++x) values.push_back(paper_at(stages.result.get(), s, x) ? 255 : 0);
    save(make_gray(w, h, values).get(), FIF_PNG, pages[i].second);
  }
  // Names are lexical: the link's files are inside.
  fs::create_directory_symlink("../elsewhere", root_ / "archive/linked");

  // Without a root they collide.
  run_result r = run({"--quiet", "flat", "archive/vol1/p.png", "archive/vol2/p.png"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("its output name \"p.tif\" is already that of"), std::string::npos) << r.err;

  // An absolute name is inside too; "./archive/../elsewhere/q.png" is q.png
  // again, outside by its name, and sorts first: it fails, and does not
  // stand for the name inside.
  // No speck filter: the pages are two millimetres across.
  r = run({"--quiet", "--despeckle", "off", "--input-root", "archive", "--ground-truth", "truth",
           "out",
           "archive/vol2/p.png", root_ / "archive/vol1/p.png", "archive/linked/q.png",
           "./archive/../elsewhere/q.png", "elsewhere"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(contents("out").size(), 3u);
  EXPECT_TRUE(fs::exists(root_ / "out/vol1/p.tif"));
  EXPECT_TRUE(fs::exists(root_ / "out/vol2/p.tif"));
  EXPECT_TRUE(fs::exists(root_ / "out/linked/q.tif"));
  EXPECT_NE(r.out.find("mean over 3 scored pages: FM 100.00"), std::string::npos) << r.out;
  // A folder outside fails as one entry.
  EXPECT_EQ(r.err,
            "tovri_batch: \"./archive/../elsewhere/q.png\": lies outside --input-root "
            "\"archive\"\ntovri_batch: \"elsewhere\": lies outside --input-root \"archive\"\n");

  // The search finds the same relative names, and so does --tune.
  r = run({"--tune", "--ground-truth", "truth", "--input-root", ".", "--tune-region-size", "15",
           "--tune-sensitivity", "0.6", "--tune-q", "2.2", "--tune-p1", "0.9", "--tune-p2", "0.6",
           "archive/vol1", "archive/vol2"});
  EXPECT_EQ(r.status, 1);  // "." is the root: ground truth is looked for under archive/...
  r = run({"--tune", "--ground-truth", "truth", "--input-root", "archive", "--tune-region-size",
           "15", "--tune-sensitivity", "0.6", "--tune-q", "2.2", "--tune-p1", "0.9", "--tune-p2",
           "0.6", "archive/vol1", "archive/vol2"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("FM 100.00"), std::string::npos) << r.out;
}

TEST_F(Manifests, ShardAutoReadsTheScheduler) {
  for (int i = 0; i < 5; ++i) save_page("in/p" + std::to_string(i) + ".png", i);
  {
    const scheduler_environment slurm({{"SLURM_ARRAY_TASK_ID", "12"},
                                       {"SLURM_ARRAY_TASK_MIN", "10"},
                                       {"SLURM_ARRAY_TASK_COUNT", "3"}});
    const run_result r = run({"--list-inputs", "--shard", "auto", "out", "in"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "in/p2.png\n");
  }
  {
    const scheduler_environment kubernetes(
        std::map<std::string, std::string>{{"JOB_COMPLETION_INDEX", "1"}});
    const run_result r =
        run({"--list-inputs", "--shard", "auto", "--shard-count", "2", "out", "in"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "in/p1.png\nin/p3.png\n");
  }
  const scheduler_environment none(std::map<std::string, std::string>{});
  const run_result r = run({"--shard", "auto", "out", "in"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err,
            "tovri_batch: --shard auto: neither SLURM_ARRAY_TASK_ID (a Slurm job array) nor "
            "JOB_COMPLETION_INDEX (a Kubernetes Indexed Job, with --shard-count) is set (--help "
            "explains the options)\n");
  EXPECT_FALSE(fs::exists(root_ / "out"));
  const run_result bad = run({"--shard", "2/2", "out", "in"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.err.find("--shard must be K/N"), std::string::npos) << bad.err;
}

// Faults found and fixed, each pinned by the test under the line that names it.

// Fault: host "b" took host "n1.b"'s temporaries for its own and removed a live run's.
TEST_F(Manifests, HostsWhoseNamesNestLeaveEachOthersTemporaries) {
  if (!can_be_another_host())
    GTEST_SKIP() << "cannot make UTS and PID namespaces here (it takes root), so no run can be "
                    "another host";
  save_page("page.png", 1);
  const std::string page = read_file(root_ / "page.png");
  fs::create_directory(root_ / "truth");
  // Each writer's name ends with its cleaner's, or is it with '/' made '_';
  // then the writer's name as its temporaries carry it.
  const struct {
    std::string writer_host, cleaner_host, field;
  } hosts[] = {{"n1.b", "b", "n1%2Eb"},
               {"node7.cluster", "cluster", "node7%2Ecluster"},
               {"a/b", "a_b", "a%2Fb"},
               {"a_b", "a/b", "a%5Fb"}};
  for (std::size_t i = 0; i < std::size(hosts); ++i) {
    const auto& [writer_host, cleaner_host, field] = hosts[i];
    SCOPED_TRACE(writer_host + " writes, " + cleaner_host + " cleans");
    const std::string out = "out" + std::to_string(i);
    const fs::path pipe = root_ / ("pipe" + std::to_string(i) + ".png");
    ASSERT_EQ(mkfifo(pipe.c_str(), 0644), 0);
    fs::copy_file(root_ / "page.png", root_ / "truth" / ("pipe" + std::to_string(i) + "_gt.png"));
    // A live run's report: its temporary is made before its one page, which
    // waits on the pipe.
    const pid_t writer = start_as_host(writer_host, false,
                                       {"--quiet", "--ground-truth", "truth", "--report", out + "/report.csv", out, pipe},
                                       root_, root_ / "writer.err");
    ASSERT_GT(writer, 0);
    const std::vector<std::string> live = temporaries_in(root_ / out, true, "report.csv");
    ASSERT_EQ(live.size(), 1u);
    // Its serial counts the temporaries the run made before (the start-up
    // check of the output folder makes one).
    const std::string prefix = ".report.csv." + field + "." + std::to_string(writer) + "-";
    EXPECT_EQ(live[0].substr(0, prefix.size()), prefix);
    EXPECT_EQ(live[0].substr(live[0].size() - 4), ".tmp");
    const pid_t cleaner = start_as_host(cleaner_host, true, {"--quiet", out, "page.png"}, root_,
                                        root_ / "cleaner.err");
    EXPECT_EQ(status_of(cleaner), 0) << read_file(root_ / "cleaner.err");
    EXPECT_EQ(temporaries_in(root_ / out, false), live);
    feed(pipe, page);
    EXPECT_EQ(status_of(writer), 0) << read_file(root_ / "writer.err");
    EXPECT_TRUE(fs::exists(root_ / out / "report.csv"));

    // The writer's own host, once the run is killed, tells it by its name.
    const pid_t killed = start_as_host(writer_host, false,
                                       {"--quiet", "--overwrite", "--ground-truth", "truth", "--report",
                                        out + "/again.csv", out, pipe},
                                       root_, root_ / "writer.err");
    ASSERT_GT(killed, 0);
    ASSERT_EQ(temporaries_in(root_ / out, true, "again.csv").size(), 1u)
        << read_file(root_ / "writer.err");
    kill(killed, SIGKILL);
    EXPECT_EQ(status_of(killed), 128 + SIGKILL);
    feed(pipe, "");  // the decoder that was left waiting
    const pid_t rerun = start_as_host(writer_host, false, {"--overwrite", out, "page.png"}, root_,
                                      root_ / "rerun.err");
    EXPECT_EQ(status_of(rerun), 0);
    EXPECT_NE(read_file(root_ / "rerun.err").find("removed 1 temporary file that a stopped run left"),
              std::string::npos)
        << read_file(root_ / "rerun.err");
    EXPECT_TRUE(temporaries_in(root_ / out, false).empty());
  }
}

// Fault: a clash between files of two shards went unseen; both shards passed and exited 0.
TEST_F(Manifests, ShardsFailTheOutputNameClashesOfTheOneMachineRun) {
  // Files that name the same outputs, each pair in two shards of 2 and 3:
  // a master and its access copy; page 2 of a two-page TIFF and a file named
  // as that page; a page and one named as its rough mask.
  const std::vector<std::pair<std::string, FREE_IMAGE_FORMAT>> pages = {
      {"a.bmp", FIF_BMP}, {"a.png", FIF_PNG},       {"b.png", FIF_PNG},
      {"m-p2.png", FIF_PNG}, {"r.png", FIF_PNG}, {"r.rough.png", FIF_PNG}};
  for (std::size_t i = 0; i < pages.size(); ++i) {
    image page = test_page(24, 16 + static_cast<int>(i), 40 + i);
    save(page.get(), pages[i].second, "archive/" + pages[i].first);
  }
  save_multipage("archive/m.tif", 2);
  run_result r = run({"--list-inputs", "out", "archive"});
  ASSERT_EQ(r.status, 0) << r.err;
  write_file(root_ / "pages.txt", r.out);
  const std::vector<std::string> common = {"--quiet", "--keep-intermediate", "--skip-existing",
                                           "--files-from", "pages.txt", "--input-root", "archive"};
  const auto clashes = [](const std::string& err) {
    std::multiset<std::string> found;
    for (const std::string& line : split(err, '\n'))
      if (line.find("is already that of") != std::string::npos) found.insert(line);
    return found;
  };

  std::vector<std::string> args = common;
  args.push_back("one");
  r = run(args);
  EXPECT_EQ(r.status, 1);
  const std::multiset<std::string> expected = {
      "tovri_batch: \"archive/a.png\": its output name \"a.tif\" is already that of "
      "\"archive/a.bmp\"",
      "tovri_batch: \"archive/m.tif\" page 2: its output name \"m-p2.tif\" is already that of "
      "\"archive/m-p2.png\"",
      "tovri_batch: \"archive/r.rough.png\": its output name \"r.rough.tif\" is already that of "
      "\"archive/r.png\""};
  ASSERT_EQ(clashes(r.err), expected) << r.err;
  const std::map<std::string, std::string> written = contents("one");

  // As docs/cluster.md splits a run: each shard on its own machine, into one
  // folder, in either order.
  for (const int n : {2, 3})
    for (const bool reversed : {false, true}) {
      SCOPED_TRACE(std::to_string(n) + " shards" + (reversed ? ", the last first" : ""));
      const std::string out = "shared" + std::to_string(n) + (reversed ? "r" : "");
      std::multiset<std::string> found;
      for (int i = 0; i < n; ++i) {
        const int k = reversed ? n - 1 - i : i;
        args = common;
        args.insert(args.end(), {"--shard", std::to_string(k) + "/" + std::to_string(n), out});
        r = run(args);
        const std::multiset<std::string> these = clashes(r.err);
        EXPECT_EQ(r.status, these.empty() ? 0 : 1) << r.err;
        found.insert(these.begin(), these.end());
      }
      EXPECT_EQ(found, expected);
      // Every file the one-machine run wrote, the same, and no other.
      const std::map<std::string, std::string> shared = contents(out);
      std::set<std::string> differing;
      for (const auto& [name, bytes] : shared)
        if (!written.count(name) || written.at(name) != bytes) differing.insert(name);
      for (const auto& [name, bytes] : written)
        if (!shared.count(name)) differing.insert(name);
      EXPECT_EQ(differing, std::set<std::string>{});
    }
}
