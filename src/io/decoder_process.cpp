#include "decoder_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/uio.h>
#include <sys/shm.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <seccomp.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <atomic>
#include <cstdint>
#include <memory>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

extern char** environ;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TOVRI_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TOVRI_SANITIZED 1
#endif
#endif

namespace {

const char* const decoder_flag = "--serve-as-decoder";
// Set in every decoder's environment: a program that starts a decoder of
// itself without serving (its main not calling serve_as_decoder_if_asked)
// must not start another from there, and another, without end.
const char* const decoder_marker = "TOVRI_DECODER_PROCESS=1";
constexpr int decoder_socket = 3;  // the child's end of the socket pair

enum class request_kind : std::uint32_t { load = 1, count_directories = 2, load_grey = 3 };
enum class packet_kind : std::uint32_t { started = 1, result = 2 };

struct request {
  request_kind kind;
  std::int32_t page;
  std::uint64_t extra_bytes_per_pixel;
  std::uint32_t reuse;  // the parent holds none of this child's pages: its memory may serve again
  std::uint32_t remote;  // the parent reads the pixels from the child's memory itself
  // followed by the path, without its terminating NUL
};

struct started_packet {
  packet_kind kind;
  char format[32];  // FreeImage's name of the format about to be decoded, "" when unknown
};

// The result, at the start of the shared memory the child hands back; the
// strings, the diagnostics and the page follow it.
struct result_header {
  std::uint32_t problem;
  std::uint32_t missing;
  std::int32_t directories;
  std::uint32_t width, height;  // of the page; 0 when there is none
  std::uint32_t dots_per_meter_x, dots_per_meter_y;
  std::uint32_t diagnostics;
  std::uint64_t pixels_size;    // the page's pixels come first in the segment,
  std::uint64_t remote_pixels;  // or, when not 0, are at this address in the child
};

// --- the child --------------------------------------------------------------

void put_string(std::string& out, const std::string& text) {
  const std::uint64_t size = text.size();
  out.append(reinterpret_cast<const char*>(&size), sizeof size);
  out += text;
}

// The result in shared memory: its header, strings and the page. System V
// shared memory, because a file-size limit (ulimit -f), which a memory file
// obeys, must not stop a page from being handed over. The segment is marked
// for removal at once, so it goes with the last process that has it attached,
// however either side ends; the child keeps it attached until its parent
// asks for the next page or leaves.
struct result_segment {
  int id = -1;
  std::size_t size = 0, capacity = 0, pixels_size = 0;
  void* memory = nullptr;
  void release() {
    if (memory) shmdt(memory);
    memory = nullptr;
    id = -1;
    capacity = 0;
  }
  // Room for `bytes`: the segment of the last page when it is large enough
  // and free again (its pages are then already in memory), else a new one.
  bool reserve(std::size_t bytes, bool reuse) {
    size = bytes;
    if (reuse && memory && capacity >= bytes) return true;
    release();
    id = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (id < 0) return false;
    memory = shmat(id, nullptr, 0);
    shmctl(id, IPC_RMID, nullptr);
    if (memory == reinterpret_cast<void*>(-1)) {
      memory = nullptr;
      return false;
    }
    capacity = bytes;
    return true;
  }
};

std::uint64_t pixels_size_of(const result_segment& segment) {
  return segment.pixels_size;
}

// The pixels of the last page, where the parent reads them itself
// (process_vm_readv) into memory of its own: both sides then use huge pages,
// which System V shared memory does not, and a page costs two plain copies
// instead of two copies with a fault every 4 KiB.
struct remote_pixels {
  void* memory = nullptr;
  std::size_t size = 0;
  void release() {
    if (memory) munmap(memory, size);
    memory = nullptr;
    size = 0;
  }
};

void* huge_page_memory(std::size_t size) {
  void* memory = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return nullptr;
  madvise(memory, size, MADV_HUGEPAGE);
  return memory;
}

bool write_result(const loaded_page& loaded, int directories, const std::string& damage,
                  bool reuse, remote_pixels* remote, result_segment& segment) {
  result_header header{};
  header.problem = static_cast<std::uint32_t>(loaded.problem);
  header.missing = loaded.missing;
  header.directories = directories;
  FIBITMAP* image = loaded.image.get();
  if (image) {
    header.width = FreeImage_GetWidth(image);
    header.height = FreeImage_GetHeight(image);
    header.dots_per_meter_x = FreeImage_GetDotsPerMeterX(image);
    header.dots_per_meter_y = FreeImage_GetDotsPerMeterY(image);
  }
  header.diagnostics = static_cast<std::uint32_t>(loaded.messages.diagnostics.size());
  std::string strings;
  put_string(strings, loaded.detail);
  put_string(strings, loaded.system_reason);
  put_string(strings, directories >= 0 ? damage : loaded.messages.tiff_error);
  for (const auto& [format, text] : loaded.messages.diagnostics) {
    const std::int32_t code = format;
    strings.append(reinterpret_cast<const char*>(&code), sizeof code);
    put_string(strings, text);
  }
  const std::size_t palette_size = image ? 256 * sizeof(RGBQUAD) : 0;
  const std::size_t pixels_size = image ? std::size_t{FreeImage_GetPitch(image)} * header.height : 0;
  // The pixels first, at the start of the segment, where the parent uses them
  // in place; the header, strings and palette after them. Or the pixels apart,
  // for the parent to read.
  std::size_t in_segment = pixels_size;
  if (remote && image && (remote->memory = huge_page_memory(pixels_size))) {
    remote->size = pixels_size;
    std::memcpy(remote->memory, FreeImage_GetBits(image), pixels_size);
    header.remote_pixels = reinterpret_cast<std::uintptr_t>(remote->memory);
    in_segment = 0;
  }
  header.pixels_size = pixels_size;
  segment.pixels_size = in_segment;
  if (!segment.reserve(in_segment + sizeof header + strings.size() + palette_size, reuse))
    return false;
  char* out = static_cast<char*>(segment.memory);
  if (image && in_segment) std::memcpy(out, FreeImage_GetBits(image), pixels_size);
  char* const tail = out + in_segment;
  std::memcpy(tail, &header, sizeof header);
  std::memcpy(tail + sizeof header, strings.data(), strings.size());
  if (image)
    std::memcpy(tail + sizeof header + strings.size(), FreeImage_GetPalette(image), palette_size);
  return true;
}

struct result_segment;
std::uint64_t pixels_size_of(const result_segment& segment);

struct result_packet {
  packet_kind kind;
  std::int32_t segment;
  std::uint64_t size;
  std::uint64_t pixels_size;  // where the header starts
};

bool send_packet(int socket, const void* data, std::size_t size) {
  return send(socket, data, size, MSG_NOSIGNAL) == static_cast<ssize_t>(size);
}

// Memory the child may take for one page: what it holds now, the page's own
// need judged from its header, and a margin for the decoder's buffers.
void limit_address_space(std::uint64_t page_need) {
#ifndef TOVRI_SANITIZED  // the sanitizers reserve terabytes of address space
  rlimit limit{};
  getrlimit(RLIMIT_AS, &limit);
  long pages = 0;
  if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(statm, "%ld", &pages) != 1) pages = 0;
    std::fclose(statm);
  }
  if (page_need == 0 || pages <= 0) {
    limit.rlim_cur = limit.rlim_max;
  } else {
    const std::uint64_t now = static_cast<std::uint64_t>(pages) * sysconf(_SC_PAGESIZE);
    const std::uint64_t want = now + page_need * 2 + (std::uint64_t{512} << 20);
    limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? want : std::min<rlim_t>(want, limit.rlim_max);
  }
  setrlimit(RLIMIT_AS, &limit);
