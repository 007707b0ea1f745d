/*
 * Pairs a page with the image that says which of its pixels are ink, and measures a binarized
 * result against it. score_result has the ground truth found by name, decoded by load_ground_truth
 * and checked for size before it compares the two; score_written first decodes a result stored
 * earlier, then takes the same path. Failures and warnings come back as values, so a caller must
 * test `failed` before it uses the scores. The bilevel pages made here hold the top row first with
 * 1 for ink, while FreeImage keeps the bottom row first.
 */
#include "ground_truth.h"

#include "decoder_process.h"
#include "messages.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

namespace {

// With an error code this does not throw, and a path that does not exist gives false, so an output
// not yet written rules out no candidate.
bool same_file(const fs::path& a, const fs::path& b) {
  std::error_code error;
  return fs::equivalent(a, b, error);
}

// A ground-truth image as ink and paper, as page_ground_truth says.
page_truth load_ground_truth(const std::string& path, double decode_timeout, bilevel& ink) {
  page_truth loaded_truth;
  loaded_page loaded = load_grey_isolated(path.c_str(), decode_timeout);
  const std::string why =
      loaded.problem == load_problem::decoder_failed ? loaded.detail : loaded.messages.summary();
  if (loaded.problem == load_problem::unknown_format ||
      loaded.problem == load_problem::unreadable ||
      loaded.problem == load_problem::decoder_failed) {
    loaded_truth.failed = failure::classed(
        "ground truth " + quote(path) + " cannot be read" + (why.empty() ? std::string() : ": " + why),
        loaded.resource);
    return loaded_truth;
  }
  // Reached for the remaining problems: the file was neither unknown, unreadable nor lost to the
  // decoder, yet no image came back.
  if (!loaded.image) {
    loaded_truth.failed = failure::classed(
        "ground truth " + quote(path) + " is not a greyscale or colour bitmap", loaded.resource);
    return loaded_truth;
  }
  FIBITMAP* const grey = loaded.image.get();
  ink.width = static_cast<int>(FreeImage_GetWidth(grey));
  ink.height = static_cast<int>(FreeImage_GetHeight(grey));
  // One factor is widened before the multiplication, so a large page does not overflow int.
  ink.ink.assign(std::size_t(ink.width) * ink.height, 0);
  std::uint64_t black = 0, dark = 0;
  for (int y = 0; y < ink.height; ++y) {
    const BYTE* line = FreeImage_GetScanLine(grey, ink.height - 1 - y);
    std::uint8_t* row = &ink.ink[std::size_t(y) * ink.width];
    for (int x = 0; x < ink.width; ++x) {
      // Level 0 alone is ink. Levels 1 to 59 become paper as well, but are counted for the check
      // below.
      row[x] = line[x] == 0;
      black += line[x] == 0;
      dark += line[x] > 0 && line[x] < 60;
    }
  }
  // Ground truth that cannot be right is still scored, but not silently.
  const double pixels = static_cast<double>(ink.ink.size());
  // The path is joined on outside this buffer, so a long one cannot cut the message short.
  char text[160];
  // A single pixel at 0 turns this warning off. Without one, a page of 1000 x 1000 gets it from
  // 10,000 dark pixels on.
  if (black == 0 && dark > 0 && dark >= pixels / 100) {
    std::snprintf(text, sizeof text,
                  " has no pixel at 0 (ink) but %.1f %% dark grey ones (1 to 59): is its ink "
                  "stored as grey?",
                  100.0 * dark / pixels);
    loaded_truth.warning = "ground truth " + quote(path) + text;
  } else if (black > pixels / 2) {
    std::snprintf(text, sizeof text, " marks %.1f %% of the page as ink: is it inverted?",
                  100.0 * black / pixels);
    loaded_truth.warning = "ground truth " + quote(path) + text;
  }
  return loaded_truth;
}

}  // namespace

std::string find_ground_truth(const std::string& directory, const page_ref& page,
                              const std::vector<std::string>& outputs) {
  static const char* const suffixes[] = {"_gt", "-gt", ".gt", ""};
  static const char* const extensions[] = {
      ".png", ".tif",  ".tiff", ".bmp", ".pbm",  ".pgm", ".pnm", ".gif", ".jpg", ".jpeg",
      ".jp2", ".webp", ".PNG",  ".TIF", ".TIFF", ".BMP", ".PBM", ".PGM", ".GIF", ".JPG"};
  // Suffixes are the outer loop, so "p1_gt.jpg" is preferred to "p1.png".
  for (const char* suffix : suffixes)
    for (const char* extension : extensions) {
      const fs::path candidate = fs::path(directory) / (page.relative + suffix + extension);
      std::error_code error;
      // When the pages and their ground truth share a folder, the empty suffix leads back to the
      // page itself. The comparison is by file, not by text, so another spelling or a link is
      // caught too, and the search goes on.
      if (!fs::is_regular_file(candidate, error) || same_file(candidate, page.path)) continue;
      if (std::none_of(outputs.begin(), outputs.end(),
                       [&](const std::string& output) { return same_file(candidate, output); }))
        return candidate.string();
    }
  return {};
}

