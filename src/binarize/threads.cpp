#include "helpers.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

int available_cores() {
#ifdef __linux__
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
#endif
  return std::max(1u, std::thread::hardware_concurrency());
}

void run_parallel(std::size_t count, int workers, const std::function<void(std::size_t)>& task) {
  std::atomic<std::size_t> next{0};
  std::exception_ptr first_error;
  std::mutex error_lock;
  auto work = [&] {
    for (std::size_t i; (i = next++) < count;) {
      try {
        task(i);
      } catch (...) {
        const std::lock_guard<std::mutex> lock(error_lock);
        if (!first_error) first_error = std::current_exception();
      }
    }
  };
  std::vector<std::thread> threads;
  const std::size_t extra = std::min<std::size_t>(count, std::max(workers, 1)) - (count > 0);
  try {
    threads.reserve(extra);
    for (std::size_t i = 0; i < extra; ++i) threads.emplace_back(work);
  } catch (const std::exception&) {
    // Fewer workers, same work.
  }
  work();
  for (std::thread& t : threads) t.join();
  if (first_error) std::rethrow_exception(first_error);
}

bool for_each_band(int height, int threads, const std::function<bool(int s0, int s1)>& work) {
  if (threads <= 0) threads = available_cores();
  // A band shorter than this spends more on filling its window than on its lines.
  constexpr int min_band_lines = 64;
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
