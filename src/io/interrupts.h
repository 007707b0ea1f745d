// Stopping on SIGINT, SIGTERM and SIGHUP without leaving half-written files.
// Every temporary file an atomic_file makes is registered here while it
// exists, so that a tool stopped by a signal can remove them before it exits.
#pragma once

enum class on_interrupt {
  // tovri_thres: remove the temporaries, exit 128 + signal.
  clean_up_and_exit,
  // tovri_batch: the first signal is only noted (see interrupt_signal) so the
  // run can finish the pages in flight (or the search give up its steps) and
  // write its records; a second one removes the temporaries and exits 128 +
  // the first signal at once.
  finish_first,
};

// Installs the handlers for SIGINT, SIGTERM and SIGHUP.
void install_interrupt_handlers(on_interrupt how);

// The first of those signals received since the handlers were installed, or 0.
int interrupt_signal();

// While a progress bar is drawn, the line a handler clears before it exits.
void set_terminal_line_in_use(bool in_use);

// Registers a temporary file by name before it is made (relative names are
// fine: the working directory does not change), and returns its slot; -1
// when every slot is taken (the file is then not removed on a signal);
// `stopping` when a handler is removing the temporaries and exiting, and the
// file must not be made. temporary_made() says the file now exists;
// unregister_temporary() that it is gone or renamed. The name is copied.
constexpr int stopping = -2;
int register_temporary(const char* name);
void temporary_made(int slot);
void unregister_temporary(int slot);
