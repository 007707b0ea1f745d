// --sample (a seeded draw of whole files from the run's list) and
// --overrides (other options for chosen pages, from a CSV): the drawing
// in-process, and the real executable over small collections.
#include "batch_fixture.h"
#include "inputs.h"

#include <gtest/gtest.h>

#include <tiffio.h>

#include <algorithm>
#include <random>
#include <sstream>
#include <tuple>
#include <set>
#include <string>
#include <string_view>
#include <vector>

using cli::write_file;

namespace {

// Turns the flags of sample_drawn into a set of paths, so that draws from differently ordered
// lists can be compared directly.
std::set<std::string> drawn_of(const std::vector<std::string>& paths, sample_spec sample) {
  // The views point into paths, which has to stay alive and unchanged while they are in use.
  const std::vector<std::string_view> views(paths.begin(), paths.end());
  // drawn[i] answers for paths[i]; the flags follow the order of the list and not that of the
  // draw.
  const std::vector<bool> drawn = sample_drawn(views, sample);
  std::set<std::string> taken;
  for (std::size_t i = 0; i < paths.size(); ++i)
    if (drawn[i]) taken.insert(paths[i]);
  return taken;
}

TEST(Sample, DrawsTheSameFilesOfAListInAnyOrderAndOthersForAnotherSeed) {
  std::vector<std::string> paths;
  // Names spread over seven folders, box0 to box6: file 9, for one, is scans/box2/p9.tif.
  for (int i = 0; i < 500; ++i) paths.push_back("scans/box" + std::to_string(i % 7) + "/p" +
                                                std::to_string(i) + ".tif");
  const std::set<std::string> first = drawn_of(paths, {20, 1});
  EXPECT_EQ(first.size(), 20u);
  std::vector<std::string> shuffled = paths;
  // The generator has a fixed seed, so a failure here comes back on the next run.
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(5));
  EXPECT_EQ(drawn_of(shuffled, {20, 1}), first);
  const std::set<std::string> other = drawn_of(paths, {20, 2});
  EXPECT_EQ(other.size(), 20u);
  EXPECT_NE(other, first);
  // A larger sample holds the smaller one: a file's key is its own.
  const std::set<std::string> larger = drawn_of(paths, {40, 1});
  // std::includes needs both ranges sorted, which the sets see to.
  EXPECT_TRUE(std::includes(larger.begin(), larger.end(), first.begin(), first.end()));
  // A count equal to the list, one above it and one far above it all take every file.
  for (const std::uint64_t all : {500u, 501u, 100000u})
    EXPECT_EQ(drawn_of(paths, {all, 1}).size(), paths.size()) << all;
  // An empty list with a count of 3 is no error and draws nothing.
  EXPECT_EQ(drawn_of({}, {3, 1}).size(), 0u);
}

TEST(Sample, ReadsCountAndSeedStrictly) {
  // A count alone means seed 1, and 0 is a seed like another. The largest seed is INT64_MAX,
  // although the field it is read into is unsigned.
  for (const auto& [text, count, seed] :
       std::vector<std::tuple<std::string, std::uint64_t, std::uint64_t>>{
           {"200", 200, 1}, {"5@0", 5, 0}, {"1@9223372036854775807", 1, INT64_MAX}}) {
    sample_spec read;
    EXPECT_EQ(read_sample(text, read), "") << text;
    EXPECT_EQ(read.count, count) << text;
    EXPECT_EQ(read.seed, seed) << text;
  }
  // A count of zero, signs, blanks, fractions, a missing half and a second @ are all refused. The
  // last text is INT64_MAX + 1, which would still fit 64 unsigned bits, so the limit is checked
  // and not left to overflow.
  for (const std::string text : {"0", "", "-3", "+3", "3@", "@3", "3@-1", "3@x", "3.0", "3@1@2",
                                 " 3", "3@9223372036854775808"}) {
    sample_spec read;
    EXPECT_NE(read_sample(text, read), "") << text;
  }
  batch_options options;
  // The same text through the command line's parser, where an empty answer means no error.
  EXPECT_EQ(parse({"--sample", "7@3", "out", "in"}, options), "");
  EXPECT_EQ(options.sample.count, 7u);
  EXPECT_EQ(options.sample.seed, 3u);
}

