#include "interrupts.h"

#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <initializer_list>
#include <new>

namespace {

// Storage the handler reads without allocating or locking. A slot is free,
// holds the name of a file about to be made (which the handler waits for,
// since the other threads run on until the process exits), the name of a
// live temporary, or one the handler is removing. A slot's buffer is made on its first use and
// kept, so a handler never reads freed memory.
enum : int { free_slot, being_made, made, removing };
constexpr int slot_count = 65536;
struct slot {
  std::atomic<int> state{free_slot};
  char* name = nullptr;
};
slot slots[slot_count];
// Set by a handler that removes the temporaries: no file is begun after it.
std::atomic<bool> exiting{false};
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
  exiting = true;
  for (slot& s : slots) {
    // A file being made is waited for, a little: the thread making it may be
    // this one, interrupted, and then it never will be.
    for (int wait = 0; s.state.load() == being_made && wait < 200; ++wait) {
      const timespec millisecond{0, 1000000};
      nanosleep(&millisecond, nullptr);
    }
    // Claimed first, so that its name cannot be given to another file while
    // it is read.
    int expected = made;
    if (s.state.compare_exchange_strong(expected, removing)) unlink(s.name);
  }
  if (line_in_use.load()) write_text("\r\033[K");
  // The run is abandoned with its threads, on purpose: the system call
  // itself, not _exit, which a thread checker intercepts to report threads
  // not joined.
  syscall(SYS_exit_group, status);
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
    int expected = free_slot;
    if (!slots[i].state.compare_exchange_strong(expected, being_made)) continue;
    if (!slots[i].name) slots[i].name = new (std::nothrow) char[PATH_MAX];
    if (!slots[i].name) {
      slots[i].state = free_slot;
      return -1;
    }
    std::strcpy(slots[i].name, name);
    // Either the handler sees this slot being made and waits for the file,
    // or this sees the handler at work and makes no file.
    if (exiting.load()) {
      slots[i].state = free_slot;
      return stopping;
    }
    return i;
  }
  return -1;
}

void temporary_made(int slot_index) {
  if (slot_index >= 0) slots[slot_index].state = made;
}

void unregister_temporary(int slot_index) {
  if (slot_index < 0) return;
  // A slot a handler is removing stays its: the process is about to end.
  for (const int from : {being_made, made}) {
    int expected = from;
    if (slots[slot_index].state.compare_exchange_strong(expected, free_slot)) return;
  }
}
