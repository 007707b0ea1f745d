// Pages of multi-page TIFFs: the loader reads each through its own directory,
// from a file it keeps open, and must give what FreeImage gives when it finds
// the page by walking the chain from the first directory.
#include "fixtures.h"
#include "load.h"
#include "messages.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct page_spec {
  std::uint32_t width, height, rows_per_strip;
  unsigned bits;  // 1, 8 or 16
  unsigned photometric, compression;
  float resolution;               // 0: none
  bool garbage = false;           // an LZW strip of noise: libtiff reports an error decoding it
  bool broken_directory = false;  // no ImageWidth: libtiff's chain ends here
};

page_spec random_page(random_source& random) {
  static const unsigned compressions[] = {COMPRESSION_NONE, COMPRESSION_LZW,
                                          COMPRESSION_ADOBE_DEFLATE, COMPRESSION_PACKBITS};
  static const unsigned photometrics[] = {PHOTOMETRIC_MINISBLACK, PHOTOMETRIC_MINISWHITE,
                                          PHOTOMETRIC_PALETTE};
  page_spec page{};
  page.width = static_cast<std::uint32_t>(random.uniform(1, 40));
  page.height = static_cast<std::uint32_t>(random.uniform(1, 30));
  page.rows_per_strip = static_cast<std::uint32_t>(random.uniform(1, 32));
  const int kind = random.uniform(0, 9);
  page.bits = kind == 0 ? 16 : kind == 1 ? 1 : 8;
  page.photometric = page.bits == 8 ? photometrics[random.uniform(0, 2)] : PHOTOMETRIC_MINISBLACK;
  page.compression = compressions[random.uniform(0, 3)];
  page.resolution = random.uniform(0, 2) == 0 ? 0.0f : static_cast<float>(random.uniform(50, 1200));
  return page;
}

void write_page(TIFF* tiff, const page_spec& page, random_source& random) {
  TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, page.width);
  TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, page.height);
  TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, page.bits);
  TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, page.photometric);
  TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tiff, TIFFTAG_COMPRESSION, page.garbage ? COMPRESSION_LZW : page.compression);
  if (page.photometric == PHOTOMETRIC_PALETTE) {
    std::vector<std::uint16_t> red(256), green(256), blue(256);
    for (int i = 0; i < 256; ++i) {
      red[i] = static_cast<std::uint16_t>(random.uniform(0, 65535));
      green[i] = blue[i] = static_cast<std::uint16_t>(i * 257);
    }
    TIFFSetField(tiff, TIFFTAG_COLORMAP, red.data(), green.data(), blue.data());
  }
  if (page.resolution > 0) {
    TIFFSetField(tiff, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    TIFFSetField(tiff, TIFFTAG_XRESOLUTION, page.resolution);
    TIFFSetField(tiff, TIFFTAG_YRESOLUTION, page.resolution * 2);
  }
  if (page.garbage) {
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, page.height);
    std::vector<unsigned char> noise(64);
    for (unsigned char& byte : noise) byte = static_cast<unsigned char>(random.uniform(0, 255));
    TIFFWriteRawStrip(tiff, 0, noise.data(), static_cast<tmsize_t>(noise.size()));
  } else {
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, page.rows_per_strip);
    std::vector<unsigned char> line(static_cast<std::size_t>(TIFFScanlineSize(tiff)));
    for (std::uint32_t y = 0; y < page.height; ++y) {
      for (unsigned char& byte : line) byte = static_cast<unsigned char>(random.uniform(0, 255));
      TIFFWriteScanline(tiff, line.data(), y, 0);
    }
  }
  TIFFWriteDirectory(tiff);
}

