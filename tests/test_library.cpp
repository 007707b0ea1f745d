// The buffer library against the tools' FreeImage stages: the same page as
// top-down rows, however they are laid out, gives the same three images.
#include "binarize.h"
#include "fixtures.h"
#include "scoring.h"
#include "tovri/tovri.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// A page's rows, top to bottom, in memory laid out with `pad` spare bytes a
// row, and stored bottom up when `upside_down` (a negative stride).
struct laid_out_page {
  // The view points into this vector and owns nothing, so it is good only while the object lives.
  // Moving the object keeps the vector's block and so the pointer, but a copy's view would still
  // point into the original's memory.
  std::vector<std::uint8_t> memory;
  tovri::view view;
};

// Takes an 8-bit page, since it copies one byte for each column.
laid_out_page lay_out(FIBITMAP* page, int pad, bool upside_down) {
  const int width = static_cast<int>(FreeImage_GetWidth(page));
  const int height = static_cast<int>(FreeImage_GetHeight(page));
  // Signed, because the view of an upside-down page needs it negated.
  const std::ptrdiff_t pitch = width + pad;
  laid_out_page out;
  // Fills the spare bytes with a value that isn't zero, so that a stage reading them as pixels is
  // likely to give another image.
  out.memory.assign(std::size_t(pitch) * height, 0xA5);
  for (int y = 0; y < height; ++y) {
    // Row y of the picture is FreeImage's scan line height - 1 - y.
    const int slot = upside_down ? height - 1 - y : y;
    std::memcpy(&out.memory[std::size_t(slot) * pitch], FreeImage_GetScanLine(page, height - 1 - y),
                width);
  }
  // The view starts at the picture's top row, wherever that is stored. With a height of 3 and a
  // pitch of 5, an upside-down page starts at byte 10 and steps by -5, so row 2 is at byte 0.
  out.view = {out.memory.data() + (upside_down ? std::size_t(height - 1) * pitch : 0), width,
              height, upside_down ? -pitch : pitch};
  return out;
}

// A FreeImage result as top-down bytes, masks as 0 (ink) and 255 (paper).
std::vector<std::uint8_t> rows_of(FIBITMAP* image) {
  const int width = static_cast<int>(FreeImage_GetWidth(image));
  const int height = static_cast<int>(FreeImage_GetHeight(image));
  // The depth tells masks from backgrounds: 1-bit images are widened to 0 and 255, the values the
  // library's masks hold, and the rest are copied as gray levels.
  const bool bilevel = FreeImage_GetBPP(image) == 1;
  std::vector<std::uint8_t> rows(std::size_t(width) * height);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      rows[std::size_t(y) * width + x] = bilevel ? (paper_at(image, height - 1 - y, x) ? 255 : 0)
                                                 : gray_at(image, height - 1 - y, x);
  return rows;
}

// Relies on the library's own images having no spare bytes between rows, so that width * height
// bytes from data() are exactly the pixels.
std::vector<std::uint8_t> bytes_of(const tovri::image& image) {
  return {image.data(), image.data() + std::size_t(image.width()) * image.height()};
}

// Draws settings that the library accepts. The order of the draws matters for repeating a run: an
// extra draw here shifts every later page and setting made from the same source.
tovri::parameters random_parameters(random_source& random) {
  tovri::parameters values;
  values.region_size = random.uniform(0, 3) == 0 ? random.uniform(1, 4) : random.uniform(1, 61);
  values.sensitivity = random.real(-1, 1);
  // The lower bound stays at 80 or less and the upper at 150 or more, so the two never cross.
  values.lower_bound = random.uniform(0, 3) == 0 ? random.uniform(0, 80) : 0;
  values.upper_bound = random.uniform(0, 3) == 0 ? random.uniform(150, 255) : 255;
  values.q = random.real(0, 3);
  // Stops short of 1, which the library refuses for p1.
  values.p1 = random.real(-1, 0.95);
  values.p2 = random.real(0, 1.2);
  return values;
}

}  // namespace

