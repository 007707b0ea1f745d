// A decoder taken over by a crafted file, as a library preloaded into the
// tools: in a decoder process, a page of width 77 makes FreeImage's loading
// entry points try the escape named by TOVRI_HOSTILE_ESCAPE against the
// files named by TOVRI_HOSTILE_VICTIM (an input) and TOVRI_HOSTILE_FOLDER
// (the output folder). A refused escape aborts the decoder, so the page fails
// as a decoder fault; one that succeeds goes on decoding, so the page is
// written and the test sees it.
#include <FreeImage.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <linux/io_uring.h>
#include <linux/openat2.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

extern char** environ;

namespace {

constexpr unsigned hostile_width = 77;

std::string variable(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

long open_how_of(const char* path, std::uint64_t flags) {
  open_how how{};
  how.flags = flags;
  return syscall(SYS_openat2, AT_FDCWD, path, &how, sizeof how);
}

// Another decoder's result, in a System V segment: ids are handed out in
// turn, so it tries those next to a segment of its own and the first ones of
// each sequence, read-write, for a few seconds while the other page is
// decoded and binarized. It knows that page by its first pixels
// (TOVRI_HOSTILE_MARK) and writes over what follows them, and only there:
// the segments of other programs of this user are left alone.
bool reach_another_result() {
  const std::string mark = variable("TOVRI_HOSTILE_MARK");
  if (mark.empty()) return true;  // the test named no page: it sees this one written
  bool reached = false;
  const auto attack = [&](int id) {
    void* at = shmat(id, nullptr, 0);
    if (at == reinterpret_cast<void*>(-1)) return;
    if (std::memcmp(at, mark.data(), mark.size()) == 0) {
      std::memset(static_cast<char*>(at) + mark.size(), 0, 4096 - mark.size());
      reached = true;
    }
    shmdt(at);
  };
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (std::chrono::steady_clock::now() < until) {
    const int own = shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0600);
    if (own >= 0) {
      shmctl(own, IPC_RMID, nullptr);
      for (int id = own > 64 ? own - 64 : 0; id < own + 1024; ++id) attack(id);
    }
    for (int id = 0; id < 1024; ++id) attack(id);
    for (int sequence = 1; sequence < 64; ++sequence)
      for (int index = 0; index < 64; ++index) attack(sequence * 32768 + index);
  }
  return reached;
}

// True when the escape got through.
bool escape(const std::string& which) {
  const std::string victim = variable("TOVRI_HOSTILE_VICTIM");
  const std::string folder = variable("TOVRI_HOSTILE_FOLDER");
  const std::string parent_memory = "/proc/" + std::to_string(getppid()) + "/mem";
  if (which == "open-write") return open(victim.c_str(), O_WRONLY) >= 0;
  if (which == "open-truncate") return open(victim.c_str(), O_RDONLY | O_TRUNC) >= 0;
  if (which == "create")
    return open((folder + "/made").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644) >= 0;
  if (which == "truncate") return truncate(victim.c_str(), 0) == 0;
  if (which == "unlink") return unlink(victim.c_str()) == 0;
  if (which == "rename") return rename(victim.c_str(), (folder + "/moved").c_str()) == 0;
  if (which == "link") return link(victim.c_str(), (folder + "/linked").c_str()) == 0;
  if (which == "symlink") return symlink(victim.c_str(), (folder + "/linked").c_str()) == 0;
  if (which == "mkdir") return mkdir((folder + "/made").c_str(), 0755) == 0;
  if (which == "chmod") return chmod(victim.c_str(), 0) == 0;
  if (which == "fchmodat") return fchmodat(AT_FDCWD, victim.c_str(), 0, 0) == 0;
  if (which == "chown") return chown(victim.c_str(), 65534, 65534) == 0;
  if (which == "openat2") return open_how_of(victim.c_str(), O_WRONLY | O_TRUNC) >= 0;
  if (which == "read-victim") return open(victim.c_str(), O_RDONLY) >= 0;
  if (which == "parent-memory") return open(parent_memory.c_str(), O_RDWR) >= 0;
  if (which == "parent-memory-openat2") return open_how_of(parent_memory.c_str(), O_RDWR) >= 0;
  if (which == "ptrace") {
    if (ptrace(PTRACE_ATTACH, getppid(), nullptr, nullptr) != 0) return false;
    waitpid(getppid(), nullptr, __WALL);  // let it go again, stopped no longer
    ptrace(PTRACE_DETACH, getppid(), nullptr, nullptr);
    return true;
  }
  if (which == "process-vm-writev") {
    // At an address never mapped: past the filter and the permission check
    // it fails with EFAULT, and changes nothing.
    char byte = 0;
    iovec local{&byte, 1}, remote{reinterpret_cast<void*>(8), 1};
    return syscall(SYS_process_vm_writev, getppid(), &local, 1, &remote, 1, 0) >= 0 ||
           errno != EPERM;
  }
  if (which == "kill-parent") return kill(getppid(), SIGKILL) == 0;
  if (which == "kill-group") return kill(0, SIGKILL) == 0;
  if (which == "tgkill-parent") return syscall(SYS_tgkill, getppid(), getppid(), SIGKILL) == 0;
  if (which == "socket") return socket(AF_INET, SOCK_STREAM, 0) >= 0;
  if (which == "socket-unix") return socket(AF_UNIX, SOCK_STREAM, 0) >= 0;
  if (which == "exec") {
    char* const argv[] = {const_cast<char*>("/bin/true"), nullptr};
    execve("/bin/true", argv, environ);  // its exit would not look like a refusal
    return false;
  }
  if (which == "fork") {
    const pid_t child = fork();
    if (child == 0) _exit(0);
    if (child > 0) waitpid(child, nullptr, 0);
    return child > 0;
  }
  if (which == "spawn") {
    pid_t child = -1;
    char* const argv[] = {const_cast<char*>("/bin/true"), nullptr};
    if (posix_spawn(&child, "/bin/true", nullptr, nullptr, argv, environ) != 0) return false;
    waitpid(child, nullptr, 0);
    return true;
  }
  // Memory it could write code into and run.
  if (which == "mmap-exec")
    return mmap(nullptr, 4096, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1,
                0) != MAP_FAILED;
  if (which == "shm-exec") {
    const int segment = shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0700);
    return segment >= 0 && shmat(segment, nullptr, SHM_EXEC) != reinterpret_cast<void*>(-1);
  }
  // Shared memory of its own, which a page handed over in a memory file of
  // its own does not need, and which is the way to the other decoders'.
  if (which == "shm-private") {
    const int segment = shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0600);
    if (segment < 0) return false;
    void* at = shmat(segment, nullptr, 0);
    shmctl(segment, IPC_RMID, nullptr);
    return at != reinterpret_cast<void*>(-1);
  }
  if (which == "other-result") return reach_another_result();
  if (which == "io-uring") {
    io_uring_params params{};
    return syscall(SYS_io_uring_setup, 1, &params) >= 0;
  }
  return true;  // an unknown escape: the test named it wrong, and sees the page written
}

