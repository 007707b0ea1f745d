/*
 * Routes what FreeImage and libtiff report, and prints the tools' own errors. Once
 * install_message_handlers has run, each library calls its hook here, which stores the message in
 * the calling thread's active library_messages or, with none active, prints it at once. A
 * message_capture swaps that sink in and out; the collected messages then yield frames, a one-line
 * reason or the first sign of damage. Control characters are escaped late, by printable, when
 * framed or report_error builds the output.
 */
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
  // Done before printable sees the text, which would turn a line break into a visible \x0a.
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
  // Within one capture the first error stays; later ones are dropped, not printed.
  if (!capture_sink)
    report_error(error);
  else if (capture_sink->tiff_error.empty())
    capture_sink->tiff_error = error;
}

}  // namespace

std::string framed(FREE_IMAGE_FORMAT format, const char* message) {
  return "\n*** " + printable(format_name(format)) + " Format\n" +
         printable(message ? message : "") + " ***\n";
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

std::string library_messages::damage() const {
  for (const auto& [format, message] : diagnostics) {
    // rfind from position 0 matches only a prefix. Skipping the note rather than returning lets a
    // real diagnostic after it still count.
    if ((format == FIF_J2K || format == FIF_JP2) &&
        message.rfind("Warning: image contains", 0) == 0)
      continue;
    return one_line(format, message);
  }
  return {};
}

// Captures nest: each remembers the sink it replaced, so they must end in reverse order, on the
// thread that began them.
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

// Keeps the pointer, not a copy: the name must stay valid as long as errors can be reported.
void set_program_name(const char* name) { program_name = name; }

void report_error(const std::string& what) {
  const std::string line = std::string(program_name) + ": " + printable(what) + "\n";
  std::fflush(stdout);
  std::fwrite(line.data(), 1, line.size(), stderr);
}

std::string quote(const std::string& path) { return "\"" + path + "\""; }

namespace {

// Length of the well-formed UTF-8 sequence at `p` (of `left` bytes), 0 when
// there is none: no overlong forms, no surrogates, nothing beyond U+10FFFF.
std::size_t utf8_length(const unsigned char* p, std::size_t left) {
  const unsigned char c = p[0];
  std::size_t length;
  // Only the second byte's range depends on the first: E0 80 80 fails as overlong because low is
  // A0, and ED A0 80 fails as a surrogate because high is 9F.
  unsigned char low = 0x80, high = 0xBF;
  if (c >= 0xC2 && c <= 0xDF)
    length = 2;
  else if (c >= 0xE0 && c <= 0xEF)
    length = 3, low = c == 0xE0 ? 0xA0 : 0x80, high = c == 0xED ? 0x9F : 0xBF;
  else if (c >= 0xF0 && c <= 0xF4)
    length = 4, low = c == 0xF0 ? 0x90 : 0x80, high = c == 0xF4 ? 0x8F : 0xBF;
  else
    return 0;
  // The length is tested first, so a sequence cut off by the end of the text is refused without
  // reading past it.
  if (left < length || p[1] < low || p[1] > high) return 0;
  for (std::size_t i = 2; i < length; ++i)
    if (p[i] < 0x80 || p[i] > 0xBF) return 0;
  return length;
}

}  // namespace

std::string printable(const std::string& text) {
  std::string safe;
  safe.reserve(text.size());
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  // A backslash already in the text is not escaped, so text made printable once passes through
  // again unchanged.
  auto escape = [&](unsigned char byte) {
    static const char digits[] = "0123456789abcdef";
    safe += "\\x";
    safe += digits[byte >> 4];
    safe += digits[byte & 15];
  };
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = bytes[i];
    if (c < 0x80) {
      if (c < 0x20 || c == 0x7F)
        escape(c);
      else
        safe += static_cast<char>(c);
      ++i;
      continue;
    }
    const std::size_t length = utf8_length(bytes + i, text.size() - i);
    // U+0080 .. U+009F, the C1 controls, are C2 80 .. C2 9F.
    if (length == 0 || (c == 0xC2 && bytes[i + 1] < 0xA0)) {
      // Escapes one byte and resumes at the next: C2 85 becomes \xc2\x85, since 85 alone starts no
      // sequence.
      escape(c);
      ++i;
      continue;
    }
    safe.append(text, i, length);
    i += length;
  }
  return safe;
}
