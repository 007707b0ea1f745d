#include "decoder_process.h"

#include "atomic_file.h"
#include "scratch_memory.h"

#include <cap-ng.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <seccomp.h>
#include <signal.h>
#include <sys/auxv.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <thread>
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
enum class packet_kind : std::uint32_t {
  started = 1,
  result = 2,
  need = 3,
  hello = 4,
  no_segment = 5,
};

// The file comes with it, open for reading (SCM_RIGHTS), when it could be
// opened: the child opens no file.
struct request {
  request_kind kind;
  std::int32_t page;
  std::uint64_t extra_bytes_per_pixel;
  std::uint32_t reuse;    // the parent holds none of this child's pages: its memory may serve again
  std::uint32_t copy;     // the parent copies the page out of this child's own memory
  std::uint32_t to_grey;  // convert a page of any kind to 8-bit grey here, so only grey crosses
  std::uint32_t orientation;  // orientation_use: turned upright here too, so only that crosses
  std::uint32_t file;     // file_kind, as classify_file told it
  std::uint32_t missing;  // no file of that name at all
  // followed by the path and classify_file's reason, as put_string puts them
};

// The child's first packet: whether its sandbox is in place, before any page.
struct hello_packet {
  packet_kind kind;
  std::uint32_t sandboxed;
  std::uint64_t probe;  // where copy_probe lies in the child
  char missing[240];  // else why not
};

struct started_packet {
  packet_kind kind;
  char format[32];  // FreeImage's name of the format about to be decoded, "" when unknown
};

// What the page needs by its header, before it is decoded, and once more by
// the decoded page when that needs more; the child then waits for the
// parent's answer, which holds the memory for the page.
struct need_packet {
  packet_kind kind;
  std::uint64_t need;
};

struct need_answer {
  std::uint32_t go;         // 0: refused as too large
  std::uint64_t available;  // with a refusal, what the page could have had
};

// No memory for the result could be had: the errno of the call that failed
// (shmget's or shmat's for a segment; memfd_create's, ftruncate's, mmap's or
// the sealing's for a memory file), and the bytes wanted. The child then
// waits for the parent's answer, a need_answer whose go says to try again
// (segments were freed meanwhile); without it the page is given up and the
// parent says why.
struct no_segment_packet {
  packet_kind kind;
  std::int32_t error;
  std::uint64_t size;
  std::uint32_t memory_file;  // it was a memory file or memory of its own, not a segment
};

// What the child's copy_probe holds: the parent reads it before any page to
// learn whether it can copy pages out of the child's memory.
constexpr std::uint64_t copy_probe_value = 0x746f767269206b6fULL;
const volatile std::uint64_t copy_probe = copy_probe_value;

// The parent's word that it has copied a page out of the child's memory,
// which the child may then give back.
constexpr std::uint32_t page_copied = 0x636f7079U;

// The result, in the packet after result_packet; the strings, the
// diagnostics and the palette follow it, the page lies apart.
struct result_header {
  std::uint32_t problem;
  std::uint32_t missing;
  std::int32_t directories;
  std::uint32_t width, height;  // of the page; 0 when there is none
  std::uint32_t dots_per_meter_x, dots_per_meter_y;
  std::uint32_t diagnostics;
  std::uint32_t conversion;   // grey_conversion
  std::uint32_t orientation;  // the page's tag, 1 to 8
  std::uint64_t pixels_size;  // of the page, in the segment
};

// --- the child --------------------------------------------------------------

void put_string(std::string& out, const std::string& text) {
  const std::uint64_t size = text.size();
  out.append(reinterpret_cast<const char*>(&size), sizeof size);
  out += text;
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

#ifndef MFD_NOEXEC_SEAL
#define MFD_NOEXEC_SEAL 0x0008U
#endif
constexpr unsigned int all_seals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL;

#ifndef MADV_POPULATE_READ
#define MADV_POPULATE_READ 22
#define MADV_POPULATE_WRITE 23
#endif

// Faults a fresh mapping in with one call, not a page at a time, where the
// kernel can (5.14 on); elsewhere its pages come as they are first touched.
void populate(void* memory, std::size_t size, bool write) {
  madvise(memory, size, write ? MADV_POPULATE_WRITE : MADV_POPULATE_READ);
}

// populate on `cores` threads, a part of 4 MiB each in turn.
void populate_in_parallel(void* memory, std::size_t size, int cores) {
  constexpr std::size_t chunk = 4 << 20;
  const std::size_t chunks = (size + chunk - 1) / chunk;
  const auto part = [&](std::size_t i) {
    const std::size_t at = i * chunk;
    populate(static_cast<char*>(memory) + at, std::min(chunk, size - at), true);
  };
  try {
    run_parallel(chunks, cores, part);
  } catch (const std::exception&) {
    for (std::size_t i = 0; i < chunks; ++i) part(i);
  }
}

// How this decoder hands its pages over, decided once before its filter:
// memory files (memfd_create) when they can be had, else System V segments.
// A memory file is the child's alone until it sends it, and sealed before,
// so no other decoder can reach a page and its own cannot change it after;
// any System V segment of this user, though, can be attached by a decoder
// of the same user that guesses its id. 0 for segments, else the flags the
// memory files are made with.
unsigned int memory_file_flags = 0;

// A file-size limit (ulimit -f) applies to a memory file's size and must
// not stop a page from being handed over: the child raises its own soft
// limit to the hard one and takes an oversized file as an error, not a
// signal. Under a hard limit, which it cannot raise, it makes segments, as
// it does where memory files cannot be had at all.
unsigned int choose_memory_files() {
  signal(SIGXFSZ, SIG_IGN);
  rlimit size{};
  if (getrlimit(RLIMIT_FSIZE, &size) != 0) return 0;
  size.rlim_cur = size.rlim_max;
  setrlimit(RLIMIT_FSIZE, &size);
  if (size.rlim_max != RLIM_INFINITY) return 0;
  // Without exec where the kernel knows the flag (vm.memfd_noexec may demand it).
  for (const unsigned int flags : {MFD_CLOEXEC | MFD_ALLOW_SEALING | MFD_NOEXEC_SEAL,
                                   MFD_CLOEXEC | MFD_ALLOW_SEALING}) {
    const int probe = memfd_create("tovri page", flags);
    if (probe < 0) continue;
    close(probe);
    return flags;
  }
  return 0;
}

// The result in memory of its own: its header, strings and the page.
//
// A memory file is made for each page, sized, filled through a mapping that
// is gone before the file is sealed against every change, and sent with the
// result; the child closes its descriptor once it is sent.
//
// A System V segment is marked for removal at once, so it goes with the
// last process that has it attached, however either side ends; the child
// keeps it attached until its parent asks for the next page or leaves.
//
// Where the parent can read the child's memory, neither: the page lies in
// memory of the child's own (huge pages where the system gives them), and
// the parent copies it into memory of its own before it uses it, so that
// what it uses is out of any decoder's reach; the child gives that memory
// back once the parent says it has its copy. A shared memory file's small
// pages cost the kernel more to make, map and free than the copy costs.
struct result_segment {
  int id = -1;
  std::size_t size = 0, capacity = 0;
  void* memory = nullptr;
  file_descriptor file;  // the memory file, until it is sent
  std::unique_ptr<scratch_memory> own;  // the page in the child's own memory, to be copied
  void release() {
    if (own)
      own.reset();
    else if (memory)
      memory_file_flags ? munmap(memory, size) : shmdt(memory);
    memory = nullptr;
    id = -1;
    capacity = 0;
    file = file_descriptor();
  }
  // Room for `bytes`: the segment of the last page when it is large enough
  // and free again (its pages are then already in memory), else a new one;
  // always a new memory file. 0, or the errno of what failed.
  int reserve(std::size_t bytes, bool reuse, int cores, bool copied) {
    if (copied) return make_own(bytes, cores);
    if (memory_file_flags) return make_file(bytes, cores);
    size = bytes;
    if (reuse && memory && capacity >= bytes) return 0;
    release();
    id = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (id < 0) return errno;
    memory = shmat(id, nullptr, 0);
    const int error = errno;
    shmctl(id, IPC_RMID, nullptr);
    if (memory == reinterpret_cast<void*>(-1)) {
      memory = nullptr;
      id = -1;
      return error;
    }
    capacity = bytes;
    populate(memory, bytes, true);
    return 0;
  }
  int make_own(std::size_t bytes, int cores) {
    release();
    size = bytes;
    own = std::make_unique<scratch_memory>(bytes, cores <= 1);
    memory = own->data();
    if (!memory) {
      own.reset();
      return ENOMEM;
    }
    if (cores > 1) populate_in_parallel(memory, bytes, cores);
    return 0;
  }
  int make_file(std::size_t bytes, int cores) {
    release();
    size = bytes;
    file = file_descriptor(memfd_create("tovri page", memory_file_flags));
    if (file.get() < 0) return errno;
    if (ftruncate(file.get(), static_cast<off_t>(bytes)) != 0) return failed();
    // Faulted in at once, before the page is written: on one thread with the
    // one call, on several a part each, as the kernel makes them at once.
    memory = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | (cores > 1 ? 0 : MAP_POPULATE),
                  file.get(), 0);
    if (memory == MAP_FAILED) {
      memory = nullptr;
      return failed();
    }
    if (cores > 1) populate_in_parallel(memory, bytes, cores);
    return 0;
  }
  // The page is in: the mapping goes and the file is sealed, so that it
  // stays as it is. 0, or the errno of what failed.
  int seal() {
    if (!memory_file_flags || own) return 0;
    munmap(memory, size);
    memory = nullptr;
    if (fcntl(file.get(), F_ADD_SEALS, all_seals) != 0) return failed();
    return 0;
  }
  int failed() {
    const int error = errno;
    release();
    return error;
  }
};

