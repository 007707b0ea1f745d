#include "scratch_memory.h"

#include <sys/mman.h>

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

scratch_memory::scratch_memory(std::size_t size) : size_(size) {
  void* memory =
      size ? mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
           : MAP_FAILED;
  if (memory == MAP_FAILED) return;
  data_ = static_cast<unsigned char*>(memory);
  // A 2 MiB page is one fault where 512 small ones cost some four times the
  // zeroing they need; a kernel without the populating call faults the
  // pages in as they are touched.
  madvise(memory, size, MADV_HUGEPAGE);
  madvise(memory, size, MADV_POPULATE_WRITE);
}

scratch_memory::~scratch_memory() {
  if (data_) munmap(data_, size_);
}
