// Failures of the machine, not of the pages: both tools run where processes,
// files, shared memory or /proc run out or are missing, or where a decoder is
// killed from outside, and must say what ran out; tovri_batch classes them as
// resource failures (exit 75) and refuses an output folder it cannot write.
#include "cli_fixture.h"
#include "fixtures.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

using cli::read_file;
using cli::run_process;
using cli::run_result;

namespace {

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t from = 0;
  for (std::size_t at; (at = text.find('\n', from)) != std::string::npos; from = at + 1)
    lines.push_back(text.substr(from, at - from));
  return lines;
}

// Quoted for sh.
std::string shell_quoted(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

class Environment : public testing::Test {
 protected:
  const temporary_folder folder_{"tovri_environment"};
  void SetUp() override {
    root_ = folder_.path();
    fs::create_directories(root_ / "in");
  }

  void save_pages(int count, int width, int height) {
    for (int i = 0; i < count; ++i) {
      image page = noisy_page(width, height, 10 + i);
      const fs::path name = root_ / "in" / ("page" + std::to_string(i) + ".png");
      ASSERT_TRUE(FreeImage_Save(FIF_PNG, page.get(), name.c_str(), 0));
    }
  }

  run_result run(const std::string& program, const std::vector<std::string>& args,
                 cli::limit cap = {}) {
    return run_process(program, args, root_, root_ / "stdout", root_ / "stderr", cap);
  }

  // `script` run by sh in root_, with descriptors 0 to 2 only, as from a
  // terminal (a test runner leaves others open).
  run_result shell(const std::string& script) {
    return run("/bin/sh", {"-c", "exec 3>&- 4>&- 5>&- 6>&- 7>&- 8>&- 9>&-; " + script});
  }

  // Skips the test when this machine cannot make the namespaces `flags` asks
  // unshare for (not root, or no unshare).
  bool namespaces_refused(const std::string& flags) {
    return shell("unshare " + flags + " --fork true 2>/dev/null").status != 0;
  }

  // The world may enter and write everything the tool is given, for a tool
  // run as another user.
  void open_to_everyone() {
    fs::permissions(root_, fs::perms::all);
    for (const auto& entry : fs::recursive_directory_iterator(root_))
      fs::permissions(entry.path(), fs::perms::all);
  }

  fs::path root_;
};

const std::string batch = TOVRI_BATCH_PATH;

// The sanitizers' runtimes need /proc, descriptors and a process of their own
// (the leak checker's), so they fail first where those run out.
#ifdef TOVRI_SANITIZE
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif

// Every failed record of the log is a resource failure; how many failed.
std::size_t expect_resource_failures_only(const std::string& log) {
  std::size_t failed = 0;
  for (const std::string& record : lines_of(log)) {
    if (record.find("\"status\":\"failed\"") == std::string::npos) continue;
    ++failed;
    EXPECT_NE(record.find("\"error_class\":\"resource\""), std::string::npos) << record;
  }
  return failed;
}

}  // namespace

// Under a hard file-size limit the decoders hand their pages over in System V
// segments (a memory file's size obeys the limit): the shared-memory cases
// below run under one far above any file the tool writes.
const std::string hard_file_size_limit = "ulimit -f 4194304 && ";  // hard and soft, in sh

