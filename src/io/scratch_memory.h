// Fresh memory of a page's size, for buffers that live as long as one page
// (a file's bytes, its inflated lines, the pixels a decoder hands over).
#pragma once

#include <cstddef>

// Mapped afresh and faulted in with one call, on huge pages where the system
// gives them on request, not cleared first and then faulted a page at a time
// as from the allocator, and given back whole. data() is nullptr when there
// was none. Without `populate` its pages come as they are first written.
class scratch_memory {
 public:
  explicit scratch_memory(std::size_t size, bool populate = true);
  ~scratch_memory();
  scratch_memory(const scratch_memory&) = delete;
  scratch_memory& operator=(const scratch_memory&) = delete;
  unsigned char* data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  unsigned char* data_ = nullptr;
  std::size_t size_;
};
