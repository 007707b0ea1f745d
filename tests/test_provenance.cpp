// What tovri_batch's outputs say of what made them: the tool and version in
// Software, the parameters each page used in ImageDescription (TIFF) or the
// same texts in tEXt chunks (PNG), the same bytes from run to run; and the
// libraries both tools name in --version.
#include "batch_fixture.h"

#include <gtest/gtest.h>

#include <tiffio.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace {

const std::string software = "tovri_batch " TOVRI_VERSION;

// The stage parameters as a page of `region_size` with the defaults and --q 1.7 used them,
// and the default speck filter in its pixels: 49 and 9 at 300 dpi, 195 and 18 at 600.
std::string described(int region_size, const std::string& specks = "49,9") {
  return software + ": region_size=" + std::to_string(region_size) +
         " sensitivity=0.6 lower_bound=0 upper_bound=255 q=1.7 p1=0.9 p2=0.6 despeckle=" + specks;
}

struct tiff_texts {
  std::string software, description;
  bool operator==(const tiff_texts& other) const {
    return software == other.software && description == other.description;
  }
};

std::ostream& operator<<(std::ostream& out, const tiff_texts& texts) {
  return out << "{" << texts.software << " | " << texts.description << "}";
}

// Software and ImageDescription of every directory of a TIFF, in order.
std::vector<tiff_texts> texts_of_tiff(const fs::path& path) {
  std::vector<tiff_texts> found;
  TIFF* tiff = TIFFOpen(path.c_str(), "r");
  if (!tiff) return found;
  do {
    tiff_texts texts;
    const char* value = nullptr;
    if (TIFFGetField(tiff, TIFFTAG_SOFTWARE, &value)) texts.software = value;
    if (TIFFGetField(tiff, TIFFTAG_IMAGEDESCRIPTION, &value)) texts.description = value;
    found.push_back(texts);
  } while (TIFFReadDirectory(tiff));
  TIFFClose(tiff);
  return found;
}

// The tEXt chunks of a PNG, keyword to text; "iTXt" marks any iTXt chunk met.
std::multimap<std::string, std::string> texts_of_png(const std::string& png) {
  std::multimap<std::string, std::string> found;
  const auto number = [&](std::size_t at) {
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) value = value << 8 | static_cast<unsigned char>(png[at + i]);
    return value;
  };
  for (std::size_t at = 8; at + 12 <= png.size();) {
    const std::uint32_t length = number(at);
    const std::string type = png.substr(at + 4, 4);
    if (at + 12 + length > png.size()) break;
    const std::string data = png.substr(at + 8, length);
    if (type == "tEXt") {
      const std::size_t nul = data.find('\0');
      found.emplace(data.substr(0, nul), nul == std::string::npos ? "" : data.substr(nul + 1));
    } else if (type == "iTXt") {
      found.emplace("iTXt", data);
    }
    at += 12 + length;
  }
  return found;
}

}  // namespace

