// The commonest page there is, an 8-bit grey PNG without interlace, read
// without libpng: libdeflate inflates all its image data in one call (two to
// three times zlib's speed) and the rows are unfiltered here, straight into
// the bitmap. Only a file whose every chunk is one read here and whose every
// check passes (CRCs, the zlib stream's Adler-32, its exact length) is taken;
// anything else is FreeImage's to read, so its failures and messages stay as
// they are.
#pragma once

#include "binarize.h"
#include "scratch_memory.h"

#include <cstddef>
#include <functional>
#include <memory>

// Where the page goes: an 8-bit bitmap of that size (its line ends cleared)
// over memory of the caller's, or nullptr for one of FreeImage's.
using bitmap_maker = std::function<image_ptr(unsigned width, unsigned height)>;

// The first `size` bytes of a file, enough to tell whether read_plain_png
// may take it: the signature and the header chunk.
constexpr std::size_t plain_png_header_size = 33;

// Whether a file starting with `header` (plain_png_header_size bytes) of
// `file_size` bytes in all is one read_plain_png may take.
bool may_be_plain_png(const unsigned char* header, std::size_t file_size);

// A plain PNG's lines inflated, not yet unfiltered: the file's bytes may go
// before the page is made. ok() is false when `bytes` is not a file read
// here (FreeImage's to read then). The image data is joined up in place in
// `bytes`, which are left changed.
class inflated_png {
 public:
  inflated_png(unsigned char* bytes, std::size_t size, int flags);
  ~inflated_png();
  inflated_png(const inflated_png&) = delete;
  inflated_png& operator=(const inflated_png&) = delete;
  bool ok() const { return lines_ != nullptr; }
  // The page exactly as FreeImage_LoadFromMemory(FIF_PNG, ..., flags) gives
  // it (its pixels, palette and resolution; no metadata), or nullptr when
  // not ok() or there is no memory for it. `flags` is 0 or PNG_IGNOREGAMMA.
  image_ptr unfilter(const bitmap_maker& into = {}) const;

 private:
  unsigned width_ = 0, height_ = 0;
  bool resolution_ = false;
  unsigned per_metre_x_ = 0, per_metre_y_ = 0;
  std::unique_ptr<scratch_memory> lines_;
};

// Both steps in one.
image_ptr read_plain_png(unsigned char* bytes, std::size_t size, int flags,
                         const bitmap_maker& into = {});
