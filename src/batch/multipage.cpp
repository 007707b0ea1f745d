/*
 * Takes the pages of a multi-page TIFF from finished masks to one G4 file on disk.
 * `encode_g4_page` turns a mask into bytes, `multipage_outputs` collects those bytes by file under
 * a mutex, and the `page_ended` call that completes a file hands the group out for
 * `finish_multipage` to join, write and judge. Joining runs libtiff over strings in memory and
 * copies compressed strips. Finished pages can also be kept in a folder beside the output, under a
 * key hashed from the input's identity and the settings, so a page kept under another key is not
 * found.
 */
#include "multipage.h"

#include "atomic_file.h"
#include "g4_tiff.h"
#include "messages.h"
#include "outputs.h"
#include "run_log.h"

#include <sys/stat.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>

namespace {

// A TIFF in memory, for libtiff's client I/O: read from, or grown by writes.
struct memory_tiff {
  // Not owned: both the string and this struct must outlive the TIFF handle that points at them.
  std::string* bytes;
  toff_t at = 0;
};

// The handle libtiff passes back is the address that `open_memory` gave it.
memory_tiff& of(thandle_t handle) { return *static_cast<memory_tiff*>(handle); }

// Gives fewer bytes than asked at the end of the string: with 100 bytes, position 90 and a request
// for 20, it copies 10 and leaves the position at 100.
tmsize_t memory_read(thandle_t handle, void* buffer, tmsize_t size) {
  memory_tiff& m = of(handle);
  // `toff_t` is unsigned, so a position past the end would make the plain difference wrap to a
  // huge count; it must become 0 first.
  const toff_t left = m.at < m.bytes->size() ? m.bytes->size() - m.at : 0;
  const tmsize_t count = static_cast<tmsize_t>(std::min<toff_t>(left, toff_t(size)));
  std::memcpy(buffer, m.bytes->data() + m.at, count);
  m.at += count;
  return count;
}

// Overwrites in place where bytes exist already, as when libtiff goes back to fill in a directory
// offset, and grows the string only for what reaches past its end.
tmsize_t memory_write(thandle_t handle, void* buffer, tmsize_t size) {
  memory_tiff& m = of(handle);
  // After a seek past the end the gap is filled with zero bytes: 8 bytes held, position 10 and 4
  // to write give a size of 14, with bytes 8 and 9 zero.
  if (m.at + size > m.bytes->size()) m.bytes->resize(m.at + size);
  std::memcpy(m.bytes->data() + m.at, buffer, size);
  m.at += size;
  return size;
}

// Anything but SEEK_CUR and SEEK_END counts from the start. A negative offset arrives as a large
// unsigned number and the addition wraps back to the right place. Seeking past the end changes no
// bytes; the next write does.
toff_t memory_seek(thandle_t handle, toff_t offset, int whence) {
  memory_tiff& m = of(handle);
  const toff_t base = whence == SEEK_CUR ? m.at : whence == SEEK_END ? m.bytes->size() : 0;
  m.at = base + offset;
  return m.at;
}

// Nothing to close: the string belongs to the caller, who reads it after the handle is gone.
int memory_close(thandle_t) { return 0; }
toff_t memory_size(thandle_t handle) { return of(handle).bytes->size(); }
// 0 tells libtiff that the file cannot be mapped, so it falls back on `memory_read`, and
// `memory_unmap` has nothing to undo.
int memory_map(thandle_t, void**, toff_t*) { return 0; }
void memory_unmap(thandle_t, void*, toff_t) {}

struct tiff_closer {
  void operator()(TIFF* tiff) const { TIFFClose(tiff); }
};
using tiff_ptr = std::unique_ptr<TIFF, tiff_closer>;

// The result is null when libtiff refuses the bytes. "memory" is just the name libtiff puts in its
// messages.
tiff_ptr open_memory(const char* mode, memory_tiff& memory) {
  return tiff_ptr(TIFFClientOpen("memory", mode, &memory, memory_read, memory_write, memory_seek,
                                 memory_close, memory_size, memory_map, memory_unmap));
}

template <typename T>
bool copy_field(TIFF* in, TIFF* out, ttag_t tag) {
  // A tag the input lacks counts as copied; false means that the output refused the value. `T`
  // must be the type libtiff uses for the tag, since its variable arguments are not checked by the
  // compiler and a wrong width would corrupt the value.
  T value{};
  return !TIFFGetField(in, tag, &value) || TIFFSetField(out, tag, value);
}

// One page: the tags a 1-bit page is read by, then its strips as they are.
bool copy_page(TIFF* in, TIFF* out, int page, int pages) {
  bool copied = true;
  // The tags are grouped by the type libtiff stores them in, one loop a type. Width, length and
  // rows per strip also fix the number of strips, so they must be set before the strips are
  // written.
  for (const ttag_t tag : {TIFFTAG_IMAGEWIDTH, TIFFTAG_IMAGELENGTH, TIFFTAG_ROWSPERSTRIP})
    copied = copied && copy_field<std::uint32_t>(in, out, tag);
  // The compression and the fill order must match the input's, because the strips are copied
  // without decoding and would otherwise be read wrongly.
  for (const ttag_t tag :
       {TIFFTAG_BITSPERSAMPLE, TIFFTAG_SAMPLESPERPIXEL, TIFFTAG_COMPRESSION, TIFFTAG_PHOTOMETRIC,
        TIFFTAG_FILLORDER, TIFFTAG_PLANARCONFIG, TIFFTAG_ORIENTATION, TIFFTAG_RESOLUTIONUNIT})
    copied = copied && copy_field<std::uint16_t>(in, out, tag);
  for (const ttag_t tag : {TIFFTAG_XRESOLUTION, TIFFTAG_YRESOLUTION})
    copied = copied && copy_field<float>(in, out, tag);
  // Each page says where it comes from, as its own file would.
  for (const ttag_t tag : {TIFFTAG_SOFTWARE, TIFFTAG_IMAGEDESCRIPTION})
    copied = copied && copy_field<const char*>(in, out, tag);
  // The Group 4 options belong to that codec: libtiff knows the tag once the compression is set,
  // which the loop above has done for `out`, and takes it for unknown with other codecs.
  std::uint16_t compression = COMPRESSION_NONE;
  TIFFGetField(in, TIFFTAG_COMPRESSION, &compression);
  if (compression == COMPRESSION_CCITTFAX4)
    copied = copied && copy_field<std::uint32_t>(in, out, TIFFTAG_GROUP4OPTIONS);
  std::uint16_t photometric = PHOTOMETRIC_MINISBLACK, bits = 1;
  TIFFGetField(in, TIFFTAG_PHOTOMETRIC, &photometric);
  TIFFGetField(in, TIFFTAG_BITSPERSAMPLE, &bits);
  if (photometric == PHOTOMETRIC_PALETTE) {
    // The three arrays belong to `in`; `out` takes its own copy when the field is set. A palette
    // page without its map cannot be shown, so it fails the join.
    std::uint16_t *red = nullptr, *green = nullptr, *blue = nullptr;
    if (!TIFFGetField(in, TIFFTAG_COLORMAP, &red, &green, &blue)) return false;
    copied = copied && TIFFSetField(out, TIFFTAG_COLORMAP, red, green, blue);
  }
  // The page number is 0-based and goes with the total: the third of five pages gets 2 and 5.
  copied = copied && TIFFSetField(out, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE) &&
           TIFFSetField(out, TIFFTAG_PAGENUMBER, page, pages);
  if (!copied) return false;
  std::vector<unsigned char> strip;
  for (tstrile_t s = 0; s < TIFFNumberOfStrips(in); ++s) {
    const tmsize_t size = TIFFRawStripSize(in, s);
    if (size < 0) return false;
    // At least one byte, so that `data()` points at real storage even for an empty strip.
    strip.resize(std::max<tmsize_t>(size, 1));
    const tmsize_t got = TIFFReadRawStrip(in, s, strip.data(), size);
    // A short read or write fails the page, since a cut strip would still look like a whole one in
    // the directory.
    if (got != size || TIFFWriteRawStrip(out, s, strip.data(), got) != got) return false;
  }
  // Ends this page's directory and starts an empty one, so the next page's tags do not inherit
  // from this page.
  return TIFFWriteDirectory(out) != 0;
}

}  // namespace

