// Stage results kept from one page for the next: the images taken over give
// the same bytes as new ones, and the memory they hold between pages is in
// the budget until a page takes it over or would wait for it.
#include "binarize.h"
#include "fixtures.h"
#include "kept_stages.h"
#include "memory_budget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>

namespace {

constexpr std::uint64_t MiB = std::uint64_t{1} << 20;

// Everything a writer could see of an image: its shape, resolution, palette
// and every byte of its lines, the padding at their ends too.
std::string bytes_of(FIBITMAP* image) {
  std::string all = std::to_string(FreeImage_GetWidth(image)) + "x" +
                    std::to_string(FreeImage_GetHeight(image)) + "x" +
                    std::to_string(FreeImage_GetBPP(image)) + " " +
                    std::to_string(FreeImage_GetDotsPerMeterX(image)) + " " +
                    std::to_string(FreeImage_GetDotsPerMeterY(image)) + " ";
  all.append(reinterpret_cast<const char*>(FreeImage_GetPalette(image)),
             FreeImage_GetColorsUsed(image) * sizeof(RGBQUAD));
  all.append(reinterpret_cast<const char*>(FreeImage_GetBits(image)),
             std::size_t{FreeImage_GetPitch(image)} * FreeImage_GetHeight(image));
  return all;
}

// Every byte of the kept images overwritten, as a later step (the speck
// filter's result put in their place, say) may leave them.
void scribble(stage_results& stages, std::mt19937& random) {
  for (FIBITMAP* image : {stages.rough_mask.get(), stages.background.get(), stages.result.get()}) {
    BYTE* bits = FreeImage_GetBits(image);
    for (std::size_t i = 0; i < std::size_t{FreeImage_GetPitch(image)} * FreeImage_GetHeight(image);
         ++i)
      bits[i] = static_cast<BYTE>(random());
  }
}

TEST(KeptStages, ImagesTakenOverGiveWhatNewOnesGive) {
  std::mt19937 random(7);
  stage_results kept;
  // Widths whose 1-bit lines end in padding and whose 8-bit ones do not; a
  // shape change on the way, which frees the kept images.
  const int shapes[][2] = {{37, 29}, {37, 29}, {64, 40}, {64, 40}, {37, 29}, {1, 1}, {1, 1}};
  for (int page = 0; page < 2 * 7; ++page) {
    const int width = shapes[page % 7][0], height = shapes[page % 7][1];
    const image source = test_page(width, height, 100 + page);
    FreeImage_SetDotsPerMeterX(source.get(), 11811 + page);
    const parameters values{1 + 2 * (page % 5), page % 2 ? -0.2 : 0.6, 0, 255, 1.0, 0.5, 0.8};
    const int threads = 1 + page % 3;
    stage_results fresh;
    ASSERT_TRUE(binarize_page(source.get(), values, threads, fresh));
    const FIBITMAP* background_before = kept.background.get();
    const bool same_shape = kept.background &&
                            static_cast<int>(FreeImage_GetWidth(kept.background.get())) == width &&
                            static_cast<int>(FreeImage_GetHeight(kept.background.get())) == height;
    ASSERT_TRUE(binarize_page(source.get(), values, threads, kept));
    SCOPED_TRACE("page " + std::to_string(page));
    if (same_shape) {
      EXPECT_EQ(kept.background.get(), background_before);  // taken over
    }
    EXPECT_EQ(bytes_of(kept.rough_mask.get()), bytes_of(fresh.rough_mask.get()));
    EXPECT_EQ(bytes_of(kept.background.get()), bytes_of(fresh.background.get()));
    EXPECT_EQ(bytes_of(kept.result.get()), bytes_of(fresh.result.get()));
    scribble(kept, random);
  }
}

// Results of 2 MiB and more are made in mappings of their own, not by
// FreeImage: taken over from page to page, scribbled on between, and made
// afresh, they give the bytes the stages alone give in FreeImage's images.
TEST(KeptStages, LargeResultsGiveWhatTheStagesAloneGive) {
  std::mt19937 random(11);
  const int width = 1601, height = 1400;  // 8-bit lines of 1601 bytes and 3 of padding
  const image source = test_page(width, height, 5);
  const parameters values{15, 0.6, 0, 255, 2.2, 0.9, 0.6};
  const image rough(niblack_threshold(source.get(), values.region_size, values.sensitivity,
                                      values.lower_bound, values.upper_bound, 2));
  const image surface(estimate_background(source.get(), rough.get(), values.region_size, 2));
  const image result(final_threshold(source.get(), surface.get(), rough.get(), values.q,
                                     values.p1, values.p2, 2));
  ASSERT_TRUE(rough && surface && result);
  stage_results kept;
  for (int page = 0; page < 3; ++page) {
    SCOPED_TRACE("page " + std::to_string(page));
    const FIBITMAP* before = kept.background.get();
    ASSERT_TRUE(binarize_page(source.get(), values, 1 + page, kept));
    if (before) {
      EXPECT_EQ(kept.background.get(), before);  // taken over
    }
    EXPECT_NE(kept.background.get_deleter().release, nullptr);  // its own mapping
    EXPECT_EQ(bytes_of(kept.rough_mask.get()), bytes_of(rough.get()));
    EXPECT_EQ(bytes_of(kept.background.get()), bytes_of(surface.get()));
    EXPECT_EQ(bytes_of(kept.result.get()), bytes_of(result.get()));
    scribble(kept, random);
  }
}

TEST(KeptStages, ImagesWithMoreThanPixelsAreNotTakenOver) {
  const image source = test_page(20, 10, 3);
  const parameters values{5, -0.2, 0, 255, 1.0, 0.5, 0.8};
  stage_results kept;
  ASSERT_TRUE(binarize_page(source.get(), values, 1, kept));
  FreeImage_SetMetadataKeyValue(FIMD_COMMENTS, kept.result.get(), "Comment", "left by a step");
  ASSERT_TRUE(binarize_page(source.get(), values, 1, kept));
  EXPECT_EQ(FreeImage_GetMetadataCount(FIMD_COMMENTS, kept.result.get()), 0u);
}

TEST(KeptStages, KeptMemoryIsTakenOverOrGivenBackBeforeAPageWaits) {
  memory_budget budget(100 * MiB, [] { return std::uint64_t{0}; });
  std::uint64_t available = 0;
  memory_budget::reservation other, kept, page;
  ASSERT_TRUE(budget.reserve(50 * MiB, other, available));
  ASSERT_TRUE(budget.reserve(40 * MiB, kept, available));
  kept.shrink_to(30 * MiB);  // the images, not the whole page
  EXPECT_EQ(kept.bytes(), 30 * MiB);
  // 50 + 40 fit in 100 with the kept 30 counted as the page's.
  ASSERT_TRUE(budget.take_over(kept, 40 * MiB, page));
  EXPECT_EQ(page.bytes(), 40 * MiB);
  EXPECT_EQ(kept.bytes(), 0u);
  // Held: 50 + 40. A page of 60 beside the 50 does not fit: nothing moves.
  kept = std::move(page);
  kept.shrink_to(30 * MiB);
  EXPECT_FALSE(budget.take_over(kept, 60 * MiB, page));
  EXPECT_EQ(kept.bytes(), 30 * MiB);
  EXPECT_EQ(page.bytes(), 0u);
  // 50 + 30 kept + 40 would wait: the kept memory goes first, and then the
  // page fits at once.
  int asked = 0;
  ASSERT_TRUE(budget.reserve(40 * MiB, page, available, [&] {
    ++asked;
    kept.release();
  }));
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(page.bytes(), 40 * MiB);
}

TEST(KeptStages, ThePoolKeepsWholeResultsWithinTheirPagesNeed) {
  memory_budget budget(100 * MiB, [] { return std::uint64_t{0}; });
  kept_stages_pool pool(budget);
  std::unique_ptr<kept_stages> arena = pool.take();
  memory_budget::reservation page;
  std::uint64_t available = 0;
  const image source = test_page(40, 30, 5);
  const parameters values{5, -0.2, 0, 255, 1.0, 0.5, 0.8};
  ASSERT_TRUE(pool.admit(*arena, 10 * MiB, page, available));
  stage_results stages;
  ASSERT_TRUE(binarize_page(source.get(), values, 1, stages));
  FIBITMAP* const result = stages.result.get();
  kept_stages_pool::keep(*arena, stages, 10 * MiB, page);
  EXPECT_EQ(page.bytes(), 0u);
  EXPECT_GT(arena->held.bytes(), 0u);
  EXPECT_LT(arena->held.bytes(), 10 * MiB);
  // The next page of that need takes them over; one of another need does not.
  ASSERT_TRUE(pool.admit(*arena, 10 * MiB, page, available));
  EXPECT_EQ(page.bytes(), 10 * MiB);
  EXPECT_EQ(arena->images.result.get(), result);
  stages = std::move(arena->images);
  kept_stages_pool::keep(*arena, stages, 10 * MiB, page);
  ASSERT_TRUE(pool.admit(*arena, 12 * MiB, page, available));
  EXPECT_FALSE(arena->images.result);
  EXPECT_EQ(arena->held.bytes(), 0u);
  // A page without all three results keeps nothing.
  stages = {};
  ASSERT_TRUE(binarize_page(source.get(), values, 1, stages));
  stages.result.reset();
  kept_stages_pool::keep(*arena, stages, 12 * MiB, page);
  EXPECT_FALSE(arena->images.rough_mask);
  EXPECT_EQ(arena->held.bytes(), 0u);
  pool.give_back(std::move(arena));
}

// A page that waits for memory which a finished page's images keep: the
// images go once they are back in the pool, however late, and the page goes on.
TEST(KeptStages, APageThatWaitsGetsTheImagesOfPagesDoneMeanwhile) {
  const image source = test_page(40, 30, 5);
  stage_results stages;
  ASSERT_TRUE(binarize_page(source.get(), {5, -0.2, 0, 255, 1.0, 0.5, 0.8}, 1, stages));
  memory_budget budget(50 * MiB, [] { return std::uint64_t{0}; });
  kept_stages_pool pool(budget);
  std::unique_ptr<kept_stages> done = pool.take();
  memory_budget::reservation page;
  std::uint64_t available = 0;
  ASSERT_TRUE(pool.admit(*done, 20 * MiB, page, available));
  kept_stages_pool::keep(*done, stages, 20 * MiB, page);
  ASSERT_GT(done->held.bytes(), 0u);
  std::atomic<bool> got{false};
  std::thread waiting([&] {
    std::unique_ptr<kept_stages> own = pool.take();
    memory_budget::reservation whole;
    std::uint64_t ignored = 0;
    got = pool.admit(*own, 50 * MiB, whole, ignored);
    pool.give_back(std::move(own));
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(got);  // the finished page's worker has not given its images back yet
  pool.give_back(std::move(done));
  for (int i = 0; i < 1000 && !got; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!got) {
    ADD_FAILURE() << "the waiting page never got the kept memory";
    std::_Exit(1);  // it waits for ever
  }
  waiting.join();
}

}  // namespace
