// The run's record for machines: one JSON object per line per page, appended
// as each page ends.
#pragma once

#include "failure.h"

#include <mutex>
#include <string>

// A log file opened for appending. Each record is one write(2) of one whole
// line on a file opened with O_APPEND, so the log survives a kill at any
// moment, can be read while the run goes on, and several runs may append to
// one log. A record the disk took only part of is cut off again, and one
// appended after a line left unended begins on a line of its own: every line
// is a whole record, or what another writer left.
class run_log {
 public:
  run_log() = default;
  ~run_log();
  run_log(const run_log&) = delete;
  run_log& operator=(const run_log&) = delete;

  // The failure, with the system's reason, when it cannot be opened.
  failure open(const std::string& path);
  bool is_open() const { return fd_ >= 0; }
  // Appends `line` and a line break; the failure, with errno's text, when
  // the write failed.
  failure append(const std::string& line);

 private:
  int fd_ = -1;
  std::mutex mutex_;
};

// A JSON string literal of `text`. Bytes that are not UTF-8 become "\udcXX"
// (XX the byte), which Python's os.fsencode turns back into the byte: every
// name, whatever its bytes, can be told from the log.
std::string json_string(const std::string& text);

// A JSON number, in the shortest form that reads back as `value`; null when
// it is not finite.
std::string json_number(double value);
// A JSON number with that many decimals; null when not finite.
std::string json_fixed(double value, int decimals);