// A plain bilevel mask goes through `write_g4_tiff`, which also gets `origin`; any other goes
// through FreeImage's TIFF encoder, without it. On either way an error message from libtiff counts
// as a failure even when the call reports success.
failure encode_g4_page(FIBITMAP* mask, std::string& encoded, const provenance* origin) {
  if (is_plain_bilevel(mask)) {
    library_messages messages;
    bool saved;
    {
      const message_capture capture(messages);
      saved = write_g4_tiff(mask, encoded, origin);
    }
    if (saved && messages.tiff_error.empty()) return {};
    // Part of a file may have been written by now, and an empty string is what stands for "no
    // result" further on.
    encoded.clear();
    return failure::data(!messages.tiff_error.empty() ? messages.tiff_error
                                                      : "libtiff could not encode the image");
  }
  FIMEMORY* memory = FreeImage_OpenMemory();
  if (!memory) return failure::data(std::strerror(ENOMEM));
  library_messages messages;
  bool saved;
  {
    const message_capture capture(messages);
    saved = FreeImage_SaveToMemory(FIF_TIFF, mask, memory, 0);
  }
  // `data` will point into FreeImage's memory stream, so the bytes must be copied to `encoded`
  // before the stream is closed.
  BYTE* data = nullptr;
  DWORD size = 0;
  failure failed;
  if (saved && messages.tiff_error.empty() && FreeImage_AcquireMemory(memory, &data, &size))
    encoded.assign(reinterpret_cast<const char*>(data), size);
  else
    failed = failure::data(!messages.tiff_error.empty() ? messages.tiff_error
                                                        : "FreeImage could not encode the image");
  FreeImage_CloseMemory(memory);
  return failed;
}

