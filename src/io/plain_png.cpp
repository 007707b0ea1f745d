#include "plain_png.h"

#include <libdeflate.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

constexpr unsigned char signature[8] = {137, 80, 78, 71, 13, 10, 26, 10};
// libpng's default limits on a page's sides: beyond them it refuses the file.
constexpr std::uint32_t largest_side = 1000000;

std::uint32_t big_endian(const unsigned char* at) {
  return std::uint32_t{at[0]} << 24 | std::uint32_t{at[1]} << 16 | std::uint32_t{at[2]} << 8 |
         at[3];
}

constexpr std::uint32_t chunk(const char (&name)[5]) {
  return std::uint32_t(static_cast<unsigned char>(name[0])) << 24 |
         std::uint32_t(static_cast<unsigned char>(name[1])) << 16 |
         std::uint32_t(static_cast<unsigned char>(name[2])) << 8 |
         static_cast<unsigned char>(name[3]);
}

struct png_layout {
  std::uint32_t width = 0, height = 0;
  bool resolution = false;  // a pHYs chunk in metres
  std::uint32_t per_metre_x = 0, per_metre_y = 0;
  std::vector<std::pair<const unsigned char*, std::size_t>> data;  // the IDAT chunks
  std::size_t data_size = 0;
};

bool plain_header(const unsigned char* ihdr, std::uint32_t& width, std::uint32_t& height) {
  width = big_endian(ihdr);
  height = big_endian(ihdr + 4);
  // 8-bit grey, deflate, the adaptive filters, no interlace.
  return width >= 1 && width <= largest_side && height >= 1 && height <= largest_side &&
         ihdr[8] == 8 && ihdr[9] == 0 && ihdr[10] == 0 && ihdr[11] == 0 && ihdr[12] == 0;
}

// The chunks, each checked by its CRC: the header, at most one pHYs before
// the image data, the data in one run of IDAT chunks, and the end. Any other
// chunk, or one out of its place, and the file is not read here (libpng
// would act on it, warn of it, or refuse it). What follows IEND is never read.
bool read_layout(const unsigned char* bytes, std::size_t size, png_layout& png) {
  if (size < plain_png_header_size || std::memcmp(bytes, signature, sizeof signature) != 0)
    return false;
  std::size_t at = sizeof signature;
  enum { header, before_data, in_data, after_data } place = header;
  bool seen_resolution = false;
  for (;;) {
    if (size - at < 12) return false;
    const std::uint32_t length = big_endian(bytes + at);
    const std::uint32_t type = big_endian(bytes + at + 4);
    if (length > 0x7fffffffu || size - at - 12 < length) return false;
    const unsigned char* data = bytes + at + 8;
    if (libdeflate_crc32(0, bytes + at + 4, std::size_t{length} + 4) != big_endian(data + length))
      return false;
    at += std::size_t{length} + 12;
    if (place == header) {
      if (type != chunk("IHDR") || length != 13 || !plain_header(data, png.width, png.height))
        return false;
      place = before_data;
    } else if (type == chunk("IDAT")) {
      if (place == after_data) return false;
      place = in_data;
      png.data.emplace_back(data, length);
      png.data_size += length;
    } else if (type == chunk("IEND")) {
      return place == in_data && length == 0;
    } else if (type == chunk("pHYs")) {
      if (place != before_data || seen_resolution || length != 9) return false;
      seen_resolution = true;
      png.resolution = data[8] == 1;  // only metres count, as FreeImage reads it
      png.per_metre_x = big_endian(data);
      png.per_metre_y = big_endian(data + 4);
    } else {
      return false;
    }
    if (place == in_data && type != chunk("IDAT")) place = after_data;
  }
}

