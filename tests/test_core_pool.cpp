// The core pool: pages that share one give the same bits as the plain thread
// count, idle cores join a page's bands, and no page ever waits for a core.
// And the threads run_parallel keeps from call to call: reused, shared by
// callers at once, nested, and made anew in a forked child.
#include "binarize.h"
#include "fixtures.h"
#include "helpers.h"

#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

::testing::AssertionResult same_bits(FIBITMAP* pooled, FIBITMAP* plain) {
  if (!pooled || !plain)
    return ::testing::AssertionFailure()
           << (pooled ? "the plain path" : "the pool path") << " gave no image";
  if (FreeImage_GetWidth(pooled) != FreeImage_GetWidth(plain) ||
      FreeImage_GetHeight(pooled) != FreeImage_GetHeight(plain) ||
      FreeImage_GetBPP(pooled) != FreeImage_GetBPP(plain) ||
      FreeImage_GetDotsPerMeterX(pooled) != FreeImage_GetDotsPerMeterX(plain) ||
      FreeImage_GetDotsPerMeterY(pooled) != FreeImage_GetDotsPerMeterY(plain) ||
      FreeImage_GetColorsUsed(pooled) != FreeImage_GetColorsUsed(plain))
    return ::testing::AssertionFailure() << "shapes, resolutions or palettes differ";
  if (std::memcmp(FreeImage_GetPalette(pooled), FreeImage_GetPalette(plain),
                  FreeImage_GetColorsUsed(plain) * sizeof(RGBQUAD)) != 0)
    return ::testing::AssertionFailure() << "palettes differ";
  for (unsigned s = 0; s < FreeImage_GetHeight(plain); ++s)
    if (std::memcmp(FreeImage_GetScanLine(pooled, s), FreeImage_GetScanLine(plain, s),
                    FreeImage_GetLine(plain)) != 0)
      return ::testing::AssertionFailure() << "scan line " << s << " differs";
  return ::testing::AssertionSuccess();
}

struct random_case {
  image source;
  parameters values;
  std::string text;
};

// Heights below one band (64 lines), around it, and of several bands.
random_case make_case(std::uint64_t seed) {
  random_source rng{seed};
  static const int heights[] = {1, 17, 63, 64, 65, 130, 257, 600};
  static const int regions[] = {1, 2, 3, 15, 31, 61, 140};
  const int width = rng.uniform(1, 200), height = heights[rng.uniform(0, 7)];
  random_case c;
  c.source =
      rng.uniform(0, 3) == 0 ? noisy_page(width, height, seed) : test_page(width, height, seed);
  FreeImage_SetDotsPerMeterX(c.source.get(), static_cast<unsigned>(rng.uniform(0, 20000)));
  c.values.region_size = regions[rng.uniform(0, 6)];
  c.values.sensitivity = rng.real(-1, 1);
  c.values.lower_bound = rng.uniform(0, 3) == 0 ? rng.uniform(0, 100) : 0;
  c.values.upper_bound = rng.uniform(0, 3) == 0 ? rng.uniform(150, 255) : 255;
  c.values.q = rng.real(0, 2);
  c.values.p1 = rng.real(-1, 0.95);
  c.values.p2 = rng.real(0, 1);
  std::ostringstream text;
  text << "seed " << seed << ": " << width << " x " << height << ", region_size "
       << c.values.region_size;
  c.text = text.str();
  return c;
}