// A copy into memory not touched yet is mostly the kernel making its pages,
// one at a time; on several threads the pages are made at once.
void copy_in_parallel(void* to, const void* from, std::size_t size, int cores) {
  constexpr std::size_t chunk = 4 << 20;
  const std::size_t chunks = (size + chunk - 1) / chunk;
  const auto copy = [&](std::size_t i) {
    const std::size_t at = i * chunk;
    std::memcpy(static_cast<char*>(to) + at, static_cast<const char*>(from) + at,
                std::min(chunk, size - at));
  };
  try {
    run_parallel(chunks, cores, copy);
  } catch (const std::exception&) {
    for (std::size_t i = 0; i < chunks; ++i) copy(i);
  }
}

// Followed by the result's header, strings and palette.
struct result_packet {
  packet_kind kind;
  std::int32_t segment;       // the shared segment holding the pixels, -1 for none
  std::uint64_t size;         // its size
  std::uint32_t memory_file;  // the pixels are in the memory file sent with the packet
  std::uint32_t copy;         // the pixels are at `address` in the child, to be copied
  std::uint64_t address;
};
constexpr std::size_t largest_packet = 192 * 1024;

// The result as one packet: what it is, the header, the strings and the
// palette; the pixels apart, in a memory file or shared segment the parent
// uses in place.
// Diagnostics are cut short so the packet always fits the socket. 0, or the
// errno of the memory file or segment that could not be had for
// `pixels_size` bytes.
int write_result(const loaded_page& loaded, int directories, const std::string& damage, bool reuse,
                 bool copied, int cores, result_segment& segment, std::string& packet,
                 std::size_t& pixels_size) {
  constexpr std::size_t longest_text = 4096, most_diagnostics = 32;
  result_header header{};
  header.problem = static_cast<std::uint32_t>(loaded.problem);
  header.missing = loaded.missing;
  header.directories = directories;
  header.conversion = static_cast<std::uint32_t>(loaded.conversion);
  header.orientation = static_cast<std::uint32_t>(loaded.orientation);
  FIBITMAP* image = loaded.image.get();
  if (image) {
    header.width = FreeImage_GetWidth(image);
    header.height = FreeImage_GetHeight(image);
    header.dots_per_meter_x = FreeImage_GetDotsPerMeterX(image);
    header.dots_per_meter_y = FreeImage_GetDotsPerMeterY(image);
  }
  const std::size_t diagnostics = std::min(loaded.messages.diagnostics.size(), most_diagnostics);
  header.diagnostics = static_cast<std::uint32_t>(diagnostics);
  std::string strings;
  put_string(strings, loaded.detail.substr(0, longest_text));
  put_string(strings, loaded.system_reason.substr(0, longest_text));
  put_string(strings,
             (directories >= 0 ? damage : loaded.messages.tiff_error).substr(0, longest_text));
  for (std::size_t i = 0; i < diagnostics; ++i) {
    const std::int32_t code = loaded.messages.diagnostics[i].first;
    strings.append(reinterpret_cast<const char*>(&code), sizeof code);
    put_string(strings, loaded.messages.diagnostics[i].second.substr(0, longest_text));
  }
  pixels_size = image ? std::size_t{FreeImage_GetPitch(image)} * header.height : 0;
  header.pixels_size = pixels_size;
  result_packet result{packet_kind::result, -1, 0, 0, 0, 0};
  if (image) {
    // A page made grey here was written in place (see serve).
    const bool in_place = segment.memory && FreeImage_GetBits(image) == segment.memory &&
                          segment.size == pixels_size;
    if (!in_place) {
      if (const int error = segment.reserve(pixels_size, reuse, cores, copied)) return error;
      copy_in_parallel(segment.memory, FreeImage_GetBits(image), pixels_size, cores);
    }
    if (const int error = segment.seal()) return error;
    result.segment = segment.id;
    result.size = pixels_size;
    result.memory_file = segment.file.get() >= 0;
    result.copy = segment.own != nullptr;
    result.address = reinterpret_cast<std::uintptr_t>(segment.memory);
  }
  packet.assign(reinterpret_cast<const char*>(&result), sizeof result);
  packet.append(reinterpret_cast<const char*>(&header), sizeof header);
  packet += strings;
  if (image)
    packet.append(reinterpret_cast<const char*>(FreeImage_GetPalette(image)),
                  256 * sizeof(RGBQUAD));
  return 0;
}

bool send_packet(int socket, const void* data, std::size_t size) {
  return send(socket, data, size, MSG_NOSIGNAL) == static_cast<ssize_t>(size);
}

// A packet with a descriptor (SCM_RIGHTS), or without one when `fd` is -1.
bool send_packet_with(int socket, const void* data, std::size_t size, int fd) {
  if (fd < 0) return send_packet(socket, data, size);
  iovec part{const_cast<void*>(data), size};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr packet{};
  packet.msg_iov = &part;
  packet.msg_iovlen = 1;
  packet.msg_control = control;
  packet.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&packet);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
  return sendmsg(socket, &packet, MSG_NOSIGNAL) == static_cast<ssize_t>(size);
}

// /proc/self/statm, opened before the filter: the child opens nothing after.
int statm_fd = -1;

// Tells the parent that no segment of `size` bytes could be had, and why:
// 1 when it says to try again, 0 when the page is given up, -1 when it is gone.
int ask_to_try_again(int socket, int error, std::uint64_t size) {
  // A page copied out of this process is one only where memory files are.
  const no_segment_packet refused{packet_kind::no_segment, error, size, memory_file_flags != 0};
  need_answer answer{};
  if (!send_packet(socket, &refused, sizeof refused) ||
      recv(socket, &answer, sizeof answer, 0) != static_cast<ssize_t>(sizeof answer))
    return -1;
  return answer.go != 0 ? 1 : 0;
}

