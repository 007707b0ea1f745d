// Damaged, hostile and odd inputs, and faults at the output: every run must
// end with a clear message and the right status, leave no partial or
// temporary file, and never lose a file that was already there.
#include "cli_fixture.h"

#include <zlib.h>

#include <cstring>
#include <regex>

using namespace cli;
namespace fs = std::filesystem;

namespace {

// A well-formed PNG header claiming an 8-bit grey page of width x height,
// followed by a few bytes of pixel data.
std::string png_claiming(std::uint32_t width, std::uint32_t height) {
  std::string header;
  // The IHDR data is 13 bytes: width and height as big-endian 32-bit numbers, then bit depth 8,
  // colour type 0 (grey), and zero for compression, filter and interlace. The explicit length 5
  // below is needed because the literal contains zero bytes; without it the string would stop
  // after the first byte.
  put32_big(header, width);
  put32_big(header, height);
  header += std::string("\x08\x00\x00\x00\x00", 5);
  // These 64 bytes are packed whatever size is claimed, so a claim of 1000000 x 1000000 has valid
  // chunks but almost none of its pixels.
  std::string zeros(64, '\0');
  // compressBound gives the worst case, which sizes the buffer; compress then overwrites size with
  // the length it really used, and the resize cuts off the unused tail so that it does not end up
  // in the IDAT chunk.
  uLongf size = compressBound(zeros.size());
  std::string packed(size, '\0');
  compress(reinterpret_cast<Bytef*>(packed.data()), &size,
           reinterpret_cast<const Bytef*>(zeros.data()), zeros.size());
  packed.resize(size);
  return std::string("\x89PNG\r\n\x1a\n", 8) + png_chunk("IHDR", header) +
         png_chunk("IDAT", packed) + png_chunk("IEND", "");
}

// Standard output may hold only FreeImage's framed diagnostics and the
// not-found line; standard error only lines of the tool's own.
void expect_orderly_messages(const run_result& r) {
  std::istringstream out(r.out);
  std::string line;
  // True between a line that begins with "*** " and one that ends with " ***". A frame may span
  // several lines, as in "*** PNG Format" followed by "FreeImage_Load: ... ***", and the text
  // inside it is not checked.
  bool in_frame = false;
  while (std::getline(out, line)) {
    // FreeImage's frame is preceded by a newline, so blank lines between frames are expected.
    if (line.empty() && !in_frame) continue;
    if (line.rfind("*** ", 0) == 0) in_frame = true;
    if (in_frame) {
      // This also runs on the opening line, so a frame of one line opens and closes at once. The
      // length test comes first because size() - 4 would wrap round on a shorter line.
      if (line.size() >= 4 && line.compare(line.size() - 4, 4, " ***") == 0) in_frame = false;
      continue;
    }
    EXPECT_EQ(line.rfind("File \"", 0), 0u) << "stray output: " << line;
  }
  // Output that ends inside a frame means that the closing stars were lost, and the loop above
  // would have skipped everything after the opening line.
  EXPECT_FALSE(in_frame) << "unclosed diagnostic: " << r.out;
  std::istringstream err(r.err);
  while (std::getline(err, line)) EXPECT_EQ(line.rfind("tovri_thres: ", 0), 0u) << line;
}

}  // namespace