// Opens one writer over `joined` and one reader a page, stopping at the first page that fails.
// `joined` is left empty on failure, never half a file.
failure join_tiff_pages(const std::vector<std::string>& pages, std::string& joined) {
  joined.clear();
  library_messages messages;
  const message_capture capture(messages);
  memory_tiff target{&joined};
  tiff_ptr out = open_memory("w", target);
  bool ok = out != nullptr;
  for (std::size_t i = 0; ok && i < pages.size(); ++i) {
    std::string page = pages[i];  // libtiff's reader takes a handle it may not write through
    memory_tiff source{&page};
    // Declared after `source` and `page`, so it is closed before the bytes it reads from go.
    const tiff_ptr in = open_memory("r", source);
    ok = in && copy_page(in.get(), out.get(), static_cast<int>(i), static_cast<int>(pages.size()));
  }
  if (out) {
    // Closed by hand before the messages are looked at: closing may still write, and an error
    // there must count too.
    TIFF* const tiff = out.release();
    TIFFClose(tiff);  // flushes what is still buffered
  }
  if (!ok || !messages.tiff_error.empty()) {
    joined.clear();
    return failure::data(!messages.tiff_error.empty() ? messages.tiff_error
                                                      : "the pages could not be joined");
  }
  return {};
}

multipage_outputs::multipage_outputs(const batch_options& options,
                                     const std::vector<page_ref>& pages)
    : group_of_(pages.size(), none) {
  // Pages a, a, a, b, c, c, where b is no multi-page output, give `group_of_` 0, 0, 0, none, 1, 1
  // and two groups: first 0 with count 3, and first 4 with count 2.
  for (std::size_t i = 0; i < pages.size(); ++i) {
    if (!in_multipage_output(options, pages[i])) continue;
    // A file's pages are next to each other, in order.
    if (i == 0 || group_of_[i - 1] == none || pages[i - 1].path != pages[i].path) {
      groups_.emplace_back();
      groups_.back().first = i;
    }
    group_of_[i] = groups_.size() - 1;
    ++groups_.back().count;
  }
  // Sized once the counts are known; `page_ended` then reaches a page's slot as `i - first`.
  for (group& g : groups_) {
    g.encoded.resize(g.count);
    g.done.resize(g.count);
  }
}

// The call that brings `ended` up to `count` gets the file, so one worker finishes it, whatever
// the order. `joined(i)` must hold, and a page may end once: a second call would be counted as
// another page.
std::optional<multipage_outputs::ended_file> multipage_outputs::page_ended(std::size_t i,
                                                                           std::string encoded,
                                                                           bool failed) {
  std::vector<std::string> dropped;  // freed outside the lock
  const std::lock_guard<std::mutex> lock(mutex_);
  group& g = groups_[group_of_[i]];
  g.done[i - g.first] = true;
  // The first failure to arrive is the one kept, which need not be the lowest page.
  if (failed && !g.failed) {
    g.failed = i;
    dropped.swap(g.encoded);
  }
  // After a failure the swap has left `encoded` without slots, so results that come later must not
  // be stored.
  if (!g.failed) g.encoded[i - g.first] = std::move(encoded);
  if (++g.ended < g.count) return std::nullopt;
  ended_file file{g.first, g.count, std::move(g.encoded), g.failed};
  if (file.failed) file.encoded.clear();
  return file;
}

// A file with no page ended has nothing to report, and a complete one was handed out already. A
// group at 4 with three pages, the first and last done, gives 4 and 6.
std::vector<std::size_t> multipage_outputs::unfinished_pages() {
  const std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::size_t> ended;
  for (group& g : groups_) {
    if (g.ended == 0 || g.ended == g.count) continue;
    for (std::size_t p = 0; p < g.count; ++p)
      if (g.done[p]) ended.push_back(g.first + p);
    // Swapping with an empty vector frees the memory at once. The slots go too, so no page of this
    // file may bring a result afterwards.
    std::vector<std::string>().swap(g.encoded);
  }
  return ended;
}

