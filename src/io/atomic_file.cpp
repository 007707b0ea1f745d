#include "atomic_file.h"

#include "binarize.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

namespace {

// A name in the same directory that no other file has.
int create_temporary(const std::string& name, std::string& temporary) {
  static std::atomic<unsigned> serial{0};
  const std::size_t slash = name.rfind('/');
  const std::size_t base = slash == std::string::npos ? 0 : slash + 1;
  for (int attempt = 0; attempt < 100; ++attempt) {
    temporary = name.substr(0, base) + "." + name.substr(base) + "." + std::to_string(getpid()) +
                "." + std::to_string(serial++) + ".tmp";
    const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

}  // namespace

// FreeImage's I/O callbacks, which remember the first error: FreeImage's own
// save reports success after a failed write.
struct atomic_file_io {
  static atomic_file& of(fi_handle handle) { return *static_cast<atomic_file*>(handle); }
  static unsigned write(void* buffer, unsigned size, unsigned count, fi_handle handle) {
    atomic_file& file = of(handle);
    const std::size_t written = std::fwrite(buffer, size, count, file.stream_);
    if (written < count && file.error_ == 0) file.error_ = errno ? errno : EIO;
    return static_cast<unsigned>(written);
  }
  static unsigned read(void* buffer, unsigned size, unsigned count, fi_handle handle) {
    return static_cast<unsigned>(std::fread(buffer, size, count, of(handle).stream_));
  }
  static int seek(fi_handle handle, long offset, int origin) {
    atomic_file& file = of(handle);
    const int status = std::fseek(file.stream_, offset, origin);
    if (status != 0 && file.error_ == 0) file.error_ = errno ? errno : EIO;
    return status;
  }
  static long tell(fi_handle handle) { return std::ftell(of(handle).stream_); }
};

atomic_file::atomic_file(std::string name) : name_(std::move(name)) {
  const int fd = create_temporary(name_, temporary_);
  if (fd < 0) {
    temporary_.clear();
    fail(errno ? errno : EEXIST);
    return;
  }
  stream_ = fdopen(fd, "wb");
  if (!stream_) {
    fail(errno);
    close(fd);
  }
}

atomic_file::~atomic_file() {
  close_stream();
  if (!temporary_.empty()) unlink(temporary_.c_str());
}

void atomic_file::fail(int error) {
  if (reason_.empty()) reason_ = std::strerror(error);
}

void atomic_file::fail(std::string reason) {
  if (reason_.empty()) reason_ = std::move(reason);
}

void atomic_file::close_stream() {
  if (!stream_) return;
  if (std::fclose(stream_) != 0 && error_ == 0) error_ = errno ? errno : EIO;
  stream_ = nullptr;
}

bool atomic_file::write(const std::string& text) {
  if (!ok()) return false;
  if (std::fwrite(text.data(), 1, text.size(), stream_) != text.size()) fail(errno ? errno : EIO);
  return ok();
}

bool atomic_file::encode(FIBITMAP* image, FREE_IMAGE_FORMAT format, library_messages& messages) {
  if (!ok()) return false;
  FreeImageIO io{atomic_file_io::read, atomic_file_io::write, atomic_file_io::seek,
                 atomic_file_io::tell};
  bool encoded;
  {
    const message_capture capture(messages);
    encoded = FreeImage_SaveToHandle(format, image, &io, this, 0);
  }
  if (error_ != 0)
    fail(error_);
  else if (!messages.tiff_error.empty())
    fail(messages.tiff_error);
  else if (!encoded)
    fail("FreeImage could not encode the image");
  return ok();
}

bool atomic_file::commit() {
  if (!ok()) return false;
  if (std::fflush(stream_) != 0 && error_ == 0) error_ = errno ? errno : EIO;
  // On disk before the rename, so that a crash cannot leave a short file
  // under the final name.
  if (error_ == 0 && fsync(fileno(stream_)) != 0) error_ = errno;
  close_stream();
  if (error_ != 0) {
    fail(error_);
    return false;
  }
  if (std::rename(temporary_.c_str(), name_.c_str()) != 0) {
    fail(errno);
    return false;
  }
  temporary_.clear();
  return true;
}

std::vector<saved_file> save_images(const std::vector<save_request>& requests,
                                    FREE_IMAGE_FORMAT format, int threads) {
  std::vector<saved_file> saved(requests.size());
  std::vector<std::unique_ptr<atomic_file>> files(requests.size());
  try {
    run_parallel(requests.size(), threads > 0 ? threads : static_cast<int>(requests.size()),
                 [&](std::size_t i) {
                   files[i] = std::make_unique<atomic_file>(requests[i].name);
                   files[i]->encode(requests[i].image, format, saved[i].messages);
                 });
  } catch (const std::bad_alloc&) {
    // The files it left unmade fail below.
  }
  for (std::size_t i = 0; i < requests.size(); ++i) {
    if (!files[i])
      saved[i].reason = std::strerror(ENOMEM);
    else if (!files[i]->commit())
      saved[i].reason = files[i]->reason();
  }
  return saved;
}
