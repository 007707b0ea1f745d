#include "output.h"

#include "messages.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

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

namespace {

// A file written under a temporary name, not yet in place.
struct staged_file {
  std::string temporary;  // empty when nothing is left to rename or remove
  std::string reason;     // why it failed; empty on success
  std::string messages;   // FreeImage's diagnostics, when captured
};

staged_file write_temporary(FIBITMAP* image, FREE_IMAGE_FORMAT format, const char* name,
                            bool capture_messages) {
  staged_file staged;
  const int fd = create_temporary(name, staged.temporary);
  if (fd < 0) {
    staged.reason = std::strerror(errno);
    staged.temporary.clear();
    return staged;
  }
  checked_file file{fdopen(fd, "wb"), 0};
  if (!file.stream) {
    staged.reason = std::strerror(errno);
    close(fd);
    return staged;
  }
  FreeImageIO io{read_proc, write_proc, seek_proc, tell_proc};
  std::string tiff_error;
  capture_tiff_errors(&tiff_error);
  if (capture_messages) capture_library_messages(&staged.messages);
  const bool encoded = FreeImage_SaveToHandle(format, image, &io, &file, 0);
  capture_library_messages(nullptr);
  capture_tiff_errors(nullptr);
  if (file.error == 0 && std::fflush(file.stream) != 0) file.error = errno;
  // On disk before the rename, so that a crash cannot leave a short file
  // under the final name.
  if (file.error == 0 && fsync(fileno(file.stream)) != 0) file.error = errno;
  if (std::fclose(file.stream) != 0 && file.error == 0) file.error = errno ? errno : EIO;
  if (file.error != 0)
    staged.reason = std::strerror(file.error);
  else if (!encoded || !tiff_error.empty())
    staged.reason = tiff_error.empty() ? "FreeImage could not encode the image" : tiff_error;
  return staged;
}

// Renames the file into place, or removes it; on failure `reason` says why.
bool put_in_place(staged_file& staged, const char* name) {
  if (staged.reason.empty() && std::rename(staged.temporary.c_str(), name) != 0)
    staged.reason = std::strerror(errno);
  if (staged.reason.empty()) return true;
  if (!staged.temporary.empty()) unlink(staged.temporary.c_str());
  return false;
}

// Prints what the save said, then puts the file in place or reports why not.
bool commit(staged_file& staged, const char* name) {
  if (!staged.messages.empty()) std::fputs(staged.messages.c_str(), stdout);
  if (put_in_place(staged, name)) return true;
  report_error("cannot write " + quote(name) + ": " + staged.reason);
  return false;
}

}  // namespace

bool save_image(FIBITMAP* image, FREE_IMAGE_FORMAT format, const char* name) {
  staged_file staged = write_temporary(image, format, name, false);
  return commit(staged, name);
}

bool save_image_quietly(FIBITMAP* image, FREE_IMAGE_FORMAT format, const char* name,
                        std::string& reason) {
  staged_file staged = write_temporary(image, format, name, true);
  if (put_in_place(staged, name)) return true;
  reason = staged.reason;
  return false;
}

bool save_images(const std::vector<save_request>& requests, FREE_IMAGE_FORMAT format) {
  std::vector<staged_file> staged(requests.size());
  std::vector<std::thread> threads;
  std::size_t started = 0;
  try {
    threads.reserve(requests.size());
    for (; started < requests.size(); ++started) {
      const save_request& request = requests[started];
      threads.emplace_back([&staged, &request, format, started] {
        staged[started] = write_temporary(request.image, format, request.name, true);
      });
    }
  } catch (const std::exception&) {
    // No thread to spare: the rest are written here, one after another.
  }
  for (std::size_t i = started; i < requests.size(); ++i)
    staged[i] = write_temporary(requests[i].image, format, requests[i].name, true);
  for (std::thread& thread : threads) thread.join();
  bool all = true;
  for (std::size_t i = 0; i < requests.size(); ++i) all = commit(staged[i], requests[i].name) && all;
  return all;
}