namespace {

// FNV-1a: a key that stays the same from one run, and build, to the next.
std::uint64_t fnv1a(const std::string& text, std::uint64_t hash = 0xcbf29ce484222325ull) {
  // The cast keeps bytes above 127 from being sign-extended, which would make the hash depend on
  // whether `char` is signed. The product wraps modulo 2^64 by design.
  for (const char c : text) hash = (hash ^ static_cast<unsigned char>(c)) * 0x100000001b3ull;
  return hash;
}

// Always 16 digits, padded with zeros, and the ending NUL; the cut of long names in
// `kept_pages_of` counts on that width.
std::string hex(std::uint64_t value) {
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
  return text;
}

}  // namespace

// Pages count from 0 in the code and from 1 in the name: page 0 is "p1.<key>.page".
std::string kept_pages::page_name(int page) const {
  return folder + "/p" + std::to_string(page + 1) + "." + key + ".page";
}

kept_pages kept_pages_of(const std::string& output, const std::string& input,
                         const std::string& settings) {
  namespace fs = std::filesystem;
  const fs::path path(output);
  std::string name = "." + path.filename().string() + ".partial";
  const long limit = pathconf(path.parent_path().empty() ? "." : path.parent_path().c_str(),
                              _PC_NAME_MAX);
  // 255 stands in when `pathconf` gives no limit, as for a folder that does not exist yet. The cut
  // leaves room for a dot, 16 hex digits and ".partial", 25 characters: with a limit of 255, 229 +
  // 25 = 254.
  const std::size_t name_max = limit > 0 ? static_cast<std::size_t>(limit) : 255;
  // A name too long for the folder is cut, and told from other cut names by
  // a hash of the whole.
  if (name.size() > name_max)
    name = name.substr(0, name_max - 26) + "." + hex(fnv1a(name)) + ".partial";
  kept_pages kept;
  // Set before the input is looked at, so the folder can still be removed when the input is gone;
  // the empty key then turns keeping and reading off.
  kept.folder = (path.parent_path() / name).string();
  struct stat info;
  if (stat(input.c_str(), &info) != 0) return kept;
  // The separators keep neighbouring numbers apart: without them 1 and 23 would hash as 12 and 3
  // do.
  const std::string identity =
      std::to_string(info.st_dev) + " " + std::to_string(info.st_ino) + " " +
      std::to_string(info.st_size) + " " + std::to_string(info.st_mtim.tv_sec) + "." +
      std::to_string(info.st_mtim.tv_nsec) + " " + settings;
  kept.key = hex(fnv1a(identity));
  return kept;
}

bool read_kept_page(const kept_pages& kept, int page, std::string& encoded) {
  if (kept.key.empty()) return false;
  std::ifstream in(kept.page_name(page), std::ios::binary);
  if (!in) return false;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // An empty file counts as no kept page, since an empty result means "none" to the join.
  // `encoded` is changed only on success.
  if (in.bad() || bytes.empty()) return false;
  encoded = std::move(bytes);
  return true;
}

failure keep_page(const kept_pages& kept, int page, const std::string& encoded) {
  if (kept.key.empty()) return {};  // an input that cannot be told is done whole or not at all
  const std::string why = "cannot keep its result in " + quote(kept.page_name(page)) + ": ";
  std::error_code made;
  std::filesystem::create_directories(kept.folder, made);
  // The error code is tested, not the return value, which is false for a folder that exists
  // already.
  if (made) return failure::from_errno(why + made.message(), made.value());
  atomic_file out(kept.page_name(page));
  if (out.write(encoded) && out.commit()) return {};
  return failure::from_errno(why + out.reason(), out.error());
}

