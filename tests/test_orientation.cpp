// Orientation tags: a page stored turned or mirrored, with its tag (JPEG and
// WebP EXIF, PNG eXIf, the TIFF tag), comes out of tovri_batch as its upright
// page does; --ignore-orientation keeps the stored pixels; tovri_thres takes
// the stored pixels always.
#include "batch_fixture.h"
#include "tagged_tiff.h"
#include "orientation.h"

#include <gtest/gtest.h>

#include <tiffio.h>
#include <zlib.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

// The EXIF block that says `orientation`: a TIFF header and one directory
// holding the tag, in either byte order, maybe after "Exif\0\0".
std::string exif_block(int orientation, bool little, bool prefixed) {
  // Writes the low `bytes` bytes of a value in the block's byte order: 0x0112 in two bytes is 12
  // 01 when little, 01 12 when big. Widths stay at 4 or less, since a 32-bit value cannot be
  // shifted by 32 or more.
  const auto number = [&](std::uint32_t value, int bytes) {
    std::string out(bytes, '\0');
    for (int i = 0; i < bytes; ++i)
      out[little ? i : bytes - 1 - i] = static_cast<char>(value >> (8 * i) & 0xFF);
    return out;
  };
  // The length 6 is given because a string built from the bare literal would stop at its first NUL
  // and lose both of them.
  std::string block = prefixed ? std::string("Exif\0\0", 6) : std::string();
  block += little ? "II" : "MM";
  // The directory offset, 8, counts from the byte-order mark and not from the "Exif" prefix, so it
  // is the same with and without the prefix.
  block += number(42, 2) + number(8, 4);
  block += number(2, 2);  // entries: a resolution unit first, so the search goes past one
  // An entry is 12 bytes: tag, type 3 (a 16-bit number), count 1 and a 4-byte value field. A
  // 16-bit value sits in the first half of that field in both byte orders, so it is written as two
  // bytes and then two of padding; one 4-byte number would put it in the wrong half when
  // big-endian.
  block += number(0x0128, 2) + number(3, 2) + number(1, 4) + number(2, 2) + number(0, 2);
  block += number(0x0112, 2) + number(3, 2) + number(1, 4) + number(orientation, 2) + number(0, 2);
  // A zero offset ends the chain of directories. The block is then 8 + 2 + 2 * 12 + 4 = 38 bytes,
  // or 44 with the prefix.
  return block + number(0, 4);
}

// PNG stores its chunk lengths and checksums in this order.
std::string big_endian_32(std::uint32_t value) {
  return {static_cast<char>(value >> 24), static_cast<char>(value >> 16 & 0xFF),
          static_cast<char>(value >> 8 & 0xFF), static_cast<char>(value & 0xFF)};
}
// RIFF, the container of WebP, stores its sizes in this order.
std::string little_endian_32(std::uint32_t value) {
  return {static_cast<char>(value & 0xFF), static_cast<char>(value >> 8 & 0xFF),
          static_cast<char>(value >> 16 & 0xFF), static_cast<char>(value >> 24)};
}

// A JPEG with an APP1 EXIF segment right after its start.
std::string tag_jpeg(const std::string& jpeg, int orientation) {
  const std::string exif = exif_block(orientation, false, true);
  // A JPEG segment's length counts its own two bytes but not the marker: 44 + 2 = 46, written high
  // byte first as 00 2E.
  const std::size_t length = exif.size() + 2;
  // The first two bytes are the start-of-image marker, which has to stay in front of the new
  // segment.
  return jpeg.substr(0, 2) + "\xFF\xE1" + static_cast<char>(length >> 8) +
         static_cast<char>(length & 0xFF) + exif + jpeg.substr(2);
}

// A PNG with an eXIf chunk after its header chunk.
std::string tag_png(const std::string& png, int orientation) {
  // An eXIf chunk holds the bare TIFF block, without the "Exif" prefix that the JPEG segment
  // needs.
  const std::string exif = exif_block(orientation, true, false);
  // The checksum covers the chunk's type and data but not its length, so these two are joined
  // first and the length is put before them at the end.
  const std::string body = "eXIf" + exif;
  const uLong crc =
      crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()));
  // The signature (8), then the header chunk's length and type (8), data (13) and checksum (4):
  // the new chunk goes in at byte 33.
  const std::size_t after_header = 8 + 8 + 13 + 4;
  return png.substr(0, after_header) + big_endian_32(static_cast<std::uint32_t>(exif.size())) +
         body + big_endian_32(static_cast<std::uint32_t>(crc)) + png.substr(after_header);
}

