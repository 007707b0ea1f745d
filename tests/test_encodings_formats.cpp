// BMP, JPEG, JPEG 2000 and PNG pages through the real tovri_batch, each
// against the result of the grey that docs/batch.md's rule gives it: the same pixels
// for lossless kinds, within 1 % of them for JPEG. The files are written
// here, byte by byte where FreeImage cannot make them (BMP headers beyond the
// 40-byte one, run-length BMPs, 32-bit BMPs without alpha, PNG chunks), and
// JPEG 2000 of any precision through libopenjp2. Then pages whose decoder
// reports damage.
#include "bmp.h"
#include "cli_fixture.h"
#include "convert.h"
#include "fixtures.h"
#include "load.h"

#include <gtest/gtest.h>
#include <openjpeg.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using cli::png_chunk;
using cli::put32_big;

// --- the rule, plainly ------------------------------------------------------

int luma_of(int r, int g, int b) { return (299 * r + 587 * g + 114 * b + 500) / 1000; }
int over_white(int y, int a) { return (y * a + 255 * (255 - a) + 127) / 255; }
int to_eight(int v, int bits) {
  const int most = (1 << bits) - 1;
  return (v * 255 + most / 2) / most;
}

// A page of `width` x `height` in FreeImage's order (scan line 0 at the
// bottom), as one colour and alpha a pixel; its documented grey beside it.
struct colour_page {
  int width, height;
  std::vector<RGBQUAD> pixels;  // rgbReserved: alpha
  std::vector<std::uint8_t> grey;
  RGBQUAD at(int s, int x) const { return pixels[static_cast<std::size_t>(s) * width + x]; }
};

// Colours whose luma runs over a busy grey page, alpha opaque or not.
colour_page page_of_colours(int width, int height, std::uint64_t seed, bool translucent) {
  image base = test_page(width, height, seed);
  random_source random{seed + 100};
  colour_page page{width, height, {}, {}};
  for (int s = 0; s < height; ++s)
    for (int x = 0; x < width; ++x) {
      const int v = gray_at(base.get(), s, x);
      RGBQUAD c{static_cast<BYTE>(std::min(255, v + random.uniform(0, 40))), static_cast<BYTE>(v),
                static_cast<BYTE>(std::max(0, v - random.uniform(0, 40))),
                static_cast<BYTE>(translucent ? random.uniform(0, 255) : 255)};
      page.pixels.push_back(c);  // rgbBlue, rgbGreen, rgbRed, rgbReserved
    }
  return page;
}

std::vector<std::uint8_t> grey_by_luma(const colour_page& page, int bits_r = 8, int bits_g = 8,
                                       int bits_b = 8) {
  std::vector<std::uint8_t> grey;
  for (const RGBQUAD& c : page.pixels) {
    const int r = to_eight(c.rgbRed >> (8 - bits_r), bits_r);
    const int g = to_eight(c.rgbGreen >> (8 - bits_g), bits_g);
    const int b = to_eight(c.rgbBlue >> (8 - bits_b), bits_b);
    grey.push_back(static_cast<std::uint8_t>(over_white(luma_of(r, g, b), c.rgbReserved)));
  }
  return grey;
}

// --- writers ----------------------------------------------------------------

// `png` with a chunk put right after its header chunk.
std::string with_chunk(const std::string& png, const std::string& type, const std::string& data) {
  return png.substr(0, 33) + png_chunk(type, data) + png.substr(33);  // signature 8, IHDR 25
}

// A BMP: file header, an info header of `header_size` bytes (40, or 108 / 124
// holding `masks`), the palette and `data`, the rows bottom-up unless
// `top_down`.
struct bmp_shape {
  unsigned header_size = 40;
  unsigned bits = 24;
  unsigned compression = 0;  // BI_RGB
  std::uint32_t masks[4] = {0, 0, 0, 0};
  bool top_down = false;
};

std::string bmp_file(const bmp_shape& shape, int width, int height, const std::string& palette,
                     const std::string& data) {
  std::string info;
  cli::put32(info, shape.header_size);
  cli::put32(info, static_cast<std::uint32_t>(width));
  cli::put32(info, static_cast<std::uint32_t>(shape.top_down ? -height : height));
  cli::put16(info, 1);
  cli::put16(info, shape.bits);
  cli::put32(info, shape.compression);
  cli::put32(info, static_cast<std::uint32_t>(data.size()));
  cli::put32(info, 2835);  // 72 dpi, as FreeImage writes
  cli::put32(info, 2835);
  cli::put32(info, static_cast<std::uint32_t>(palette.size() / 4));
  cli::put32(info, 0);
  if (shape.header_size >= 108) {
    for (std::uint32_t mask : shape.masks) cli::put32(info, mask);
    cli::put32(info, 0x73524742);  // 'sRGB'
    info.append(36 + 12, '\0');    // end points, gamma
  }
  if (shape.header_size >= 124) info.append(16, '\0');  // intent, profile, reserved
  std::string file = "BM";
  const std::uint32_t offset = static_cast<std::uint32_t>(14 + info.size() + palette.size());
  cli::put32(file, static_cast<std::uint32_t>(offset + data.size()));
  cli::put32(file, 0);
  cli::put32(file, offset);
  return file + info + palette + data;
}

