// The stage results a worker keeps from one page to the next. Freed and
// made again for every page, the three images are fresh memory each time,
// which the kernel zeroes and faults in a page at a time; a page of the same
// shape as the last one takes them over instead. Kept images hold their
// bytes in the run's memory budget between pages, so that no other page is
// admitted into memory they still take; they go when the next page needs
// other memory, and whenever a page would wait for memory.
#pragma once

#include "binarize.h"
#include "memory_budget.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

struct kept_stages {
  stage_results images;
  std::uint64_t need = 0;              // of the page that made them, by its header
  memory_budget::reservation held;     // their bytes, between pages
  void clear() {
    images = {};
    held.release();
    need = 0;
  }
};

// The kept results of a run's workers: each page takes one set for its time,
// the last one given back first.
class kept_stages_pool {
 public:
  explicit kept_stages_pool(memory_budget& budget) : budget_(budget) {}
  kept_stages_pool(const kept_stages_pool&) = delete;
  kept_stages_pool& operator=(const kept_stages_pool&) = delete;

  std::unique_ptr<kept_stages> take();
  void give_back(std::unique_ptr<kept_stages> kept);

  // Asked before a page is decoded, as the budget's admission: `kept`'s
  // images serve the page when its need is theirs and fits now; otherwise
  // they go, and the page waits for its memory as any does, the images no
  // page holds given back before it waits.
  bool admit(kept_stages& kept, std::uint64_t need, memory_budget::reservation& held,
             std::uint64_t& available);

  // After the page: its stage results kept, with as much of its reservation
  // as they take, when it made all three and had its need (`need`, by its
  // header) admitted; else nothing is kept.
  static void keep(kept_stages& kept, stage_results& images, std::uint64_t need,
                   memory_budget::reservation& held);

 private:
  void clear_idle();

  memory_budget& budget_;
  std::mutex lock_;
  std::vector<std::unique_ptr<kept_stages>> idle_;
};