// `mode` is libtiff's: "w" little-endian, "wb" big-endian, "w8" BigTIFF.
void write_tiff(const fs::path& path, const char* mode, const std::vector<page_spec>& pages,
                std::uint64_t seed) {
  random_source random{seed};
  TIFF* tiff = TIFFOpen(path.c_str(), mode);
  ASSERT_NE(tiff, nullptr);
  for (const page_spec& page : pages) write_page(tiff, page, random);
  TIFFClose(tiff);
  // A broken directory: its first two entries, ImageWidth and ImageLength
  // (tags are sorted), get tags no one knows, so libtiff refuses it and its
  // chain ends there; FreeImage's count of the directories goes on.
  for (std::size_t i = 0; i < pages.size(); ++i) {
    if (!pages[i].broken_directory) continue;
    tiff = TIFFOpen(path.c_str(), "r");
    ASSERT_TRUE(tiff && TIFFSetDirectory(tiff, static_cast<tdir_t>(i)));
    const bool big = TIFFIsBigTIFF(tiff);
    const std::uint64_t entries = TIFFCurrentDirOffset(tiff) + (big ? 8 : 2);
    TIFFClose(tiff);
    std::FILE* file = std::fopen(path.c_str(), "r+b");
    ASSERT_NE(file, nullptr);
    const unsigned char unknown_tag[2] = {0xFF, 0xFE};
    for (const std::uint64_t entry : {entries, entries + (big ? 20 : 12)}) {
      std::fseek(file, static_cast<long>(entry), SEEK_SET);
      std::fwrite(unknown_tag, 1, 2, file);
    }
    std::fclose(file);
  }
}

// The plain reference: the page as FreeImage's multi-page reading finds it,
// walking the chain from the first directory, with what was said meanwhile.
struct reference_page {
  image bitmap;
  library_messages messages;
};

reference_page reference(const fs::path& path, int page) {
  reference_page found;
  library_messages opening;
  FIMULTIBITMAP* multi;
  {
    const message_capture capture(opening);
    multi = FreeImage_OpenMultiBitmap(FIF_TIFF, path.c_str(), FALSE, TRUE, TRUE, 0);
  }
  if (!multi) return found;
  {
    const message_capture capture(found.messages);
    if (FIBITMAP* locked = FreeImage_LockPage(multi, page)) {
      found.bitmap.reset(FreeImage_Clone(locked));
      FreeImage_UnlockPage(multi, locked, FALSE);
    }
  }
  FreeImage_CloseMultiBitmap(multi, 0);
  return found;
}

std::vector<unsigned char> bytes_of(FIBITMAP* bitmap) {
  const BYTE* bits = FreeImage_GetBits(bitmap);
  return {bits, bits + std::size_t{FreeImage_GetPitch(bitmap)} * FreeImage_GetHeight(bitmap)};
}

// load_page's outcome for the page, against what the reference makes of it.
void expect_as_reference(const fs::path& path, int page) {
  SCOPED_TRACE(path.filename().string() + " page " + std::to_string(page));
  const loaded_page loaded = load_page(path.c_str(), page);
  const reference_page expected = reference(path, page);
  if (!expected.bitmap) {
    EXPECT_EQ(loaded.problem, load_problem::unreadable) << loaded.detail;
    return;
  }
  if (!expected.messages.tiff_error.empty()) {
    EXPECT_EQ(loaded.problem, load_problem::damaged);
    EXPECT_EQ(loaded.detail, expected.messages.tiff_error);
    return;
  }
  if (!is_supported_image(expected.bitmap.get())) {
    EXPECT_EQ(loaded.problem, load_problem::unsupported);
    EXPECT_EQ(loaded.detail, describe_image(expected.bitmap.get()));
    return;
  }
  ASSERT_EQ(loaded.problem, load_problem::none) << loaded.detail;
  FIBITMAP* const got = loaded.image.get();
  FIBITMAP* const want = expected.bitmap.get();
  EXPECT_EQ(FreeImage_GetWidth(got), FreeImage_GetWidth(want));
  EXPECT_EQ(FreeImage_GetHeight(got), FreeImage_GetHeight(want));
  EXPECT_EQ(FreeImage_GetColorType(got), FreeImage_GetColorType(want));
  EXPECT_EQ(FreeImage_GetDotsPerMeterX(got), FreeImage_GetDotsPerMeterX(want));
  EXPECT_EQ(FreeImage_GetDotsPerMeterY(got), FreeImage_GetDotsPerMeterY(want));
  EXPECT_EQ(bytes_of(got), bytes_of(want));
  EXPECT_EQ(
      std::memcmp(FreeImage_GetPalette(got), FreeImage_GetPalette(want), 256 * sizeof(RGBQUAD)), 0);
  EXPECT_EQ(loaded.messages.diagnostics, expected.messages.diagnostics);
}

