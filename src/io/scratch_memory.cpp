#include "scratch_memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

namespace {

constexpr std::size_t huge_page = std::size_t{2} << 20;

// `size` bytes of fresh memory, starting on a huge page's boundary when it
// can hold one: only the whole huge pages within a mapping can be
// huge, and the kernel aligns a mapping only when its size is a multiple of
// them. The room around what is kept is given back at once.
void* map_plain(std::size_t size) {
  void* memory = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return memory == MAP_FAILED ? nullptr : memory;
}

void* map_aligned(std::size_t size) {
  if (size < huge_page) return map_plain(size);
  const std::size_t room = size + huge_page;
  void* memory = mmap(nullptr, room, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  // The room beyond the page counts against an address-space limit while it
  // is mapped; where that is too much, the page goes without the boundary.
  if (memory == MAP_FAILED) return map_plain(size);
  const auto start = reinterpret_cast<std::uintptr_t>(memory);
  const std::uintptr_t aligned = (start + huge_page - 1) & ~std::uintptr_t{huge_page - 1};
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const std::uintptr_t end = (aligned + size + page - 1) & ~(page - 1);
  if (aligned > start) munmap(memory, aligned - start);
  if (start + room > end) munmap(reinterpret_cast<void*>(end), start + room - end);
  return reinterpret_cast<void*>(aligned);
}

}  // namespace

scratch_memory::scratch_memory(std::size_t size, bool populate) : size_(size) {
  void* memory = size ? map_aligned(size) : nullptr;
  if (!memory) return;
  data_ = static_cast<unsigned char*>(memory);
  // A 2 MiB page is one fault where 512 small ones cost some four times the
  // zeroing they need; a kernel without the populating call faults the
  // pages in as they are touched.
  madvise(memory, size, MADV_HUGEPAGE);
  if (populate) madvise(memory, size, MADV_POPULATE_WRITE);
}

scratch_memory::~scratch_memory() {
  if (data_) munmap(data_, size_);
}
