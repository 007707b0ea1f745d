#include "g4_tiff.h"

#include <tiffio.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

// A code of the T.4 tables: its bits, right-aligned, and their count.
struct code {
  std::uint16_t bits;
  std::uint8_t length;
};

// clang-format off
// Terminating codes of runs 0 .. 63, then make-up codes of 64 .. 1728.
const code white_codes[] = {
    {0x35, 8}, {0x07, 6}, {0x07, 4}, {0x08, 4}, {0x0B, 4}, {0x0C, 4}, {0x0E, 4}, {0x0F, 4},
    {0x13, 5}, {0x14, 5}, {0x07, 5}, {0x08, 5}, {0x08, 6}, {0x03, 6}, {0x34, 6}, {0x35, 6},
    {0x2A, 6}, {0x2B, 6}, {0x27, 7}, {0x0C, 7}, {0x08, 7}, {0x17, 7}, {0x03, 7}, {0x04, 7},
    {0x28, 7}, {0x2B, 7}, {0x13, 7}, {0x24, 7}, {0x18, 7}, {0x02, 8}, {0x03, 8}, {0x1A, 8},
    {0x1B, 8}, {0x12, 8}, {0x13, 8}, {0x14, 8}, {0x15, 8}, {0x16, 8}, {0x17, 8}, {0x28, 8},
    {0x29, 8}, {0x2A, 8}, {0x2B, 8}, {0x2C, 8}, {0x2D, 8}, {0x04, 8}, {0x05, 8}, {0x0A, 8},
    {0x0B, 8}, {0x52, 8}, {0x53, 8}, {0x54, 8}, {0x55, 8}, {0x24, 8}, {0x25, 8}, {0x58, 8},
    {0x59, 8}, {0x5A, 8}, {0x5B, 8}, {0x4A, 8}, {0x4B, 8}, {0x32, 8}, {0x33, 8}, {0x34, 8},
    // 64 .. 1728
    {0x1B, 5}, {0x12, 5}, {0x17, 6}, {0x37, 7}, {0x36, 8}, {0x37, 8}, {0x64, 8}, {0x65, 8},
    {0x68, 8}, {0x67, 8}, {0xCC, 9}, {0xCD, 9}, {0xD2, 9}, {0xD3, 9}, {0xD4, 9}, {0xD5, 9},
    {0xD6, 9}, {0xD7, 9}, {0xD8, 9}, {0xD9, 9}, {0xDA, 9}, {0xDB, 9}, {0x98, 9}, {0x99, 9},
    {0x9A, 9}, {0x18, 6}, {0x9B, 9}};

const code black_codes[] = {
    {0x37, 10}, {0x02, 3},  {0x03, 2},  {0x02, 2},  {0x03, 3},  {0x03, 4},  {0x02, 4},
    {0x03, 5},  {0x05, 6},  {0x04, 6},  {0x04, 7},  {0x05, 7},  {0x07, 7},  {0x04, 8},
    {0x07, 8},  {0x18, 9},  {0x17, 10}, {0x18, 10}, {0x08, 10}, {0x67, 11}, {0x68, 11},
    {0x6C, 11}, {0x37, 11}, {0x28, 11}, {0x17, 11}, {0x18, 11}, {0xCA, 12}, {0xCB, 12},
    {0xCC, 12}, {0xCD, 12}, {0x68, 12}, {0x69, 12}, {0x6A, 12}, {0x6B, 12}, {0xD2, 12},
    {0xD3, 12}, {0xD4, 12}, {0xD5, 12}, {0xD6, 12}, {0xD7, 12}, {0x6C, 12}, {0x6D, 12},
    {0xDA, 12}, {0xDB, 12}, {0x54, 12}, {0x55, 12}, {0x56, 12}, {0x57, 12}, {0x64, 12},
    {0x65, 12}, {0x52, 12}, {0x53, 12}, {0x24, 12}, {0x37, 12}, {0x38, 12}, {0x27, 12},
    {0x28, 12}, {0x58, 12}, {0x59, 12}, {0x2B, 12}, {0x2C, 12}, {0x5A, 12}, {0x66, 12},
    {0x67, 12},
    // 64 .. 1728
    {0x0F, 10}, {0xC8, 12}, {0xC9, 12}, {0x5B, 12}, {0x33, 12}, {0x34, 12}, {0x35, 12},
    {0x6C, 13}, {0x6D, 13}, {0x4A, 13}, {0x4B, 13}, {0x4C, 13}, {0x4D, 13}, {0x72, 13},
    {0x73, 13}, {0x74, 13}, {0x75, 13}, {0x76, 13}, {0x77, 13}, {0x52, 13}, {0x53, 13},
    {0x54, 13}, {0x55, 13}, {0x5A, 13}, {0x5B, 13}, {0x64, 13}, {0x65, 13}};