// Memory the child may take for one page: what it holds now, the page's own
// need (judged from its header, then from the decoded page when that needs
// more), and a margin for the decoder's buffers.
void limit_address_space(std::uint64_t page_need) {
#ifndef TOVRI_SANITIZED  // the sanitizers reserve terabytes of address space
  rlimit limit{};
  getrlimit(RLIMIT_AS, &limit);
  long pages = 0;
  char statm[128];
  const ssize_t got = statm_fd >= 0 ? pread(statm_fd, statm, sizeof statm - 1, 0) : -1;
  if (got > 0) {
    statm[got] = '\0';
    pages = std::strtol(statm, nullptr, 10);
  }
  if (page_need == 0 || pages <= 0) {
    limit.rlim_cur = limit.rlim_max;
  } else {
    const std::uint64_t now = static_cast<std::uint64_t>(pages) * sysconf(_SC_PAGESIZE);
    const std::uint64_t want = now + page_need * 2 + (std::uint64_t{512} << 20);
    limit.rlim_cur =
        limit.rlim_max == RLIM_INFINITY ? want : std::min<rlim_t>(want, limit.rlim_max);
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
loaded_page load_grey(const page_input& input, FREE_IMAGE_FORMAT format, int page) {
  loaded_page loaded;
  if (format == FIF_UNKNOWN || (page >= 0 && format != FIF_TIFF)) {
    loaded.problem = load_problem::unknown_format;
    return loaded;
  }
  bool read = false;
  {
    const message_capture capture(loaded.messages);
    auto to_grey = [&](FIBITMAP* image) {
      read = image != nullptr;
      if (image && FreeImage_GetImageType(image) == FIT_BITMAP)
        loaded.image.reset(FreeImage_ConvertToGreyscale(image));
    };
    FreeImageIO io = descriptor_io();
    descriptor_reader reader = read_through(input.file.get());
    if (page < 0) {
      const image_ptr image(load_through(format, input.file.get(), input.path.c_str(), 0));
      to_grey(image.get());
    } else if (input.file.get() < 0) {
      // nothing to read: unreadable
    } else if (FIMULTIBITMAP* file =
                   FreeImage_OpenMultiBitmapFromHandle(FIF_TIFF, &io, &reader, 0)) {
      if (FIBITMAP* image =
              page < FreeImage_GetPageCount(file) ? FreeImage_LockPage(file, page) : nullptr) {
        to_grey(image);
        FreeImage_UnlockPage(file, image, FALSE);
      }
      FreeImage_CloseMultiBitmap(file, 0);
    }
  }
  if (!read || !loaded.messages.tiff_error.empty()) {
    loaded.problem = load_problem::unreadable;
    loaded.image.reset();
  } else if (!loaded.image) {
    loaded.problem = load_problem::unsupported;
  }
  return loaded;
}

// A packet from the other end and the descriptor that came with it, if any
// (a request's file, a result's memory file); `cut` when one came that could
// not be taken (this process may open no more files), which the kernel tells
// by MSG_CTRUNC alone.
ssize_t receive_packet(int socket, char* buffer, std::size_t size, file_descriptor& fd,
                       bool& cut) {
  fd = file_descriptor();
  iovec part{buffer, size};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)];
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  const ssize_t got = recvmsg(socket, &message, MSG_CMSG_CLOEXEC);
  cut = got >= 0 && (message.msg_flags & MSG_CTRUNC) != 0;
  for (cmsghdr* c = got >= 0 ? CMSG_FIRSTHDR(&message) : nullptr; c; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < count; ++i) {
      int received;
      std::memcpy(&received, CMSG_DATA(c) + i * sizeof(int), sizeof received);
      if (fd.get() < 0)
        fd = file_descriptor(received);
      else
        close(received);  // one a packet
    }
  }
  return got;
}

void serve(int socket, int cores) {
  std::vector<char> buffer(sizeof(request) + 16384);
  result_segment last;
  for (;;) {
    page_input input;
    bool cut = false;  // a file that could not be taken fails as one not opened
    const ssize_t got = receive_packet(socket, buffer.data(), buffer.size(), input.file, cut);
    if (got < static_cast<ssize_t>(sizeof(request))) return;  // the parent is gone
    request asked;
    std::memcpy(&asked, buffer.data(), sizeof asked);
    const char* at = buffer.data() + sizeof asked;
    const char* const end = buffer.data() + got;
    input.path = take_string(at, end);
    input.reason = take_string(at, end);
    input.kind = asked.file <= static_cast<std::uint32_t>(file_kind::special)
                     ? static_cast<file_kind>(asked.file)
                     : file_kind::special;
    input.missing = asked.missing != 0;
    // Copied where it would go over in a memory file; a segment (where
    // there are no memory files) serves page after page as it is.
    const bool copied = asked.copy != 0 && memory_file_flags != 0;

    // The parent learns the format before anything of the page is decoded,
    // to name the decoder if it dies.
    bool announced = true;
    const auto announce = [&](FREE_IMAGE_FORMAT format) {
      started_packet started{packet_kind::started, {}};
      if (const char* name = format != FIF_UNKNOWN ? FreeImage_GetFormatFromFIF(format) : nullptr)
        std::strncpy(started.format, name, sizeof started.format - 1);
      announced = send_packet(socket, &started, sizeof started);
    };
    // The parent's pages live in the parent: it decides, by the memory all
    // of them hold, whether this one may be decoded now.
    const auto ask_for_memory = [&](std::uint64_t need, std::uint64_t& available) {
      const need_packet asked_for{packet_kind::need, need};
      need_answer answer{};
      if (!send_packet(socket, &asked_for, sizeof asked_for) ||
          recv(socket, &answer, sizeof answer, 0) != static_cast<ssize_t>(sizeof answer)) {
        announced = false;  // the parent is gone
        return false;
      }
      available = answer.available;
      return answer.go != 0;
    };
    // A page made grey is written straight into the memory it is handed
    // over in, so that it is not copied there after; where none can be had
    // now, into memory of its own (write_result then asks as usual).
    const auto grey_into = [&](unsigned width, unsigned height) -> image_ptr {
      const unsigned pitch = (width * 8 + 31) / 32 * 4;  // FreeImage's, for 8 bits
      const std::size_t bytes = std::size_t{pitch} * height;
      if (bytes == 0 || last.reserve(bytes, asked.reuse != 0, cores, copied) != 0)
        return nullptr;
      // The ends of the lines as a new bitmap's, in a segment used before too.
      auto* lines = static_cast<BYTE*>(last.memory);
      for (unsigned s = 0; pitch > width && s < height; ++s)
        std::memset(lines + std::size_t{s} * pitch + width, 0, pitch - width);
      FIBITMAP* image = FreeImage_ConvertFromRawBitsEx(
          FALSE, static_cast<BYTE*>(last.memory), FIT_BITMAP, static_cast<int>(width),
          static_cast<int>(height), static_cast<int>(pitch), 8, 0, 0, 0, FALSE);
      if (image && FreeImage_GetPitch(image) == pitch) return image_ptr(image);
      if (image) FreeImage_Unload(image);
      return nullptr;
    };
    loaded_page loaded;
    std::string damage;
    int directories = -1;
    {
      library_messages stray;  // anything said outside the loader's own captures
      const message_capture capture(stray);
      limit_cpu(60);
      try {
        if (asked.kind == request_kind::count_directories) {
          announce(FIF_TIFF);
          directories = tiff_directories(input, damage);
        } else if (asked.kind == request_kind::load_grey) {
          const FREE_IMAGE_FORMAT format =
              input.kind == file_kind::regular ? identify_format(input) : FIF_UNKNOWN;
          announce(format);
          loaded = load_grey(input, format, asked.page);
        } else {
          loaded =
              load_page(input, asked.page, asked.extra_bytes_per_pixel,
                        {announce, ask_for_memory, limit_address_space, grey_into},
                        asked.to_grey != 0, cores,
                        asked.orientation <= static_cast<std::uint32_t>(orientation_use::upright)
                            ? static_cast<orientation_use>(asked.orientation)
                            : orientation_use::none);
        }
      } catch (const std::bad_alloc&) {
        loaded = loaded_page{};
        loaded.problem = load_problem::unreadable;
        loaded.detail = "not enough memory to decode it";
      }
      limit_address_space(0);
    }
    if (!announced) return;
    std::string packet;
    std::size_t segment_size = 0;
    int answer = 1;  // to try (again); 0: the page is given up; -1: the parent is gone
    for (int error; answer == 1 && (error = write_result(loaded, directories, damage,
                                                         asked.reuse != 0, copied, cores,
                                                         last, packet, segment_size)) != 0;)
      answer = ask_to_try_again(socket, error, segment_size);
    if (answer < 0) return;
    // Released before the result goes out: a decoder that corrupted the heap
    // is often caught only when its image is freed, and that is this page's
    // fault, not the next one's.
    loaded = loaded_page{};
    if (answer == 0) continue;
    if (!send_packet_with(socket, packet.data(), packet.size(), last.file.get())) return;
    if (last.own) {  // held until the parent has its copy
      std::uint32_t word = 0;
      if (recv(socket, &word, sizeof word, 0) != static_cast<ssize_t>(sizeof word) ||
          word != page_copied)
        return;
      last.release();
    }
    if (memory_file_flags) last.release();  // the parent has it now
  }
}

// --- the parent -------------------------------------------------------------

// What the decoders told of their sandbox, for the whole process.
struct sandbox_state {
  std::mutex lock;
  bool known = false;     // a decoder has told
  std::string missing;    // why one runs without its filter; empty while all have it
  bool required = false;  // then such a decoder decodes nothing
  bool told = false;      // the warning is printed once
};

sandbox_state& sandbox() {
  static sandbox_state state;
  return state;
}

void note_sandbox(bool sandboxed, const std::string& missing) {
  sandbox_state& state = sandbox();
  const std::lock_guard<std::mutex> hold(state.lock);
  state.known = true;
  if (sandboxed) return;
  if (state.missing.empty()) state.missing = missing.empty() ? "not told why" : missing;
  if (state.required || state.told) return;
  state.told = true;
  report_error("warning: the decoders run without their system-call filter (" + state.missing +
               "): a file that takes a decoder over can do whatever this user may");
}

// "the TARGA decoder", or "the decoder" before it has named the format.
std::string decoder_named(const std::string& format) {
  return format.empty() ? "the decoder" : "the " + format + " decoder";
}

