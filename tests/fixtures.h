// Small in-memory bitmaps for the tests, addressed in FreeImage's buffer order
// (scan line s = 0 is the first line of FreeImage_GetBits).
#pragma once

#include <FreeImage.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

struct image_deleter {
  void operator()(FIBITMAP* image) const { FreeImage_Unload(image); }
};
using image = std::unique_ptr<FIBITMAP, image_deleter>;

// An 8-bit FIT_BITMAP with an ascending grey palette; values[s * width + x].
image make_gray(int width, int height, const std::vector<std::uint8_t>& values);
image make_uniform(int width, int height, std::uint8_t value);
// A 1-bit image with palette 0 black, 1 white; paper[s * width + x] true sets the bit.
image make_mask(int width, int height, const std::vector<bool>& paper);

std::uint8_t gray_at(FIBITMAP* image, int s, int x);
bool paper_at(FIBITMAP* image, int s, int x);  // bit set
// All pixels of an 8-bit image / bits of a 1-bit image, s * width + x.
std::vector<std::uint8_t> gray_values(FIBITMAP* image);
std::vector<bool> mask_values(FIBITMAP* image);

// Strokes on an uneven background, so that all three stage results are busy;
// different for each seed.
image test_page(int width, int height, std::uint64_t seed);
// Uniform noise: its 8-bit surface compresses far worse than the masks.
image noisy_page(int width, int height, std::uint64_t seed);

// A GIF whose logical screen claims screen_width x screen_height while its one
// frame is frame_width x frame_height, of `bits` bits a pixel (1 to 8), its
// palette a grey ramp; the frame's data ends after its first pixel, so a
// page of any size costs a few bytes. FreeImage decodes the frame at its own
// size, which no header-only read shows.
std::string gif_frame_beyond_screen(unsigned screen_width, unsigned screen_height,
                                    unsigned frame_width, unsigned frame_height, unsigned bits);

// `bitmap` as FreeImage saves it in `format`, in memory.
std::string file_bytes_of(FIBITMAP* bitmap, FREE_IMAGE_FORMAT format, int flags = 0);

// Deterministic pseudo-random numbers (splitmix64), the same on every platform.
struct random_source {
  std::uint64_t state;
  std::uint64_t next();
  int uniform(int lo, int hi);  // lo .. hi inclusive
  double real(double lo, double hi);
};

// A fresh folder under /tmp named "<prefix>.XXXXXX", removed with all it
// holds when it goes.
class temporary_folder {
 public:
  explicit temporary_folder(const char* prefix);
  ~temporary_folder();
  temporary_folder(const temporary_folder&) = delete;
  temporary_folder& operator=(const temporary_folder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Makes `fifo` a FIFO that a child process holds open and never writes to,
// so that its reader waits for ever; returns the child's pid (-1 when it
// could not be made), which the caller kills. With `opened`, the child makes
// that file once a reader has opened the FIFO.
int silent_fifo(const std::filesystem::path& fifo, const std::filesystem::path& opened = {});