// Make-up codes of 1792 .. 2560, the same for both colours.
const code extended_codes[] = {{0x08, 11}, {0x0C, 11}, {0x0D, 11}, {0x12, 12}, {0x13, 12},
                               {0x14, 12}, {0x15, 12}, {0x16, 12}, {0x17, 12}, {0x1C, 12},
                               {0x1D, 12}, {0x1E, 12}, {0x1F, 12}};

const code pass_code{0x1, 4}, horizontal_code{0x1, 3};
// Vertical modes by b1 - a1, from -3 (VR3) to 3 (VL3).
const code vertical_codes[] = {{0x03, 7}, {0x03, 6}, {0x03, 3}, {0x1, 1},
                               {0x2, 3},  {0x2, 6},  {0x2, 7}};
const code end_of_line{0x001, 12};
// clang-format on

// The codes of a strip, MSB first, handed to libtiff a block at a time.
class code_writer {
 public:
  explicit code_writer(TIFF* tiff) : tiff_(tiff) {}

  void put(code c) {
    pending_ = (pending_ << c.length) | c.bits;
    count_ += c.length;
    while (count_ >= 8) {
      count_ -= 8;
      block_.push_back(static_cast<std::uint8_t>(pending_ >> count_));
      if (block_.size() == block_size) flush();
    }
  }

  // Makes up a run as libtiff does: 2560 while more than 2623 are left, one
  // make-up code for the rest's 64s, then the terminating code.
  void put_run(std::uint32_t run, const code* table) {
    while (run >= 2624) {
      put(extended_codes[12]);
      run -= 2560;
    }
    if (run >= 64) {
      const std::uint32_t makeup = run >> 6;
      put(makeup <= 27 ? table[63 + makeup] : extended_codes[makeup - 28]);
      run -= makeup << 6;
    }
    put(table[run]);
  }

  // The end of the strip: EOFB, then the last bits padded with zeros.
  bool finish() {
    put(end_of_line);
    put(end_of_line);
    if (count_ > 0) block_.push_back(static_cast<std::uint8_t>(pending_ << (8 - count_)));
    count_ = 0;
    return flush();
  }

  bool ok() const { return ok_; }

 private:
  // Grown to, not reserved: a small page's codes stay small.
  static constexpr std::size_t block_size = 1 << 16;

  bool flush() {
    if (ok_ && !block_.empty())
      ok_ = TIFFWriteRawStrip(tiff_, 0, block_.data(), static_cast<tmsize_t>(block_.size())) ==
            static_cast<tmsize_t>(block_.size());
    block_.clear();
    return ok_;
  }

  TIFF* tiff_;
  std::vector<std::uint8_t> block_;
  std::uint32_t pending_ = 0;  // fewer than 8 bits wait between calls
  int count_ = 0;
  bool ok_ = true;
};

// A line of `width` pixels, 1 bit each, MSB first. Without bits it is all
// zero bits (white to the coder), as the line above a strip's first line is.
struct bit_line {
  const std::uint8_t* bits = nullptr;
  std::uint32_t width = 0;

