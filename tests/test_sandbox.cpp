// The decoder's sandbox, against a decoder taken over by a crafted file (a
// library preloaded into the tools that tries one escape after another) and
// against a system that will not install a filter.
#include "cli_fixture.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace fs = std::filesystem;

using cli::read_file;
using cli::run_process;
using cli::run_result;

namespace {

// Variables set for one test, as the tools will see them.
class scoped_environment {
 public:
  explicit scoped_environment(const std::vector<std::pair<std::string, std::string>>& values) {
    for (const auto& [name, value] : values) {
      names_.push_back(name);
      setenv(name.c_str(), value.c_str(), 1);
    }
  }
  ~scoped_environment() {
    for (const std::string& name : names_) unsetenv(name.c_str());
  }

 private:
  std::vector<std::string> names_;
};

struct file_state {
  std::string bytes;
  mode_t mode = 0;
  uid_t owner = 0;
  bool operator==(const file_state& other) const {
    return bytes == other.bytes && mode == other.mode && owner == other.owner;
  }
};

file_state state_of(const fs::path& path) {
  file_state state;
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0) return state;
  state.bytes = read_file(path);
  state.mode = info.st_mode;
  state.owner = info.st_uid;
  return state;
}

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder))
    names.insert(entry.path().filename().string());
  return names;
}

class Sandbox : public testing::Test {
 protected:
  const temporary_folder folder_{"tovri_sandbox"};
  fs::path root_;

  void SetUp() override {
    root_ = folder_.path();
    make_inputs();
  }

  // A page and the page that takes its decoder over (77 pixels wide).
  void make_inputs() {
    fs::remove_all(root_ / "in");
    fs::remove_all(root_ / "out");
    fs::create_directories(root_ / "in");
    for (const auto& [name, width] : {std::pair{"good.png", 64}, {"hostile.png", 77}}) {
      image page = test_page(width, 40, 3);
      ASSERT_TRUE(FreeImage_Save(FIF_PNG, page.get(), (root_ / "in" / name).c_str(), 0));
    }
  }

  run_result run(const std::string& program, const std::vector<std::string>& args) {
    return run_process(program, args, root_, root_ / "stdout", root_ / "stderr");
  }
};

}  // namespace

// Each escape of a decoder taken over is refused: the page fails as a decoder
// fault, the other page is written, and the input and the folders are as
// they were.
TEST_F(Sandbox, RefusesEveryEscapeOfATakenOverDecoder) {
#ifdef TOVRI_SANITIZE
  GTEST_SKIP() << "sanitized builds run a reduced filter: their runtimes need what it refuses";
#endif
  const fs::path victim = root_ / "in" / "good.png";
  const file_state before = state_of(victim);
  for (const char* escape : {"open-write",    "open-truncate",
                             "create",        "truncate",
                             "unlink",        "rename",
                             "link",          "symlink",
                             "mkdir",         "chmod",
                             "fchmodat",      "chown",
                             "openat2",       "read-victim",
                             "parent-memory", "parent-memory-openat2",
                             "ptrace",        "process-vm-writev",
                             "kill-parent",   "tgkill-parent",
                             "socket",        "socket-unix",
                             "exec",          "fork",
                             "spawn",         "mmap-exec",
                             "shm-exec",      "shm-private",
                             "io-uring"}) {
    SCOPED_TRACE(escape);
    make_inputs();  // as they were, whatever an escape that got through did
    const scoped_environment hostile({{"LD_PRELOAD", HOSTILE_DECODER_PATH},
                                      {"TOVRI_HOSTILE_ESCAPE", escape},
                                      {"TOVRI_HOSTILE_VICTIM", victim.string()},
                                      {"TOVRI_HOSTILE_FOLDER", (root_ / "in").string()}});
    const run_result result = run(TOVRI_BATCH_PATH, {"--quiet", "out", "in"});
    EXPECT_EQ(result.status, 1) << result.err;
    EXPECT_EQ(count_of(result.err, "hostile.png\": the PNG decoder crashed (SIG"), 1u)
        << result.err;
    EXPECT_TRUE(fs::exists(root_ / "out" / "good.tif")) << result.err;
    EXPECT_FALSE(fs::exists(root_ / "out" / "hostile.tif"));
    EXPECT_TRUE(state_of(victim) == before);
    EXPECT_EQ(names_in(root_ / "in"), (std::set<std::string>{"good.png", "hostile.png"}));
  }
}

