// The limits of the machine, read from made-up proc and cgroup trees, and the
// memory budget that the pages of a run share.
#include "binarize.h"
#include "fixtures.h"
#include "machine.h"
#include "memory_budget.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t MiB = 1 << 20;

// A proc folder and a root holding cgroup folders, all made up.
class Machine : public testing::Test {
 protected:
  const temporary_folder folder_{"tovri_machine_test"};
  void SetUp() override {
    base_ = folder_.path();
    roots_.proc = (base_ / "proc").string();
    roots_.root = (base_ / "root").string();
    fs::create_directories(base_ / "proc/self");
  }

  void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
  }
  // Files of the cgroup at `folder` under the root.
  void cgroup(const std::string& folder, const std::map<std::string, std::string>& files) {
    for (const auto& [name, text] : files) write(base_ / "root" / folder.substr(1) / name, text);
  }
  void v1(const std::string& memory_path, const std::string& cpu_path) {
    write(base_ / "proc/self/cgroup",
          "12:pids:/\n4:memory:" + memory_path + "\n2:cpu,cpuacct:" + cpu_path + "\n0::/\n");
    write(base_ / "proc/self/mountinfo",
          "24 30 0:22 / /sys/fs/cgroup rw - tmpfs tmpfs rw,mode=755\n"
          "36 24 0:33 / /sys/fs/cgroup/memory rw,relatime shared:16 - cgroup cgroup rw,memory\n"
          "33 24 0:30 / /sys/fs/cgroup/cpu,cpuacct rw,relatime - cgroup cgroup rw,cpu,cpuacct\n"
          "42 24 0:39 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n");
  }
  void v2(const std::string& path, const std::string& mount_root = "/") {
    write(base_ / "proc/self/cgroup", "0::" + path + "\n");
    write(base_ / "proc/self/mountinfo",
          "30 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
          "31 30 0:26 " +
              mount_root + " /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw\n");
  }

  fs::path base_;
  machine_roots roots_;
};

std::string bytes(std::uint64_t n) { return std::to_string(n) + "\n"; }

