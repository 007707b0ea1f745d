#include "helpers.h"

#include <pthread.h>
#include <sched.h>

#include <chrono>
#include <climits>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

namespace {

// A band shorter than this spends more on filling its window than on its lines.
constexpr int min_band_lines = 64;

}  // namespace

int available_cores() {
#ifdef __linux__
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
#endif
  return std::max(1u, std::thread::hardware_concurrency());
}

namespace {

// One run_parallel call's offer of work to kept workers: each that takes it
// runs `work` (which returns when no index is left) once.
struct offer {
  offer(const std::function<void()>& w, int extra) : work(&w), wanted(extra) {}
  const std::function<void()>* work;
  int wanted;                   // workers still to take it
  std::atomic<int> running{0};  // workers in `work`; changed under the lock
  std::condition_variable ended;
};

// Waits, a short while at most, until done() holds: a stage's passes come
// a few microseconds apart, and a thread that sleeps between them takes
// longer than that to wake (tens of microseconds, more on a busy machine).
template <class Done>
void spin_briefly(Done&& done) {
  constexpr auto spin = std::chrono::microseconds(100);
  const auto until = std::chrono::steady_clock::now() + spin;
  for (;;) {
    for (int i = 0; i < 64; ++i) {
      if (done()) return;
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
    if (std::chrono::steady_clock::now() >= until) return;
  }
}

// Threads kept from call to call, so that a call's bands start without
// creating any: idle ones wait for an offer, new ones are made when too few
// are idle. Made on first use and never destroyed, so that nothing waits on
// them at exit (idle, they hold nothing); a forked child, which has none of
// them, leaves them to the parent and makes its own.
class kept_workers {
 public:
  // Runs work() on the calling thread and on up to `extra` workers at once.
  void run(const std::function<void()>& work, int extra) {
    offer job(work, extra);
    std::unique_lock<std::mutex> held(lock_);
    try {
      open_.push_back(&job);
    } catch (const std::bad_alloc&) {
      held.unlock();
      return work();  // no workers, same work
    }
    offered_ += extra;
    for (; idle_ < offered_; ++idle_) {
      try {
        std::thread([this] { serve(); }).detach();
      } catch (const std::exception&) {
        break;  // fewer workers, same work
      }
    }
    posted_.fetch_add(1, std::memory_order_release);
    for (int i = std::min(extra, idle_); i > 0; --i) ready_.notify_one();
    held.unlock();
    work();
    held.lock();
    withdraw(job);  // no worker starts it after the work is done
    if (job.running > 0) {
      held.unlock();
      spin_briefly([&] { return job.running.load(std::memory_order_acquire) == 0; });
      held.lock();  // and so after the last worker's notify: then job may go
    }
    job.ended.wait(held, [&] { return job.running == 0; });
  }

  // The current process's workers.
  static kept_workers& of_process() {
    static const int registered = pthread_atfork(nullptr, nullptr, [] {
      // The parent's workers are not in the child; their lock may be held.
      if (kept_workers* left = current_.load()) {
        left->abandoned_before_ = abandoned_;
        abandoned_ = left;
      }
      current_ = nullptr;
    });
    static_cast<void>(registered);
    kept_workers* workers = current_.load(std::memory_order_acquire);
    if (workers) return *workers;
    auto made = std::make_unique<kept_workers>();
    if (current_.compare_exchange_strong(workers, made.get(), std::memory_order_acq_rel))
      return *made.release();
    return *workers;
  }

 private:
  void withdraw(offer& job) {
    const auto at = std::find(open_.begin(), open_.end(), &job);
    if (at == open_.end()) return;
    offered_ -= job.wanted;
    open_.erase(at);
  }

  void serve() {
    std::unique_lock<std::mutex> held(lock_);
    for (;;) {
      if (open_.empty()) {
        const unsigned seen = posted_.load(std::memory_order_relaxed);
        held.unlock();
        spin_briefly([&] { return posted_.load(std::memory_order_acquire) != seen; });
        held.lock();
      }
      ready_.wait(held, [this] { return !open_.empty(); });
      offer& job = *open_.front();
      --idle_, --offered_;
      if (--job.wanted == 0) open_.erase(open_.begin());
      ++job.running;
      held.unlock();
      (*job.work)();
      held.lock();
      if (--job.running == 0) job.ended.notify_one();
      // A burst of callers may have asked for more than are worth keeping.
      if (idle_ >= keep_at_most) return;
      ++idle_;
    }
  }

  static constexpr int keep_at_most = 256;
  static inline std::atomic<kept_workers*> current_{nullptr};
  // The sets a forked child (and its children) left, still reachable for
  // a leak checker.
  static inline kept_workers* abandoned_ = nullptr;
  kept_workers* abandoned_before_ = nullptr;
  std::mutex lock_;
  std::condition_variable ready_;
  std::vector<offer*> open_;  // offers not yet taken by all they want, oldest first
  int idle_ = 0;              // workers waiting for an offer, or started for one
  int offered_ = 0;           // the places open offers still have
  std::atomic<unsigned> posted_{0};  // offers ever made: what a worker between waits watches
};

}  // namespace

void run_parallel(std::size_t count, int workers, const std::function<void(std::size_t)>& task) {
  std::atomic<std::size_t> next{0};
  std::exception_ptr first_error;
  std::mutex error_lock;
  const std::function<void()> work = [&] {
    for (std::size_t i; (i = next++) < count;) {
      try {
        task(i);
      } catch (...) {
        const std::lock_guard<std::mutex> lock(error_lock);
        if (!first_error) first_error = std::current_exception();
      }
    }
  };
  const std::size_t extra = std::min<std::size_t>(count, std::max(workers, 1)) - (count > 0);
  if (extra == 0) {
    work();
  } else {
    kept_workers* kept = nullptr;
    try {
      kept = &kept_workers::of_process();
    } catch (const std::bad_alloc&) {
    }
    if (kept)
      kept->run(work, static_cast<int>(std::min<std::size_t>(extra, INT_MAX)));
    else
      work();
  }
  if (first_error) std::rethrow_exception(first_error);
}

bool for_each_band(int height, int threads, const std::function<bool(int s0, int s1)>& work) {
  if (threads <= 0) threads = available_cores();
  const int bands = std::clamp(threads, 1, std::max(1, height / min_band_lines));
  std::atomic<bool> ok{true};
  try {
    run_parallel(bands, bands, [&](std::size_t band) {
      const int s0 = static_cast<int>(std::int64_t{height} * band / bands);
      const int s1 = static_cast<int>(std::int64_t{height} * (band + 1) / bands);
      if (!work(s0, s1)) ok = false;
    });
  } catch (const std::bad_alloc&) {
    return false;
  }
  return ok;
}

// One for_each_band call on a pool: its bands, taken in order by the page's
// own thread and by the pool's helpers.
struct band_job {
  band_job(const std::function<bool(int, int)>& w, int h) : work(w), height(h) {}
  const std::function<bool(int, int)>& work;
  int height;
  int bands = 1;
  int next = 0;     // the first band not yet taken
  int helpers = 0;  // helpers running one of its bands
  bool ok = true;
  std::exception_ptr error;
};

// Everything under `lock`. Each page in flight holds one core; helpers run
// bands only on cores beyond those, so at most `cores` threads run bands
// whenever the pages in flight are fewer than the cores.
struct core_pool::state {
  std::mutex lock;
  std::condition_variable band_ready;  // helpers: a band to take and a core to take it on
  std::condition_variable band_done;   // pages: a helper ended one of their bands
  int cores = 1;
  int pages = 0;                // in flight
  int lent = 0;                 // cores helpers are running bands on
  std::vector<band_job*> open;  // jobs with bands not yet taken, oldest first
  std::vector<std::thread> helpers;
  bool stopping = false;