// Cuts valid PNG, BMP and TIFF files at chosen points and adds empty files, noise and impossible
// sizes. Which message appears depends on the case, so the test asks for status 1, some message in
// the permitted form, and an unchanged directory.
TEST_F(Cli, MalformedInputsFailCleanly) {
  image page = test_page(64, 48, 9);
  const std::string png = file_bytes_of(page.get(), FIF_PNG);
  const std::string bmp = file_bytes_of(page.get(), FIF_BMP);
  std::string pixels(64 * 48, '\0');
  // The multiplication wraps modulo 256 in the cast, which gives varied grey values instead of a
  // flat page.
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<char>(i * 7);
  const std::string tiff = tiff_directory_first({{64, 48, pixels}});
  // Offset of the first pixel byte, which holds as long as tiff_directory_first puts the pixels
  // last. The page has 64 * 48 = 3072 of them, so the cut at tiff_data + 1000 keeps about a third
  // and the cut at tiff_data keeps none.
  const std::size_t tiff_data = tiff.size() - pixels.size();

  // The cut positions follow the formats. A PNG has an 8-byte signature and its IHDR data starts
  // at byte 16, so 20 bytes end after the width. Its IEND chunk takes 12 bytes, so dropping 13
  // also damages the chunk before it. An 8-bit BMP has 54 bytes of headers and then its palette,
  // so 20 ends in the headers and 200 in the palette.
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"empty.png", ""},
      {"empty", ""},
      {"noise.png", noise(3000, 1)},
      {"noise.tif", noise(3000, 2)},
      {"noise.bmp", noise(3000, 3)},
      {"noise.jpg", noise(3000, 4)},
      {"noise", noise(3000, 5)},
      {"png_in_signature.png", png.substr(0, 5)},
      {"png_in_header.png", png.substr(0, 20)},
      {"png_in_pixels.png", png.substr(0, png.size() / 2)},
      {"png_before_end.png", png.substr(0, png.size() - 13)},
      {"bmp_in_header.bmp", bmp.substr(0, 20)},
      {"bmp_in_palette.bmp", bmp.substr(0, 200)},
      {"bmp_in_pixels.bmp", bmp.substr(0, bmp.size() / 2)},
      {"tiff_in_header.tif", tiff.substr(0, 6)},
      {"tiff_in_directory.tif", tiff.substr(0, 40)},
      {"tiff_in_pixels.tif", tiff.substr(0, tiff_data + 1000)},
      {"tiff_at_pixels.tif", tiff.substr(0, tiff_data)},
      {"png_enormous.png", png_claiming(1000000, 1000000)},
      {"tiff_enormous.tif", tiff_directory_first({{1000000, 1000000, pixels}})},
  };
  for (const Case& c : cases) write_file(dir_ / c.name, c.bytes);
  // Taken once, after all the inputs are written, so an output or temporary file left by one run
  // shows up in the comparison after it.
  const std::set<std::string> inputs = files();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const run_result r = run_on(c.name);
    EXPECT_EQ(r.status, 1);
    // Either stream will do: a known extension can lead to FreeImage's diagnostic on standard
    // output, while other failures are told on standard error.
    EXPECT_FALSE(r.out.empty() && r.err.empty()) << "failed without a word";
    expect_orderly_messages(r);
    EXPECT_EQ(files(), inputs);
  }
}

TEST_F(Cli, DamagedTiffIsRefusedWithOneLine) {
  std::string pixels(64 * 48, 'x');
  const std::string tiff = tiff_directory_first({{64, 48, pixels}});
  // Header and directory stay whole and 100 of the 3072 pixel bytes remain, so the damage shows
  // only when the pixel data is looked at.
  write_file(dir_ / "cut.tif", tiff.substr(0, tiff.size() - pixels.size() + 100));
  const run_result r = run_on("cut.tif");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(line_count(r.err), 1u) << r.err;
  // rfind with position 0 can match only at the start, so a result of 0 means "begins with". The
  // rest of the line is libtiff's own wording and is left open.
  EXPECT_EQ(r.err.rfind("tovri_thres: \"cut.tif\": damaged file: libtiff: ", 0), 0u) << r.err;
  // The intact file is accepted.
  write_file(dir_ / "whole.tif", tiff);
  // Both files come from the same bytes, so this shows that the cut caused the refusal and not the
  // way the TIFF was built.
  EXPECT_EQ(run_on("whole.tif").status, 0);
}

TEST_F(Cli, EnormousPageIsRefusedBeforeDecoding) {
  // At one byte per pixel this page would take 10^12 bytes, roughly 931 GiB.
  write_file(dir_ / "huge.png", png_claiming(1000000, 1000000));
  const run_result r = run_on("huge.png");
  EXPECT_EQ(r.status, 1);
  // Had the decoder been reached, the 64 bytes of pixel data would have run out and could have
  // brought a FreeImage diagnostic here.
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("tovri_thres: not enough memory to binarize \"huge.png\" (1000000 x "
                        "1000000 pixels need about ",
                        0),
            0u)
      << r.err;
}

