/*
 * Lets libtiff work on a std::string as if it were a file. open_memory passes the memory_tiff as
 * the client handle, and the read, write and seek callbacks share its position `at`.
 */
#include "memory_tiff.h"

#include <algorithm>
#include <cstring>

namespace {

memory_tiff& of(thandle_t handle) { return *static_cast<memory_tiff*>(handle); }

tmsize_t memory_read(thandle_t handle, void* buffer, tmsize_t size) {
  memory_tiff& m = of(handle);
  // A read across the end is cut short: at 8 of 10 bytes, a request for 4 copies 2.
  const toff_t left = m.at < m.bytes->size() ? m.bytes->size() - m.at : 0;
  const tmsize_t count = static_cast<tmsize_t>(std::min<toff_t>(left, toff_t(size)));
  std::memcpy(buffer, m.bytes->data() + m.at, count);
  m.at += count;
  return count;
}

tmsize_t memory_write(thandle_t handle, void* buffer, tmsize_t size) {
  memory_tiff& m = of(handle);
  // The resize also fills with zeros a gap left by seeking past the end.
  if (m.at + size > m.bytes->size()) m.bytes->resize(m.at + size);
  std::memcpy(m.bytes->data() + m.at, buffer, size);
  m.at += size;
  return size;
}

toff_t memory_seek(thandle_t handle, toff_t offset, int whence) {
  memory_tiff& m = of(handle);
  const toff_t base = whence == SEEK_CUR ? m.at : whence == SEEK_END ? m.bytes->size() : 0;
  m.at = base + offset;
  return m.at;
}

int memory_close(thandle_t) { return 0; }
toff_t memory_size(thandle_t handle) { return of(handle).bytes->size(); }
// Zero tells libtiff that nothing is mapped, so it goes through memory_read.
int memory_map(thandle_t, void**, toff_t*) { return 0; }
void memory_unmap(thandle_t, void*, toff_t) {}

}  // namespace

tiff_ptr open_memory(const char* mode, memory_tiff& memory) {
  return tiff_ptr(TIFFClientOpen("memory", mode, &memory, memory_read, memory_write, memory_seek,
                                 memory_close, memory_size, memory_map, memory_unmap));
}
