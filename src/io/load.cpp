#include "load.h"

#include "bmp.h"
#include "orientation.h"
#include "plain_png.h"
#include "tiff_pages.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <new>
#include <optional>
#include <vector>

#include <openjpeg.h>
#include <tiffio.h>

namespace {

// A multi-page TIFF read through a descriptor, closed on every path.
struct multi_page_file {
  descriptor_reader reader;
  FreeImageIO io = descriptor_io();
  FIMULTIBITMAP* file;
  multi_page_file(int fd, int flags)
      : reader(read_through(fd)),
        file(FreeImage_OpenMultiBitmapFromHandle(FIF_TIFF, &io, &reader, flags)) {}
  multi_page_file(const multi_page_file&) = delete;
  multi_page_file& operator=(const multi_page_file&) = delete;
  ~multi_page_file() {
    if (file) FreeImage_CloseMultiBitmap(file, 0);
  }
};

// Where a page's bytes are: a file (and a page of it, when a multi-page TIFF),
// or a pipe's contents read into memory.
struct page_source {
  const char* path;          // for messages
  int fd;                    // the file, open for reading; -1 when it cannot be
  int page;                  // negative: the file as one image
  const std::string* bytes;  // set for a pipe or FIFO
};

// An in-memory file, closed on every path.
struct memory_file {
  FIMEMORY* memory;
  explicit memory_file(const std::string& bytes)
      : memory(FreeImage_OpenMemory(reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data())),
                                    static_cast<DWORD>(bytes.size()))) {}
  ~memory_file() {
    if (memory) FreeImage_CloseMemory(memory);
  }
};

// A multi-page TIFF as one page of it (a directory_view) is the file's bytes,
// but for the header's offset of the first directory, which names that page's
// directory. FreeImage and libtiff then read the page as they read a file's
// first page, without walking the chain of directories up to it.
using directory_view = descriptor_reader;

unsigned DLL_CALLCONV descriptor_read(void* buffer, unsigned size, unsigned count,
                                      fi_handle handle) {
  // Small reads come from a read-ahead: some decoders (PNM, XPM...) read a
  // byte at a time, each a system call of its own without it.
  constexpr std::size_t read_ahead = 4096;  // as stdio reads a file
  auto& view = *static_cast<directory_view*>(handle);
  auto* const out = static_cast<unsigned char*>(buffer);
  const std::uint64_t wanted = std::uint64_t{size} * count;
  std::uint64_t got = 0;
  while (got < wanted) {
    const std::uint64_t at = view.position + got;
    if (at >= view.ahead_at && at - view.ahead_at < view.ahead_size) {
      const std::uint64_t n = std::min(wanted - got, view.ahead_at + view.ahead_size - at);
      std::memcpy(out + got, view.ahead.get() + (at - view.ahead_at), n);
      got += n;
      continue;
    }
    if (!view.ahead) view.ahead.reset(new (std::nothrow) unsigned char[read_ahead]);
    if (wanted - got >= read_ahead || !view.ahead) {
      const ssize_t n = pread(view.fd, out + got, wanted - got, static_cast<off_t>(at));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::uint64_t>(n);
      continue;
    }
    const ssize_t n = pread(view.fd, view.ahead.get(), read_ahead, static_cast<off_t>(at));
    view.ahead_size = n > 0 ? static_cast<std::size_t>(n) : 0;
    view.ahead_at = at;
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
  }
  for (std::uint64_t at = view.position; at < view.position + got && at < view.header_size; ++at)
    static_cast<unsigned char*>(buffer)[at - view.position] = view.header[at];
  view.position += got;  // as fread: by what was read, whole items or not
  return size == 0 ? 0 : static_cast<unsigned>(got / size);
}

unsigned DLL_CALLCONV descriptor_write(void*, unsigned, unsigned, fi_handle) { return 0; }

int DLL_CALLCONV descriptor_seek(fi_handle handle, long offset, int origin) {
  auto& view = *static_cast<directory_view*>(handle);
  const std::int64_t base = origin == SEEK_SET   ? 0
                            : origin == SEEK_CUR ? static_cast<std::int64_t>(view.position)
                            : origin == SEEK_END ? static_cast<std::int64_t>(view.size)
                                                 : -1;
  if (base < 0 || base + offset < 0) return -1;
  view.position = static_cast<std::uint64_t>(base + offset);
  return 0;
}

long DLL_CALLCONV descriptor_tell(fi_handle handle) {
  return static_cast<long>(static_cast<directory_view*>(handle)->position);
}

// The multi-page TIFF this thread read a page of last, kept open with the
// offsets of the directories walked so far. Found from the first directory,
// each page would cost a walk of the chain up to it, and a file's pages the
// square of their number; so the chain is walked once, and only as far as
// the pages asked for. A file changed since (another file at the path, or a
// new size or time of change) is opened afresh.
class open_chain {
 public:
  open_chain() = default;
  open_chain(const open_chain&) = delete;
  open_chain& operator=(const open_chain&) = delete;
  ~open_chain() { close(); }