// Rows of a colour page in BMP order, as `bytes_of` packs a pixel.
std::string bmp_rows(const colour_page& page, bool top_down,
                     const std::function<void(std::string&, RGBQUAD)>& bytes_of) {
  std::string data;
  for (int i = 0; i < page.height; ++i) {
    const int s = top_down ? page.height - 1 - i : i;
    const std::size_t start = data.size();
    for (int x = 0; x < page.width; ++x) bytes_of(data, page.at(s, x));
    while ((data.size() - start) % 4) data += '\0';
  }
  return data;
}

// An 8-bit grey page run-length coded as ImageMagick writes it: runs of up
// to 255, literal runs of 3 or more, an end of line after every row (the
// last too), then the end of the bitmap.
std::string rle8_rows(FIBITMAP* grey) {
  const int width = FreeImage_GetWidth(grey), height = FreeImage_GetHeight(grey);
  std::string data;
  for (int s = 0; s < height; ++s) {
    const BYTE* line = FreeImage_GetScanLine(grey, s);
    for (int x = 0; x < width;) {
      int run = 1;
      while (x + run < width && run < 255 && line[x + run] == line[x]) ++run;
      if (run >= 2 || width - x < 3) {
        data += static_cast<char>(run);
        data += static_cast<char>(line[x]);
        x += run;
        continue;
      }
      int literal = 3;
      while (x + literal < width && literal < 255 &&
             !(x + literal + 1 < width && line[x + literal] == line[x + literal + 1]))
        ++literal;
      data += '\0';
      data += static_cast<char>(literal);
      data.append(reinterpret_cast<const char*>(line + x), static_cast<std::size_t>(literal));
      if (literal % 2) data += '\0';
      x += literal;
    }
    data += std::string("\0\0", 2);
  }
  return data + std::string("\0\1", 2);
}

// A 4-bit page run-length coded: runs of one index, an end of line after
// every row, then the end of the bitmap.
std::string rle4_rows(FIBITMAP* page) {
  const int width = FreeImage_GetWidth(page), height = FreeImage_GetHeight(page);
  std::string data;
  for (int s = 0; s < height; ++s) {
    for (int x = 0; x < width;) {
      BYTE v = 0, next = 0;
      FreeImage_GetPixelIndex(page, x, s, &v);
      int run = 1;
      while (x + run < width && run < 255 && FreeImage_GetPixelIndex(page, x + run, s, &next) &&
             next == v)
        ++run;
      data += static_cast<char>(run);
      data += static_cast<char>(v << 4 | v);
      x += run;
    }
    data += std::string("\0\0", 2);
  }
  return data + std::string("\0\1", 2);
}

std::string grey_palette() {
  std::string palette;
  for (int i = 0; i < 256; ++i) palette += std::string(3, static_cast<char>(i)) + '\0';
  return palette;
}

// A JPEG 2000 file (J2K codestream or JP2) of `components` planes of
// `precision` bits, lossless; `sample(c, s, x)` gives each value.
void write_jpeg2000(const fs::path& path, OPJ_CODEC_FORMAT format, int width, int height,
                    int components, int precision,
                    const std::function<int(int c, int s, int x)>& sample) {
  std::vector<opj_image_cmptparm_t> parts(static_cast<std::size_t>(components));
  for (opj_image_cmptparm_t& part : parts) {
    part = {};
    part.dx = part.dy = 1;
    part.w = static_cast<OPJ_UINT32>(width);
    part.h = static_cast<OPJ_UINT32>(height);
    part.prec = static_cast<OPJ_UINT32>(precision);
  }
  opj_image_t* picture = opj_image_create(static_cast<OPJ_UINT32>(components), parts.data(),
                                          components == 1 ? OPJ_CLRSPC_GRAY : OPJ_CLRSPC_SRGB);
  ASSERT_NE(picture, nullptr);
  picture->x1 = static_cast<OPJ_UINT32>(width);
  picture->y1 = static_cast<OPJ_UINT32>(height);
  for (int c = 0; c < components; ++c)
    for (int y = 0; y < height; ++y)  // the first row is the top: FreeImage's last scan line
      for (int x = 0; x < width; ++x)
        picture->comps[c].data[y * width + x] = sample(c, height - 1 - y, x);
  opj_cparameters_t parameters;
  opj_set_default_encoder_parameters(&parameters);
  parameters.tcp_numlayers = 1;
  parameters.tcp_rates[0] = 0;  // lossless
  parameters.cp_disto_alloc = 1;
  opj_codec_t* codec = opj_create_compress(format);
  opj_stream_t* stream = opj_stream_create_default_file_stream(path.c_str(), OPJ_FALSE);
  const bool written = opj_setup_encoder(codec, &parameters, picture) &&
                       opj_start_compress(codec, picture, stream) && opj_encode(codec, stream) &&
                       opj_end_compress(codec, stream);
  opj_stream_destroy(stream);
  opj_destroy_codec(codec);
  opj_image_destroy(picture);
  ASSERT_TRUE(written) << path;
}