class MultiPage : public testing::Test {
 protected:
  const temporary_folder folder_{"tovri_multipage"};
  static void SetUpTestSuite() { install_message_handlers(uncaptured_messages::line_on_stderr); }
  void SetUp() override { root_ = folder_.path(); }
  fs::path root_;
};

}  // namespace

TEST_F(MultiPage, EveryPageIsWhatFreeImageFindsWalkingTheChain) {
  random_source random{11};
  for (const char* mode : {"w", "wb", "w8"}) {
    std::vector<page_spec> pages;
    for (int i = 0; i < 24; ++i) pages.push_back(random_page(random));
    pages[5].garbage = pages[17].garbage = true;  // the pages after them read
    pages[20].broken_directory = true;            // so do those after it, for FreeImage
    const fs::path path = root_ / (std::string("m-") + mode + ".tif");
    write_tiff(path, mode, pages, random.next());
    if (HasFatalFailure()) return;
    // In order, then jumping back and forth, then past the end.
    std::vector<int> order(pages.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<int>(i);
    std::vector<int> shuffled = order;
    for (std::size_t i = shuffled.size() - 1; i > 0; --i)
      std::swap(shuffled[i], shuffled[static_cast<std::size_t>(random.uniform(0, int(i)))]);
    order.insert(order.end(), shuffled.begin(), shuffled.end());
    order.push_back(static_cast<int>(pages.size()));
    for (const int page : order) expect_as_reference(path, page);
  }
}

TEST_F(MultiPage, AChangedFileIsReadAfresh) {
  random_source random{5};
  // `swapped` is `plain` in another order: a file of the same size whose
  // directories lie elsewhere.
  std::vector<page_spec> plain, swapped, other;
  for (int i = 0; i < 6; ++i) {
    plain.push_back({i % 2 ? 16u : 8u, 12, 12, 8, PHOTOMETRIC_MINISBLACK, COMPRESSION_NONE, 300});
    swapped.push_back({i % 2 ? 8u : 16u, 12, 12, 8, PHOTOMETRIC_MINISBLACK, COMPRESSION_NONE, 300});
    other.push_back(random_page(random));
  }
  const fs::path path = root_ / "m.tif", elsewhere = root_ / "elsewhere.tif";
  const struct {
    const char* name;
    std::function<void()> change;
  } changes[] = {
      {"rewritten in place, the same size",
       [&] {
         write_tiff(path, "w", swapped, 99);
         // As any later change looks: the clock may not have moved on since the first.
         struct stat info;
         ASSERT_EQ(stat(path.c_str(), &info), 0);
         const timespec times[2] = {info.st_atim, {info.st_mtim.tv_sec + 1, info.st_mtim.tv_nsec}};
         ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
       }},
      {"another file renamed over it",
       [&] {
         write_tiff(elsewhere, "w", other, 7);
         fs::rename(elsewhere, path);
       }},
      {"cut to two pages",
       [&] {
         write_tiff(path, "w", {other.begin(), other.begin() + 2}, 3);
       }},
  };
  for (const auto& [name, change] : changes) {
    SCOPED_TRACE(name);
    write_tiff(path, "w", plain, 1);
    for (int page : {0, 3, 4}) expect_as_reference(path, page);
    change();
    for (int page : {4, 3, 0, 5}) expect_as_reference(path, page);
  }
}
