#include "provenance.h"

#include "g4_tiff.h"

#include "memory_tiff.h"

#include <tiffio.h>

#include <cstdint>
#include <cstring>

namespace {

// FreeImage writes neither tag from its metadata (libtiff is not told of its
// EXIF_MAIN tags, and complains of them), so they are set on its file:
// libtiff rewrites the directory at the end with them, the strips untouched.
bool add_tiff_texts(std::string& tiff, const provenance& texts) {
  memory_tiff memory{&tiff};
  tiff_ptr file = open_memory("r+", memory);
  if (!file) return false;
  bool set = true;
  if (!texts.software.empty())
    set = set && TIFFSetField(file.get(), TIFFTAG_SOFTWARE, texts.software.c_str());
  if (!texts.description.empty())
    set = set && TIFFSetField(file.get(), TIFFTAG_IMAGEDESCRIPTION, texts.description.c_str());
  set = set && TIFFRewriteDirectory(file.get());
  TIFFClose(file.release());
  return set;
}

std::uint32_t crc32_of(const std::string& bytes, std::size_t from) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (std::size_t i = from; i < bytes.size(); ++i) {
    crc ^= static_cast<unsigned char>(bytes[i]);
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
  }
  return ~crc;
}

void put_number(std::string& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>(value >> shift & 0xFF);
}

std::string text_chunk(const std::string& keyword, const std::string& text) {
  std::string chunk;
  put_number(chunk, static_cast<std::uint32_t>(keyword.size() + 1 + text.size()));
  chunk += "tEXt" + keyword + '\0' + text;
  put_number(chunk, crc32_of(chunk, 4));
  return chunk;
}

// FreeImage writes its comments as iTXt chunks, which fewer readers show:
// tEXt chunks go in before the first IDAT instead.
bool add_png_texts(std::string& png, const provenance& texts) {
  for (std::size_t at = 8; at + 12 <= png.size();) {
    std::uint32_t length = 0;
    for (std::size_t i = at; i < at + 4; ++i)
      length = length << 8 | static_cast<unsigned char>(png[i]);
    if (png.compare(at + 4, 4, "IDAT") == 0) {
      std::string chunks;
      if (!texts.software.empty()) chunks += text_chunk("Software", texts.software);
      if (!texts.description.empty()) chunks += text_chunk("Description", texts.description);
      png.insert(at, chunks);
      return true;
    }
    at += 12 + std::size_t{length};
  }
  return false;
}

}  // namespace

bool encode_with_provenance(FIBITMAP* image, FREE_IMAGE_FORMAT format, const provenance& texts,
                            std::string& bytes) {
  bytes.clear();
  string_file file{&bytes};
  FreeImageIO io = string_file_io();
  if (!FreeImage_SaveToHandle(format, image, &io, &file, 0)) {
    bytes.clear();
    return false;
  }
  if (texts.empty()) return true;
  if (format == FIF_TIFF) return add_tiff_texts(bytes, texts);
  if (format == FIF_PNG) return add_png_texts(bytes, texts);
  return true;
}

std::string library_versions() {
  // "LIBTIFF, Version 4.5.0\nCopyright ...": the number of its first line.
  std::string tiff = TIFFGetVersion();
  tiff = tiff.substr(0, tiff.find('\n'));
  const std::string marker = "Version ";
  if (const std::size_t at = tiff.find(marker); at != std::string::npos)
    tiff = tiff.substr(at + marker.size());
  return std::string("FreeImage ") + FreeImage_GetVersion() + ", libtiff " + tiff;
}
