#include "fixtures.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <string>

// `values` must hold at least width * height entries; the index is not checked.
image make_gray(int width, int height, const std::vector<std::uint8_t>& values) {
  image result(FreeImage_Allocate(width, height, 8, 0, 0, 0));
  RGBQUAD* palette = FreeImage_GetPalette(result.get());
  // Entry i is grey level i, so a pixel's index is also its brightness.
  for (int i = 0; i < 256; ++i)
    palette[i].rgbBlue = palette[i].rgbGreen = palette[i].rgbRed = static_cast<BYTE>(i);
  for (int s = 0; s < height; ++s) {
    BYTE* line = FreeImage_GetScanLine(result.get(), s);
    for (int x = 0; x < width; ++x) line[x] = values[static_cast<std::size_t>(s) * width + x];
  }
  return result;
}

image make_uniform(int width, int height, std::uint8_t value) {
  return make_gray(width, height,
                   std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height, value));
}

image make_mask(int width, int height, const std::vector<bool>& paper) {
  image result(FreeImage_Allocate(width, height, 1, 0, 0, 0));
  RGBQUAD* palette = FreeImage_GetPalette(result.get());
  // Index 0 is black ink and index 1 white paper, so a set bit means paper, as paper_at reads it.
  palette[0].rgbBlue = palette[0].rgbGreen = palette[0].rgbRed = 0;
  palette[1].rgbBlue = palette[1].rgbGreen = palette[1].rgbRed = 255;
  for (int s = 0; s < height; ++s) {
    BYTE* line = FreeImage_GetScanLine(result.get(), s);
    for (int x = 0; x < width; ++x)
      if (paper[static_cast<std::size_t>(s) * width + x]) line[x / 8] |= 0x80 >> (x % 8);
  }
  return result;
}

std::uint8_t gray_at(FIBITMAP* image, int s, int x) { return FreeImage_GetScanLine(image, s)[x]; }

bool paper_at(FIBITMAP* image, int s, int x) {
  // The leftmost pixel is a byte's highest bit: x = 10 is byte 1, mask 0x20.
  return (FreeImage_GetScanLine(image, s)[x / 8] & (0x80 >> (x % 8))) != 0;
}

std::vector<std::uint8_t> gray_values(FIBITMAP* image) {
  const int width = FreeImage_GetWidth(image), height = FreeImage_GetHeight(image);
  std::vector<std::uint8_t> values;
  for (int s = 0; s < height; ++s)
    for (int x = 0; x < width; ++x) values.push_back(gray_at(image, s, x));
  return values;
}

std::vector<bool> mask_values(FIBITMAP* image) {
  const int width = FreeImage_GetWidth(image), height = FreeImage_GetHeight(image);
  std::vector<bool> values;
  for (int s = 0; s < height; ++s)
    for (int x = 0; x < width; ++x) values.push_back(paper_at(image, s, x));
  return values;
}