  bool at(std::uint32_t x) const { return bits && (bits[x >> 3] >> (7 - (x & 7)) & 1); }

  // The first position from `from` whose bit is not `colour`; width if none.
  std::uint32_t other_from(std::uint32_t from, bool colour) const {
    if (!bits) return colour ? from : width;
    std::uint32_t x = from;
    for (; x < width && (x & 7); ++x)
      if (at(x) != colour) return x;
    const std::uint64_t same = colour ? ~std::uint64_t{0} : 0;
    for (; x + 64 <= width; x += 64) {
      std::uint64_t word;  // the next 64 pixels, the first in the top bit
      std::memcpy(&word, bits + (x >> 3), sizeof word);
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
      word = __builtin_bswap64(word);
#endif
      if (const std::uint64_t differ = word ^ same)
        return x + static_cast<std::uint32_t>(__builtin_clzll(differ));
    }
    for (; x < width; ++x)
      if (at(x) != colour) return x;
    return width;
  }

  // The next changing element after x (x < width): width if there is none.
  std::uint32_t change_after(std::uint32_t x) const { return other_from(x + 1, at(x)); }
};

// The changing elements of the reference line beyond a0, found in order,
// each once: libtiff searches for b1 from a0 again at every step, which is
// what made a wide line under a blank one cost its width at every change.
class reference_changes {
 public:
  explicit reference_changes(const bit_line& line) : line_(line) {
    // From the imaginary white pixel before the line.
    push(line_.at(0) ? 0 : line_.other_from(0, false));
  }

  // b1 and b2 for a0 and its colour: b1 the first changing element beyond
  // a0 of the other colour, b2 the next one. `start`: a0 is the imaginary
  // pixel before the line, so an element at 0 counts.
  void find(std::uint32_t a0, bool colour, bool start, std::uint32_t& b1, std::uint32_t& b2) {
    if (!start) {
      while (first_ < found_.size() && found_[first_] <= a0) ++first_;
      // Those behind a0 are dropped from time to time, so that a line's
      // changes are never all held at once.
      if (first_ >= 64 && first_ * 2 >= found_.size()) {
        found_.erase(found_.begin(), found_.begin() + static_cast<std::ptrdiff_t>(first_));
        first_ = 0;
      }
      if (first_ == found_.size()) {
        found_.clear();
        first_ = 0;
        push(a0 < line_.width ? line_.change_after(a0) : line_.width);
      }
    }
    std::size_t i = first_;
    if (!start && found_[i] < line_.width && line_.at(found_[i]) == colour) ++i;
    b1 = element(i);
    b2 = element(i + 1);
  }

 private:
  void push(std::uint32_t x) { found_.push_back(x); }

  std::uint32_t element(std::size_t i) {
    while (found_.size() <= i) {
      const std::uint32_t last = found_.back();
      push(last < line_.width ? line_.change_after(last) : line_.width);
    }
    return found_[i];
  }

  const bit_line& line_;
  std::vector<std::uint32_t> found_;  // ascending; those before first_ are behind a0
  std::size_t first_ = 0;
};

// One line in two-dimensional coding against the line above: the modes
// libtiff chooses, in its order.
void encode_line(const bit_line& line, const bit_line& above, code_writer& out) {
  const std::uint32_t width = line.width;
  reference_changes reference(above);
  std::uint32_t a0 = 0;
  std::uint32_t a1 = line.at(0) ? 0 : line.other_from(0, false);
  bool start = true;
  for (;;) {
    const bool colour = line.at(a0);
    std::uint32_t b1, b2;
    reference.find(a0, start ? false : colour, start, b1, b2);
    if (b2 < a1) {
      out.put(pass_code);
      a0 = b2;  // a1 stays: the run from a0 goes on past b2
    } else {
      const std::int64_t d = std::int64_t{b1} - a1;
      if (d < -3 || d > 3) {
        const std::uint32_t a2 = a1 < width ? line.change_after(a1) : width;
        out.put(horizontal_code);
        const bool white_first = a0 + a1 == 0 || !colour;
        out.put_run(a1 - a0, white_first ? white_codes : black_codes);
        out.put_run(a2 - a1, white_first ? black_codes : white_codes);
        a0 = a2;
      } else {
        out.put(vertical_codes[d + 3]);
        a0 = a1;
      }
      if (a0 < width) a1 = line.change_after(a0);
    }
    start = false;
    if (a0 >= width) break;
  }
}