// A `bits`-bit value whose documented 8-bit value is v.
int deep(int v, int bits, random_source& random) {
  const int most = (1 << bits) - 1;
  std::vector<int> all;
  for (int w = v * most / 255 - 2; w <= v * most / 255 + 20; ++w)
    if (w >= 0 && w <= most && to_eight(w, bits) == v) all.push_back(w);
  return all.empty() ? -1 : all[static_cast<std::size_t>(random.uniform(0, all.size() - 1))];
}

// Pixels where two 1-bit results differ; -1 when either is missing or their sizes differ.
long differences(const fs::path& a, const fs::path& b) {
  image x(FreeImage_Load(FIF_TIFF, a.c_str(), 0)), y(FreeImage_Load(FIF_TIFF, b.c_str(), 0));
  if (!x || !y || FreeImage_GetWidth(x.get()) != FreeImage_GetWidth(y.get()) ||
      FreeImage_GetHeight(x.get()) != FreeImage_GetHeight(y.get()))
    return -1;
  const std::vector<bool> p = mask_values(x.get()), q = mask_values(y.get());
  long count = 0;
  for (std::size_t i = 0; i < p.size(); ++i) count += p[i] != q[i];
  return count;
}

// --- the readers, against plain references on random pages -----------------

image own_bmp(const std::string& bytes, int flags = 0) {
  FIMEMORY* memory = FreeImage_OpenMemory(reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data())),
                                          static_cast<DWORD>(bytes.size()));
  FreeImageIO io = fimemory_io();
  image read(read_bmp(&io, memory, flags));
  FreeImage_CloseMemory(memory);
  return read;
}

// Every BMP that FreeImage writes and reads (40-byte headers: palettes of 1,
// 4 and 8 bits, 555, 565 and 24 bits) reads the same through the tools'
// reader, pixel for pixel, palette and resolution too, and its header alone
// tells the same kind.
TEST(BmpReader, ReadsWhatFreeImageReadsTheSameOnRandomPages) {
  random_source random{31};
  for (int round = 0; round < 40; ++round) {
    const int bits[] = {1, 4, 8, 16, 16, 24};
    const int b = bits[round % 6];
    const int w = random.uniform(1, 70), h = random.uniform(1, 30);
    const bool six = round % 6 == 4;
    image page(FreeImage_Allocate(w, h, b, six ? FI16_565_RED_MASK : FI16_555_RED_MASK,
                                  six ? FI16_565_GREEN_MASK : FI16_555_GREEN_MASK,
                                  six ? FI16_565_BLUE_MASK : FI16_555_BLUE_MASK));
    for (int s = 0; s < h; ++s) {
      BYTE* line = FreeImage_GetScanLine(page.get(), s);
      for (unsigned i = 0; i < FreeImage_GetLine(page.get()); ++i)
        line[i] = static_cast<BYTE>(random.uniform(0, 255));
    }
    if (b <= 8)
      for (int i = 0; i < (1 << b); ++i)
        FreeImage_GetPalette(page.get())[i] = {static_cast<BYTE>(random.uniform(0, 255)),
                                               static_cast<BYTE>(random.uniform(0, 255)),
                                               static_cast<BYTE>(random.uniform(0, 255)), 0};
    FreeImage_SetDotsPerMeterX(page.get(), static_cast<unsigned>(random.uniform(0, 20000)));
    FreeImage_SetDotsPerMeterY(page.get(), static_cast<unsigned>(random.uniform(0, 20000)));
    const std::string bytes = file_bytes_of(page.get(), FIF_BMP);
    FIMEMORY* memory = FreeImage_OpenMemory(
        reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data())), static_cast<DWORD>(bytes.size()));
    image theirs(FreeImage_LoadFromMemory(FIF_BMP, memory, 0));
    FreeImage_CloseMemory(memory);
    image ours = own_bmp(bytes), header = own_bmp(bytes, FIF_LOAD_NOPIXELS);
    SCOPED_TRACE(std::to_string(b) + " bits, " + std::to_string(w) + " x " + std::to_string(h));
    ASSERT_TRUE(theirs && ours && header);
    for (FIBITMAP* got : {ours.get(), header.get()}) {
      EXPECT_EQ(FreeImage_GetBPP(got), FreeImage_GetBPP(theirs.get()));
      EXPECT_EQ(FreeImage_GetWidth(got), FreeImage_GetWidth(theirs.get()));
      EXPECT_EQ(FreeImage_GetHeight(got), FreeImage_GetHeight(theirs.get()));
      EXPECT_EQ(FreeImage_GetGreenMask(got), FreeImage_GetGreenMask(theirs.get()));
      EXPECT_EQ(FreeImage_GetDotsPerMeterX(got), FreeImage_GetDotsPerMeterX(theirs.get()));
      EXPECT_EQ(FreeImage_GetDotsPerMeterY(got), FreeImage_GetDotsPerMeterY(theirs.get()));
      if (b <= 8) {
        EXPECT_EQ(std::memcmp(FreeImage_GetPalette(got), FreeImage_GetPalette(theirs.get()),
                              sizeof(RGBQUAD) << b),
                  0);
      }
    }
    EXPECT_FALSE(FreeImage_HasPixels(header.get()));
    for (int s = 0; s < h; ++s)
      EXPECT_EQ(std::memcmp(FreeImage_GetScanLine(ours.get(), s),
                            FreeImage_GetScanLine(theirs.get(), s), FreeImage_GetLine(ours.get())),
                0)
          << "scan line " << s;
  }
}

