// The checked atomic writer, on its own.
#include "atomic_file.h"
#include "fixtures.h"
#include "interrupts.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;

class AtomicFile : public testing::Test {
 protected:
  const temporary_folder folder_{"tovri_atomic"};
  void SetUp() override { dir_ = folder_.path(); }

  std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // This host's field in temporary names, as a temporary made here shows
  // it: ".probe.<host>.<pid>-<n>.tmp".
  std::string host_field() {
    atomic_file file((dir_ / "probe").string());
    const std::string pid = "." + std::to_string(getpid()) + "-";
    for (const std::string& name : names()) {
      const std::size_t end = name.rfind(pid);
      if (name.rfind(".probe.", 0) == 0 && end != std::string::npos && end >= 7) {
        EXPECT_EQ(name.compare(name.size() - 4, 4, ".tmp"), 0) << name;
        return name.substr(7, end - 7);
      }
    }
    ADD_FAILURE() << "no temporary of the form .probe.<host>" << pid << "<n>.tmp";
    return {};
  }
  std::set<std::string> names() {
    std::set<std::string> found;
    for (const auto& entry : fs::directory_iterator(dir_)) found.insert(entry.path().filename());
    return found;
  }

  fs::path dir_;
};

}  // namespace

TEST_F(AtomicFile, NoReplaceCommitLeavesAFileThatAppearedMeanwhile) {
  const fs::path name = dir_ / "a.tif";
  atomic_file file(name.string());
  ASSERT_TRUE(file.write("mine"));
  std::ofstream(name) << "another run's";  // appears after the file was begun
  EXPECT_FALSE(file.commit(false));
  EXPECT_EQ(file.reason(), "File exists");
  EXPECT_EQ(read(name), "another run's");
  EXPECT_EQ(names(), std::set<std::string>{"a.tif"});  // no temporary left

  atomic_file second(name.string());
  ASSERT_TRUE(second.write("replaced"));
  EXPECT_TRUE(second.commit(true));
  EXPECT_EQ(read(name), "replaced");

  atomic_file fresh((dir_ / "b.tif").string());
  ASSERT_TRUE(fresh.write("new"));
  EXPECT_TRUE(fresh.commit(false));
  EXPECT_EQ(read(dir_ / "b.tif"), "new");
}

TEST_F(AtomicFile, TemporaryFitsWhereverTheNameFits) {
  const long name_max = pathconf(dir_.c_str(), _PC_NAME_MAX);
  for (const std::size_t length : {std::size_t{1}, std::size_t{200}, std::size_t(name_max)}) {
    SCOPED_TRACE(length);
    const fs::path name = dir_ / std::string(length, 'n');
    atomic_file file(name.string());
    ASSERT_TRUE(file.ok()) << file.reason();
    ASSERT_TRUE(file.write("page"));
    ASSERT_TRUE(file.commit()) << file.reason();
    EXPECT_EQ(read(name), "page");
    fs::remove(name);
  }
  EXPECT_TRUE(names().empty());
}

TEST_F(AtomicFile, UnfinishedFileLeavesNothingBehind) {
  std::ofstream(dir_ / "old.csv") << "old";
  {
    atomic_file file((dir_ / "old.csv").string());
    ASSERT_TRUE(file.write("half of a new one"));
  }  // destroyed without commit
  EXPECT_EQ(read(dir_ / "old.csv"), "old");
  EXPECT_EQ(names(), std::set<std::string>{"old.csv"});

  atomic_file nowhere((dir_ / "missing/r.csv").string());
  EXPECT_FALSE(nowhere.ok());
  EXPECT_EQ(nowhere.reason(), "No such file or directory");
  EXPECT_FALSE(nowhere.write("x"));
  EXPECT_FALSE(nowhere.commit());
}