TEST_F(Cli, PathsWithSpacesAndNonAsciiCharactersWork) {
  image page = test_page(40, 30, 10);
  fs::create_directory(dir_ / "scans ü");
  save(page.get(), FIF_PNG, "scans ü/página 1 – ß.png");
  const run_result r = run_on("scans ü/página 1 – ß.png");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  // The results belong in the working directory, not beside the page in its subfolder.
  for (const std::string& name : outputs) EXPECT_TRUE(fs::is_regular_file(dir_ / name)) << name;
}

TEST_F(Cli, UnwritableDirectoryIsReportedPerFile) {
  // Permission bits do not stop root from writing, so the tool has to run as another user, and
  // only root can switch to one.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the tool as an unprivileged user";
  if (!fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "setpriv (util-linux) is not installed";
  image page = test_page(30, 20, 11);
  save(page.get(), FIF_PNG, "page.png");
  write_file(dir_ / "filtered.tif", "old result");
  // The other user must be able to pass through the parent directory to reach the page; otherwise
  // the run would fail for a different reason than the one tested.
  fs::permissions(root_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
  // Read and search but no write for anybody: the page can be opened, but no file can be created,
  // renamed or removed here.
  fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                            fs::perms::group_exec | fs::perms::others_read |
                            fs::perms::others_exec);
  const std::vector<std::string> as_nobody = {"--reuid=65534", "--regid=65534", "--clear-groups",
                                              TOVRI_THRES_PATH};
  // Trial run: --help exits 0 and writes no files, so any other status means that this user cannot
  // start the tool at all, which says nothing about the behaviour under test.
  std::vector<std::string> help = as_nobody;
  help.push_back("--help");
  if (run_program("/usr/bin/setpriv", help).status != 0)
    GTEST_SKIP() << "the tool's folder is not open to an unprivileged user here";
  std::vector<std::string> args = as_nobody;
  args.push_back("page.png");
  args.insert(args.end(), typical.begin(), typical.end());
  const run_result r = run_program("/usr/bin/setpriv", args);
  // Done before the checks, so the directory is writable again however they turn out.
  fs::permissions(dir_, fs::perms::owner_all);
  EXPECT_EQ(r.status, 1);
  // Three lines in this order show that a failed save does not stop the ones after it.
  EXPECT_EQ(r.err,
            "tovri_thres: cannot write \"niblack_treshold.tif\": Permission denied\n"
            "tovri_thres: cannot write \"tovri_background.tif\": Permission denied\n"
            "tovri_thres: cannot write \"filtered.tif\": Permission denied\n");
  EXPECT_EQ(read_file(dir_ / "filtered.tif"), "old result");
  EXPECT_EQ(files(), (std::set<std::string>{"page.png", "filtered.tif"}));
}

TEST_F(Cli, FailedSaveKeepsTheOldFileAndSavedOnesReplaceWhole) {
  image page = noisy_page(120, 100, 12);
  save(page.get(), FIF_PNG, "page.png");
  // Each old file holds its own name, so a mix-up between outputs would be noticed as well as a
  // loss.
  for (const std::string& name : outputs) write_file(dir_ / name, "old " + name);
  // The 4096 bytes are meant to fall between the file sizes. A mask of 120 x 100 pixels is 15
  // bytes a row, 1500 in all even uncompressed, while the 8-bit surface has 12000 bytes of noise
  // that compress badly. A change to the page size or its noise can upset this balance.
  const run_result r =
      run({"page.png", "3", "-0.2", "0", "255", "1.0", "0.5", "0.8"}, {RLIMIT_FSIZE, 4096});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "tovri_thres: cannot write \"tovri_background.tif\": File too large\n");
  EXPECT_EQ(read_file(dir_ / "tovri_background.tif"), "old tovri_background.tif");
  // The old contents were plain text, so loading as TIFF proves that these two were replaced.
  for (const char* name : {"niblack_treshold.tif", "filtered.tif"}) {
    image written(FreeImage_Load(FIF_TIFF, (dir_ / name).c_str(), 0));
    EXPECT_TRUE(written) << name;
  }
  // The page and the three outputs; a fifth entry would be a temporary file.
  EXPECT_EQ(files().size(), 4u);
}