std::uint64_t random_source::next() {
  // The step is odd, so the state visits all 2^64 values before it repeats.
  std::uint64_t z = (state += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

int random_source::uniform(int lo, int hi) {
  // Both ends are included: for -8 to 8 the remainder modulo 17 is 0 to 16. hi must not be below
  // lo, as hi = lo - 1 would divide by zero.
  return lo + static_cast<int>(next() % static_cast<std::uint64_t>(hi - lo + 1));
}

double random_source::real(double lo, double hi) {
  // The top 53 bits divided by 2^53 give a fraction from 0 to just below 1, which a double holds
  // exactly.
  return lo + (hi - lo) * (static_cast<double>(next() >> 11) / 9007199254740992.0);
}

image test_page(int width, int height, std::uint64_t seed) {
  random_source random{seed};
  std::vector<std::uint8_t> values;
  for (int s = 0; s < height; ++s)
    for (int x = 0; x < width; ++x) {
      int v = 190 + (x * 40) / width - (s * 30) / height + random.uniform(-8, 8);
      // Strokes 3 pixels wide every 15 columns, shifted by the seed and broken for 4 rows in 12.
      // Seed 3 puts the first at x = 12 to 14, from row 4 to 11.
      if (((x + static_cast<int>(seed)) / 3) % 5 == 0 && (s / 4) % 3 != 0) v -= 120;
      values.push_back(static_cast<std::uint8_t>(std::clamp(v, 0, 255)));
    }
  return make_gray(width, height, values);
}

image noisy_page(int width, int height, std::uint64_t seed) {
  random_source random{seed};
  std::vector<std::uint8_t> values(static_cast<std::size_t>(width) * height);
  for (auto& v : values) v = static_cast<std::uint8_t>(random.uniform(0, 255));
  return make_gray(width, height, values);
}

std::string gif_frame_beyond_screen(unsigned screen_width, unsigned screen_height,
                                    unsigned frame_width, unsigned frame_height, unsigned bits) {
  std::string out = "GIF89a";
  const auto put16 = [&](unsigned v) {
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>(v >> 8);
  };
  put16(screen_width);
  put16(screen_height);
  out += static_cast<char>(0x80 | (bits - 1));  // a global palette of 2^bits colours
  out += '\0';
  out += '\0';
  const unsigned colours = 1u << bits;
  // Spreads the greys evenly from 0 to 255: 2 bits give 0, 85, 170 and 255. `bits` must be at
  // least 1, or the divisor is 0.
  for (unsigned c = 0; c < colours; ++c)
    out += std::string(3, static_cast<char>(c * 255 / (colours - 1)));
  out += ',';
  put16(0);
  put16(0);
  put16(frame_width);
  put16(frame_height);
  out += '\0';
  // LZW: the clear code, pixel 0 and the end code, of code_size + 1 bits each.
  const unsigned code_size = std::max(2u, bits), clear = 1u << code_size;
  // Codes are packed from the lowest bit up, and pixel 0 adds only zero bits. For bits = 1 they
  // are 3 bits wide: 4 | 5 << 6 = 0x144, written as bytes 0x44 and 0x01.
  const std::uint32_t codes = clear | (clear + 1) << (2 * (code_size + 1));
  const unsigned code_bytes = (3 * (code_size + 1) + 7) / 8;
  out += static_cast<char>(code_size);
  out += static_cast<char>(code_bytes);
  for (unsigned i = 0; i < code_bytes; ++i) out += static_cast<char>(codes >> (8 * i));
  out += '\0';
  out += ';';
  return out;
}

temporary_folder::temporary_folder(const char* prefix) {
  std::string pattern = std::string("/tmp/") + prefix + ".XXXXXX";
  // mkdtemp fills in the X's within this buffer, so path_ is copied from it afterwards.
  if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot make " + pattern);
  path_ = pattern;
}

temporary_folder::~temporary_folder() {
  std::error_code error;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, error);
}

std::string file_bytes_of(FIBITMAP* bitmap, FREE_IMAGE_FORMAT format, int flags) {
  FIMEMORY* memory = FreeImage_OpenMemory();
  const bool saved = FreeImage_SaveToMemory(format, bitmap, memory, flags) != 0;
  BYTE* data = nullptr;
  DWORD size = 0;
  FreeImage_AcquireMemory(memory, &data, &size);
  // The bytes belong to the memory stream, so they are copied before it closes. A failed save
  // gives an empty string.
  std::string bytes = saved ? std::string(reinterpret_cast<const char*>(data), size) : "";
  FreeImage_CloseMemory(memory);
  return bytes;
}

// Returns the pid of a child that holds the fifo's writing end, or -1 on failure; the caller has
// to end and reap it. The file `opened`, if named, appears once a reader has opened the fifo.
int silent_fifo(const std::filesystem::path& fifo, const std::filesystem::path& opened) {
  if (mkfifo(fifo.c_str(), 0644) != 0) return -1;
  const pid_t writer = fork();
  if (writer == 0) {
    const int fd = open(fifo.c_str(), O_WRONLY);  // returns once a reader opens it
    if (fd >= 0 && !opened.empty()) close(open(opened.c_str(), O_WRONLY | O_CREAT, 0644));
    // While the child sleeps with the fifo open and writes nothing, a blocking reader gets neither
    // data nor end of file.
    sleep(60);
    _exit(fd >= 0 ? 0 : 1);
  }
  return writer;
}
