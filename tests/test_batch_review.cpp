// --review: where its folder may be, what its cards hold and in what order,
// its pages of cards, and what a resumed or a stopped run leaves in it. The
// rendering in a browser is tests/test_review.sh's.
#include "batch_fixture.h"
#include "review.h"

#include <gtest/gtest.h>

#include <signal.h>


namespace {

// The cards of the contact sheet of an HTML page (not the sample's).
std::size_t sheet_cards(const std::string& html) {
  // The cut at the sample section's id keeps its cards out of the count, since the sample repeats
  // pages of the sheet. On a page without that section find gives npos and substr keeps the whole
  // text.
  return count_of(html.substr(0, html.find("id=\"sample\"")), " data-flags=");
}

// Every thumbnail the page refers to, as named there.
std::vector<std::string> images_of(const std::string& html) {
  std::vector<std::string> names;
  for (std::size_t at = html.find("src=\""); at != std::string::npos; at = html.find("src=\"", at)) {
    // Steps over the five characters of src=" so that at stands on the name's first character. The
    // next search starts there and cannot find the same attribute again.
    at += 5;
    names.push_back(html.substr(at, html.find('"', at) - at));
  }
  return names;
}

review_entry entry(std::string label, std::string folder, double ink,
                   std::vector<std::string> flags = {}) {
  review_entry e;
  e.label = e.input = e.override_row = std::move(label);
  e.folder = std::move(folder);
  e.flags = std::move(flags);
  // One measure under one name for each entry, so the order the tests below see depends on ink,
  // folder and flags alone.
  e.measures = {{"ink share", ink}};
  return e;
}

}  // namespace