// The tags FreeImage gives a 1-bit page, in the values it gives them, and the texts given.
bool set_tags(TIFF* tiff, FIBITMAP* image, const provenance& texts) {
  const std::uint32_t width = FreeImage_GetWidth(image), height = FreeImage_GetHeight(image);
  const std::uint16_t photometric = FreeImage_GetColorType(image) == FIC_MINISWHITE
                                        ? PHOTOMETRIC_MINISWHITE
                                        : PHOTOMETRIC_MINISBLACK;
  const auto resolution = [](unsigned dots_per_metre) {
    return static_cast<double>(static_cast<unsigned long>(0.5 + 0.0254 * dots_per_metre));
  };
  if (!texts.software.empty() && !TIFFSetField(tiff, TIFFTAG_SOFTWARE, texts.software.c_str()))
    return false;
  if (!texts.description.empty() &&
      !TIFFSetField(tiff, TIFFTAG_IMAGEDESCRIPTION, texts.description.c_str()))
    return false;
  return TIFFSetField(tiff, TIFFTAG_SUBFILETYPE, 0) &&
         TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, width) &&
         TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, height) &&
         TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 1) &&
         TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 1) &&
         TIFFSetField(tiff, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_UINT) &&
         TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, photometric) &&
         TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) &&
         TIFFSetField(tiff, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT) &&
         TIFFSetField(tiff, TIFFTAG_FILLORDER, FILLORDER_MSB2LSB) &&
         TIFFSetField(tiff, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH) &&
         TIFFSetField(tiff, TIFFTAG_XRESOLUTION, resolution(FreeImage_GetDotsPerMeterX(image))) &&
         TIFFSetField(tiff, TIFFTAG_YRESOLUTION, resolution(FreeImage_GetDotsPerMeterY(image))) &&
         TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4) &&
         TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, height);
}

// The page as one strip, its lines top down.
bool write_strip(TIFF* tiff, FIBITMAP* image) {
  const std::uint32_t width = FreeImage_GetWidth(image), height = FreeImage_GetHeight(image);
  code_writer out(tiff);
  bit_line above{nullptr, width};
  for (std::uint32_t y = 0; y < height && out.ok(); ++y) {
    const bit_line line{FreeImage_GetScanLine(image, static_cast<int>(height - 1 - y)), width};
    encode_line(line, above, out);
    above = line;
  }
  return out.finish();
}

// libtiff's I/O through FreeImage's, as FreeImage's own TIFF writer does it.
struct handle_io {
  FreeImageIO* io;
  fi_handle handle;
};

handle_io& of(thandle_t handle) { return *static_cast<handle_io*>(handle); }

tmsize_t io_read(thandle_t handle, void* buffer, tmsize_t size) {
  return static_cast<tmsize_t>(
             of(handle).io->read_proc(buffer, static_cast<unsigned>(size), 1, of(handle).handle)) *
         size;
}
tmsize_t io_write(thandle_t handle, void* buffer, tmsize_t size) {
  // Blocks of at most 64 KiB, or the directory: within FreeImage's unsigned sizes.
  return static_cast<tmsize_t>(
             of(handle).io->write_proc(buffer, static_cast<unsigned>(size), 1, of(handle).handle)) *
         size;
}
toff_t io_seek(thandle_t handle, toff_t offset, int whence) {
  of(handle).io->seek_proc(of(handle).handle, static_cast<long>(offset), whence);
  return static_cast<toff_t>(of(handle).io->tell_proc(of(handle).handle));
}
int io_close(thandle_t) { return 0; }
toff_t io_size(thandle_t handle) {
  FreeImageIO* io = of(handle).io;
  const long at = io->tell_proc(of(handle).handle);
  io->seek_proc(of(handle).handle, 0, SEEK_END);
  const long size = io->tell_proc(of(handle).handle);
  io->seek_proc(of(handle).handle, at, SEEK_SET);
  return static_cast<toff_t>(size);
}
int io_map(thandle_t, void**, toff_t*) { return 0; }
void io_unmap(thandle_t, void*, toff_t) {}


}  // namespace