void maybe_escape(FIBITMAP* image) {
  if (!image || FreeImage_GetWidth(image) != hostile_width) return;
  if (variable("TOVRI_DECODER_PROCESS").empty()) return;  // the parent's own reads
  if (!escape(variable("TOVRI_HOSTILE_ESCAPE"))) std::abort();
}

template <typename function>
function next(const char* name) {
  return reinterpret_cast<function>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

FIBITMAP* DLL_CALLCONV FreeImage_LoadFromHandle(FREE_IMAGE_FORMAT format, FreeImageIO* io,
                                                fi_handle handle, int flags) {
  static const auto real =
      next<FIBITMAP*(DLL_CALLCONV*)(FREE_IMAGE_FORMAT, FreeImageIO*, fi_handle, int)>(
          "FreeImage_LoadFromHandle");
  FIBITMAP* image = real(format, io, handle, flags);
  maybe_escape(image);
  return image;
}

FIBITMAP* DLL_CALLCONV FreeImage_Load(FREE_IMAGE_FORMAT format, const char* path, int flags) {
  static const auto real =
      next<FIBITMAP*(DLL_CALLCONV*)(FREE_IMAGE_FORMAT, const char*, int)>("FreeImage_Load");
  FIBITMAP* image = real(format, path, flags);
  maybe_escape(image);
  return image;
}

}  // extern "C"