#else
  (void)page_need;
#endif
}

// CPU time for one request, counted from what the child has used so far.
void limit_cpu(double seconds) {
  rusage used{};
  getrusage(RUSAGE_SELF, &used);
  rlimit limit{};
  getrlimit(RLIMIT_CPU, &limit);
  const rlim_t want = static_cast<rlim_t>(used.ru_utime.tv_sec + used.ru_stime.tv_sec) + 1 +
                      static_cast<rlim_t>(std::ceil(seconds));
  limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? want : std::min(want, limit.rlim_max);
  setrlimit(RLIMIT_CPU, &limit);
}

// Any bitmap as 8-bit grey, by FreeImage's conversion (for ground truth).
loaded_page load_grey(const char* path, FREE_IMAGE_FORMAT format) {
  loaded_page loaded;
  if (format == FIF_UNKNOWN) {
    loaded.problem = load_problem::unknown_format;
    return loaded;
  }
  image_ptr image;
  {
    const message_capture capture(loaded.messages);
    image.reset(FreeImage_Load(format, path, 0));
    if (image && FreeImage_GetImageType(image.get()) == FIT_BITMAP)
      loaded.image.reset(FreeImage_ConvertToGreyscale(image.get()));
  }
  if (!image || !loaded.messages.tiff_error.empty()) {
    loaded.problem = load_problem::unreadable;
    loaded.image.reset();
  } else if (!loaded.image) {
    loaded.problem = load_problem::unsupported;
  }
  return loaded;
}