bool is_plain_bilevel(FIBITMAP* image) {
  if (!image || FreeImage_GetImageType(image) != FIT_BITMAP || FreeImage_GetBPP(image) != 1)
    return false;
  const FREE_IMAGE_COLOR_TYPE colours = FreeImage_GetColorType(image);
  if (colours != FIC_MINISBLACK && colours != FIC_MINISWHITE) return false;
  if (const FIICCPROFILE* profile = FreeImage_GetICCProfile(image); profile && profile->size > 0)
    return false;
  for (int model = FIMD_COMMENTS; model <= FIMD_EXIF_RAW; ++model)
    if (FreeImage_GetMetadataCount(static_cast<FREE_IMAGE_MDMODEL>(model), image) > 0) return false;
  return FreeImage_GetThumbnail(image) == nullptr;
}

bool write_g4_tiff(FIBITMAP* image, FreeImageIO* io, fi_handle handle, const provenance& texts) {
  handle_io through{io, handle};
  TIFF* tiff = TIFFClientOpen("bilevel", "w", &through, io_read, io_write, io_seek, io_close,
                              io_size, io_map, io_unmap);
  if (!tiff) return false;
  const bool written = set_tags(tiff, image, texts) && write_strip(tiff, image);
  const bool directory = written && TIFFWriteDirectory(tiff);
  TIFFClose(tiff);
  return written && directory;
}

namespace {

string_file& memory_of(fi_handle handle) { return *static_cast<string_file*>(handle); }

unsigned DLL_CALLCONV memory_read(void* buffer, unsigned size, unsigned count, fi_handle handle) {
  string_file& m = memory_of(handle);
  const std::size_t wanted = std::size_t{size} * count;
  const std::size_t got = std::min(wanted, m.at < m.bytes->size() ? m.bytes->size() - m.at : 0);
  std::memcpy(buffer, m.bytes->data() + m.at, got);
  m.at += got;
  return size ? static_cast<unsigned>(got / size) : 0;
}
unsigned DLL_CALLCONV memory_write(void* buffer, unsigned size, unsigned count, fi_handle handle) {
  string_file& m = memory_of(handle);
  const std::size_t length = std::size_t{size} * count;
  if (m.at + length > m.bytes->size()) m.bytes->resize(m.at + length);
  std::memcpy(&(*m.bytes)[m.at], buffer, length);
  m.at += length;
  return count;
}
int DLL_CALLCONV memory_seek(fi_handle handle, long offset, int origin) {
  string_file& m = memory_of(handle);
  const long base = origin == SEEK_CUR   ? static_cast<long>(m.at)
                    : origin == SEEK_END ? static_cast<long>(m.bytes->size())
                                         : 0;
  if (base + offset < 0) return -1;
  m.at = static_cast<std::size_t>(base + offset);
  return 0;
}
long DLL_CALLCONV memory_tell(fi_handle handle) { return static_cast<long>(memory_of(handle).at); }

}  // namespace

FreeImageIO string_file_io() { return {memory_read, memory_write, memory_seek, memory_tell}; }

bool write_g4_tiff(FIBITMAP* image, std::string& bytes, const provenance& texts) {
  bytes.clear();
  string_file memory{&bytes};
  FreeImageIO io = string_file_io();
  return write_g4_tiff(image, &io, &memory, texts);
}