// The 16-bit kinds of p bits, 9 to 16, against the rule written plainly, on
// random samples (some above full scale, which are white).
TEST(DeepSamples, EachPrecisionMatchesThePlainRuleOnRandomSamples) {
  random_source random{17};
  for (unsigned bits = 9; bits <= 16; ++bits) {
    const int most = (1 << bits) - 1;
    const auto sample = [&] {
      return static_cast<WORD>(random.uniform(0, 20) == 0 ? random.uniform(0, 65535)
                                                          : random.uniform(0, most));
    };
    const auto eight = [&](int v) { return v >= most ? 255 : to_eight(v, static_cast<int>(bits)); };
    const int w = 37, h = 70;
    for (const grey_conversion kind :
         {grey_conversion::grey16, grey_conversion::rgb48, grey_conversion::rgba64}) {
      const FREE_IMAGE_TYPE type = kind == grey_conversion::grey16  ? FIT_UINT16
                                   : kind == grey_conversion::rgb48 ? FIT_RGB16
                                                                    : FIT_RGBA16;
      image page(FreeImage_AllocateT(type, w, h));
      std::vector<std::uint8_t> expected;
      for (int s = 0; s < h; ++s) {
        BYTE* line = FreeImage_GetScanLine(page.get(), s);
        for (int x = 0; x < w; ++x) {
          if (kind == grey_conversion::grey16) {
            const WORD v = sample();
            reinterpret_cast<WORD*>(line)[x] = v;
            expected.push_back(static_cast<std::uint8_t>(eight(v)));
          } else {
            const WORD r = sample(), g = sample(), b = sample(), a = sample();
            const int y = luma_of(eight(r), eight(g), eight(b));
            if (kind == grey_conversion::rgb48)
              reinterpret_cast<FIRGB16*>(line)[x] = {r, g, b};
            else
              reinterpret_cast<FIRGBA16*>(line)[x] = {r, g, b, a};
            expected.push_back(static_cast<std::uint8_t>(
                kind == grey_conversion::rgb48 ? y : over_white(y, eight(a))));
          }
        }
      }
      const image_ptr grey = convert_to_grey(page.get(), kind, 3, bits);
      ASSERT_TRUE(grey);
      EXPECT_EQ(gray_values(grey.get()), expected) << conversion_name(kind) << ", " << bits;
    }
  }
}

// Samples of 1 to 7 bits in 8-, 24- and 32-bit pages, widened in place,
// against the rule written plainly on random samples.
TEST(ShallowSamples, EachPrecisionWidensAsThePlainRuleOnRandomSamples) {
  random_source random{23};
  for (int bits = 1; bits <= 7; ++bits)
    for (const int bpp : {8, 24, 32}) {
      image page(FreeImage_Allocate(29, 11, bpp));
      std::vector<int> expected;
      for (int s = 0; s < 11; ++s) {
        BYTE* line = FreeImage_GetScanLine(page.get(), s);
        for (unsigned i = 0; i < FreeImage_GetLine(page.get()); ++i) {
          const int v = random.uniform(0, 30) == 0 ? random.uniform(0, 255)
                                                   : random.uniform(0, (1 << bits) - 1);
          line[i] = static_cast<BYTE>(v);
          expected.push_back(v >= (1 << bits) - 1 ? 255 : to_eight(v, bits));
        }
      }
      widen_to_8_bits(page.get(), static_cast<unsigned>(bits));
      std::vector<int> got;
      for (int s = 0; s < 11; ++s)
        for (unsigned i = 0; i < FreeImage_GetLine(page.get()); ++i)
          got.push_back(FreeImage_GetScanLine(page.get(), s)[i]);
      EXPECT_EQ(got, expected) << bits << " bits in " << bpp;
    }
}

class Encodings : public testing::Test {
 protected:
  const temporary_folder folder_{"tovri_encodings_test"};
  void SetUp() override {
    root_ = folder_.path();
    fs::create_directories(root_ / "in");
  }

  cli::run_result run(const std::vector<std::string>& args) {
    return cli::run_process(TOVRI_BATCH_PATH, args, root_, root_ / "stdout", root_ / "stderr");
  }
  void put(const std::string& name, const std::string& bytes) {
    cli::write_file(root_ / "in" / name, bytes);
  }
  // The grey the rule gives `name`'s page, for comparison.
  void expect_grey(const std::string& name, int width, int height,
                   const std::vector<std::uint8_t>& grey) {
    image page = make_gray(width, height, grey);
    put(name + ".grey.png", file_bytes_of(page.get(), FIF_PNG));
    expected_.push_back(name);
  }
  std::string record_of(const std::string& log, const std::string& input) {
    const std::size_t at = log.find("{\"input\":\"in/" + input + "\"");
    return at == std::string::npos ? std::string() : log.substr(at, log.find('\n', at) - at);
  }

  fs::path root_;
  std::vector<std::string> expected_;  // stems whose result must be their grey's
};