void serve(int socket) {
  std::vector<char> buffer(sizeof(request) + 8192);
  result_segment last;
  remote_pixels last_pixels;
  for (;;) {
    const ssize_t got = recv(socket, buffer.data(), buffer.size(), 0);
    last_pixels.release();  // read by the parent, or never to be
    if (got < static_cast<ssize_t>(sizeof(request))) return;  // the parent is gone
    request asked;
    std::memcpy(&asked, buffer.data(), sizeof asked);
    const std::string path(buffer.data() + sizeof asked, static_cast<std::size_t>(got) - sizeof asked);

    started_packet started{packet_kind::started, {}};
    std::string ignored;
    bool missing = false;
    const FREE_IMAGE_FORMAT format = classify_file(path.c_str(), ignored, missing) ==
                                             file_kind::regular
                                         ? (asked.page >= 0 || asked.kind == request_kind::count_directories
                                                ? FIF_TIFF
                                                : identify_format(path.c_str()))
                                         : FIF_UNKNOWN;
    if (const char* name = format != FIF_UNKNOWN ? FreeImage_GetFormatFromFIF(format) : nullptr)
      std::strncpy(started.format, name, sizeof started.format - 1);
    if (!send_packet(socket, &started, sizeof started)) return;

    loaded_page loaded;
    std::string damage;
    int directories = -1;
    {
      library_messages stray;  // anything said outside the loader's own captures
      const message_capture capture(stray);
      limit_cpu(60);
      try {
        if (asked.kind == request_kind::count_directories) {
          directories = tiff_directories(path.c_str(), damage);
        } else if (asked.kind == request_kind::load_grey) {
          loaded = load_grey(path.c_str(), format);
        } else {
          limit_address_space(format != FIF_UNKNOWN
                                  ? page_memory_need(path.c_str(), asked.page, asked.extra_bytes_per_pixel)
                                  : 0);
          loaded = load_page(path.c_str(), asked.page, asked.extra_bytes_per_pixel);
        }
      } catch (const std::bad_alloc&) {
        loaded = loaded_page{};
        loaded.problem = load_problem::unreadable;
        loaded.detail = "not enough memory to decode it";
      }
      limit_address_space(0);
    }
    if (!write_result(loaded, directories, damage, asked.reuse != 0,
                      asked.remote ? &last_pixels : nullptr, last))
      return;
    // Released before the result goes out: a decoder that corrupted the heap
    // is often caught only when its image is freed, and that is this page's
    // fault, not the next one's.
    loaded = loaded_page{};
    const result_packet result{packet_kind::result, last.id, last.size,
                               last.size > 0 ? pixels_size_of(last) : 0};
    if (!send_packet(socket, &result, sizeof result)) return;
  }
}

// --- the parent -------------------------------------------------------------