  // The view of page `page` of the file open as `fd`; false when the file
  // cannot be opened by libtiff or its chain, as libtiff reads it, ends
  // before that page.
  bool view_of(int fd, int page, directory_view& view) {
    struct stat now;
    if (fstat(fd, &now) != 0) return false;
    if (!tiff_ || !same_version(now)) open(fd);
    if (!tiff_ || !walk_to(page)) return false;
    const std::uint64_t offset = offsets_[static_cast<std::size_t>(page)];
    view = {TIFFFileno(tiff_), static_cast<std::uint64_t>(opened_.st_size), {}, 0};
    std::memcpy(view.header, header_, sizeof header_);
    // The first directory's offset: 4 bytes at 4 in a TIFF, 8 at 8 in a BigTIFF.
    const bool big = header_[2] == 43 || header_[3] == 43;
    const std::size_t at = big ? 8 : 4, width = big ? 8 : 4;
    if (!big && offset > 0xFFFFFFFFu) return false;
    for (std::size_t i = 0; i < width; ++i) {
      const unsigned shift = 8 * static_cast<unsigned>(header_[0] == 'I' ? i : width - 1 - i);
      view.header[at + i] = static_cast<unsigned char>(offset >> shift);
    }
    view.header_size = at + width;
    return true;
  }

 private:
  bool same_version(const struct stat& now) const { return version_of(now) == version_of(opened_); }

