// One grey page in many encodings: each file, decoded by the tools' loader
// (as tovri_batch and, for 8-bit grey kinds, tovri_thres take it) and run
// through both tools, must give the page's documented grey and its output.
// A format's rows are made by writers of their own; a new format adds rows.
#include "cli_fixture.h"
#include "fixtures.h"
#include "load.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <tiffio.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

// --- the rule's pieces, written plainly --------------------------------------

int luma_of(int r, int g, int b) { return (299 * r + 587 * g + 114 * b + 500) / 1000; }
int over_white(int y, int a) { return (y * a + 255 * (255 - a) + 127) / 255; }

// An encoding of the page: how it is written, what its grey is, what the
// tools say of it.
struct encoding {
  std::string name;  // the file's name, extension and all
  // Writes the page whose documented grey is `grey` (from documented()).
  std::function<void(const fs::path& file, FIBITMAP* grey, random_source& random)> write;
  // The page's documented grey, when the encoding cannot hold every 8-bit
  // value (2-bit kinds): the test page brought to the values it holds.
  std::function<image(FIBITMAP* page)> documented;
  const char* conversion = nullptr;  // the log's name for it; nullptr: used as it is
  bool eight_bit_grey = false;       // tovri_thres takes it and sees the same values
  std::string failure;  // set: the page is refused, and tovri_batch's message holds this
};

// --- TIFF ---------------------------------------------------------------------

struct tiff_kind {
  int bits = 8;
  int samples = 1;  // colour samples and extra ones
  int photometric = PHOTOMETRIC_MINISBLACK;
  int sample_format = SAMPLEFORMAT_UINT;
  int extra = -1;  // ExtraSamples, -1: none
  int compression = COMPRESSION_NONE;
  bool tag_samples = true;  // SamplesPerPixel written (Pillow leaves it out for one)
  bool tiled_separate = false;
};

// Values of one picture row, sample after sample, as stored.
using tiff_row = std::vector<double>;

// One directory of `grey`'s size into `tiff`; `values(x, y)` gives pixel
// (x, y)'s samples, y = 0 the top row.
void write_tiff_directory(TIFF* tiff, FIBITMAP* grey, const tiff_kind& kind,
                          const std::function<tiff_row(int x, int y)>& values,
                          const std::vector<int>& colormap = {}) {
  const int w = FreeImage_GetWidth(grey), h = FreeImage_GetHeight(grey);
  TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, w);
  TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, h);
  TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, kind.bits);
  if (kind.tag_samples) TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, kind.samples);
  TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, kind.photometric);
  TIFFSetField(tiff, TIFFTAG_SAMPLEFORMAT, kind.sample_format);
  TIFFSetField(tiff, TIFFTAG_COMPRESSION, kind.compression);
  TIFFSetField(tiff, TIFFTAG_PLANARCONFIG,
               kind.tiled_separate ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG);
  if (kind.photometric == PHOTOMETRIC_SEPARATED) TIFFSetField(tiff, TIFFTAG_INKSET, INKSET_CMYK);
  if (kind.extra >= 0) {
    const std::uint16_t extra[1] = {static_cast<std::uint16_t>(kind.extra)};
    TIFFSetField(tiff, TIFFTAG_EXTRASAMPLES, 1, extra);
  }
  if (!colormap.empty()) {
    std::vector<std::uint16_t> red(1u << kind.bits), green(red.size()), blue(red.size());
    for (std::size_t i = 0; i < colormap.size(); ++i)
      red[i] = green[i] = blue[i] = static_cast<std::uint16_t>(colormap[i] * 257);
    TIFFSetField(tiff, TIFFTAG_COLORMAP, red.data(), green.data(), blue.data());
  }
  // The grey page's resolution, so that the outputs match to the byte.
  TIFFSetField(tiff, TIFFTAG_RESOLUTIONUNIT, RESUNIT_CENTIMETER);
  TIFFSetField(tiff, TIFFTAG_XRESOLUTION, FreeImage_GetDotsPerMeterX(grey) / 100.0f);
  TIFFSetField(tiff, TIFFTAG_YRESOLUTION, FreeImage_GetDotsPerMeterY(grey) / 100.0f);

  // Packs `count` samples (bits each, most significant first) into bytes.
  const auto pack = [&](const tiff_row& samples, std::vector<std::uint8_t>& out) {
    out.assign((samples.size() * kind.bits + 7) / 8, 0);
    for (std::size_t i = 0; i < samples.size(); ++i) {
      const double v = samples[i];
      if (kind.bits == 32) {
        const float f = static_cast<float>(v);
        std::memcpy(&out[i * 4], &f, 4);
      } else if (kind.bits == 16) {
        const std::uint16_t u = static_cast<std::uint16_t>(v);
        std::memcpy(&out[i * 2], &u, 2);
      } else if (kind.bits == 8) {
        out[i] = static_cast<std::uint8_t>(static_cast<int>(v));
      } else {
        const unsigned u = static_cast<unsigned>(v);
        for (int b = 0; b < kind.bits; ++b)
          if (u >> (kind.bits - 1 - b) & 1) {
            const std::size_t bit = i * kind.bits + b;
            out[bit / 8] |= static_cast<std::uint8_t>(0x80 >> (bit % 8));
          }
      }
    }
  };
  // Each pixel's samples once: a random colour must be the same in every plane.
  std::vector<tiff_row> pixels;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) pixels.push_back(values(x, y));
  const auto pixel = [&](int x, int y) -> const tiff_row& { return pixels[y * w + x]; };
  std::vector<std::uint8_t> bytes;
  if (kind.tiled_separate) {
    constexpr int side = 16;
    TIFFSetField(tiff, TIFFTAG_TILEWIDTH, side);
    TIFFSetField(tiff, TIFFTAG_TILELENGTH, side);
    for (int plane = 0; plane < kind.samples; ++plane)
      for (int y0 = 0; y0 < h; y0 += side)
        for (int x0 = 0; x0 < w; x0 += side) {
          tiff_row tile(side * side, 0);
          for (int y = y0; y < std::min(h, y0 + side); ++y)
            for (int x = x0; x < std::min(w, x0 + side); ++x)
              tile[(y - y0) * side + (x - x0)] = pixel(x, y)[plane];
          pack(tile, bytes);
          ASSERT_GT(TIFFWriteTile(tiff, bytes.data(), x0, y0, 0, plane), 0);
        }
  } else {
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, 7);
    for (int y = 0; y < h; ++y) {
      tiff_row row;
      for (int x = 0; x < w; ++x) {
        row.insert(row.end(), pixel(x, y).begin(), pixel(x, y).end());
      }
      pack(row, bytes);
      ASSERT_EQ(TIFFWriteScanline(tiff, bytes.data(), static_cast<unsigned>(y), 0), 1);
    }
  }
  ASSERT_EQ(TIFFWriteDirectory(tiff), 1);
}