TEST_F(Batch, EveryOutputCarriesTheParametersItsPageUsed) {
  // A length, so the window follows each page's resolution (another dpi here).
  image a = busy_page(60, 40, 1), b = busy_page(50, 30, 2);
  FreeImage_SetDotsPerMeterX(a.get(), 23622);  // 600 dpi: 2.6mm is 61 pixels
  FreeImage_SetDotsPerMeterY(a.get(), 23622);
  save(a.get(), FIF_PNG, "in/a.png");
  save(b.get(), FIF_BMP, "in/b.bmp");  // no resolution: 300 dpi, 31 pixels
  const std::vector<std::string> options = {
      "--quiet", "--keep-intermediate", "--region-size", "2.6mm", "--q", "1.7"};
  for (const char* folder : {"out", "again"}) {
    std::vector<std::string> args = options;
    args.insert(args.end(), {folder, "in"});
    ASSERT_EQ(run(args).status, 0) << read_file(root_ / "stderr");
  }
  std::vector<std::string> png = options;
  png.insert(png.end(), {"--format", "png", "png", "in"});
  ASSERT_EQ(run(png).status, 0) << read_file(root_ / "stderr");
  ASSERT_EQ(run({"--quiet", "--keep-intermediate", "default", "in/a.png"}).status, 0);
  // The window made the pixels differ from the default's.
  EXPECT_NE(read_file(root_ / "out/a.rough.tif"), read_file(root_ / "default/a.rough.tif"));

  for (const auto& [stem, region_size] : {std::pair<std::string, int>{"a", 61}, {"b", 31}})
    for (const std::string kind : {"", ".rough", ".background"}) {
      const std::string specks = region_size == 61 ? "195,18" : "49,9";
      SCOPED_TRACE(stem + kind);
      EXPECT_EQ(texts_of_tiff(root_ / "out" / (stem + kind + ".tif")),
                (std::vector<tiff_texts>{{software, described(region_size, specks)}}));
      EXPECT_EQ(texts_of_png(read_file(root_ / "png" / (stem + kind + ".png"))),
                (std::multimap<std::string, std::string>{{"Software", software},
                                                         {"Description", described(region_size, specks)}}));
      // No time stamp or anything else of the run: the same bytes again.
      EXPECT_EQ(read_file(root_ / "out" / (stem + kind + ".tif")),
                read_file(root_ / "again" / (stem + kind + ".tif")));
      // Still what FreeImage reads as the page's image.
      image tif(FreeImage_Load(FIF_TIFF, (root_ / "out" / (stem + kind + ".tif")).c_str(), 0));
      image own(FreeImage_Load(FIF_PNG, (root_ / "png" / (stem + kind + ".png")).c_str(), 0));
      ASSERT_TRUE(tif && own);
      if (kind == ".background")
        EXPECT_EQ(gray_values(tif.get()), gray_values(own.get()));
      else
        EXPECT_EQ(mask_values(tif.get()), mask_values(own.get()));
    }
  // The default window, 1.27mm, at the page's 600 dpi.
  EXPECT_EQ(texts_of_tiff(root_ / "default/a.background.tif").at(0).description,
            software +
                ": region_size=30 sensitivity=0.6 lower_bound=0 upper_bound=255 q=2.2 p1=0.9 "
                "p2=0.6 despeckle=195,18");
}

TEST_F(BatchMultipage, EveryPageOfAMultiPageFileCarriesItsOwnParameters) {
  // Its pages are at 300 dpi, 200 dpi across and none: three windows.
  ASSERT_EQ(run({"--quiet", "--region-size", "2.6mm", "--q", "1.7", "apart", "in"}).status, 0);
  ASSERT_EQ(
      run({"--quiet", "--region-size", "2.6mm", "--q", "1.7", "--multipage", "out", "in"}).status,
      0);
  const std::vector<tiff_texts> pages = texts_of_tiff(root_ / "out/scan.tif");
  ASSERT_EQ(pages.size(), 3u);
  EXPECT_EQ(pages[0], (tiff_texts{software, described(31)}));
  EXPECT_NE(pages[1].description, pages[0].description);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(std::vector<tiff_texts>{pages[i]},
              texts_of_tiff(root_ / ("apart/scan-p" + std::to_string(i + 1) + ".tif")))
        << i;
}

TEST_F(Batch, VersionNamesTheLibrariesBothToolsRunWith) {
  const std::string libraries = std::string("FreeImage ") + FreeImage_GetVersion() + ", libtiff ";
  for (const auto& [tool, first] :
       {std::pair<const char*, std::string>{TOVRI_BATCH_PATH, "tovri_batch " TOVRI_VERSION "\n"},
        {TOVRI_THRES_PATH, "tovri_thres " TOVRI_VERSION "\n"}}) {
    SCOPED_TRACE(tool);
    const run_result r =
        run_process(tool, {"--version"}, root_, root_ / "stdout", root_ / "stderr");
    EXPECT_EQ(r.status, 0);
    // The first line as ever, then one line: the libraries and libtiff's number.
    ASSERT_EQ(r.out.substr(0, first.size() + libraries.size()), first + libraries) << r.out;
    const std::string number = r.out.substr(first.size() + libraries.size());
    ASSERT_GT(number.size(), 1u);
    EXPECT_EQ(number.back(), '\n');
    EXPECT_EQ(number.find_first_not_of("0123456789."), number.size() - 1) << r.out;
    EXPECT_NE(std::string(TIFFGetVersion()).find("Version " + number.substr(0, number.size() - 1)),
              std::string::npos);
  }
}
