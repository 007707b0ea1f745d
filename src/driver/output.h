// Writing the result files.
#pragma once

#include <FreeImage.h>

// Saves `image` as `name` in format `format` with flags 0, exactly the bytes
// FreeImage_Save would write, but checked: the file is written to a new
// temporary file beside `name`, every write, the flush and the close are
// checked, and only a complete file is renamed over `name` (which replaces a
// symbolic link there instead of writing through it). On failure the
// temporary file is removed, one line naming the file and the reason goes to
// standard error, and false is returned.
bool save_image(FIBITMAP* image, FREE_IMAGE_FORMAT format, const char* name);