TEST_F(Encodings, EveryEncodingGivesTheResultOfItsDocumentedGrey) {
  constexpr int w = 83, h = 57;
  random_source random{5};
  const colour_page opaque = page_of_colours(w, h, 1, false);
  const colour_page translucent = page_of_colours(w, h, 2, true);
  image grey = test_page(w, h, 3);

  // BMP: the 4th byte of a 32-bit BI_RGB pixel is not alpha (most writers leave it 0).
  put("bmp-rgb32.bmp", bmp_file({40, 32, 0, {}, false}, w, h, "",
                                bmp_rows(opaque, false, [](std::string& out, RGBQUAD c) {
                                  out +=
                                      {static_cast<char>(c.rgbBlue), static_cast<char>(c.rgbGreen),
                                       static_cast<char>(c.rgbRed), '\0'};
                                })));
  expect_grey("bmp-rgb32", w, h, grey_by_luma(opaque));
  // What ImageMagick writes: V5 headers for RGB565 and alpha, V4 for plain RGB.
  put("bmp-v5-rgb565.bmp",
      bmp_file({124, 16, 3, {0xF800, 0x07E0, 0x001F, 0}, false}, w, h, "",
               bmp_rows(opaque, false, [](std::string& out, RGBQUAD c) {
                 cli::put16(out, (c.rgbRed >> 3) << 11 | (c.rgbGreen >> 2) << 5 | c.rgbBlue >> 3);
               })));
  expect_grey("bmp-v5-rgb565", w, h, grey_by_luma(opaque, 5, 6, 5));
  const auto bgra = [](std::string& out, RGBQUAD c) {
    out += {static_cast<char>(c.rgbBlue), static_cast<char>(c.rgbGreen),
            static_cast<char>(c.rgbRed), static_cast<char>(c.rgbReserved)};
  };
  put("bmp-v5-argb32.bmp", bmp_file({124, 32, 3, {0xFF0000, 0xFF00, 0xFF, 0xFF000000}, false}, w, h,
                                    "", bmp_rows(translucent, false, bgra)));
  expect_grey("bmp-v5-argb32", w, h, grey_by_luma(translucent));
  put("bmp-v4-rgb24-top-down.bmp", bmp_file({108, 24, 0, {}, true}, w, h, "",
                                            bmp_rows(opaque, true, [](std::string& out, RGBQUAD c) {
                                              out += {static_cast<char>(c.rgbBlue),
                                                      static_cast<char>(c.rgbGreen),
                                                      static_cast<char>(c.rgbRed)};
                                            })));
  expect_grey("bmp-v4-rgb24-top-down", w, h, grey_by_luma(opaque));
  put("bmp-rle8.bmp", bmp_file({40, 8, 1, {}, false}, w, h, grey_palette(), rle8_rows(grey.get())));
  expect_grey("bmp-rle8", w, h, gray_values(grey.get()));
  // 16 levels, as 4 bits run-length coded; two, as 1 bit with white first.
  std::vector<std::uint8_t> sixteen = gray_values(grey.get()), two = sixteen;
  for (std::uint8_t& v : sixteen) v = static_cast<std::uint8_t>(v / 17 * 17);
  for (std::uint8_t& v : two) v = v < 128 ? 0 : 255;
  image levels(FreeImage_Allocate(w, h, 4)), bits(FreeImage_Allocate(w, h, 1));
  for (int s = 0; s < h; ++s)
    for (int x = 0; x < w; ++x) {
      BYTE i = static_cast<BYTE>(sixteen[static_cast<std::size_t>(s) * w + x] / 17);
      FreeImage_SetPixelIndex(levels.get(), x, s, &i);
      i = two[static_cast<std::size_t>(s) * w + x] == 0;
      FreeImage_SetPixelIndex(bits.get(), x, s, &i);
    }
  std::string ramp16, white_black;
  for (int i = 0; i < 16; ++i) ramp16 += std::string(3, static_cast<char>(i * 17)) + '\0';
  white_black = std::string("\xFF\xFF\xFF\0\0\0\0\0", 8);
  put("bmp-rle4.bmp", bmp_file({40, 4, 2, {}, false}, w, h, ramp16, rle4_rows(levels.get())));
  expect_grey("bmp-rle4", w, h, sixteen);
  {
    std::string data;
    for (int s = 0; s < h; ++s) {
      const BYTE* line = FreeImage_GetScanLine(bits.get(), s);
      data.append(reinterpret_cast<const char*>(line), (w + 7) / 8);
      while (data.size() % 4) data += '\0';
    }
    put("bmp-1bit-white-first.bmp", bmp_file({40, 1, 0, {}, false}, w, h, white_black, data));
    expect_grey("bmp-1bit-white-first", w, h, two);
  }
  // OS/2 1.x: a 12-byte header and a palette of 3-byte entries.
  {
    std::string file = file_bytes_of(grey.get(), FIF_BMP), os2 = "BM";
    std::string header;
    cli::put32(header, 12);
    cli::put16(header, w);
    cli::put16(header, h);
    cli::put16(header, 1);
    cli::put16(header, 8);
    std::string palette;
    for (int i = 0; i < 256; ++i) palette += std::string(3, static_cast<char>(i));
    const std::string pixels =
        file.substr(file.size() - static_cast<std::size_t>((w + 3) / 4 * 4 * h));
    cli::put32(os2,
               static_cast<std::uint32_t>(14 + header.size() + palette.size() + pixels.size()));
    cli::put32(os2, 0);
    cli::put32(os2, static_cast<std::uint32_t>(14 + header.size() + palette.size()));
    put("bmp-os2.bmp", os2 + header + palette + pixels);
    expect_grey("bmp-os2", w, h, gray_values(grey.get()));
  }
  // Bit fields of 4 bits with alpha after a 40-byte header, and of 10 bits.
  {
    std::string data = bmp_rows(translucent, false, [](std::string& out, RGBQUAD c) {
      cli::put16(out, (c.rgbReserved >> 4) << 12 | (c.rgbRed >> 4) << 8 | (c.rgbGreen >> 4) << 4 |
                          c.rgbBlue >> 4);
    });
    std::string masks;
    for (std::uint32_t m : {0x0F00u, 0x00F0u, 0x000Fu, 0xF000u}) cli::put32(masks, m);
    std::string file = bmp_file({40, 16, 6, {}, false}, w, h, masks, data);
    file.replace(14 + 32, 4, std::string(4, '\0'));  // the masks are no palette
    put("bmp-argb4444.bmp", file);
    std::vector<std::uint8_t> expected;
    for (const RGBQUAD& c : translucent.pixels)
      expected.push_back(static_cast<std::uint8_t>(
          over_white(luma_of(to_eight(c.rgbRed >> 4, 4), to_eight(c.rgbGreen >> 4, 4),
                             to_eight(c.rgbBlue >> 4, 4)),
                     to_eight(c.rgbReserved >> 4, 4))));
    expect_grey("bmp-argb4444", w, h, expected);
    put("bmp-v4-rgb101010.bmp",
        bmp_file({108, 32, 3, {0x3FF00000, 0x000FFC00, 0x000003FF, 0}, false}, w, h, "",
                 bmp_rows(opaque, false, [](std::string& out, RGBQUAD c) {
                   cli::put32(out, std::uint32_t{c.rgbRed} << 22 | std::uint32_t{c.rgbGreen} << 12 |
                                       std::uint32_t{c.rgbBlue} << 2);
                 })));
    std::vector<std::uint8_t> ten;
    for (const RGBQUAD& c : opaque.pixels)
      ten.push_back(static_cast<std::uint8_t>(luma_of(
          to_eight(c.rgbRed * 4, 10), to_eight(c.rgbGreen * 4, 10), to_eight(c.rgbBlue * 4, 10))));
    expect_grey("bmp-v4-rgb101010", w, h, ten);
  }
  // FreeImage's own BMP writer, 8, 16 (565) and 24 bits.
  image rgb565(FreeImage_ConvertTo16Bits565(grey.get()));
  put("bmp-freeimage-565.bmp", file_bytes_of(rgb565.get(), FIF_BMP));
  {
    std::vector<std::uint8_t> expected;
    for (std::uint8_t v : gray_values(grey.get()))
      expected.push_back(static_cast<std::uint8_t>(
          luma_of(to_eight(v >> 3, 5), to_eight(v >> 2, 6), to_eight(v >> 3, 5))));
    expect_grey("bmp-freeimage-565", w, h, expected);
  }
  put("bmp-freeimage-8.bmp", file_bytes_of(grey.get(), FIF_BMP));
  expect_grey("bmp-freeimage-8", w, h, gray_values(grey.get()));
  image colour(FreeImage_ConvertTo24Bits(grey.get()));
  put("bmp-freeimage-24.bmp", file_bytes_of(colour.get(), FIF_BMP));
  expect_grey("bmp-freeimage-24", w, h, gray_values(grey.get()));

  // JPEG 2000 of 9 to 15 bits is scaled by its own precision, not as 16-bit.
  const std::vector<std::uint8_t> values = gray_values(grey.get());
  for (const int bits : {9, 12, 15}) {
    std::vector<int> samples;
    for (std::uint8_t v : values) samples.push_back(deep(v, bits, random));
    const std::string stem = "j2k-grey" + std::to_string(bits);
    write_jpeg2000(root_ / "in" / (stem + ".j2k"), OPJ_CODEC_J2K, w, h, 1, bits,
                   [&](int, int s, int x) { return samples[static_cast<std::size_t>(s) * w + x]; });
    expect_grey(stem, w, h, values);
  }
  // And one of 1 to 7 bits by its own, not as 8-bit.
  for (const int bits : {1, 4, 7}) {
    std::vector<int> samples;
    std::vector<std::uint8_t> expected;
    for (std::uint8_t v : values) {
      samples.push_back(v >> (8 - bits));
      expected.push_back(static_cast<std::uint8_t>(to_eight(v >> (8 - bits), bits)));
    }
    const std::string stem = "jp2-grey" + std::to_string(bits);
    write_jpeg2000(root_ / "in" / (stem + ".jp2"), OPJ_CODEC_JP2, w, h, 1, bits,
                   [&](int, int s, int x) { return samples[static_cast<std::size_t>(s) * w + x]; });
    expect_grey(stem, w, h, expected);
  }
  write_jpeg2000(root_ / "in/j2k-rgb5.j2k", OPJ_CODEC_J2K, w, h, 3, 5, [&](int c, int s, int x) {
    const RGBQUAD p = opaque.at(s, x);
    return (c == 0 ? p.rgbRed : c == 1 ? p.rgbGreen : p.rgbBlue) >> 3;
  });
  expect_grey("j2k-rgb5", w, h, grey_by_luma(opaque, 5, 5, 5));
  write_jpeg2000(root_ / "in/jp2-rgb10.jp2", OPJ_CODEC_JP2, w, h, 3, 10, [&](int c, int s, int x) {
    const RGBQUAD p = opaque.at(s, x);
    return (c == 0 ? p.rgbRed : c == 1 ? p.rgbGreen : p.rgbBlue) * 4;  // 10 bits, 8 of them set
  });
  std::vector<std::uint8_t> rgb10;
  for (const RGBQUAD& c : opaque.pixels)
    rgb10.push_back(static_cast<std::uint8_t>(luma_of(
        to_eight(c.rgbRed * 4, 10), to_eight(c.rgbGreen * 4, 10), to_eight(c.rgbBlue * 4, 10))));
  expect_grey("jp2-rgb10", w, h, rgb10);

  // PNG: the values as stored, whatever gamma a gAMA chunk claims.
  const std::string gamma_one = [] {
    std::string g;
    put32_big(g, 100000);
    return g;
  }();
  image noisy = noisy_page(w, h, 4);  // where a curve on the values moves the result
  image noisy_colour(FreeImage_ConvertTo24Bits(noisy.get()));
  put("png-grey-gamma1.png", with_chunk(file_bytes_of(noisy.get(), FIF_PNG), "gAMA", gamma_one));
  expect_grey("png-grey-gamma1", w, h, gray_values(noisy.get()));
  put("png-rgb-gamma1.png",
      with_chunk(file_bytes_of(noisy_colour.get(), FIF_PNG), "gAMA", gamma_one));
  expect_grey("png-rgb-gamma1", w, h, gray_values(noisy.get()));

  const cli::run_result r = run({"--region-size", "15", "--log", "log.jsonl", "out", "in"});
  EXPECT_EQ(r.status, 0) << r.err;
  for (const std::string& stem : expected_)
    EXPECT_EQ(differences(root_ / "out" / (stem + ".tif"), root_ / "out" / (stem + ".grey.tif")), 0)
        << stem;
  const std::string log = cli::read_file(root_ / "log.jsonl");
  const std::pair<const char*, const char*> named[] = {
      {"bmp-rgb32.bmp", "\"rgb24-luma\""},
      {"bmp-v5-rgb565.bmp", "\"rgb16-luma\""},
      {"bmp-v5-argb32.bmp", "\"rgba32-luma-over-white\""},
      {"bmp-rle8.bmp", "null"},
      {"j2k-grey12.j2k", "\"grey16-to-8\""},
      {"png-grey-gamma1.png", "null"}};
  for (const auto& [input, conversion] : named)
    EXPECT_NE(record_of(log, input).find(std::string("\"conversion\":") + conversion),
              std::string::npos)
        << record_of(log, input);
}

