#include "run_log.h"

#include "parameter_table.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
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

failure run_log::open(const std::string& path) {
  // Read too, to see whether the log ends in a line break; a log this user
  // may only write to is appended to without that look.
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd_ < 0 && errno == EACCES)
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  return fd_ < 0 ? failure::from_errno(std::strerror(errno), errno) : failure{};
}

failure run_log::append(const std::string& line) {
  // One record at a time, from this process's threads and, through the lock,
  // from other runs appending to the same log: the end seen is the record's
  // start until it is written, so a short write can be cut back to it.
  const std::lock_guard<std::mutex> hold(mutex_);
  const bool locked = flock(fd_, LOCK_EX) == 0;
  struct stat info;
  const off_t start = fstat(fd_, &info) == 0 ? info.st_size : -1;
  // A line another writer left unended (a crash) is ended first, so that this
  // record is not read as its tail.
  char last = '\n';
  if (start > 0 && pread(fd_, &last, 1, start - 1) != 1) last = '\n';
  const std::string whole = (last == '\n' ? "" : "\n") + line + '\n';
  const ssize_t written = write(fd_, whole.data(), whole.size());
  const int error = errno;
  // A record is whole or absent: a part the disk took is cut off again. Should
  // that fail too, the next record still begins on a line of its own.
  if (written > 0 && written < static_cast<ssize_t>(whole.size()) && start >= 0)
    [[maybe_unused]] const int cut = ftruncate(fd_, start);
  if (locked) flock(fd_, LOCK_UN);
  if (written == static_cast<ssize_t>(whole.size())) return {};
  // A short write says nothing of why; the write after it would.
  return written < 0 ? failure::from_errno(std::strerror(error), error)
                     : failure::resource("the disk took only part of a record");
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