void write_tiff_kind(const fs::path& file, FIBITMAP* grey, const tiff_kind& kind,
                     const std::function<tiff_row(int x, int y)>& values,
                     const std::vector<int>& colormap = {}) {
  TIFF* tiff = TIFFOpen(file.c_str(), "w");
  ASSERT_NE(tiff, nullptr);
  write_tiff_directory(tiff, grey, kind, values, colormap);
  TIFFClose(tiff);
}

// The grey value at picture pixel (x, y), y = 0 the top row.
int grey_of(FIBITMAP* grey, int x, int y) {
  return gray_at(grey, static_cast<int>(FreeImage_GetHeight(grey)) - 1 - y, x);
}

// A colour whose luma is v, picked at random among them.
tiff_row colour_of_luma(int v, random_source& random) {
  for (;;) {
    const int r = random.uniform(0, 255), b = random.uniform(0, 255);
    const int g = static_cast<int>(std::ceil((1000.0 * v - 500 - 299 * r - 114 * b) / 587));
    if (g >= 0 && g <= 255 && luma_of(r, g, b) == v) return {double(r), double(g), double(b)};
  }
}

// A luma and an unassociated alpha that composite over white to v.
std::pair<int, int> translucent(int v, random_source& random) {
  for (;;) {
    const int a = random.uniform(0, 255), y = random.uniform(0, 255);
    if (over_white(y, a) == v) return {y, a};
  }
}

// An associated alpha a and the stored, premultiplied value (at most a) that
// make v over white: value + 255 - a.
std::pair<int, int> premultiplied(int v, random_source& random) {
  const int a = random.uniform(255 - v, 255);
  return {v + a - 255, a};
}

