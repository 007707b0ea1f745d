#include "run_log.h"

#include "parameter_table.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

run_log::~run_log() {
  if (fd_ >= 0) close(fd_);
}

std::string run_log::open(const std::string& path) {
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  return fd_ < 0 ? std::strerror(errno) : std::string();
}

bool run_log::append(const std::string& line, std::string& reason) {
  const std::string whole = line + '\n';
  const ssize_t written = write(fd_, whole.data(), whole.size());
  if (written == static_cast<ssize_t>(whole.size())) return true;
  reason = written < 0 ? std::strerror(errno) : "the disk took only part of a record";
  return false;
}

namespace {

// The length of the UTF-8 sequence at `at`, or 0 when it is not one.
std::size_t utf8_length(const std::string& text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  std::size_t length;
  std::uint32_t point;
  if (lead >= 0xC2 && lead <= 0xDF)
    length = 2, point = lead & 0x1F;
  else if (lead >= 0xE0 && lead <= 0xEF)
    length = 3, point = lead & 0x0F;
  else if (lead >= 0xF0 && lead <= 0xF4)
    length = 4, point = lead & 0x07;
  else
    return 0;
  if (at + length > text.size()) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return 0;
    point = point << 6 | (byte(at + i) & 0x3F);
  }
  // Overlong forms, surrogates and points past U+10FFFF are not UTF-8.
  if ((length == 3 && point < 0x800) || (length == 4 && point < 0x10000) || point > 0x10FFFF ||
      (point >= 0xD800 && point <= 0xDFFF))
    return 0;
  return length;
}

}  // namespace

std::string json_string(const std::string& text) {
  std::string out = "\"";
  char escape[8];
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
      ++i;
    } else if (c < 0x20 || c == 0x7F) {
      std::snprintf(escape, sizeof escape, "\\u%04x", c);
      out += escape;
      ++i;
    } else if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
    } else if (const std::size_t length = utf8_length(text, i)) {
      out.append(text, i, length);
      i += length;
    } else {
      std::snprintf(escape, sizeof escape, "\\udc%02x", c);
      out += escape;
      ++i;
    }
  }
  return out + "\"";
}

std::string json_number(double value) {
  // The shortest form that reads back as the same double: -0.2, not -0.200000.
  return std::isfinite(value) ? shortest_text(value) : "null";
}

std::string json_fixed(double value, int decimals) {
  if (!std::isfinite(value)) return "null";
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}