namespace {

// Runs `body` in a child process; its exit status, 128 + n when a signal ended it.
int in_child(const std::function<void()>& body) {
  const pid_t child = fork();
  if (child == 0) {
    body();
    _exit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A pid that no process has: a child's, once it has been reaped.
pid_t dead_pid() {
  const pid_t child = fork();
  if (child == 0) _exit(0);
  waitpid(child, nullptr, 0);
  return child;
}

std::string host() {
  char name[256] = {};
  gethostname(name, sizeof name - 1);
  return name;
}

}  // namespace

TEST_F(AtomicFile, StopSignalRemovesTheTemporariesBeforeExiting) {
  const std::string name = (dir_ / "page.tif").string();
  // tovri_thres: the first signal.
  EXPECT_EQ(in_child([&] {
              install_interrupt_handlers(on_interrupt::clean_up_and_exit);
              atomic_file file(name);
              file.write("half a page");
              raise(SIGTERM);
              _exit(99);  // not reached
            }),
            143);
  EXPECT_TRUE(names().empty());
  // tovri_batch: the first signal is noted, the second ends it, with the first's status.
  EXPECT_EQ(in_child([&] {
              install_interrupt_handlers(on_interrupt::finish_first);
              atomic_file file(name);
              file.write("half a page");
              raise(SIGHUP);
              if (interrupt_signal() != SIGHUP || names().size() != 1) _exit(98);
              raise(SIGINT);
              _exit(99);
            }),
            129);
  EXPECT_TRUE(names().empty());
}

TEST_F(AtomicFile, TemporaryNamesCarryHostAndPid) {
  const std::string field = host_field();
  // Only letters, digits, '-' and %XX: never a '.', which ends the field.
  EXPECT_EQ(field.find('.'), std::string::npos) << field;
  const std::string plain = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-";
  if (host().find_first_not_of(plain) == std::string::npos) {
    EXPECT_EQ(field, host());
  }
}

TEST_F(AtomicFile, OnlyTheTemporariesOfThisHostsDeadRunsAreRemoved) {
  const std::string dead = std::to_string(dead_pid()), live = std::to_string(getppid());
  const std::string here = host_field();
  fs::create_directories(dir_ / "sub");
  const std::vector<std::pair<std::string, bool>> cases = {
      {".a.tif." + here + "." + dead + "-0.tmp", true},         // killed here: removed
      {"sub/.b.tif." + here + "." + dead + "-12.tmp", true},    // in a subfolder too
      {".." + here + "." + dead + "-3.tmp", true},              // a name cut to nothing
      {".c.tif." + here + "." + live + "-0.tmp", false},        // a live run's
      {".d.tif.elsewhere." + dead + "-0.tmp", false},           // another host's
      {".d.tif.n1%2E" + here + "." + dead + "-0.tmp", false},   // "n1.<here>"'s
      {".d.tif.x" + here + "." + dead + "-0.tmp", false},       // "x<here>"'s
      {".d.tif." + here + "%2Fx." + dead + "-0.tmp", false},    // "<here>/x"'s
      {".e.tif." + dead + "-0.tmp", false},                     // no host: not ours to judge
      {".e.tif.." + dead + "-0.tmp", false},                    // an empty host field
      {".e.tif." + here + "." + dead + "-.tmp", false},         // no serial
      {".e.tif." + here + ".-0.tmp", false},                    // no pid
      {".e.tif." + here + "." + dead + "-0x.tmp", false},
      // An earlier version's: ".<name>.<host>.<pid>.<n>.tmp", the host as it
      // was. "n1.<here>" made the same, so whose it is cannot be told.
      {".h.tif." + here + "." + dead + ".0.tmp", false},
      {".notes.tmp", false},
      {"f.tif", false},
  };
  for (const auto& [file, removed] : cases) std::ofstream(dir_ / file) << "x";
  fs::create_symlink(dir_ / "f.tif", dir_ / (".g.tif." + here + "." + dead + "-1.tmp"));
  EXPECT_EQ(remove_stale_temporaries(dir_.string()), 3u);
  for (const auto& [file, removed] : cases) EXPECT_EQ(fs::exists(dir_ / file), !removed) << file;
  EXPECT_TRUE(fs::is_symlink(dir_ / (".g.tif." + here + "." + dead + "-1.tmp")));
}

namespace {

// Memory freed with every byte `value`, in blocks of the sizes an encoder's
// growing buffer takes, so that what it gets next holds that value.
void dirty_freed_memory(unsigned char value) {
  std::vector<void*> blocks;
  for (std::size_t size = 4096; size <= (std::size_t{8} << 20); size *= 2)
    for (int i = 0; i < 3; ++i) {
      void* block = std::malloc(size);
      if (!block) continue;
      std::memset(block, value, size);
      blocks.push_back(block);
    }
  for (void* block : blocks) std::free(block);
}

}  // namespace

// libtiff places a directory at an even offset: the byte it skips after an
// odd-sized strip is in every file, so it must never be whatever the memory
// under the encoder held. Pages of many sizes, so that some strips end odd.
TEST(EncodedOutputs, TheSameImageGivesTheSameBytesWhateverMemoryHeld) {
  const provenance texts{"tovri_batch test", "region_size=15"};
  for (int width = 40; width < 48; ++width) {
    const image page = noisy_page(width, 37, static_cast<std::uint64_t>(width));
    std::string first, second;
    dirty_freed_memory(0x00);
    ASSERT_TRUE(encode_with_provenance(page.get(), FIF_TIFF, texts, first));
    dirty_freed_memory(0xFF);
    ASSERT_TRUE(encode_with_provenance(page.get(), FIF_TIFF, texts, second));
    EXPECT_EQ(first, second) << "width " << width;
  }
}
