// What tovri_batch's outputs say of what made them (the tool and version, the
// parameters used), and the libraries both tools name in --version.
#pragma once

#include <FreeImage.h>

#include <string>

// An output's Software and ImageDescription texts; empty ones are not written.
struct provenance {
  std::string software, description;
  bool empty() const { return software.empty() && description.empty(); }
};

// `image` encoded by FreeImage as `format` with flags 0, into `bytes`, the
// texts added: a TIFF's as the tags Software and ImageDescription of its
// directory, a PNG's as tEXt chunks "Software" and "Description" before its
// first IDAT. Other formats carry none. False when FreeImage cannot encode
// it or libtiff cannot add the tags (its error is raised as usual).
bool encode_with_provenance(FIBITMAP* image, FREE_IMAGE_FORMAT format, const provenance& texts,
                            std::string& bytes);

// "FreeImage 3.18.0, libtiff 4.5.0": the libraries the program runs with.
std::string library_versions();
