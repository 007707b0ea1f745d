// The training page generator, run for real: the same pages from the same
// seed whatever the slice and the threads, and every page a usable pair; the
// mixed pages the built-in --auto model was fitted on exactly as they were,
// and the kinds set in fonts with a transcript of what they show.
#include "cli_fixture.h"
#include "fixtures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Runs the generator as a child process in a temporary folder and judges it by its exit status,
// its error text and the files it leaves. The tests start it through make() and find its output
// through dir(); both rest on folder_, which belongs to the fixture object that gtest builds anew
// for each test. Pages are compared as file bytes where two runs must agree, and as decoded grey
// values where the picture itself matters. The two hand-written scans, pixel_hash() and
// ink_bands(), both walk a page from its top row down.
class TrainingPages : public testing::Test {
 protected:
  const temporary_folder folder_{"tovri_training_pages"};

  // The child's working directory is folder_, so a relative "--out x" lands where dir("x") looks.
  cli::run_result make(const std::vector<std::string>& args) {
    return cli::run_process(MAKE_TRAINING_PAGES_PATH, args, folder_.path(),
                            folder_.path() / "out.txt", folder_.path() / "err.txt");
  }
  fs::path dir(const char* name) const { return folder_.path() / name; }
};

// The number is the page's index under the seed, not its place in the run: with --first 100 the
// first file is train_00100.png.
std::string page_name(int i, const char* suffix) {
  char name[40];
  std::snprintf(name, sizeof name, "train_%05d%s.png", i, suffix);
  return name;
}

TEST_F(TrainingPages, SameSeedSamePagesWhateverTheSliceAndThreads) {
  // On POSIX a path converts to std::string by itself, which lets dir() stand in the argument
  // list.
  ASSERT_EQ(make({"--seed", "7", "--count", "6", "--out", dir("a"), "--jobs", "2"}).status, 0);
  ASSERT_EQ(make({"--seed", "7", "--count", "6", "--out", dir("b"), "--jobs", "1"}).status, 0);
  // Pages 0, 2 and 5 are each made by a run of their own, so a page that depended on those drawn
  // before it would differ from its copy in "a".
  for (int i : {0, 2, 5})
    ASSERT_EQ(
        make({"--seed", "7", "--first", std::to_string(i), "--count", "1", "--out", dir("one")})
            .status,
        0);
  ASSERT_EQ(make({"--seed", "8", "--count", "1", "--out", dir("other")}).status, 0);
  for (int i = 0; i < 6; ++i) {
    for (const char* suffix : {"", "_gt"}) {
      const std::string name = page_name(i, suffix);
      const std::string a = cli::read_file(dir("a") / name);
      // Keeps the comparisons below from passing on two empty strings.
      ASSERT_FALSE(a.empty()) << name;
      EXPECT_EQ(a, cli::read_file(dir("b") / name)) << name;
      if (i == 0 || i == 2 || i == 5) {
        EXPECT_EQ(a, cli::read_file(dir("one") / name)) << name;
      }
    }
  }
  // Three runs of one page, each a page and its truth, make 6 files: a later run neither clears
  // the folder nor adds anything else.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir("one")), fs::directory_iterator()), 6);
  // Without this, a generator that ignored its seed would pass the equalities above.
  EXPECT_NE(cli::read_file(dir("a") / page_name(0, "")),
            cli::read_file(dir("other") / page_name(0, "")));
}