// PNG's five filters undone on one line of `width` bytes (one byte a pixel);
// `above` is the line before, unfiltered (zeros for the first).
void unfilter_line(unsigned filter, const unsigned char* in, const unsigned char* above,
                   unsigned char* out, std::size_t width) {
  switch (filter) {
    case 0: std::memcpy(out, in, width); return;
    case 1: {
      unsigned char left = 0;
      for (std::size_t x = 0; x < width; ++x) out[x] = left = static_cast<unsigned char>(in[x] + left);
      return;
    }
    case 2:
      for (std::size_t x = 0; x < width; ++x) out[x] = static_cast<unsigned char>(in[x] + above[x]);
      return;
    case 3: {
      unsigned left = 0;
      for (std::size_t x = 0; x < width; ++x)
        out[x] = static_cast<unsigned char>(left = (in[x] + ((left + above[x]) >> 1)) & 0xff);
      return;
    }
    case 4: {
      int left = 0, corner = 0;
      for (std::size_t x = 0; x < width; ++x) {
        const int up = above[x];
        const int pa = std::abs(up - corner), pb = std::abs(left - corner),
                  pc = std::abs(left + up - 2 * corner);
        const int predicted = pa <= pb && pa <= pc ? left : pb <= pc ? up : corner;
        out[x] = static_cast<unsigned char>(in[x] + predicted);
        left = out[x];
        corner = up;
      }
      return;
    }
  }
}

// The filters whose lines run serially, each pixel waiting for the one
// before it: Sub, Average and Paeth.
bool serial(unsigned filter) { return filter == 1 || filter == 3 || filter == 4; }

template <unsigned filter>
int predicted(int left, int up, int corner) {
  if constexpr (filter == 1) {
    return left;
  } else if constexpr (filter == 3) {
    return (left + up) >> 1;
  } else {
    const int pa = std::abs(up - corner), pb = std::abs(left - corner),
              pc = std::abs(left + up - 2 * corner);
    return pa <= pb && pa <= pc ? left : pb <= pc ? up : corner;
  }
}

// Two lines of serial filters at once, the second a pixel behind the first:
// two chains of pixels, which the processor runs side by side, where one
// line alone waits on each pixel.
template <unsigned first_filter, unsigned second_filter>
void unfilter_two(const unsigned char* in0, const unsigned char* in1, const unsigned char* above,
                  unsigned char* out0, unsigned char* out1, std::size_t width) {
  int left0 = 0, corner0 = 0, left1 = 0, corner1 = 0;
  const auto second = [&](std::size_t x, int up) {
    left1 = static_cast<unsigned char>(in1[x] + predicted<second_filter>(left1, up, corner1));
    out1[x] = static_cast<unsigned char>(left1);
    corner1 = up;
  };
  for (std::size_t x = 0; x < width; ++x) {
    const int up = above[x];
    const int before = left0;  // the first line's pixel x - 1, above the second's
    left0 = static_cast<unsigned char>(in0[x] + predicted<first_filter>(left0, up, corner0));
    out0[x] = static_cast<unsigned char>(left0);
    corner0 = up;
    if (x > 0) second(x - 1, before);
  }
  second(width - 1, left0);
}

using two_lines = void (*)(const unsigned char*, const unsigned char*, const unsigned char*,
                           unsigned char*, unsigned char*, std::size_t);
template <unsigned first>
constexpr two_lines two_of(unsigned second) {
  return second == 1 ? unfilter_two<first, 1> : second == 3 ? unfilter_two<first, 3>
                                                            : unfilter_two<first, 4>;
}
two_lines two_for(unsigned first, unsigned second) {
  return first == 1 ? two_of<1>(second) : first == 3 ? two_of<3>(second) : two_of<4>(second);
}

struct decompressor_deleter {
  void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

// The zlib stream of the image data, joined up in place where it lies in the
// file's bytes and inflated whole: exactly `size` bytes from exactly all of
// the data, its Adler-32 right. A window smaller than deflate's largest is
// not taken: zlib, under libpng, refuses a stream that reaches back beyond
// its stated window, where libdeflate would not.
bool inflate_data(const png_layout& png, unsigned char* filtered, std::size_t size) {
  auto* const data = const_cast<unsigned char*>(png.data.front().first);
  std::size_t at = 0;
  for (const auto& [part, length] : png.data) {
    std::memmove(data + at, part, length);  // always down, over chunks read already
    at += length;
  }
  if (png.data_size < 2 || (data[0] >> 4) != 7) return false;
  const std::unique_ptr<libdeflate_decompressor, decompressor_deleter> decompressor(
      libdeflate_alloc_decompressor());
  if (!decompressor) return false;
  std::size_t used = 0, made = 0;
  return libdeflate_zlib_decompress_ex(decompressor.get(), data, png.data_size, filtered, size,
                                       &used, &made) == LIBDEFLATE_SUCCESS &&
         used == png.data_size && made == size;
}

}  // namespace