TEST_F(Cli, ExtremeParametersRunToCompletion) {
  if (!fs::exists(SAMPLE_PAGE)) GTEST_SKIP() << "no sample page at " << SAMPLE_PAGE;
  // Values at the edge of what is accepted. Region sizes 1 and 65535 pass, where 0 and 70000 are
  // refused; 1e300 is finite, where 1e999 is not. The sixth value may not be 1, so its nearest
  // doubles on both sides are tried. The third and fourth reach the ends of the 32-bit range and
  // beyond, and also come in reversed order.
  const std::vector<std::vector<std::string>> cases = {
      {"1", "-0.2", "0", "255", "1.0", "0.5", "0.8"},
      {"65535", "-0.2", "0", "255", "1.0", "0.5", "0.8"},
      {"999", "1e300", "-2147483648", "2147483647", "1e300", "0.9999999999999999", "-1e300"},
      {"1403", "-1e300", "2147483647", "-2147483648", "-1e300", "1.0000000000000002", "1e300"},
      {"1404", "-0.2", "99999999999", "-99999999999", "0", "-1e300", "1e-300"},
  };
  for (const auto& numbers : cases) {
    // The parameters themselves label a failure, as the cases have no names.
    SCOPED_TRACE(testing::PrintToString(numbers));
    const run_result r = run_on(SAMPLE_PAGE, numbers);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    for (const std::string& name : outputs) EXPECT_TRUE(fs::is_regular_file(dir_ / name)) << name;
  }
}

namespace {

// FreeImage's PBM reader takes all six PNM kinds, so content says PBM for each.
bool pnm(FREE_IMAGE_FORMAT format) {
  return format == FIF_PBM || format == FIF_PBMRAW || format == FIF_PGM || format == FIF_PGMRAW ||
         format == FIF_PPM || format == FIF_PPMRAW;
}

std::set<std::string> file_names(const fs::path& dir) {
  std::set<std::string> names;
  // Names without their directory, in a set, so that two folders can be compared whatever order
  // the file system lists them in.
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename());
  return names;
}

// Same type, depth, size, palette and pixels; the bytes past each row's last
// pixel are padding, which some encoders leave unset.
void expect_same_content(FIBITMAP* kept, FIBITMAP* fresh) {
  // These checks are ASSERTs because the comparisons below read both bitmaps using the sizes of
  // the first; with unequal sizes they would run past the end of the second. An ASSERT leaves this
  // helper only, so the calling test goes on to its next seed.
  ASSERT_EQ(FreeImage_GetImageType(kept), FreeImage_GetImageType(fresh));
  ASSERT_EQ(FreeImage_GetBPP(kept), FreeImage_GetBPP(fresh));
  ASSERT_EQ(FreeImage_GetWidth(kept), FreeImage_GetWidth(fresh));
  ASSERT_EQ(FreeImage_GetHeight(kept), FreeImage_GetHeight(fresh));
  ASSERT_EQ(FreeImage_GetColorsUsed(kept), FreeImage_GetColorsUsed(fresh));
  // FreeImage reports 0 colours for bitmaps without a palette, and the palette comparison is then
  // skipped.
  const std::size_t palette_bytes = FreeImage_GetColorsUsed(kept) * sizeof(RGBQUAD);
  if (palette_bytes > 0) {
    EXPECT_EQ(std::memcmp(FreeImage_GetPalette(kept), FreeImage_GetPalette(fresh), palette_bytes),
              0);
  }
  // FreeImage_GetLine is the row's length in bytes without the alignment padding, unlike the
  // pitch. It rounds up to whole bytes: a 1-bit row of 10 pixels gives 2, so the 6 spare bits of
  // the last byte are still compared.
  const unsigned used = FreeImage_GetLine(kept);
  for (unsigned s = 0; s < FreeImage_GetHeight(kept); ++s) {
    EXPECT_EQ(std::memcmp(FreeImage_GetScanLine(kept, s), FreeImage_GetScanLine(fresh, s), used), 0)
        << "scan line " << s;
  }
}

}  // namespace