// `page` with each value brought to the nearest of `levels`.
image quantized(FIBITMAP* page, const std::vector<int>& levels) {
  std::vector<std::uint8_t> values = gray_values(page);
  for (std::uint8_t& v : values) {
    int best = levels.front();
    for (int l : levels)
      if (std::abs(l - v) < std::abs(best - v)) best = l;
    v = static_cast<std::uint8_t>(best);
  }
  image out = make_gray(FreeImage_GetWidth(page), FreeImage_GetHeight(page), values);
  FreeImage_SetDotsPerMeterX(out.get(), FreeImage_GetDotsPerMeterX(page));
  FreeImage_SetDotsPerMeterY(out.get(), FreeImage_GetDotsPerMeterY(page));
  return out;
}

// A TIFF row: the kind, and each pixel's samples from its grey value.
encoding tiff_encoding(const std::string& name, const tiff_kind& kind,
                       std::function<tiff_row(int v, random_source& random)> samples,
                       const char* conversion, bool eight_bit_grey = false,
                       std::string failure = {}) {
  encoding e;
  e.name = name + ".tif";
  e.write = [kind, samples](const fs::path& file, FIBITMAP* grey, random_source& random) {
    write_tiff_kind(file, grey, kind,
                    [&](int x, int y) { return samples(grey_of(grey, x, y), random); });
  };
  e.conversion = conversion;
  e.eight_bit_grey = eight_bit_grey;
  e.failure = std::move(failure);
  return e;
}

