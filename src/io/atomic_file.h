// The one way the tools write a file: under a temporary name beside it, every
// write checked, flushed to disk, then renamed into place whole.
#pragma once

#include "failure.h"
#include "g4_tiff.h"
#include "messages.h"

#include <FreeImage.h>

#include <cstdio>
#include <string>
#include <vector>

// A file being written. The temporary is made with O_EXCL, so nothing planted
// there beforehand is followed; commit() renames it over the final name (which
// replaces a symbolic link there instead of writing through it). Destroyed
// without a successful commit, it removes the temporary, so a failure never
// leaves a partial file and an old file of that name stays whole.
class atomic_file {
 public:
  explicit atomic_file(std::string name);
  ~atomic_file();
  atomic_file(const atomic_file&) = delete;
  atomic_file& operator=(const atomic_file&) = delete;

  // False once anything has failed; reason() then says why (errno text).
  bool ok() const { return reason_.empty(); }
  const std::string& reason() const { return reason_; }
  // The errno of the failure, 0 when it was not the system's (an encoder's).
  int error() const { return failure_errno_; }
  const std::string& name() const { return name_; }
  // The failure, classed by its errno: empty while ok().
  failure why() const { return failure::from_errno(reason_, failure_errno_); }

  bool write(const std::string& text);
  // Encodes `image` as `format` with flags 0: exactly the bytes FreeImage_Save
  // writes. FreeImage's diagnostics and libtiff's errors go to `messages`; an
  // encoder error fails the file.
  // With `origin`, a TIFF or PNG says where it comes from (provenance).
  bool encode(FIBITMAP* image, FREE_IMAGE_FORMAT format, library_messages& messages,
              const provenance* origin = nullptr);
  // Flushes, syncs and closes the file, then puts it in place: over an
  // existing file of that name when `replace`, else only where no file of that
  // name exists, checked and done in one step so that a file another process
  // put there meanwhile is never replaced (the reason is then "File exists").
  bool commit(bool replace = true);

 private:
  // Adds provenance's tags to the TIFF written so far.
  bool tag_tiff(const provenance& origin);
  void fail(int error);
  void fail(std::string reason);
  void close_stream();
  void remove_temporary();
  friend struct atomic_file_io;

  std::string name_, temporary_, reason_;
  std::FILE* stream_ = nullptr;
  int error_ = 0;  // the first error of a write or seek FreeImage does not pass on
  int failure_errno_ = 0;
  int slot_ = -1;  // its registration for removal on a signal
};

struct save_request {
  FIBITMAP* image;
  std::string name;
  const provenance* origin = nullptr;  // what the file says of where it comes from
};

struct saved_file {
  std::string reason;  // empty when the file was written
  int error = 0;       // its errno, EEXIST when the name was taken and not to be replaced
  library_messages messages;
  failure why() const { return failure::from_errno(reason, error); }
};

// Saves every image as `format`, the encodes running at once on up to
// `threads` threads (0: one per file), then puts the files in place in the
// order given (replacing files of those names only when `replace`). Every file
// is tried whatever happened to the others.
std::vector<saved_file> save_images(const std::vector<save_request>& requests,
                                    FREE_IMAGE_FORMAT format, int threads, bool replace = true);

// Removes, in `folder` and its subfolders, the temporary files that writers on
// this host left when they were killed: those whose process no longer runs.
// Another host's temporaries, and a live process's, are never touched.
// Returns how many were removed.
std::size_t remove_stale_temporaries(const std::string& folder);

// Failures that a retry, later or elsewhere, may not meet again: the machine's
// resources (disk, quota, memory, descriptors, processes), not the page, by
// the errno of the call that failed.
bool is_resource_error(int error);