// The fuzzer's seeds are what the generator makes now (the same parameters and
// decoded content; encoders may leave padding bytes unset, so bytes are not
// compared), and content identifies each as the format its name says, as the
// fuzz target finds it, so that fuzzing starts in every decoder.
TEST_F(Cli, FuzzSeedsAreCurrentAndValid) {
  // The generator writes into the empty test directory, so its listing is afterwards exactly the
  // set of current seeds.
  const run_result made = run_program(MAKE_FUZZ_SEEDS_PATH, {dir_.string()});
  ASSERT_EQ(made.status, 0) << made.err;
  // Each seed starts with this many bytes of parameters, and the image file follows. The number
  // must agree with the generator and the fuzz target.
  constexpr std::size_t parameter_bytes = 11;
  // Skips the parameters and decodes the rest, handing back the detected format through the
  // reference. The memory stream reads the caller's bytes in place, so they must outlive it; the
  // const_cast is there because FreeImage_OpenMemory takes a non-const pointer.
  const auto decode = [](const std::string& bytes, FREE_IMAGE_FORMAT& format) {
    FIMEMORY* memory = FreeImage_OpenMemory(
        reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data())) + parameter_bytes,
        static_cast<DWORD>(bytes.size() - parameter_bytes));
    // The format comes from the content alone, as no name is passed. Unknown content gives a null
    // image, which the caller has to test.
    format = FreeImage_GetFileTypeFromMemory(memory, 0);
    image page(format == FIF_UNKNOWN ? nullptr : FreeImage_LoadFromMemory(format, memory, 0));
    FreeImage_CloseMemory(memory);
    return page;
  };
  const std::set<std::string> names = file_names(dir_);
  // Set equality works both ways: it catches a kept seed that is no longer generated and a new one
  // that was never added.
  EXPECT_EQ(file_names(FUZZ_SEEDS_DIR), names);
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const std::string made_bytes = read_file(dir_ / name);
    const std::string kept_bytes = read_file(fs::path(FUZZ_SEEDS_DIR) / name);
    // Both must be longer than the prefix, or the subtraction in decode would wrap round to an
    // enormous length.
    ASSERT_GT(made_bytes.size(), parameter_bytes);
    ASSERT_GT(kept_bytes.size(), parameter_bytes);
    EXPECT_EQ(kept_bytes.substr(0, parameter_bytes), made_bytes.substr(0, parameter_bytes));
    FREE_IMAGE_FORMAT kept_format = FIF_UNKNOWN, made_format = FIF_UNKNOWN;
    image kept = decode(kept_bytes, kept_format), fresh = decode(made_bytes, made_format);
    const FREE_IMAGE_FORMAT named = FreeImage_GetFIFFromFilename(name.c_str());
    ASSERT_NE(named, FIF_UNKNOWN);
    // The PNM kinds count as one format here: a .ppm seed, for example, is identified as PBM and
    // would fail a plain comparison.
    EXPECT_TRUE(kept_format == named || (pnm(kept_format) && pnm(named)))
        << "identified as "
        << (kept_format == FIF_UNKNOWN ? "unknown" : FreeImage_GetFormatFromFIF(kept_format));
    EXPECT_EQ(made_format, kept_format);
    // A null bitmap must stop the test here, because expect_same_content hands both pointers to
    // FreeImage without checking them.
    ASSERT_TRUE(kept && fresh);
    expect_same_content(kept.get(), fresh.get());
  }
}