std::vector<encoding> tiff_encodings() {
  std::vector<encoding> rows;
  const auto grey8 = [](int v, random_source&) { return tiff_row{double(v)}; };
  const auto white8 = [](int v, random_source&) { return tiff_row{255.0 - v}; };
  tiff_kind kind;
  rows.push_back(tiff_encoding("grey8", kind, grey8, nullptr, true));
  kind.tag_samples = false;
  rows.push_back(tiff_encoding("grey8-no-samples-per-pixel", kind, grey8, nullptr, true));
  kind.compression = COMPRESSION_LZW;
  rows.push_back(tiff_encoding("grey8-no-samples-per-pixel-lzw", kind, grey8, nullptr, true));
  kind = {};
  kind.compression = COMPRESSION_LZW;
  rows.push_back(tiff_encoding("grey8-lzw", kind, grey8, nullptr, true));

  kind = {};
  kind.photometric = PHOTOMETRIC_MINISWHITE;
  rows.push_back(tiff_encoding("miniswhite8", kind, white8, "palette8-luma"));
  kind.bits = 16;
  rows.push_back(tiff_encoding(
      "miniswhite16", kind, [](int v, random_source&) { return tiff_row{65535.0 - 257 * v}; },
      "grey16-miniswhite-to-8"));
  kind.bits = 32;
  kind.sample_format = SAMPLEFORMAT_IEEEFP;
  rows.push_back(tiff_encoding(
      "miniswhite-float", kind, [](int v, random_source&) { return tiff_row{1 - v / 255.0}; },
      "float-grey-miniswhite-to-8"));

  // Grey and alpha; the extra sample of RGB by each ExtraSamples value.
  kind = {};
  kind.samples = 2;
  kind.extra = EXTRASAMPLE_UNASSALPHA;
  rows.push_back(tiff_encoding(
      "grey8-unassociated-alpha", kind,
      [](int v, random_source& random) {
        const auto [y, a] = translucent(v, random);
        return tiff_row{double(y), double(a)};
      },
      "rgba32-luma-over-white"));
  kind.extra = EXTRASAMPLE_ASSOCALPHA;
  rows.push_back(tiff_encoding(
      "grey8-associated-alpha", kind,
      [](int v, random_source& random) {
        const auto [y, a] = premultiplied(v, random);
        return tiff_row{double(y), double(a)};
      },
      "rgba32-associated-over-white"));
  kind.bits = 16;
  rows.push_back(tiff_encoding(
      "grey16-associated-alpha", kind,
      [](int v, random_source& random) {
        const auto [y, a] = premultiplied(v, random);
        return tiff_row{257.0 * y, 257.0 * a};
      },
      "rgba64-associated-over-white"));
  kind.bits = 8;
  kind.photometric = PHOTOMETRIC_MINISWHITE;
  kind.extra = EXTRASAMPLE_UNASSALPHA;
  rows.push_back(tiff_encoding(
      "miniswhite8-unassociated-alpha", kind,
      [](int v, random_source& random) {
        const auto [y, a] = translucent(v, random);
        return tiff_row{255.0 - y, double(a)};
      },
      "rgba32-luma-over-white"));
  kind = {};
  kind.samples = 4;
  kind.photometric = PHOTOMETRIC_RGB;
  kind.extra = EXTRASAMPLE_UNSPECIFIED;
  rows.push_back(tiff_encoding(
      "rgb8-unspecified-extra", kind,
      [](int v, random_source& random) {
        tiff_row c = colour_of_luma(v, random);
        c.push_back(random.uniform(0, 1) ? 0 : random.uniform(0, 255));  // not alpha
        return c;
      },
      "rgbx32-luma"));
  kind.bits = 16;
  rows.push_back(tiff_encoding(
      "rgb16-unspecified-extra", kind,
      [](int v, random_source& random) {
        tiff_row c = colour_of_luma(v, random);
        for (double& channel : c) channel *= 257;
        c.push_back(random.uniform(0, 65535));
        return c;
      },
      "rgbx64-luma"));
  kind.bits = 8;
  kind.extra = EXTRASAMPLE_ASSOCALPHA;
  rows.push_back(tiff_encoding(
      "rgba8-associated", kind,
      [](int v, random_source& random) {
        const auto [y, a] = premultiplied(v, random);
        return tiff_row{double(y), double(y), double(y), double(a)};
      },
      "rgba32-associated-over-white"));
  kind.extra = EXTRASAMPLE_UNASSALPHA;
  rows.push_back(tiff_encoding(
      "rgba8-unassociated", kind,
      [](int v, random_source& random) {
        const auto [y, a] = translucent(v, random);
        tiff_row c = colour_of_luma(y, random);
        c.push_back(a);
        return c;
      },
      "rgba32-luma-over-white"));

  // Signed samples: no rule takes them.
  kind = {};
  kind.sample_format = SAMPLEFORMAT_INT;
  rows.push_back(tiff_encoding(
      "signed8", kind, [](int v, random_source&) { return tiff_row{double(v - 128)}; }, nullptr,
      false, "unsupported: signed 8-bit integer TIFF"));

  // CMYK with the ink in K alone.
  kind = {};
  kind.samples = 4;
  kind.photometric = PHOTOMETRIC_SEPARATED;
  rows.push_back(tiff_encoding(
      "cmyk8", kind,
      [](int v, random_source&) {
        return tiff_row{0, 0, 0, 255.0 - v};
      },
      "cmyk-rgb-luma"));
  kind.bits = 16;
  rows.push_back(tiff_encoding(
      "cmyk16", kind,
      [](int v, random_source&) {
        return tiff_row{0, 0, 0, 65535.0 - 257 * v};
      },
      "cmyk-rgb-luma"));

  // Depths FreeImage does not read.
  kind = {};
  kind.bits = 12;
  rows.push_back(tiff_encoding(
      "grey12", kind,
      [](int v, random_source&) { return tiff_row{double((v * 4095 + 127) / 255)}; },
      "grey12-to-8"));
  const std::vector<int> four = {0, 85, 170, 255};
  kind.bits = 2;
  encoding grey2 = tiff_encoding(
      "grey2", kind, [](int v, random_source&) { return tiff_row{double(v / 85)}; }, "grey2-to-8");
  grey2.documented = [four](FIBITMAP* page) { return quantized(page, four); };
  rows.push_back(grey2);
  // A palette whose index 0 is the lightest.
  encoding palette2;
  palette2.name = "palette2.tif";
  palette2.write = [](const fs::path& file, FIBITMAP* grey, random_source&) {
    tiff_kind p;
    p.bits = 2;
    p.photometric = PHOTOMETRIC_PALETTE;
    write_tiff_kind(file, grey, p,
                    [&](int x, int y) { return tiff_row{3.0 - grey_of(grey, x, y) / 85}; },
                    {255, 170, 85, 0});
  };
  palette2.documented = grey2.documented;
  palette2.conversion = "palette2-luma";
  rows.push_back(palette2);

  kind = {};
  kind.samples = 3;
  kind.photometric = PHOTOMETRIC_RGB;
  kind.tiled_separate = true;
  rows.push_back(tiff_encoding(
      "rgb8-tiled-separate", kind,
      [](int v, random_source& random) { return colour_of_luma(v, random); }, "rgb24-luma"));
  kind.samples = 1;
  kind.photometric = PHOTOMETRIC_MINISBLACK;
  rows.push_back(tiff_encoding("grey8-tiled-separate", kind, grey8, nullptr));
  return rows;
}

// --- the harness ----------------------------------------------------------------

std::vector<encoding> every_encoding() { return tiff_encodings(); }