  int idle() const { return cores - pages - lent; }
  bool may_help() const { return idle() > 0 && !open.empty(); }

  // Takes the job's next band, closing the job when that was its last (a job
  // of one band is never open).
  int take(band_job& job) {
    const int band = job.next++;
    if (job.next == job.bands && job.bands > 1)
      open.erase(std::find(open.begin(), open.end(), &job));
    return band;
  }

  // Runs a band with the lock released; its outcome is recorded under it.
  static void run(band_job& job, int band, std::unique_lock<std::mutex>& held) {
    const int s0 = static_cast<int>(std::int64_t{job.height} * band / job.bands);
    const int s1 = static_cast<int>(std::int64_t{job.height} * (band + 1) / job.bands);
    held.unlock();
    bool ok = false;
    std::exception_ptr error;
    try {
      ok = job.work(s0, s1);
    } catch (const std::bad_alloc&) {
    } catch (...) {
      error = std::current_exception();
    }
    held.lock();
    job.ok = job.ok && ok;
    if (error && !job.error) job.error = error;
  }

  void help() {
    std::unique_lock<std::mutex> held(lock);
    for (;;) {
      band_ready.wait(held, [this] { return stopping || may_help(); });
      if (stopping) return;
      // The job with the fewest helpers: pages splitting at once share evenly.
      band_job& job = **std::min_element(open.begin(), open.end(), [](band_job* a, band_job* b) {
        return a->helpers < b->helpers;
      });
      const int band = take(job);
      ++lent, ++job.helpers;
      run(job, band, held);
      --lent, --job.helpers;
      if (job.helpers == 0) band_done.notify_all();
    }
  }
};

// What page_cores and for_each_band do to a pool's state.
struct pool_bands {
  static core_pool::state& of(page_cores& page) { return *page.pool_.state_; }

