// The plain PNG reader against FreeImage's own decode, bit for bit, on many
// random files: every filter on every line, odd widths, split image data,
// every compression level. A file it does not take is FreeImage's, so the
// one property that matters is: whatever it gives, FreeImage gives the same,
// and says nothing while doing so.
#include "load.h"
#include "messages.h"
#include "plain_png.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<unsigned char>;

void put32(bytes& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<unsigned char>(v >> shift));
}

void put_chunk(bytes& out, const char* type, const bytes& data, bool good_crc = true) {
  put32(out, static_cast<std::uint32_t>(data.size()));
  const std::size_t start = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), data.begin(), data.end());
  uLong crc = crc32(0, out.data() + start, static_cast<uInt>(out.size() - start));
  put32(out, static_cast<std::uint32_t>(good_crc ? crc : crc ^ 1));
}

struct png_recipe {
  unsigned width = 1, height = 1;
  int level = 6;
  int window_bits = 15;
  int pieces = 1;             // IDAT chunks
  int bit_depth = 8, colour = 0, interlace = 0;
  bool phys = false;
  unsigned char phys_unit = 1;
  const char* extra_before = nullptr;  // a chunk before the data
  const char* extra_after = nullptr;   // after it
};

// Filtered lines (a random filter each, or `filter` when it is 0..4) of
// pixels that are partly smooth, partly noise.
bytes filtered_lines(const png_recipe& r, std::mt19937& random, int filter) {
  const std::size_t row = r.width;
  std::vector<unsigned char> raw(row * r.height);
  std::uniform_int_distribution<int> byte(0, 255);
  const int kind = byte(random) % 3;
  for (std::size_t i = 0; i < raw.size(); ++i)
    raw[i] = static_cast<unsigned char>(kind == 0   ? byte(random)
                                        : kind == 1 ? (i % row) * 7 + i / row * 3 + byte(random) % 5
                                                    : (byte(random) < 40 ? 0 : 250));
  bytes out;
  std::vector<unsigned char> zero(row, 0);
  for (std::size_t y = 0; y < r.height; ++y) {
    const unsigned char* line = raw.data() + y * row;
    const unsigned char* up = y ? line - row : zero.data();
    const int f = filter >= 0 ? filter : byte(random) % 5;
    out.push_back(static_cast<unsigned char>(f));
    for (std::size_t x = 0; x < row; ++x) {
      const int a = x ? line[x - 1] : 0, b = up[x], c = x ? up[x - 1] : 0;
      const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
      const int paeth = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
      const int predicted[] = {0, a, b, (a + b) / 2, paeth};
      out.push_back(static_cast<unsigned char>(line[x] - predicted[f]));
    }
  }
  return out;
}

bytes deflated(const bytes& data, int level, int window_bits) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY), Z_OK);
  bytes out(deflateBound(&z, static_cast<uLong>(data.size())) + 64);
  z.next_in = const_cast<unsigned char*>(data.data());
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

bytes make_png(const png_recipe& r, const bytes& stream) {
  bytes png = {137, 80, 78, 71, 13, 10, 26, 10};
  bytes header;
  put32(header, r.width);
  put32(header, r.height);
  header.insert(header.end(), {static_cast<unsigned char>(r.bit_depth),
                               static_cast<unsigned char>(r.colour), 0, 0,
                               static_cast<unsigned char>(r.interlace)});
  put_chunk(png, "IHDR", header);
  if (r.phys) {
    bytes phys;
    put32(phys, 11811);
    put32(phys, 5905);
    phys.push_back(r.phys_unit);
    put_chunk(png, "pHYs", phys);
  }
  if (r.extra_before) put_chunk(png, r.extra_before, {0, 0, 0, 1});
  const std::size_t step = stream.size() / r.pieces + 1;
  for (std::size_t at = 0; at < stream.size(); at += step)
    put_chunk(png, "IDAT", bytes(stream.begin() + at, stream.begin() + std::min(stream.size(), at + step)));
  if (r.extra_after) put_chunk(png, r.extra_after, {'k', 0, 'v'});
  put_chunk(png, "IEND", {});
  return png;
}

struct freeimage_read {
  image_ptr image;
  library_messages said;
};