// A folder of small pages, one a three-page TIFF, for the runs below.
class BatchSample : public Batch {
 protected:
  // Makes 13 files with 15 pages: p0 to p10 by twos and book.tif in in/even, p1 to p11 by twos in
  // in/odd. The counts in the tests below rest on these numbers.
  void SetUp() override {
    Batch::SetUp();
    for (int i = 0; i < 12; ++i) {
      // The number of the page seeds its picture. The book's pages take 20 to 22, clear of the 0
      // to 11 used here.
      const image page = busy_page(40, 30, static_cast<std::uint64_t>(i));
      save(page.get(), FIF_PNG, "in/" + std::string(i % 2 ? "odd/" : "even/") + "p" +
                                    std::to_string(i) + ".png");
    }
    const image a = busy_page(40, 30, 20), b = busy_page(40, 30, 21), c = busy_page(40, 30, 22);
    save_multipage({a.get(), b.get(), c.get()}, "in/even/book.tif");
  }

  // Runs the tool and gives its standard output as lines. The status is checked with EXPECT
  // because ASSERT returns without a value and cannot stand in a function that returns one.
  std::vector<std::string> listed(std::vector<std::string> args) {
    const run_result r = run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    return lines_of(r.out);
  }
};

TEST_F(BatchSample, ListsTheSameFilesInAnyInputOrderAndShardsTheSample) {
  const std::vector<std::string> sample =
      listed({"--list-inputs", "--sample", "5", "out", "in/even", "in/odd"});
  ASSERT_EQ(sample.size(), 5u);
  // Files are picked by their keys but listed by path, whatever order the folders were given in.
  EXPECT_TRUE(std::is_sorted(sample.begin(), sample.end()));
  // The folders change places and the default seed is written out; neither may alter the draw.
  EXPECT_EQ(listed({"--list-inputs", "--sample", "5@1", "out", "in/odd", "in/even"}), sample);
  EXPECT_NE(listed({"--list-inputs", "--sample", "5@9", "out", "in/even", "in/odd"}), sample);
  // 13 is the whole collection, and 99 below is more than there is: both list everything.
  EXPECT_EQ(listed({"--list-inputs", "--sample", "13", "out", "in"}).size(), 13u);
  EXPECT_EQ(listed({"--list-inputs", "--sample", "99", "out", "in"}),
            listed({"--list-inputs", "out", "in"}));
  // The shards of a sample make up the sample, each file once.
  std::vector<std::string> shards =
      listed({"--list-inputs", "--sample", "5", "--shard", "0/2", "out", "in/even", "in/odd"});
  for (const std::string& line :
       listed({"--list-inputs", "--sample", "5", "--shard", "1/2", "out", "in/even", "in/odd"}))
    shards.push_back(line);
  // The two shards come one after the other, so their lines need sorting before the comparison. In
  // a vector a file held by both shards would still show up as one line too many. Were each shard
  // to draw its own sample of 5, there would be up to 10 lines here.
  std::sort(shards.begin(), shards.end());
  EXPECT_EQ(shards, sample);
}