TEST(CorePool, ConcurrentPagesGiveThePlainPathsBits) {
  struct setup {
    int cores, workers, pages;
  };
  // Fewer cores than pages in flight, as many, and more.
  const setup setups[] = {{1, 4, 12}, {3, 8, 16}, {4, 2, 8}, {7, 3, 9}};
  std::uint64_t seed = 0;
  for (const setup& run : setups) {
    std::vector<random_case> cases;
    for (int i = 0; i < 3 * run.pages; ++i) cases.push_back(make_case(++seed));
    std::vector<stage_results> pooled(cases.size());
    std::vector<char> ok(cases.size(), 0);
    core_pool pool(run.cores);
    run_parallel(cases.size(), run.workers, [&](std::size_t i) {
      page_cores own(pool);
      ok[i] = binarize_page(cases[i].source.get(), cases[i].values, own, pooled[i]);
    });
    for (std::size_t i = 0; i < cases.size(); ++i) {
      SCOPED_TRACE(cases[i].text + "; pool of " + std::to_string(run.cores) + " cores, " +
                   std::to_string(run.workers) + " pages at once");
      ASSERT_TRUE(ok[i]);
      stage_results plain;
      ASSERT_TRUE(binarize_page(cases[i].source.get(), cases[i].values, 1, plain));
      EXPECT_TRUE(same_bits(pooled[i].rough_mask.get(), plain.rough_mask.get()));
      EXPECT_TRUE(same_bits(pooled[i].background.get(), plain.background.get()));
      EXPECT_TRUE(same_bits(pooled[i].result.get(), plain.result.get()));
    }
  }
}

// Waits, at most a few seconds, until `done` holds; false if it never did.
template <class Condition>
bool wait_until(std::mutex& lock, std::condition_variable& changed, Condition done) {
  std::unique_lock<std::mutex> held(lock);
  return changed.wait_for(held, std::chrono::seconds(10), done);
}

// Counts the bands of one or more calls that run at once.
struct band_census {
  std::mutex lock;
  std::condition_variable changed;
  int running = 0, most = 0;
  std::set<std::thread::id> threads;

  void enter() {
    const std::lock_guard<std::mutex> held(lock);
    most = std::max(most, ++running);
    threads.insert(std::this_thread::get_id());
    changed.notify_all();
  }
  void leave() {
    const std::lock_guard<std::mutex> held(lock);
    --running;
    changed.notify_all();
  }
};

TEST(CorePool, IdleCoresJoinASplittingPage) {
  core_pool pool(4);
  page_cores other(pool), own(pool);  // the other holds one core: three are left
  band_census census;
  std::vector<int> seen(1000, 0);
  std::atomic<int> joined{0};
  ASSERT_TRUE(for_each_band(1000, own, [&](int s0, int s1) {
    census.enter();
    // Every band waits for three at once, which only lent cores can give.
    joined += wait_until(census.lock, census.changed, [&] { return census.most >= 3; });
    for (int s = s0; s < s1; ++s) ++seen[s];
    census.leave();
    return true;
  }));
  EXPECT_EQ(joined, 3);
  EXPECT_EQ(census.most, 3);
  EXPECT_EQ(census.threads.size(), 3u);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), 1000);
}

TEST(CorePool, CoresGoBackAndJoinTheNextPageThatSplits) {
  // Two pages and three cores: the first page splits alone and gets the one
  // idle core; the second splits meanwhile on its own core and gets that one
  // as soon as the first page's bands end.
  core_pool pool(3);
  page_cores first(pool), second(pool);
  band_census first_census, second_census;
  std::atomic<bool> second_started{false};
  std::thread first_thread([&] {
    for_each_band(200, first, [&](int, int) {
      first_census.enter();
      wait_until(first_census.lock, first_census.changed,
                 [&] { return first_census.most >= 2 && second_started.load(); });
      first_census.leave();
      return true;
    });
  });
  ASSERT_TRUE(
      wait_until(first_census.lock, first_census.changed, [&] { return first_census.most >= 2; }));
  std::atomic<int> picked_up{0};
  ASSERT_TRUE(for_each_band(200, second, [&](int, int) {
    second_census.enter();
    {
      const std::lock_guard<std::mutex> held(first_census.lock);
      second_started = true;
      first_census.changed.notify_all();
    }
    picked_up += wait_until(second_census.lock, second_census.changed,
                            [&] { return second_census.most >= 2; });
    second_census.leave();
    return true;
  }));
  first_thread.join();
  EXPECT_EQ(picked_up, 2);
  EXPECT_EQ(first_census.threads.size(), 2u);
  EXPECT_EQ(second_census.threads.size(), 2u);
}

