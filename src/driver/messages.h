// Everything the tool says: FreeImage's diagnostics on standard output, in the
// frame users' scripts know, and the tool's own errors on standard error.
#pragma once

#include <FreeImage.h>

#include <string>

// Exit statuses of tovri_thres.
enum exit_status {
  exit_success = 0,  // the three files were written
  exit_failure = 1,  // input missing, unreadable or unsupported; a save or allocation failed
  exit_usage = 2,    // wrong number of arguments, or a parameter out of range
};

extern const char* const usage_line;

// FreeImage's message hook: prints "\n*** <format name> Format\n<message> ***\n".
void on_library_message(FREE_IMAGE_FORMAT format, const char* message);

// Installs the message hook and libtiff's handlers: libtiff's warnings and
// FreeImage's probing for absent EXIF tags are dropped, any other libtiff error
// is reported through report_error.
void install_message_handlers();

// While set, this thread's FreeImage diagnostics are appended here, framed,
// instead of printed, so that saves running at once print whole messages.
void capture_library_messages(std::string* sink);

// What every FreeImage message hook calls first: while this thread captures,
// adds the message there, framed, and returns true.
bool capture_library_message(FREE_IMAGE_FORMAT format, const char* message);

// While a save runs, libtiff's errors are collected here (the first one kept)
// instead of printed, so that a failed save is reported as one line.
void capture_tiff_errors(std::string* first_error);

// Writes "<program>: <what>\n" to standard error as one write; the program
// name is "tovri_thres" unless set_program_name changed it.
void report_error(const std::string& what);
void set_program_name(const char* name);

// The path in double quotes, for messages.
std::string quote(const char* path);
