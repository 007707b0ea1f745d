// Reading pages: the one loader both tools use.
#pragma once

#include "binarize.h"
#include "convert.h"
#include "memory_budget.h"
#include "messages.h"

#include <FreeImage.h>

#include <cstdint>
#include <functional>
#include <string>

// The format FreeImage finds by content, else by name; FIF_UNKNOWN when there
// is none or FreeImage cannot read it.
FREE_IMAGE_FORMAT identify_format(const char* path);

// The directories (pages) of a TIFF that libtiff can read, in order, 0 when
// it cannot open the file; `damage` is libtiff's error when the chain breaks
// off before its end, else empty.
int tiff_directories(const char* path, std::string& damage);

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
  grey_conversion conversion = grey_conversion::none;  // what made `image` 8-bit grey
  library_messages messages;                           // what FreeImage said while decoding
};

// Loads `path`: the whole file with FreeImage_Load when `page` is negative,
// else that page (0-based) of a multi-page TIFF. A pipe or FIFO (process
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
struct load_hooks {
  std::function<void(FREE_IMAGE_FORMAT format)> identified;
  admit_hook admit;  // not asked when the need cannot be told
  std::function<void(std::uint64_t need)> decoding;
};

loaded_page load_page(const char* path, int page, std::uint64_t extra_bytes_per_pixel = 0,
                      const load_hooks& hooks = {}, bool to_grey = false, int threads = 1);

// True for the only kind of image the stages take: 8-bit FIT_BITMAP.
bool is_supported_image(FIBITMAP* image);

// "bitmap image of 24 bits per pixel", "16-bit integer image of 16 bits per
// pixel", "grey image with alpha of 32 bits per pixel".
std::string describe_image(FIBITMAP* image);
