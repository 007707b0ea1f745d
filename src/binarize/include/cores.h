// The threads of the stages: a run's shared cores, and the split of work
// across threads. Free of any image type, for the library and the tools alike.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

class core_pool;

// A page's hold on a core_pool while it is in flight: one core of its own,
// whatever the others do, so that no page ever waits for a core.
class page_cores {
 public:
  explicit page_cores(core_pool& pool);
  ~page_cores();
  page_cores(const page_cores&) = delete;
  page_cores& operator=(const page_cores&) = delete;

 private:
  friend struct pool_bands;
  core_pool& pool_;
};

// The cores of a run, shared by the pages it has in flight; the tool that
// runs the pages makes one from its core count, and the pool keeps one
// helper thread for each core but one. Each time a page's stage splits its
// work into bands of scan lines, the cores that no page holds or uses join
// it, as they come free until its bands run out, spread evenly over the
// pages splitting at once; each goes back as its band ends. So a lone page
// gets every core, and a page started beside others on its one core picks
// up theirs as they finish.
class core_pool {
 public:
  explicit core_pool(int cores);  // at least 1
  ~core_pool();                   // after every page_cores of it has ended
  core_pool(const core_pool&) = delete;
  core_pool& operator=(const core_pool&) = delete;
  int cores() const;

 private:
  friend class page_cores;
  friend struct pool_bands;
  struct state;
  std::unique_ptr<state> state_;
};

// The cores this process may run on (its CPU affinity, so fewer than the
// machine has under taskset or a container's CPU set); at least 1. A CPU
// quota is read by the tools (usable_cores, src/io), which pass the count.
int available_cores();

// Calls task(i) for every i in [0, count) on up to `workers` threads, the
// calling thread being one of them; each takes the next index when it is
// done. A thread that cannot be started leaves its share to the others. An
// exception that escapes a task does not stop the other tasks: once all have
// run, the first such exception is rethrown here.
void run_parallel(std::size_t count, int workers, const std::function<void(std::size_t)>& task);
