// Runs the real tovri_thres in a temporary directory and checks what it prints,
// its exit status and the files it leaves.
#include "binarize.h"
#include "cli_fixture.h"
#include "provenance.h"

#include <regex>

using namespace cli;
namespace fs = std::filesystem;

TEST_F(Cli, UsageHelpAndVersion) {
  for (std::size_t count : {0u, 1u, 7u, 9u}) {
    SCOPED_TRACE(count);
    const run_result r = run(std::vector<std::string>(count, "5"));
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, usage);
    EXPECT_EQ(r.err, "");
  }
  // Alone, these answer and exit 0; beside the page's arguments they are
  // just a wrong count, as ever.
  const struct {
    const char* option;
    std::string out;
  } answers[] = {
      {"--help", usage},
      {"-h", usage},
      {"--version", "tovri_thres " TOVRI_VERSION "\n" + library_versions() + "\n"}};
  for (const auto& a : answers) {
    SCOPED_TRACE(a.option);
    const run_result alone = run({a.option});
    EXPECT_EQ(alone.status, 0);
    EXPECT_EQ(alone.out, a.out);
    EXPECT_EQ(alone.err, "");
    const run_result beside = run({a.option, "page.png"});
    EXPECT_EQ(beside.status, 2);
    EXPECT_EQ(beside.out, usage);
  }
  // tovri_batch's short form is not one of tovri_thres's.
  EXPECT_EQ(run({"-V"}).status, 2);
  EXPECT_TRUE(files().empty());
}

TEST_F(Cli, SuccessfulRunWritesExactlyTheStageResults) {
  image page = test_page(37, 23, 7);
  FreeImage_SetDotsPerMeterX(page.get(), 11811);
  FreeImage_SetDotsPerMeterY(page.get(), 23622);
  save(page.get(), FIF_PNG, "page.png");
  const run_result r = run_on("page.png", {"5", "-0.2", "10", "240", "0.9", "0.5", "0.8"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  std::set<std::string> expected_files = outputs;
  expected_files.insert("page.png");
  EXPECT_EQ(files(), expected_files);

  // The files hold the stage results of the page as loaded, saved by FreeImage
  // as TIFF with default flags: the very same bytes.
  image loaded(FreeImage_Load(FIF_PNG, (dir_ / "page.png").c_str(), 0));
  image rough(niblack_threshold(loaded.get(), 5, -0.2, 10, 240));
  image background(estimate_background(loaded.get(), rough.get(), 5));
  image result(final_threshold(loaded.get(), background.get(), rough.get(), 0.9, 0.5, 0.8));
  const std::pair<const char*, FIBITMAP*> stages[] = {{"niblack_treshold.tif", rough.get()},
                                                      {"tovri_background.tif", background.get()},
                                                      {"filtered.tif", result.get()}};
  for (const auto& [name, bitmap] : stages) {
    SCOPED_TRACE(name);
    const fs::path direct = root_ / "direct.tif";
    ASSERT_TRUE(FreeImage_Save(FIF_TIFF, bitmap, direct.c_str(), 0));
    EXPECT_EQ(read_file(dir_ / name), read_file(direct));
    image written(FreeImage_Load(FIF_TIFF, (dir_ / name).c_str(), 0));
    ASSERT_TRUE(written);
    EXPECT_EQ(FreeImage_GetDotsPerMeterX(written.get()), 11811u);
    EXPECT_EQ(FreeImage_GetDotsPerMeterY(written.get()), 23622u);
  }
  image written(FreeImage_Load(FIF_TIFF, (dir_ / "filtered.tif").c_str(), 0));
  EXPECT_EQ(FreeImage_GetBPP(written.get()), 1u);
  EXPECT_EQ(mask_values(written.get()), mask_values(result.get()));
}

TEST_F(Cli, TiffInputPrintsNothing) {
  image page = test_page(40, 30, 8);
  save(page.get(), FIF_TIFF, "page.tif");
  const run_result r = run_on("page.tif");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
}

TEST_F(Cli, MissingAndUnreadableInputs) {
  // A missing file with an image extension: FreeImage's diagnostic in the
  // tool's frame, then the not-found line. A percent sign prints as it is.
  run_result r = run_on("a%dx%s.png");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            "\n*** PNG Format\nFreeImage_Load: failed to open file a%dx%s.png ***\n"
            "File \"a%dx%s.png\" not found.\n");

  // Nothing to identify it by: silent on standard output, one line on standard error.
  r = run_on("missing");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "tovri_thres: \"missing\": No such file or directory\n");

  write_file(dir_ / "junk.xyz", noise(5000, 1));
  r = run_on("junk.xyz");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "tovri_thres: \"junk.xyz\": not an image format that FreeImage can read\n");

  // Damaged content behind a known extension: not found.
  write_file(dir_ / "bad.png", noise(5000, 2));
  r = run_on("bad.png");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("File \"bad.png\" not found.\n"), std::string::npos) << r.out;

  fs::create_directory(dir_ / "folder");
  r = run_on("folder");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "tovri_thres: \"folder\": is a directory\n");

  std::set<std::string> left = files();
  for (const std::string& name : outputs) EXPECT_EQ(left.count(name), 0u) << name;
}