// A simple WebP made extended: a VP8X chunk that announces EXIF, the image's
// chunk, then an EXIF chunk.
std::string tag_webp(const std::string& webp, int orientation, int width, int height) {
  std::string vp8x(10, '\0');
  vp8x[0] = 0x08;  // EXIF
  // The canvas size is stored less one, in three little-endian bytes each: a width of 90 is
  // written as 59 00 00.
  for (int i = 0; i < 3; ++i) {
    vp8x[4 + i] = static_cast<char>((width - 1) >> (8 * i) & 0xFF);
    vp8x[7 + i] = static_cast<char>((height - 1) >> (8 * i) & 0xFF);
  }
  std::string exif = exif_block(orientation, false, true);
  // Taken before the padding: RIFF chunks start at even offsets, but a chunk's size field leaves
  // out its pad byte.
  const std::uint32_t exif_size = static_cast<std::uint32_t>(exif.size());
  if (exif.size() % 2) exif += '\0';
  // The first 12 bytes of the simple file, "RIFF", its size and "WEBP", are dropped and written
  // anew, because the size grows with the added chunks.
  const std::string chunks = "WEBPVP8X" + little_endian_32(10) + vp8x + webp.substr(12) + "EXIF" +
                             little_endian_32(exif_size) + exif;
  // The RIFF size counts all that follows it, the "WEBP" mark included, which is why that mark is
  // part of `chunks`.
  return "RIFF" + little_endian_32(static_cast<std::uint32_t>(chunks.size())) + chunks;
}

bool write_tiff(FIBITMAP* page, const fs::path& path, int orientation) {
  return write_tagged_tiff({{page, orientation}}, path);
}

// How an upright page is stored when its tag says `orientation`, made by
// FreeImage's own turns (counter-clockwise for a positive angle) and flips.
image stored_as(FIBITMAP* upright, int orientation) {
  // The turn comes before the flip, and 5 and 7 need both. With upright rows 1 2 3 / 4 5 6, the
  // turn by 90 gives 3 6 / 2 5 / 1 4; flipping that vertically gives 1 4 / 2 5 / 3 6, which is how
  // 5 is stored, and horizontally 6 3 / 5 2 / 4 1, which is 7.
  image page(orientation == 5 || orientation == 7 || orientation == 6
                 ? FreeImage_Rotate(upright, 90)
             : orientation == 8 ? FreeImage_Rotate(upright, -90)
             : orientation == 3 ? FreeImage_Rotate(upright, 180)
                                : FreeImage_Clone(upright));
  if (orientation == 2 || orientation == 7) FreeImage_FlipHorizontal(page.get());
  if (orientation == 4 || orientation == 5) FreeImage_FlipVertical(page.get());
  const bool sideways = orientation >= 5;
  // Values from 5 on swap width and height, so the two resolutions change places as well.
  FreeImage_SetDotsPerMeterX(page.get(), sideways ? FreeImage_GetDotsPerMeterY(upright)
                                                  : FreeImage_GetDotsPerMeterX(upright));
  FreeImage_SetDotsPerMeterY(page.get(), sideways ? FreeImage_GetDotsPerMeterX(upright)
                                                  : FreeImage_GetDotsPerMeterY(upright));
  return page;
}
// The turn that undoes stored_as's.
int undoing(int orientation) { return orientation == 6 ? 8 : orientation == 8 ? 6 : orientation; }

// Bytes as unsigned numbers, top line first, so that they compare directly with tables written in
// reading order although FreeImage keeps the bottom line first.
std::vector<std::uint8_t> rows_of(FIBITMAP* page) {
  const std::string rows = top_down_rows(page);
  return {rows.begin(), rows.end()};
}

}  // namespace

