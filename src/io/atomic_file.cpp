#include "atomic_file.h"

#include "binarize.h"
#include "g4_tiff.h"
#include "interrupts.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <signal.h>
#include <tiffio.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <new>

namespace {

// This host's name as it goes into temporary names: a run on another host
// that shares the file system tells its own temporaries apart by it. Every
// byte outside [A-Za-z0-9-] is written %XX, so that the field holds no '.'
// and no two names give the same field ("n1.b" is "n1%2Eb", never "b").
// Empty when the host has no name, and then no temporary is told to be this
// host's.
const std::string& host_field() {
  static const std::string field = [] {
    char text[256] = {};
    if (gethostname(text, sizeof text - 1) != 0) return std::string();
    static const char hex[] = "0123456789ABCDEF";
    std::string encoded;
    for (const char* c = text; *c; ++c) {
      const unsigned char byte = static_cast<unsigned char>(*c);
      if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
          (byte >= '0' && byte <= '9') || byte == '-') {
        encoded += *c;
      } else {
        encoded += '%';
        encoded += hex[byte >> 4];
        encoded += hex[byte & 15];
      }
    }
    return encoded;
  }();
  return field;
}

// ".<host>.<pid>-<n>.tmp": what follows the final name in a temporary's. The
// pid and serial are joined by '-', which earlier versions' names
// (".<host>.<pid>.<n>.tmp", the host as it was, dots and all) never have
// there, so those are told apart and never taken for this host's.
std::string temporary_suffix(const std::string& host, long pid, unsigned serial) {
  return "." + host + "." + std::to_string(pid) + "-" + std::to_string(serial) + ".tmp";
}

// A name in the same directory that no other file has: ".<name>.<host>.<pid>-<n>.tmp",
// the name cut short where the whole would not fit the directory's limit on
// names, so a temporary can be made wherever the final name fits. It is
// registered before it is made, so that a signal cannot leave it behind.
int create_temporary(const std::string& name, std::string& temporary, int& slot) {
  static std::atomic<unsigned> serial{0};
  const std::size_t slash = name.rfind('/');
  const std::size_t base = slash == std::string::npos ? 0 : slash + 1;
  const std::string folder = base == 0 ? "." : name.substr(0, base);
  const long limit = pathconf(folder.c_str(), _PC_NAME_MAX);
  const std::size_t name_max = limit > 0 ? static_cast<std::size_t>(limit) : 255;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string suffix = temporary_suffix(host_field(), getpid(), serial++);
    std::string stem = name.substr(base);
    if (1 + stem.size() + suffix.size() > name_max)
      stem.resize(name_max > suffix.size() + 1 ? name_max - suffix.size() - 1 : 0);
    temporary = name.substr(0, base) + "." + stem + suffix;
    slot = register_temporary(temporary.c_str());
    if (slot == stopping) {
      errno = EINTR;
      return -1;
    }
    const int fd = open(temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      temporary_made(slot);
      return fd;
    }
    unregister_temporary(slot);
    slot = -1;
    if (errno != EEXIST) return fd;
  }
  return -1;
}

// Moves `from` to `to` unless `to` exists, in one step: renameat2's
// RENAME_NOREPLACE, or where the file system lacks it a hard link, which
// fails on an existing name too, and then the removal of `from`.
int rename_no_replace(const char* from, const char* to) {
#ifdef RENAME_NOREPLACE
  if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return -1;
#endif
  if (link(from, to) != 0) return -1;
  unlink(from);
  return 0;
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
  const int fd = create_temporary(name_, temporary_, slot_);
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
  remove_temporary();
}

void atomic_file::remove_temporary() {
  if (!temporary_.empty()) unlink(temporary_.c_str());
  temporary_.clear();
  unregister_temporary(slot_);
  slot_ = -1;
}