freeimage_read read_by_freeimage(const bytes& png, int flags) {
  freeimage_read read;
  const message_capture capture(read.said);
  FIMEMORY* memory = FreeImage_OpenMemory(const_cast<BYTE*>(png.data()), static_cast<DWORD>(png.size()));
  read.image.reset(FreeImage_LoadFromMemory(FIF_PNG, memory, flags));
  FreeImage_CloseMemory(memory);
  return read;
}

// Every byte of the bitmap (line ends too), its palette and resolution.
void expect_same(FIBITMAP* mine, FIBITMAP* theirs, const std::string& what) {
  ASSERT_NE(theirs, nullptr) << what << ": FreeImage read nothing";
  ASSERT_EQ(FreeImage_GetBPP(mine), FreeImage_GetBPP(theirs)) << what;
  ASSERT_EQ(FreeImage_GetWidth(mine), FreeImage_GetWidth(theirs)) << what;
  ASSERT_EQ(FreeImage_GetHeight(mine), FreeImage_GetHeight(theirs)) << what;
  ASSERT_EQ(FreeImage_GetPitch(mine), FreeImage_GetPitch(theirs)) << what;
  ASSERT_EQ(std::memcmp(FreeImage_GetBits(mine), FreeImage_GetBits(theirs),
                        std::size_t{FreeImage_GetPitch(mine)} * FreeImage_GetHeight(mine)), 0)
      << what;
  ASSERT_EQ(std::memcmp(FreeImage_GetPalette(mine), FreeImage_GetPalette(theirs), 256 * 4), 0) << what;
  EXPECT_EQ(FreeImage_GetColorType(mine), FreeImage_GetColorType(theirs)) << what;
  EXPECT_EQ(FreeImage_GetDotsPerMeterX(mine), FreeImage_GetDotsPerMeterX(theirs)) << what;
  EXPECT_EQ(FreeImage_GetDotsPerMeterY(mine), FreeImage_GetDotsPerMeterY(theirs)) << what;
}

// The reader on a copy: it joins the image data up in place.
image_ptr plain(bytes png, int flags, const bitmap_maker& into = {}) {
  return read_plain_png(png.data(), png.size(), flags, into);
}

// Whatever the reader gives, FreeImage gives too, silently; `taken` counts it.
void check_against_freeimage(const bytes& png, int flags, const std::string& what, int& taken,
                             const bitmap_maker& into = {}) {
  const image_ptr mine = plain(png, flags, into);
  if (!mine) return;
  ++taken;
  const freeimage_read theirs = read_by_freeimage(png, flags);
  EXPECT_TRUE(theirs.said.diagnostics.empty()) << what << ": " << theirs.said.summary();
  expect_same(mine.get(), theirs.image.get(), what);
}

TEST(PlainPng, RandomFilesReadAsFreeImageReadsThem) {
  std::mt19937 random(26);
  int taken = 0;
  for (int i = 0; i < 300; ++i) {
    png_recipe r;
    r.width = 1 + random() % (i < 100 ? 9 : 300);
    r.height = 1 + random() % (i < 100 ? 5 : 120);
    r.level = static_cast<int>(random() % 10);
    r.pieces = 1 + static_cast<int>(random() % 4);
    r.phys = random() % 2;
    r.phys_unit = static_cast<unsigned char>(random() % 2);
    const int filter = i % 7 < 5 ? i % 7 : -1;  // each alone, then mixed
    const bytes png = make_png(r, deflated(filtered_lines(r, random, filter), r.level, 15));
    const std::string what = "file " + std::to_string(i) + ", " + std::to_string(r.width) + " x " +
                             std::to_string(r.height) + ", level " + std::to_string(r.level);
    check_against_freeimage(png, i % 2 ? PNG_IGNOREGAMMA : 0, what, taken);
  }
  EXPECT_EQ(taken, 300);  // every one of them is the plain kind
}