TEST(Orientation, EachValueTurnsTheStoredPixelsAsExifSays) {
  // Stored rows 1 2 3 / 4 5 6; upright rows for each value, as EXIF defines
  // them (which side the stored first row and first column are seen on).
  const std::vector<std::vector<std::uint8_t>> upright = {
      {1, 2, 3, 4, 5, 6}, {3, 2, 1, 6, 5, 4}, {6, 5, 4, 3, 2, 1}, {4, 5, 6, 1, 2, 3},
      {1, 4, 2, 5, 3, 6}, {4, 1, 5, 2, 6, 3}, {6, 3, 5, 2, 4, 1}, {3, 6, 2, 5, 1, 4}};
  for (int orientation = 1; orientation <= 8; ++orientation) {
    SCOPED_TRACE(orientation);
    image stored = make_gray(3, 2, {4, 5, 6, 1, 2, 3});  // bottom line first
    // The two resolutions differ so that a missing swap after a quarter turn shows.
    FreeImage_SetDotsPerMeterX(stored.get(), 1000);
    FreeImage_SetDotsPerMeterY(stored.get(), 2000);
    // Ownership passes to turn_upright and its result comes back as a new image; `stored` is empty
    // from here on, so the checks look only at `turned`.
    image turned(turn_upright(image_ptr(stored.release()), orientation).release());
    ASSERT_TRUE(turned);
    const bool sideways = orientation >= 5;
    EXPECT_EQ(FreeImage_GetWidth(turned.get()), sideways ? 2u : 3u);
    // For 6, the stored rows 1 2 3 / 4 5 6 turn clockwise into 4 1 / 5 2 / 6 3, two pixels wide.
    EXPECT_EQ(rows_of(turned.get()), upright[orientation - 1]);
    EXPECT_EQ(FreeImage_GetDotsPerMeterX(turned.get()), sideways ? 2000u : 1000u);
  }
}

