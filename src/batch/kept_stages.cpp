/*
 * Moves a page's three stage images, together with the memory reservation that covers them,
 * between the page and a stack of idle sets. A worker takes a set, has it admitted before
 * decoding, keeps the new images in it afterwards and gives it back. The mutex guards just the
 * idle list; calls into the budget are made with it released.
 */
#include "kept_stages.h"

#include <utility>

namespace {

std::uint64_t bytes_of(FIBITMAP* image) {
  return image ? std::uint64_t{FreeImage_GetDIBSize(image)} : 0;  // header, palette and pixels
}

}  // namespace

std::unique_ptr<kept_stages> kept_stages_pool::take() {
  const std::lock_guard<std::mutex> guard(lock_);
  if (idle_.empty()) return std::make_unique<kept_stages>();
  std::unique_ptr<kept_stages> kept = std::move(idle_.back());
  idle_.pop_back();
  return kept;
}

void kept_stages_pool::give_back(std::unique_ptr<kept_stages> kept) {
  if (!kept) return;
  {
    const std::lock_guard<std::mutex> guard(lock_);
    idle_.push_back(std::move(kept));
  }
  budget_.wake_waiting();  // a page that waits may now have these images given back
}

void kept_stages_pool::clear_idle() {
  // While the sets are out of the list, a concurrent take() finds it empty and makes a new set
  // instead of waiting.
  std::vector<std::unique_ptr<kept_stages>> idle;
  {
    const std::lock_guard<std::mutex> guard(lock_);
    idle.swap(idle_);
  }
  // Freed outside the lock; the sets themselves go back empty.
  for (std::unique_ptr<kept_stages>& kept : idle) kept->clear();
  const std::lock_guard<std::mutex> guard(lock_);
  for (std::unique_ptr<kept_stages>& kept : idle) idle_.push_back(std::move(kept));
}

bool kept_stages_pool::admit(kept_stages& kept, std::uint64_t need,
                             memory_budget::reservation& held, std::uint64_t& available) {
  // A page whose need differs at all gets no reuse. The kept bytes are then released before
  // reserving, so the page does not wait for memory its own set holds.
  if (kept.images.result && kept.need == need && budget_.take_over(kept.held, need, held)) {
    kept.need = 0;  // the page holds them now, within its own need
    return true;
  }
  kept.clear();
  // The callback locks lock_, which is not recursive, so admit() must not hold it here.
  return budget_.reserve(need, held, available, [this] { clear_idle(); });
}

void kept_stages_pool::keep(kept_stages& kept, stage_results& images, std::uint64_t need,
                            memory_budget::reservation& held) {
  const std::uint64_t bytes = bytes_of(images.rough_mask.get()) +
                              bytes_of(images.background.get()) + bytes_of(images.result.get());
  // A reservation smaller than the images cannot cover them: 50 MB held for 60 MB of images keeps
  // nothing.
  if (!images.rough_mask || !images.background || !images.result || need == 0 ||
      held.bytes() < bytes) {
    kept.clear();
    images = {};
    return;
  }
  kept.images = std::move(images);
  kept.need = need;
  held.shrink_to(bytes);
  kept.held = std::move(held);
}