TEST_F(Batch, ReviewFolderIsNeitherTheOutputNorInsideAnInput) {
  save(test_page(24, 16, 1).get(), FIF_PNG, "in/a.png");
  // The message is what follows the quoted --review path, and that path is expected as it was
  // typed: "./out/" is recognised as the output folder yet reported as "./out/".
  const struct {
    std::string review, output, message;
  } cases[] = {
      {"out", "out", "is the output folder, or lies inside or around it"},
      {"./out/", "out", "is the output folder, or lies inside or around it"},
      {"out/rv", "out", "is the output folder, or lies inside or around it"},
      {"rv", "rv/out", "is the output folder, or lies inside or around it"},
      {"in/rv", "out", "lies inside the input folder \"in\""},
      {"in", "out", "lies inside the input folder \"in\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.review + " " + c.output);
    const run_result r = run({"--review", c.review, c.output, "in"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("--review \"" + c.review + "\" " + c.message), std::string::npos) << r.err;
  }
  // Looked at after all six refusals: had one of them come after the folders were made, out or
  // in/rv would be there.
  EXPECT_FALSE(fs::exists(root_ / "out"));
  EXPECT_FALSE(fs::exists(root_ / "in/rv"));
  EXPECT_EQ(files("in"), std::set<std::string>{"a.png"});
  // Two option sets, so that what the first parse stored cannot colour the second one's answer.
  batch_options tune, fit;
  EXPECT_EQ(parse({"--tune", "--ground-truth", "g", "--review", "rv", "a"}, tune),
            "--review is not used with --tune");
  EXPECT_EQ(parse({"--fit-auto", "--ground-truth", "g", "--auto-model", "m", "--review", "rv", "a"},
                  fit),
            "--review is not used with --fit-auto");
}

TEST(ReviewOrder, FlaggedFirstThenFarthestFromTheirFoldersMedian) {
  // a/ lies around 0.1 and b/ around 0.5: b/'s pages are not far from their
  // own folder's, a/'s page at 0.3 is, and the flagged page leads whatever
  // its measures.
  const std::vector<review_entry> entries = {
      entry("a1", "a", 0.10), entry("a2", "a", 0.11), entry("a3", "a", 0.30),
      entry("a4", "a", 0.09), entry("b1", "b", 0.50), entry("b2", "b", 0.52),
      entry("b3", "b", 0.48), entry("a5", "a", 0.10, {"warning"}),
  };
  const std::vector<std::size_t> order = review_order(entries);
  // Stops here on a wrong size, as the lines below index into the order.
  ASSERT_EQ(order.size(), entries.size());
  EXPECT_EQ(entries[order[0]].label, "a5");
  // The median of a/'s five values is 0.10, which puts a3 0.20 away, while b2 and b3 lie 0.02 from
  // b/'s median of 0.50. An order by plain ink would have put b2 in this place. What follows the
  // first two is left open.
  EXPECT_EQ(entries[order[1]].label, "a3");
}

TEST(ReviewSample, SeededAndStableWhateverTheOrderOfTheList) {
  std::vector<review_entry> entries;
  // Folder and ink are the same throughout, so the entries differ in nothing but their names and
  // the draw has to rest on those.
  for (int i = 0; i < 300; ++i) entries.push_back(entry("p" + std::to_string(i), ".", 0));
  // Gives labels and not indexes, because an index means another entry once the list is reversed.
  // As a set it also drops the order of the draw, and a size of 50 proves that no entry came
  // twice.
  const auto labels = [](const std::vector<review_entry>& list, std::size_t count) {
    std::set<std::string> chosen;
    for (const std::size_t i : review_sample(list, count)) chosen.insert(list[i].label);
    return chosen;
  };
  const std::set<std::string> chosen = labels(entries, 50);
  EXPECT_EQ(chosen.size(), 50u);
  std::vector<review_entry> reversed(entries.rbegin(), entries.rend());
  EXPECT_EQ(labels(reversed, 50), chosen);
  // A list shorter than the count gives all its 20 entries, none of them repeated to make up 50.
  EXPECT_EQ(labels(std::vector<review_entry>(entries.begin(), entries.begin() + 20), 50).size(), 20u);
}

TEST(ReviewHtml, NamesAreEscapedAndMadePrintable) {
  EXPECT_EQ(html_escape("a<b>&\"'c"), "a&lt;b&gt;&amp;&quot;&#39;c");
  // A byte that is not valid UTF-8 and a line feed are both spelled out as \x and two hex digits,
  // so neither reaches the page raw.
  EXPECT_EQ(html_escape("x\xff\ny"), "x\\xff\\x0ay");
  EXPECT_EQ(html_escape("Ærø.png"), "Ærø.png");
}

TEST_F(Batch, ReviewSplitsCardsIntoPagesAndEveryImageExists) {
  for (int i = 0; i < 201; ++i)
    save(test_page(24, 16, i).get(), FIF_PNG, "in/" + std::to_string(i) + ".png");
  // Page 202, in a folder of its own, with characters that mean something in HTML and a quote that
  // CSV must double.
  save(test_page(24, 16, 7).get(), FIF_PNG, "in/sub/a<b>&\"x.png");
  const run_result r = run({"--quiet", "--review", "rv", "out", "in"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string index = read_file(root_ / "rv/index.html"),
                    second = read_file(root_ / "rv/page-2.html");
  EXPECT_EQ(sheet_cards(index), 200u);
  // 202 pages at 200 cards a page leave 2 for the second one, and no third page.
  EXPECT_EQ(sheet_cards(second), 2u);
  EXPECT_EQ(count_of(index, " data-flags="), 250u);  // and the sample's 50
  EXPECT_FALSE(fs::exists(root_ / "rv/page-3.html"));
  std::size_t images = 0;
  for (const std::string& html : {index, second})
    for (const std::string& name : images_of(html)) {
      EXPECT_TRUE(fs::is_regular_file(root_ / "rv" / name)) << name;
      ++images;
    }
  // The 202 cards of the sheet and the 50 of the sample show two images each, 504 references in
  // all.
  EXPECT_EQ(images, 2u * 252);
  // The sample's cards point at the sheet's thumbnails: 404 files serve the 504 references.
  EXPECT_EQ(files("rv/thumbs").size(), 2u * 202);
  // The odd name only escaped, its override row a CSV row of its path.
  const std::string both = index + second;
  EXPECT_EQ(both.find("a<b>"), std::string::npos);
  // Two layers of quoting, CSV first: the field is put in quotes and the quote before x is
  // doubled. HTML then turns each of these into &quot;, which is why two stand before x.png.
  EXPECT_NE(both.find("value=\"&quot;in/sub/a&lt;b&gt;&amp;&quot;&quot;x.png&quot;,1,&quot;--q "
                      "1.7&quot;\""),
            std::string::npos);
  // The slash is percent-encoded in the link's fragment but left as it is in the text shown.
  EXPECT_NE(index.find("<a href=\"#folder=in%2Fsub\">in/sub</a>"), std::string::npos);
  // A shorter run over the same folder leaves no page of the longer one's.
  ASSERT_EQ(run({"--quiet", "--overwrite", "--review", "rv", "out", "in/sub"}).status, 0);
  EXPECT_EQ(sheet_cards(read_file(root_ / "rv/index.html")), 1u);
  EXPECT_FALSE(fs::exists(root_ / "rv/page-2.html"));
}

TEST_F(Batch, ReviewOfAResumedRunReusesTheThumbnailsThere) {
  for (int i = 0; i < 3; ++i)
    save(test_page(40, 30, i).get(), FIF_PNG, "in/" + std::to_string(i) + ".png");
  ASSERT_EQ(run({"--quiet", "--review", "rv", "out", "in"}).status, 0);
  page_ref kept, lost, redone;
  // Three states to resume from: kept has its output and thumbnail, lost has its output alone, and
  // redone has neither. --skip-existing passes over the first two, so lost has nothing to make a
  // thumbnail from.
  kept.path = "in/0.png";
  lost.path = "in/1.png";
  redone.path = "in/2.png";
  const std::string kept_thumb = read_file(root_ / "rv" / thumbnail_name(kept));
  fs::remove(root_ / "rv" / thumbnail_name(lost));
  fs::remove(root_ / "rv" / thumbnail_name(redone));
  fs::remove(root_ / "out/2.tif");  // decoded again: its thumbnails are remade
  const run_result r = run({"--quiet", "--skip-existing", "--review", "rv", "out", "in"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string index = read_file(root_ / "rv/index.html");
  EXPECT_EQ(count_of(index, "no thumbnail (skipped)"), 2u);  // the sheet's card and the sample's
  // Three pages are fewer than the sample takes, so each page has a card in the sheet and another
  // in the sample, and its name is found twice.
  EXPECT_EQ(count_of(index, thumbnail_name(kept)), 2u);
  EXPECT_EQ(count_of(index, thumbnail_name(redone)), 2u);
  EXPECT_EQ(read_file(root_ / "rv" / thumbnail_name(kept)), kept_thumb);
  EXPECT_TRUE(fs::exists(root_ / "rv" / thumbnail_name(redone)));
  EXPECT_FALSE(fs::exists(root_ / "rv" / thumbnail_name(lost)));
}

TEST_F(BatchResume, StoppedRunLeavesAReviewOfWhatWasDone) {
  make_pages(16);
  // With one job the pages are done one after another, which leaves some of the 16 to be stopped.
  const pid_t batch = start_batch({"--jobs", "1", "--log", "log.jsonl", "--review", "rv", "out",
                                   "in"},
                                  root_, root_ / "stdout", root_ / "stderr");
  // The signal waits for two log lines; sent at once, it could arrive before there was anything to
  // review.
  ASSERT_TRUE(wait_for_lines(root_ / "log.jsonl", 2));
  kill(batch, SIGTERM);
  // 143 is 128 + 15, the shell's figure for a process ended by SIGTERM.
  EXPECT_EQ(exit_status(batch), 143);
  const std::string index = read_file(root_ / "rv/index.html");
  const std::string log = read_file(root_ / "log.jsonl");
  EXPECT_EQ(sheet_cards(index), 16u);
  const std::size_t not_started = with_status(log, "not-started");
  // Without a page left over, the check of the "not started" text below would prove nothing about
  // a stopped run.
  EXPECT_GT(not_started, 0u);
  EXPECT_NE(index.find(std::to_string(not_started) + " not started"), std::string::npos) << index;
  // Two thumbnails for each page logged as ok, and none for the others, though all 16 have a card.
  EXPECT_EQ(files("rv/thumbs").size(), 2 * with_status(log, "ok"));
  for (const std::string& name : files("rv")) EXPECT_EQ(name.find(".tmp"), std::string::npos);
}

TEST_F(Batch, ReviewOfAPageThatFailsShowsNoThumbnailOfAnEarlierRun) {
  save(test_page(40, 30, 1).get(), FIF_PNG, "in/a.png");
  ASSERT_EQ(run({"--quiet", "--review", "rv", "out", "in"}).status, 0);
  // The name stays while the content no longer decodes, so the page keeps the thumbnail name of
  // the first run. --overwrite makes the second run try it again in spite of the output already
  // there.
  cli::write_file(root_ / "in/a.png", "not an image any more");
  EXPECT_EQ(run({"--quiet", "--overwrite", "--review", "rv", "out", "in"}).status, 1);
  page_ref page;
  page.path = "in/a.png";
  const std::string index = read_file(root_ / "rv/index.html");
  EXPECT_EQ(index.find(thumbnail_name(page)), std::string::npos);
  // Once in the sheet and once in the sample, without the "(skipped)" that a page passed over by
  // --skip-existing carries.
  EXPECT_EQ(count_of(index, ">no thumbnail<"), 2u);
}