TEST(Library, EqualsTheFreeImageStagesForEveryLayout) {
  random_source random{20261222};
  struct shape {
    int width, height;
  };
  // Single pixels, single rows and single columns come first, where a window of nearly any size
  // reaches past the page. Random shapes follow.
  std::vector<shape> shapes = {{1, 1}, {1, 37}, {53, 1}, {2, 2}, {7, 300}, {129, 65}, {333, 211}};
  for (int i = 0; i < 25; ++i) shapes.push_back({random.uniform(1, 160), random.uniform(1, 160)});
  for (const shape& s : shapes) {
    const image page = test_page(s.width, s.height, random.next());
    const tovri::parameters values = random_parameters(random);
    stage_results expected;
    // The expected images are made once for each page, on one thread. Both layouts are compared
    // with them, so neither the stride nor the thread count may change a byte.
    ASSERT_TRUE(binarize_page(page.get(), values, 1, expected));
    for (const bool upside_down : {false, true}) {
      const int pad = random.uniform(0, 9);
      SCOPED_TRACE(std::to_string(s.width) + " x " + std::to_string(s.height) + ", region " +
                   std::to_string(values.region_size) +
                   (upside_down ? ", negative" : ", positive") + " stride, pad " +
                   std::to_string(pad));
      const laid_out_page rows = lay_out(page.get(), pad, upside_down);
      // A thread count of 0 stands for one thread per core, so it is drawn along with the explicit
      // counts.
      const tovri::stages got = tovri::binarize(rows.view, values, random.uniform(0, 4));
      EXPECT_EQ(bytes_of(got.rough_mask), rows_of(expected.rough_mask.get()));
      EXPECT_EQ(bytes_of(got.background), rows_of(expected.background.get()));
      EXPECT_EQ(bytes_of(got.result), rows_of(expected.result.get()));
    }
  }
}

TEST(Library, StagesOneByOneEqualThePipelineAndTakeAnyPaperValue) {
  random_source random{7};
  for (int i = 0; i < 10; ++i) {
    const int width = random.uniform(1, 90), height = random.uniform(1, 90);
    const image page = test_page(width, height, random.next());
    const tovri::parameters values = random_parameters(random);
    const laid_out_page rows = lay_out(page.get(), 3, i % 2 == 1);
    const tovri::stages whole = tovri::binarize(rows.view, values, 1);

    // Runs on two threads while the whole pipeline above ran on one, so this also compares thread
    // counts.
    const tovri::image rough =
        tovri::niblack_threshold(rows.view, values.region_size, values.sensitivity,
                                 values.lower_bound, values.upper_bound, 2);
    EXPECT_EQ(bytes_of(rough), bytes_of(whole.rough_mask));
    // Paper as any value but 0, as masks from elsewhere may hold it.
    tovri::image odd_paper = tovri::niblack_threshold(
        rows.view, values.region_size, values.sensitivity, values.lower_bound, values.upper_bound);
    // Ink stays 0 and each paper pixel gets its own value from 1 to 255. The two stages below
    // therefore have to test for nonzero; a comparison with 255 would take most of this paper for
    // ink.
    for (int p = 0; p < width * height; ++p)
      if (odd_paper.data()[p])
        odd_paper.data()[p] = static_cast<std::uint8_t>(random.uniform(1, 255));
    const tovri::image background =
        tovri::estimate_background(rows.view, odd_paper.view(), values.region_size);
    EXPECT_EQ(bytes_of(background), bytes_of(whole.background));
    const tovri::image result = tovri::final_threshold(
        rows.view, background.view(), odd_paper.view(), values.q, values.p1, values.p2);
    EXPECT_EQ(bytes_of(result), bytes_of(whole.result));
  }
}

