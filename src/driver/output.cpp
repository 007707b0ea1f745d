#include "output.h"

#include "messages.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// A stdio stream that remembers the first error of any write or seek, which
// FreeImage does not pass on: its save reports success after a failed write.
struct checked_file {
  std::FILE* stream;
  int error;
};

unsigned write_proc(void* buffer, unsigned size, unsigned count, fi_handle handle) {
  auto* file = static_cast<checked_file*>(handle);
  const std::size_t written = std::fwrite(buffer, size, count, file->stream);
  if (written < count && file->error == 0) file->error = errno ? errno : EIO;
  return static_cast<unsigned>(written);
}

unsigned read_proc(void* buffer, unsigned size, unsigned count, fi_handle handle) {
  return static_cast<unsigned>(std::fread(buffer, size, count, static_cast<checked_file*>(handle)->stream));
}

int seek_proc(fi_handle handle, long offset, int origin) {
  auto* file = static_cast<checked_file*>(handle);
  const int status = std::fseek(file->stream, offset, origin);
  if (status != 0 && file->error == 0) file->error = errno ? errno : EIO;
  return status;
}

long tell_proc(fi_handle handle) { return std::ftell(static_cast<checked_file*>(handle)->stream); }

// A name in the same directory that no other file has; created with O_EXCL, so
// nothing planted there beforehand is followed.
int create_temporary(const std::string& name, std::string& temporary) {
  static std::atomic<unsigned> serial{0};
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::size_t slash = name.rfind('/');
    const std::size_t base = slash == std::string::npos ? 0 : slash + 1;
    temporary = name.substr(0, base) + "." + name.substr(base) + "." +
                std::to_string(getpid()) + "." + std::to_string(serial++) + ".tmp";
    const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

}  // namespace

bool save_image(FIBITMAP* image, FREE_IMAGE_FORMAT format, const char* name) {
  std::string temporary;
  const int fd = create_temporary(name, temporary);
  if (fd < 0) {
    report_error("cannot write " + quote(name) + ": " + std::strerror(errno));
    return false;
  }
  std::string reason;
  checked_file file{fdopen(fd, "wb"), 0};
  if (!file.stream) {
    reason = std::strerror(errno);
    close(fd);
  } else {
    FreeImageIO io{read_proc, write_proc, seek_proc, tell_proc};
    std::string tiff_error;
    capture_tiff_errors(&tiff_error);
    const bool encoded = FreeImage_SaveToHandle(format, image, &io, &file, 0);
    capture_tiff_errors(nullptr);
    if (file.error == 0 && std::fflush(file.stream) != 0) file.error = errno;
    if (file.error == 0 && fsync(fileno(file.stream)) != 0) file.error = errno;
    if (std::fclose(file.stream) != 0 && file.error == 0) file.error = errno ? errno : EIO;
    if (file.error != 0)
      reason = std::strerror(file.error);
    else if (!encoded || !tiff_error.empty())
      reason = tiff_error.empty() ? "FreeImage could not encode the image" : tiff_error;
    else if (std::rename(temporary.c_str(), name) != 0)
      reason = std::strerror(errno);
    else
      return true;
  }
  unlink(temporary.c_str());
  report_error("cannot write " + quote(name) + ": " + reason);
  return false;
}