TEST(CorePool, APageNeverWaitsForACore) {
  // One core, lent to nobody: the first page's bands block until the second
  // page is done, which it can only be on its own thread.
  for (int cores : {1, 2}) {
    SCOPED_TRACE(std::to_string(cores) + " cores");
    core_pool pool(cores);
    page_cores first(pool);
    std::mutex lock;
    std::condition_variable changed;
    bool first_running = false, second_done = false;
    std::atomic<bool> first_waited{true};
    std::thread first_thread([&] {
      for_each_band(640, first, [&](int, int) {
        {
          const std::lock_guard<std::mutex> held(lock);
          first_running = true;
          changed.notify_all();
        }
        if (!wait_until(lock, changed, [&] { return second_done; })) first_waited = false;
        return true;
      });
    });
    ASSERT_TRUE(wait_until(lock, changed, [&] { return first_running; }));
    {
      page_cores second(pool);
      std::vector<int> seen(640, 0);
      EXPECT_TRUE(for_each_band(640, second, [&](int s0, int s1) {
        for (int s = s0; s < s1; ++s) ++seen[s];
        return true;
      }));
      EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), 640);
    }
    {
      const std::lock_guard<std::mutex> held(lock);
      second_done = true;
      changed.notify_all();
    }
    first_thread.join();
    EXPECT_TRUE(first_waited);
  }
}

TEST(CorePool, NeverRunsMoreBandsAtOnceThanItHasCores) {
  struct setup {
    int cores, pages;
  };
  for (const setup run : {setup{1, 3}, setup{2, 1}, setup{3, 2}, setup{5, 3}, setup{4, 6}}) {
    SCOPED_TRACE(std::to_string(run.cores) + " cores, " + std::to_string(run.pages) + " pages");
    core_pool pool(run.cores);
    // Every page in flight before any splits, so the bound holds throughout.
    std::vector<std::unique_ptr<page_cores>> pages;
    for (int p = 0; p < run.pages; ++p) pages.push_back(std::make_unique<page_cores>(pool));
    band_census census;
    std::atomic<int> failures{0};
    run_parallel(run.pages, run.pages, [&](std::size_t p) {
      for (int call = 0; call < 6; ++call) {
        const int height = 64 * (1 + static_cast<int>(p) + call);
        std::vector<int> seen(height, 0);
        const bool ok = for_each_band(height, *pages[p], [&](int s0, int s1) {
          census.enter();
          std::this_thread::sleep_for(std::chrono::microseconds(300));
          for (int s = s0; s < s1; ++s) ++seen[s];
          census.leave();
          return true;
        });
        if (!ok || std::count(seen.begin(), seen.end(), 1) != height) ++failures;
      }
    });
    EXPECT_EQ(failures, 0);
    EXPECT_LE(census.most, std::max(run.cores, run.pages));
  }
}

TEST(CorePool, AFailedBandFailsTheCallAndAThrownErrorReachesThePage) {
  core_pool pool(3);
  page_cores own(pool);
  EXPECT_FALSE(for_each_band(640, own, [](int s0, int) { return s0 != 0; }));
  EXPECT_FALSE(for_each_band(640, own, [](int s0, int) -> bool {
    if (s0 == 0) throw std::bad_alloc();
    return true;
  }));
  EXPECT_THROW(for_each_band(640, own,
                             [](int s0, int) -> bool {
                               if (s0 > 0) throw std::runtime_error("band");
                               return true;
                             }),
               std::runtime_error);
  // The pool still serves after errors.
  std::vector<int> seen(640, 0);
  EXPECT_TRUE(for_each_band(640, own, [&](int s0, int s1) {
    for (int s = s0; s < s1; ++s) ++seen[s];
    return true;
  }));
  EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), 640);
}