TEST(Library, RefusesWhatTheToolsRefuseInTheirWords) {
  std::vector<std::uint8_t> pixels(12, 128);
  const tovri::view page{pixels.data(), 4, 3, 4};
  // Starts from the default parameters and changes one of them, so that each case has a single
  // reason to be refused and the message expected is certain.
  auto with = [](auto change) {
    tovri::parameters values;
    change(values);
    return values;
  };
  const double inf = std::numeric_limits<double>::infinity();
  struct refusal {
    tovri::view page;
    tovri::parameters values;
    int threads;
    const char* message;
  } cases[] = {
      {page, with([](auto& v) { v.region_size = 0; }), 0,
       "region_size must be an integer from 1 to 65535, not 0"},
      {page, with([](auto& v) { v.region_size = 65536; }), 0,
       "region_size must be an integer from 1 to 65535, not 65536"},
      {page, with([&](auto& v) { v.sensitivity = -inf; }), 0,
       "sensitivity must be a finite number, not -inf"},
      {page, with([](auto& v) { v.q = std::nan(""); }), 0, "q must be a finite number, not nan"},
      {page, with([](auto& v) { v.p1 = 1; }), 0, "p1 must be a finite number other than 1, not 1"},
      {page, with([&](auto& v) { v.p2 = inf; }), 0, "p2 must be a finite number, not inf"},
      {page, {}, -1, "threads must be 0 (one for each core) or more, not -1"},
      {{pixels.data(), 0, 3, 4}, {}, 0, "the page is empty (0 x 3)"},
      {{pixels.data(), 4, 0, 4}, {}, 0, "the page is empty (4 x 0)"},
      {{nullptr, 4, 3, 4}, {}, 0, "the page has no pixels"},
      {{pixels.data(), 4, 3, -3}, {}, 0, "the page's rows overlap (stride -3 for a width of 4)"},
  };
  // The last case shows that rows are judged by the size of the stride and not its sign: 3 bytes
  // from row to row cannot hold 4 pixels, whichever way the rows run.
  for (const refusal& c : cases) {
    try {
      tovri::binarize(c.page, c.values, c.threads);
      // Reached only when nothing was thrown. An exception of another type isn't caught here and
      // fails the test by itself.
      ADD_FAILURE() << "accepted: " << c.message;
    } catch (const std::invalid_argument& error) {
      EXPECT_STREQ(error.what(), c.message);
    }
  }
  std::vector<std::uint8_t> small(6, 255);
  // The mask is 3 x 2 and the page 4 x 3. A mask has to match its page in size, even when its own
  // view is sound.
  EXPECT_THROW(tovri::estimate_background(page, {small.data(), 3, 2, 3}, 3), std::invalid_argument);
  // A single value is checked as a double, before it is put into an integer field. That way 2.5
  // and 3000000000 are refused as written, not rounded or wrapped first.
  EXPECT_EQ(tovri::check("region_size", 2.5),
            "region_size must be an integer from 1 to 65535, not 2.5");
  EXPECT_EQ(tovri::check("lower_bound", 3e9),
            "lower_bound must be an integer from -2147483648 to 2147483647, not 3000000000");
  EXPECT_EQ(tovri::check("sensitivity", -0.2), "");
  EXPECT_EQ(tovri::check(tovri::parameters{}), "");
}

TEST(Library, ScoresAsTheBatchToolDoesForAnyLayout) {
  random_source random{99};
  for (int i = 0; i < 8; ++i) {
    const int width = random.uniform(1, 70), height = random.uniform(1, 70);
    const image page = test_page(width, height, random.next());
    const image truth_page = test_page(width, height, random.next());
    // The laid-out page is a temporary, and its view is valid only until the end of this
    // statement. That is long enough, because binarize returns images of its own.
    const tovri::stages result =
        tovri::binarize(lay_out(page.get(), 0, false).view, tovri::parameters{}, 1);
    const tovri::stages truth =
        tovri::binarize(lay_out(truth_page.get(), 0, false).view, tovri::parameters{}, 1);

    // The batch tool's scoring takes a flag for each pixel, true for ink, so the library's 0 and
    // 255 are turned round here.
    bilevel result_ink{width, height, {}}, truth_ink{width, height, {}};
    for (int p = 0; p < width * height; ++p) {
      result_ink.ink.push_back(result.result.data()[p] == 0);
      truth_ink.ink.push_back(truth.result.data()[p] == 0);
    }
    const measures expected = score(result_ink, prepare_ground_truth(truth_ink));

    // The ground truth laid out bottom up with spare bytes: only its rows count.
    std::vector<std::uint8_t> flipped(std::size_t(width + 2) * height, 0);
    // Row y goes to slot height - 1 - y. The two spare bytes of each row stay 0, which is the
    // value of ink, so counting them as pixels would add ink to the ground truth.
    for (int y = 0; y < height; ++y)
      std::memcpy(&flipped[std::size_t(height - 1 - y) * (width + 2)],
                  truth.result.data() + std::size_t(y) * width, width);
    const tovri::view truth_view{flipped.data() + std::size_t(height - 1) * (width + 2), width,
                                 height, -(width + 2)};
    const tovri::scores got = tovri::score(result.result.view(), truth_view);
    // The scores are compared exactly, without a tolerance, so the library has to reach the very
    // same floating-point results as the tool.
    EXPECT_EQ(got.fm, expected.fm);
    EXPECT_EQ(got.fps, expected.fps);
    EXPECT_EQ(got.psnr, expected.psnr);
    EXPECT_EQ(got.drd, expected.drd);
  }
}