std::string signal_name(int signal) {
  const char* abbreviation = sigabbrev_np(signal);
  return abbreviation ? std::string("SIG") + abbreviation : "signal " + std::to_string(signal);
}

// This program's own file, opened once before any work: decoders are started
// from it, so that they need neither /proc nor its name later (a container
// or chroot without /proc, a program replaced on disk while it runs).
struct own_program {
  int fd = -1;
  std::string path;     // for messages
  std::string problem;  // why it cannot be opened
};

const own_program& own_program_file() {
  static const own_program program = [] {
    own_program found;
    char link[4096];
    const ssize_t length = readlink("/proc/self/exe", link, sizeof link - 1);
    if (length > 0) {
      found.path.assign(link, static_cast<std::size_t>(length));
      found.fd = open("/proc/self/exe", O_PATH | O_CLOEXEC);
    }
    if (found.fd < 0) {
      // Without /proc: the name it was started by, relative to the folder it
      // was started in, which is still the working one.
      const auto* name = reinterpret_cast<const char*>(getauxval(AT_EXECFN));
      found.path = name ? name : "";
      found.fd = name ? open(name, O_PATH | O_CLOEXEC) : -1;
      if (found.fd < 0)
        found.problem = name ? "cannot open this program's own file " + quote(found.path) + ": " +
                                   std::strerror(errno)
                             : "this program's own file cannot be found (no /proc/self/exe)";
    }
    // Kept clear of the descriptor a decoder's socket becomes.
    if (found.fd >= 0 && found.fd <= decoder_socket) {
      const int above = fcntl(found.fd, F_DUPFD_CLOEXEC, decoder_socket + 1);
      if (above >= 0) {
        close(found.fd);
        found.fd = above;
      }
    }
    return found;
  }();
  return program;
}

