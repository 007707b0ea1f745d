// The training page generator, run for real: the same pages from the same
// seed whatever the slice and the threads, and every page a usable pair.
#include "cli_fixture.h"
#include "fixtures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

class TrainingPages : public testing::Test {
 protected:
  const temporary_folder folder_{"tovri_training_pages"};

  cli::run_result make(const std::vector<std::string>& args) {
    return cli::run_process(MAKE_TRAINING_PAGES_PATH, args, folder_.path(),
                            folder_.path() / "out.txt", folder_.path() / "err.txt");
  }
  fs::path dir(const char* name) const { return folder_.path() / name; }
};

std::string page_name(int i, const char* suffix) {
  char name[40];
  std::snprintf(name, sizeof name, "train_%05d%s.png", i, suffix);
  return name;
}

TEST_F(TrainingPages, SameSeedSamePagesWhateverTheSliceAndThreads) {
  ASSERT_EQ(make({"--seed", "7", "--count", "6", "--out", dir("a"), "--jobs", "2"}).status, 0);
  ASSERT_EQ(make({"--seed", "7", "--count", "6", "--out", dir("b"), "--jobs", "1"}).status, 0);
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
      ASSERT_FALSE(a.empty()) << name;
      EXPECT_EQ(a, cli::read_file(dir("b") / name)) << name;
      if (i == 0 || i == 2 || i == 5) {
        EXPECT_EQ(a, cli::read_file(dir("one") / name)) << name;
      }
    }
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(dir("one")), fs::directory_iterator()), 6);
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
    const int dpi = static_cast<int>(std::lround(FreeImage_GetDotsPerMeterX(page.get()) * 0.0254));
    EXPECT_EQ(resolutions.count(dpi), 1u) << dpi;
    EXPECT_EQ(FreeImage_GetDotsPerMeterY(page.get()), FreeImage_GetDotsPerMeterX(page.get()));
    seen.insert(dpi);
    std::size_t ink = 0, other = 0;
    for (std::uint8_t v : gray_values(truth.get())) ink += v == 0, other += v != 0 && v != 255;
    EXPECT_EQ(other, 0u);
    EXPECT_GT(ink, 0u);
    EXPECT_LT(ink, gray_values(truth.get()).size());
  }
  EXPECT_GT(seen.size(), 1u);  // the resolution is drawn per page
}

TEST_F(TrainingPages, RefusesIncompleteOrMalformedOptions) {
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
  };
  for (const auto& args : bad) {
    const cli::run_result r = make(args);
    EXPECT_EQ(r.status, 2) << testing::PrintToString(args);
    EXPECT_NE(r.err.find("make_training_pages"), std::string::npos) << r.err;
  }
  EXPECT_FALSE(fs::exists(dir("x")));
}

}  // namespace
