// One memory budget for the pages of a run. Each worker checking free memory
// on its own lets several pages pass the check at once and then run out
// together: free memory does not yet show what pages just admitted will take.
// So a page reserves its need before it is decoded and gives it back when it
// is done, and a page that does not fit beside the others waits.
#pragma once

#include "machine.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

// Asked before a page is decoded, with what it needs by its header: true lets
// the decode go on; false refuses the page as too large, `available` then
// saying how much memory it could have had.
using admit_hook = std::function<bool(std::uint64_t need, std::uint64_t& available)>;

class memory_budget {
 public:
  // `cap`: at most this much for all pages together (--max-memory), 0 for no
  // cap. `free_memory`: what the process can still have now (0: unknown).
  explicit memory_budget(
      std::uint64_t cap = 0,
      std::function<std::uint64_t()> free_memory = [] { return available_memory(); });
  memory_budget(const memory_budget&) = delete;
  memory_budget& operator=(const memory_budget&) = delete;

  // Memory held for one page, given back when it goes. The budget must
  // outlive it.
  class reservation {
   public:
    reservation() = default;
    reservation(reservation&& other) noexcept;
    reservation& operator=(reservation&& other) noexcept;
    ~reservation() { release(); }
    void release();
    // Keeps `bytes` of it, when it holds more, and gives the rest back.
    void shrink_to(std::uint64_t bytes);
    std::uint64_t bytes() const { return bytes_; }

   private:
    friend class memory_budget;
    memory_budget* budget_ = nullptr;
    std::uint64_t bytes_ = 0;
  };

  // Holds `need` bytes in `held` (giving back what it held first), waiting
  // while they do not fit beside what other reservations hold. False at once,
  // `held` empty, when the page could not fit even with no other page held;
  // `available` is then what it could have had. With nothing else held, a
  // page gets the plain check against what is free, so no page waits for
  // ever. `before_waiting`, when set, is called (outside the budget's lock)
  // when the page would wait, and again after each wake_waiting: memory kept for
  // later pages is to be given back there.
  bool reserve(std::uint64_t need, reservation& held, std::uint64_t& available,
               const std::function<void()>& before_waiting = {});

  // Without waiting: `held` takes what `kept` holds and as much more as
  // `need` wants, when that fits now beside what the others hold; false,
  // nothing changed, otherwise. For memory a worker keeps from page to page
  // and the next page takes over.
  bool take_over(reservation& kept, std::uint64_t need, reservation& held);

  // Wakes the pages that wait, to ask their before_waiting again: memory
  // kept for later pages has become free to give back.
  void wake_waiting();

  // The hook that reserves a page's need into `held`, which the caller keeps
  // until the page is done (written, scored).
  admit_hook reserving_into(reservation& held);

 private:
  void give_back(std::uint64_t bytes);

  const std::uint64_t cap_;
  const std::function<std::uint64_t()> free_memory_;
  std::mutex lock_;
  std::condition_variable released_;
  std::uint64_t held_ = 0;      // by every reservation
  std::uint64_t capacity_ = 0;  // what was free when nothing was held
  std::uint64_t changes_ = 0;   // wake_waiting's calls
};

// The check of a page that shares no budget: a budget of its own.
bool fits_alone(std::uint64_t need, std::uint64_t& available);

// A size for people: "512 bytes", "1 byte", "2.3 MiB", "905 MiB", "2.2 TiB"
// (the unit that keeps it at 1 or more, one decimal where it is not whole).
std::string memory_size_text(std::uint64_t bytes);