std::string signal_name(int signal) {
  const char* abbreviation = sigabbrev_np(signal);
  return abbreviation ? std::string("SIG") + abbreviation : "signal " + std::to_string(signal);
}

// A decoder child of one thread.
struct decoder_process {
  pid_t pid = -1;
  int socket = -1;
  // Pages of this child that the parent still holds: while there are any,
  // the child may not use their memory again.
  std::shared_ptr<std::atomic<int>> live = std::make_shared<std::atomic<int>>(0);
  bool remote_reads = true;  // the parent may read the child's memory (process_vm_readv)

  ~decoder_process() { stop(); }

  bool start(std::string& reason) {
    if (const char* marker = std::getenv("TOVRI_DECODER_PROCESS"); marker && *marker) {
      reason = "cannot start a decoder: this program does not serve as one";
      return false;
    }
    std::vector<char*> environment;
    for (char** variable = environ; *variable; ++variable) environment.push_back(*variable);
    environment.push_back(const_cast<char*>(decoder_marker));
    environment.push_back(nullptr);
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
      reason = std::string("cannot start a decoder: ") + std::strerror(errno);
      return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ends[1], decoder_socket);
    char program[] = "/proc/self/exe";
    char flag[64];
    std::strncpy(flag, decoder_flag, sizeof flag - 1);
    flag[sizeof flag - 1] = '\0';
    char* argv[] = {program, flag, nullptr};
    const int error = posix_spawn(&pid, program, &actions, nullptr, argv, environment.data());
    posix_spawn_file_actions_destroy(&actions);
    close(ends[1]);
    if (error != 0) {
      close(ends[0]);
      pid = -1;
      reason = std::string("cannot start a decoder: ") + std::strerror(error);
      return false;
    }
    socket = ends[0];
    live = std::make_shared<std::atomic<int>>(0);
    return true;
  }

  // Ends the child: it leaves when its socket closes; one that does not is killed.
  void stop(bool kill_now = false) {
    if (socket >= 0) close(socket);
    socket = -1;
    if (pid > 0) {
      if (kill_now) kill(pid, SIGKILL);
      int status;
      waitpid(pid, &status, 0);
    }
    pid = -1;
  }

  // The child is gone: why, in words.
  std::string death(const std::string& format) {
    int status = 0;
    const pid_t waited = pid > 0 ? waitpid(pid, &status, 0) : -1;
    pid = -1;
    stop();
    const std::string who = format.empty() ? "the decoder" : "the " + format + " decoder";
    if (waited > 0 && WIFSIGNALED(status)) {
      const int signal = WTERMSIG(status);
      if (signal == SIGXCPU) return who + " exceeded its CPU time limit";
      if (signal == SIGKILL) return who + " was killed (SIGKILL)";
      return who + " crashed (" + signal_name(signal) + ")";
    }
    if (waited > 0 && WIFEXITED(status))
      return who + " ended unexpectedly (exit status " + std::to_string(WEXITSTATUS(status)) + ")";
    return who + " ended unexpectedly";
  }
};

thread_local decoder_process this_threads_decoder;

// Time a decode may take: generous for a page of the file's size.
double default_timeout(const char* path) {
  struct stat info;
  const double megabytes = stat(path, &info) == 0 && S_ISREG(info.st_mode)
                               ? static_cast<double>(info.st_size) / (1 << 20)
                               : 0;
  return 30 + 2 * megabytes;
}

std::string take_string(const char*& at, const char* end) {
  std::uint64_t size = 0;
  if (end - at < static_cast<std::ptrdiff_t>(sizeof size)) return {};
  std::memcpy(&size, at, sizeof size);
  at += sizeof size;
  if (static_cast<std::uint64_t>(end - at) < size) size = static_cast<std::uint64_t>(end - at);
  std::string text(at, size);
  at += size;
  return text;
}

// A page whose pixels are the decoder's shared memory, used in place.
struct shared_pixels {
  void* address;
  std::shared_ptr<std::atomic<int>> live;  // pages of that decoder still held
};