// JPEG is lossy: its result is within 1 % of the pixels of the page it was made from.
TEST_F(Encodings, JpegPagesComeCloseToTheirSource) {
  image grey = test_page(160, 120, 8);
  put("grey.png", file_bytes_of(grey.get(), FIF_PNG));
  put("grey-q95.jpg", file_bytes_of(grey.get(), FIF_JPEG, 95));
  image colour(FreeImage_ConvertTo24Bits(grey.get()));
  put("rgb-q95.jpg", file_bytes_of(colour.get(), FIF_JPEG, 95));
  const cli::run_result r = run({"--region-size", "15", "out", "in"});
  ASSERT_EQ(r.status, 0) << r.err;
  for (const char* stem : {"grey-q95", "rgb-q95"}) {
    const long changed =
        differences(root_ / "out" / (stem + std::string(".tif")), root_ / "out/grey.tif");
    EXPECT_GE(changed, 0) << stem;
    EXPECT_LE(changed, 160 * 120 / 100) << stem;
  }
}

// A JPEG cut short decodes with its lower part grey and libjpeg's warning:
// a failed page on its data, unless damaged pages are accepted; then it is
// binarized and flagged, on its line and in its record.
TEST_F(Encodings, JpegCutShortIsADamagedPage) {
  image grey = test_page(300, 200, 9);
  const std::string jpeg = file_bytes_of(grey.get(), FIF_JPEG, 90);
  for (const int percent : {33, 50, 70})
    put("cut" + std::to_string(percent) + ".jpg", jpeg.substr(0, jpeg.size() * percent / 100));
  put("whole.jpg", jpeg);
  cli::run_result r = run({"--log", "log.jsonl", "out", "in"});
  EXPECT_EQ(r.status, 1) << r.err;
  for (const char* name : {"cut33", "cut50", "cut70"}) {
    EXPECT_NE(r.err.find("tovri_batch: \"in/" + std::string(name) +
                         ".jpg\": damaged file: JPEG: Premature end of JPEG file\n"),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(fs::exists(root_ / "out" / (name + std::string(".tif"))));
    const std::string record =
        record_of(cli::read_file(root_ / "log.jsonl"), name + std::string(".jpg"));
    EXPECT_NE(record.find("\"status\":\"failed\""), std::string::npos) << record;
    EXPECT_NE(record.find("\"error_class\":\"data\""), std::string::npos) << record;
  }
  EXPECT_NE(r.err.find("1 page done, 3 failed"), std::string::npos) << r.err;
  EXPECT_TRUE(fs::exists(root_ / "out/whole.tif"));

  r = run({"--accept-damaged", "--overwrite", "--log", "accepted.jsonl", "out", "in"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("4 pages done, 0 failed"), std::string::npos) << r.err;
  const std::string log = cli::read_file(root_ / "accepted.jsonl");
  for (const char* name : {"cut33", "cut50", "cut70"}) {
    EXPECT_TRUE(fs::exists(root_ / "out" / (name + std::string(".tif"))));
    EXPECT_NE(r.err.find("\"in/" + std::string(name) +
                         ".jpg\": warning: damaged file: JPEG: Premature end of JPEG file"),
              std::string::npos)
        << r.err;
    const std::string record = record_of(log, name + std::string(".jpg"));
    EXPECT_NE(record.find("\"status\":\"ok\""), std::string::npos) << record;
    EXPECT_NE(record.find("\"warning\":\"damaged file: JPEG: Premature end of JPEG file\""),
              std::string::npos)
        << record;
  }
  EXPECT_EQ(record_of(log, "whole.jpg").find("warning"), std::string::npos);
}

// FreeImage's note that it reads only the first of a JPEG 2000 page's
// components (grey with alpha) says nothing of damage: the page is taken.
TEST_F(Encodings, AJpeg2000PageOfTwoComponentsIsNotDamaged) {
  image grey = test_page(50, 40, 6);
  write_jpeg2000(root_ / "in/grey-alpha.jp2", OPJ_CODEC_JP2, 50, 40, 2, 8,
                 [&](int c, int s, int x) { return c == 0 ? gray_at(grey.get(), s, x) : 255; });
  const cli::run_result r = run({"--region-size", "15", "out", "in"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find("warning"), std::string::npos) << r.err;
  EXPECT_TRUE(fs::exists(root_ / "out/grey-alpha.tif"));
}

// A BMP cut short is damaged, as a JPEG is; one of a kind the reader does not
// take is refused, naming the kind.
TEST_F(Encodings, BmpCutShortOrOfAnUnknownKindFailsSayingWhy) {
  image grey = test_page(64, 40, 4);
  image colour(FreeImage_ConvertTo24Bits(grey.get()));
  const std::string rgb = file_bytes_of(colour.get(), FIF_BMP);
  put("cut-rgb.bmp", rgb.substr(0, rgb.size() / 2));
  const std::string rle =
      bmp_file({40, 8, 1, {}, false}, 64, 40, grey_palette(), rle8_rows(grey.get()));
  put("cut-rle8.bmp", rle.substr(0, rle.size() - 300));
  std::string jpeg = rgb;
  jpeg[14 + 16] = 4;  // BI_JPEG
  put("jpeg-inside.bmp", jpeg);
  std::string wide = rgb;
  wide[14 + 14] = 64;  // bits per pixel
  put("sixty-four.bmp", wide);
  const cli::run_result r = run({"out", "in"});
  EXPECT_EQ(r.status, 1);
  for (const char* line :
       {"\"in/cut-rgb.bmp\": damaged file: BMP: the pixel data ends in row 20 of 40\n",
        "\"in/cut-rle8.bmp\": damaged file: BMP: the run-length data ends before the bitmap's "
        "end\n",
        "\"in/jpeg-inside.bmp\": cannot be read: BMP: compression 4 (an embedded JPEG) is not "
        "supported\n",
        "\"in/sixty-four.bmp\": cannot be read: BMP: 64 bits per pixel are not supported\n"})
    EXPECT_NE(r.err.find(std::string("tovri_batch: ") + line), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("0 pages done, 4 failed"), std::string::npos) << r.err;
}

// tovri_thres goes on with such a page, as it always has, and says what
// libjpeg said, in FreeImage's frame.
TEST_F(Encodings, TovriThresBinarizesAJpegCutShortAndSaysSo) {
  image grey = test_page(300, 200, 9);
  const std::string jpeg = file_bytes_of(grey.get(), FIF_JPEG, 90);
  put("cut.jpg", jpeg.substr(0, jpeg.size() / 2));
  std::vector<std::string> args = {"in/cut.jpg"};
  args.insert(args.end(), cli::typical.begin(), cli::typical.end());
  const cli::run_result r =
      cli::run_process(TOVRI_THRES_PATH, args, root_, root_ / "stdout", root_ / "stderr");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "\n*** JPEG Format\nPremature end of JPEG file ***\n");
  EXPECT_TRUE(fs::exists(root_ / "filtered.tif"));
}

}  // namespace