TEST_F(Cli, UnsupportedImagesAreRefused) {
  image rgb(FreeImage_Allocate(8, 8, 24, 0, 0, 0));
  image bilevel(FreeImage_Allocate(8, 8, 1, 0, 0, 0));
  image nibbles(FreeImage_Allocate(8, 8, 4, 0, 0, 0));
  image grey16(FreeImage_AllocateT(FIT_UINT16, 8, 8, 16, 0, 0, 0));
  const std::pair<const char*, FIBITMAP*> cases[] = {{"rgb.png", rgb.get()},
                                                     {"bilevel.png", bilevel.get()},
                                                     {"nibbles.png", nibbles.get()},
                                                     {"grey16.png", grey16.get()}};
  for (const auto& [name, bitmap] : cases) {
    SCOPED_TRACE(name);
    save(bitmap, FIF_PNG, name);
    const run_result r = run_on(name);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Unsupported color mode.\n");
    EXPECT_EQ(line_count(r.err), 1u);
    EXPECT_EQ(r.err.rfind("tovri_thres: \"" + std::string(name) + "\": ", 0), 0u) << r.err;
  }
  EXPECT_EQ(files().size(), 4u);
}

TEST_F(Cli, InvalidParametersExitWithUsageStatus) {
  image page = test_page(20, 20, 3);
  save(page.get(), FIF_PNG, "page.png");
  struct Case {
    std::vector<std::string> numbers;
    const char* parameter;
  } cases[] = {
      {{"0", "-0.2", "0", "255", "1", "0.5", "0.8"}, "region_size"},
      {{"-1", "-0.2", "0", "255", "1", "0.5", "0.8"}, "region_size"},
      {{"70000", "-0.2", "0", "255", "1", "0.5", "0.8"}, "region_size"},
      {{"15", "1e999", "0", "255", "1", "0.5", "0.8"}, "sensitivity"},
      {{"15", "-0.2", "0", "255", "1e400", "0.5", "0.8"}, "q"},
      {{"15", "-0.2", "0", "255", "1", "1", "0.8"}, "p1"},
      {{"15", "-0.2", "0", "255", "1", "0.5", "-1e999"}, "p2"},
  };
  // The page is loaded first, as it always was: a missing one is reported on
  // standard output before the parameter's line, and the status is still 2.
  const std::string not_found =
      "\n*** PNG Format\nFreeImage_Load: failed to open file missing.png ***\n"
      "File \"missing.png\" not found.\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.parameter);
    for (const char* input : {"page.png", "missing.png"}) {
      const run_result r = run_on(input, c.numbers);
      EXPECT_EQ(r.status, 2) << input;
      EXPECT_EQ(r.out, std::string(input) == "page.png" ? "" : not_found);
      EXPECT_EQ(line_count(r.err), 1u) << r.err;
      EXPECT_EQ(r.err.rfind(std::string("tovri_thres: ") + c.parameter + " must be", 0), 0u)
          << r.err;
    }
  }
  EXPECT_EQ(files(), std::set<std::string>{"page.png"});
}

TEST_F(Cli, OldOutputsAndLinksAreReplacedWhole) {
  image page = test_page(30, 20, 4);
  save(page.get(), FIF_PNG, "page.png");
  write_file(dir_ / "niblack_treshold.tif", "old contents");
  write_file(root_ / "target", "must stay");
  fs::create_symlink(root_ / "target", dir_ / "filtered.tif");
  const run_result r = run_on("page.png");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(root_ / "target"), "must stay");
  EXPECT_FALSE(fs::is_symlink(dir_ / "filtered.tif"));
  for (const std::string& name : outputs) {
    image written(FreeImage_Load(FIF_TIFF, (dir_ / name).c_str(), 0));
    EXPECT_TRUE(written) << name;
  }
  std::set<std::string> expected_files = outputs;
  expected_files.insert("page.png");
  EXPECT_EQ(files(), expected_files);  // no temporary file left
}

TEST_F(Cli, FailedSaveIsReportedAndTheOthersStillRun) {
  image page = test_page(30, 20, 5);
  save(page.get(), FIF_PNG, "page.png");
  fs::create_directory(dir_ / "tovri_background.tif");
  const run_result r = run_on("page.png");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "tovri_thres: cannot write \"tovri_background.tif\": Is a directory\n");
  EXPECT_TRUE(fs::is_regular_file(dir_ / "niblack_treshold.tif"));
  EXPECT_TRUE(fs::is_regular_file(dir_ / "filtered.tif"));
  EXPECT_EQ(files().size(), 4u);
}