// Into memory of the caller's, as the decoder hands pages over, with line
// ends cleared: the same bytes.
TEST(PlainPng, IntoTheCallersMemory) {
  std::mt19937 random(7);
  png_recipe r;
  r.width = 37;
  r.height = 11;
  const bytes png = make_png(r, deflated(filtered_lines(r, random, -1), 9, 15));
  const unsigned pitch = 40;
  std::vector<BYTE> memory(pitch * r.height, 0xAA);
  int taken = 0, asked = 0;
  const bitmap_maker into = [&](unsigned width, unsigned height) {
    ++asked;
    for (unsigned s = 0; s < height; ++s) std::memset(&memory[s * pitch + width], 0, pitch - width);
    return image_ptr(FreeImage_ConvertFromRawBitsEx(FALSE, memory.data(), FIT_BITMAP, width, height,
                                                     pitch, 8, 0, 0, 0, FALSE));
  };
  check_against_freeimage(png, 0, "into memory", taken, into);
  EXPECT_EQ(taken, 1);
  EXPECT_EQ(asked, 1);
}

// Files of other kinds, or with anything the reader does not check as
// libpng would, are left to FreeImage.
TEST(PlainPng, LeavesEverythingElseToFreeImage) {
  struct other {
    const char* what;
    png_recipe recipe;
  };
  std::vector<other> others;
  const auto add = [&](const char* what, auto change) {
    png_recipe r;
    r.width = 23;
    r.height = 9;
    change(r);
    others.push_back({what, r});
  };
  add("interlaced", [](png_recipe& r) { r.interlace = 1; });
  add("16-bit", [](png_recipe& r) { r.bit_depth = 16; });
  add("1-bit", [](png_recipe& r) { r.bit_depth = 1; });
  add("RGB", [](png_recipe& r) { r.colour = 2; });
  add("a small window", [](png_recipe& r) { r.window_bits = 9; });
  add("gamma", [](png_recipe& r) { r.extra_before = "gAMA"; });
  add("transparency", [](png_recipe& r) { r.extra_before = "tRNS"; });
  add("an unknown ancillary chunk", [](png_recipe& r) { r.extra_before = "prVt"; });
  add("an unknown critical chunk", [](png_recipe& r) { r.extra_before = "CRIT"; });
  add("text after the data", [](png_recipe& r) { r.extra_after = "tEXt"; });
  std::mt19937 random(3);
  for (const other& o : others) {
    const png_recipe& r = o.recipe;
    const std::size_t samples = r.width * (r.colour == 2 ? 3 : 1) * r.bit_depth;
    png_recipe grey = r;
    grey.width = static_cast<unsigned>((samples + 7) / 8);  // the line's bytes
    bytes lines = filtered_lines(grey, random, 0);
    const bytes png = make_png(r, deflated(lines, 6, r.window_bits));
    EXPECT_EQ(plain(png, 0), nullptr) << o.what;
  }
}

// Broken files: FreeImage refuses or warns of most; the reader takes none
// of those, and what it does take FreeImage reads the same.
TEST(PlainPng, DamagedFilesAreNeverReadOtherwise) {
  std::mt19937 random(11);
  png_recipe r;
  r.width = 41;
  r.height = 17;
  r.phys = true;
  const bytes filtered = filtered_lines(r, random, -1);
  const bytes good = make_png(r, deflated(filtered, 6, 15));
  int taken = 0;
  for (int i = 0; i < 2000; ++i) {
    bytes png = good;
    const int how = i % 4;
    if (how == 0) {  // a flipped bit anywhere
      png[random() % png.size()] ^= static_cast<unsigned char>(1u << (random() % 8));
    } else if (how == 1) {  // cut short
      png.resize(random() % png.size());
    } else if (how == 2) {  // a flipped bit with the CRCs made right again
      bytes stream = deflated(filtered, 6, 15);
      stream[random() % stream.size()] ^= static_cast<unsigned char>(1u << (random() % 8));
      png = make_png(r, stream);
    } else {  // filter bytes out of range, or lines too many or too few
      bytes lines = filtered;
      if (random() % 2)
        lines[(random() % r.height) * (r.width + 1)] = static_cast<unsigned char>(5 + random() % 250);
      else
        lines.resize(lines.size() + (random() % 2 ? 1 : -1) * (1 + random() % 50));
      png = make_png(r, deflated(lines, 6, 15));
    }
    check_against_freeimage(png, 0, "damaged file " + std::to_string(i), taken);
  }
  EXPECT_GT(taken, 0);  // some damage leaves the file whole (after IEND, say)
}