// A system that refuses seccomp (here a filter of its own, installed before
// the tool starts) leaves the decoders without one: the tools say so once,
// each log record says so, and --require-sandbox refuses to decode at all.
TEST_F(Sandbox, AFilterThatCannotBeInstalledIsToldAndCanBeRequired) {
  fs::remove(root_ / "in" / "hostile.png");
  image page = test_page(64, 40, 4);
  ASSERT_TRUE(FreeImage_Save(FIF_PNG, page.get(), (root_ / "in" / "second.png").c_str(), 0));
  const std::string warning = "the decoders run without their system-call filter";

  run_result result = run(TOVRI_BATCH_PATH, {"--log", "filtered.jsonl", "out", "in"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err.find(warning), std::string::npos) << result.err;
  EXPECT_EQ(read_file(root_ / "filtered.jsonl").find("\"sandbox\""), std::string::npos);

  fs::remove_all(root_ / "out");
  result = run(REFUSE_SECCOMP_PATH,
               {TOVRI_BATCH_PATH, "--jobs", "2", "--log", "unfiltered.jsonl", "out", "in"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(count_of(result.err, warning), 1u) << result.err;
  EXPECT_TRUE(fs::exists(root_ / "out" / "good.tif"));
  EXPECT_TRUE(fs::exists(root_ / "out" / "second.tif"));
  const std::string log = read_file(root_ / "unfiltered.jsonl");
  EXPECT_EQ(count_of(log, "\n"), 2u) << log;
  EXPECT_EQ(count_of(log, ",\"sandbox\":\"none: "), 2u) << log;

  fs::remove_all(root_ / "out");
  result = run(REFUSE_SECCOMP_PATH, {TOVRI_BATCH_PATH, "--require-sandbox", "out", "in"});
  EXPECT_EQ(result.status, 2) << result.err;
  EXPECT_NE(result.err.find("--require-sandbox"), std::string::npos) << result.err;
  EXPECT_FALSE(fs::exists(root_ / "out" / "good.tif"));
  EXPECT_FALSE(fs::exists(root_ / "out" / "second.tif"));

  // tovri_thres, whose command line is fixed, says so and goes on.
  fs::create_directories(root_ / "thres");
  const std::string input = (root_ / "in" / "good.png").string();
  result = run_process(REFUSE_SECCOMP_PATH,
                       {TOVRI_THRES_PATH, input, "31", "-0.2", "0", "255", "1.0", "0.5", "0.8"},
                       root_ / "thres", root_ / "stdout", root_ / "stderr");
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(count_of(result.err, warning), 1u) << result.err;
  EXPECT_TRUE(fs::exists(root_ / "thres" / "filtered.tif"));
}

// Without the filter, this process is still out of a decoder's reach, root's
// decoders too: it is not dumpable and they hold no capability.
TEST_F(Sandbox, WithoutTheFilterTheToolIsStillOutOfReach) {
#ifdef TOVRI_SANITIZE
  GTEST_SKIP() << "a preloaded library cannot come before the sanitizers' runtimes";
#endif
  for (const char* escape :
       {"parent-memory", "parent-memory-openat2", "ptrace", "process-vm-writev"}) {
    SCOPED_TRACE(escape);
    make_inputs();
    const scoped_environment hostile({{"LD_PRELOAD", HOSTILE_DECODER_PATH},
                                      {"TOVRI_HOSTILE_ESCAPE", escape},
                                      {"TOVRI_HOSTILE_VICTIM", ""},
                                      {"TOVRI_HOSTILE_FOLDER", ""}});
    const run_result result = run(REFUSE_SECCOMP_PATH, {TOVRI_BATCH_PATH, "--quiet", "out", "in"});
    EXPECT_EQ(result.status, 1) << result.err;
    EXPECT_EQ(count_of(result.err, "hostile.png\": the PNG decoder crashed (SIGABRT)"), 1u)
        << result.err;
    EXPECT_TRUE(fs::exists(root_ / "out" / "good.tif")) << result.err;
  }
}

// A decoder taken over cannot reach the page another decoder hands over at
// the same time: the other page is written exactly as without it.
TEST_F(Sandbox, ATakenOverDecoderCannotChangeAnotherDecodersPage) {
#ifdef TOVRI_SANITIZE
  GTEST_SKIP() << "a preloaded library cannot come before the sanitizers' runtimes";
#endif
  // Large enough that its decoding and binarizing overlap the attack; its
  // first pixels are what the attacker looks for.
  const std::string mark = "tovri-other-page";
  image page = noisy_page(2400, 3000, 7);
  std::memcpy(FreeImage_GetScanLine(page.get(), 0), mark.data(), mark.size());
  ASSERT_TRUE(FreeImage_Save(FIF_PNG, page.get(), (root_ / "in" / "good.png").c_str(), 0));
  fs::create_directories(root_ / "alone" / "in");
  fs::copy_file(root_ / "in" / "good.png", root_ / "alone" / "in" / "good.png");
  const run_result alone = run_process(TOVRI_BATCH_PATH, {"--quiet", "out", "in"}, root_ / "alone",
                                       root_ / "stdout", root_ / "stderr");
  ASSERT_EQ(alone.status, 0) << alone.err;

  const scoped_environment hostile({{"LD_PRELOAD", HOSTILE_DECODER_PATH},
                                    {"TOVRI_HOSTILE_ESCAPE", "other-result"},
                                    {"TOVRI_HOSTILE_MARK", mark},
                                    {"TOVRI_HOSTILE_VICTIM", ""},
                                    {"TOVRI_HOSTILE_FOLDER", ""}});
  const run_result result = run(TOVRI_BATCH_PATH, {"--quiet", "-j", "2", "out", "in"});
  EXPECT_EQ(result.status, 1) << result.err;
  EXPECT_EQ(count_of(result.err, "hostile.png\": the PNG decoder crashed (SIG"), 1u) << result.err;
  EXPECT_FALSE(fs::exists(root_ / "out" / "hostile.tif"));
  const image written(FreeImage_Load(FIF_TIFF, (root_ / "out" / "good.tif").c_str(), 0));
  const image expected(FreeImage_Load(FIF_TIFF, (root_ / "alone" / "out" / "good.tif").c_str(), 0));
  ASSERT_TRUE(written && expected);
  ASSERT_EQ(FreeImage_GetBPP(written.get()), 1u);
  EXPECT_TRUE(mask_values(written.get()) == mask_values(expected.get()))
      << "the other page was changed by the decoder taken over";
}