TEST_F(TrainingPages, EveryPageIsGreyAtAKnownResolutionWithAStrictGroundTruthThatHasInk) {
  ASSERT_EQ(make({"--seed", "3", "--first", "100", "--count", "8", "--out", dir("p")}).status, 0);
  const std::set<int> resolutions = {150, 200, 300, 400, 600};
  std::set<int> seen;
  for (int i = 100; i < 108; ++i) {
    SCOPED_TRACE(page_name(i, ""));
    image page(FreeImage_Load(FIF_PNG, (dir("p") / page_name(i, "")).c_str()));
    image truth(FreeImage_Load(FIF_PNG, (dir("p") / page_name(i, "_gt")).c_str()));
    ASSERT_TRUE(page && truth);
    ASSERT_EQ(FreeImage_GetBPP(page.get()), 8u);
    ASSERT_EQ(FreeImage_GetColorType(page.get()), FIC_MINISBLACK);
    ASSERT_EQ(FreeImage_GetWidth(truth.get()), FreeImage_GetWidth(page.get()));
    ASSERT_EQ(FreeImage_GetHeight(truth.get()), FreeImage_GetHeight(page.get()));
    ASSERT_EQ(FreeImage_GetBPP(truth.get()), 8u);
    // PNG stores whole dots per metre, so the value must be rounded, not cut: 300 dpi is stored as
    // 11811, and 11811 * 0.0254 = 299.9994.
    const int dpi = static_cast<int>(std::lround(FreeImage_GetDotsPerMeterX(page.get()) * 0.0254));
    EXPECT_EQ(resolutions.count(dpi), 1u) << dpi;
    EXPECT_EQ(FreeImage_GetDotsPerMeterY(page.get()), FreeImage_GetDotsPerMeterX(page.get()));
    seen.insert(dpi);
    std::size_t ink = 0, other = 0;
    // Ink is 0 and paper 255; anything between counts as other, so the values 0, 128, 255 give ink
    // 1 and other 1.
    for (std::uint8_t v : gray_values(truth.get())) ink += v == 0, other += v != 0 && v != 255;
    EXPECT_EQ(other, 0u);
    EXPECT_GT(ink, 0u);
    // With no other values present, this means at least one paper pixel.
    EXPECT_LT(ink, gray_values(truth.get()).size());
  }
  EXPECT_GT(seen.size(), 1u);  // the resolution is drawn per page
}

// FNV-1a over the grey values, top row first.
std::uint64_t pixel_hash(FIBITMAP* page, std::uint64_t h) {
  const int width = static_cast<int>(FreeImage_GetWidth(page));
  // FreeImage numbers scan lines from the bottom, so the top row is height - 1.
  for (int s = static_cast<int>(FreeImage_GetHeight(page)) - 1; s >= 0; --s)
    for (int x = 0; x < width; ++x) h = (h ^ gray_at(page, s, x)) * 0x100000001b3ULL;
  return h;
}

TEST_F(TrainingPages, MixedPagesStayThoseTheBuiltInModelWasFittedOn) {
  // data/auto_model.txt's seed; the hash of its first three pages and truths
  // as they were when the model was fitted
  ASSERT_EQ(make({"--seed", "20261222", "--count", "3", "--out", dir("m")}).status, 0);
  // Set once, before the loop: each image continues the hash of the one before, so the order page,
  // truth, next page is part of the expected value.
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (int i = 0; i < 3; ++i)
    for (const char* suffix : {"", "_gt"}) {
      image page(FreeImage_Load(FIF_PNG, (dir("m") / page_name(i, suffix)).c_str()));
      ASSERT_TRUE(page);
      h = pixel_hash(page.get(), h);
    }
  // Only grey values enter the hash; a change in PNG compression or metadata leaves it alone.
  EXPECT_EQ(h, 0x36980c243a9ddd04ULL);
}

// The bands of rows that hold ink, as many as a page has lines of text.
int ink_bands(FIBITMAP* truth) {
  const int width = static_cast<int>(FreeImage_GetWidth(truth));
  int bands = 0;
  bool inside = false;
  for (int s = static_cast<int>(FreeImage_GetHeight(truth)) - 1; s >= 0; --s) {
    bool ink = false;
    for (int x = 0; x < width && !ink; ++x) ink = gray_at(truth, s, x) == 0;
    // Counts a band only where ink follows a blank row or the top edge: blank, ink, ink, blank,
    // ink gives 2. Lines with no blank row between them merge into one.
    bands += ink && !inside;
    inside = ink;
  }
  return bands;
}

