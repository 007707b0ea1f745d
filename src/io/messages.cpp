#include "messages.h"

#include <tiffio.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

// The one sink for both libraries, per thread so that saves and pages running
// at once keep their messages apart.
thread_local library_messages* capture_sink = nullptr;
uncaptured_messages uncaptured = uncaptured_messages::framed_on_stdout;
const char* program_name = "tovri_thres";

std::string format_name(FREE_IMAGE_FORMAT format) {
  const char* name = FreeImage_GetFormatFromFIF(format);
  return name ? name : "(null)";
}

std::string one_line(FREE_IMAGE_FORMAT format, const std::string& message) {
  const char* name = FreeImage_GetFormatFromFIF(format);
  std::string line = std::string(name ? name : "FreeImage") + ": " + message;
  std::replace(line.begin(), line.end(), '\n', ' ');
  return line;
}

void drop_tiff_warning(const char*, const char*, va_list) {}

void on_tiff_error(const char* module, const char* format, va_list args) {
  // FreeImage asks libtiff for every EXIF tag it knows, and libtiff reports
  // each one the file does not define as an error of this module.
  if (module && std::strcmp(module, "TIFFFieldWithTag") == 0) return;
  char text[1024];
  std::vsnprintf(text, sizeof text, format, args);
  for (char* c = text; *c; ++c)
    if (*c == '\n' || *c == '\r') *c = ' ';
  const std::string error =
      std::string("libtiff: ") + (module && *module ? std::string(module) + ": " : "") + text;
  if (!capture_sink)
    report_error(error);
  else if (capture_sink->tiff_error.empty())
    capture_sink->tiff_error = error;
}

}  // namespace

std::string framed(FREE_IMAGE_FORMAT format, const char* message) {
  return "\n*** " + format_name(format) + " Format\n" + (message ? message : "") + " ***\n";
}

std::string library_messages::framed() const {
  std::string all;
  for (const auto& [format, message] : diagnostics) all += ::framed(format, message.c_str());
  return all;
}

std::string library_messages::summary() const {
  if (!tiff_error.empty()) return tiff_error;
  if (diagnostics.empty()) return {};
  return one_line(diagnostics.front().first, diagnostics.front().second);
}

message_capture::message_capture(library_messages& into) : previous_(capture_sink) {
  capture_sink = &into;
}

message_capture::~message_capture() { capture_sink = previous_; }

void on_library_message(FREE_IMAGE_FORMAT format, const char* message) {
  const std::string text = message ? message : "";
  if (capture_sink)
    capture_sink->diagnostics.emplace_back(format, text);
  else if (uncaptured == uncaptured_messages::framed_on_stdout)
    std::fputs(framed(format, message).c_str(), stdout);
  else
    report_error(one_line(format, text));
}

void install_message_handlers(uncaptured_messages where) {
  uncaptured = where;
  FreeImage_SetOutputMessage(on_library_message);
  TIFFSetWarningHandler(drop_tiff_warning);
  TIFFSetErrorHandler(on_tiff_error);
}

void set_program_name(const char* name) { program_name = name; }

void report_error(const std::string& what) {
  const std::string line = std::string(program_name) + ": " + what + "\n";
  std::fflush(stdout);
  std::fwrite(line.data(), 1, line.size(), stderr);
}

std::string quote(const std::string& path) { return "\"" + path + "\""; }
