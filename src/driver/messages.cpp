#include "messages.h"

#include <tiffio.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

const char* const usage_line =
    "Usage : tovri_thres <input_file> <region_size (int)> <sensitivity (double)> "
    "<lower_bound (int)> <upper_bound (int)> <q (double)> <p1 (double)> <p2 (double)>\n";

namespace {
thread_local std::string* library_message_sink = nullptr;
}  // namespace

void capture_library_messages(std::string* sink) { library_message_sink = sink; }

namespace {

// The frame users' scripts know: "\n*** <format> Format\n<message> ***\n",
// the text taken as it is, never read as a format.
std::string framed(FREE_IMAGE_FORMAT format, const char* message) {
  const char* name = FreeImage_GetFormatFromFIF(format);
  return std::string("\n*** ") + (name ? name : "(null)") + " Format\n" +
         (message ? message : "") + " ***\n";
}

}  // namespace

bool capture_library_message(FREE_IMAGE_FORMAT format, const char* message) {
  if (!library_message_sink) return false;
  *library_message_sink += framed(format, message);
  return true;
}

void on_library_message(FREE_IMAGE_FORMAT format, const char* message) {
  if (!capture_library_message(format, message))
    std::fputs(framed(format, message).c_str(), stdout);
}

namespace {
const char* program_name = "tovri_thres";
}  // namespace

void set_program_name(const char* name) { program_name = name; }

void report_error(const std::string& what) {
  const std::string line = std::string(program_name) + ": " + what + "\n";
  std::fflush(stdout);
  std::fwrite(line.data(), 1, line.size(), stderr);
}

std::string quote(const char* path) { return std::string("\"") + path + "\""; }

namespace {

// Per thread, so that saves running at once keep their errors apart.
thread_local std::string* tiff_error_sink = nullptr;

void drop_tiff_warning(const char*, const char*, va_list) {}

void report_tiff_error(const char* module, const char* format, va_list args) {
  // FreeImage asks libtiff for every EXIF tag it knows, and libtiff reports
  // each one the file does not define as an error of this module.
  if (module && std::strcmp(module, "TIFFFieldWithTag") == 0) return;
  char text[1024];
  std::vsnprintf(text, sizeof text, format, args);
  for (char* c = text; *c; ++c)
    if (*c == '\n' || *c == '\r') *c = ' ';
  const std::string error = std::string("libtiff: ") + (module && *module ? std::string(module) + ": " : "") + text;
  if (!tiff_error_sink)
    report_error(error);
  else if (tiff_error_sink->empty())
    *tiff_error_sink = error;
}

}  // namespace

void capture_tiff_errors(std::string* first_error) { tiff_error_sink = first_error; }

void install_message_handlers() {
  FreeImage_SetOutputMessage(on_library_message);
  TIFFSetWarningHandler(drop_tiff_warning);
  TIFFSetErrorHandler(report_tiff_error);
}
