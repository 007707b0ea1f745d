// What a page is admitted by bounds what its run takes: tovri_batch on pages
// of extreme shapes, its peak resident memory (its own or its decoder's, by
// wait4) beyond that of a one-pixel page, against the need it states when
// --max-memory refuses the same page, the page's results all written; a page
// its orientation tag turns a quarter, by its upright shape.
#include "fixtures.h"
#include "tagged_tiff.h"

#include <gtest/gtest.h>

#include <tiffio.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct finished {
  int status = -1;
  std::string err;
  long peak_kib = 0;  // ru_maxrss: the largest of the tool and the children it waited for
};

finished run_batch_tool(const fs::path& folder, std::vector<std::string> args) {
  args.insert(args.begin(), TOVRI_BATCH_PATH);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const fs::path err = folder / "stderr";
  const pid_t child = fork();
  if (child == 0) {
    const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int o = open("/dev/null", O_WRONLY);
    if (e < 0 || o < 0 || chdir(folder.c_str()) != 0) _exit(127);
    dup2(o, 1);
    dup2(e, 2);
    execv(argv[0], argv.data());
    _exit(127);
  }
  finished result;
  int status = 0;
  rusage usage{};
  wait4(child, &status, 0, &usage);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.peak_kib = usage.ru_maxrss;
  std::ifstream in(err);
  std::ostringstream text;
  text << in.rdbuf();
  result.err = text.str();
  return result;
}

// "2.3 MiB" as bytes, rounded up to the last decimal printed.
double stated_bytes(const std::string& err) {
  std::smatch found;
  if (!std::regex_search(err, found, std::regex(R"(need about ([0-9.]+) (bytes?|KiB|MiB|GiB))")))
    return 0;
  const std::string unit = found[2];
  const double scale = unit[0] == 'K'   ? 1024.0
                       : unit[0] == 'M' ? 1 << 20
                       : unit[0] == 'G' ? 1 << 30
                                        : 1;
  return (std::stod(found[1]) + 0.05) * scale;
}

// Noise, so that every stage and the encoder have changes to work on.
image noise_page(int width, int height) {
  std::mt19937 random(static_cast<unsigned>(width) * 31 + height);
  std::vector<std::uint8_t> values(std::size_t(width) * height);
  for (std::uint8_t& v : values) v = random() % 3 == 0 ? 30 : 220;
  return make_gray(width, height, values);
}


}  // namespace

TEST(MemoryNeed, BoundsThePeakOfPagesOfExtremeShapes) {
#ifdef TOVRI_SANITIZE
  GTEST_SKIP() << "the sanitizers' shadow memory is not in a page's need";
#endif
  const temporary_folder folder("tovri_memory_need");
  const fs::path& root = folder.path();
  ASSERT_TRUE(
      FreeImage_Save(FIF_PNG, make_uniform(1, 1, 200).get(), (root / "dot.png").c_str(), 0));
  const finished baseline = run_batch_tool(root, {"--quiet", "dot-out", "dot.png"});
  ASSERT_EQ(baseline.status, 0) << baseline.err;

  // Width, height and orientation tag as stored: the last two are turned
  // upright, a column into a line (whose bands' rows need far more than the
  // column's) and a line into a column (whose lines are padded to 4 bytes).
  const int shapes[][3] = {{1, 3000000, 1}, {3000000, 1, 1}, {1500000, 12, 1}, {40, 200000, 1},
                           {2000, 2000, 1}, {1, 3000000, 6}, {3000000, 1, 8}};
  for (const auto& [width, height, orientation] : shapes) {
    SCOPED_TRACE(testing::Message() << width << " x " << height << ", orientation " << orientation);
    const std::string name = std::to_string(width) + "x" + std::to_string(height) + "-" +
                             std::to_string(orientation);
    const fs::path file = root / (name + ".tif");
    ASSERT_TRUE(orientation == 1
                    ? FreeImage_Save(FIF_TIFF, noise_page(width, height).get(), file.c_str(), 0)
                    : write_tagged_tiff({{noise_page(width, height).get(), orientation}}, file, 64));
    const finished refused =
        run_batch_tool(root, {"--quiet", "--max-memory", "1", name + "-refused", name + ".tif"});
    const double need = stated_bytes(refused.err);
    ASSERT_GT(need, 0) << refused.err;
    // All three files, so that every encoder runs: the masks' G4, the surface's LZW.
    const finished done =
        run_batch_tool(root, {"--quiet", "--keep-intermediate", name + "-out", name + ".tif"});
    ASSERT_EQ(done.status, 0) << done.err;
    const double taken = (done.peak_kib - baseline.peak_kib) * 1024.0;
    EXPECT_LE(taken, need) << "peak " << done.peak_kib << " KiB, a one-pixel page's "
                           << baseline.peak_kib << " KiB; " << refused.err;
  }
}
