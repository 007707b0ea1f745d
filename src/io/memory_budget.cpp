#include "memory_budget.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>

memory_budget::memory_budget(std::uint64_t cap, std::function<std::uint64_t()> free_memory)
    : cap_(cap), free_memory_(std::move(free_memory)) {}

memory_budget::reservation::reservation(reservation&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}

memory_budget::reservation& memory_budget::reservation::operator=(reservation&& other) noexcept {
  if (this != &other) {
    release();
    budget_ = std::exchange(other.budget_, nullptr);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

void memory_budget::reservation::release() {
  if (budget_) budget_->give_back(bytes_);
  budget_ = nullptr;
  bytes_ = 0;
}

void memory_budget::reservation::shrink_to(std::uint64_t bytes) {
  if (!budget_ || bytes >= bytes_) return;
  budget_->give_back(bytes_ - bytes);
  bytes_ = bytes;
}

bool memory_budget::take_over(reservation& kept, std::uint64_t need, reservation& held) {
  if (kept.budget_ != this || &kept == &held) return false;
  held.release();
  {
    const std::lock_guard<std::mutex> guard(lock_);
    const std::uint64_t others = held_ - kept.bytes_;
    std::uint64_t free = free_memory_();
    if (free == 0) free = no_memory_limit;
    // As reserve judges it, with the kept memory counted as the page's.
    std::uint64_t alone = free > no_memory_limit - held_ ? no_memory_limit : free + held_;
    if (cap_ != 0) alone = std::min(alone, cap_);
    if (need < kept.bytes_ || need > alone ||
        (others != 0 && others + need > std::min(capacity_, alone)))
      return false;
    if (others == 0) capacity_ = alone;
    held_ = others + need;
    held.budget_ = this;
    held.bytes_ = need;
    kept.budget_ = nullptr;
    kept.bytes_ = 0;
  }
  return true;
}

void memory_budget::give_back(std::uint64_t bytes) {
  {
    const std::lock_guard<std::mutex> guard(lock_);
    held_ -= bytes;
  }
  released_.notify_all();
}

bool memory_budget::reserve(std::uint64_t need, reservation& held, std::uint64_t& available,
                            const std::function<void()>& before_waiting) {
  held.release();
  std::unique_lock<std::mutex> guard(lock_);
  std::uint64_t asked_at = changes_ - 1;  // not asked yet
  for (;;) {
    std::uint64_t free = free_memory_();
    if (free == 0) free = no_memory_limit;
    // What the page could have with no other page held: what is free now and
    // what the others hold, some of which they have not taken yet; so this
    // errs on the generous side, and a page refused by it cannot fit alone.
    std::uint64_t alone = free > no_memory_limit - held_ ? no_memory_limit : free + held_;
    if (cap_ != 0) alone = std::min(alone, cap_);
    if (need > alone) {
      available = alone;
      return false;
    }
    // Free memory does not show what pages just admitted will take; what was
    // free when nothing was held does, less what the others hold.
    if (held_ == 0) capacity_ = alone;
    if (held_ == 0 || held_ + need <= std::min(capacity_, alone)) {
      held_ += need;
      held.budget_ = this;
      held.bytes_ = need;
      return true;
    }
    if (before_waiting && asked_at != changes_) {
      // What it gives back may let the page go on at once.
      asked_at = changes_;
      guard.unlock();
      before_waiting();
      guard.lock();
      continue;
    }
    released_.wait(guard);
  }
}

void memory_budget::wake_waiting() {
  {
    // Counted under the lock, so that a page between its before_waiting and
    // its wait sees it and asks again.
    const std::lock_guard<std::mutex> guard(lock_);
    ++changes_;
  }
  released_.notify_all();
}

admit_hook memory_budget::reserving_into(reservation& held) {
  return [this, &held](std::uint64_t need, std::uint64_t& available) {
    return reserve(need, held, available);
  };
}

bool fits_alone(std::uint64_t need, std::uint64_t& available) {
  memory_budget own;
  memory_budget::reservation held;
  return own.reserve(need, held, available);
}

std::string memory_size_text(std::uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
  static const char* const units[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  double size = static_cast<double>(bytes) / 1024;
  std::size_t unit = 0;
  // Rounded as it is printed, so that 1023.96 KiB reads "1 MiB", not "1024 KiB".
  while (unit + 1 < sizeof units / sizeof *units && std::round(size * 10) / 10 >= 1024) {
    size /= 1024;
    ++unit;
  }
  char text[32];
  const double tenths = std::round(size * 10);
  if (std::fmod(tenths, 10) == 0)
    std::snprintf(text, sizeof text, "%.0f %s", tenths / 10, units[unit]);
  else
    std::snprintf(text, sizeof text, "%.1f %s", tenths / 10, units[unit]);
  return text;
}