TEST(Library, BuffersOfAnyLayoutGetTheImagesPixelsAndNothingElse) {
  random_source random{26};
  for (int i = 0; i < 12; ++i) {
    const int width = random.uniform(1, 120), height = random.uniform(1, 120);
    const image page = test_page(width, height, random.next());
    const tovri::parameters values = random_parameters(random);
    const laid_out_page rows = lay_out(page.get(), 2, i % 2 == 0);
    const tovri::stages expected = tovri::binarize(rows.view, values, 1);
    // This filter sees only the mask. The overload below is also given the page, the background,
    // the rough mask and the parameters, and its result is kept apart because the two may differ.
    const tovri::image plain_cleaned = tovri::despeckle(expected.result.view(), 20, 3, 1);
    // binarize's filter is the one given the page.
    tovri::image cleaned(width, height);
    tovri::despeckle(expected.result.view(), rows.view, expected.background.view(),
                     expected.rough_mask.view(), values, 20, 3, {cleaned.data(), width, height, width},
                     1);
    // Four buffers in one block, padded rows, every second one bottom up.
    const int pad = random.uniform(0, 5);
    const std::ptrdiff_t pitch = width + pad;
    // Each buffer gets pitch * height bytes of the block, filled with a marker that the last loop
    // looks for in the padding.
    std::vector<std::uint8_t> memory(4 * std::size_t(pitch) * height, 0x5A);
    tovri::buffer out[4];
    for (int b = 0; b < 4; ++b) {
      std::uint8_t* first = memory.data() + b * std::size_t(pitch) * height;
      // Odd buffers start at their last stored row and step backwards. With a pitch of 10 and a
      // height of 3, buffer 1 has bytes 30 to 59 and its top row at byte 50.
      out[b] = b % 2 ? tovri::buffer{first + (height - 1) * pitch, width, height, -pitch}
                     : tovri::buffer{first, width, height, pitch};
    }
    // Follows the stride from the top row down and takes only the width of each row, so buffers of
    // either direction compare with the library's packed images.
    const auto rows_of_buffer = [&](const tovri::buffer& b) {
      std::vector<std::uint8_t> got;
      for (int y = 0; y < height; ++y)
        got.insert(got.end(), b.pixels + y * b.stride, b.pixels + y * b.stride + width);
      return got;
    };
    // Its three images have to be compared before the calls below, which reuse the same buffers
    // for other results.
    tovri::binarize(rows.view, values, out[0], out[1], out[2], random.uniform(0, 4));
    EXPECT_EQ(rows_of_buffer(out[0]), bytes_of(expected.rough_mask));
    EXPECT_EQ(rows_of_buffer(out[1]), bytes_of(expected.background));
    EXPECT_EQ(rows_of_buffer(out[2]), bytes_of(expected.result));
    const tovri::view result_view{out[2].pixels, width, height, out[2].stride};
    tovri::despeckle(result_view, 20, 3, out[3], 3);
    EXPECT_EQ(rows_of_buffer(out[3]), bytes_of(plain_cleaned));
    // Input and output are the same memory here, which despeckle allows. It has to come after the
    // call above, which still reads the unfiltered result from this buffer.
    tovri::despeckle(result_view, 20, 3, out[2], 2);  // in place
    EXPECT_EQ(rows_of_buffer(out[2]), bytes_of(plain_cleaned));
    // The images go to other buffers than before, so the masks and the background meet the other
    // row direction, and whatever the earlier calls left has to be overwritten.
    tovri::binarize(rows.view, values, 20, 3, out[1], out[0], out[3], random.uniform(0, 4));
    EXPECT_EQ(rows_of_buffer(out[1]), bytes_of(expected.rough_mask));
    EXPECT_EQ(rows_of_buffer(out[0]), bytes_of(expected.background));
    EXPECT_EQ(rows_of_buffer(out[3]), bytes_of(cleaned));
    // Walks the rows as they are stored, not as the picture runs. The spare bytes follow the
    // pixels in each stored row for both directions, so one index serves all four buffers.
    for (int b = 0; b < 4; ++b)
      for (int y = 0; y < height; ++y)
        for (int x = width; x < pitch; ++x)
          ASSERT_EQ(memory[(b * std::size_t(height) + y) * pitch + x], 0x5A) << "a pad byte";
  }
}