TEST_F(Machine, CgroupV2Limits) {
  const struct {
    const char* name;
    std::map<std::string, std::map<std::string, std::string>> folders;
    std::uint64_t limit, left;
    int cores;
  } cases[] = {
      {"no limit anywhere",
       {{"/sys/fs/cgroup/job", {{"memory.max", "max\n"}, {"cpu.max", "max 100000\n"}}}},
       no_memory_limit,
       no_memory_limit,
       0},
      {"limit less use, inactive page cache not counted",
       {{"/sys/fs/cgroup/job",
         {{"memory.max", bytes(1000 * MiB)},
          {"memory.current", bytes(400 * MiB)},
          {"memory.stat",
           "anon 104857600\ninactive_file " + std::to_string(300 * MiB) + "\nactive_file 1000\n"},
          {"cpu.max", "250000 100000\n"}}}},
       1000 * MiB,
       900 * MiB,
       3},
      {"a parent's lower limit counts, and its own use",
       {{"/sys/fs/cgroup/job", {{"memory.max", bytes(1000 * MiB)}, {"cpu.max", "800000 100000\n"}}},
        {"/sys/fs/cgroup",
         {{"memory.max", bytes(600 * MiB)},
          {"memory.current", bytes(100 * MiB)},
          {"cpu.max", "150000 100000\n"}}}},
       600 * MiB,
       500 * MiB,
       2},
      {"use above the limit leaves nothing",
       {{"/sys/fs/cgroup/job",
         {{"memory.max", bytes(100 * MiB)}, {"memory.current", bytes(200 * MiB)}}}},
       100 * MiB,
       0,
       0},
      {"missing and unreadable files set no limit",
       {{"/sys/fs/cgroup/job", {{"memory.current", bytes(100 * MiB)}, {"cpu.max", "garbage\n"}}}},
       no_memory_limit,
       no_memory_limit,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(base_ / "root");
    v2("/job");
    for (const auto& [folder, files] : c.folders) cgroup(folder, files);
    const cgroup_limits limits = read_cgroup_limits(roots_);
    EXPECT_EQ(limits.memory_limit, c.limit);
    EXPECT_EQ(limits.memory_left, c.left);
    EXPECT_EQ(limits.cores, c.cores);
  }
}

TEST_F(Machine, CgroupV1Limits) {
  // A nested cgroup: its parent holds the lower memory limit, its grandparent
  // the lower quota; the hierarchy's root writes 2^63 less a page for none.
  v1("/slurm/job7/step0", "/slurm/job7");
  const std::string none = "9223372036854771712\n";
  cgroup("/sys/fs/cgroup/memory", {{"memory.limit_in_bytes", none}});
  cgroup("/sys/fs/cgroup/memory/slurm", {{"memory.limit_in_bytes", none}});
  cgroup("/sys/fs/cgroup/memory/slurm/job7",
         {{"memory.limit_in_bytes", bytes(2048 * MiB)},
          {"memory.usage_in_bytes", bytes(1500 * MiB)},
          {"memory.stat",
           "cache 1\ninactive_file 5\ntotal_inactive_file " + std::to_string(1000 * MiB) + "\n"}});
  cgroup("/sys/fs/cgroup/memory/slurm/job7/step0",
         {{"memory.limit_in_bytes", bytes(4096 * MiB)}, {"memory.usage_in_bytes", bytes(10)}});
  cgroup("/sys/fs/cgroup/cpu,cpuacct/slurm",
         {{"cpu.cfs_quota_us", "400000\n"}, {"cpu.cfs_period_us", "100000\n"}});
  cgroup("/sys/fs/cgroup/cpu,cpuacct/slurm/job7",
         {{"cpu.cfs_quota_us", "-1\n"}, {"cpu.cfs_period_us", "100000\n"}});
  cgroup_limits limits = read_cgroup_limits(roots_);
  EXPECT_EQ(limits.memory_limit, 2048 * MiB);
  EXPECT_EQ(limits.memory_left, 1548 * MiB);
  EXPECT_EQ(limits.cores, 4);
  bool v2 = true;
  EXPECT_EQ(cgroup_folder("memory", v2, roots_),
            (base_ / "root/sys/fs/cgroup/memory/slurm/job7/step0").string());
  EXPECT_FALSE(v2);

  // A fraction of a core is a whole one; no cgroup files at all, no limit.
  cgroup("/sys/fs/cgroup/cpu,cpuacct/slurm/job7",
         {{"cpu.cfs_quota_us", "50000\n"}, {"cpu.cfs_period_us", "100000\n"}});
  EXPECT_EQ(read_cgroup_limits(roots_).cores, 1);
  fs::remove_all(base_ / "root");
  limits = read_cgroup_limits(roots_);
  EXPECT_EQ(limits.memory_left, no_memory_limit);
  EXPECT_EQ(limits.cores, 0);
}

TEST_F(Machine, ContainerMountOfPartOfTheHierarchy) {
  // The container sees its own cgroup mounted at /sys/fs/cgroup: the path
  // /proc names lies under the mount's root, and nothing above it is seen.
  v2("/kubepods/pod1/c1", "/kubepods/pod1");
  cgroup("/sys/fs/cgroup/c1", {{"memory.max", bytes(512 * MiB)}, {"cpu.max", "200000 100000\n"}});
  const cgroup_limits limits = read_cgroup_limits(roots_);
  EXPECT_EQ(limits.memory_left, 512 * MiB);
  EXPECT_EQ(limits.cores, 2);
}

TEST_F(Machine, AvailableMemoryIsTheLeastOfTheSystemsAndTheCgroups) {
  write(base_ / "proc/meminfo",
        "MemTotal:       16000000 kB\nMemFree:  100 kB\nMemAvailable:    2000000 kB\n"
        "SwapTotal: 1000 kB\nSwapFree:  48000 kB\n");
  v2("/job");
  EXPECT_EQ(available_memory(roots_), std::uint64_t{2048000} * 1024);
  cgroup("/sys/fs/cgroup/job", {{"memory.max", bytes(300 * MiB)}});
  EXPECT_EQ(available_memory(roots_), 300 * MiB);
  fs::remove(base_ / "proc/meminfo");
  EXPECT_EQ(available_memory(roots_), 300 * MiB);
  fs::remove_all(base_ / "root");
  EXPECT_EQ(available_memory(roots_), 0u);  // nothing can be told
}

// All the memory there could ever be: RAM and swap, not what is free, and
// no more than the cgroup's limit.
TEST_F(Machine, WholeMemoryIsTheLeastOfAllTheSystemHasAndTheCgroupsLimit) {
  rlimit address{};
  getrlimit(RLIMIT_AS, &address);
  if (address.rlim_max != RLIM_INFINITY)
    GTEST_SKIP() << "this process has a hard address-space limit";
  write(base_ / "proc/meminfo",
        "MemTotal:       16000000 kB\nMemFree:  100 kB\nMemAvailable:    2000000 kB\n"
        "SwapTotal: 1000 kB\nSwapFree:  48000 kB\n");
  v2("/job");
  EXPECT_EQ(whole_memory(roots_), std::uint64_t{16001000} * 1024);
  cgroup("/sys/fs/cgroup/job", {{"memory.max", bytes(300 * MiB)}, {"memory.current", bytes(MiB)}});
  EXPECT_EQ(whole_memory(roots_), 300 * MiB);
  fs::remove(base_ / "proc/meminfo");
  fs::remove_all(base_ / "root");
  EXPECT_EQ(whole_memory(roots_), 0u);  // nothing can be told
}

TEST_F(Machine, UsableCoresFollowTheQuota) {
  v2("/job");
  EXPECT_EQ(usable_cores(roots_), available_cores());
  cgroup("/sys/fs/cgroup/job", {{"cpu.max", "100000 100000\n"}});
  EXPECT_EQ(usable_cores(roots_), 1);
  cgroup("/sys/fs/cgroup/job", {{"cpu.max", "100000000 100000\n"}});
  EXPECT_EQ(usable_cores(roots_), available_cores());  // never more than the affinity
}

// --- the budget ---------------------------------------------------------------

TEST(MemoryBudget, PagesThatDoNotFitTogetherWaitForEachOther) {
  std::atomic<std::uint64_t> free{100 * MiB};
  memory_budget budget(0, [&] { return free.load(); });
  memory_budget::reservation first;
  std::uint64_t available = 0;
  ASSERT_TRUE(budget.reserve(60 * MiB, first, available));
  free = 70 * MiB;  // the first page has taken 30 MiB of its 60 so far

  // Free memory alone (70 MiB) would let the second page in; the budget
  // does not.
  std::atomic<bool> got{false};
  std::thread second_page([&] {
    memory_budget::reservation second;
    std::uint64_t ignored = 0;
    got = budget.reserve(60 * MiB, second, ignored);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(got);
  free = 100 * MiB;
  first.release();
  second_page.join();
  EXPECT_TRUE(got);
}

TEST(MemoryBudget, RefusalsAndTheCheckWhenNothingIsHeld) {
  std::atomic<std::uint64_t> free{100 * MiB};
  memory_budget budget(0, [&] { return free.load(); });
  std::uint64_t available = 0;
  memory_budget::reservation page;
  // More than there is, even alone: refused at once, saying what there is.
  EXPECT_FALSE(budget.reserve(101 * MiB, page, available));
  EXPECT_EQ(available, 100 * MiB);
  EXPECT_EQ(page.bytes(), 0u);
  // Nothing held: the plain check against what is free now, which has grown.
  free = 200 * MiB;
  EXPECT_TRUE(budget.reserve(150 * MiB, page, available));
  // While one page holds memory, one that could not fit even if it were
  // alone is refused at once rather than waiting.
  free = 150 * MiB;  // the held page has taken nothing yet
  memory_budget::reservation other;
  EXPECT_FALSE(budget.reserve(301 * MiB, other, available));
  EXPECT_EQ(available, 300 * MiB);
  // Reserving again gives back what was held first.
  EXPECT_TRUE(budget.reserve(10 * MiB, page, available));
  EXPECT_EQ(page.bytes(), 10 * MiB);
  // Moving a reservation keeps one hold.
  memory_budget::reservation moved = std::move(page);
  EXPECT_EQ(page.bytes(), 0u);
  EXPECT_EQ(moved.bytes(), 10 * MiB);
}

TEST(MemoryBudget, TheCapCountsAndUnknownFreeMemoryLimitsNothing) {
  memory_budget budget(64 * MiB, [] { return std::uint64_t{0}; });
  std::uint64_t available = 0;
  memory_budget::reservation a, b;
  EXPECT_FALSE(budget.reserve(65 * MiB, a, available));
  EXPECT_EQ(available, 64 * MiB);
  EXPECT_TRUE(budget.reserve(40 * MiB, a, available));
  std::atomic<bool> got{false};
  std::thread waiting([&] {
    std::uint64_t ignored = 0;
    got = budget.reserve(40 * MiB, b, ignored);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(got);
  a = memory_budget::reservation();  // assigning over it gives it back
  waiting.join();
  EXPECT_TRUE(got);
  memory_budget unlimited(0, [] { return std::uint64_t{0}; });
  EXPECT_TRUE(unlimited.reserve(std::uint64_t{1} << 50, a, available));
}

}  // namespace

// Sizes in messages: never rounded to nothing, a unit up once the tenths would
// read 1024 of the one below.
TEST(MemoryBudget, SizesReadInTheUnitThatFits) {
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0 bytes"},         {1, "1 byte"},          {1023, "1023 bytes"},
      {1024, "1 KiB"},        {1536, "1.5 KiB"},      {1048575, "1 MiB"},
      {5 << 20, "5 MiB"},     {9'543'680, "9.1 MiB"}, {std::uint64_t{2'375'000'000'000}, "2.2 TiB"},
      {UINT64_MAX, "16 EiB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(memory_size_text(bytes), text) << bytes;
}