namespace {

// An 8-bit grey PNG with an alpha channel (colour type 4).
std::string grey_alpha_png(std::uint32_t width, std::uint32_t height) {
  std::string header;
  put32_big(header, width);
  put32_big(header, height);
  header += std::string("\x08\x04\x00\x00\x00", 5);
  std::string rows;
  for (std::uint32_t y = 0; y < height; ++y) {
    // A PNG row starts with a filter byte before its pixels. With two bytes per pixel, a width of
    // 9 gives 1 + 2 * 9 = 19 bytes a row, and 5 rows give 95.
    rows += '\0';  // no filter
    // The braces build a string of two characters, a grey value and an opaque alpha. For 9 columns
    // the grey runs from 40 to 96.
    for (std::uint32_t x = 0; x < width; ++x) rows += std::string{char(40 + x * 7), '\xff'};
  }
  uLongf size = compressBound(rows.size());
  std::string packed(size, '\0');
  compress(reinterpret_cast<Bytef*>(packed.data()), &size,
           reinterpret_cast<const Bytef*>(rows.data()), rows.size());
  packed.resize(size);
  return std::string("\x89PNG\r\n\x1a\n", 8) + png_chunk("IHDR", header) +
         png_chunk("IDAT", packed) + png_chunk("IEND", "");
}

// A CMYK TIFF (four 8-bit samples, separated photometric).
void write_cmyk_tiff(const fs::path& path, std::uint32_t width, std::uint32_t height) {
  TIFF* tiff = TIFFOpen(path.c_str(), "w");
  ASSERT_NE(tiff, nullptr);
  // libtiff needs the layout tags before the first scan line is written, since they determine the
  // row length and the strips.
  TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, width);
  TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, height);
  TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 4);
  TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_SEPARATED);
  TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, height);
  // Four ink bytes per pixel, so a row 8 pixels wide takes 32 bytes, which must match the samples
  // and depth set above.
  std::string row(width * 4, '\x20');
  for (std::uint32_t y = 0; y < height; ++y) TIFFWriteScanline(tiff, row.data(), y, 0);
  // Closing writes the directory; without it the file would have no usable description of its
  // pixels.
  TIFFClose(tiff);
}

}  // namespace

TEST_F(Cli, PipesAreReadWholeAndDevicesRefused) {
  image page = test_page(40, 30, 5);
  save(page.get(), FIF_PNG, "page.png");
  ASSERT_EQ(run_on("page.png").status, 0);
  // The result from the ordinary file is the reference. The file is then removed, so that the
  // piped run cannot pass on a leftover.
  const std::string expected = read_file(dir_ / "filtered.tif");
  fs::remove(dir_ / "filtered.tif");
  // Process substitution, as a user types it: the page arrives through a pipe.
  std::vector<std::string> args = {"-c", "exec \"$0\" <(cat page.png) \"$@\"", TOVRI_THRES_PATH};
  // With bash -c, the first argument after the command becomes $0, here the tool, and these
  // parameters become "$@". The substitution puts a pipe's path in the page's place, and exec
  // makes the status the tool's own.
  args.insert(args.end(), typical.begin(), typical.end());
  const run_result piped = run_program("/bin/bash", args);
  EXPECT_EQ(piped.status, 0) << piped.out << piped.err;
  EXPECT_EQ(piped.out, "");
  EXPECT_EQ(read_file(dir_ / "filtered.tif"), expected);

  // /dev/null would read as an empty file, so the message must come from the file's type, not its
  // length.
  const run_result device = run_on("/dev/null");
  EXPECT_EQ(device.status, 1);
  EXPECT_EQ(device.out, "");
  EXPECT_EQ(device.err, "tovri_thres: \"/dev/null\": is a character device, not a file\n");
}