void atomic_file::fail(int error) {
  if (!reason_.empty()) return;
  reason_ = std::strerror(error);
  failure_errno_ = error;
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

namespace {

// FreeImage writes a PNG's comments as text chunks (iTXt); for a TIFF it
// writes none of these tags, which are added to the file it wrote.
bool set_png_provenance(FIBITMAP* image, const provenance& origin) {
  return FreeImage_SetMetadataKeyValue(FIMD_COMMENTS, image, "Software",
                                       origin.software.c_str()) &&
         FreeImage_SetMetadataKeyValue(FIMD_COMMENTS, image, "Description",
                                       origin.description.c_str());
}

}  // namespace

bool atomic_file::encode(FIBITMAP* image, FREE_IMAGE_FORMAT format, library_messages& messages,
                         const provenance* origin) {
  if (!ok()) return false;
  FreeImageIO io{atomic_file_io::read, atomic_file_io::write, atomic_file_io::seek,
                 atomic_file_io::tell};
  bool encoded;
  {
    const message_capture capture(messages);
    // A bilevel TIFF by the project's own G4 encoder: libtiff's is slow on wide pages.
    if (format == FIF_TIFF && is_plain_bilevel(image))
      encoded = write_g4_tiff(image, &io, this, origin);
    else
      encoded = (!origin || format != FIF_PNG || set_png_provenance(image, *origin)) &&
                FreeImage_SaveToHandle(format, image, &io, this, 0) &&
                (!origin || format != FIF_TIFF || error_ != 0 || tag_tiff(*origin));
  }
  if (error_ != 0)
    fail(error_);
  else if (!messages.tiff_error.empty())
    fail(messages.tiff_error);
  else if (!encoded)
    fail("FreeImage could not encode the image");
  return ok();
}

bool atomic_file::tag_tiff(const provenance& origin) {
  if (std::fflush(stream_) != 0) {
    error_ = errno ? errno : EIO;
    return false;
  }
  // Through a descriptor of its own, which libtiff closes; the stream has
  // nothing buffered, and is only flushed and closed after.
  // libtiff reads the header from where the descriptor is.
  const int fd = dup(fileno(stream_));
  TIFF* tiff = fd < 0 || lseek(fd, 0, SEEK_SET) != 0 ? nullptr
                                                     : TIFFFdOpen(fd, temporary_.c_str(), "r+");
  if (!tiff) {
    if (fd >= 0) close(fd);
    return false;
  }
  const bool tagged = TIFFSetField(tiff, TIFFTAG_SOFTWARE, origin.software.c_str()) &&
                      TIFFSetField(tiff, TIFFTAG_IMAGEDESCRIPTION, origin.description.c_str()) &&
                      TIFFRewriteDirectory(tiff);
  TIFFClose(tiff);
  return tagged;
}

bool atomic_file::commit(bool replace) {
  if (ok()) {
    if (std::fflush(stream_) != 0 && error_ == 0) error_ = errno ? errno : EIO;
    // On disk before the rename, so that a crash cannot leave a short file
    // under the final name.
    if (error_ == 0 && fsync(fileno(stream_)) != 0) error_ = errno;
    close_stream();
    if (error_ != 0) fail(error_);
  }
  if (ok()) {
    const int moved = replace ? std::rename(temporary_.c_str(), name_.c_str())
                              : rename_no_replace(temporary_.c_str(), name_.c_str());
    if (moved == 0) {
      temporary_.clear();
      unregister_temporary(slot_);
      slot_ = -1;
      return true;
    }
    fail(errno);
  }
  // A failed file leaves nothing behind, not even while this object lives.
  close_stream();
  remove_temporary();
  return false;
}

std::vector<saved_file> save_images(const std::vector<save_request>& requests,
                                    FREE_IMAGE_FORMAT format, int threads, bool replace) {
  std::vector<saved_file> saved(requests.size());
  std::vector<std::unique_ptr<atomic_file>> files(requests.size());
  try {
    run_parallel(requests.size(), threads > 0 ? threads : static_cast<int>(requests.size()),
                 [&](std::size_t i) {
                   files[i] = std::make_unique<atomic_file>(requests[i].name);
                   files[i]->encode(requests[i].image, format, saved[i].messages,
                                    requests[i].origin);
                 });
  } catch (const std::bad_alloc&) {
    // The files it left unmade fail below.
  }
  for (std::size_t i = 0; i < requests.size(); ++i) {
    if (!files[i])
      saved[i].reason = std::strerror(ENOMEM), saved[i].error = ENOMEM;
    else if (!files[i]->commit(replace))
      saved[i].reason = files[i]->reason(), saved[i].error = files[i]->error();
  }
  return saved;
}

namespace {

bool all_digits(const std::string& text, std::size_t from, std::size_t to) {
  if (from >= to || to - from > 18) return false;
  for (std::size_t i = from; i < to; ++i)
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
  return true;
}

// The pid in a name made by create_temporary on this host, or -1. The fields
// are read from the end, where the layout is fixed: ".tmp", "<pid>-<n>", and
// before them the host field, which holds no '.'; it must be this host's
// exactly.
long temporary_owner(const std::string& name) {
  const std::string end = ".tmp";
  if (host_field().empty() || name.size() < 2 || name[0] != '.' || name.size() <= end.size() ||
      name.compare(name.size() - end.size(), end.size(), end) != 0)
    return -1;
  const std::size_t numbers_end = name.size() - end.size();
  const std::size_t numbers_start = name.rfind('.', numbers_end - 1) + 1;
  const std::size_t dash = name.find('-', numbers_start);
  if (numbers_start == 0 || dash >= numbers_end || !all_digits(name, numbers_start, dash) ||
      !all_digits(name, dash + 1, numbers_end))
    return -1;
  const std::size_t host_end = numbers_start - 1;
  if (host_end == 0) return -1;
  const std::size_t host_start = name.rfind('.', host_end - 1) + 1;
  if (name.compare(host_start, host_end - host_start, host_field()) != 0)
    return -1;
  return std::stol(name.substr(numbers_start, dash - numbers_start));
}

}  // namespace

std::size_t remove_stale_temporaries(const std::string& folder) {
  namespace fs = std::filesystem;
  std::size_t removed = 0;
  std::error_code error;
  for (fs::recursive_directory_iterator
           it(folder, fs::directory_options::skip_permission_denied, error),
       end;
       !error && it != end; it.increment(error)) {
    const long pid = temporary_owner(it->path().filename().string());
    if (pid <= 0 || pid == getpid()) continue;
    // A process of that id that lives (or that this one may not signal) may
    // be the writer: its file is left alone.
    if (kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
    std::error_code kind_error;
    if (it->symlink_status(kind_error).type() != fs::file_type::regular) continue;
    if (unlink(it->path().c_str()) == 0) ++removed;
  }
  return removed;
}

failure failure::from_errno(std::string reason, int error) {
  return classed(std::move(reason), is_resource_error(error));
}

bool is_resource_error(int error) {
  switch (error) {
    case ENOSPC:
    case EDQUOT:
    case EIO:
    case ENOMEM:
    case EFBIG:
    case EMFILE:
    case ENFILE:
    case EAGAIN:
    case EINTR:
    case ENOBUFS:
    case ETIMEDOUT:
    case ESTALE: return true;
    default: return false;
  }
}