// Holds each of `parties` tasks until all have come (false after a few
// seconds without them): tasks that need that many threads at once.
struct meeting {
  explicit meeting(int parties) : parties(parties) {}
  bool attend() {
    std::unique_lock<std::mutex> held(lock);
    if (++arrived == parties) changed.notify_all();
    return changed.wait_for(held, std::chrono::seconds(10), [&] { return arrived >= parties; });
  }
  const int parties;
  int arrived = 0;
  std::mutex lock;
  std::condition_variable changed;
};

// Calls that each need every thread they ask for at once, from several
// callers together and nested two deep: with kept workers busy elsewhere
// new ones must come, or the calls would wait on each other for ever.
bool nested_calls_meet(int callers, int outer, int inner) {
  std::atomic<int> met{0}, ran{0};
  run_parallel(callers, callers, [&](std::size_t) {
    meeting outer_meeting(outer);
    run_parallel(outer, outer, [&](std::size_t) {
      met += outer_meeting.attend();
      meeting inner_meeting(inner);
      run_parallel(inner, inner, [&](std::size_t) {
        met += inner_meeting.attend();
        ++ran;
      });
    });
  });
  return met == callers * outer * (1 + inner) && ran == callers * outer * inner;
}

TEST(KeptWorkers, ConcurrentAndNestedCallsGetEveryThreadTheyAskFor) {
  EXPECT_TRUE(nested_calls_meet(1, 4, 3));
  EXPECT_TRUE(nested_calls_meet(5, 3, 4));  // 60 threads at once, more than were kept
  EXPECT_TRUE(nested_calls_meet(3, 2, 2));  // and fewer again
}

// The process's threads by their kernel ids, which are not handed out
// again soon: a fresh thread per call would show as an id not among them.
std::set<long> threads_now() {
  std::set<long> ids;
  DIR* tasks = opendir("/proc/self/task");
  if (!tasks) return ids;
  while (const dirent* entry = readdir(tasks))
    if (entry->d_name[0] != '.') ids.insert(std::stol(entry->d_name));
  closedir(tasks);
  return ids;
}

TEST(KeptWorkers, RepeatedCallsReuseTheirThreads) {
  std::mutex lock;
  std::set<long> seen;
  std::set<long> before;
  for (int call = 0; call < 50; ++call) {
    meeting all(4);
    std::atomic<int> met{0};
    ASSERT_TRUE(for_each_band(640, 4, [&](int, int) {
      met += all.attend();
      const std::lock_guard<std::mutex> held(lock);
      if (call > 0) seen.insert(syscall(SYS_gettid));
      return true;
    }));
    ASSERT_EQ(met, 4);
    if (call == 0) before = threads_now();
  }
  ASSERT_GE(seen.size(), 4u);
  for (const long id : seen) EXPECT_EQ(before.count(id), 1u) << "thread " << id << " is new";
}

TEST(KeptWorkers, AForkedChildMakesItsOwn) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer ends a child that starts threads after a multi-threaded fork";
#elif defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer's allocator may be locked by a parent's thread at the fork";
#endif
  // The parent's workers exist, and another thread keeps calling while the
  // child is forked, so that the fork may come while their lock is held.
  ASSERT_TRUE(nested_calls_meet(1, 4, 1));
  std::atomic<bool> stop{false};
  std::thread busy([&] {
    while (!stop) run_parallel(8, 4, [](std::size_t) {});
  });
  int failures = 0;
  for (int child = 0; child < 20 && failures == 0; ++child) {
    const pid_t pid = fork();
    if (pid == 0) {
      alarm(10);  // a child that waits on the parent's workers is killed
      std::vector<int> seen(640, 0);
      const bool banded = for_each_band(640, 4, [&](int s0, int s1) {
        for (int s = s0; s < s1; ++s) ++seen[s];
        return true;
      });
      _exit(nested_calls_meet(2, 3, 2) && banded && std::count(seen.begin(), seen.end(), 1) == 640
                ? 0
                : 1);
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    failures += !(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  stop = true;
  busy.join();
  EXPECT_EQ(failures, 0);
}

}  // namespace