// Processes, open files and the size of a shared-memory segment: each runs
// out, and the pages that it costs fail as resource failures that say what
// ran out; the run ends with 75.
TEST_F(Environment, LimitsThatRunOutAreResourceFailuresThatSayWhatRanOut) {
  save_pages(6, 1200, 900);  // 1080000 bytes of grey each
  // Its pages are counted by a decoder before any page is begun.
  cli::write_file(root_ / "in/two.tif", cli::tiff_directory_first({{40, 30, cli::noise(1200, 1)},
                                                                   {40, 30, cli::noise(1200, 2)}}));
  const std::string log = (root_ / "log.jsonl").string();
  const std::string common = "--quiet --log " + shell_quoted(log) + " -j 3 ";
  // A user no other process has, not even another test's (several run as
  // nobody), since the count of processes is the user's.
  const std::string lone_user =
      std::to_string(3000000000u + static_cast<unsigned>(getpid()) % 1000000u);
  struct limit_case {
    const char* what;
    std::string script;  // run by sh in root_
    const char* said;
  };
  const limit_case cases[] = {
      {"open files", "ulimit -n 9 && exec " + batch + " " + common + "out in",
       "no more files may be opened (Too many open files; ulimit -n is 9)"},
      {"processes",
       "exec setpriv --reuid=" + lone_user + " --regid=" + lone_user +
           " --clear-groups -- /bin/bash -c " +
           // The tool is the user's one process; on one thread, it starts no other.
           shell_quoted("ulimit -u 1 && exec " + batch + " " + common + "-j 1 out in"),
       "no more processes may be started (Resource temporarily unavailable; ulimit -u is 1)"},
      {"shared memory",
       "exec unshare --ipc --fork /bin/sh -c " +
           shell_quoted("sysctl -q kernel.shmmax=1000000 && " + hard_file_size_limit + "exec " +
                        batch + " " + common + "out in"),
       "shared memory ran out: the decoded page needs a segment of 1080000 bytes, more than "
       "kernel.shmmax allows (1000000)"},
      // Refused at once: waiting cannot make room that is not there.
      {"shared memory in all",
       "exec unshare --ipc --fork /bin/sh -c " +
           shell_quoted("sysctl -q kernel.shmall=100 && " + hard_file_size_limit + "exec " + batch +
                        " " + common + "out in"),
       "shared memory ran out: the decoded page needs 1080000 bytes, more than kernel.shmall "
       "allows in all (100 pages of 4096 bytes)"},
  };
  for (const limit_case& c : cases) {
    SCOPED_TRACE(c.what);
    const bool shared_memory = std::string(c.what).rfind("shared memory", 0) == 0;
    if (sanitized && !shared_memory) {
      std::printf("skipped %s: the sanitizers' runtimes need what runs out\n", c.what);
      continue;
    }
    if (std::string(c.what) == "processes" && (geteuid() != 0 || !fs::exists("/usr/bin/setpriv"))) {
      std::printf("skipped %s: needs root and setpriv to run as an unprivileged user\n", c.what);
      continue;
    }
    if (shared_memory && namespaces_refused("--ipc")) {
      std::printf("skipped %s: cannot make an IPC namespace here\n", c.what);
      continue;
    }
    fs::remove_all(root_ / "out");
    fs::remove(log);
    open_to_everyone();
    const run_result r = shell(c.script);
    if (r.status == 126 || r.status == 127) {
      std::printf("skipped %s: the tool cannot be run this way here\n%s", c.what, r.err.c_str());
      continue;
    }
    EXPECT_EQ(r.status, 75) << r.err;
    const std::string written = read_file(log);
    EXPECT_GT(expect_resource_failures_only(written), 0u) << written;
    EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
  }
}

// With fewer segments than pages in flight, pages wait for a segment as they
// wait for memory: none fails.
TEST_F(Environment, PagesWaitWhenSharedMemorySegmentsRunOut) {
  if (namespaces_refused("--ipc")) GTEST_SKIP() << "cannot make an IPC namespace here";
  save_pages(12, 400, 300);
  const run_result r = shell("exec unshare --ipc --fork /bin/sh -c " +
                             shell_quoted("sysctl -q kernel.shmmni=2 && " + hard_file_size_limit +
                                          "exec " + batch + " --quiet -j 8 out in"));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::size_t written = 0;
  for (const auto& entry : fs::directory_iterator(root_ / "out"))
    written += entry.is_regular_file();
  EXPECT_EQ(written, 12u);
}

// With one segment for the whole run, the pages take turns for it, their
// ground truth too: a page holds none while it waits for one, and an idle
// decoder keeps none for its next page.
TEST_F(Environment, OneSharedMemorySegmentServesEveryPageInTurn) {
  if (namespaces_refused("--ipc")) GTEST_SKIP() << "cannot make an IPC namespace here";
  save_pages(6, 200, 150);
  fs::create_directories(root_ / "gt");
  for (int i = 0; i < 6; ++i)
    fs::copy_file(root_ / "in" / ("page" + std::to_string(i) + ".png"),
                  root_ / "gt" / ("page" + std::to_string(i) + "_gt.png"));
  const run_result r =
      shell("exec unshare --ipc --fork /bin/sh -c " +
            shell_quoted("sysctl -q kernel.shmmni=1 && " + hard_file_size_limit + "exec " + batch +
                         " --quiet -j 4 --ground-truth gt out in"));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
}

// Without a hard file-size limit the decoders hand their pages over in
// memory files and need no System V shared memory at all: pages far beyond
// every limit on it are handed over, ground truth too, none waiting.
TEST_F(Environment, MemoryFilesNeedNoSharedMemorySegments) {
  if (namespaces_refused("--ipc")) GTEST_SKIP() << "cannot make an IPC namespace here";
  save_pages(6, 1200, 900);  // 1080000 bytes of grey each
  fs::create_directories(root_ / "gt");
  for (int i = 0; i < 6; ++i)
    fs::copy_file(root_ / "in" / ("page" + std::to_string(i) + ".png"),
                  root_ / "gt" / ("page" + std::to_string(i) + "_gt.png"));
  const run_result r =
      shell("exec unshare --ipc --fork /bin/sh -c " +
            shell_quoted("sysctl -q kernel.shmmax=4096 kernel.shmall=1 kernel.shmmni=1 && exec " +
                         batch + " --quiet -j 4 --ground-truth gt out in"));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
}

