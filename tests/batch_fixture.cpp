/*
 * Makes the pages, command lines and folders the batch tests need, and offers two routes to a
 * result: binarize calls the stages directly, while start_batch and Batch::run launch the
 * executable. A child from start_batch can be watched with wait_for_lines and is then collected
 * with exit_status. The fixture classes resolve paths against root_, which Batch::SetUp fills in,
 * so that has to run before anything is saved or loaded. Pages are drawn from seeds, so the same
 * call gives the same pixels again.
 */
#include "batch_fixture.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <regex>
#include <sstream>

std::string parse(std::vector<std::string> args, batch_options& options) {
  // The name goes in before any pointer is taken, since an insert can move the strings that argv
  // points to.
  args.insert(args.begin(), "tovri_batch");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  return parse_options(static_cast<int>(argv.size()), argv.data(), options);
}

image busy_page(int width, int height, std::uint64_t seed) {
  random_source random{seed};
  std::vector<std::uint8_t> values;
  for (int s = 0; s < height; ++s)
    for (int x = 0; x < width; ++x) {
      int v = 150 + (x * 60) / width + random.uniform(-25, 25);
      // Strokes 2 pixels wide every 8 columns, 3 rows on and 3 off; they deepen from 30 grey
      // levels at the left to almost 120 at the right.
      if ((x / 2) % 4 == 0 && (s / 3) % 2 == 0) v -= 30 + (x * 90) / width;
      values.push_back(static_cast<std::uint8_t>(std::clamp(v, 0, 255)));
    }
  return make_gray(width, height, values);
}

parameters defaults_on(FIBITMAP* page) {
  parameters values = batch_default_parameters();
  // Dots per metre times 0.0254 is dots per inch: 11811 gives about 300. The vertical resolution
  // plays no part.
  values.region_size =
      region_on_page(batch_default_region(), FreeImage_GetDotsPerMeterX(page) * 0.0254,
                     default_assumed_dpi)
          .pixels;
  return values;
}

// The header's extern declaration gives this const external linkage, which other test files need
// to link to it.
const std::vector<std::string> typical_options = {
    "--region-size", "31",  "--sensitivity", "-0.2", "--q",        "1.0",
    "--p1",          "0.5", "--p2",          "0.8",  "--despeckle", "off"};

std::vector<std::string> with_typical(std::vector<std::string> args) {
  args.insert(args.begin(), typical_options.begin(), typical_options.end());
  return args;
}

// Hands back a clone, so the caller's image and stages.result can be changed or freed
// independently. A failed stage is recorded by EXPECT_TRUE but does not stop the function.
image binarize(FIBITMAP* page, stage_results& stages, std::optional<parameters> values,
               bool remove_specks) {
  EXPECT_TRUE(binarize_page(page, values ? *values : defaults_on(page), 0, stages));
  const page_specks specks = specks_on_page(
      default_speck_filter(),
      resolution_taken(FreeImage_GetDotsPerMeterX(page) * 0.0254, default_assumed_dpi));
  if (!remove_specks || specks.area == 0) return image(FreeImage_Clone(stages.result.get()));
  const parameters v = values ? *values : defaults_on(page);
  // despeckle has finished reading the old mask by the time reset replaces it.
  stages.result.reset(despeckle(stages.result.get(), page, stages.background.get(),
                                stages.rough_mask.get(), v.q, v.p1, v.p2, specks.area,
                                specks.distance, 0));
  return image(FreeImage_Clone(stages.result.get()));
}

image as_ground_truth(FIBITMAP* mask) {
  const int w = FreeImage_GetWidth(mask), h = FreeImage_GetHeight(mask);
  std::vector<std::uint8_t> values;
  for (int s = 0; s < h; ++s)
    for (int x = 0; x < w; ++x) values.push_back(paper_at(mask, s, x) ? 255 : 0);
  return make_gray(w, h, values);
}

std::string top_down_rows(FIBITMAP* page) {
  std::string bytes;
  for (int s = static_cast<int>(FreeImage_GetHeight(page)) - 1; s >= 0; --s)
    for (unsigned x = 0; x < FreeImage_GetWidth(page); ++x)
      bytes += static_cast<char>(gray_at(page, s, x));
  return bytes;
}

// Each search resumes one character after the last match, so overlapping matches count: "aa"
// occurs twice in "aaa".
std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

double mean_fm(const std::string& out) {
  std::smatch m;
  const std::regex pattern("mean FM ([0-9.]+)|FM ([0-9.]+)  Fps");
  // The leftmost match wins. In "mean FM 91.5" the first alternative starts earlier, so group 1
  // holds the number; otherwise group 2 does.
  return std::regex_search(out, m, pattern) ? std::stod(m[1].matched ? m[1] : m[2]) : -1;
}

// A last line without its newline counts too: "a\nb" and "a\nb\n" both give two lines, and empty
// text gives none.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::size_t with_status(const std::string& log, const std::string& status) {
  return count_of(log, "\"status\":\"" + status + "\"");
}