// A page's pixels in memory of this process's own, read from its decoder.
struct own_pixels {
  void* address;
  std::size_t size;
};

void release_own_pixels(void* resource) {
  auto* own = static_cast<own_pixels*>(resource);
  munmap(own->address, own->size);
  delete own;
}

void release_shared_pixels(void* resource) {
  auto* shared = static_cast<shared_pixels*>(resource);
  shmdt(shared->address);
  --*shared->live;
  delete shared;
}

// Rebuilds the child's result from its shared memory; the page's pixels stay
// there, and the memory goes with the page.
bool read_result(const result_packet& result, pid_t child,
                 const std::shared_ptr<std::atomic<int>>& live, loaded_page& loaded,
                 int& directories, std::string& damage, bool& remote_failed) {
  if (result.size < result.pixels_size + sizeof(result_header)) return false;
  void* mapped = shmat(result.segment, nullptr, SHM_RDONLY);
  if (mapped == reinterpret_cast<void*>(-1)) return false;
  const char* const pixels = static_cast<const char*>(mapped);
  const char* at = pixels + result.pixels_size;
  const char* const end = pixels + result.size;
  result_header header;
  std::memcpy(&header, at, sizeof header);
  at += sizeof header;
  loaded.problem = static_cast<load_problem>(header.problem);
  loaded.missing = header.missing != 0;
  directories = header.directories;
  loaded.detail = take_string(at, end);
  loaded.system_reason = take_string(at, end);
  (directories >= 0 ? damage : loaded.messages.tiff_error) = take_string(at, end);
  for (std::uint32_t i = 0; i < header.diagnostics && end - at >= 4; ++i) {
    std::int32_t code;
    std::memcpy(&code, at, sizeof code);
    at += sizeof code;
    loaded.messages.diagnostics.emplace_back(static_cast<FREE_IMAGE_FORMAT>(code),
                                             take_string(at, end));
  }
  const std::size_t palette_size = 256 * sizeof(RGBQUAD);
  if (header.width == 0 || header.height == 0 || static_cast<std::size_t>(end - at) < palette_size ||
      (header.remote_pixels == 0 && header.pixels_size != result.pixels_size)) {
    shmdt(mapped);
    return header.width == 0;
  }
  const int pitch = static_cast<int>(header.pixels_size / header.height);
  BYTE* bits = reinterpret_cast<BYTE*>(const_cast<char*>(pixels));
  image_unloader release{release_shared_pixels, nullptr};
  if (header.remote_pixels != 0) {
    // The pixels are in the child: read into memory of this process's own.
    bits = static_cast<BYTE*>(huge_page_memory(header.pixels_size));
    iovec local{bits, header.pixels_size};
    iovec remote{reinterpret_cast<void*>(static_cast<std::uintptr_t>(header.remote_pixels)),
                 header.pixels_size};
    if (!bits || process_vm_readv(child, &local, 1, &remote, 1, 0) !=
                     static_cast<ssize_t>(header.pixels_size)) {
      remote_failed = true;
      if (bits) munmap(bits, header.pixels_size);
      shmdt(mapped);
      return false;
    }
    release = image_unloader{release_own_pixels, new own_pixels{bits, header.pixels_size}};
  }
  FIBITMAP* wrapped = FreeImage_ConvertFromRawBitsEx(
      FALSE, bits, FIT_BITMAP, static_cast<int>(header.width), static_cast<int>(header.height),
      pitch, 8, 0, 0, 0, FALSE);
  if (!wrapped || FreeImage_GetPitch(wrapped) != static_cast<unsigned>(pitch)) {
    if (wrapped) FreeImage_Unload(wrapped);
    if (release.resource) release.release(release.resource);
    shmdt(mapped);
    loaded.problem = load_problem::unreadable;
    loaded.detail = "not enough memory";
    return true;
  }
  std::memcpy(FreeImage_GetPalette(wrapped), at, palette_size);
  FreeImage_SetDotsPerMeterX(wrapped, header.dots_per_meter_x);
  FreeImage_SetDotsPerMeterY(wrapped, header.dots_per_meter_y);
  if (release.resource) {
    shmdt(mapped);  // only the header and palette were there
  } else {
    ++*live;
    release.resource = new shared_pixels{mapped, live};
  }
  loaded.image = image_ptr(wrapped, release);
  return true;
}