TEST_F(Cli, FileSizeLimitNeverLeavesATruncatedFile) {
  // A noisy page: its 8-bit surface compresses far worse than the masks.
  image page = noisy_page(120, 100, 6);
  save(page.get(), FIF_PNG, "page.png");
  ASSERT_EQ(run_on("page.png").status, 0);
  const auto size = [&](const char* name) { return fs::file_size(dir_ / name); };
  const std::uintmax_t surface = size("tovri_background.tif");
  const std::uintmax_t masks = std::max(size("niblack_treshold.tif"), size("filtered.tif"));
  ASSERT_LT(masks + 512, surface);
  const std::string old_surface = read_file(dir_ / "tovri_background.tif");
  fs::remove(dir_ / "niblack_treshold.tif");
  fs::remove(dir_ / "filtered.tif");

  const run_result r =
      run({"page.png", "3", "-0.2", "0", "255", "1.0", "0.5", "0.8"}, {RLIMIT_FSIZE, masks + 256});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "tovri_thres: cannot write \"tovri_background.tif\": File too large\n");
  EXPECT_EQ(read_file(dir_ / "tovri_background.tif"), old_surface);  // old file left whole
  EXPECT_TRUE(fs::is_regular_file(dir_ / "niblack_treshold.tif"));
  EXPECT_TRUE(fs::is_regular_file(dir_ / "filtered.tif"));
  EXPECT_EQ(files().size(), 4u);
}

TEST_F(Cli, OutOfMemoryIsReported) {
#ifdef TOVRI_SANITIZE
  GTEST_SKIP() << "sanitizers reserve more address space than the limit allows";
#endif
  // 8000 x 8000 loads in 64 MB; the three results do not fit beside it. The
  // address-space limit counts in the check from the header, so the PNG is
  // not decoded; the GIF's logical screen claims 19 x 13, so its frame is
  // judged by its decoded size. Beyond the hard limit it can never fit.
  image page = make_uniform(8000, 8000, 200);
  save(page.get(), FIF_PNG, "big.png");
  write_file(dir_ / "big.gif", gif_frame_beyond_screen(19, 13, 8000, 8000, 8));
  for (const std::string name : {"big.png", "big.gif"}) {
    const run_result r =
        run({name, "31", "-0.2", "0", "255", "1", "0.5", "0.8"}, {RLIMIT_AS, rlim_t{150} << 20});
    EXPECT_EQ(r.status, 1) << name;
    EXPECT_TRUE(std::regex_match(
        r.err, std::regex("tovri_thres: not enough memory to binarize \"big\\." + name.substr(4) +
                          "\" \\(8000 x 8000 pixels need about 1[45][0-9.]* MiB, more than the "
                          "150 MiB of memory this process can ever have\\)\n")))
        << r.err;
    EXPECT_EQ(files(), (std::set<std::string>{"big.png", "big.gif"})) << name;
  }
}

TEST_F(Cli, SamplePageRunsClean) {
  if (!fs::exists(SAMPLE_PAGE)) GTEST_SKIP() << "no sample page at " << SAMPLE_PAGE;
  const run_result r = run_on(SAMPLE_PAGE);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  image result(FreeImage_Load(FIF_TIFF, (dir_ / "filtered.tif").c_str(), 0));
  ASSERT_TRUE(result);
  const std::vector<bool> bits = mask_values(result.get());
  const auto ink = std::count(bits.begin(), bits.end(), false);
  EXPECT_GT(ink, 0);
  EXPECT_LT(ink, static_cast<long>(bits.size() / 4));
}

TEST_F(Cli, NamesAreShownSafely) {
  // A missing page whose name would clear the screen: the traditional lines
  // carry it with its control characters escaped.
  const run_result r = run_on("a\x1b[2J\nb.png");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            "\n*** PNG Format\nFreeImage_Load: failed to open file a\\x1b[2J\\x0ab.png ***\n"
            "File \"a\\x1b[2J\\x0ab.png\" not found.\n");
  EXPECT_EQ(run_on("\x1b]0;title\x07").err,
            "tovri_thres: \"\\x1b]0;title\\x07\": No such file or directory\n");
}

TEST_F(Cli, StopSignalLeavesNoTemporaryFile) {
  image page = noisy_page(3000, 4000, 7);
  save(page.get(), FIF_PNG, "page.png");
  for (const int signal : {SIGINT, SIGTERM}) {
    std::vector<std::string> args = {TOVRI_THRES_PATH, "page.png"};
    args.insert(args.end(), cli::typical.begin(), cli::typical.end());
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t child = fork();
    if (child == 0) {
      if (chdir(dir_.c_str()) != 0) _exit(127);
      execv(argv[0], argv.data());
      _exit(127);
    }
    usleep(300000);
    kill(child, signal);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 128 + signal);
    for (const std::string& name : files()) EXPECT_EQ(name.find(".tmp"), std::string::npos);
  }
}