std::string soft_limit(int resource) {
  rlimit limit{};
  if (getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return "unlimited";
  return std::to_string(limit.rlim_cur);
}

// What ran out, by the error that told it.
std::string what_ran_out(int error) {
  const std::string said = std::strerror(error);
  std::string why;
  switch (error) {
    case EAGAIN:
      why = "no more processes may be started (" + said + "; ulimit -u is " +
            soft_limit(RLIMIT_NPROC) + ")";
      break;
    case EMFILE:
      why = "no more files may be opened (" + said + "; ulimit -n is " +
            soft_limit(RLIMIT_NOFILE) + ")";
      break;
    case ENFILE: why = "no more files may be opened (" + said + ", fs.file-max)"; break;
    case ENOMEM: why = "not enough memory (" + said + ")"; break;
    default: why = said;
  }
  return why;
}

// Why no decoder could be started, saying what ran out.
std::string cannot_start(int error) { return "cannot start a decoder: " + what_ran_out(error); }

// The child's side of a start, between vfork and exec: it shares the
// parent's memory and runs on its stack, so it makes system calls only.
// The parent's signal handlers are not the child's (they would run on that
// stack), the socket becomes the child's descriptor 3, and the stop signals
// stay blocked (see start). If the program cannot be run, its errno is left
// in `failed`, in the memory it shares with the parent (which needs no
// descriptor of its own, when descriptors may be what runs out).
[[noreturn]] void run_decoder(int program, int socket_end, char** argv, char** env,
                              const sigset_t* stops, volatile int* failed) {
  for (int s = 1; s < NSIG; ++s) {
    struct sigaction was {};
    if (sigaction(s, nullptr, &was) != 0 || was.sa_handler == SIG_IGN ||
        was.sa_handler == SIG_DFL)
      continue;
    struct sigaction plain {};
    plain.sa_handler = SIG_DFL;
    sigaction(s, &plain, nullptr);
  }
  const bool placed = socket_end == decoder_socket ? fcntl(decoder_socket, F_SETFD, 0) == 0
                                                   : dup2(socket_end, decoder_socket) >= 0;
  if (placed) {
    sigprocmask(SIG_SETMASK, stops, nullptr);
    execveat(program, "", argv, env, AT_EMPTY_PATH);
  }
  *failed = errno;
  _exit(127);
}

// Whether this process can read its child's memory, by the probe the child
// told of: a parent may where the system lets it trace its own children
// (not under Yama's ptrace_scope 2 or a filter that refuses
// process_vm_readv). Asked once a child, before any page.
bool reads_child_memory(pid_t child, std::uint64_t probe) {
  std::uint64_t value = 0;
  iovec here{&value, sizeof value};
  iovec there{reinterpret_cast<void*>(static_cast<std::uintptr_t>(probe)), sizeof value};
  return process_vm_readv(child, &here, 1, &there, 1, 0) == static_cast<ssize_t>(sizeof value) &&
         value == copy_probe_value;
}

// The count of pages held of this thread's decoder, while it lives: a page
// released in another thread, or after it is gone, never touches it.
thread_local const std::atomic<int>* this_threads_decoder_pages = nullptr;

// A decoder child of one thread.
struct decoder_process {
  pid_t pid = -1;
  int socket = -1;
  // Pages of this child that the parent still holds: while there are any,
  // the child may not use their memory again.
  std::shared_ptr<std::atomic<int>> live = std::make_shared<std::atomic<int>>(0);
  bool sandboxed = false;   // as its first packet told
  std::string unsandboxed;  // why not
  bool copies = false;      // its pages are copied out of its memory (reads_child_memory)
  bool asking = false;  // a request is under way

  ~decoder_process();

  // A child is started with this process undumpable: a decoder taken over,
  // even root's, then cannot read or write this process's memory through
  // /proc, nor trace it.
  bool start_and_greet(std::string& reason, bool& resource) {
    prctl(PR_SET_DUMPABLE, 0);
    if (!start(reason, resource)) return false;
    pollfd ready{socket, POLLIN, 0};
    int polled;
    while ((polled = poll(&ready, 1, 30000)) < 0 && errno == EINTR) {
    }
    hello_packet hello{};
    const ssize_t got = polled > 0 ? recv(socket, &hello, sizeof hello, 0) : -1;
    if (got != static_cast<ssize_t>(sizeof hello) || hello.kind != packet_kind::hello) {
      reason = polled == 0 ? "the decoder did not start within 30 s" : death("", resource);
      stop(true);
      return false;
    }
    hello.missing[sizeof hello.missing - 1] = '\0';
    sandboxed = hello.sandboxed != 0;
    unsandboxed = sandboxed ? "" : hello.missing;
    copies = reads_child_memory(pid, hello.probe);
    note_sandbox(sandboxed, unsandboxed);
    return true;
  }

  // `resource` when what it needed ran out.
  bool start(std::string& reason, bool& resource) {
    if (const char* marker = std::getenv("TOVRI_DECODER_PROCESS"); marker && *marker) {
      reason = "cannot start a decoder: this program does not serve as one";
      return false;
    }
    const own_program& program = own_program_file();
    if (program.fd < 0) {
      reason = "cannot start a decoder: " + program.problem;
      return false;
    }
    std::vector<char*> environment;
    for (char** variable = environ; *variable; ++variable) environment.push_back(*variable);
    environment.push_back(const_cast<char*>(decoder_marker));
    environment.push_back(nullptr);
    std::string name = program.path, flag = decoder_flag;
    char* argv[] = {name.data(), flag.data(), nullptr};
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
      resource = is_resource_error(errno);
      reason = cannot_start(errno);
      return false;
    }
    // A stop signal sent to the whole group (Ctrl-C, a scheduler's SIGTERM) is
    // for the parent to act on: the child starts with them blocked and then
    // ignores them, and dies with its parent. Every signal is blocked here
    // while the child shares this thread's stack.
    sigset_t stops, all, before;
    sigemptyset(&stops);
    for (const int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stops, s);
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    // Set by the child, which runs until it has exec'd or failed to.
    volatile int exec_error = 0;
    const pid_t child = vfork();
    if (child == 0) run_decoder(program.fd, ends[1], argv, environment.data(), &stops, &exec_error);
    const int spawn_error = child < 0 ? errno : 0;
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    close(ends[1]);
    if (child < 0 || exec_error != 0) {
      if (child > 0) waitpid(child, nullptr, 0);
      close(ends[0]);
      const int error = child < 0 ? spawn_error : exec_error;
      resource = is_resource_error(error);
      reason = child < 0 || resource ? cannot_start(error)
                                     : "cannot start a decoder: cannot run " +
                                           quote(program.path) + ": " + std::strerror(error);
      return false;
    }
    pid = child;
    socket = ends[0];
    live = std::make_shared<std::atomic<int>>(0);
    this_threads_decoder_pages = live.get();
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

  // The child is gone: why, in words; `resource` when it was killed from
  // outside, as the OOM killer does.
  std::string death(const std::string& format, bool& resource) {
    int status = 0;
    rusage used{};
    // A child that closed its end is on its way out; one that still runs
    // after a second (it sent what it should not have) is killed, so that
    // a decoder taken over by a file can never hold the run.
    pid_t waited = pid > 0 ? wait4(pid, &status, WNOHANG, &used) : -1;
    for (int i = 0; waited == 0 && i < 100; ++i) {
      usleep(10000);
      waited = wait4(pid, &status, WNOHANG, &used);
    }
    const bool killed_here = waited == 0;
    if (killed_here) {
      kill(pid, SIGKILL);
      waited = waitpid(pid, &status, 0);
    }
    pid = -1;
    stop();
    const std::string who = decoder_named(format);
    if (killed_here) return who + " broke its protocol";
    if (waited > 0 && WIFSIGNALED(status)) {
      const int signal = WTERMSIG(status);
      // The kernel sends SIGKILL, not SIGXCPU, at the hard CPU limit (ulimit -t).
      rlimit cpu{};
      getrlimit(RLIMIT_CPU, &cpu);
      const bool out_of_time =
          cpu.rlim_max != RLIM_INFINITY &&
          static_cast<rlim_t>(used.ru_utime.tv_sec + used.ru_stime.tv_sec) + 1 >= cpu.rlim_max;
      if (signal == SIGXCPU || (signal == SIGKILL && out_of_time))
        return who + " exceeded its CPU time limit";
      if (signal == SIGKILL) {
        resource = true;
        return who + " was killed (SIGKILL), perhaps for want of memory";
      }
      return who + " crashed (" + signal_name(signal) + ")";
    }
    if (waited > 0 && WIFEXITED(status))
      return who + " ended unexpectedly (exit status " + std::to_string(WEXITSTATUS(status)) + ")";
    return who + " ended unexpectedly";
  }
};

thread_local decoder_process this_threads_decoder;

decoder_process::~decoder_process() {
  stop();
  this_threads_decoder_pages = nullptr;
}

// Set once a page found every shared-memory segment in use: from then on a
// decoder keeps no segment for its next page while it waits, idle (see
// release_shared_pixels).
std::atomic<bool> segments_short{false};

// Time a decode may take: generous for a page of the file's size.
double default_timeout(const char* path) {
  struct stat info;
  const double megabytes = stat(path, &info) == 0 && S_ISREG(info.st_mode)
                               ? static_cast<double>(info.st_size) / (1 << 20)
                               : 0;
  return 30 + 2 * megabytes;
}

// A page whose pixels are the decoder's memory file or shared segment, used
// in place.
struct shared_pixels {
  void* address;
  std::size_t mapped;  // of a memory file; 0 for a segment
  std::shared_ptr<std::atomic<int>> live;  // pages of that decoder still held
};

// When a page of this process last gave its segment back: pages that wait
// for a segment wait while others do.
std::atomic<std::chrono::steady_clock::rep> last_segment_given_back{0};

void release_shared_pixels(void* resource) {
  auto* shared = static_cast<shared_pixels*>(resource);
  if (shared->mapped)
    munmap(shared->address, shared->mapped);
  else
    shmdt(shared->address);
  const bool last_of_its_decoder = --*shared->live == 0;
  // The decoder keeps the segment attached for its next page. A segment is
  // the fallback, where segments may run out at any moment, and a page that
  // waits for one may begin only after this decoder's last page was given
  // back: so this thread's decoder, idle with none of its pages held, is
  // ended and its segment goes back now (the next page starts another).
  // Memory files are the decoder's own and need no such turn.
  if (last_of_its_decoder && (segments_short || shared->mapped == 0) &&
      this_threads_decoder_pages == shared->live.get() && !this_threads_decoder.asking)
    this_threads_decoder.stop();
  delete shared;
  last_segment_given_back = std::chrono::steady_clock::now().time_since_epoch().count();
}

void release_copied_pixels(void* resource) { delete static_cast<scratch_memory*>(resource); }

// The page's `size` bytes copied out of the child's memory at `address` into
// memory of this process's own; nullptr when they cannot all be read. Its
// pages are made as the copy reaches them, not before: a child that claims a
// page larger than the memory it has makes this process take no more than
// that memory before the copy fails.
scratch_memory* copy_from_child(pid_t child, std::uint64_t address, std::size_t size) {
  auto copy = std::make_unique<scratch_memory>(size, false);
  if (!copy->data()) return nullptr;
  for (std::size_t got = 0; got < size;) {
    iovec here{copy->data() + got, size - got};
    iovec there{reinterpret_cast<void*>(static_cast<std::uintptr_t>(address + got)), size - got};
    const ssize_t n = process_vm_readv(child, &here, 1, &there, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return nullptr;
    got += static_cast<std::size_t>(n);
  }
  return copy.release();
}

// The system's limits on shared memory and what is in use, from the kernel
// itself (no /proc needed); false when it does not say.
bool shared_memory_limits(shminfo& limits, shm_info& used) {
  return shmctl(0, IPC_INFO, reinterpret_cast<shmid_ds*>(&limits)) >= 0 &&
         shmctl(0, SHM_INFO, reinterpret_cast<shmid_ds*>(&used)) >= 0;
}

// More than every segment together may hold: no wait makes room for it.
bool beyond_shmall(std::uint64_t size, const shminfo& limits) {
  const auto page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
  return (size + page - 1) / page > limits.shmall;
}

// Why no segment of `size` bytes could be had (shmget's or shmat's `error`),
// by the limit that was reached; `waited` seconds for one, if any.
std::string segment_failure(int error, std::uint64_t size, double waited) {
  shminfo limits{};
  shm_info used{};
  const bool known = shared_memory_limits(limits, used);
  const std::string bytes = std::to_string(size) + " bytes";
  const std::string said = "shared memory ran out: ";
  if (error == EINVAL && known)
    return said + "the decoded page needs a segment of " + bytes +
           ", more than kernel.shmmax allows (" + std::to_string(limits.shmmax) + ")";
  if (error == ENOSPC && known && beyond_shmall(size, limits))
    return said + "the decoded page needs " + bytes + ", more than kernel.shmall allows in all (" +
           std::to_string(limits.shmall) + " pages of " + std::to_string(sysconf(_SC_PAGESIZE)) +
           " bytes)";
  if (error == ENOSPC && known) {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.0f", waited);
    const std::string why = "no segment of " + bytes + " for the decoded page could be had in " +
                            seconds + " s: ";
    if (used.used_ids >= static_cast<int>(limits.shmmni))
      return said + why +
             (limits.shmmni == 1 ? std::string("the one segment that kernel.shmmni allows is")
                                 : "all " + std::to_string(limits.shmmni) +
                                       " segments that kernel.shmmni allows are") +
             " in use";
    return said + why + "the segments in use hold " + std::to_string(used.shm_tot) + " of the " +
           std::to_string(limits.shmall) + " pages that kernel.shmall allows";
  }
  return said + "a segment of " + bytes + " for the decoded page cannot be had (" +
         std::strerror(error) + ")";
}

// Whether a page that found no segment free waits on for one: segments are
// given back as pages end (this run's and others'), so it waits while this
// run's pages still give theirs back, up to a minute after the last one, and
// ten minutes in all.
bool segment_may_come(std::chrono::steady_clock::time_point waiting_since) {
  using namespace std::chrono;
  const steady_clock::time_point now = steady_clock::now();
  const steady_clock::time_point given_back{steady_clock::duration{last_segment_given_back}};
  return now - std::max(waiting_since, given_back) < minutes(1) &&
         now - waiting_since < minutes(10);
}

// The segment, attached read-only where a fresh anonymous mapping was made
// first: the memory checkers that watch mmap then see new memory, not what
// an earlier segment at that address held. The room is the whole segment's,
// which may be larger than the page (the child reuses a larger page's):
// attached over less, the rest would lie over whatever is mapped beyond.
void* attach_fresh(int segment, std::size_t size) {
  shmid_ds info;
  if (shmctl(segment, IPC_STAT, &info) != 0 || info.shm_segsz < size) return nullptr;
  size = info.shm_segsz;
  void* place = mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (place == MAP_FAILED) return nullptr;
  void* mapped = shmat(segment, place, SHM_RDONLY | SHM_REMAP);
  if (mapped == reinterpret_cast<void*>(-1)) {
    munmap(place, size);
    return nullptr;
  }
  populate(mapped, size, false);
  return mapped;
}

// The memory file the child sent, mapped read-only over `size` bytes and no
// more: only when it is sealed against every change and is exactly that
// large, so that its pixels stay as they were handed over, whatever the
// child does after.
void* map_sealed(int file, std::size_t size) {
  struct stat info {};
  const int seals = fcntl(file, F_GET_SEALS);
  if (seals < 0 || (static_cast<unsigned int>(seals) & all_seals) != all_seals ||
      fstat(file, &info) != 0 || !S_ISREG(info.st_mode) ||
      static_cast<std::uint64_t>(info.st_size) != size)
    return nullptr;
  void* mapped = mmap(nullptr, size, PROT_READ, MAP_SHARED | MAP_POPULATE, file, 0);
  return mapped == MAP_FAILED ? nullptr : mapped;
}

// Rebuilds the child's result from its packet and the memory file that came
// with it; the page's pixels are used in place in the memory file or shared
// segment, which goes with the page.
//
// A page in the child's own memory is copied here, and the child told so
// (`copied`, to be sent whatever became of the copy).
bool read_result(const char* packet, std::size_t size, const file_descriptor& file,
                 const decoder_process& decoder, loaded_page& loaded, int& directories,
                 std::string& damage, bool& copied) {
  if (size < sizeof(result_packet) + sizeof(result_header)) return false;
  result_packet result;
  std::memcpy(&result, packet, sizeof result);
  copied = result.copy != 0;
  const char* at = packet + sizeof result;
  const char* const end = packet + size;
  result_header header;
  std::memcpy(&header, at, sizeof header);
  at += sizeof header;
  loaded.problem = static_cast<load_problem>(header.problem);
  loaded.missing = header.missing != 0;
  if (header.conversion <= static_cast<std::uint32_t>(grey_conversion::last))
    loaded.conversion = static_cast<grey_conversion>(header.conversion);
  if (header.orientation >= 1 && header.orientation <= 8)
    loaded.orientation = static_cast<int>(header.orientation);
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
  if (header.width == 0 || header.height == 0) return true;
  const bool in_file = result.memory_file != 0;
  if (static_cast<std::size_t>(end - at) < palette_size ||
      (copied ? !decoder.copies : in_file ? file.get() < 0 : result.segment < 0) ||
      result.size != header.pixels_size)
    return false;
  const int pitch = static_cast<int>(header.pixels_size / header.height);
  image_unloader release;
  BYTE* bits = nullptr;
  if (copied) {
    scratch_memory* copy = copy_from_child(decoder.pid, result.address, header.pixels_size);
    if (!copy) return false;
    bits = copy->data();
    release = {release_copied_pixels, copy};
  } else {
    void* mapped = in_file ? map_sealed(file.get(), header.pixels_size)
                           : attach_fresh(result.segment, header.pixels_size);
    if (!mapped) return false;
    bits = static_cast<BYTE*>(mapped);
    ++*decoder.live;
    release = {release_shared_pixels,
               new shared_pixels{mapped, in_file ? std::size_t{header.pixels_size} : 0,
                                 decoder.live}};
  }
  FIBITMAP* wrapped =
      FreeImage_ConvertFromRawBitsEx(FALSE, bits, FIT_BITMAP, static_cast<int>(header.width),
                                     static_cast<int>(header.height), pitch, 8, 0, 0, 0, FALSE);
  if (!wrapped || FreeImage_GetPitch(wrapped) != static_cast<unsigned>(pitch)) {
    if (wrapped) FreeImage_Unload(wrapped);
    release.release(release.resource);  // unmaps the memory
    loaded.problem = load_problem::unreadable;
    loaded.detail = "not enough memory";
    return true;
  }
  std::memcpy(FreeImage_GetPalette(wrapped), at, palette_size);
  FreeImage_SetDotsPerMeterX(wrapped, header.dots_per_meter_x);
  FreeImage_SetDotsPerMeterY(wrapped, header.dots_per_meter_y);
  loaded.image = image_ptr(wrapped, release);
  return true;
}

bool decoder_sandbox_required() {
  sandbox_state& state = sandbox();
  const std::lock_guard<std::mutex> hold(state.lock);
  return state.required;
}

// What a load asks of the decoder beyond the page.
struct decoding {
  bool to_grey = false;
  orientation_use orientation = orientation_use::none;
};

// The request, with the file's descriptor when there is one.
bool send_request(int socket, const std::string& message, int fd) {
  return send_packet_with(socket, message.data(), message.size(), fd);
}

// One request to this thread's decoder: the child's result, or why there is none.
// One attempt; `started` tells whether the child took the request up.
// `resource` tells a failure for want of the machine's resources.
bool ask_once(request_kind kind, const page_input& input, int page, std::uint64_t extra,
              decoding how, double timeout_seconds, const admit_hook& admit, loaded_page& loaded,
              int& directories, std::string& damage, std::string& failure, bool& resource,
              bool& started) {
  started = false;
  decoder_process& decoder = this_threads_decoder;
  struct under_way {
    decoder_process& decoder;
    explicit under_way(decoder_process& d) : decoder(d) { decoder.asking = true; }
    ~under_way() { decoder.asking = false; }
  } asking(decoder);
  if (decoder.socket < 0 && !decoder.start_and_greet(failure, resource)) return false;
  if (!decoder.sandboxed && decoder_sandbox_required()) {
    decoder.stop(true);
    failure = "the decoder runs without its system-call filter (" + decoder.unsandboxed +
              ") and a sandbox is required";
    return false;
  }
  std::string message(sizeof(request), '\0');
  const request asked{kind,
                      page,
                      extra,
                      *decoder.live == 0,
                      decoder.copies,
                      how.to_grey,
                      static_cast<std::uint32_t>(how.orientation),
                      static_cast<std::uint32_t>(input.kind),
                      input.missing};
  std::memcpy(message.data(), &asked, sizeof asked);
  put_string(message, input.path);
  put_string(message, input.reason);
  if (!send_request(decoder.socket, message, input.file.get())) {
    failure = decoder.death("", resource);
    return false;
  }
  const double timeout =
      timeout_seconds > 0 ? timeout_seconds : default_timeout(input.path.c_str());
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
  std::string format;
  std::uint64_t asked_memory = 0;  // the need last asked for, 0 before any
  int asks = 0;
  std::optional<std::chrono::steady_clock::time_point> waiting_for_segment;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd ready{decoder.socket, POLLIN, 0};
    const int polled = left.count() > 0 ? poll(&ready, 1, static_cast<int>(left.count())) : 0;
    if (polled < 0 && errno == EINTR) continue;
    if (polled == 0) {
      decoder.stop(true);
      char seconds[32];
      std::snprintf(seconds, sizeof seconds, "%g", std::round(timeout * 10) / 10);
      failure = decoder_named(format) + " did not finish within " + seconds + " s";
      return false;
    }
    // Allocated once per thread, and not with the pages' allocator: a page
    // that runs out of memory should not take its messages with it.
    static thread_local std::unique_ptr<char, decltype(&std::free)> packet(
        static_cast<char*>(std::malloc(largest_packet)), &std::free);
    if (!packet) {
      failure = "not enough memory";
      return false;
    }
    char* const buffer = packet.get();
    file_descriptor sent;
    bool cut = false;
    const ssize_t got = receive_packet(decoder.socket, buffer, largest_packet, sent, cut);
    if (got < static_cast<ssize_t>(sizeof(packet_kind))) {
      failure = decoder.death(format, resource);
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
    if (kind_got == packet_kind::need) {
      // By the header, then by the decoded page only when it needs more: a
      // decoder taken over by a crafted file must not keep the deadline away
      // by asking again and again.
      need_packet asked_for{};
      if (got == sizeof(need_packet)) std::memcpy(&asked_for, buffer, sizeof asked_for);
      if (got != sizeof(need_packet) || asks == 2 || asked_for.need <= asked_memory) {
        decoder.stop(true);
        failure = decoder_named(format) + " broke its protocol";
        return false;
      }
      ++asks;
      asked_memory = asked_for.need;
      need_answer answer{0, 0};
      answer.go = admit ? admit(asked_for.need, answer.available)
                        : fits_alone(asked_for.need, answer.available);
      if (!send_packet(decoder.socket, &answer, sizeof answer)) {
        failure = decoder.death(format, resource);
        return false;
      }
      // Waiting for memory is not the decoder's time.
      deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
      continue;
    }
    if (kind_got == packet_kind::no_segment) {
      no_segment_packet refused{};
      if (got == sizeof refused) std::memcpy(&refused, buffer, sizeof refused);
      if (got == sizeof refused && refused.memory_file) {
        // Memory files (and the child's own memory) are no shared pool that
        // pages give back to: no wait.
        const need_answer answer{0, 0};
        if (!send_packet(decoder.socket, &answer, sizeof answer)) {
          failure = decoder.death(format, resource);
          return false;
        }
        failure = (decoder.copies ? "no memory of " : "no memory file of ") +
                  std::to_string(refused.size) +
                  " bytes for the decoded page could be had: " + what_ran_out(refused.error);
        resource = is_resource_error(refused.error);
        return false;
      }
      shminfo limits{};
      shm_info used{};
      // A size the system would take is no reason to refuse it.
      const bool told_true = refused.error != EINVAL || !shared_memory_limits(limits, used) ||
                             refused.size > limits.shmmax;
      if (got != sizeof refused || !told_true) {
        decoder.stop(true);
        failure = decoder_named(format) + " broke its protocol";
        return false;
      }
      // Segments run out as memory does: the page waits for one, as for
      // memory, and the wait is not the decoder's time.
      if (!waiting_for_segment) waiting_for_segment = std::chrono::steady_clock::now();
      if (refused.error == ENOSPC) segments_short = true;
      const bool room_there = !shared_memory_limits(limits, used) ||
                              !beyond_shmall(refused.size, limits);
      const bool again =
          refused.error == ENOSPC && room_there && segment_may_come(*waiting_for_segment);
      if (again) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      const need_answer answer{again, 0};
      if (!send_packet(decoder.socket, &answer, sizeof answer)) {
        failure = decoder.death(format, resource);
        return false;
      }
      if (!again) {
        failure = segment_failure(
            refused.error, refused.size,
            std::chrono::duration<double>(std::chrono::steady_clock::now() - *waiting_for_segment)
                .count());
        resource = is_resource_error(refused.error) || refused.error == EINVAL;
        return false;
      }
      deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
      continue;
    }
    if (kind_got != packet_kind::result) {
      decoder.stop(true);
      failure = decoder_named(format) + " broke its protocol";
      return false;
    }
    if (cut) {
      // The child is well; its next page may find room again.
      failure = "the decoded page cannot be taken over: " + what_ran_out(EMFILE);
      resource = true;
      return false;
    }
    bool copied = false;
    if (!read_result(buffer, static_cast<std::size_t>(got), sent, decoder, loaded, directories,
                     damage, copied) &&
        loaded.detail.empty()) {
      loaded.problem = load_problem::unreadable;
      loaded.detail = "the decoder's result cannot be read";
    }
    // A child that waits for this word in vain would take the next request
    // for it and end.
    if (copied) send_packet(decoder.socket, &page_copied, sizeof page_copied);
    return true;
  }
}

// A child that died before it took the request up died of the one before, or
// was killed from outside: a fresh one gets the request once more.
bool ask_decoder(request_kind kind, const char* path, int page, std::uint64_t extra, decoding how,
                 double timeout_seconds, const admit_hook& admit, loaded_page& loaded,
                 int& directories, std::string& damage, std::string& failure, bool& resource) {
  bool started = false;
  const page_input input = open_page_input(path);
  // A file this process had no room to open is not the file's fault.
  if (input.file.get() < 0 && is_resource_error(input.error)) {
    failure = "cannot be read: " + what_ran_out(input.error);
    resource = true;
    return false;
  }
  if (ask_once(kind, input, page, extra, how, timeout_seconds, admit, loaded, directories,
               damage, failure, resource, started))
    return true;
  if (started) return false;
  loaded = loaded_page{};
  failure.clear();
  resource = false;
  return ask_once(kind, input, page, extra, how, timeout_seconds, admit, loaded, directories,
                  damage, failure, resource, started);
}

}  // namespace

loaded_page load_page_isolated(const char* path, int page, std::uint64_t extra_bytes_per_pixel,
                               double timeout_seconds, const admit_hook& admit, bool to_grey,
                               orientation_use use) {
  loaded_page loaded;
  int directories = -1;
  std::string damage, failure;
  bool resource = false;
  if (!ask_decoder(request_kind::load, path, page, extra_bytes_per_pixel, {to_grey, use},
                   timeout_seconds,
                   admit, loaded, directories, damage, failure, resource)) {
    loaded = loaded_page{};
    loaded.problem = load_problem::decoder_failed;
    loaded.detail = failure;
    loaded.resource = resource;
  }
  return loaded;
}

loaded_page load_grey_isolated(const char* path, double timeout_seconds, int page) {
  loaded_page loaded;
  int directories = -1;
  std::string damage, failure;
  bool resource = false;
  if (!ask_decoder(request_kind::load_grey, path, page, 0, {}, timeout_seconds, {}, loaded,
                   directories, damage, failure, resource)) {
    loaded = loaded_page{};
    loaded.problem = load_problem::decoder_failed;
    loaded.detail = failure;
    loaded.resource = resource;
  }
  return loaded;
}

tiff_page_count tiff_directories_isolated(const char* path, double timeout_seconds) {
  loaded_page unused;
  int directories = 0;
  std::string damage, why;
  bool lacked = false;
  if (!ask_decoder(request_kind::count_directories, path, -1, 0, {}, timeout_seconds, {}, unused,
                   directories, damage, why, lacked))
    return {0, failure::classed(why, lacked)};
  return {directories < 0 ? 0 : directories, failure::data(damage)};
}

void require_decoder_sandbox(bool required) {
  sandbox_state& state = sandbox();
  const std::lock_guard<std::mutex> hold(state.lock);
  state.required = required;
}

std::string decoder_sandbox_missing() {
  sandbox_state& state = sandbox();
  {
    const std::lock_guard<std::mutex> hold(state.lock);
    if (state.known) return state.missing;
  }
  std::string failure;  // a decoder that cannot start fails its pages on its own
  bool resource = false;
  if (this_threads_decoder.socket < 0) this_threads_decoder.start_and_greet(failure, resource);
  const std::lock_guard<std::mutex> hold(state.lock);
  return state.missing;
}

namespace {

// A condition on argument `index`: the SCMP_A* macros are C's compound
// literals; a masked comparison takes the mask, then the value.
scmp_arg_cmp argument(unsigned index, scmp_compare op, scmp_datum_t a, scmp_datum_t b = 0) {
  return {index, op, a, b};
}

void add_rule(scmp_filter_ctx filter, std::uint32_t action, int call,
              const scmp_arg_cmp& condition) {
  seccomp_rule_add_array(filter, action, call, 1, &condition);
}

#ifdef TOVRI_SANITIZED
// The filter a sanitized build runs: the sanitizers' runtimes write their
// reports, map files, trace their own threads and start a symbolizer, so
// only what they never do is refused.
void add_sanitized_refusals(scmp_filter_ctx filter, bool memory_files) {
  const std::uint32_t refuse = SCMP_ACT_ERRNO(EPERM);
  if (memory_files)
    for (const int call : {SCMP_SYS(shmget), SCMP_SYS(shmat), SCMP_SYS(shmctl)})
      seccomp_rule_add(filter, refuse, call, 0);
  for (const int call :
       {SCMP_SYS(openat2), SCMP_SYS(io_uring_setup), SCMP_SYS(io_uring_enter),
        SCMP_SYS(io_uring_register), SCMP_SYS(process_vm_readv), SCMP_SYS(process_vm_writev),
        SCMP_SYS(chmod), SCMP_SYS(fchmod), SCMP_SYS(fchmodat), SCMP_SYS(chown), SCMP_SYS(fchown),
        SCMP_SYS(lchown), SCMP_SYS(fchownat), SCMP_SYS(socket), SCMP_SYS(truncate)})
    seccomp_rule_add(filter, refuse, call, 0);
  const auto parent = static_cast<scmp_datum_t>(getppid());
  add_rule(filter, refuse, SCMP_SYS(kill), argument(0, SCMP_CMP_EQ, parent));
  add_rule(filter, refuse, SCMP_SYS(tgkill), argument(0, SCMP_CMP_EQ, parent));
  add_rule(filter, refuse, SCMP_SYS(ptrace), argument(1, SCMP_CMP_EQ, parent));
}
#else

// The filter of a decoder: what decoding needs and nothing else. Memory,
// threads (clone with CLONE_THREAD; clone3, whose flags a filter cannot
// see, is "not implemented", so the C library falls back to clone), reading
// the descriptors it was given, its socket, its memory files (or, where it
// hands pages over in System V segments, those), its own limits and clocks,
// and signals to itself. Any other call fails with EPERM,
// which libraries take as any refusal; those no decoder makes but one taken
// over would (tracing, other processes' memory, starting programs or
// processes, signals to others, openat2, io_uring) end the process.
void add_allow_list(scmp_filter_ctx filter, int socket, bool memory_files) {
  const auto allow = [&](int call, std::initializer_list<scmp_arg_cmp> args = {}) {
    // A rule the kernel or library cannot take leaves its call refused.
    seccomp_rule_add_array(filter, SCMP_ACT_ALLOW, call, static_cast<unsigned>(args.size()),
                           args.begin());
  };
  for (const int call :
       {// the descriptors it was given
        SCMP_SYS(read), SCMP_SYS(readv), SCMP_SYS(pread64), SCMP_SYS(preadv), SCMP_SYS(preadv2),
        SCMP_SYS(lseek), SCMP_SYS(fstat), SCMP_SYS(fcntl), SCMP_SYS(dup), SCMP_SYS(close),
        SCMP_SYS(poll), SCMP_SYS(ppoll),
        // memory, threads and its own signals
        SCMP_SYS(munmap), SCMP_SYS(mremap), SCMP_SYS(brk), SCMP_SYS(madvise), SCMP_SYS(futex),
        SCMP_SYS(set_robust_list), SCMP_SYS(rseq), SCMP_SYS(sched_yield), SCMP_SYS(getpid),
        SCMP_SYS(gettid), SCMP_SYS(exit), SCMP_SYS(exit_group), SCMP_SYS(rt_sigreturn),
        SCMP_SYS(rt_sigprocmask), SCMP_SYS(rt_sigaction), SCMP_SYS(sigaltstack),
        SCMP_SYS(restart_syscall),
        // its limits and clocks
        SCMP_SYS(getrusage), SCMP_SYS(getrlimit), SCMP_SYS(setrlimit), SCMP_SYS(clock_gettime),
        SCMP_SYS(clock_getres), SCMP_SYS(gettimeofday), SCMP_SYS(nanosleep),
        SCMP_SYS(clock_nanosleep), SCMP_SYS(getrandom), SCMP_SYS(sysinfo)})
    allow(call);
  // fstat by descriptor, as the C library makes it: fstatat of "" at it.
  allow(SCMP_SYS(newfstatat), {argument(3, SCMP_CMP_MASKED_EQ, AT_EMPTY_PATH, AT_EMPTY_PATH)});
  // Memory, but never executable: no code of its own beyond what was loaded.
  for (const int call : {SCMP_SYS(mmap), SCMP_SYS(mprotect)})
    allow(call, {argument(2, SCMP_CMP_MASKED_EQ, PROT_EXEC, 0)});
  if (memory_files) {
    // The result's memory files, made as choose_memory_files found they can
    // be, sized, and sealed (fcntl, allowed above). No System V call at
    // all: with one, any other decoder's segment is a guess away.
    for (const unsigned int flags : {MFD_CLOEXEC | MFD_ALLOW_SEALING | MFD_NOEXEC_SEAL,
                                     MFD_CLOEXEC | MFD_ALLOW_SEALING})
      allow(SCMP_SYS(memfd_create), {argument(1, SCMP_CMP_EQ, flags)});
    allow(SCMP_SYS(ftruncate));
  } else {
    // The result's segments: private ones of its own, attached without
    // SHM_EXEC, and only ever marked for removal (not handed to others).
    allow(SCMP_SYS(shmget), {argument(0, SCMP_CMP_EQ, IPC_PRIVATE)});
    allow(SCMP_SYS(shmat), {argument(2, SCMP_CMP_MASKED_EQ, SHM_EXEC, 0)});
    allow(SCMP_SYS(shmctl), {argument(1, SCMP_CMP_MASKED_EQ, 0xFF, IPC_RMID)});
    allow(SCMP_SYS(shmdt));
  }
  const auto own = static_cast<scmp_datum_t>(socket);
  for (const int call :
       {SCMP_SYS(sendto), SCMP_SYS(sendmsg), SCMP_SYS(recvfrom), SCMP_SYS(recvmsg)})
    allow(call, {argument(0, SCMP_CMP_EQ, own)});
  allow(SCMP_SYS(prlimit64), {argument(0, SCMP_CMP_EQ, 0)});
  allow(SCMP_SYS(sched_getaffinity), {argument(0, SCMP_CMP_EQ, 0)});
  const auto self = static_cast<scmp_datum_t>(getpid());
  const std::uint32_t end = SCMP_ACT_KILL_PROCESS;
  for (const int call : {SCMP_SYS(kill), SCMP_SYS(tgkill)}) {
    allow(call, {argument(0, SCMP_CMP_EQ, self)});
    add_rule(filter, end, call, argument(0, SCMP_CMP_NE, self));
  }
  allow(SCMP_SYS(clone), {argument(0, SCMP_CMP_MASKED_EQ, CLONE_THREAD, CLONE_THREAD)});
  add_rule(filter, end, SCMP_SYS(clone), argument(0, SCMP_CMP_MASKED_EQ, CLONE_THREAD, 0));
  seccomp_rule_add(filter, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3), 0);
  for (const int call :
       {SCMP_SYS(ptrace), SCMP_SYS(process_vm_readv), SCMP_SYS(process_vm_writev), SCMP_SYS(execve),
        SCMP_SYS(execveat), SCMP_SYS(fork), SCMP_SYS(vfork), SCMP_SYS(tkill), SCMP_SYS(openat2),
        SCMP_SYS(io_uring_setup), SCMP_SYS(io_uring_enter), SCMP_SYS(io_uring_register)})
    seccomp_rule_add(filter, end, call, 0);
}
#endif

// Every capability gone, the bounding and ambient sets too: a decoder of a
// tool run as root is then root by name only.
std::string drop_capabilities() {
  capng_clear(CAPNG_SELECT_ALL);
  if (capng_apply(CAPNG_SELECT_ALL) == 0) return "";
  // Without CAP_SETPCAP (any user but root) the bounding set stays, which
  // no_new_privs and the filter's refusal of execve make empty of meaning.
  capng_clear(CAPNG_SELECT_CAPS);
  if (capng_apply(CAPNG_SELECT_CAPS) == 0 &&
      capng_have_capabilities(CAPNG_SELECT_CAPS) == CAPNG_NONE)
    return "";
  return "its capabilities cannot be dropped";
}

}  // namespace