class Encodings : public testing::Test {
 protected:
  const temporary_folder folder_{"tovri_encodings_test"};
  void SetUp() override {
    root_ = folder_.path();
    fs::create_directories(root_ / "in");
    fs::create_directories(root_ / "thres");
    // Every 8-bit value, in random places.
    random_source random{31};
    std::vector<std::uint8_t> values(53 * 37);
    for (std::size_t i = 0; i < values.size(); ++i)
      values[i] = static_cast<std::uint8_t>(i < 256 ? i : random.uniform(0, 255));
    for (std::size_t i = values.size() - 1; i > 0; --i)
      std::swap(values[i], values[static_cast<std::size_t>(random.uniform(0, int(i)))]);
    page_ = make_gray(53, 37, values);
    FreeImage_SetDotsPerMeterX(page_.get(), 11811);
    FreeImage_SetDotsPerMeterY(page_.get(), 11811);
  }

  // The grey the encoding's page must become.
  image documented(const encoding& e) {
    return e.documented ? e.documented(page_.get()) : image(FreeImage_Clone(page_.get()));
  }

  fs::path root_;
  image page_;
};

int differing_pixels(FIBITMAP* a, FIBITMAP* b) {
  int count = 0;
  for (int s = 0; s < static_cast<int>(FreeImage_GetHeight(a)); ++s)
    for (int x = 0; x < static_cast<int>(FreeImage_GetWidth(a)); ++x)
      count += gray_at(a, s, x) != gray_at(b, s, x);
  return count;
}

// Decoded by the loader, each page is its documented grey, pixel for pixel,
// named as the log names it; as tovri_thres loads them, 8-bit grey pages
// hold the same values and refused kinds are refused.
TEST_F(Encodings, TheLoaderGivesEachPageItsDocumentedGrey) {
  random_source random{5};
  for (const encoding& e : every_encoding()) {
    SCOPED_TRACE(e.name);
    const image expected = documented(e);
    e.write(root_ / "in" / e.name, expected.get(), random);
    const fs::path file = root_ / "in" / e.name;
    const loaded_page grey = load_page(file.c_str(), -1, 0, {}, true, 2);
    if (!e.failure.empty()) {
      EXPECT_EQ(grey.problem, load_problem::unsupported);
      EXPECT_NE(("unsupported: " + grey.detail).find(e.failure), std::string::npos) << grey.detail;
      const loaded_page raw = load_page(file.c_str(), -1, 0);
      EXPECT_EQ(raw.problem, load_problem::unsupported) << raw.detail;
      continue;
    }
    if (grey.problem != load_problem::none) {
      ADD_FAILURE() << "refused: " << grey.detail;
      continue;
    }
    const char* name = conversion_name(grey.conversion);
    EXPECT_STREQ(name ? name : "(none)", e.conversion ? e.conversion : "(none)");
    ASSERT_EQ(FreeImage_GetWidth(grey.image.get()), FreeImage_GetWidth(expected.get()));
    ASSERT_EQ(FreeImage_GetHeight(grey.image.get()), FreeImage_GetHeight(expected.get()));
    EXPECT_EQ(differing_pixels(grey.image.get(), expected.get()), 0);
    if (e.eight_bit_grey) {
      const loaded_page raw = load_page(file.c_str(), -1, 0);
      ASSERT_EQ(raw.problem, load_problem::none) << raw.detail;
      EXPECT_EQ(differing_pixels(raw.image.get(), expected.get()), 0);
    }
  }
}