pid_t start_batch(const std::vector<std::string>& args, const fs::path& directory,
                  const fs::path& out, const fs::path& err) {
  std::vector<std::string> all = {TOVRI_BATCH_PATH};
  all.insert(all.end(), args.begin(), args.end());
  const pid_t child = fork();
  if (child == 0) {
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Both files are opened before chdir, so relative paths still refer to the caller's directory.
    const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (o < 0 || e < 0 || chdir(directory.c_str()) != 0) _exit(127);
    dup2(o, 1);
    dup2(e, 2);
    execv(argv[0], argv.data());
    // Reached when execv fails. _exit skips the exit handlers and buffered output that the child
    // inherited from the test process.
    _exit(127);
  }
  return child;
}

// Blocks until the child ends and reaps it, so call it once per child. A child killed by signal 9
// gives 137.
int exit_status(pid_t child) {
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool wait_for_lines(const fs::path& file, std::size_t count) {
  // 6000 tries 10 ms apart make the minute. A file that does not exist yet reads as empty, so
  // polling simply goes on.
  for (int i = 0; i < 6000; ++i) {
    if (lines_of(read_file(file)).size() >= count) return true;
    usleep(10000);
  }
  return false;
}

void Batch::save(FIBITMAP* bitmap, FREE_IMAGE_FORMAT format, const fs::path& relative) {
  fs::create_directories((root_ / relative).parent_path());
  // A failed ASSERT leaves this helper but not the test that called it.
  ASSERT_TRUE(FreeImage_Save(format, bitmap, (root_ / relative).c_str(), 0)) << relative;
}

void Batch::save_multipage(const std::vector<FIBITMAP*>& pages, const fs::path& relative) {
  fs::create_directories((root_ / relative).parent_path());
  FIMULTIBITMAP* file =
      FreeImage_OpenMultiBitmap(FIF_TIFF, (root_ / relative).c_str(), TRUE, FALSE, TRUE, 0);
  ASSERT_NE(file, nullptr);
  for (FIBITMAP* page : pages) FreeImage_AppendPage(file, page);
  // Closing is what writes the pages to disk, so its result tells whether the save worked.
  ASSERT_TRUE(FreeImage_CloseMultiBitmap(file, 0));
}

image Batch::load(const fs::path& relative) {
  return image(FreeImage_Load(FIF_TIFF, (root_ / relative).c_str(), 0));
}

std::size_t Batch::copy_kept_inputs(const fs::path& folder) {
  fs::create_directories(root_ / "in");
  std::size_t copied = 0;
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.path().extension() != ".md") {
      // copy_file throws if the name is already in in/, so no input silently replaces another.
      fs::copy_file(entry.path(), root_ / "in" / entry.path().filename());
      ++copied;
    }
  return copied;
}

std::set<std::string> Batch::files(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(root_ / dir))
    if (entry.is_regular_file()) names.insert(entry.path().lexically_relative(root_ / dir));
  return names;
}

void BatchResume::make_pages(int count, int width, int height) {
  for (int i = 0; i < count; ++i) {
    image page = noisy_page(width, height, 100 + i);
    char name[32];
    std::snprintf(name, sizeof name, "in/page%02d.png", i);
    save(page.get(), FIF_PNG, name);
  }
}

// The reference run happens on the first call and is reused later, so the pages in in/ must stay
// unchanged between calls.
void BatchResume::expect_complete(const fs::path& out) {
  if (!fs::exists(root_ / "whole")) {
    ASSERT_EQ(run({"--quiet", "whole", "in"}).status, 0);
  }
  EXPECT_EQ(files(out), files("whole"));
  for (const std::string& name : files("whole"))
    EXPECT_EQ(read_file(root_ / out / name), read_file(root_ / "whole" / name)) << name;
}

void BatchMultipage::SetUp() {
  Batch::SetUp();
  for (int i = 0; i < 3; ++i) pages_.push_back(test_page(30 + 3 * i, 20 + 2 * i, 3 + i));
  // Page 1 is about 300 dpi both ways, page 2 about 200 across and 600 down; page 3 keeps the
  // resolution it was made with.
  FreeImage_SetDotsPerMeterX(pages_[0].get(), 11811);
  FreeImage_SetDotsPerMeterY(pages_[0].get(), 11811);
  FreeImage_SetDotsPerMeterX(pages_[1].get(), 7874);
  FreeImage_SetDotsPerMeterY(pages_[1].get(), 23622);
  save_multipage({pages_[0].get(), pages_[1].get(), pages_[2].get()}, "in/scan.tif");
  single_ = test_page(20, 20, 9);
  save(single_.get(), FIF_PNG, "in/single.png");
}

void BatchMultipage::make_ground_truth(int missing) {
  for (int i = 0; i < 3; ++i) {
    // `missing` counts from 0 but file names from 1: missing = 1 leaves out scan-p2_gt.png, and -1
    // leaves out none.
    if (i == missing) continue;
    stage_results stages;
    image truth = as_ground_truth(binarize(pages_[i].get(), stages).get());
    save(truth.get(), FIF_PNG, "gt/scan-p" + std::to_string(i + 1) + "_gt.png");
  }
}