  static bool run(int height, page_cores& page, const std::function<bool(int, int)>& work) {
    core_pool::state& pool = of(page);
    band_job job(work, height);
    std::unique_lock<std::mutex> held(pool.lock);
    // The other pages in flight keep one core each; any other core may free
    // up and join before the bands run out.
    job.bands = std::clamp(pool.cores - (pool.pages - 1), 1, std::max(1, height / min_band_lines));
    if (job.bands > 1) {
      pool.open.push_back(&job);
      if (pool.may_help()) pool.band_ready.notify_all();
    }
    while (job.next < job.bands) core_pool::state::run(job, pool.take(job), held);
    pool.band_done.wait(held, [&] { return job.helpers == 0; });
    if (job.error) std::rethrow_exception(job.error);
    return job.ok;
  }
};

core_pool::core_pool(int cores) : state_(std::make_unique<state>()) {
  state_->cores = std::max(1, cores);
  // A page in flight holds a core of its own, so cores - 1 helpers can fill the rest.
  try {
    state_->helpers.reserve(state_->cores - 1);
    for (int i = 1; i < state_->cores; ++i)
      state_->helpers.emplace_back([this] { state_->help(); });
  } catch (const std::exception&) {
    // Fewer helpers: the pages do more of their bands themselves.
  }
}

core_pool::~core_pool() {
  {
    const std::lock_guard<std::mutex> held(state_->lock);
    state_->stopping = true;
  }
  state_->band_ready.notify_all();
  for (std::thread& helper : state_->helpers) helper.join();
}

int core_pool::cores() const { return state_->cores; }

page_cores::page_cores(core_pool& pool) : pool_(pool) {
  const std::lock_guard<std::mutex> held(pool_.state_->lock);
  ++pool_.state_->pages;
}

page_cores::~page_cores() {
  core_pool::state& pool = pool_bands::of(*this);
  const std::lock_guard<std::mutex> held(pool.lock);
  --pool.pages;
  if (pool.may_help()) pool.band_ready.notify_all();
}

bool for_each_band(int height, page_cores& cores, const std::function<bool(int s0, int s1)>& work) {
  try {
    return pool_bands::run(height, cores, work);
  } catch (const std::bad_alloc&) {
    return false;
  }
}
