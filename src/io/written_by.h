// The program an image file says wrote it, read from the file's own bytes
// with no image library: the TIFF tag Software of the first directory, or a
// PNG's tEXt chunk "Software" before its image data. Only these few bytes
// are read, each within the file and bounded, so that telling whose a file
// is decodes nothing of it.
#pragma once

#include <string>

// The text, or empty when the file says none (or is of another format, or
// cannot be read).
std::string written_by(const std::string& path);