TEST(PlainPng, BadCrcsAndChecksumsAreRefused) {
  std::mt19937 random(5);
  png_recipe r;
  r.width = 16;
  r.height = 4;
  bytes stream = deflated(filtered_lines(r, random, 2), 6, 15);
  bytes png = make_png(r, stream);
  ASSERT_NE(plain(png, 0), nullptr);
  bytes bad_adler = stream;
  bad_adler.back() ^= 1;
  png = make_png(r, bad_adler);
  EXPECT_EQ(plain(png, 0), nullptr) << "Adler-32";
  const std::size_t size = make_png(r, stream).size();
  for (const std::size_t crc_at : {std::size_t{29}, size - 16, size - 1}) {  // IHDR, IDAT, IEND
    png = make_png(r, stream);
    png[crc_at] ^= 0x80;
    EXPECT_EQ(plain(png, 0), nullptr) << "CRC at " << crc_at;
  }
}

}  // namespace

// A file far too small for the page its header claims (deflate makes at most
// 1032 bytes of each) is refused before any memory is made for the page: a
// crafted header must not make the decoder fault in gigabytes.
TEST(PlainPng, AClaimNoDataCouldHoldTakesNoMemory) {
  png_recipe r;
  r.width = 20000;
  r.height = 20000;
  const bytes png = make_png(r, deflated(bytes(1000, 0), 9, 15));
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    rusage before{}, after{};
    getrusage(RUSAGE_SELF, &before);
    const bool read = plain(png, 0) != nullptr;
    getrusage(RUSAGE_SELF, &after);
    const long grown_kib = after.ru_maxrss - before.ru_maxrss;
    _exit(!read && grown_kib < 64 * 1024 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// This process's mapped address space in bytes (VmSize), from /proc.
std::uint64_t mapped_bytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmSize:", 0) == 0) return std::stoull(line.substr(7)) * 1024;
  return 0;
}

// Scratch memory that can hold a huge page starts on a huge page's
// boundary, so that its pages can be huge; the room mapped to find that boundary is all
// given back at once, and the rest with the memory; and the memory is all
// there to write, whatever its size.
TEST(ScratchMemory, StartsOnAHugePageWhenItCanHoldOneAndMapsNoMoreThanItsOwn) {
  constexpr std::uintptr_t huge = 2 << 20;
  const auto page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
  for (const std::size_t size : {std::size_t{1}, std::size_t{4095}, std::size_t{4096},
                                 std::size_t{2 << 20} - 1, std::size_t{2 << 20},
                                 std::size_t{4 << 20} - 1, std::size_t{4 << 20},
                                 std::size_t{8700000}, std::size_t{5 * (2 << 20) + 3}}) {
    SCOPED_TRACE(size);
    const std::uint64_t before = mapped_bytes();
    {
      const scratch_memory memory(size);
      ASSERT_NE(memory.data(), nullptr);
      std::memset(memory.data(), 0xA5, size);
      if (size >= huge) {
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(memory.data()) % huge, 0u);
      }
      EXPECT_EQ(mapped_bytes() - before, (size + page - 1) / page * page);
    }
    EXPECT_EQ(mapped_bytes(), before);
  }
}

// Under an address-space limit that leaves room for the memory but not for
// the boundary's search, the memory still comes, without the boundary.
TEST(ScratchMemory, ComesUnalignedWhereTheLimitLeavesNoRoomToAlign) {
  constexpr std::size_t size = std::size_t{8} << 20;
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_AS, &old), 0);
  rlimit tight = old;
  tight.rlim_cur = mapped_bytes() + size + (std::size_t{1} << 20);
  if (old.rlim_cur != RLIM_INFINITY && old.rlim_cur < tight.rlim_cur)
    GTEST_SKIP() << "the limit is tighter already";
  ASSERT_EQ(setrlimit(RLIMIT_AS, &tight), 0);
  bool made;
  {
    const scratch_memory memory(size);
    made = memory.data() != nullptr;
    if (made) std::memset(memory.data(), 0x5A, size);
  }
  ASSERT_EQ(setrlimit(RLIMIT_AS, &old), 0);
  EXPECT_TRUE(made);
}
