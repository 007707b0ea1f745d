#include "written_by.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <memory>

namespace {

// A Software text longer than this is no tool's name and version.
constexpr std::uint32_t longest_text = 4096;

class reader {
 public:
  explicit reader(const std::string& path) : fd_(open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~reader() {
    if (fd_ >= 0) close(fd_);
  }
  reader(const reader&) = delete;
  reader& operator=(const reader&) = delete;

  bool read(std::uint64_t at, void* into, std::size_t size) const {
    if (fd_ < 0 || at > static_cast<std::uint64_t>(INT64_MAX)) return false;
    return pread(fd_, into, size, static_cast<off_t>(at)) == static_cast<ssize_t>(size);
  }

 private:
  int fd_;
};

std::uint32_t number(const unsigned char* bytes, int size, bool big_endian) {
  std::uint32_t value = 0;
  for (int i = 0; i < size; ++i)
    value |= std::uint32_t(bytes[big_endian ? i : size - 1 - i]) << (8 * (size - 1 - i));
  return value;
}

std::string tiff_software(const reader& file, const unsigned char* header) {
  const bool big = header[0] == 'M';
  std::uint32_t at = number(header + 4, 4, big);
  unsigned char count_bytes[2];
  if (!file.read(at, count_bytes, 2)) return {};
  const std::uint32_t count = number(count_bytes, 2, big);
  for (std::uint32_t i = 0; i < count; ++i) {
    unsigned char entry[12];
    if (!file.read(std::uint64_t(at) + 2 + 12 * std::uint64_t(i), entry, 12)) return {};
    // Tag 305 (Software), type 2 (ASCII), its text in place when it fits.
    if (number(entry, 2, big) != 305 || number(entry + 2, 2, big) != 2) continue;
    const std::uint32_t length = number(entry + 4, 4, big);
    if (length == 0 || length > longest_text) return {};
    std::string text(length, '\0');
    if (length <= 4)
      std::memcpy(text.data(), entry + 8, length);
    else if (!file.read(number(entry + 8, 4, big), text.data(), length))
      return {};
    return text.substr(0, text.find('\0'));
  }
  return {};
}

// An iTXt chunk's text after its keyword: a compression flag and method, a
// language tag and a translated keyword (each ended by a NUL), then the text,
// taken only when it is not compressed.
std::string international_text(const std::string& data, std::size_t at) {
  if (at + 2 > data.size() || data[at] != 0) return {};
  const std::size_t language_end = data.find('\0', at + 2);
  if (language_end == std::string::npos) return {};
  const std::size_t translated_end = data.find('\0', language_end + 1);
  return translated_end == std::string::npos ? std::string() : data.substr(translated_end + 1);
}

std::string png_software(const reader& file) {
  std::uint64_t at = 8;
  // The text chunks a writer puts before the image data; a file with more
  // chunks than this before it is no output of ours.
  for (int chunk = 0; chunk < 64; ++chunk) {
    unsigned char head[8];
    if (!file.read(at, head, 8)) return {};
    const std::uint32_t length = number(head, 4, true);
    if (std::memcmp(head + 4, "IDAT", 4) == 0 || std::memcmp(head + 4, "IEND", 4) == 0) return {};
    static const char keyword[] = "Software";  // then a NUL
    const bool plain = std::memcmp(head + 4, "tEXt", 4) == 0;
    if ((plain || std::memcmp(head + 4, "iTXt", 4) == 0) && length > sizeof keyword &&
        length <= sizeof keyword + longest_text) {
      std::string data(length, '\0');
      if (!file.read(at + 8, data.data(), length)) return {};
      if (data.compare(0, sizeof keyword, keyword, sizeof keyword) == 0)
        return plain ? data.substr(sizeof keyword) : international_text(data, sizeof keyword);
    }
    at += 12 + std::uint64_t(length);  // length, type, data, CRC
  }
  return {};
}

// The signatures of the other formats whose files are images.
bool other_image(const unsigned char* h) {
  static const unsigned char jp2[8] = {0, 0, 0, 0x0c, 'j', 'P', ' ', ' '};
  return (h[0] == 0xff && h[1] == 0xd8 && h[2] == 0xff) ||                     // JPEG
         std::memcmp(h, jp2, 8) == 0 ||                                        // JP2
         (h[0] == 0xff && h[1] == 0x4f && h[2] == 0xff && h[3] == 0x51) ||     // J2K
         std::memcmp(h, "GIF8", 4) == 0 || (h[0] == 'B' && h[1] == 'M') ||     // GIF, BMP
         (h[0] == 'P' && h[1] >= '1' && h[1] <= '6') ||                        // PNM
         (std::memcmp(h, "RIFF", 4) == 0 && std::memcmp(h + 8, "WEBP", 4) == 0);
}

}  // namespace

file_origin written_by(const std::string& path) {
  const reader file(path);
  unsigned char header[12];
  if (!file.read(0, header, sizeof header)) return {};
  static const unsigned char png[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  if (std::memcmp(header, png, 8) == 0) return {true, png_software(file)};
  if ((std::memcmp(header, "II*\0", 4) == 0) || (std::memcmp(header, "MM\0*", 4) == 0))
    return {true, tiff_software(file, header)};
  return {other_image(header), {}};
}
