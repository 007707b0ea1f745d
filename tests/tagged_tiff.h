// 8-bit TIFFs written by libtiff with an Orientation tag, for the tests of
// pages stored turned.
#pragma once

#include <FreeImage.h>

#include <filesystem>
#include <utility>
#include <vector>

// The pages as one TIFF, each a directory with its Orientation tag (0: none)
// and its resolution, in strips of `rows_per_strip` lines (0: one strip).
bool write_tagged_tiff(const std::vector<std::pair<FIBITMAP*, int>>& pages,
                       const std::filesystem::path& path, unsigned rows_per_strip = 0);