page_truth page_ground_truth(const std::string& directory, const page_ref& page,
                             const std::vector<std::string>& outputs, int width, int height,
                             double decode_timeout) {
  const std::string path = find_ground_truth(directory, page, outputs);
  if (path.empty())
    return {{},
            failure::data("no ground truth for it in " + quote(directory) + " (looked for " +
                          quote((fs::path(directory) / (page.relative + "_gt.png")).string()) +
                          " and the like)"),
            {}};
  bilevel ink;
  page_truth loaded = load_ground_truth(path, decode_timeout, ink);
  if (loaded.failed) return loaded;
  // Checked before the preparation, so a file of the wrong size does not cost that work.
  if (ink.width != width || ink.height != height) {
    loaded.failed = failure::data("ground truth " + quote(path) + " is " +
                                  std::to_string(ink.width) + " x " + std::to_string(ink.height) +
                                  ", the page " + std::to_string(width) + " x " +
                                  std::to_string(height));
    return loaded;
  }
  // `ink` is moved from here on, so its size must be read before this line. The path is set
  // afterwards because the assignment replaces the whole structure.
  loaded.truth = prepare_ground_truth(std::move(ink));
  loaded.truth.path = path;
  return loaded;
}

page_score score_result(const batch_options& options, const page_ref& page,
                        const std::vector<std::string>& outputs, const bilevel& result) {
  page_truth truth = page_ground_truth(options.ground_truth, page, outputs, result.width,
                                       result.height, options.decode_timeout);
  // Only the failure and the warning are moved out; the prepared ground truth stays in `truth` for
  // the scoring below.
  page_score scored{std::nullopt, std::move(truth.failed), std::move(truth.warning)};
  if (scored.failed) return scored;
  scored.scores = score(result, truth.truth);
  const double inverted = inverted_fm(result, truth.truth);
  // A warning from loading is kept rather than replaced. With FM 30, an inverted 60 warns because
  // it exceeds 55, and an inverted 50 does not.
  if (scored.warning.empty() && inverted > scored.scores->fm + 25) {
    char text[160];
    std::snprintf(text, sizeof text, " scores FM %.2f, and %.2f inverted: is it inverted?",
                  scored.scores->fm, inverted);
    scored.warning = "ground truth " + quote(truth.truth.path) + text;
  }
  return scored;
}

page_score score_written(const batch_options& options, const page_ref& page,
                         const std::vector<std::string>& outputs, const std::string& written,
                         int page_of_file, page_size& size) {
  loaded_page loaded = load_grey_isolated(written.c_str(), options.decode_timeout, page_of_file);
  if (!loaded.image) {
    const std::string why =
        loaded.problem == load_problem::decoder_failed ? loaded.detail : loaded.messages.summary();
    return {std::nullopt,
            failure::classed("its existing output " + quote(written) + " cannot be read" +
                                 (why.empty() ? std::string() : ": " + why),
                             loaded.resource),
            {}};
  }
  FIBITMAP* const grey = loaded.image.get();
  // Set only once the image is decoded; after a failed read the caller's value is unchanged.
  size = size_of(grey);
  bilevel result;
  result.width = size.width;
  result.height = size.height;
  result.ink.assign(std::size_t(result.width) * result.height, 0);
  for (int y = 0; y < result.height; ++y) {
    const BYTE* line = FreeImage_GetScanLine(grey, result.height - 1 - y);
    for (int x = 0; x < result.width; ++x)
      result.ink[std::size_t(y) * result.width + x] = line[x] == 0;
  }
  // The size read from the file stands for the page's, so ground truth of another size fails
  // there.
  return score_result(options, page, outputs, result);
}

bilevel mask_ink(FIBITMAP* mask) {
  bilevel ink;
  ink.width = static_cast<int>(FreeImage_GetWidth(mask));
  ink.height = static_cast<int>(FreeImage_GetHeight(mask));
  ink.ink.assign(std::size_t(ink.width) * ink.height, 0);
  for (int y = 0; y < ink.height; ++y) {
    const BYTE* line = FreeImage_GetScanLine(mask, ink.height - 1 - y);
    std::uint8_t* row = &ink.ink[std::size_t(y) * ink.width];
    // The leftmost pixel is a byte's highest bit: x = 10 is byte 1, bit 0x20. The negation turns a
    // clear bit into 1, which is ink.
    for (int x = 0; x < ink.width; ++x) row[x] = !(line[x >> 3] & (0x80 >> (x & 7)));
  }
  return ink;
}
