#include "load.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <optional>
#include <vector>

#include <tiffio.h>

namespace {

// A multi-page TIFF opened read-only, closed on every path.
struct multi_page_file {
  FIMULTIBITMAP* file;
  multi_page_file(const char* path, int flags)
      : file(FreeImage_OpenMultiBitmap(FIF_TIFF, path, FALSE, TRUE, TRUE, flags)) {}
  ~multi_page_file() {
    if (file) FreeImage_CloseMultiBitmap(file, 0);
  }
};

// Where a page's bytes are: a file (and a page of it, when a multi-page TIFF),
// or a pipe's contents read into memory.
struct page_source {
  const char* path;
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

// A multi-page TIFF as one page of it: the file's bytes, but for the header's
// offset of the first directory, which names that page's directory. FreeImage
// and libtiff then read the page as they read a file's first page, without
// walking the chain of directories up to it.
struct directory_view {
  int fd;
  std::uint64_t size;  // of the file
  unsigned char header[16];
  std::size_t header_size;  // the bytes of `header` read in place of the file's
  std::uint64_t position = 0;
};

unsigned DLL_CALLCONV view_read(void* buffer, unsigned size, unsigned count, fi_handle handle) {
  auto& view = *static_cast<directory_view*>(handle);
  const std::uint64_t wanted = std::uint64_t{size} * count;
  std::uint64_t got = 0;
  while (got < wanted) {
    const ssize_t n =
        pread(view.fd, static_cast<char*>(buffer) + got, static_cast<std::size_t>(wanted - got),
              static_cast<off_t>(view.position + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::uint64_t>(n);
  }
  for (std::uint64_t at = view.position; at < view.position + got && at < view.header_size; ++at)
    static_cast<unsigned char*>(buffer)[at - view.position] = view.header[at];
  view.position += got;  // as fread: by what was read, whole items or not
  return size == 0 ? 0 : static_cast<unsigned>(got / size);
}

unsigned DLL_CALLCONV view_write(void*, unsigned, unsigned, fi_handle) { return 0; }

int DLL_CALLCONV view_seek(fi_handle handle, long offset, int origin) {
  auto& view = *static_cast<directory_view*>(handle);
  const std::int64_t base = origin == SEEK_SET   ? 0
                            : origin == SEEK_CUR ? static_cast<std::int64_t>(view.position)
                            : origin == SEEK_END ? static_cast<std::int64_t>(view.size)
                                                 : -1;
  if (base < 0 || base + offset < 0) return -1;
  view.position = static_cast<std::uint64_t>(base + offset);
  return 0;
}

long DLL_CALLCONV view_tell(fi_handle handle) {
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

  // The view of page `page` of `path`; false when the file cannot be opened
  // by libtiff or its chain, as libtiff reads it, ends before that page.
  bool view_of(const char* path, int page, directory_view& view) {
    struct stat now;
    if (stat(path, &now) != 0) return false;
    if (!tiff_ || path_ != path || !same_version(now)) open(path);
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
  bool same_version(const struct stat& now) const {
    return now.st_dev == opened_.st_dev && now.st_ino == opened_.st_ino &&
           now.st_size == opened_.st_size && now.st_mtim.tv_sec == opened_.st_mtim.tv_sec &&
           now.st_mtim.tv_nsec == opened_.st_mtim.tv_nsec &&
           now.st_ctim.tv_sec == opened_.st_ctim.tv_sec &&
           now.st_ctim.tv_nsec == opened_.st_ctim.tv_nsec;
  }

  void open(const char* path) {
    close();
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    if (fstat(fd, &opened_) != 0 || pread(fd, header_, sizeof header_, 0) < 8) {
      ::close(fd);
      return;
    }
    library_messages dropped;  // the chain's damage is the search's to report
    const message_capture capture(dropped);
    tiff_ = TIFFFdOpen(fd, path, "rm");  // read with pread below, not mapped
    if (!tiff_) {
      ::close(fd);
      return;
    }
    path_ = path;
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
    path_.clear();
    offsets_.clear();
    ended_ = false;
  }

  TIFF* tiff_ = nullptr;
  std::string path_;
  struct stat opened_ {};
  unsigned char header_[16] = {};
  std::vector<std::uint64_t> offsets_;  // of the directories, in chain order
  bool ended_ = false;                  // the chain ends after offsets_.back()
};

thread_local open_chain last_chain;

// Decodes the source; with FIF_LOAD_NOPIXELS only the header.
image_ptr decode(FREE_IMAGE_FORMAT format, const page_source& source, int flags) {
  if (source.bytes) {
    memory_file file(*source.bytes);
    return image_ptr(file.memory ? FreeImage_LoadFromMemory(format, file.memory, flags) : nullptr);
  }
  if (source.page < 0) return image_ptr(FreeImage_Load(format, source.path, flags));
  if (directory_view view{}; last_chain.view_of(source.path, source.page, view)) {
    FreeImageIO io{view_read, view_write, view_seek, view_tell};
    return image_ptr(FreeImage_LoadFromHandle(FIF_TIFF, &io, &view, flags));
  }
  // A page past where libtiff can follow the chain, as FreeImage finds it.
  // Opening counts the directories, and a chain damaged after this page is
  // not this page's damage: the search reports it on its own.
  library_messages chain;
  std::optional<multi_page_file> multi;
  {
    const message_capture capture(chain);
    multi.emplace(source.path, flags);
  }
  if (!multi->file) return nullptr;
  FIBITMAP* locked = FreeImage_LockPage(multi->file, source.page);
  if (!locked) return nullptr;
  image_ptr copy(FreeImage_Clone(locked));
  FreeImage_UnlockPage(multi->file, locked, FALSE);
  return copy;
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
// As for_each_band splits a page: one band for each core, each of at least 64 lines.
constexpr std::uint64_t lines_per_band = 64;

page_need need_of(FIBITMAP* image, std::uint64_t extra_bytes_per_pixel, bool to_grey) {
  page_need need;
  const std::uint64_t width = need.width = FreeImage_GetWidth(image);
  const std::uint64_t height = need.height = FreeImage_GetHeight(image);
  need.bytes = plane_bytes(width, height, FreeImage_GetBPP(image));
  grey_conversion kind = grey_conversion::none;
  const bool converted = to_grey && conversion_for(image, kind);
  if (converted && kind != grey_conversion::none)
    need.bytes = plus(need.bytes, plane_bytes(width, height, 8));
  need.staged = converted || is_supported_image(image);
  if (need.staged) {
    const std::uint64_t bands =
        std::clamp<std::uint64_t>(static_cast<std::uint64_t>(usable_cores()), 1,
                                  std::max<std::uint64_t>(1, height / lines_per_band));
    for (const std::uint64_t part :
         {plane_bytes(width, height, 8), times(3, plane_bytes(width, height, 1)),
          times(width * height, extra_bytes_per_pixel), bands * band_bytes_per_column * width,
          encoder_bytes_per_column * width + encoder_bytes})
      need.bytes = plus(need.bytes, part);
  }
  return need;
}

// What the page needs by its header alone; nothing told for a format
// without header-only reads, or a header the real load will refuse.
page_need header_need(FREE_IMAGE_FORMAT format, const page_source& source,
                      std::uint64_t extra_bytes_per_pixel, bool to_grey) {
  if (!FreeImage_FIFSupportsNoPixels(format)) return {};
  library_messages dropped;  // the real load repeats them
  image_ptr header;
  {
    const message_capture capture(dropped);
    header = decode(format, source, FIF_LOAD_NOPIXELS);
  }
  return header ? need_of(header.get(), extra_bytes_per_pixel, to_grey) : page_need{};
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

file_kind classify_file(const char* path, std::string& reason, bool& missing) {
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
  if (S_ISFIFO(info.st_mode)) return file_kind::stream;
  if (!S_ISREG(info.st_mode)) {
    reason = S_ISCHR(info.st_mode)    ? "is a character device, not a file"
             : S_ISBLK(info.st_mode)  ? "is a block device, not a file"
             : S_ISSOCK(info.st_mode) ? "is a socket, not a file"
                                      : "is not a regular file";
    return file_kind::special;
  }
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    reason = std::strerror(errno);
  else
    close(fd);
  if (reason.empty() && info.st_size == 0) reason = "is empty";
  return file_kind::regular;
}

namespace {

// The whole of a pipe or FIFO.
bool read_all(const char* path, std::string& bytes, std::string& reason) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    reason = std::strerror(errno);
    return false;
  }
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) {
      bytes.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      reason = std::strerror(errno);
      close(fd);
      return false;
    }
  }
  close(fd);
  return true;
}

// FreeImage converts CMYK TIFF and JPEG files to RGB unless asked not to; its
// header with that request says whether the file is CMYK, and its bits per
// pixel as stored (0 when it is not CMYK).
unsigned cmyk_bits(FREE_IMAGE_FORMAT format, const char* path) {
  if (format != FIF_TIFF && format != FIF_JPEG) return 0;
  library_messages dropped;
  const message_capture capture(dropped);
  const int keep_cmyk = format == FIF_TIFF ? TIFF_CMYK : JPEG_CMYK;
  image_ptr header(FreeImage_Load(format, path, FIF_LOAD_NOPIXELS | keep_cmyk));
  return header && FreeImage_GetColorType(header.get()) == FIC_CMYK ? FreeImage_GetBPP(header.get())
                                                                    : 0;
}

}  // namespace

FREE_IMAGE_FORMAT identify_format(const char* path) {
  FREE_IMAGE_FORMAT format = FreeImage_GetFileType(path, 0);
  if (format == FIF_UNKNOWN) format = FreeImage_GetFIFFromFilename(path);
  return format != FIF_UNKNOWN && FreeImage_FIFSupportsReading(format) ? format : FIF_UNKNOWN;
}

int tiff_directories(const char* path, std::string& damage) {
  library_messages messages;
  int count = 0;
  {
    const message_capture capture(messages);
    if (TIFF* tiff = TIFFOpen(path, "r")) {
      do ++count;
      while (TIFFReadDirectory(tiff));
      TIFFClose(tiff);
    }
  }
  damage = messages.tiff_error;
  return count;
}

loaded_page load_page(const char* path, int page, std::uint64_t extra_bytes_per_pixel,
                      const load_hooks& hooks, bool to_grey, int threads) {
  loaded_page loaded;
  std::string bytes;
  page_source source{path, page, nullptr};
  FREE_IMAGE_FORMAT format = FIF_UNKNOWN;
  switch (classify_file(path, loaded.system_reason, loaded.missing)) {
    case file_kind::special:
      loaded.problem = load_problem::unknown_format;
      loaded.detail = loaded.system_reason;
      return loaded;
    case file_kind::stream:
      // A pipe can be read once: whole, into memory, and decoded from there.
      if (!read_all(path, bytes, loaded.system_reason)) {
        loaded.problem = load_problem::unknown_format;
        loaded.detail = loaded.system_reason;
        return loaded;
      }
      source = {path, -1, &bytes};
      if (memory_file file(bytes); file.memory)
        format = FreeImage_GetFileTypeFromMemory(file.memory, 0);
      if (format != FIF_UNKNOWN && !FreeImage_FIFSupportsReading(format)) format = FIF_UNKNOWN;
      if (bytes.empty()) loaded.system_reason = "is empty";
      break;
    case file_kind::regular: format = page < 0 ? identify_format(path) : FIF_TIFF; break;
  }
  if (format == FIF_UNKNOWN) {
    loaded.problem = load_problem::unknown_format;
    loaded.detail = !loaded.system_reason.empty() ? loaded.system_reason
                                                  : "not an image format that FreeImage can read";
    return loaded;
  }
  if (hooks.identified) hooks.identified(format);
  const page_need told = header_need(format, source, extra_bytes_per_pixel, to_grey);
  if (loaded.problem = fits_in_memory(told, hooks.admit, loaded.detail);
      loaded.problem != load_problem::none)
    return loaded;
  if (hooks.decoding) hooks.decoding(told.bytes);
  {
    const message_capture capture(loaded.messages);
    loaded.image = decode(format, source, 0);
  }
  // libtiff goes on past a damaged strip and hands back what it could not read
  // as blank lines; its error is the only sign, so it refuses the page.
  if (!loaded.image) {
    loaded.problem = load_problem::unreadable;
    loaded.detail =
        !loaded.system_reason.empty() ? loaded.system_reason : loaded.messages.summary();
  } else if (!loaded.messages.tiff_error.empty()) {
    loaded.problem = load_problem::damaged;
    loaded.detail = loaded.messages.tiff_error;
  } else if (loaded.problem = decoded_fits_in_memory(
                 told, need_of(loaded.image.get(), extra_bytes_per_pixel, to_grey), hooks,
                 loaded.detail);
             loaded.problem != load_problem::none) {
    // Refused by its real size.
  } else if (grey_conversion kind; to_grey && conversion_for(loaded.image.get(), kind)) {
    if (kind == grey_conversion::rgb24 && source.bytes == nullptr && source.page < 0 &&
        cmyk_bits(format, path))
      kind = grey_conversion::cmyk;
    if (kind != grey_conversion::none) {
      loaded.image = convert_to_grey(loaded.image.get(), kind, threads);
      if (!loaded.image) throw std::bad_alloc();
      loaded.conversion = kind;
    }
  } else if (!is_supported_image(loaded.image.get())) {
    loaded.problem = load_problem::unsupported;
    loaded.detail = describe_image(loaded.image.get());
    if (source.bytes == nullptr && source.page < 0)
      if (const unsigned bits = cmyk_bits(format, path))
        loaded.detail = "CMYK image of " + std::to_string(bits) + " bits per pixel";
  }
  if (loaded.problem != load_problem::none) loaded.image.reset();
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