TEST_F(Cli, MessagesNameTheRealCause) {
  write_file(dir_ / "empty.png", "");
  write_file(dir_ / "empty.xyz", "");
  run_result r = run_on("empty.png");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("File \"empty.png\" not found.\n"), std::string::npos) << r.out;
  // The known extension keeps the traditional not-found line on standard output, while standard
  // error gives the actual reason.
  EXPECT_EQ(r.err, "tovri_thres: \"empty.png\": is empty\n");
  EXPECT_EQ(run_on("empty.xyz").err, "tovri_thres: \"empty.xyz\": is empty\n");

  // FreeImage expands grey with alpha to 32 bits per pixel, so the message has to tell this page
  // apart from an ordinary colour image of the same depth.
  write_file(dir_ / "grey_alpha.png", grey_alpha_png(9, 5));
  r = run_on("grey_alpha.png");
  EXPECT_EQ(r.out, "Unsupported color mode.\n");
  EXPECT_EQ(r.err,
            "tovri_thres: \"grey_alpha.png\": grey image with alpha of 32 bits per pixel; an "
            "8-bit greyscale bitmap is needed\n");
  write_cmyk_tiff(dir_ / "cmyk.tif", 8, 6);
  r = run_on("cmyk.tif");
  EXPECT_EQ(r.out, "Unsupported color mode.\n");
  EXPECT_EQ(r.err,
            "tovri_thres: \"cmyk.tif\": CMYK image of 32 bits per pixel; an 8-bit greyscale "
            "bitmap is needed\n");

  // The skip stands here, not at the top, so the checks above run for any user.
  if (geteuid() != 0 || !fs::exists("/usr/bin/setpriv"))
    GTEST_SKIP() << "needs root and setpriv to run the tool as an unprivileged user";
  image page = test_page(20, 16, 2);
  save(page.get(), FIF_PNG, "closed.png");
  // Only the owner, root, may read the page. Both directories are opened fully below, which leaves
  // the file's own mode as the one obstacle.
  fs::permissions(dir_ / "closed.png", fs::perms::owner_read);
  fs::permissions(root_, fs::perms::all);
  fs::permissions(dir_, fs::perms::all);
  std::vector<std::string> args = {"--reuid=65534", "--regid=65534", "--clear-groups",
                                   TOVRI_THRES_PATH, "closed.png"};
  args.insert(args.end(), typical.begin(), typical.end());
  r = run_program("/usr/bin/setpriv", args);
  // By convention 127 means that the command could not be started, so it is not an answer from the
  // tool, whose own failure status here is 1.
  if (r.status == 127) GTEST_SKIP() << "the tool's folder is not open to an unprivileged user";
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("File \"closed.png\" not found.\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "tovri_thres: \"closed.png\": Permission denied\n");
}

TEST_F(Cli, KnownDecoderFaultsCostOnePage) {
  // Inputs on which FreeImage's decoders corrupt memory: the tool survives
  // each with one line naming the file and what happened, and writes nothing.
  std::size_t cases = 0;
  for (const auto& entry : fs::directory_iterator(FUZZ_FAULTS_DIR)) {
    // Notes kept beside the samples are not inputs.
    if (entry.path().extension() == ".md") continue;
    SCOPED_TRACE(entry.path().filename().string());
    ++cases;
    const std::string name = entry.path().filename().string();
    // Working on a copy leaves the stored sample untouched, and the name without a folder is what
    // the message is expected to show.
    fs::copy_file(entry.path(), dir_ / name);
    const run_result r = run_on(name);
#ifdef TOVRI_SANITIZE
    // The sanitizers' allocators do not all catch what glibc's does (the ICO
    // overrun): there a fault may decode; the tool must survive it either way.
    EXPECT_LT(r.status, 2);
    // A fault that went unnoticed leaves the three results behind. They and the input are removed
    // so that the next sample starts in an empty directory.
    if (r.status == 0) {
      for (const std::string& output : outputs) fs::remove(dir_ / output);
      fs::remove(dir_ / name);
      continue;
    }
#endif
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // Under the sanitizers the decoder reports the fault itself and exits.
    EXPECT_TRUE(std::regex_match(
        r.err, std::regex("tovri_thres: \"" + name +
                          "\": the [A-Z0-9]+ decoder (crashed \\(SIG[A-Z]+\\)|ended "
                          "unexpectedly \\(exit status [0-9]+\\))\n")))
        << r.err;
    fs::remove(dir_ / name);
    // With the input gone, anything still here would be an output or a temporary file from the
    // failed run.
    EXPECT_TRUE(files().empty());
  }
  // Without a lower limit, an empty or mostly missing samples folder would let the loop pass
  // without testing anything.
  EXPECT_GE(cases, 6u);
}