// One request to this thread's decoder: the child's result, or why there is none.
// One attempt; `started` tells whether the child took the request up.
bool ask_once(request_kind kind, const char* path, int page, std::uint64_t extra,
              double timeout_seconds, loaded_page& loaded, int& directories, std::string& damage,
              std::string& failure, bool& started) {
  started = false;
  decoder_process& decoder = this_threads_decoder;
  if (decoder.socket < 0 && !decoder.start(failure)) return false;
  std::string message(sizeof(request), '\0');
  const request asked{kind, page, extra, *decoder.live == 0, decoder.remote_reads};
  std::memcpy(message.data(), &asked, sizeof asked);
  message += path;
  if (!send_packet(decoder.socket, message.data(), message.size())) {
    failure = decoder.death("");
    return false;
  }
  const double timeout = timeout_seconds > 0 ? timeout_seconds : default_timeout(path);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
  std::string format;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd ready{decoder.socket, POLLIN, 0};
    const int polled = left.count() > 0 ? poll(&ready, 1, static_cast<int>(left.count())) : 0;
    if (polled < 0 && errno == EINTR) continue;
    if (polled == 0) {
      decoder.stop(true);
      char seconds[32];
      std::snprintf(seconds, sizeof seconds, "%g", timeout);
      failure = (format.empty() ? std::string("the decoder") : "the " + format + " decoder") +
                " did not finish within " + seconds + " s (--decode-timeout)";
      return false;
    }
    char buffer[sizeof(started_packet) > sizeof(result_packet) ? sizeof(started_packet)
                                                               : sizeof(result_packet)];
    const ssize_t got = recv(decoder.socket, buffer, sizeof buffer, 0);
    if (got < static_cast<ssize_t>(sizeof(packet_kind))) {
      failure = decoder.death(format);
      return false;
    }
    packet_kind kind_got;
    std::memcpy(&kind_got, buffer, sizeof kind_got);
    if (kind_got == packet_kind::started && got == sizeof(started_packet)) {
      started_packet announced;
      std::memcpy(&announced, buffer, sizeof announced);
      announced.format[sizeof announced.format - 1] = '\0';
      format = announced.format;
      started = true;
      continue;
    }
    if (kind_got != packet_kind::result || got != sizeof(result_packet)) {
      failure = decoder.death(format);
      return false;
    }
    result_packet result;
    std::memcpy(&result, buffer, sizeof result);
    bool remote_failed = false;
    if (!read_result(result, decoder.pid, decoder.live, loaded, directories, damage,
                     remote_failed) &&
        loaded.detail.empty()) {
      if (remote_failed) {
        // Not allowed here (a container's policy, say): the pages come
        // through the shared memory from now on, this one again too.
        decoder.remote_reads = false;
        loaded = loaded_page{};
        return ask_once(kind, path, page, extra, timeout_seconds, loaded, directories, damage,
                        failure, started);
      }
      loaded.problem = load_problem::unreadable;
      loaded.detail = "the decoder's result cannot be read";
    }
    return true;
  }
}

// A child that died before it took the request up died of the one before, or
// was killed from outside: a fresh one gets the request once more.
bool ask_decoder(request_kind kind, const char* path, int page, std::uint64_t extra,
                 double timeout_seconds, loaded_page& loaded, int& directories,
                 std::string& damage, std::string& failure) {
  bool started = false;
  if (ask_once(kind, path, page, extra, timeout_seconds, loaded, directories, damage, failure,
               started))
    return true;
  if (started) return false;
  loaded = loaded_page{};
  failure.clear();
  return ask_once(kind, path, page, extra, timeout_seconds, loaded, directories, damage, failure,
                  started);
}

}  // namespace

