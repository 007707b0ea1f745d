// Reading pages: the one loader both tools use.
#pragma once

#include "binarize.h"
#include "convert.h"
#include "memory_budget.h"
#include "messages.h"

#include <FreeImage.h>

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>

enum class file_kind {
  regular,  // a file, or nothing at all (the load then says so as FreeImage does)
  stream,   // a pipe or FIFO: it can be read once
  special,  // a directory, a device, a socket: it holds no page
};

// What kind of file `path` is. For a regular file, `reason` says when it
// cannot be read (the system's reason) or is empty, and `missing` when there
// is none; for a special one, what it is ("is a character device, not a
// file").
file_kind classify_file(const char* path, std::string& reason, bool& missing);

// What tells one version of a file from another: which file it is, its size
// and its times of change, to the nanosecond. A file rewritten in place, or
// another renamed over it, is another version (a rename sets the time of
// change too, so even a file put back is).
struct file_version {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{}, changed{};
};
file_version version_of(const struct stat& info);
bool operator==(const file_version& a, const file_version& b);
inline bool operator!=(const file_version& a, const file_version& b) { return !(a == b); }
// A descriptor, closed with its owner.
class file_descriptor {
 public:
  explicit file_descriptor(int fd = -1) : fd_(fd) {}
  ~file_descriptor();
  file_descriptor(file_descriptor&& other) noexcept : fd_(other.release()) {}
  file_descriptor& operator=(file_descriptor&& other) noexcept;
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// A page's file as the loader reads it: classified by classify_file, and
// open for reading when it is a file or a stream (a FIFO without waiting for
// its writer). The loader reads through the descriptor alone, so a decoder
// process gets it from its parent and opens no file itself; the name serves
// for messages and to tell a format by its extension.
struct page_input {
  std::string path;
  file_descriptor file;  // -1 when it cannot be opened or is special
  file_kind kind = file_kind::regular;
  std::string reason;  // classify_file's
  bool missing = false;
  int error = 0;  // errno of a file or stream that could not be opened
};

page_input open_page_input(const char* path);

// The format FreeImage finds by content, else by name; FIF_UNKNOWN when there
// is none or FreeImage cannot read it.
FREE_IMAGE_FORMAT identify_format(const page_input& input);
FREE_IMAGE_FORMAT identify_format(const char* path);

// The directories (pages) of a TIFF that libtiff can read, in order, 0 when
// it cannot open the file; `damage` is libtiff's error when the chain breaks
// off before its end, else empty.
int tiff_directories(const page_input& input, std::string& damage);
int tiff_directories(const char* path, std::string& damage);

enum class load_problem {
  none,
  unknown_format,  // detail: the system's reason ("No such file or directory",
                   // "Permission denied", "is empty"), what the file is ("is a
                   // directory", "is a character device, not a file"), or
                   // that FreeImage cannot read its format
  too_large,       // detail: "W x H pixels need about 9.2 MiB, 5 MiB are available"
  never_fits,      // too large for all the memory the process could ever have
                   // (whole_memory): no retry can help; detail: "W x H pixels
                   // need about 2.2 TiB, more than the 23.4 GiB of memory this
                   // process can ever have"
  unreadable,      // FreeImage gave no image; detail: system_reason, else
                   // messages.summary(), maybe empty
  damaged,         // libtiff reported errors while decoding; detail: its first error
  unsupported,     // not an 8-bit FIT_BITMAP (with to_grey: of no kind the conversion
                   // takes); detail: describe_image
  decoder_failed,  // the decoder process crashed, ran out of its limits or hung; detail: how
};

struct loaded_page {
  image_ptr image;  // set exactly when problem is none
  load_problem problem = load_problem::none;
  std::string detail;
  std::string system_reason;  // why the file itself cannot be read, or "is empty"
  bool missing = false;       // no file of that name at all
  // decoder_failed for want of the machine's resources, not by the page: no
  // decoder could be started, shared memory ran out, or it was killed from
  // outside (as the OOM killer does). A retry may succeed.
  bool resource = false;
  grey_conversion conversion = grey_conversion::none;  // what made `image` 8-bit grey
  // The page's orientation tag (1 to 8; 1 when it has none or use is none),
  // whether or not the page was turned by it.
  int orientation = 1;
  library_messages messages;                           // what FreeImage said while decoding
};

// Loads `input` (the path form opens it first): the whole file when `page`
// is negative, else that page (0-based) of a multi-page TIFF. A pipe or FIFO (process
// substitution, /dev/stdin) is read whole into memory and decoded from there;
// devices and sockets are refused. Before anything is decoded,
// the page's header is read alone and the page refused when its pixels, the
// stage results and `extra_bytes_per_pixel` for the caller's own work cannot
// have the memory: `admit` decides, when set (a shared budget), else the
// page must fit in what is free (fits_alone). A decoded page the stages take
// that needs more than its header said (or whose need the header could not
// tell) is asked for again by its real need, before it is converted, and
// refused the same way. Prints nothing.
// What a caller learns on the way, when it asks: the format once it is known
// (before the header is read), and what the page needs by its header (0 when
// that cannot be told) just before the pixels are decoded, and again by the
// decoded page when that asked for more. The decoder process names the
// format to its parent, asks its parent for the memory, and sets its limits
// from them.
// With `to_grey`, a page of any kind convert.h takes becomes 8-bit grey right
// after decoding (on `threads` threads) and the decoded page is freed; the
// need then counts the decoded page and its grey copy. Without it, only 8-bit
// pages are taken, their palette unused.
// What a page's orientation tag is for: nothing (its pixels as stored, the
// tag unread: tovri_thres), telling it, or turning the page upright by it
// after it is decoded (and made grey), the need counting the upright shape.
enum class orientation_use { none, report, upright };

struct load_hooks {
  std::function<void(FREE_IMAGE_FORMAT format)> identified;
  admit_hook admit;  // not asked when the need cannot be told
  std::function<void(std::uint64_t need)> decoding;
  // Where a page made grey is written: an 8-bit bitmap of that size over
  // memory of the caller's (the decoder's hand-over memory), or nullptr for
  // one of its own.
  std::function<image_ptr(unsigned width, unsigned height)> grey_into;
};

loaded_page load_page(const page_input& input, int page, std::uint64_t extra_bytes_per_pixel = 0,
                      const load_hooks& hooks = {}, bool to_grey = false, int threads = 1,
                      orientation_use use = orientation_use::none);
loaded_page load_page(const char* path, int page, std::uint64_t extra_bytes_per_pixel = 0,
                      const load_hooks& hooks = {}, bool to_grey = false, int threads = 1,
                      orientation_use use = orientation_use::none);

// How FreeImage reads a file through a descriptor (pread at a position of the
// reader's own), for FreeImage_LoadFromHandle and its kin. The first
// `header_size` bytes read come from `header` in place of the file's.
struct descriptor_reader {
  int fd;
  std::uint64_t size;  // of the file
  unsigned char header[16];
  std::size_t header_size;
  std::uint64_t position = 0;
  // The file's bytes from ahead_at, read for small reads; none when there
  // was no memory for them (each read is then the file's).
  std::unique_ptr<unsigned char[]> ahead = nullptr;
  std::size_t ahead_size = 0;
  std::uint64_t ahead_at = 0;
};
descriptor_reader read_through(int fd);  // the whole file, as it is
FreeImageIO descriptor_io();
// FreeImage's own procedures over an FIMEMORY handle, for readers that take a
// FreeImageIO (the tools' BMP reader, libtiff over a pipe's bytes).
FreeImageIO fimemory_io();

// FreeImage_Load of the file open as `fd` (-1: it could not be opened, and
// FreeImage's message of a file it cannot open names `path`).
FIBITMAP* load_through(FREE_IMAGE_FORMAT format, int fd, const char* path, int flags);

// True for the only kind of image the stages take: 8-bit FIT_BITMAP.
bool is_supported_image(FIBITMAP* image);

// "bitmap image of 24 bits per pixel", "16-bit integer image of 16 bits per
// pixel", "grey image with alpha of 32 bits per pixel".
std::string describe_image(FIBITMAP* image);