TEST_F(TrainingPages, KindsSetInFontsCarryTheirTranscriptAtTheirResolution) {
  struct kind_case {
    const char* kind;
    std::vector<std::string> extra;
    int dpi;
  };
  // The first case passes no --dpi and so pins the default of 300.
  const std::vector<kind_case> cases = {
      {"text", {}, 300}, {"text", {"--dpi", "200"}, 200}, {"punctuation", {"--dpi", "600"}, 600}};
  for (const kind_case& c : cases) {
    SCOPED_TRACE(c.kind + std::to_string(c.dpi));
    // Both text cases write the same file names, so each resolution needs its own folder.
    const fs::path out = dir(c.kind) / std::to_string(c.dpi);
    std::vector<std::string> args = {"--kind", c.kind, "--seed", "5", "--count", "3",
                                     "--out", out.string()};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    ASSERT_EQ(make(args).status, 0);
    for (int i = 0; i < 3; ++i) {
      char base[40];
      std::snprintf(base, sizeof base, "%s_%05d", c.kind, i);
      image page(FreeImage_Load(FIF_PNG, (out / (std::string(base) + ".png")).c_str()));
      image truth(FreeImage_Load(FIF_PNG, (out / (std::string(base) + "_gt.png")).c_str()));
      ASSERT_TRUE(page && truth) << base;
      EXPECT_EQ(std::lround(FreeImage_GetDotsPerMeterX(page.get()) * 0.0254), c.dpi);
      const fs::path text_file = out / (std::string(base) + ".txt");
      // the handwritten punctuation pages say nothing that can be written
      if (std::string(c.kind) == "punctuation" && !fs::exists(text_file)) continue;
      const std::string transcript = cli::read_file(text_file);
      ASSERT_FALSE(transcript.empty()) << base;
      EXPECT_EQ(transcript.back(), '\n');
      std::istringstream lines(transcript);
      int count = 0;
      // getline yields nothing after the final newline: "a\nb\n" gives 2 lines, while a blank line
      // anywhere comes out empty and fails.
      for (std::string line; std::getline(lines, line);) {
        EXPECT_FALSE(line.empty()) << base;
        ++count;
      }
      // prose has no accents to join two lines' bands: every line is drawn,
      // and none beyond them
      if (std::string(c.kind) == "text") {
        EXPECT_GE(count, 3) << transcript;
        EXPECT_EQ(ink_bands(truth.get()), count) << transcript;
      }
    }
  }
  // each kind its own pages from one seed
  EXPECT_NE(cli::read_file(dir("text") / "300" / "text_00000.txt"),
            cli::read_file(dir("text") / "300" / "text_00001.txt"));
}

TEST_F(TrainingPages, RefusesIncompleteOrMalformedOptions) {
  // Values such as "1e3", "2x" and "300dpi" begin with valid digits, so a parser that stops at the
  // first bad character would let them through.
  const std::vector<std::vector<std::string>> bad = {
      {"--count", "2", "--out", "x"},   // no seed
      {"--seed", "1", "--out", "x"},    // no count
      {"--seed", "1", "--count", "2"},  // no folder
      {"--seed", "-1", "--count", "2", "--out", "x"},
      {"--seed", "1", "--count", "1e3", "--out", "x"},
      {"--seed", "1", "--count", "0", "--out", "x"},
      {"--seed", "1", "--count", "2", "--out", "x", "--jobs", "0"},
      {"--seed", "1", "--count", "2", "--out", "x", "--first", "2x"},
      {"--seed", "1", "--count", "2", "--out", "x", "--size", "3"},
      {"--seed", "1", "--count", "2", "--out"},
      {"--seed", "1", "--count", "2", "--out", "x", "--kind", "cursive"},
      {"--seed", "1", "--count", "2", "--out", "x", "--dpi", "99"},
      {"--seed", "1", "--count", "2", "--out", "x", "--dpi", "300dpi"},
  };
  for (const auto& args : bad) {
    const cli::run_result r = make(args);
    EXPECT_EQ(r.status, 2) << testing::PrintToString(args);
    EXPECT_NE(r.err.find("make_training_pages"), std::string::npos) << r.err;
  }
  // The refusals must come before the output folder is created.
  EXPECT_FALSE(fs::exists(dir("x")));
}

}  // namespace
