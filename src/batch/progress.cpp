/*
 * Shows a run's progress on standard error and formats durations. done() updates the counts and
 * prints, while in bar style a ticker thread redraws about four times a second, so the rate and
 * time left move between finished units. Both hold mutex_ while they use the counts or draw.
 * finish() stops the ticker and clears the bar, and the destructor calls it too.
 */
#include "progress.h"

#include "interrupts.h"
#include "messages.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <system_error>
#include <vector>

std::string format_duration(double seconds) {
  // Rounding comes before the split, so 59.6 becomes 60 and prints as "1m 00s"; from an hour up
  // the seconds are dropped, 3725 giving "1h 02m".
  const long total = std::lround(std::max(0.0, seconds));
  char text[32];
  if (total >= 3600)
    std::snprintf(text, sizeof text, "%ldh %02ldm", total / 3600, total / 60 % 60);
  else if (total >= 60)
    std::snprintf(text, sizeof text, "%ldm %02lds", total / 60, total % 60);
  else
    std::snprintf(text, sizeof text, "%lds", total);
  return text;
}

progress::style progress::choose(bool quiet) {
  if (quiet) return style::quiet;
  return isatty(STDERR_FILENO) ? style::bar : style::lines;
}

progress::progress(std::size_t total, const char* unit, style how)
    : total_(total), unit_(unit), style_(how), start_(std::chrono::steady_clock::now()) {
  if (style_ == style::bar) {
    std::lock_guard<std::mutex> lock(mutex_);
    set_terminal_line_in_use(true);  // cleared by a signal that ends the run at once
    draw_bar();
    try {
      ticker_ = std::thread(&progress::tick, this);
    } catch (const std::system_error&) {
      // The bar is then redrawn only when a unit finishes.
    }
  }
}

progress::~progress() { finish(); }

void progress::tick() {
  std::unique_lock<std::mutex> lock(mutex_);
  // The wait releases mutex_ while it sleeps and holds it again on return, as draw_bar() needs; it
  // returns true only once stopping_ is set.
  while (!wake_.wait_for(lock, std::chrono::milliseconds(250), [this] { return stopping_; }))
    draw_bar();
}

void progress::draw_bar() {
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  const double rate = elapsed > 0 ? done_ / elapsed : 0;
  std::string left = "--";
  if (done_ > 0 && rate > 0) left = format_duration((total_ - done_) / rate);
  char tail[160];
  std::snprintf(tail, sizeof tail, " %zu/%zu %s  %.1f %s/s  %s left%s", done_, total_, unit_, rate,
                unit_, left.c_str(),
                failed_ ? ("  " + std::to_string(failed_) + " failed").c_str() : "");
  winsize size{};
  int columns = ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col ? size.ws_col : 80;
  // The 3 leaves room for the two brackets and one spare column: 80 columns less a 45-character
  // tail give a bar of 32.
  const int width = std::clamp(columns - static_cast<int>(std::string(tail).size()) - 3, 0, 40);
  const int filled = total_ ? static_cast<int>(width * done_ / total_) : width;
  const std::string bar =
      "\r\033[K[" + std::string(filled, '#') + std::string(width - filled, '.') + "]" + tail;
  std::fputs(bar.c_str(), stderr);
  std::fflush(stderr);
}

void progress::done(const std::string& line, bool failed) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++done_;
  failed_ += failed;
  if (style_ == style::quiet) return;
  const std::string counter =
      "[" + std::to_string(done_) + "/" + std::to_string(total_) + "] " + printable(line) + "\n";
  if (style_ == style::lines) {
    std::fputs(counter.c_str(), stderr);
    return;
  }
  if (failed) std::fputs(("\r\033[K" + counter).c_str(), stderr);
  draw_bar();
}

void progress::finish() {
  {
    // The lock is released before the join, because the ticker needs mutex_ to wake and see
    // stopping_; joining with it held would deadlock. A second call returns early.
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
  }
  wake_.notify_all();
  if (ticker_.joinable()) ticker_.join();
  if (style_ == style::bar) {
    std::fputs("\r\033[K", stderr);
    set_terminal_line_in_use(false);
  }
  std::fflush(stderr);
}
