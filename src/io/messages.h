// Everything the tools say: FreeImage's diagnostics and libtiff's errors,
// captured per thread or printed, and the tools' own errors on standard error.
#pragma once

#include <FreeImage.h>

#include <string>
#include <utility>
#include <vector>

// Exit statuses of both tools.
enum exit_status {
  exit_success = 0,  // everything was written
  exit_failure = 1,  // an input or an output failed
  exit_usage = 2,    // wrong command line
  exit_temporary_failure = 75,  // EX_TEMPFAIL: only resources failed; a retry may succeed
};

// What FreeImage and libtiff said while a capture was active.
struct library_messages {
  std::vector<std::pair<FREE_IMAGE_FORMAT, std::string>> diagnostics;  // FreeImage's, in order
  std::string tiff_error;  // libtiff's first error, "libtiff: <module>: <text>"

  // Every diagnostic in the frame users' scripts know, concatenated.
  std::string framed() const;
  // One line for a reason: libtiff's error, else the first diagnostic as
  // "<format>: <text>"; empty when nothing was said.
  std::string summary() const;
  // For a page the decoder still gave: its first diagnostic about damaged or
  // missing data ("JPEG: Premature end of JPEG file"), empty when none. Every
  // diagnostic counts but FreeImage's note that it read only the first of a
  // JPEG 2000 page's components.
  std::string damage() const;
};

// While it lives, this thread's FreeImage diagnostics and libtiff errors are
// collected into `into` instead of printed; the capture it replaced, if any,
// returns when it ends.
class message_capture {
 public:
  explicit message_capture(library_messages& into);
  ~message_capture();
  message_capture(const message_capture&) = delete;
  message_capture& operator=(const message_capture&) = delete;

 private:
  library_messages* previous_;
};

// Where a diagnostic goes when no capture is active on its thread.
enum class uncaptured_messages {
  framed_on_stdout,  // tovri_thres: as it happens, in the traditional frame
  line_on_stderr,    // tovri_batch: one error line each, never mid-bar
};

// Installs the FreeImage hook and libtiff's handlers. libtiff's warnings and
// FreeImage's probing for absent EXIF tags are dropped; libtiff's other errors
// are captured, or reported through report_error.
void install_message_handlers(uncaptured_messages where);

// FreeImage's message hook.
void on_library_message(FREE_IMAGE_FORMAT format, const char* message);

// "\n*** <format name> Format\n<message> ***\n", the text taken as it is.
std::string framed(FREE_IMAGE_FORMAT format, const char* message);

// Writes "<program>: <what>\n" to standard error as one write, `what` made
// printable, after flushing standard output; the program name is
// "tovri_thres" unless changed.
void report_error(const std::string& what);
void set_program_name(const char* name);

// The path in double quotes, for messages.
std::string quote(const std::string& path);

// `text` made safe for a terminal: control characters (C0, DEL and C1) and
// bytes that are not UTF-8 become \xNN, so that no name can move the cursor,
// clear the screen or split a line. Every message either tool prints passes
// through it.
std::string printable(const std::string& text);
