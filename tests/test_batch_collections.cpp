// tovri_batch over folders, multi-page files and formats: what a plain run
// writes, what it passes over, its progress, summary, log and exit status.
#include "batch_fixture.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <tiffio.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

// Bytes this process and the children it has waited for have read, as the
// kernel counts them: a measure of work that no timing noise disturbs.
std::uint64_t bytes_read() {
  // The file holds one "name: value" pair per line, so the loop reads a word and a number at a
  // time. Where the file does not exist no read succeeds and the result is 0, which the reading
  // test takes as "no counter" and skips on.
  std::ifstream io("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value)
    if (key == "rchar:") return value;
  return 0;
}

// Page `index` of a multi-page TIFF, as FreeImage reads it.
image page_of(const fs::path& path, int index) {
  // The flags are create-new off, read-only on and cache in memory on, so looking at an output
  // never alters it.
  FIMULTIBITMAP* file = FreeImage_OpenMultiBitmap(FIF_TIFF, path.c_str(), FALSE, TRUE, TRUE, 0);
  if (!file) return nullptr;
  image copy;
  if (FIBITMAP* page = FreeImage_LockPage(file, index)) {
    // A locked page belongs to the open file and ends with it, so the caller gets a clone that
    // outlives the close below. FALSE on unlocking says that the page was not changed. A page that
    // cannot be locked gives an empty image.
    copy.reset(FreeImage_Clone(page));
    FreeImage_UnlockPage(file, page, FALSE);
  }
  FreeImage_CloseMultiBitmap(file, 0);
  return copy;
}

// The compression of every directory of a TIFF, in order.
std::vector<int> compressions(const fs::path& path) {
  std::vector<int> found;
  TIFF* tiff = TIFFOpen(path.c_str(), "r");
  if (!tiff) return found;
  // TIFFOpen has already read the first directory, hence the test at the end of the loop:
  // TIFFReadDirectory moves to the next one and returns 0 after the last.
  do {
    std::uint16_t compression = 0;
    TIFFGetField(tiff, TIFFTAG_COMPRESSION, &compression);
    found.push_back(compression);
  } while (TIFFReadDirectory(tiff));
  TIFFClose(tiff);
  return found;
}

}  // namespace

