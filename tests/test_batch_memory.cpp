// Running out of memory inside one page's work, in-process: operator new fails
// for large blocks while armed, as it would on a machine near its limit.
// FreeImage allocates with malloc, so the stages still run; scoring's pages
// (std::vector) do not fit.
#include "batch.h"
#include "binarize.h"
#include "decoder_process.h"
#include "fixtures.h"
#include "messages.h"
#include "options.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

// The replacements pair malloc with free; GCC sees only the free.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {
std::atomic<std::size_t> refuse_from{0};  // 0: every allocation is served
}  // namespace

void* operator new(std::size_t size) {
  const std::size_t limit = refuse_from.load();
  if (limit != 0 && size >= limit) throw std::bad_alloc();
  if (void* block = std::malloc(size ? size : 1)) return block;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return operator new(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
  return operator new(size, tag);
}
// Every form frees what every form allocated: FreeImage mixes them.
void operator delete(void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { std::free(block); }

namespace {

namespace fs = std::filesystem;

image ground_truth_of(FIBITMAP* page) {
  stage_results stages;
  EXPECT_TRUE(binarize_page(page, batch_default_parameters(), 0, stages));
  const int w = FreeImage_GetWidth(page), h = FreeImage_GetHeight(page);
  std::vector<std::uint8_t> values;
  for (int s = 0; s < h; ++s)
    for (int x = 0; x < w; ++x) values.push_back(paper_at(stages.result.get(), s, x) ? 255 : 0);
  return make_gray(w, h, values);
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

TEST(BatchMemory, AllocationFailureWhileScoringFailsOnlyThatPage) {
  const temporary_folder folder("tovri_batch_memory");
  const fs::path& root = folder.path();
  fs::create_directories(root / "in");
  fs::create_directories(root / "gt");
  const std::pair<const char*, image> pages[] = {{"big", test_page(300, 200, 1)},
                                                 {"small", test_page(30, 20, 2)}};
  for (const auto& [name, page] : pages) {
    ASSERT_TRUE(FreeImage_Save(FIF_PNG, page.get(),
                               (root / "in" / (std::string(name) + ".png")).c_str(), 0));
    ASSERT_TRUE(FreeImage_Save(FIF_PNG, ground_truth_of(page.get()).get(),
                               (root / "gt" / (std::string(name) + "_gt.png")).c_str(), 0));
  }
  batch_options options;
  options.output = (root / "out").string();
  options.inputs = {(root / "in").string()};
  options.ground_truth = (root / "gt").string();
  options.report = (root / "report.csv").string();
  options.quiet = true;
  options.jobs = 2;
  options.despeckle.on = false;  // its ground truth is the stages' result

  // The big page's 60000-pixel planes cannot be had; the small page's can.
  refuse_from = 30000;
  const int status = run_batch(options);
  refuse_from = 0;

  EXPECT_EQ(status, exit_temporary_failure);
  EXPECT_TRUE(fs::is_regular_file(root / "out/small.tif"));
  EXPECT_TRUE(fs::is_regular_file(root / "out/big.tif"));  // written before scoring
  const std::string report = read_file(root / "report.csv");
  EXPECT_TRUE(std::regex_search(
      report, std::regex(R"(/in/big\.png,1,300,200,,,,,[0-9.]+,not enough memory,[^\n]*\n)")))
      << report;
  EXPECT_TRUE(
      std::regex_search(report, std::regex(R"(/in/small\.png,1,30,20,100\.0000,100\.0000,inf,)")))
      << report;
}

// The pages are decoded by a decoder process of this program's own.
int main(int argc, char** argv) {
  if (const int status = serve_as_decoder_if_asked(argc, argv); status >= 0) return status;
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