TEST(Library, RefusesBuffersThatShareMemoryOrDifferInSize) {
  // Four blocks of 30 bytes, each one 6 x 5 image: the page at 0, then a at 30, b at 60 and c at
  // 90.
  std::vector<std::uint8_t> memory(4 * 30, 128);
  const tovri::view page{memory.data(), 6, 5, 6};
  const tovri::buffer a{memory.data() + 30, 6, 5, 6}, b{memory.data() + 60, 6, 5, 6},
      c{memory.data() + 90, 6, 5, 6};
  // Bytes 24 to 53, so its first row lies on the page's last row, bytes 24 to 29.
  const tovri::buffer on_page{memory.data() + 24, 6, 5, 6}, small{memory.data() + 60, 5, 5, 6};
  // Turns the outcome into text: the exception's message, or a marker when the call returns. A
  // call that is wrongly accepted then shows up as a plain difference between strings.
  const auto message = [](auto call) {
    try {
      call();
    } catch (const std::invalid_argument& e) {
      return std::string(e.what());
    }
    return std::string("nothing thrown");
  };
  const tovri::parameters values;
  EXPECT_EQ(message([&] { tovri::binarize(page, values, on_page, b, c); }),
            "the rough mask's buffer shares memory with an input");
  EXPECT_EQ(message([&] { tovri::binarize(page, values, a, a, c); }),
            "the rough mask's and the background's buffers share memory");
  EXPECT_EQ(message([&] { tovri::binarize(page, values, a, small, c); }),
            "the background's buffer is 5 x 5, the page 6 x 5");
  // The mask is read from the very buffer the background would be written to. Unlike despeckle,
  // this stage refuses to work in place.
  const tovri::view mask{a.pixels, 6, 5, 6};
  EXPECT_EQ(message([&] { tovri::estimate_background(page, mask, 3, a); }),
            "the background's buffer shares memory with an input");
}

TEST(Library, ThresholdLevelsSayExactlyWhichPixelsAreInk) {
  random_source random{4};
  for (int i = 0; i < 60; ++i) {
    const int width = random.uniform(1, 70), height = random.uniform(1, 70);
    const image page = test_page(width, height, random.next());
    tovri::parameters values = random_parameters(random);
    if (i % 5 == 0) values.q = random.real(-3, 0);  // rough paper turned ink
    // No spare bytes and top-down rows, so the stride equals the width and the loop below can
    // index the view's pixels directly by p.
    const laid_out_page rows = lay_out(page.get(), 0, false);
    const tovri::stages got = tovri::binarize(rows.view, values, 1);
    // The table has one threshold for each possible background level. It is computed on two
    // threads from the images that the pipeline made on one.
    const std::array<double, 256> threshold = tovri::final_threshold_levels(
        rows.view, got.background.view(), got.rough_mask.view(), values.q, values.p1, values.p2, 2);
    for (int p = 0; p < width * height; ++p) {
      const int pixel = rows.view.pixels[p], back = got.background.data()[p];
      // The comparison is strict: a pixel equal to the threshold for its background level is
      // paper. Both directions are checked, so ink above the threshold fails as well as paper
      // below it.
      ASSERT_EQ(pixel < threshold[back], got.result.data()[p] == 0) << "pixel " << p;
    }
  }
}
