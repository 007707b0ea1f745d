// Runs the real tovri_thres in a temporary directory and checks what it prints,
// its exit status and the files it leaves.
#include "binarize.h"
#include "fixtures.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <tiffio.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The tests read TIFFs themselves; keep libtiff's probing noise out of the log.
const bool quiet_libtiff = [] {
  TIFFSetWarningHandler(nullptr);
  TIFFSetErrorHandler(nullptr);
  return true;
}();

const std::string usage =
    "Usage : tovri_thres <input_file> <region_size (int)> <sensitivity (double)> "
    "<lower_bound (int)> <upper_bound (int)> <q (double)> <p1 (double)> <p2 (double)>\n";
const std::vector<std::string> typical = {"31", "-0.2", "0", "255", "1.0", "0.5", "0.8"};
const std::set<std::string> outputs = {"niblack_treshold.tif", "tovri_background.tif",
                                       "filtered.tif"};

struct run_result {
  int status = -1;
  std::string out, err;
};

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string noise(std::size_t count, std::uint64_t seed) {
  random_source random{seed};
  std::string bytes(count, '\0');
  for (char& c : bytes) c = static_cast<char>(random.uniform(0, 255));
  return bytes;
}

// A page with strokes on an uneven background, so all three outputs are busy.
image test_page(int width, int height, std::uint64_t seed) {
  random_source random{seed};
  std::vector<std::uint8_t> values;
  for (int s = 0; s < height; ++s)
    for (int x = 0; x < width; ++x) {
      int v = 190 + (x * 40) / width - (s * 30) / height + random.uniform(-8, 8);
      if ((x / 3) % 5 == 0 && (s / 4) % 3 != 0) v -= 120;
      values.push_back(static_cast<std::uint8_t>(std::clamp(v, 0, 255)));
    }
  return make_gray(width, height, values);
}

struct limit {
  int resource = -1;
  rlim_t bytes = 0;
};

class Cli : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tovri_cli.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    dir_ = root_ / "work";
    fs::create_directory(dir_);
  }
  void TearDown() override { fs::remove_all(root_); }

  // Runs the tool in dir_ with the given arguments, optionally under a
  // resource limit (RLIMIT_FSIZE writes past it fail with EFBIG).
  run_result run(const std::vector<std::string>& args, limit cap = {}) {
    const fs::path out = root_ / "stdout", err = root_ / "stderr";
    std::vector<std::string> all = {TOVRI_THRES_PATH};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t child = fork();
    if (child == 0) {
      const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (o < 0 || e < 0 || chdir(dir_.c_str()) != 0) _exit(127);
      dup2(o, 1);
      dup2(e, 2);
      if (cap.resource >= 0) {
        signal(SIGXFSZ, SIG_IGN);
        const rlimit value{cap.bytes, cap.bytes};
        setrlimit(cap.resource, &value);
      }
      execv(argv[0], argv.data());
      _exit(127);
    }
    run_result result;
    int status = 0;
    waitpid(child, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.out = read_file(out);
    result.err = read_file(err);
    return result;
  }

  run_result run_on(const std::string& input, std::vector<std::string> numbers = typical) {
    numbers.insert(numbers.begin(), input);
    return run(numbers);
  }

  std::set<std::string> files() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_))
      names.insert(entry.path().filename().string());
    return names;
  }

  void save(FIBITMAP* bitmap, FREE_IMAGE_FORMAT format, const std::string& name) {
    ASSERT_TRUE(FreeImage_Save(format, bitmap, (dir_ / name).c_str(), 0)) << name;
  }

  fs::path root_, dir_;
};

std::size_t line_count(const std::string& text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

}  // namespace

TEST_F(Cli, WrongArgumentCountPrintsUsage) {
  for (std::size_t count : {0u, 1u, 7u, 9u}) {
    SCOPED_TRACE(count);
    const run_result r = run(std::vector<std::string>(count, "5"));
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, usage);
    EXPECT_EQ(r.err, "");
  }
  for (const char* help : {"--help", "-h"}) {
    const run_result r = run({help});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, usage);
  }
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
  const std::pair<const char*, FIBITMAP*> cases[] = {
      {"rgb.png", rgb.get()}, {"bilevel.png", bilevel.get()},
      {"nibbles.png", nibbles.get()}, {"grey16.png", grey16.get()}};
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
  for (const Case& c : cases) {
    SCOPED_TRACE(c.parameter);
    for (const char* input : {"page.png", "missing.png"}) {
      const run_result r = run_on(input, c.numbers);
      EXPECT_EQ(r.status, 2) << input;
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
  image page = make_gray(120, 100, [] {
    random_source random{6};
    std::vector<std::uint8_t> values(120 * 100);
    for (auto& v : values) v = static_cast<std::uint8_t>(random.uniform(0, 255));
    return values;
  }());
  save(page.get(), FIF_PNG, "page.png");
  ASSERT_EQ(run_on("page.png").status, 0);
  const auto size = [&](const char* name) { return fs::file_size(dir_ / name); };
  const std::uintmax_t surface = size("tovri_background.tif");
  const std::uintmax_t masks = std::max(size("niblack_treshold.tif"), size("filtered.tif"));
  ASSERT_LT(masks + 512, surface);
  const std::string old_surface = read_file(dir_ / "tovri_background.tif");
  fs::remove(dir_ / "niblack_treshold.tif");
  fs::remove(dir_ / "filtered.tif");

  const run_result r = run({"page.png", "3", "-0.2", "0", "255", "1.0", "0.5", "0.8"},
                           {RLIMIT_FSIZE, masks + 256});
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
  // 8000 x 8000 loads in 64 MB; the three results do not fit beside it.
  image page = make_uniform(8000, 8000, 200);
  save(page.get(), FIF_PNG, "big.png");
  const run_result r = run({"big.png", "31", "-0.2", "0", "255", "1", "0.5", "0.8"},
                           {RLIMIT_AS, rlim_t{150} << 20});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "tovri_thres: not enough memory to binarize \"big.png\" (8000 x 8000 pixels)\n");
  EXPECT_EQ(files(), std::set<std::string>{"big.png"});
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
