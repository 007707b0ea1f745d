// Writing the result files.
#pragma once

#include <FreeImage.h>

#include <string>
#include <vector>

// Saves `image` as `name` in format `format` with flags 0, exactly the bytes
// FreeImage_Save would write, but checked: the file is written to a new
// temporary file beside `name`, every write, the flush and the close are
// checked, and only a complete file is renamed over `name` (which replaces a
// symbolic link there instead of writing through it). On failure the
// temporary file is removed, one line naming the file and the reason goes to
// standard error, and false is returned.
bool save_image(FIBITMAP* image, FREE_IMAGE_FORMAT format, const char* name);

// The same save, silent: FreeImage's diagnostics are dropped and, on failure,
// `reason` says why (for callers that report per page).
bool save_image_quietly(FIBITMAP* image, FREE_IMAGE_FORMAT format, const char* name,
                        std::string& reason);

struct save_request {
  FIBITMAP* image;
  const char* name;
};

// Saves every image as save_image does, the encodings running at once on
// threads of their own. The files are then put in place in the order given,
// and FreeImage's diagnostics and the error lines come in that order too, each
// whole. True when every file was written.
bool save_images(const std::vector<save_request>& requests, FREE_IMAGE_FORMAT format);