// Without /proc (a container's, or a chroot's), decoders are still started.
TEST_F(Environment, DecodersStartWithoutProc) {
  if (sanitized) GTEST_SKIP() << "the sanitizers' runtimes need /proc";
  if (namespaces_refused("--mount")) GTEST_SKIP() << "cannot make a mount namespace here";
  save_pages(1, 60, 40);
  const std::string without_proc = "exec unshare --mount --fork /bin/sh -c ";
  const run_result batch_run =
      shell(without_proc + shell_quoted("umount -l /proc && exec " + batch + " --quiet out in"));
  EXPECT_EQ(batch_run.status, 0) << batch_run.err;
  EXPECT_TRUE(fs::exists(root_ / "out/page0.tif"));

  std::string thres = std::string(TOVRI_THRES_PATH) + " in/page0.png";
  for (const std::string& number : cli::typical) thres += " " + number;
  const run_result thres_run =
      shell(without_proc + shell_quoted("umount -l /proc && exec " + thres));
  EXPECT_EQ(thres_run.status, 0) << thres_run.out << thres_run.err;
  for (const std::string& name : cli::outputs) EXPECT_TRUE(fs::exists(root_ / name)) << name;
}

// The decoders that are children of `parent`, by their command line.
std::set<pid_t> decoders_of(pid_t parent) {
  std::set<pid_t> found;
  DIR* proc = opendir("/proc");
  if (!proc) return found;
  while (const dirent* entry = readdir(proc)) {
    const pid_t pid = std::atoi(entry->d_name);
    if (pid <= 0) continue;
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2 || ppid != parent)
      continue;
    if (read_file("/proc/" + std::to_string(pid) + "/cmdline").find("--serve-as-decoder") !=
        std::string::npos)
      found.insert(pid);
  }
  closedir(proc);
  return found;
}

// SIGKILL from outside the tool is what the OOM killer sends: the page fails
// as a resource failure that says so, not as a fault of the page. The page
// is a FIFO nothing is written to, so its decoder waits until it is killed;
// the one killed before it took the page up is replaced once, and that one
// is killed too. Decoders are killed only once the tool has opened the page:
// one killed while the tool checks its sandbox at the start, which a slow
// machine gives time for, is no attempt of the page's.
TEST_F(Environment, DecoderKilledFromOutsideIsAResourceFailure) {
  const fs::path opened = root_ / "opened";
  const pid_t writer = silent_fifo(root_ / "in/waits.png", opened);
  ASSERT_GT(writer, 0);
  const fs::path out = root_ / "stdout", err = root_ / "stderr";
  const pid_t tool = fork();
  if (tool == 0) {
    const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (o < 0 || e < 0 || chdir(root_.c_str()) != 0) _exit(127);
    dup2(o, 1);
    dup2(e, 2);
    execl(batch.c_str(), batch.c_str(), "--quiet", "--log", "log.jsonl", "out", "in/waits.png",
          static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_GT(tool, 0);
  std::set<pid_t> killed;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  int status = 0;
  while (waitpid(tool, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > give_up) {
      kill(tool, SIGKILL);
      waitpid(tool, &status, 0);
      ADD_FAILURE() << "the tool did not end after its decoders were killed";
      break;
    }
    if (!fs::exists(opened)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    for (const pid_t decoder : decoders_of(tool))
      if (killed.insert(decoder).second) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // well into its read
        kill(decoder, SIGKILL);
      }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(writer, SIGKILL);
  waitpid(writer, nullptr, 0);
  EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 75) << read_file(err);
  EXPECT_EQ(killed.size(), 2u);
  EXPECT_NE(read_file(err).find("\"in/waits.png\": the decoder was killed (SIGKILL), perhaps for "
                                "want of memory"),
            std::string::npos)
      << read_file(err);
  const std::string log = read_file(root_ / "log.jsonl");
  EXPECT_EQ(expect_resource_failures_only(log), 1u) << log;
}

// A read-only output folder is refused before any page is decoded, with the
// status of an output folder that cannot be made.
TEST_F(Environment, ReadOnlyOutputFolderIsRefusedBeforeTheFirstPage) {
  if (namespaces_refused("--mount")) GTEST_SKIP() << "cannot make a mount namespace here";
  save_pages(2, 60, 40);
  fs::create_directories(root_ / "out");
  const run_result r =
      shell("exec unshare --mount --fork /bin/sh -c " +
            shell_quoted("mount --bind out out && mount -o remount,bind,ro out && exec " + batch +
                         " --log log.jsonl out in"));
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.err,
            "tovri_batch: cannot write in the output directory \"out\": Read-only file "
            "system\n");
  EXPECT_EQ(count_of(read_file(root_ / "log.jsonl"), "\"input\""), 0u);
}