bool may_be_plain_png(const unsigned char* header, std::size_t file_size) {
  std::uint32_t width, height;
  if (file_size < plain_png_header_size ||
      std::memcmp(header, signature, sizeof signature) != 0 ||
      big_endian(header + 8) != 13 || big_endian(header + 12) != chunk("IHDR") ||
      !plain_header(header + 16, width, height))
    return false;
  // A file larger than its pixels and a margin is not a plain one: it is left
  // to libpng, which reads it a part at a time.
  return file_size <= (std::uint64_t{width} + 1) * height + (std::uint64_t{1} << 20);
}

inflated_png::inflated_png(unsigned char* bytes, std::size_t size, int flags) {
  png_layout png;
  if ((flags != 0 && flags != PNG_IGNOREGAMMA) || !may_be_plain_png(bytes, size) ||
      !read_layout(bytes, size, png))
    return;
  const std::size_t line = std::size_t{png.width} + 1, lines_size = line * png.height;
  // Deflate makes at most 1032 bytes of each it reads: data too short for
  // its page is libpng's to refuse, before any memory is made for the page.
  if (lines_size / 1032 > png.data_size) return;
  auto lines = std::make_unique<scratch_memory>(lines_size);
  if (!lines->data() || !inflate_data(png, lines->data(), lines_size)) return;
  // libpng refuses a filter it does not know: checked before any line is made.
  for (std::size_t y = 0; y < png.height; ++y)
    if (lines->data()[y * line] > 4) return;
  width_ = png.width;
  height_ = png.height;
  resolution_ = png.resolution;
  per_metre_x_ = png.per_metre_x;
  per_metre_y_ = png.per_metre_y;
  lines_ = std::move(lines);
}

inflated_png::~inflated_png() = default;

image_ptr inflated_png::unfilter(const bitmap_maker& into) const {
  if (!lines_) return nullptr;
  const std::size_t width = width_, height = height_;
  image_ptr page = into ? into(width_, height_) : nullptr;
  if (!page) page.reset(FreeImage_Allocate(static_cast<int>(width), static_cast<int>(height), 8));
  if (!page) return nullptr;
  RGBQUAD* palette = FreeImage_GetPalette(page.get());
  for (unsigned i = 0; i < 256; ++i)
    palette[i].rgbRed = palette[i].rgbGreen = palette[i].rgbBlue = static_cast<BYTE>(i);
  if (resolution_) {
    FreeImage_SetDotsPerMeterX(page.get(), per_metre_x_);
    FreeImage_SetDotsPerMeterY(page.get(), per_metre_y_);
  }
  // FreeImage's lines run from the bottom up.
  const std::vector<unsigned char> zeros(width, 0);
  const unsigned char* above = zeros.data();
  for (std::size_t y = 0; y < height; ++y) {
    const unsigned char* line = lines_->data() + y * (width + 1);
    BYTE* out = FreeImage_GetScanLine(page.get(), static_cast<int>(height - 1 - y));
    if (const unsigned char* next = line + width + 1;
        y + 1 < height && serial(line[0]) && serial(next[0])) {
      BYTE* below = FreeImage_GetScanLine(page.get(), static_cast<int>(height - 2 - y));
      two_for(line[0], next[0])(line + 1, next + 1, above, out, below, width);
      above = below;
      ++y;
      continue;
    }
    unfilter_line(line[0], line + 1, above, out, width);
    above = out;
  }
  return page;
}

image_ptr read_plain_png(unsigned char* bytes, std::size_t size, int flags,
                         const bitmap_maker& into) {
  return inflated_png(bytes, size, flags).unfilter(into);
}