loaded_page load_page_isolated(const char* path, int page, std::uint64_t extra_bytes_per_pixel,
                               double timeout_seconds) {
  loaded_page loaded;
  int directories = -1;
  std::string damage, failure;
  if (!ask_decoder(request_kind::load, path, page, extra_bytes_per_pixel, timeout_seconds, loaded,
                   directories, damage, failure)) {
    loaded = loaded_page{};
    loaded.problem = load_problem::decoder_failed;
    loaded.detail = failure;
  }
  return loaded;
}

loaded_page load_grey_isolated(const char* path, double timeout_seconds) {
  loaded_page loaded;
  int directories = -1;
  std::string damage, failure;
  if (!ask_decoder(request_kind::load_grey, path, -1, 0, timeout_seconds, loaded, directories,
                   damage, failure)) {
    loaded = loaded_page{};
    loaded.problem = load_problem::decoder_failed;
    loaded.detail = failure;
  }
  return loaded;
}

int tiff_directories_isolated(const char* path, std::string& damage, double timeout_seconds) {
  loaded_page unused;
  int directories = 0;
  std::string failure;
  if (!ask_decoder(request_kind::count_directories, path, -1, 0, timeout_seconds, unused,
                   directories, damage, failure)) {
    damage = failure;
    return 0;
  }
  return directories < 0 ? 0 : directories;
}

// What a decoder never needs, refused by the kernel from the first request
// on: network sockets, files opened for writing or made, renamed or removed,
// and other programs. A decoder taken over by a crafted file can then read,
// but neither reach out nor change anything.
void give_up_what_decoding_does_not_need() {
  scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ALLOW);
  if (!filter) return;
  const std::uint32_t refuse = SCMP_ACT_ERRNO(EPERM);
  for (const int call : {SCMP_SYS(socket), SCMP_SYS(connect), SCMP_SYS(bind), SCMP_SYS(listen),
                         SCMP_SYS(creat), SCMP_SYS(mkdir), SCMP_SYS(mkdirat), SCMP_SYS(mknod),
                         SCMP_SYS(mknodat), SCMP_SYS(link), SCMP_SYS(linkat), SCMP_SYS(symlink),
                         SCMP_SYS(symlinkat), SCMP_SYS(rename), SCMP_SYS(renameat),
                         SCMP_SYS(renameat2), SCMP_SYS(unlink), SCMP_SYS(unlinkat),
                         SCMP_SYS(rmdir), SCMP_SYS(truncate), SCMP_SYS(execve),
                         SCMP_SYS(execveat)})
    seccomp_rule_add(filter, refuse, call, 0);
  for (const int flag : {O_WRONLY, O_RDWR, O_CREAT, O_TRUNC}) {
    const scmp_datum_t mask = static_cast<scmp_datum_t>(flag);
    seccomp_rule_add(filter, refuse, SCMP_SYS(open), 1, SCMP_A1(SCMP_CMP_MASKED_EQ, mask, mask));
    seccomp_rule_add(filter, refuse, SCMP_SYS(openat), 1, SCMP_A2(SCMP_CMP_MASKED_EQ, mask, mask));
  }
  seccomp_load(filter);
  seccomp_release(filter);
}

int serve_as_decoder_if_asked(int argc, char** argv) {
  if (argc != 2 || std::strcmp(argv[1], decoder_flag) != 0) return -1;
  // Dies with its parent; gains no privileges; leaves no core files.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
  const rlimit no_core{0, 0};
  setrlimit(RLIMIT_CORE, &no_core);
  // Whatever it might print (the C library's last words on a corrupted heap
  // among them) belongs to no one: its parent speaks for it.
  const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null >= 0) {
    dup2(null, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
    close(null);
  }
  install_message_handlers(uncaptured_messages::line_on_stderr);
#ifndef TOVRI_SANITIZED  // the sanitizers' runtimes write their reports and maps
  give_up_what_decoding_does_not_need();
#endif
  serve(decoder_socket);
  return 0;
}