// Takes the whole folder, pages under other keys included. An empty `folder` means there is none,
// and a failed removal does not change the output's verdict.
void drop_kept_pages(const kept_pages& kept) {
  if (kept.folder.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(kept.folder, ignored);
}

namespace {

// What shapes a page's result, for the key of a multi-page output's kept pages.
std::string result_settings(const batch_options& options) {
  // With the version in the text, pages kept by another version get another key and are not found.
  std::string text = TOVRI_VERSION;
  for (const parameter_info& info : parameter_table)
    text += std::string(" ") + info.name + "=" + json_number(info.get(options.values));
  return text + " region=" + options.region.text + " auto=" + (options.automatic ? "1" : "0") +
         " model=" + options.auto_model + " dpi=" + std::to_string(options.assume_dpi) +
         " strict=" + (options.strict_input ? "1" : "0");
}

// What became of a multi-page output.
struct file_verdict {
  // A verdict made with `{}` means written, with the kept pages dropped; `join_and_write` returns
  // it so on success.
  enum class kind { written, skipped, failed } what = kind::written;
  failure failed;
  // Its kept pages go, unless a rerun may write the file from them: it was
  // joined but could not be put in place. Pages that could not be joined
  // are done afresh, not joined again.
  bool drop_kept = true;
};

file_verdict failed_file(failure why, bool drop_kept) {
  return {file_verdict::kind::failed, std::move(why), drop_kept};
}

// Joins the pages of a file whose pages all have their results and writes it.
file_verdict join_and_write(const batch_options& options, const std::string& target,
                            const std::set<file_id>& inputs, std::vector<std::string>& encoded) {
  std::string joined;
  if (failure why = join_tiff_pages(encoded, joined))
    return failed_file(
        failure::data("cannot join the pages of " + quote(target) + ": " + why.reason), true);
  // `joined` now holds a second copy of every page, so the first is freed before the disk work
  // starts.
  std::vector<std::string>().swap(encoded);
  if (failure why = prepare_outputs({target}, inputs)) return failed_file(std::move(why), false);
  atomic_file out(target);
  if (out.write(joined) && out.commit(options.overwrite)) return {};
  // The target appeared or was there already. With --skip-existing that is a skip, and the kept
  // pages go because the file is in place; otherwise it is a failure, and they stay for a rerun.
  if (out.error() == EEXIST && !options.overwrite) {
    if (!options.skip_existing) return failed_file(failure::data(already_exists(target)), false);
    return {file_verdict::kind::skipped, {}, true};
  }
  return failed_file(
      failure::from_errno("cannot write " + quote(target) + ": " + out.reason(), out.error()),
      false);
}

}  // namespace

kept_pages kept_pages_for(const batch_options& options, const page_ref& page,
                          const std::string& output) {
  // Built from the file's path and the run's options, not from the page number, so the pages of
  // one file share a folder and a key.
  return kept_pages_of(output, page.path, result_settings(options));
}

void finish_multipage(const batch_options& options, const std::vector<page_ref>& pages,
                      const std::vector<page_plan>& plans, const std::set<file_id>& inputs,
                      multipage_outputs::ended_file& file, std::vector<page_result>& results) {
  // The pages of one file go to one target, so the first page's plan speaks for all.
  const std::vector<std::string>& targets = plans[file.first].targets;
  const std::string target = targets.empty() ? std::string() : targets.front();
  // The pages kept for it go once it is written, or can never be.
  const kept_pages kept =
      target.empty() ? kept_pages{} : kept_pages_for(options, pages[file.first], target);
  file_verdict verdict;
  // Tested before the empty results: a failed file comes with no `encoded` entries at all, and
  // would otherwise pass for a file with nothing missing.
  if (file.failed) {
    // A page bad in itself fails every rerun too; one that met a full disk or
    // too little memory may not, and the rerun needs only it.
    const failure& culprit = results[*file.failed].failed;
    verdict = failed_file(failure::classed("its file's output " + quote(target) +
                                               " is not written: page " +
                                               std::to_string(pages[*file.failed].page + 1) +
                                               " failed",
                                           culprit.is_resource()),
                          !culprit.is_resource());
  } else if (std::any_of(file.encoded.begin(), file.encoded.end(),
                         [](const std::string& e) { return e.empty(); })) {
    // A page found the file there: a concurrent run's whole copy.
    verdict.what = file_verdict::kind::skipped;
  } else {
    verdict = join_and_write(options, target, inputs, file.encoded);
  }
  // Done after the verdict, because whether the pages are still of use depends on how the writing
  // went.
  if (verdict.drop_kept) drop_kept_pages(kept);
  for (std::size_t i = file.first; i < file.first + file.count; ++i) {
    page_result& result = results[i];
    if (verdict.what == file_verdict::kind::skipped) {
      result.status = page_status::skipped;
    } else if (verdict.what == file_verdict::kind::failed &&
               result.status != page_status::failed &&
               !(result.status == page_status::skipped && !result.resumed)) {
      // A page that failed by itself keeps its own reason, and one skipped without `resumed` stays
      // skipped. The others, resumed ones included, have no result in any file now.
      result.status = page_status::failed;
      result.failed = verdict.failed;
    }
  }
}