  // Its own descriptor of the file, which libtiff closes with it.
  void open(int given) {
    close();
    const int fd = fcntl(given, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return;
    if (fstat(fd, &opened_) != 0 || pread(fd, header_, sizeof header_, 0) < 8) {
      ::close(fd);
      return;
    }
    library_messages dropped;  // the chain's damage is the search's to report
    const message_capture capture(dropped);
    tiff_ = TIFFFdOpen(fd, "page", "rm");  // read with pread below, not mapped
    if (!tiff_) {
      ::close(fd);
      return;
    }
    offsets_.push_back(TIFFCurrentDirOffset(tiff_));
  }

  bool walk_to(int page) {
    library_messages dropped;
    const message_capture capture(dropped);
    while (offsets_.size() <= static_cast<std::size_t>(page) && !ended_) {
      if (TIFFReadDirectory(tiff_))
        offsets_.push_back(TIFFCurrentDirOffset(tiff_));
      else
        ended_ = true;
    }
    return static_cast<std::size_t>(page) < offsets_.size();
  }

  void close() {
    if (tiff_) TIFFClose(tiff_);
    tiff_ = nullptr;
    offsets_.clear();
    ended_ = false;
  }

  TIFF* tiff_ = nullptr;
  struct stat opened_ {};
  unsigned char header_[16] = {};
  std::vector<std::uint64_t> offsets_;  // of the directories, in chain order
  bool ended_ = false;                  // the chain ends after offsets_.back()
};

thread_local open_chain last_chain;

// FreeImage's procedures over memory, for the tools' own readers and libtiff.
unsigned DLL_CALLCONV memory_read(void* buffer, unsigned size, unsigned count, fi_handle handle) {
  return FreeImage_ReadMemory(buffer, size, count, static_cast<FIMEMORY*>(handle));
}
int DLL_CALLCONV memory_seek(fi_handle handle, long offset, int origin) {
  return FreeImage_SeekMemory(static_cast<FIMEMORY*>(handle), offset, origin) ? 0 : -1;
}
long DLL_CALLCONV memory_tell(fi_handle handle) {
  return FreeImage_TellMemory(static_cast<FIMEMORY*>(handle));
}

// A source's bytes read through FreeImage's handle API, from its start: what
// the tools' own readers use, beside FreeImage's.
struct source_reader {
  FreeImageIO io{};
  fi_handle handle = nullptr;
  std::optional<descriptor_reader> file;
  std::optional<memory_file> memory;
  explicit source_reader(const page_source& source) {
    if (source.bytes) {
      memory.emplace(*source.bytes);
      io = fimemory_io();
      handle = memory->memory;
    } else if (source.fd >= 0) {
      file = read_through(source.fd);
      io = descriptor_io();
      handle = &*file;
    }
  }
  source_reader(const source_reader&) = delete;
  source_reader& operator=(const source_reader&) = delete;
  bool ok() const { return handle != nullptr; }
};

// libopenjp2's stream over a source_reader.
OPJ_SIZE_T opj_read(void* buffer, OPJ_SIZE_T size, void* user) {
  auto& reader = *static_cast<source_reader*>(user);
  const unsigned got = reader.io.read_proc(buffer, 1, static_cast<unsigned>(size), reader.handle);
  return got ? got : static_cast<OPJ_SIZE_T>(-1);
}
OPJ_OFF_T opj_skip(OPJ_OFF_T size, void* user) {
  auto& reader = *static_cast<source_reader*>(user);
  return reader.io.seek_proc(reader.handle, static_cast<long>(size), SEEK_CUR) == 0 ? size : -1;
}
OPJ_BOOL opj_seek(OPJ_OFF_T at, void* user) {
  auto& reader = *static_cast<source_reader*>(user);
  return reader.io.seek_proc(reader.handle, static_cast<long>(at), SEEK_SET) == 0;
}

// The bits of a JPEG 2000 page's samples, as its codestream's header says
// (of its first component, the one FreeImage's kind follows); 0 when it
// cannot be told. FreeImage hands samples of 1 to 7 bits over as they are in
// 8-bit pages, and of 9 to 15 in 16-bit ones.
unsigned jpeg2000_precision(FREE_IMAGE_FORMAT format, const page_source& source) {
  source_reader reader(source);
  if (!reader.ok()) return 0;
  reader.io.seek_proc(reader.handle, 0, SEEK_END);
  const long length = reader.io.tell_proc(reader.handle);
  reader.io.seek_proc(reader.handle, 0, SEEK_SET);
  opj_stream_t* stream = opj_stream_create(1 << 16, OPJ_TRUE);
  if (!stream) return 0;
  opj_stream_set_user_data(stream, &reader, nullptr);
  opj_stream_set_user_data_length(stream, length > 0 ? static_cast<OPJ_UINT64>(length) : 0);
  opj_stream_set_read_function(stream, opj_read);
  opj_stream_set_skip_function(stream, opj_skip);
  opj_stream_set_seek_function(stream, opj_seek);
  opj_codec_t* codec = opj_create_decompress(format == FIF_J2K ? OPJ_CODEC_J2K : OPJ_CODEC_JP2);
  opj_dparameters_t parameters;
  opj_set_default_decoder_parameters(&parameters);
  opj_image_t* header = nullptr;
  unsigned bits = 0;
  if (codec && opj_setup_decoder(codec, &parameters) && opj_read_header(stream, codec, &header) &&
      header && header->numcomps > 0)
    bits = header->comps[0].prec;
  opj_image_destroy(header);
  if (codec) opj_destroy_codec(codec);
  opj_stream_destroy(stream);
  return bits;
}

// Decodes the source; with FIF_LOAD_NOPIXELS only the header. A BMP is read
// by the tools' own reader for a page made grey (`own_bmp`), by FreeImage's
// for tovri_thres.
image_ptr decode(FREE_IMAGE_FORMAT format, const page_source& source, int flags,
                 bool own_bmp = false) {
  if (format == FIF_BMP && own_bmp && source.page < 0) {
    source_reader reader(source);
    return image_ptr(reader.ok() ? read_bmp(&reader.io, reader.handle, flags) : nullptr);
  }
  if (source.bytes) {
    memory_file file(*source.bytes);
    return image_ptr(file.memory ? FreeImage_LoadFromMemory(format, file.memory, flags) : nullptr);
  }
  if (source.page < 0) return image_ptr(load_through(format, source.fd, source.path, flags));
  if (source.fd < 0) return nullptr;
  FreeImageIO io = descriptor_io();
  if (directory_view view{}; last_chain.view_of(source.fd, source.page, view))
    return image_ptr(FreeImage_LoadFromHandle(FIF_TIFF, &io, &view, flags));
  // A page past where libtiff can follow the chain, as FreeImage finds it.
  // Opening counts the directories, and a chain damaged after this page is
  // not this page's damage: the search reports it on its own.
  library_messages chain;
  std::optional<multi_page_file> multi;
  {
    const message_capture capture(chain);
    multi.emplace(source.fd, flags);
  }
  if (!multi->file) return nullptr;
  FIBITMAP* locked = FreeImage_LockPage(multi->file, source.page);
  if (!locked) return nullptr;
  image_ptr copy(FreeImage_Clone(locked));
  FreeImage_UnlockPage(multi->file, locked, FALSE);
  return copy;
}

// A PNG of the plainest kind read by read_plain_png, into `into`'s memory
// when it gives some; nullptr for any other file, which FreeImage then reads.
image_ptr read_plain(const page_source& source, int flags, const bitmap_maker& into) {
  if (source.page >= 0) return nullptr;
  if (source.bytes) {  // a pipe's: joining the image data up would change them
    const std::size_t size = source.bytes->size();
    if (size < plain_png_header_size ||
        !may_be_plain_png(reinterpret_cast<const unsigned char*>(source.bytes->data()), size))
      return nullptr;
    const scratch_memory copy(size);
    if (!copy.data()) return nullptr;
    std::memcpy(copy.data(), source.bytes->data(), size);
    return read_plain_png(copy.data(), size, flags, into);
  }
  struct stat info {};
  unsigned char header[plain_png_header_size];
  if (source.fd < 0 || fstat(source.fd, &info) != 0 || info.st_size < 0 ||
      pread(source.fd, header, sizeof header, 0) != static_cast<ssize_t>(sizeof header) ||
      !may_be_plain_png(header, static_cast<std::size_t>(info.st_size)))
    return nullptr;
  const auto size = static_cast<std::size_t>(info.st_size);
  auto bytes = std::make_unique<scratch_memory>(size);
  if (!bytes->data()) return nullptr;
  for (std::size_t got = 0; got < size;) {
    const ssize_t n = pread(source.fd, bytes->data() + got, size - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return nullptr;
    got += static_cast<std::size_t>(n);
  }
  const inflated_png lines(bytes->data(), size, flags);
  bytes.reset();  // the file's bytes go before the page's memory comes
  return lines.unfilter(into);
}

// libtiff over the source's bytes, wherever they are, for `use`; false when
// libtiff cannot open them (or, for a page of a multi-page TIFF, cannot
// follow the chain to it).
bool with_tiff(const page_source& source, const std::function<void(TIFF*)>& use) {
  const auto over = [&](FreeImageIO io, fi_handle handle) {
    const tiff_ptr tiff = open_tiff(&io, handle, source.path);
    if (tiff) use(tiff.get());
    return tiff != nullptr;
  };
  if (source.bytes) {
    memory_file file(*source.bytes);
    return file.memory && over({memory_read, descriptor_write, memory_seek, memory_tell}, file.memory);
  }
  if (source.fd < 0) return false;
  if (source.page < 0) {
    descriptor_reader whole = read_through(source.fd);
    return over(descriptor_io(), &whole);
  }
  directory_view view{};
  return last_chain.view_of(source.fd, source.page, view) && over(descriptor_io(), &view);
}

// A page's size and what it needs: its pixels, plus for a page the stages
// take (`staged`) the surface, three 1-bit masks, the stages' rows for each
// band of scan lines, the encoders' buffers and what the caller needs
// besides; a page converted to grey holds its decoded pixels and the grey
// copy at once. Judged from a header or a decoded page alike.
struct page_need {
  std::uint64_t width = 0, height = 0;
  std::uint64_t bytes = 0;  // 0 when it cannot be told
  bool staged = false;
};

// Sizes from a header a file may have made up: past 2^64 they stay at the
// largest, which no memory holds, instead of wrapping round to a small need.
std::uint64_t times(std::uint64_t a, std::uint64_t b) {
  std::uint64_t product;
  return __builtin_mul_overflow(a, b, &product) ? UINT64_MAX : product;
}
std::uint64_t plus(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum;
  return __builtin_add_overflow(a, b, &sum) ? UINT64_MAX : sum;
}

// A plane as FreeImage holds it: each line padded to whole 32-bit words, so
// a page one pixel wide takes 4 bytes a line in grey and in each mask, not
// 1 and 1/8.
std::uint64_t plane_bytes(std::uint64_t width, std::uint64_t height, std::uint64_t bits) {
  return times((width * bits + 31) / 32 * 4, height);
}

// Each band of scan lines a stage runs holds rows of its own as wide as the
// page: the rough mask's means and variances (8 bytes a column each), column
// sums (4 and 4) and window totals (8 and 8) and a line of paper (1), 41
// bytes a column, the most of the three stages; rounded up for the vectors'
// own slack.
constexpr std::uint64_t band_bytes_per_column = 48;
// The results' encoders, all three files written at once: libtiff's strip
// buffer and FreeImage's line for the 8-bit surface (about 2 bytes a column),
// a block of at most 64 KiB for each G4 mask, and libtiff's own.
constexpr std::uint64_t encoder_bytes_per_column = 4;
constexpr std::uint64_t encoder_bytes = std::uint64_t{256} << 10;
// tovri_batch's speck filter indexes its runs by line, in its bands and then
// in the page (4 bytes a line each); its runs count in the caller's bytes a pixel.
constexpr std::uint64_t speck_filter_bytes_per_line = 8;
// As for_each_band splits a page: one band for each core, each of at least 64 lines.
constexpr std::uint64_t lines_per_band = 64;

// What the stages and the encoders need beside the grey page: the surface,
// three 1-bit masks, the caller's own bytes a pixel, each band's rows and the
// encoders' buffers.
std::uint64_t staged_bytes(std::uint64_t width, std::uint64_t height,
                           std::uint64_t extra_bytes_per_pixel) {
  const std::uint64_t bands =
      std::clamp<std::uint64_t>(static_cast<std::uint64_t>(usable_cores()), 1,
                                std::max<std::uint64_t>(1, height / lines_per_band));
  std::uint64_t bytes = 0;
  for (const std::uint64_t part :
       {plane_bytes(width, height, 8), times(3, plane_bytes(width, height, 1)),
        times(times(width, height), extra_bytes_per_pixel),
        times(bands * band_bytes_per_column, width),
        plus(times(encoder_bytes_per_column, width), encoder_bytes),
        times(speck_filter_bytes_per_line, height)})
    bytes = plus(bytes, part);
  return bytes;
}

// A page turned a quarter upright (`sideways`) holds its grey page and the
// turned copy at once, and the stages run on the turned shape.
std::uint64_t upright_bytes(std::uint64_t width, std::uint64_t height,
                            std::uint64_t extra_bytes_per_pixel, bool sideways) {
  return sideways ? plus(plane_bytes(height, width, 8),
                         staged_bytes(height, width, extra_bytes_per_pixel))
                  : staged_bytes(width, height, extra_bytes_per_pixel);
}

page_need need_of(FIBITMAP* image, std::uint64_t extra_bytes_per_pixel, bool to_grey,
                  bool sideways) {
  page_need need;
  const std::uint64_t width = need.width = FreeImage_GetWidth(image);
  const std::uint64_t height = need.height = FreeImage_GetHeight(image);
  need.bytes = plane_bytes(width, height, FreeImage_GetBPP(image));
  grey_conversion kind = grey_conversion::none;
  const bool converted = to_grey && conversion_for(image, kind);
  if (converted && kind != grey_conversion::none)
    need.bytes = plus(need.bytes, plane_bytes(width, height, 8));
  need.staged = converted || is_supported_image(image);
  if (need.staged)
    need.bytes = plus(need.bytes, upright_bytes(width, height, extra_bytes_per_pixel, sideways));
  return need;
}

// What the page needs by its header alone (`read` with FIF_LOAD_NOPIXELS);
// nothing told for a reader without header-only reads, or a header the real
// load will refuse.
page_need header_need(bool header_only_reads, const std::function<image_ptr(int flags)>& read,
                      std::uint64_t extra_bytes_per_pixel, bool to_grey, bool sideways) {
  if (!header_only_reads) return {};
  library_messages dropped;  // the real load repeats them
  image_ptr header;
  {
    const message_capture capture(dropped);
    header = read(FIF_LOAD_NOPIXELS);
  }
  return header ? need_of(header.get(), extra_bytes_per_pixel, to_grey, sideways) : page_need{};
}

// What a page libtiff reads needs, by its layout: its samples as stored, the
// bitmap they are read into and its grey copy, and what the stages need.
page_need tiff_need(const tiff_layout& layout, std::uint64_t extra_bytes_per_pixel,
                    bool sideways) {
  page_need need;
  FREE_IMAGE_TYPE type;
  unsigned bpp;
  grey_conversion kind;
  if (!tiff_page_shape(layout, type, bpp, kind)) return need;
  const std::uint64_t width = need.width = layout.width;
  const std::uint64_t height = need.height = layout.height;
  const std::uint64_t stored = times((times(width, layout.samples * layout.bits) + 7) / 8, height);
  need.bytes = plus(plus(stored, plane_bytes(width, height, bpp)),
                    plus(plane_bytes(width, height, 8),
                         upright_bytes(width, height, extra_bytes_per_pixel, sideways)));
  need.staged = true;
  return need;
}

// Whether the page can have the memory it needs: none when it can or its
// need cannot be told; otherwise too_large, or never_fits when it needs more
// than the process could ever have, with `reason` giving the size and the
// memory.
load_problem fits_in_memory(const page_need& need, const admit_hook& admit, std::string& reason) {
  std::uint64_t available = 0;
  if (need.bytes == 0 || (admit ? admit(need.bytes, available) : fits_alone(need.bytes, available)))
    return load_problem::none;
  reason = std::to_string(need.width) + " x " + std::to_string(need.height) +
           " pixels need about " + memory_size_text(need.bytes);
  if (const std::uint64_t whole = whole_memory(); whole != 0 && need.bytes > whole) {
    reason +=
        ", more than the " + memory_size_text(whole) + " of memory this process can ever have";
    return load_problem::never_fits;
  }
  reason += ", " + memory_size_text(available) + (available == 1 ? " is" : " are") + " available";
  return load_problem::too_large;
}

// A decoded page that needs more than its header said (a GIF's frame beyond
// its logical screen, a format without header-only reads) is asked for again
// by its real need before anything more is made for it; the decoder's limits
// then follow that need.
load_problem decoded_fits_in_memory(const page_need& told, const page_need& decoded,
                                    const load_hooks& hooks, std::string& reason) {
  if (!decoded.staged || decoded.bytes <= told.bytes) return load_problem::none;
  const load_problem problem = fits_in_memory(decoded, hooks.admit, reason);
  if (problem == load_problem::none && hooks.decoding) hooks.decoding(decoded.bytes);
  return problem;
}

}  // namespace

file_version version_of(const struct stat& info) {
  return {info.st_dev, info.st_ino, info.st_size, info.st_mtim, info.st_ctim};
}

bool operator==(const file_version& a, const file_version& b) {
  return a.device == b.device && a.inode == b.inode && a.size == b.size &&
         a.modified.tv_sec == b.modified.tv_sec && a.modified.tv_nsec == b.modified.tv_nsec &&
         a.changed.tv_sec == b.changed.tv_sec && a.changed.tv_nsec == b.changed.tv_nsec;
}

namespace {

// classify_file, keeping the file open in `kept` when it is given and the
// file can be read.
file_kind classify(const char* path, std::string& reason, bool& missing, file_descriptor* kept,
                   int* error = nullptr) {
  struct stat info;
  if (stat(path, &info) != 0) {
    missing = errno == ENOENT;
    reason = std::strerror(errno);
    return file_kind::regular;
  }
  if (S_ISDIR(info.st_mode)) {
    reason = "is a directory";
    return file_kind::special;
  }
  if (S_ISFIFO(info.st_mode)) {
    // Without waiting for a writer: the reader waits for one, within its time.
    if (kept) {
      *kept = file_descriptor(open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
      if (kept->get() < 0) {
        if (error) *error = errno;
        reason = std::strerror(errno);
      }
    }
    return file_kind::stream;
  }
  if (!S_ISREG(info.st_mode)) {
    reason = S_ISCHR(info.st_mode)    ? "is a character device, not a file"
             : S_ISBLK(info.st_mode)  ? "is a block device, not a file"
             : S_ISSOCK(info.st_mode) ? "is a socket, not a file"
                                      : "is not a regular file";
    return file_kind::special;
  }
  file_descriptor file(open(path, O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) {
    if (error) *error = errno;
    reason = std::strerror(errno);
  }
  if (reason.empty() && info.st_size == 0) reason = "is empty";
  if (kept) *kept = std::move(file);
  return file_kind::regular;
}

// The whole of a pipe or FIFO, opened without waiting for its writer: poll
// waits for one (a FIFO opened so reads as ended until its writer comes),
// then for each part it writes.
bool read_all(int fd, std::string& bytes, std::string& reason) {
  char buffer[1 << 16];
  for (bool waited = false;;) {
    if (!waited) {
      pollfd ready{fd, POLLIN, 0};
      if (poll(&ready, 1, -1) < 0 && errno != EINTR) {
        reason = std::strerror(errno);
        return false;
      }
      waited = true;
    }
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) {
      bytes.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno == EAGAIN) {
      waited = false;
    } else if (errno != EINTR) {
      reason = std::strerror(errno);
      return false;
    }
  }
  return true;
}

// FreeImage converts CMYK TIFF and JPEG files to RGB unless asked not to; its
// header with that request says whether the file is CMYK, and its bits per
// pixel as stored (0 when it is not CMYK).
unsigned cmyk_bits(FREE_IMAGE_FORMAT format, int fd) {
  if (fd < 0) return 0;
  if (format != FIF_TIFF && format != FIF_JPEG) return 0;
  library_messages dropped;
  const message_capture capture(dropped);
  const int keep_cmyk = format == FIF_TIFF ? TIFF_CMYK : JPEG_CMYK;
  image_ptr header = decode(format, {"", fd, -1, nullptr}, FIF_LOAD_NOPIXELS | keep_cmyk);
  return header && FreeImage_GetColorType(header.get()) == FIC_CMYK ? FreeImage_GetBPP(header.get())
                                                                    : 0;
}

}  // namespace

file_kind classify_file(const char* path, std::string& reason, bool& missing) {
  return classify(path, reason, missing, nullptr);
}

file_descriptor::~file_descriptor() {
  if (fd_ >= 0) close(fd_);
}

file_descriptor& file_descriptor::operator=(file_descriptor&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    fd_ = other.release();
  }
  return *this;
}

page_input open_page_input(const char* path) {
  page_input input;
  input.path = path;
  input.kind = classify(path, input.reason, input.missing, &input.file, &input.error);
  return input;
}

descriptor_reader read_through(int fd) {
  struct stat info {};
  const std::uint64_t size =
      fd >= 0 && fstat(fd, &info) == 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
  return {fd, size, {}, 0};
}

FreeImageIO fimemory_io() { return {memory_read, nullptr, memory_seek, memory_tell}; }

FreeImageIO descriptor_io() {
  return {descriptor_read, descriptor_write, descriptor_seek, descriptor_tell};
}

FIBITMAP* load_through(FREE_IMAGE_FORMAT format, int fd, const char* path, int flags) {
  if (fd < 0) {
    FreeImage_OutputMessageProc(format, "FreeImage_Load: failed to open file %s", path);
    return nullptr;
  }
  FreeImageIO io = descriptor_io();
  descriptor_reader whole = read_through(fd);
  return FreeImage_LoadFromHandle(format, &io, &whole, flags);
}

FREE_IMAGE_FORMAT identify_format(const page_input& input) {
  FREE_IMAGE_FORMAT format = FIF_UNKNOWN;
  if (input.file.get() >= 0) {
    FreeImageIO io = descriptor_io();
    descriptor_reader whole = read_through(input.file.get());
    format = FreeImage_GetFileTypeFromHandle(&io, &whole, 0);
  }
  if (format == FIF_UNKNOWN) format = FreeImage_GetFIFFromFilename(input.path.c_str());
  return format != FIF_UNKNOWN && FreeImage_FIFSupportsReading(format) ? format : FIF_UNKNOWN;
}

FREE_IMAGE_FORMAT identify_format(const char* path) {
  return identify_format(open_page_input(path));
}

int tiff_directories(const page_input& input, std::string& damage) {
  library_messages messages;
  int count = 0;
  {
    const message_capture capture(messages);
    // Its own descriptor, which libtiff closes with it.
    const int fd = input.file.get() >= 0 ? fcntl(input.file.get(), F_DUPFD_CLOEXEC, 0) : -1;
    if (TIFF* tiff = fd >= 0 ? TIFFFdOpen(fd, input.path.c_str(), "r") : nullptr) {
      do ++count;
      while (TIFFReadDirectory(tiff));
      TIFFClose(tiff);
    } else if (fd >= 0) {
      close(fd);
    }
  }
  damage = messages.tiff_error;
  return count;
}

int tiff_directories(const char* path, std::string& damage) {
  return tiff_directories(open_page_input(path), damage);
}

loaded_page load_page(const char* path, int page, std::uint64_t extra_bytes_per_pixel,
                      const load_hooks& hooks, bool to_grey, int threads, orientation_use use) {
  return load_page(open_page_input(path), page, extra_bytes_per_pixel, hooks, to_grey, threads,
                   use);
}

loaded_page load_page(const page_input& input, int page, std::uint64_t extra_bytes_per_pixel,
                      const load_hooks& hooks, bool to_grey, int threads, orientation_use use) {
  loaded_page loaded;
  std::string bytes;
  page_source source{input.path.c_str(), input.file.get(), page, nullptr};
  FREE_IMAGE_FORMAT format = FIF_UNKNOWN;
  loaded.system_reason = input.reason;
  loaded.missing = input.missing;
  switch (input.kind) {
    case file_kind::special:
      loaded.problem = load_problem::unknown_format;
      loaded.detail = loaded.system_reason;
      return loaded;
    case file_kind::stream:
      // A pipe can be read once: whole, into memory, and decoded from there.
      if (!loaded.system_reason.empty() ||
          !read_all(input.file.get(), bytes, loaded.system_reason)) {
        loaded.problem = load_problem::unknown_format;
        loaded.detail = loaded.system_reason;
        return loaded;
      }
      source = {input.path.c_str(), -1, -1, &bytes};
      if (memory_file file(bytes); file.memory)
        format = FreeImage_GetFileTypeFromMemory(file.memory, 0);
      if (format != FIF_UNKNOWN && !FreeImage_FIFSupportsReading(format)) format = FIF_UNKNOWN;
      if (bytes.empty()) loaded.system_reason = "is empty";
      break;
    case file_kind::regular: format = page < 0 ? identify_format(input) : FIF_TIFF; break;
  }
  if (format == FIF_UNKNOWN) {
    loaded.problem = load_problem::unknown_format;
    loaded.detail = !loaded.system_reason.empty() ? loaded.system_reason
                                                  : "not an image format that FreeImage can read";
    return loaded;
  }
  if (hooks.identified) hooks.identified(format);
  // A TIFF is judged by its own tags, which FreeImage misreads for some
  // kinds and cannot read for others (tiff_pages.h).
  std::optional<tiff_layout> layout;
  tiff_reader reader = tiff_reader::freeimage;
  if (format == FIF_TIFF) {
    library_messages dropped;  // the real load reports the file's damage
    const message_capture capture(dropped);
    with_tiff(source, [&](TIFF* tiff) {
      if (tiff_layout read; read_tiff_layout(tiff, read)) layout = read;
      if (std::uint16_t tag = 1; use != orientation_use::none &&
                                 TIFFGetField(tiff, TIFFTAG_ORIENTATION, &tag) && tag >= 1 &&
                                 tag <= 8)
        loaded.orientation = tag;
    });
  } else if (use != orientation_use::none) {
    library_messages dropped;
    const message_capture capture(dropped);
    if (source_reader reader(source); reader.ok())
      loaded.orientation = stored_orientation(format, &reader.io, reader.handle);
  }
  const bool upright = use == orientation_use::upright && loaded.orientation != 1;
  const bool sideways = upright && turns_sideways(loaded.orientation);
  if (layout) reader = reader_for(*layout, to_grey, loaded.detail);
  if (reader == tiff_reader::refused) {
    loaded.problem = load_problem::unsupported;
    return loaded;
  }
  grey_conversion read_kind = grey_conversion::none;  // libtiff's page's
  const auto read = [&](int flags) {
    if (format == FIF_PNG && !(flags & FIF_LOAD_NOPIXELS))
      if (image_ptr plain = read_plain(source, flags, hooks.grey_into)) return plain;
    if (reader == tiff_reader::freeimage) return decode(format, source, flags, to_grey);
    image_ptr page;
    if (flags & FIF_LOAD_NOPIXELS) return page;  // told from the layout below
    with_tiff(source, [&](TIFF* tiff) { page = read_tiff_page(tiff, *layout, read_kind); });
    return page;
  };
  const page_need told = reader == tiff_reader::libtiff
                             ? tiff_need(*layout, extra_bytes_per_pixel, sideways)
                             : header_need(FreeImage_FIFSupportsNoPixels(format), read,
                                           extra_bytes_per_pixel, to_grey, sideways);
  if (loaded.problem = fits_in_memory(told, hooks.admit, loaded.detail);
      loaded.problem != load_problem::none)
    return loaded;
  if (hooks.decoding) hooks.decoding(told.bytes);
  {
    const message_capture capture(loaded.messages);
    // A page made grey is taken as stored: FreeImage would apply a PNG's gAMA
    // chunk to grey and RGB pages (not palette ones), a curve the log does
    // not name. tovri_thres reads as it always has.
    loaded.image = read(to_grey && format == FIF_PNG ? PNG_IGNOREGAMMA : 0);
  }
  // libtiff goes on past a damaged strip and hands back what it could not read
  // as blank lines; its error is the only sign, so it refuses the page.
  if (!loaded.image) {
    loaded.problem = load_problem::unreadable;
    loaded.detail =
        !loaded.system_reason.empty() ? loaded.system_reason : loaded.messages.summary();
    if (loaded.detail.empty() && reader == tiff_reader::libtiff)
      loaded.detail =
          "libtiff cannot read the pixels of this " + std::to_string(layout->bits) + "-bit TIFF";
  } else if (!loaded.messages.tiff_error.empty()) {
    loaded.problem = load_problem::damaged;
    loaded.detail = loaded.messages.tiff_error;
  } else if (loaded.problem = decoded_fits_in_memory(
                 told, need_of(loaded.image.get(), extra_bytes_per_pixel, to_grey, sideways), hooks,
                 loaded.detail);
             loaded.problem != load_problem::none) {
    // Refused by its real size.
  } else if (grey_conversion kind = read_kind;
             to_grey && (reader == tiff_reader::libtiff ||
                         (layout ? tiff_conversion(*layout, loaded.image.get(), kind)
                                 : conversion_for(loaded.image.get(), kind)))) {
    if (!layout && kind == grey_conversion::rgb24 && source.bytes == nullptr && source.page < 0 &&
        cmyk_bits(format, source.fd))
      kind = grey_conversion::cmyk;
    const unsigned precision =
        format == FIF_J2K || format == FIF_JP2 ? jpeg2000_precision(format, source) : 0;
    // Samples of fewer bits are brought to 8 as the decoding's last step, as
    // FreeImage brings a PGM's to its maxval; those of more take the rule's.
    if (precision >= 1 && precision < 8) widen_to_8_bits(loaded.image.get(), precision);
    const unsigned bits = precision > 8 && precision < 16 ? precision : 16;
    if (kind != grey_conversion::none) {
      FIBITMAP* const decoded = loaded.image.get();
      loaded.image = convert_to_grey(
          decoded, kind, threads, bits,
          hooks.grey_into ? hooks.grey_into(FreeImage_GetWidth(decoded), FreeImage_GetHeight(decoded))
                          : nullptr);
      if (!loaded.image) throw std::bad_alloc();
      loaded.conversion = kind;
    }
  } else if (!is_supported_image(loaded.image.get())) {
    loaded.problem = load_problem::unsupported;
    loaded.detail = describe_image(loaded.image.get());
    if (source.bytes == nullptr && source.page < 0)
      if (const unsigned bits = cmyk_bits(format, source.fd))
        loaded.detail = "CMYK image of " + std::to_string(bits) + " bits per pixel";
  }
  if (loaded.problem != load_problem::none) {
    loaded.image.reset();
  } else if (upright) {
    loaded.image = turn_upright(std::move(loaded.image), loaded.orientation);
    if (!loaded.image) throw std::bad_alloc();
  }
  return loaded;
}

bool is_supported_image(FIBITMAP* image) {
  return FreeImage_GetImageType(image) == FIT_BITMAP && FreeImage_GetBPP(image) == 8;
}

namespace {

// A 32-bit page whose colours are all grey: how FreeImage loads grey with alpha.
bool is_grey_with_alpha(FIBITMAP* image) {
  if (FreeImage_GetImageType(image) != FIT_BITMAP || FreeImage_GetBPP(image) != 32) return false;
  const unsigned width = FreeImage_GetWidth(image), height = FreeImage_GetHeight(image);
  for (unsigned s = 0; s < height; ++s) {
    const BYTE* pixel = FreeImage_GetScanLine(image, static_cast<int>(s));
    for (unsigned x = 0; x < width; ++x, pixel += 4)
      if (pixel[FI_RGBA_RED] != pixel[FI_RGBA_GREEN] || pixel[FI_RGBA_GREEN] != pixel[FI_RGBA_BLUE])
        return false;
  }
  return true;
}

}  // namespace

std::string describe_image(FIBITMAP* image) {
  if (is_grey_with_alpha(image)) return "grey image with alpha of 32 bits per pixel";
  static const char* const types[] = {
      "unknown",       "bitmap",    "16-bit integer", "16-bit signed", "32-bit integer",
      "32-bit signed", "float",     "double",         "complex",       "16-bit RGB",
      "16-bit RGBA",   "float RGB", "float RGBA"};
  const unsigned type = FreeImage_GetImageType(image);
  const std::string name = type < sizeof types / sizeof *types ? types[type] : "unknown";
  return name + " image of " + std::to_string(FreeImage_GetBPP(image)) + " bits per pixel";
}