std::string give_up_what_decoding_does_not_need(int socket, bool memory_files) {
  std::string missing = drop_capabilities();
#ifdef TOVRI_SANITIZED  // the sanitizers' runtimes need what the full filter refuses
  (void)socket;
  scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ALLOW);
  if (filter) add_sanitized_refusals(filter, memory_files);
#else
  scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ERRNO(EPERM));
  if (filter) add_allow_list(filter, socket, memory_files);
#endif
  if (!filter) return "seccomp_init failed";
  errno = 0;
  const int loaded = seccomp_load(filter);
  // The kernel's reason, which libseccomp's return (ECANCELED) does not keep.
  const int reason = errno != 0 ? errno : -loaded;
  seccomp_release(filter);
  if (loaded != 0) {
    const std::string why = std::string("seccomp_load: ") + std::strerror(reason);
    return missing.empty() ? why : why + "; " + missing;
  }
  return missing;
}

int serve_as_decoder_if_asked(int argc, char** argv) {
  if (argc != 2 || std::strcmp(argv[1], decoder_flag) != 0) {
    own_program_file();  // opened before anything can take /proc or the file away
    return -1;
  }
  // Dies with its parent; gains no privileges; leaves no core files; leaves
  // the stop signals to its parent.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  sigset_t stops;
  sigemptyset(&stops);
  for (const int s : {SIGINT, SIGTERM, SIGHUP}) {
    signal(s, SIG_IGN);
    sigaddset(&stops, s);
  }
  sigprocmask(SIG_UNBLOCK, &stops, nullptr);
  prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
  const rlimit no_core{0, 0};
  setrlimit(RLIMIT_CORE, &no_core);
  // Whatever it might print (the C library's last words on a corrupted heap
  // among them) belongs to no one: its parent speaks for it. Its parent's
  // input (a list of files) is not its to read, nor any other descriptor
  // the parent left open but its socket.
  const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null >= 0) {
    for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) dup2(null, fd);
    close(null);
  }
  close_range(decoder_socket + 1, ~0u, 0);
  statm_fd = open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  whole_memory();  // read now: the filter lets no file be opened later
  const int cores = usable_cores();  // read from /sys and /proc: before the filter
  install_message_handlers(uncaptured_messages::line_on_stderr);
  memory_file_flags = choose_memory_files();
  const std::string missing =
      give_up_what_decoding_does_not_need(decoder_socket, memory_file_flags != 0);
  hello_packet hello{packet_kind::hello, missing.empty(),
                     reinterpret_cast<std::uintptr_t>(&copy_probe), {}};
  std::strncpy(hello.missing, missing.c_str(), sizeof hello.missing - 1);
  if (!send_packet(decoder_socket, &hello, sizeof hello)) return 0;
  serve(decoder_socket, cores);
  return 0;
}
