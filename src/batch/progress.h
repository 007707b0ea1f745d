// Telling the user how far a run has got.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>

// Progress on standard error: a bar redrawn in place when it is a terminal
// (done, rate, time left), otherwise one line per finished unit; nothing when
// quiet. Thread-safe.
class progress {
 public:
  enum class style { bar, lines, quiet };
  progress(std::size_t total, const char* unit, style how);
  ~progress();

  // One unit finished. `line` describes it (shown in line style, and in bar
  // style too when `failed`), made printable.
  void done(const std::string& line, bool failed);
  // Clears the bar; the caller prints the summary after this.
  void finish();

  static style choose(bool quiet);

 private:
  void draw_bar();  // with mutex_ held
  void tick();

  std::size_t total_, done_ = 0, failed_ = 0;
  const char* unit_;
  style style_;
  std::chrono::steady_clock::time_point start_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread ticker_;
};

// "1m 05s" style durations.
std::string format_duration(double seconds);