// Through the tools: each page gives what its documented grey, written as
// an 8-bit PNG, gives; a refused kind fails in both, as their other
// unsupported pages fail.
TEST_F(Encodings, BothToolsGiveEachPageTheOutputOfItsDocumentedGrey) {
  random_source random{6};
  const std::vector<encoding> rows = every_encoding();
  for (const encoding& e : rows) {
    const image expected = documented(e);
    e.write(root_ / "in" / e.name, expected.get(), random);
    ASSERT_TRUE(FreeImage_Save(FIF_PNG, expected.get(),
                               (root_ / "in" / (e.name + ".grey.png")).c_str(), 0));
  }
  const cli::run_result batch =
      cli::run_process(TOVRI_BATCH_PATH, {"--log", "log.jsonl", "out", "in"}, root_,
                       root_ / "stdout", root_ / "stderr");
  const std::string log = cli::read_file(root_ / "log.jsonl");
  for (const encoding& e : rows) {
    SCOPED_TRACE(e.name);
    const fs::path stem = fs::path(e.name).stem();
    const std::string output = cli::read_file(root_ / "out" / (stem.string() + ".tif"));
    if (!e.failure.empty()) {
      EXPECT_TRUE(output.empty());
      EXPECT_NE(batch.err.find("\"in/" + e.name + "\": " + e.failure), std::string::npos)
          << batch.err;
    } else {
      const std::string reference = cli::read_file(root_ / "out" / (e.name + ".grey.tif"));
      ASSERT_FALSE(reference.empty());
      EXPECT_TRUE(output == reference);
      const std::size_t at = log.find("{\"input\":\"in/" + e.name + "\"");
      ASSERT_NE(at, std::string::npos);
      const std::string record = log.substr(at, log.find('\n', at) - at);
      const std::string conversion =
          e.conversion ? "\"" + std::string(e.conversion) + "\"" : std::string("null");
      EXPECT_NE(record.find("\"conversion\":" + conversion), std::string::npos) << record;
    }
    if (!e.eight_bit_grey && e.failure.empty()) continue;
    std::vector<std::string> args = cli::typical;
    args.insert(args.begin(), (root_ / "in" / e.name).string());
    const fs::path here = root_ / "thres" / stem;
    fs::create_directories(here);
    const cli::run_result thres =
        cli::run_process(TOVRI_THRES_PATH, args, here, here / "stdout", here / "stderr");
    if (!e.failure.empty()) {
      EXPECT_EQ(thres.status, 1);
      EXPECT_NE(thres.out.find("Unsupported color mode.\n"), std::string::npos) << thres.out;
      EXPECT_FALSE(fs::exists(here / "filtered.tif"));
      continue;
    }
    ASSERT_EQ(thres.status, 0) << thres.out << thres.err;
    args[0] = (root_ / "in" / (e.name + ".grey.png")).string();
    const fs::path there = here / "reference";
    fs::create_directories(there);
    ASSERT_EQ(
        cli::run_process(TOVRI_THRES_PATH, args, there, there / "stdout", there / "stderr").status,
        0);
    EXPECT_TRUE(cli::read_file(here / "filtered.tif") == cli::read_file(there / "filtered.tif"));
  }
  EXPECT_EQ(batch.status, 1) << batch.err;  // the refused rows
}

// A page of a multi-page TIFF and a TIFF read from a pipe reach libtiff
// through other handles than a file's: they are judged by the same tags.
TEST_F(Encodings, PagesOfAMultiPageFileAndPipesAreJudgedByTheirTags) {
  tiff_kind cmyk16;
  cmyk16.bits = 16;
  cmyk16.samples = 4;
  cmyk16.photometric = PHOTOMETRIC_SEPARATED;
  tiff_kind grey12;
  grey12.bits = 12;
  FIBITMAP* grey = page_.get();
  const auto cmyk = [&](int x, int y) {
    return tiff_row{0, 0, 0, 65535.0 - 257 * grey_of(grey, x, y)};
  };
  const auto twelve = [&](int x, int y) {
    return tiff_row{double((grey_of(grey, x, y) * 4095 + 127) / 255)};
  };
  const fs::path pages = root_ / "pages.tif";
  TIFF* tiff = TIFFOpen(pages.c_str(), "w");
  ASSERT_NE(tiff, nullptr);
  write_tiff_directory(tiff, grey, grey12, twelve);
  write_tiff_directory(tiff, grey, cmyk16, cmyk);
  TIFFClose(tiff);
  for (const auto& [page, name] :
       {std::pair<int, const char*>{0, "grey12-to-8"}, {1, "cmyk-rgb-luma"}}) {
    const loaded_page loaded = load_page(pages.c_str(), page, 0, {}, true, 1);
    ASSERT_EQ(loaded.problem, load_problem::none) << page << ": " << loaded.detail;
    EXPECT_STREQ(conversion_name(loaded.conversion), name) << page;
    EXPECT_EQ(differing_pixels(loaded.image.get(), grey), 0) << page;
  }

  const fs::path file = root_ / "cmyk16.tif";
  write_tiff_kind(file, grey, cmyk16, cmyk);
  const fs::path fifo = root_ / "pipe.tif";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  std::thread writer([&] { cli::write_file(fifo, cli::read_file(file)); });
  const loaded_page piped = load_page(fifo.c_str(), -1, 0, {}, true, 1);
  writer.join();
  ASSERT_EQ(piped.problem, load_problem::none) << piped.detail;
  EXPECT_STREQ(conversion_name(piped.conversion), "cmyk-rgb-luma");
  EXPECT_EQ(differing_pixels(piped.image.get(), grey), 0);
}

}  // namespace
