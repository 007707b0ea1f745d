// The pages of a multi-page TIFF come from one version of it: a file replaced
// or rewritten between its pages fails the pages read after, in-process, with
// the tool's own page list and loader.
#include "decoder_process.h"
#include "fixtures.h"
#include "pages.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

const std::string changed =
    "changed while being read: its pages would not all come from one version of it";

void write_pages(const fs::path& path, int pages, std::uint64_t seed) {
  FIMULTIBITMAP* file = FreeImage_OpenMultiBitmap(FIF_TIFF, path.c_str(), TRUE, FALSE, TRUE, 0);
  ASSERT_NE(file, nullptr);
  for (int i = 0; i < pages; ++i) {
    image page = test_page(20, 18, seed + i);
    FreeImage_AppendPage(file, page.get());
  }
  ASSERT_TRUE(FreeImage_CloseMultiBitmap(file, 0));
}

image_ptr load(const page_ref& page, std::string& reason, const admit_hook& admit = {}) {
  read_page_result read = read_page(page, read_settings{}, admit);
  reason = read.failed.reason;
  return std::move(read.image);
}

class MultipageVersions : public testing::Test {
 protected:
  const temporary_folder folder_{"tovri_multipage_versions"};
  fs::path root_ = folder_.path();
};

}  // namespace

TEST_F(MultipageVersions, AFileChangedBetweenItsPagesFailsThePagesReadAfter) {
  const fs::path path = root_ / "m.tif", elsewhere = root_ / "elsewhere.tif";
  const struct {
    const char* name;
    std::function<void()> change;
  } changes[] = {
      {"rewritten in place, the same size",
       [&] {
         write_pages(path, 3, 50);
         // As any later change looks: the clock may not have moved on since the first.
         struct stat info;
         ASSERT_EQ(stat(path.c_str(), &info), 0);
         const timespec times[2] = {info.st_atim, {info.st_mtim.tv_sec + 1, info.st_mtim.tv_nsec}};
         ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
       }},
      {"another file renamed over it",
       [&] {
         write_pages(elsewhere, 3, 60);
         fs::rename(elsewhere, path);
       }},
      {"cut to two pages", [&] { write_pages(path, 2, 70); }},
      {"renamed away and back",
       [&] {
         fs::rename(path, elsewhere);
         fs::rename(elsewhere, path);
       }},
  };
  for (const auto& [name, change] : changes) {
    SCOPED_TRACE(name);
    fs::remove(path);
    write_pages(path, 3, 1);
    input_file file;
    file.path = path.string();
    const std::vector<page_ref> pages = pages_of({file}, search_options{});
    ASSERT_EQ(pages.size(), 3u);
    std::string reason;
    EXPECT_TRUE(load(pages[0], reason)) << reason;
    change();
    for (const std::size_t i : {1, 2, 0}) {
      EXPECT_FALSE(load(pages[i], reason)) << "page " << i + 1;
      EXPECT_EQ(reason, changed) << "page " << i + 1;
    }
  }
}

TEST_F(MultipageVersions, AFileReplacedWhileAPageIsDecodedFailsThatPage) {
  const fs::path path = root_ / "m.tif", elsewhere = root_ / "elsewhere.tif";
  write_pages(path, 3, 1);
  write_pages(elsewhere, 3, 60);
  input_file file;
  file.path = path.string();
  const std::vector<page_ref> pages = pages_of({file}, search_options{});
  ASSERT_EQ(pages.size(), 3u);
  // The page's memory is asked for while the decoder holds it: then the file
  // is replaced.
  const admit_hook replace = [&](std::uint64_t, std::uint64_t&) {
    if (fs::exists(elsewhere)) fs::rename(elsewhere, path);
    return true;
  };
  std::string reason;
  EXPECT_FALSE(load(pages[1], reason, replace));
  EXPECT_FALSE(fs::exists(elsewhere));
  EXPECT_EQ(reason, changed);
}

// Its own main, which serves as the decoder process of the pages it loads.
int main(int argc, char** argv) {
  if (const int status = serve_as_decoder_if_asked(argc, argv); status >= 0) return status;
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