// Eight entries go in and each is counted once: a, b and the three pages of scan.tif succeed;
// doubles.tif, broken.png and missing.png fail. That gives the "/8]" lines, and the 5 and 3 of the
// summary. notes.txt is neither a page nor a failure.
TEST_F(Batch, DirectoryTreeWithFailuresAndMultiPageTiff) {
  image a = test_page(41, 29, 1), b = test_page(37, 23, 2);
  image p1 = test_page(30, 20, 3), p2 = test_page(33, 21, 4), p3 = test_page(25, 26, 5);
  // 11811 dots per metre are 300 dpi and 23622 are 600. With the two axes unlike, an output that
  // swapped them or copied one to both would fail the comparison below.
  FreeImage_SetDotsPerMeterX(a.get(), 11811);
  FreeImage_SetDotsPerMeterY(a.get(), 23622);
  FreeImage_SetDotsPerMeterX(p2.get(), 7874);
  FreeImage_SetDotsPerMeterY(p2.get(), 7874);
  save(a.get(), FIF_PNG, "in/a.png");
  save(b.get(), FIF_BMP, "in/sub/deeper/b.bmp");
  save_multipage({p1.get(), p2.get(), p3.get()}, "in/scan.tif");
  image doubles(FreeImage_ConvertToType(a.get(), FIT_DOUBLE));  // no conversion to grey takes it
  save(doubles.get(), FIF_TIFF, "in/doubles.tif");
  std::ofstream(root_ / "in/notes.txt") << "not an image";
  std::ofstream(root_ / "in/broken.png") << "\x89PNG\r\n\x1a\n then nothing useful";

  const run_result r = run({"--jobs", "3", "out", "in", "missing.png"});
  EXPECT_EQ(r.status, 1);
  // Names follow the path below the searched folder, so in/sub/deeper/b.bmp becomes
  // sub/deeper/b.tif. Pages of a multi-page file add -p and their number, counted from 1.
  EXPECT_EQ(files("out"), (std::set<std::string>{"a.tif", "sub/deeper/b.tif", "scan-p1.tif",
                                                 "scan-p2.tif", "scan-p3.tif"}));
  // Each output holds the stage result of its page, 1-bit, with its resolution.
  const std::pair<const char*, FIBITMAP*> expected[] = {{"out/a.tif", a.get()},
                                                        {"out/sub/deeper/b.tif", b.get()},
                                                        {"out/scan-p1.tif", p1.get()},
                                                        {"out/scan-p2.tif", p2.get()},
                                                        {"out/scan-p3.tif", p3.get()}};
  for (const auto& [name, page] : expected) {
    SCOPED_TRACE(name);
    stage_results stages;
    // The expected mask is computed in this process from the bitmap still in memory, so reading
    // the input, processing it and writing the output are all checked by one comparison.
    image result = binarize(page, stages);
    image written = load(name);
    ASSERT_TRUE(written);
    EXPECT_EQ(FreeImage_GetBPP(written.get()), 1u);
    EXPECT_EQ(mask_values(written.get()), mask_values(result.get()));
    EXPECT_EQ(FreeImage_GetDotsPerMeterX(written.get()), FreeImage_GetDotsPerMeterX(page));
    EXPECT_EQ(FreeImage_GetDotsPerMeterY(written.get()), FreeImage_GetDotsPerMeterY(page));
  }
  // Standard error is no terminal: one line per page, then each failure with
  // its path and reason, then the summary.
  EXPECT_EQ(count_of(r.err, "/8] "), 8u) << r.err;
  EXPECT_NE(
      r.err.find("tovri_batch: \"in/doubles.tif\": unsupported: double image of 64 bits per pixel"),
      std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("tovri_batch: \"in/broken.png\": cannot be read"), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("tovri_batch: \"missing.png\": No such file or directory"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("\"in/scan.tif\" page 2: "), std::string::npos) << r.err;
  // The newline before the 5 keeps a count such as 15 from matching, and the end of the pattern
  // requires the summary to be the last thing written.
  EXPECT_TRUE(
      std::regex_search(r.err, std::regex("\n5 pages done, 3 failed, [0-9.]+ s elapsed\n$")))
      << r.err;
  EXPECT_EQ(r.out, "");
}

// Were a_gt.png taken for a page, or an output of the first pass for an input of the second, there
// would be more lines than three and more files than a.tif.
TEST_F(Batch, GroundTruthAndOutputInsideTheSearchedDirectoryAreNotPages) {
  image a = test_page(41, 29, 1);
  stage_results stages;
  image result = binarize(a.get(), stages);
  save(a.get(), FIF_PNG, "set/a.png");
  save(as_ground_truth(result.get()).get(), FIF_PNG, "set/a_gt.png");
  save(a.get(), FIF_PNG, "plain/a.png");
  // The ground truth beside the pages is not a page; the output directory
  // inside the searched one is passed over, so a second run finds the same
  // single page.
  for (int pass = 0; pass < 2; ++pass) {
    // The second pass writes to the same names as the first, which needs --overwrite.
    const run_result scored = run({"--overwrite", "--ground-truth", "set", "out", "set"});
    EXPECT_EQ(scored.status, 0) << scored.err;
    // One page line, the flagged line (the page says 72 dpi) and the summary.
    EXPECT_EQ(count_of(scored.err, "\n"), 3u) << scored.err;
    // The ground truth was made from the result of the same stages on the same page, so the score
    // has to be perfect.
    EXPECT_EQ(mean_fm(scored.out), 100.0) << scored.out;
    const run_result inside = run({"--overwrite", "plain/out", "plain"});
    EXPECT_EQ(inside.status, 0) << inside.err;
    EXPECT_EQ(count_of(inside.err, "\n"), 3u) << inside.err;
  }
  EXPECT_EQ(files("out"), std::set<std::string>{"a.tif"});
  EXPECT_EQ(files("plain/out"), std::set<std::string>{"a.tif"});
}

TEST_F(Batch, NothingIsPassedOverWithoutAWord) {
  image page = test_page(24, 16, 5);
  save(page.get(), FIF_PNG, "in/a.png");
  save(page.get(), FIF_PNG, "elsewhere/linked.png");
  fs::create_directory_symlink(root_ / "elsewhere", root_ / "in/folder");
  // This path goes through the link just made, so the new link really lies in elsewhere and points
  // back to in. A walk that followed links without remembering where it had been would go round
  // through folder/loop/folder/loop.
  fs::create_directory_symlink(root_ / "in", root_ / "in/folder/loop");  // a loop
  fs::create_symlink(root_ / "missing.png", root_ / "in/ghost.png");
  fs::create_symlink(root_ / "missing.txt", root_ / "in/ghost.txt");  // not named like an image
  // A hard link is the same file under a second name. The expected outputs have no hard.tif, and
  // the two error lines do not mention it: it counts as a.png once more.
  fs::create_hard_link(root_ / "in/a.png", root_ / "in/hard.png");
  // Opening a FIFO for reading waits for a writer, and there is none here, so the tool has to tell
  // what it is without opening it in the ordinary way.
  ASSERT_EQ(mkfifo((root_ / "in/pipe.png").c_str(), 0644), 0);
  std::ofstream(root_ / "in/notes.txt") << "a note, not a page";
  // a.png is also named itself, and through the link: it is one page.
  const run_result r = run({"--quiet", "out", "in", "in/a.png", "in/./a.png"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(files("out"), (std::set<std::string>{"a.tif", "folder/linked.tif"}));
  EXPECT_NE(r.err.find("\"in/ghost.png\": is a symbolic link to a missing file"), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("\"in/pipe.png\": is a FIFO"), std::string::npos) << r.err;
  // Two lines in all, for ghost.png and pipe.png: this also shows that ghost.txt, notes.txt, the
  // loop and the repeated names cause no message.
  EXPECT_EQ(count_of(r.err, "\n"), 2u) << r.err;

  // Permission bits do not stop root, so the second half needs root to set up the files and
  // another user to run the tool. The expectations above have been checked by the time this skips.
  if (geteuid() != 0 || !fs::exists("/usr/bin/setpriv"))
    GTEST_SKIP() << "needs root and setpriv to run the tool as an unprivileged user";
  // With the two earlier failures gone, a status of 1 below can come only from what the
  // permissions forbid.
  fs::remove(root_ / "in/ghost.png");
  fs::remove(root_ / "in/pipe.png");
  save(page.get(), FIF_PNG, "in/closed/b.png");
  save(page.get(), FIF_PNG, "in/unreadable.png");
  std::ofstream(root_ / "in/unreadable.dat") << "whatever it is";
  fs::permissions(root_, fs::perms::all);
  // The unprivileged user must be able to enter the folders, read the inputs and create out. Links
  // are left alone because fs::permissions follows them, and would throw on ghost.txt, whose
  // target is missing.
  for (const auto& entry : fs::recursive_directory_iterator(root_))
    if (!entry.is_symlink()) fs::permissions(entry.path(), fs::perms::all);
  // These three come after the loop, which would otherwise open them up again. The files keep only
  // a write bit for their owner, which gives user 65534 nothing.
  fs::permissions(root_ / "in/closed", fs::perms::none);
  fs::permissions(root_ / "in/unreadable.png", fs::perms::owner_write);
  fs::permissions(root_ / "in/unreadable.dat", fs::perms::owner_write);
  // The first run left a.tif here, and without --overwrite an existing output is a failure of its
  // own.
  fs::remove_all(root_ / "out");
  const std::string name = root_.filename().string();
  // setpriv changes user and group, drops the extra groups and then becomes the tool, so the
  // status and messages gathered here are the tool's own.
  const run_result closed = run_process("/usr/bin/setpriv",
                                        {"--reuid=65534", "--regid=65534", "--clear-groups",
                                         TOVRI_BATCH_PATH, "--quiet", "out", "in"},
                                        root_, "/tmp/" + name + ".out", "/tmp/" + name + ".err");
  fs::remove("/tmp/" + name + ".out");
  fs::remove("/tmp/" + name + ".err");
  fs::permissions(root_ / "in/closed", fs::perms::all);
  // 127 is the customary status for a program that could not be started. It says nothing about how
  // the tool treats closed files, so the test is skipped, not failed.
  if (closed.status == 127) GTEST_SKIP() << "the tool's folder is not open to an unprivileged user";
  EXPECT_EQ(closed.status, 1);
  EXPECT_NE(closed.err.find("\"in/closed\": cannot be searched: Permission denied"),
            std::string::npos)
      << closed.err;
  EXPECT_NE(closed.err.find("\"in/unreadable.png\": cannot be read: Permission denied"),
            std::string::npos)
      << closed.err;
  // The name does not look like an image, but the content cannot be looked at either, so the file
  // is reported. notes.txt, which can be read and is no image, was passed over silently in the
  // first run.
  EXPECT_NE(closed.err.find("\"in/unreadable.dat\": Permission denied"), std::string::npos)
      << closed.err;
}

TEST_F(Batch, RegionSizeLengthFollowsEachPagesResolution) {
  const struct {
    const char* name;
    FREE_IMAGE_FORMAT format;
    unsigned dots_per_meter;    // 0: untagged
    // The length becomes pixels by way of 25.4 mm to the inch, rounded: 2.6 / 25.4 * 300 = 30.7
    // gives 31, at 600 dpi 61.4 gives 61, at 100 dpi 10.2 gives 10. The two columns differ just
    // for the pages whose own resolution is not used: 72 dpi, none, and 4801 dpi.
    int pixels, pixels_at_600;  // of 2.6mm, with --assume-dpi 300 and 600
  } pages[] = {
      {"p300.png", FIF_PNG, 11811, 31, 31}, {"p600.png", FIF_PNG, 23622, 61, 61},
      {"p100.png", FIF_PNG, 3937, 10, 10},  {"p72.png", FIF_PNG, 2835, 31, 61},
      {"untagged.bmp", FIF_BMP, 0, 31, 61}, {"p4801.tif", FIF_TIFF, 189016, 31, 61},
  };
  for (std::size_t i = 0; i < std::size(pages); ++i) {
    image page = busy_page(70, 50, 40 + i);
    // Zero is set explicitly too, replacing whatever resolution the new bitmap came with;
    // otherwise untagged.bmp could carry one.
    FreeImage_SetDotsPerMeterX(page.get(), pages[i].dots_per_meter);
    FreeImage_SetDotsPerMeterY(page.get(), pages[i].dots_per_meter);
    save(page.get(), pages[i].format, fs::path("in") / pages[i].name);
  }
  // No speck filter, whose sizes follow the resolution too (tested on their own).
  const run_result at300 =
      run({"--despeckle", "off", "--region-size", "2.6mm", "--log", "l.jsonl", "out", "in"});
  const run_result at600 = run(
      {"--despeckle", "off", "--region-size=2.6mm", "--assume-dpi", "600", "out600", "in"});
  ASSERT_EQ(at300.status, 0) << at300.err;
  ASSERT_EQ(at600.status, 0) << at600.err;
  // These runs give the size directly in pixels and serve as the reference: a length is right when
  // its output equals, byte for byte, that of the pixel size it should turn into.
  for (const char* pixels : {"10", "31", "61"})
    ASSERT_EQ(run({"--quiet", "--despeckle", "off", "--region-size", pixels,
                   std::string("px") + pixels, "in"})
                  .status,
              0);
  // The three sizes give three results: the comparisons below can tell them.
  EXPECT_NE(read_file(root_ / "px31/p300.tif"), read_file(root_ / "px61/p300.tif"));
  EXPECT_NE(read_file(root_ / "px31/p300.tif"), read_file(root_ / "px10/p300.tif"));
  const std::string log = read_file(root_ / "l.jsonl");
  for (const auto& page : pages) {
    SCOPED_TRACE(page.name);
    const std::string output = fs::path(page.name).replace_extension(".tif").string();
    // For p72.png this compares out/p72.tif with px31/p72.tif, and out600/p72.tif with
    // px61/p72.tif.
    for (const auto& [folder, pixels] :
         {std::pair<std::string, int>{"out", page.pixels}, {"out600", page.pixels_at_600}})
      EXPECT_EQ(read_file(root_ / folder / output),
                read_file(root_ / ("px" + std::to_string(pixels)) / output))
          << folder;
    EXPECT_NE(log.find("\"output\":\"out/" + output + "\""), std::string::npos);
  }
  EXPECT_NE(log.find("\"parameters\":{\"region_size\":61,\"region_size_length\":\"2.6mm\","
                     "\"sensitivity\":0.6,"),
            std::string::npos)
      << log;
  // Every record repeats the length as it was given, while region_size beside it holds the pixels
  // for that page, such as 61 for p600.png above.
  EXPECT_EQ(count_of(log, "\"region_size_length\":\"2.6mm\""), std::size(pages));
  // Each line ends there, or goes on with its flags.
  for (const char* line :
       {"\"in/p600.png\": ", ", region_size 61 (2.6mm at 600 dpi)", "\"in/p100.png\": ",
        ", region_size 10 (2.6mm at 100 dpi)\n", "\"in/p72.png\": ",
        ", region_size 31 (2.6mm, 72 dpi taken as 300 (--assume-dpi)); flags: ",
        "\"in/untagged.bmp\": ",
        ", region_size 31 (2.6mm, no resolution taken as 300 (--assume-dpi)); flags: "})
    EXPECT_NE(at300.err.find(line), std::string::npos) << line << "\n" << at300.err;
  EXPECT_NE(at600.err.find(", region_size 61 (2.6mm, 4801 dpi taken as 600 (--assume-dpi)); flags: "),
            std::string::npos)
      << at600.err;

  // A bad length or resolution is a wrong command line.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--region-size", "2.6"}, {"--assume-dpi", "72dpi"}}) {
    std::vector<std::string> all = args;
    // The rest of the command line is valid, so the status 2 must come from the option under test.
    // The message has to start with that option's name, and the output folder must not have been
    // created.
    all.insert(all.end(), {"bad", "in"});
    const run_result r = run(all);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_EQ(r.err.rfind("tovri_batch: " + args[0], 0), 0u) << r.err;
    EXPECT_FALSE(fs::exists(root_ / "bad"));
  }
}

TEST_F(Batch, FailedSaveFailsOnlyItsPage) {
  image a = test_page(21, 17, 3), b = test_page(23, 19, 4);
  save(a.get(), FIF_PNG, "in/a.png");
  save(b.get(), FIF_PNG, "in/b.png");
  // Since --overwrite lets existing names through, the failure comes from the write itself and
  // carries the system's reason.
  fs::create_directories(root_ / "out/a.tif");  // the name is taken by a directory
  const run_result r = run({"--quiet", "--overwrite", "out", "in"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("tovri_batch: \"in/a.png\": cannot write \"out/a.tif\": Is a directory\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(count_of(r.err, "cannot write"), 1u) << r.err;
  // The directory a.tif is not listed, as files() leaves directories out. A partial file left
  // behind by the failed write would show up here and break the equality.
  EXPECT_EQ(files("out"), std::set<std::string>{"b.tif"});
}

TEST_F(Batch, TruncatedMultiPageTiffKeepsThePagesThatRead) {
  std::vector<image> pages;
  std::vector<FIBITMAP*> handles;
  for (int i = 0; i < 40; ++i) {
    pages.push_back(test_page(32, 24, i));
    // The handles are borrowed from the images in pages. They stay valid when that vector grows,
    // because growing moves the owners and not the bitmaps.
    handles.push_back(pages.back().get());
  }
  fs::create_directories(root_ / "in");
  save_multipage(handles, "in/m.tif");
  const std::string whole = read_file(root_ / "in/m.tif");
  // Half the bytes of 40 pages of one size hold about 20 of them, hence the bounds of 15 to 20
  // outputs below. They are loose because the pages do not compress equally and the cut may fall
  // inside one.
  cli::write_file(root_ / "in/m.tif", whole.substr(0, whole.size() / 2));
  const run_result r = run({"--quiet", "out", "in/m.tif"});
  EXPECT_EQ(r.status, 1);
  const std::size_t written = files("out").size();
  EXPECT_GE(written, 15u);
  EXPECT_LT(written, 21u);
  // The pages that read are the stages' results; the rest is one entry.
  stage_results stages;
  // Output names count from 1 and the vector from 0, so m-p3.tif belongs to pages[2].
  EXPECT_EQ(mask_values(load("out/m-p3.tif").get()),
            mask_values(binarize(pages[2].get(), stages).get()));
  EXPECT_NE(r.err.find(": damaged file: the pages after page "), std::string::npos) << r.err;
  // One line covers all the pages after the cut. A second is allowed, as the page at the cut may
  // be found and then fail on its data.
  EXPECT_LE(count_of(r.err, "\n"), 2u) << r.err;
}

TEST_F(Batch, PagesThroughAPipe) {
  image page = test_page(30, 20, 6);
  save(page.get(), FIF_PNG, "a.png");
  // The shell's <(...) passes the path of a pipe, which can be read only once and not rewound. $0
  // is the tool's path, given after the script so that it needs no quoting, and exec makes the
  // shell's exit status the tool's.
  const run_result r =
      run_process("/bin/bash", {"-c", "exec \"$0\" --quiet out <(cat a.png)", TOVRI_BATCH_PATH},
                  root_, root_ / "stdout", root_ / "stderr");
  EXPECT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(files("out").size(), 1u);
  stage_results stages;
  // The output is named after the pipe's path, which the shell chooses, so the test takes the name
  // of the single file it finds.
  EXPECT_EQ(mask_values(load("out/" + *files("out").begin()).get()),
            mask_values(binarize(page.get(), stages).get()));
}

TEST_F(Batch, FormatsByPolicy) {
  image page = test_page(30, 20, 9);
  save(page.get(), FIF_TARGA, "in/page.tga");
  run_result r = run({"--quiet", "out", "in"});
  // A format that is not enabled fails its page with status 1, like an unreadable file. Only a
  // wrong --formats value, tested at the end, is a usage error with status 2.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "tovri_batch: \"in/page.tga\": format TARGA is not enabled (--formats)\n");
  // A format can be given by its extension or by its name, in either case, singly or in a list.
  for (const char* formats : {"all", "tga,png", "TARGA"}) {
    SCOPED_TRACE(formats);
    r = run({"--quiet", "--overwrite", "--formats", formats, "out", "in"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(files("out"), std::set<std::string>{"page.tif"});
  }
  r = run({"--formats", "png,nonsense", "out", "in"});
  // One unknown name spoils the whole list, even beside a valid one. The message shows it in
  // capitals.
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("--formats: unknown format \"NONSENSE\""), std::string::npos) << r.err;
}

TEST_F(Batch, PngOutputsAreTheTiffOutputsPixelForPixel) {
  image a = test_page(41, 29, 1), b = test_page(30, 20, 2);
  FreeImage_SetDotsPerMeterX(a.get(), 11811);
  FreeImage_SetDotsPerMeterY(a.get(), 23622);
  save(a.get(), FIF_PNG, "in/a.png");
  save(b.get(), FIF_BMP, "in/sub/b.bmp");
  // This run makes the TIFF files that the PNG files are compared with, intermediate images
  // included.
  ASSERT_EQ(run({"--quiet", "--keep-intermediate", "tif", "in"}).status, 0);
  const run_result r =
      run({"--keep-intermediate", "--format", "png", "--log", "log.jsonl", "png", "in"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(files("png"),
            (std::set<std::string>{"a.png", "a.rough.png", "a.background.png", "sub/b.png",
                                   "sub/b.rough.png", "sub/b.background.png"}));
  for (const std::string stem : {"a", "a.rough", "a.background", "sub/b", "sub/b.rough"}) {
    SCOPED_TRACE(stem);
    image tif(FreeImage_Load(FIF_TIFF, (root_ / "tif" / (stem + ".tif")).c_str(), 0));
    image png(FreeImage_Load(FIF_PNG, (root_ / "png" / (stem + ".png")).c_str(), 0));
    ASSERT_TRUE(tif && png);
    // The background is an 8-bit grey image; the final and rough results are 1-bit masks. Depth
    // and pixel comparison are chosen accordingly.
    const bool background = stem.find("background") != std::string::npos;
    EXPECT_EQ(FreeImage_GetBPP(png.get()), background ? 8u : 1u);
    if (background)
      EXPECT_EQ(gray_values(png.get()), gray_values(tif.get()));
    else
      EXPECT_EQ(mask_values(png.get()), mask_values(tif.get()));
    EXPECT_EQ(FreeImage_GetDotsPerMeterX(png.get()), FreeImage_GetDotsPerMeterX(tif.get()));
    EXPECT_EQ(FreeImage_GetDotsPerMeterY(png.get()), FreeImage_GetDotsPerMeterY(tif.get()));
  }
  image png(FreeImage_Load(FIF_PNG, (root_ / "png/a.png").c_str(), 0));
  // The comparisons above would also pass if both formats had lost the resolution, so one value is
  // checked against what was set on the page.
  EXPECT_EQ(FreeImage_GetDotsPerMeterY(png.get()), 23622u);
  EXPECT_NE(read_file(root_ / "log.jsonl").find("\"output\":\"png/a.png\",\"status\":\"ok\""),
            std::string::npos);

  // Resuming, existing names and clashes are told by the names in the format.
  const run_result resumed =
      run({"--keep-intermediate", "--format", "png", "--skip-existing", "png", "in"});
  EXPECT_EQ(resumed.status, 0) << resumed.err;
  // Both pages are skipped because their .png outputs exist, and they are not counted as done.
  EXPECT_NE(resumed.err.find("0 pages done, 0 failed, 2 skipped"), std::string::npos)
      << resumed.err;
  // Without --skip-existing or --overwrite an existing output fails the page and is left as it is.
  const run_result again = run({"--quiet", "--format", "png", "png", "in/a.png"});
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("\"png/a.png\" already exists"), std::string::npos) << again.err;
  // With --keep-intermediate, a.png also writes a.rough.png, which is the final output name of the
  // second input. The clash shows only if the intermediate names are compared as well.
  save(b.get(), FIF_PNG, "in2/a.png");
  save(b.get(), FIF_PNG, "in2/a.rough.png");
  const run_result clash = run({"--quiet", "--keep-intermediate", "--format=png", "o2", "in2"});
  EXPECT_EQ(clash.status, 1);
  EXPECT_NE(clash.err.find("its output name \"a.rough.png\" is already that of \"in2/a.png\""),
            std::string::npos)
      << clash.err;
}

TEST_F(BatchMultipage, OneFileOfEveryPageInOrderEachAsItsOwnFile) {
  // The same pages as separate files are the reference for the joined one.
  ASSERT_EQ(run({"--quiet", "apart", "in"}).status, 0);
  const run_result r = run({"--jobs", "3", "--log", "log.jsonl", "--multipage", "out", "in"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(files("out"), (std::set<std::string>{"scan.tif", "single.tif"}));
  // A file of a single page must not differ by a byte from what a run without --multipage writes.
  EXPECT_EQ(read_file(root_ / "out/single.tif"), read_file(root_ / "apart/single.tif"));
  EXPECT_EQ(compressions(root_ / "out/scan.tif"),
            std::vector<int>(3, COMPRESSION_CCITTFAX4));  // the pages were not re-encoded
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    image joined = page_of(root_ / "out/scan.tif", i);
    // FreeImage counts pages from 0 and output names from 1: page 0 of the joined file goes with
    // scan-p1.tif.
    image own = load("apart/scan-p" + std::to_string(i + 1) + ".tif");
    ASSERT_TRUE(joined && own);
    EXPECT_EQ(FreeImage_GetBPP(joined.get()), 1u);
    EXPECT_EQ(mask_values(joined.get()), mask_values(own.get()));
    EXPECT_EQ(FreeImage_GetDotsPerMeterX(joined.get()), FreeImage_GetDotsPerMeterX(own.get()));
    EXPECT_EQ(FreeImage_GetDotsPerMeterY(joined.get()), FreeImage_GetDotsPerMeterY(own.get()));
  }
  // Each page keeps a log record of its own, and the three name the same output.
  EXPECT_EQ(
      count_of(read_file(root_ / "log.jsonl"), "\"output\":\"out/scan.tif\",\"status\":\"ok\""),
      3u);

  // An existing file fails every page of it, as one output.
  const run_result again = run({"--quiet", "--multipage", "out", "in/scan.tif"});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(count_of(again.err, "\"out/scan.tif\" already exists"), 3u) << again.err;

  // The refused combinations end before any work.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--multipage", "--format", "png", "o2", "in"},
        {"--multipage", "--keep-intermediate", "o2", "in"}}) {
    // Both combinations count as wrong command lines, with status 2, and the missing folder shows
    // that they were refused before anything was written.
    const run_result refused = run(args);
    EXPECT_EQ(refused.status, 2) << refused.err;
    EXPECT_FALSE(fs::exists(root_ / "o2"));
  }
}

TEST_F(Batch, ProgressBarOnATerminal) {
  for (int i = 0; i < 3; ++i) {
    image page = test_page(40, 30, i);
    save(page.get(), FIF_PNG, "in/p" + std::to_string(i) + ".png");
  }
  image doubles(FreeImage_ConvertToType(test_page(20, 20, 9).get(), FIT_DOUBLE));
  save(doubles.get(), FIF_TIFF, "in/doubles.tif");
  // Standard error on a pseudo-terminal; standard output to a file.
  const fs::path out = root_ / "stdout";
  int terminal = -1;
  // The child starts with its three standard streams on the new terminal. The dup2 below then
  // moves only standard output to a file, which leaves standard error on the terminal as the bar
  // requires.
  const pid_t child = forkpty(&terminal, nullptr, nullptr, nullptr);
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The child leaves by _exit alone, so that it never runs this process's exit handlers or goes
    // on with the tests. The folder is changed because out and in are relative paths.
    if (o < 0 || chdir(root_.c_str()) != 0) _exit(127);
    dup2(o, 1);
    execl(TOVRI_BATCH_PATH, TOVRI_BATCH_PATH, "out", "in", static_cast<char*>(nullptr));
    _exit(127);
  }
  std::string screen;
  char buffer[4096];
  // The output is drained before waiting: a tool blocked on a full terminal buffer would never
  // exit. When the child's end closes, Linux reports an error instead of end of file, so both 0
  // and a negative count end the loop.
  for (ssize_t n; (n = read(terminal, buffer, sizeof buffer)) > 0;) screen.append(buffer, n);
  int status = 0;
  waitpid(child, &status, 0);
  close(terminal);
  EXPECT_EQ(WEXITSTATUS(status), 1);
  // Return to the line start, erase to its end, then the bar's opening bracket: the bar is redrawn
  // in place.
  EXPECT_NE(screen.find("\r\033[K["), std::string::npos) << screen;
  // The failed page counts as handled, so the bar reaches 4 of 4 with three successes.
  EXPECT_NE(screen.find("4/4 pages"), std::string::npos) << screen;
  EXPECT_NE(screen.find("pages/s"), std::string::npos) << screen;
  EXPECT_NE(screen.find("left"), std::string::npos) << screen;
  EXPECT_NE(screen.find("1 failed"), std::string::npos) << screen;
  EXPECT_EQ(count_of(screen, "] \"in/p"), 0u) << screen;  // successes: only the bar
  EXPECT_NE(screen.find("\"in/doubles.tif\": failed: unsupported"), std::string::npos) << screen;
  EXPECT_NE(screen.find("3 pages done, 1 failed"), std::string::npos) << screen;
}

TEST_F(BatchResume, ExitStatusAndLogTellDataFromResourceFailures) {
  image a = noisy_page(300, 200, 1);
  save(a.get(), FIF_PNG, "in/a.png");
  FreeImage_SetDotsPerMeterX(a.get(), 11811);
  FreeImage_SetDotsPerMeterY(a.get(), 11811);
  // The byte e9 alone is not valid UTF-8, and the quotes need escaping in JSON. The log writes the
  // byte as the lone surrogate dce9, which is dc00 plus the byte, so the exact name can be
  // recovered.
  save(a.get(), FIF_PNG, "in/sub/caf\xe9 \"1\".png");
  fs::create_directories(root_ / "broken");
  std::ofstream(root_ / "broken/bad.png") << "\x89PNG\r\n\x1a\n then nothing useful";
  // The outputs cannot be written under this limit; each log of three records can.
  const cli::limit small_files{RLIMIT_FSIZE, 2000};

  struct expectation {
    // This is the base name of the log file and also the key under which its text is kept for the
    // checks after the loop.
    std::string log;
    std::vector<std::string> args;
    cli::limit cap;
    int status;
  };
  const expectation cases[] = {
      {"o1", {"o1", "in"}, {}, 0},
      {"o1s", {"--skip-existing", "o1", "in"}, {}, 0},  // all skipped
      {"o2", {"o2", "in", "broken"}, {}, 1},            // a bad page
      // Results as large as the typical values make them, past the limit.
      {"o3", with_typical({"o3", "in"}), small_files, 75},           // only the disk failed
      {"o4", with_typical({"o4", "in", "broken"}), small_files, 1},  // both: the page is to blame
      {"o5", {"--no-such-option", "o5", "in"}, {}, 2},               // usage
      {"o6", {"o6", "nothing-there"}, {}, 1},
  };
  std::map<std::string, std::string> logs;
  // The order matters: o1s can skip its two pages only because o1 has written them before.
  for (const expectation& c : cases) {
    std::vector<std::string> args = {"--log", c.log + ".jsonl"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const run_result r = run(args, c.cap);
    EXPECT_EQ(r.status, c.status) << c.log << "\n" << r.err;
    logs[c.log] = read_file(root_ / (c.log + ".jsonl"));
    for (const std::string& record : lines_of(logs[c.log])) {
      EXPECT_EQ(record.front(), '{') << record;
      EXPECT_EQ(record.back(), '}') << record;
    }
  }
  // A name that is not UTF-8 can still be told; quotes are escaped.
  EXPECT_NE(logs["o1"].find("{\"input\":\"in/sub/caf\\udce9 \\\"1\\\".png\",\"page\":1,"
                            "\"output\":\"o1/sub/caf\\udce9 \\\"1\\\".tif\",\"status\":\"ok\","
                            "\"reason\":\"\",\"error_class\":null,\"seconds\":"),
            std::string::npos)
      << logs["o1"];
  // 300 dpi are 11.81 pixels per mm. So 1.27 mm give 15 pixels, 0.35 square mm give 0.35 * 139.5 =
  // 48.8, rounded to 49, and 0.75 mm give 8.86, rounded to 9.
  EXPECT_NE(
      logs["o1"].find(",\"width\":300,\"height\":200,\"resolution\":[300,300],\"conversion\":null,"
                      "\"parameters\":{\"region_size\":15,\"region_size_length\":\"1.27mm\","
                      "\"sensitivity\":0.6,\"lower_bound\":0,\"upper_bound\":255,\"q\":2.2,"
                      "\"p1\":0.9,\"p2\":0.6},\"despeckle\":{\"area\":49,\"distance\":9,"
                      "\"given\":\"0.35mm2,0.75mm\"},\"flags\":["),
      std::string::npos)
      << logs["o1"];
  EXPECT_EQ(with_status(logs["o1s"], "skipped"), 2u) << logs["o1s"];
  EXPECT_EQ(lines_of(logs["o2"]).size(), 3u);
  EXPECT_NE(logs["o2"].find("{\"input\":\"broken/bad.png\",\"page\":1,\"output\":\"o2/bad.tif\","
                            "\"status\":\"failed\",\"reason\":\"cannot be read"),
            std::string::npos)
      << logs["o2"];
  EXPECT_EQ(count_of(logs["o2"], "\"error_class\":\"data\""), 1u) << logs["o2"];
  EXPECT_EQ(count_of(logs["o3"], "\"error_class\":\"resource\""), 2u) << logs["o3"];
  EXPECT_EQ(count_of(logs["o3"], "File too large"), 2u) << logs["o3"];
  // A successful record has an error_class too, with the value null, so this counts records:
  // three, one for each page whatever its fate.
  EXPECT_EQ(count_of(logs["o4"], "\"error_class\":"), 3u) << logs["o4"];
  // A usage error ends the run before the log is opened.
  EXPECT_FALSE(fs::exists(root_ / "o5.jsonl"));
  // An input that was not found never gets an output name, so the field is null and not an empty
  // string.
  EXPECT_NE(logs["o6"].find("\"output\":null,\"status\":\"failed\",\"reason\":\"No such file or "
                            "directory\",\"error_class\":\"data\""),
            std::string::npos)
      << logs["o6"];
}

// Faults found and fixed, each pinned by the test under the line that names it.

// Fault: each page of a multi-page TIFF was found from the first directory: reads grew as n^2.
TEST_F(Batch, PagesOfALongMultiPageTiffCostNoMoreReadingThanThoseOfAShortOne) {
  // Finding a page by walking the chain of directories from the first made a
  // file's pages cost the square of their number.
  image page = test_page(16, 12, 7);
  // The file is saved before the first reading of the counter, so only the tool's reads count;
  // they appear once the finished child has been waited for. The same bitmap is repeated, so that
  // pages differ in nothing but their position.
  const auto per_page = [&](int count) {
    const std::string name = "m" + std::to_string(count) + ".tif";
    save_multipage(std::vector<FIBITMAP*>(count, page.get()), name);
    const std::uint64_t before = bytes_read();
    const run_result r = run({"--quiet", "--jobs", "2", "out" + std::to_string(count), name});
    EXPECT_EQ(r.status, 0) << r.err;
    return static_cast<double>(bytes_read() - before) / count;
  };
  if (bytes_read() == 0) GTEST_SKIP() << "no /proc/self/io";
  const double short_file = per_page(30), long_file = per_page(300);
  // Walking from the first directory passes about 15 directories per page on average in the short
  // file and 150 in the long one. The start-up reads are spread over more pages in the long file,
  // which can only lower its figure, so an upper bound is enough.
  EXPECT_LT(long_file, 1.3 * short_file)
      << short_file << " bytes read per page of 30, " << long_file << " per page of 300";
}