TEST(Orientation, ExifIsReadInEitherByteOrderAndRefusedWhenOdd) {
  for (const bool little : {true, false})
    for (const bool prefixed : {true, false})
      for (int value = 1; value <= 8; ++value) {
        const std::string block = exif_block(value, little, prefixed);
        EXPECT_EQ(
            exif_orientation(reinterpret_cast<const unsigned char*>(block.data()), block.size()),
            value);
      }
  // Out of range, cut short, not EXIF: no turn.
  const std::string nine = exif_block(9, true, false), zero = exif_block(0, false, false);
  const std::string good = exif_block(6, true, false);
  const auto read = [](const std::string& bytes) {
    return exif_orientation(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  };
  EXPECT_EQ(read(nine), 1);
  EXPECT_EQ(read(zero), 1);
  // The orientation entry takes bytes 22 to 33 of the 38. Cutting 8 leaves 30, so its tag, type
  // and count are still there and just the value is gone.
  EXPECT_EQ(read(good.substr(0, good.size() - 8)), 1);
  EXPECT_EQ(read("XX*\0\x08\0\0\0"), 1);
  std::string far = good;
  // Byte 4 is the low byte of the little-endian directory offset, which goes from 8 to 240 in a
  // block of 38 bytes.
  far[4] = '\xF0';  // a directory beyond the block
  EXPECT_EQ(read(far), 1);
}

// A test calls make_pages first: it writes the input folders and fills names_ with the file names,
// less their extensions, that the test then goes through.
class BatchOrientation : public Batch {
 protected:
  // in/a/tagged/<format>-<value>: the upright page stored as the value says,
  // with its tag; in/a/upright/ the same as its decoder reads it, turned
  // upright by FreeImage, untagged; in/b/tagged/ the tagged files again, and
  // in/b/plain/ their pixels as stored, untagged.
  void make_pages() {
    // Unequal sides and unequal resolutions make a quarter turn visible in both the size and the
    // dpi.
    image upright = busy_page(90, 60, 23);
    FreeImage_SetDotsPerMeterX(upright.get(), 11811);  // 300 dpi
    FreeImage_SetDotsPerMeterY(upright.get(), 7874);   // 200 dpi
    for (const std::string dir : {"in/a/tagged", "in/a/upright", "in/b/plain"})
      fs::create_directories(root_ / dir);
    for (int value = 1; value <= 8; ++value) {
      image stored = stored_as(upright.get(), value);
      const std::string n = std::to_string(value);
      const int w = static_cast<int>(FreeImage_GetWidth(stored.get()));
      const int h = static_cast<int>(FreeImage_GetHeight(stored.get()));
      ASSERT_TRUE(write_tiff(stored.get(), root_ / ("in/a/tagged/tif-" + n + ".tif"), value));
      cli::write_file(root_ / ("in/a/tagged/png-" + n + ".png"),
                      tag_png(file_bytes_of(stored.get(), FIF_PNG), value));
      cli::write_file(root_ / ("in/a/tagged/jpg-" + n + ".jpg"),
                      tag_jpeg(file_bytes_of(stored.get(), FIF_JPEG, JPEG_QUALITYSUPERB), value));
      // FreeImage's WebP writer takes 24-bit and 32-bit pages only, so the page is made colour
      // first.
      image colour(FreeImage_ConvertTo24Bits(stored.get()));
      cli::write_file(root_ / ("in/a/tagged/webp-" + n + ".webp"),
                      tag_webp(file_bytes_of(colour.get(), FIF_WEBP, WEBP_LOSSLESS), value, w, h));
    }
    // Creates in/b/tagged itself; its parent exists because in/b/plain was made above.
    fs::copy(root_ / "in/a/tagged", root_ / "in/b/tagged");
    for (const auto& entry : fs::directory_iterator(root_ / "in/a/tagged")) {
      const std::string name = entry.path().stem();
      // The value is the last character of the name, as in "tif-6"; this holds while values have
      // one digit.
      const int value = name.back() - '0';
      // The reference pages come from the decoded file and not from `upright`, so JPEG losses are
      // the same on both sides of the comparison. Flag 0 leaves out JPEG_EXIFROTATE, so FreeImage
      // does not turn the JPEG by itself.
      image decoded(
          FreeImage_Load(FreeImage_GetFileType(entry.path().c_str(), 0), entry.path().c_str(), 0));
      ASSERT_TRUE(decoded) << name;
      ASSERT_TRUE(FreeImage_Save(FIF_PNG, decoded.get(),
                                 (root_ / "in/b/plain" / (name + ".png")).c_str(), 0));
      // A page stored for 6 was turned by 90, and storing it as 8 turns it by -90, back to upright
      // with its resolutions swapped back. The other values undo themselves.
      image turned = stored_as(decoded.get(), undoing(value));
      ASSERT_TRUE(FreeImage_Save(FIF_PNG, turned.get(),
                                 (root_ / "in/a/upright" / (name + ".png")).c_str(), 0));
      names_.push_back(name);
    }
    // Four formats times eight values.
    ASSERT_EQ(names_.size(), 32u);
  }
  std::vector<std::string> names_;
};

TEST_F(BatchOrientation, TaggedPagesComeOutAsTheirUprightPagesUnlessIgnored) {
  make_pages();
  const run_result r = run({"--log", "log.jsonl", "out", "in/a"});
  ASSERT_EQ(r.status, 0) << r.err;
  const run_result kept = run({"--ignore-orientation", "--log", "kept.jsonl", "kept", "in/b"});
  ASSERT_EQ(kept.status, 0) << kept.err;
  const std::string log = read_file(root_ / "log.jsonl"),
                    kept_log = read_file(root_ / "kept.jsonl");
  // Both streams are joined, so the checks on progress lines do not depend on which one carries
  // them.
  const std::string lines = r.out + r.err;
  for (const std::string& name : names_) {
    SCOPED_TRACE(name);
    const std::string value = name.substr(name.size() - 1);
    image result = load("out/tagged/" + name + ".tif"),
          wanted = load("out/upright/" + name + ".tif");
    ASSERT_TRUE(result && wanted);
    // The width is compared as well because 90 x 60 and 60 x 90 pages have the same number of mask
    // values.
    EXPECT_EQ(FreeImage_GetWidth(result.get()), FreeImage_GetWidth(wanted.get()));
    EXPECT_EQ(mask_values(result.get()), mask_values(wanted.get()));
    image as_stored = load("kept/tagged/" + name + ".tif"),
          plain = load("kept/plain/" + name + ".tif");
    ASSERT_TRUE(as_stored && plain);
    EXPECT_EQ(FreeImage_GetWidth(as_stored.get()), FreeImage_GetWidth(plain.get()));
    EXPECT_EQ(mask_values(as_stored.get()), mask_values(plain.get()));
    // Each record names a tag other than 1, and whether it was honoured.
    const auto record_of = [&](const std::string& all, const std::string& folder) {
      // The log has one record to a line. The slice runs from the input's name to the end of that
      // line, and is empty when the name is not found, which the assertion below catches.
      const std::size_t at = all.find("\"input\":\"in/" + folder + "/tagged/" + name);
      return at == std::string::npos ? std::string() : all.substr(at, all.find('\n', at) - at);
    };
    const std::string record = record_of(log, "a"), kept_record = record_of(kept_log, "b");
    ASSERT_FALSE(record.empty() || kept_record.empty());
    // Tag 1 needs no turn, so its record must not mention orientation at all.
    if (value == "1") {
      EXPECT_EQ(record.find("orientation"), std::string::npos) << record;
      continue;
    }
    EXPECT_NE(record.find(",\"orientation\":" + value + ",\"turned_upright\":true,\"version\""),
              std::string::npos)
        << record;
    EXPECT_NE(kept_record.find(",\"orientation\":" + value + ",\"turned_upright\":false,"),
              std::string::npos)
        << kept_record;
  }
  EXPECT_EQ(lines.find("(orientation 1)"), std::string::npos);
  // The progress line of a turned page says so; a page turned a quarter
  // takes its resolution with it (stored 60 x 90 at 200 x 300 dpi).
  EXPECT_NE(lines.find("\"in/a/tagged/tif-6.tif\": 0."), std::string::npos) << lines;
  EXPECT_NE(lines.find(" s, turned upright (orientation 6), region_size"), std::string::npos)
      << lines;
  EXPECT_EQ(kept.out.find("turned upright"), std::string::npos);
  EXPECT_EQ(kept.err.find("turned upright"), std::string::npos);
  const auto size_in = [](const std::string& all, const std::string& input) {
    // Cuts a record from its width up to the first key starting with "conv", so that size and
    // resolution are compared as one piece of text.
    const std::size_t at = all.find("\"input\":\"" + input + "\"");
    const std::size_t from = all.find("\"width\"", at);
    return at == std::string::npos ? std::string()
                                   : all.substr(from, all.find(",\"conv", from) - from);
  };
  EXPECT_EQ(size_in(log, "in/a/tagged/tif-6.tif"),
            "\"width\":90,\"height\":60,\"resolution\":[300,200]");
  EXPECT_EQ(size_in(kept_log, "in/b/tagged/tif-6.tif"),
            "\"width\":60,\"height\":90,\"resolution\":[200,300]");
}

TEST_F(Batch, TovriThresTakesATaggedTiffAsStored) {
  image page = busy_page(50, 30, 5);
  for (const std::string dir : {"tagged", "plain"}) fs::create_directories(root_ / dir);
  ASSERT_TRUE(write_tiff(page.get(), root_ / "tagged/page.tif", 6));
  // The same pixels go in with 6 and with 0 as orientation, so a difference in the outputs could
  // come only from the tag.
  ASSERT_TRUE(write_tiff(page.get(), root_ / "plain/page.tif", 0));
  for (const std::string dir : {"tagged", "plain"}) {
    std::vector<std::string> args = {"page.tif"};
    args.insert(args.end(), cli::typical.begin(), cli::typical.end());
    // Each run has its own folder, so both name their input "page.tif" and their outputs can be
    // compared byte for byte.
    const run_result r =
        run_process(TOVRI_THRES_PATH, args, root_ / dir, root_ / "stdout", root_ / "stderr");
    ASSERT_EQ(r.status, 0) << r.err;
  }
  for (const std::string& output : cli::outputs)
    EXPECT_EQ(read_file(root_ / "tagged" / output), read_file(root_ / "plain" / output)) << output;
}

TEST_F(Batch, EachPageOfAMultiPageTiffHasItsOwnOrientation) {
  image first = busy_page(40, 30, 7), second = busy_page(50, 20, 8);
  // Only the second page is stored turned, so a tag applied to the whole file, or carried over
  // from another page, would spoil one of the two results.
  image turned = stored_as(second.get(), 6);
  fs::create_directories(root_ / "in");
  ASSERT_TRUE(write_tagged_tiff({{first.get(), 0}, {turned.get(), 6}}, root_ / "in/scan.tif"));
  // The upright pages are saved under the names that the TIFF's pages get in the output, so each
  // result has its counterpart under the same name.
  save(first.get(), FIF_PNG, "up/scan-p1.png");
  save(second.get(), FIF_PNG, "up/scan-p2.png");
  const run_result r = run({"--quiet", "--log", "log.jsonl", "out", "in"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(run({"--quiet", "wanted", "up"}).status, 0);
  for (const std::string name : {"scan-p1.tif", "scan-p2.tif"}) {
    image result = load("out/" + name), wanted = load("wanted/" + name);
    ASSERT_TRUE(result && wanted) << name;
    EXPECT_EQ(FreeImage_GetWidth(result.get()), FreeImage_GetWidth(wanted.get())) << name;
    EXPECT_EQ(mask_values(result.get()), mask_values(wanted.get())) << name;
  }
  const std::vector<std::string> records = lines_of(read_file(root_ / "log.jsonl"));
  ASSERT_EQ(records.size(), 2u);
  for (const std::string& record : records)
    EXPECT_EQ(record.find("\"orientation\":6") != std::string::npos,
              record.find("\"page\":2") != std::string::npos)
        << record;
}
