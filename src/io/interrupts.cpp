#include "interrupts.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <initializer_list>
#include <new>

namespace {

// Storage the handler reads without allocating or locking: a slot is free
// (0), being filled (1) or holds a live temporary's name (2). A slot's buffer
// is made on its first use and kept, so a handler never reads freed memory.
constexpr int slot_count = 65536;
struct slot {
  std::atomic<int> state{0};
  char* name = nullptr;
};
slot slots[slot_count];
std::atomic<int> first_signal{0};
std::atomic<bool> line_in_use{false};
on_interrupt mode = on_interrupt::clean_up_and_exit;

void write_text(const char* text) {
  for (std::size_t left = std::strlen(text); left > 0;) {
    const ssize_t written = write(STDERR_FILENO, text, left);
    if (written <= 0) return;
    text += written;
    left -= static_cast<std::size_t>(written);
  }
}

[[noreturn]] void remove_temporaries_and_exit(int status) {
  for (slot& s : slots)
    if (s.state.load() == 2) unlink(s.name);
  if (line_in_use.load()) write_text("\r\033[K");
  _exit(status);
}

void on_signal(int signal) {
  int expected = 0;
  const bool first = first_signal.compare_exchange_strong(expected, signal);
  if (mode == on_interrupt::clean_up_and_exit || !first)
    remove_temporaries_and_exit(128 + first_signal.load());
}

}  // namespace

void install_interrupt_handlers(on_interrupt how) {
  mode = how;
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  // A handler that exits must not be entered twice at once.
  for (const int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&action.sa_mask, s);
  action.sa_flags = SA_RESTART;
  for (const int s : {SIGINT, SIGTERM, SIGHUP}) sigaction(s, &action, nullptr);
}

int interrupt_signal() { return first_signal.load(); }

void set_terminal_line_in_use(bool in_use) { line_in_use = in_use; }

int register_temporary(const char* name) {
  if (std::strlen(name) >= PATH_MAX) return -1;
  for (int i = 0; i < slot_count; ++i) {
    int expected = 0;
    if (!slots[i].state.compare_exchange_strong(expected, 1)) continue;
    if (!slots[i].name) slots[i].name = new (std::nothrow) char[PATH_MAX];
    if (!slots[i].name) {
      slots[i].state = 0;
      return -1;
    }
    std::strcpy(slots[i].name, name);
    slots[i].state = 2;
    return i;
  }
  return -1;
}

void unregister_temporary(int slot_index) {
  if (slot_index >= 0) slots[slot_index].state = 0;
}