TEST_F(BatchSample, RunsEveryPageOfTheFilesDrawn) {
  // Seeds until one draws the multi-page file: its pages come together.
  for (int seed = 1; seed < 200; ++seed) {
    const std::string drawn = "--sample=4@" + std::to_string(seed);
    // --list-inputs tells what a seed draws without the cost of running its pages.
    const std::vector<std::string> drawn_files = listed({"--list-inputs", drawn, "out", "in"});
    if (std::find(drawn_files.begin(), drawn_files.end(), "in/even/book.tif") == drawn_files.end())
      continue;
    const run_result r = run({drawn, "--log", "log.jsonl", "out", "in"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string log = read_file(root_ / "log.jsonl");
    // Three files of one page and the book's three pages make 6 records. The sample counts files,
    // so 4 drawn files may well give more than 4 pages.
    EXPECT_EQ(lines_of(log).size(), 6u) << log;
    for (const char* page : {"book-p1.tif", "book-p2.tif", "book-p3.tif"})
      EXPECT_TRUE(fs::exists(root_ / "out/even" / page)) << page;
    EXPECT_EQ(files(root_ / "out").size(), 6u);
    // One seed that draws the book is enough; the failure below is reached when all 199 have
    // missed it.
    return;
  }
  FAIL() << "no seed drew the multi-page file";
}

// The ImageDescription of a TIFF's first page.
std::string description_of(const fs::path& path) {
  // Stays empty when the file cannot be opened or has no such tag.
  std::string text;
  if (TIFF* tiff = TIFFOpen(path.c_str(), "r")) {
    const char* value = nullptr;
    // The string belongs to the open TIFF, so it is copied into text before TIFFClose.
    if (TIFFGetField(tiff, TIFFTAG_IMAGEDESCRIPTION, &value)) text = value;
    TIFFClose(tiff);
  }
  return text;
}

// Every pixel of a 1-bit result, row by row.
std::vector<bool> pixels_of(FIBITMAP* mask) {
  std::vector<bool> pixels;
  // No image gives no pixels, so a file that failed to load compares unequal to one that did.
  if (!mask) return pixels;
  // FreeImage counts its scan lines from the bottom of the picture. That does not matter here,
  // since both images of a comparison are read alike.
  for (unsigned y = 0; y < FreeImage_GetHeight(mask); ++y) {
    const BYTE* line = FreeImage_GetScanLine(mask, static_cast<int>(y));
    // The leftmost pixel is the highest bit of its byte: x = 10 is in byte 1, shifted down by 7 -
    // 2 = 5. Going by width rather than by bytes leaves out the padding bits at the end of a row.
    for (unsigned x = 0; x < FreeImage_GetWidth(mask); ++x)
      pixels.push_back(line[x / 8] >> (7 - x % 8) & 1);
  }
  return pixels;
}

class BatchOverrides : public BatchSample {
 protected:
  // Writes the rows to overrides.csv in the test's folder and runs the tool with them. The tool
  // gets the bare name, and this is how its messages and records cite a row, as in
  // overrides.csv:2.
  run_result run_with(const std::string& csv, std::vector<std::string> args) {
    write_file(root_ / "overrides.csv", csv);
    // Put in front, so that the folders the caller gives stay last.
    args.insert(args.begin(), {"--overrides", "overrides.csv"});
    return run(args);
  }
  // The output's pixels and provenance, and that they are another run's.
  void expect_same_page(const std::string& out, const std::string& other, const std::string& name,
                        const std::string& provenance_added) {
    const image ours = load(out + "/" + name), theirs = load(other + "/" + name);
    // A failed ASSERT leaves this helper and not the test that called it; here it keeps null
    // images from the comparisons.
    ASSERT_TRUE(ours && theirs) << name;
    EXPECT_EQ(pixels_of(ours.get()), pixels_of(theirs.get())) << name;
    // The provenance must be the other run's plus the row's mark at its end. Any option taken
    // differently from the command line would show in the part before it.
    EXPECT_EQ(description_of(root_ / out / name),
              description_of(root_ / other / name) + provenance_added)
        << name;
  }
};

TEST_F(BatchOverrides, APageWithAnOverrideIsThatPageRunWithItsOptions) {
  // The sets cover a value after a blank and after =, a name with an underscore, a switch without
  // a value, and sizes both in pixels and as a length.
  for (const std::string options :
       {"--q 1.7 --region-size 2.6mm", "--sensitivity=0.3 --p1 0.8 --lower_bound 10",
        "--auto --q 1.9", "--region-size 21 --polarity light-ink"}) {
    SCOPED_TRACE(options);
    // Each round starts without the outputs of the one before, as the same folders are written
    // again.
    fs::remove_all(root_ / "over");
    fs::remove_all(root_ / "given");
    const std::string csv = "input,page,options\r\nin/odd/p3.png,,\"" + options +
                            "\"\r\neven/book,2," + options + "\r\n";
    // No speck filter, which would take most of these small pages' ink.
    const run_result over =
        run_with(csv, {"--despeckle", "off", "--log", "over.jsonl", "over", "in"});
    ASSERT_EQ(over.status, 0) << over.err;
    // The same options on the command line.
    std::vector<std::string> given;
    std::istringstream words(options);
    // Splitting at blanks is enough, as no value in the list above contains one.
    for (std::string word; words >> word;) given.push_back(word);
    // The speck filter is off in all the runs compared; a difference there would change the pixels
    // as well as the provenance.
    given.insert(given.end(), {"--despeckle", "off", "given", "in"});
    ASSERT_EQ(run(given).status, 0);
    expect_same_page("over", "given", "odd/p3.tif", " override=overrides.csv:2");
    expect_same_page("over", "given", "even/book-p2.tif", " override=overrides.csv:3");
    // The others are the run's own: byte for byte a run without the file.
    ASSERT_EQ(run({"--despeckle", "off", "plain", "in"}).status, 0);
    for (const char* other : {"odd/p1.tif", "even/book-p1.tif", "even/book-p3.tif"})
      EXPECT_EQ(read_file(root_ / "over" / other), read_file(root_ / "plain" / other)) << other;
    // The options do change the page, so the equality above tells.
    EXPECT_NE(pixels_of(load("over/odd/p3.tif").get()), pixels_of(load("plain/odd/p3.tif").get()));
    fs::remove_all(root_ / "plain");
    const std::string log = read_file(root_ / "over.jsonl");
    EXPECT_EQ(count_of(log, "\"override\":\"overrides.csv:2\",\"version\""), 1u) << log;
    EXPECT_EQ(count_of(log, "\"override\":\"overrides.csv:3\",\"version\""), 1u) << log;
    // With the two counts above this shows that no other page's record mentions an override.
    EXPECT_EQ(count_of(log, "\"override\""), 2u);
    // The next round's counts must see that round's records alone.
    fs::remove(root_ / "over.jsonl");
  }
}

TEST_F(BatchOverrides, APageRowGoesBeforeItsFilesRowAndANameBeforeNothing) {
  const run_result r = run_with(
      "input,page,options\n"
      "\"even/book\",,--q 1.7\n"
      "in/even/book.tif,3,\"--q\n1.9\"\n"  // a quoted field across lines
      "even/p0,,--q 1.9\n",
      {"--log", "log.jsonl", "out", "in"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string log = read_file(root_ / "log.jsonl");
  for (const auto& [page, where] : std::vector<std::pair<std::string, std::string>>{
           {"\"input\":\"in/even/book.tif\",\"page\":1,", "overrides.csv:2"},
           {"\"input\":\"in/even/book.tif\",\"page\":2,", "overrides.csv:2"},
           {"\"input\":\"in/even/book.tif\",\"page\":3,", "overrides.csv:3"},
           {"\"input\":\"in/even/p0.png\",", "overrides.csv:5"}}) {
    const std::size_t at = log.find(page);
    ASSERT_NE(at, std::string::npos) << page;
    // Cut at the line's end, so that an override in a later record cannot pass for this one's.
    const std::string record = log.substr(at, log.find('\n', at) - at);
    EXPECT_NE(record.find("\"override\":\"" + where + "\""), std::string::npos) << record;
  }
  // The book's three pages and p0; the remaining eleven pages carry no override.
  EXPECT_EQ(count_of(log, "\"override\""), 4u);
}

TEST_F(BatchOverrides, RefusesWhatIsWrongBeforeAnyPageWithItsLine) {
  const std::string head = "input,page,options\n";
  for (const auto& [csv, said] : std::vector<std::pair<std::string, std::string>>{
           {head + "p0,,--q 1\np1,,--foo 1.7\n", "overrides.csv:3: unknown option \"--foo\""},
           {head + "p0,,--q abc\n", "overrides.csv:2: --q: "},
           {head + "p0,,--q\n", "overrides.csv:2: --q needs a value"},
           {head + "p0,,--region-size 0mm\n", "overrides.csv:2: --region-size"},
           {head + "p0,,--auto=1\n", "overrides.csv:2: --auto takes no value"},
           {head + "p0,,q 1\n", "overrides.csv:2: \"q\" is no option"},
           {head + "p0,,--jobs 4\n", "overrides.csv:2: --jobs is not for one page"},
           {head + "p0,,--auto-model m.txt\n", "overrides.csv:2: --auto-model is not for one page"},
           {head + "p0,,--polarity dark\n",
            "overrides.csv:2: --polarity must be dark-ink, light-ink or auto, not \"dark\""},
           {head + "p0,,\n", "overrides.csv:2: no options given"},
           {head + ",,--q 1\n", "overrides.csv:2: no input named"},
           {head + "p0,0,--q 1\n", "overrides.csv:2: the page must be a whole number from 1"},
           {head + "p0,x,--q 1\n", "overrides.csv:2: the page must be a whole number from 1"},
           {head + "p0,,--q 1,more\n", "overrides.csv:2: 4 fields, not 3"},
           {head + "p0,\"1,--q 1\n", "overrides.csv:2: a quoted field is not closed"},
           {head + "p0,1\"\",--q 1\n", "overrides.csv:2: a quote inside a field"},
           {"input,options\np0,--q 1\n", "overrides.csv:1: the first row must be the header"},
           {"", "overrides.csv:1: the first row must be the header"},
           {head + "p0,2,--q 1\n\np0,2,--q 2\n", "overrides.csv:4: the same page as line 2"},
           {head + "even/p0,,\"--q\n1\"\nnone.png,,--q 1\n",
            "overrides.csv:4: \"none.png\" is none of the run's input files"},
           {head + "in/even/p2.png,,--q 1\neven/p2,,--q 2\n",
            "overrides.csv:3: the same page of \"in/even/p2.png\" as line 2"},
           {head + "even/p0,2,--q 1\n", "overrides.csv:2: \"in/even/p0.png\" has 1 page, not 2"},
           {head + "even/book,4,--q 1\n", "overrides.csv:2: \"in/even/book.tif\" has 3 pages, not 4"},
       }) {
    SCOPED_TRACE(csv);
    const run_result r = run_with(csv, {"out", "in"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("tovri_batch: " + said), std::string::npos) << r.err;
    // One line on standard error: the first wrong row ends the run and the rest are not listed.
    EXPECT_EQ(count_of(r.err, "\n"), 1u) << r.err;
    // The output folder may have been made by then, but nothing may be in it.
    EXPECT_TRUE(!fs::exists(root_ / "out") || files(root_ / "out").empty());
  }
  // An overrides file that cannot be read ends the run with 2, as a wrong row does, and is not
  // taken for an empty one.
  const run_result missing = run({"--overrides", "nowhere.csv", "out", "in"});
  EXPECT_EQ(missing.status, 2);
  EXPECT_NE(missing.err.find("cannot read the overrides \"nowhere.csv\""), std::string::npos);
  batch_options options;
  EXPECT_EQ(parse({"--tune", "--ground-truth", "gt", "--overrides", "o.csv", "in"}, options),
            "--overrides is not used with --tune");
}

TEST_F(BatchOverrides, RowsNameFilesOfTheWholeListWhateverTheSampleOrShard) {
  const std::string csv = "input,page,options\nin/even/p0.png,,--q 1.7\nodd/p11,,--q 1.9\n";
  // Two files out of 13, or one shard of five, need not hold p0 or p11. A row for a file outside
  // the part must still pass, where a file missing from the whole list is an error in the test
  // above.
  for (const std::vector<std::string>& part :
       {std::vector<std::string>{"--sample", "2"}, {"--shard", "0/5"}, {"--shard", "4/5"}}) {
    std::vector<std::string> args = part;
    args.insert(args.end(), {"out", "in"});
    const run_result r = run_with(csv, args);
    EXPECT_EQ(r.status, 0) << r.err;
    // Otherwise the next part could meet outputs left by this one.
    fs::remove_all(root_ / "out");
  }
}

}  // namespace
