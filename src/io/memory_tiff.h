// libtiff over a TIFF in memory, read from or grown by writes.
#pragma once

#include "tiff_pages.h"

#include <tiffio.h>

#include <string>

struct memory_tiff {
  std::string* bytes;
  toff_t at = 0;
};

// libtiff's TIFFClientOpen over `memory`, in `mode`; it must outlive the TIFF.
tiff_ptr open_memory(const char* mode, memory_tiff& memory);
