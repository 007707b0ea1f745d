// Stopping on SIGINT, SIGTERM and SIGHUP without leaving half-written files.
// Every temporary file an atomic_file makes is registered here while it
// exists, so that a tool stopped by a signal can remove them before it exits.
#pragma once

enum class on_interrupt {
  // tovri_thres and the search: remove the temporaries, exit 128 + signal.
  clean_up_and_exit,
  // tovri_batch: the first signal is only noted (see interrupt_signal) so the
  // run can finish the pages in flight and write its records; a second one
  // removes the temporaries and exits 128 + the first signal at once.
  finish_first,
};

// Installs the handlers for SIGINT, SIGTERM and SIGHUP.
void install_interrupt_handlers(on_interrupt how);

// The first of those signals received since the handlers were installed, or 0.
int interrupt_signal();

// While a progress bar is drawn, the line a handler clears before it exits.
void set_terminal_line_in_use(bool in_use);

// Registers a temporary file by name (made relative names are fine: the
// working directory does not change); returns its slot, or -1 when every slot
// is taken (the file is then not removed on a signal). Async-signal-safe to
// read from a handler; the name is copied.
int register_temporary(const char* name);
void unregister_temporary(int slot);
