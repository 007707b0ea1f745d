// The decoder process's own promises, checked in a forked child so that this
// test process keeps its rights.
#include "decoder_process.h"
#include "fixtures.h"

#include <gtest/gtest.h>

#include <seccomp.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

// The filter keeps what decoding needs (reading a descriptor it was given,
// threads, its socket) and refuses the rest: opening any file, sockets,
// changing files, and, ending the process, starting another.
TEST(DecoderProcess, KeepsWhatDecodingNeedsAndRefusesTheRest) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' runtimes need what the filter refuses";
#endif
  const temporary_folder folder("tovri_decoder");
  const std::string readable = folder.path().string() + "/page";
  std::ofstream(readable) << "page";
  int ends[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, ends), 0);
  const pid_t child = fork();
  if (child == 0) {
    const int given = open(readable.c_str(), O_RDONLY);
    if (dup2(ends[1], 3) != 3) _exit(100);
    if (!give_up_what_decoding_does_not_need(3).empty()) _exit(101);
    char read_back[4] = {};
    int kept = pread(given, read_back, 4, 0) == 4 && std::memcmp(read_back, "page", 4) == 0;
    std::thread thread([&] { ++kept; });
    thread.join();
    int refused = 0;
    refused += open(readable.c_str(), O_RDONLY) < 0 && errno == EPERM;
    const std::string made = folder.path().string() + "/made";
    refused += open(made.c_str(), O_WRONLY | O_CREAT, 0644) < 0 && errno == EPERM;
    refused += socket(AF_INET, SOCK_STREAM, 0) < 0 && errno == EPERM;
    refused += unlink(readable.c_str()) != 0 && errno == EPERM;
    refused += chmod(readable.c_str(), 0) != 0 && errno == EPERM;
    const int counts[2] = {kept, refused};
    send(3, counts, sizeof counts, 0);
    fork();  // ends it
    _exit(102);
  }
  close(ends[1]);
  int counts[2] = {-1, -1};
  EXPECT_EQ(recv(ends[0], counts, sizeof counts, 0), static_cast<ssize_t>(sizeof counts));
  close(ends[0]);
  EXPECT_EQ(counts[0], 2);
  EXPECT_EQ(counts[1], 5);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status)) << (WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  EXPECT_EQ(WTERMSIG(status), SIGSYS);
}

// The filter keeps only the way this decoder's pages go over: with memory
// files, a memory file made, sized and sealed, and no System V segment at
// all (through one, any other decoder's segment is a guess away); with
// segments, a segment of its own and no memory file. A sanitized build's
// filter refuses less, but never a System V call where memory files serve.
TEST(DecoderProcess, FilterKeepsOnlyTheWayItsPagesGoOver) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  constexpr bool sanitized = true;
#else
  constexpr bool sanitized = false;
#endif
  for (const bool memory_files : {true, false}) {
    SCOPED_TRACE(memory_files ? "memory files" : "segments");
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, ends), 0);
    const pid_t child = fork();
    if (child == 0) {
      if (dup2(ends[1], 3) != 3) _exit(100);
      if (!give_up_what_decoding_does_not_need(3, memory_files).empty()) _exit(101);
      int made[2] = {0, 0};  // a segment, a sealed memory file
      const int segment = shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0600);
      made[0] = segment >= 0 ? 1 : errno == EPERM ? 0 : -errno;
      if (segment >= 0) shmctl(segment, IPC_RMID, nullptr);
      const int file = memfd_create("page", MFD_CLOEXEC | MFD_ALLOW_SEALING);
      const int seals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL;
      made[1] = file >= 0 && ftruncate(file, 4096) == 0 && fcntl(file, F_ADD_SEALS, seals) == 0;
      send(3, made, sizeof made, 0);
      _exit(0);
    }
    close(ends[1]);
    int made[2] = {-1, -1};
    EXPECT_EQ(recv(ends[0], made, sizeof made, 0), static_cast<ssize_t>(sizeof made));
    close(ends[0]);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(made[0], memory_files ? 0 : 1);  // 0: refused with EPERM
    if (memory_files || !sanitized) {
      EXPECT_EQ(made[1], memory_files ? 1 : 0);
    }
  }
}

// The child keeps a page's segment for the next page when it is large enough.
// Mapped where room for only the smaller page was made, a larger segment
// would lie over whatever this process had mapped after that room.
TEST(DecoderProcess, SmallerPageAfterALargeOneMapsOnlyItsOwnRoom) {
  const temporary_folder folder("tovri_decoder");
  const std::string large = folder.path().string() + "/large.png",
                    small = folder.path().string() + "/small.png";
  image big = test_page(3000, 2000, 1), little = test_page(64, 48, 2);
  ASSERT_TRUE(FreeImage_Save(FIF_PNG, big.get(), large.c_str(), 0));
  ASSERT_TRUE(FreeImage_Save(FIF_PNG, little.get(), small.c_str(), 0));
  ASSERT_TRUE(load_page_isolated(large.c_str(), -1, 0).image);  // its segment stays with the child
  constexpr std::size_t guard_size = 32 << 20;
  for (int round = 0; round < 8; ++round) {
    // The newest mapping: the room for the next page is made just below it.
    auto* guard = static_cast<unsigned char*>(
        mmap(nullptr, guard_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(guard, MAP_FAILED);
    std::memset(guard, 0x5A, guard_size);
    loaded_page page = load_page_isolated(small.c_str(), -1, 0);
    ASSERT_TRUE(page.image) << page.detail;
    EXPECT_EQ(gray_values(page.image.get()), gray_values(little.get()));
    std::size_t overwritten = 0;
    for (std::size_t i = 0; i < guard_size; ++i) overwritten += guard[i] != 0x5A;
    EXPECT_EQ(overwritten, 0u) << "round " << round;
    page.image.reset();
    munmap(guard, guard_size);
  }
}

// Where the pixels of a page held here lie, by this process's own maps.
std::string mapping_of(const void* address) {
  std::ifstream maps("/proc/self/maps");
  const auto at = reinterpret_cast<std::uintptr_t>(address);
  for (std::string line; std::getline(maps, line);) {
    unsigned long from = 0, to = 0;
    if (std::sscanf(line.c_str(), "%lx-%lx", &from, &to) == 2 && from <= at && at < to)
      return line;
  }
  return "";
}

// This process and its children refused process_vm_readv (EPERM), as some
// containers' filters refuse it: a decoder's parent then cannot read its
// memory. False when no filter could be put in place.
bool refuse_reading_other_processes() {
  scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ALLOW);
  const bool refused =
      filter &&
      seccomp_rule_add(filter, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(process_vm_readv), 0) == 0 &&
      seccomp_load(filter) == 0;
  if (filter) seccomp_release(filter);
  return refused;
}

// A page is copied out of the decoder's own memory into this process's,
// under a soft file-size limit too; where this process may not read its
// decoder's memory (a filter refuses process_vm_readv), it comes in a sealed
// memory file of the decoder's own, whose size obeys the limit, which the
// decoder raises; under a hard one it cannot raise, in a System V segment.
// Every way the pixels arrive whole.
TEST(DecoderProcess, CopiesAPageOutOfTheDecoderOrHandsItOverInAMemoryFileOrSegment) {
  const temporary_folder folder("tovri_decoder");
  const std::string path = folder.path().string() + "/page.png";
  image page = test_page(3000, 2000, 3);
  ASSERT_TRUE(FreeImage_Save(FIF_PNG, page.get(), path.c_str(), 0));
  const std::vector<std::uint8_t> expected = gray_values(page.get());
  struct limit_case {
    const char* what;
    rlim_t soft, hard;
    bool reading_refused;  // process_vm_readv fails here with EPERM
    const char* mapped_as;  // in /proc/self/maps; "" for memory of this process's own
  };
  rlimit now{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &now), 0);
  if (now.rlim_max != RLIM_INFINITY) GTEST_SKIP() << "runs under a hard file-size limit already";
  for (const limit_case& c :
       {limit_case{"no limit", RLIM_INFINITY, RLIM_INFINITY, false, ""},
        limit_case{"soft limit", 4096, RLIM_INFINITY, false, ""},
        limit_case{"no reading", RLIM_INFINITY, RLIM_INFINITY, true, "/memfd:"},
        limit_case{"no reading, soft limit", 4096, RLIM_INFINITY, true, "/memfd:"},
        limit_case{"hard limit", 4096, 4096, false, "/SYSV"}}) {
    SCOPED_TRACE(c.what);
    // In a child of its own: a hard limit is not raised again, a filter is
    // not taken off, and its decoder is started under them.
    const pid_t child = fork();
    if (child == 0) {
      const rlimit limit{c.soft, c.hard};
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(10);
      if (c.reading_refused && !refuse_reading_other_processes()) _exit(14);
      const loaded_page loaded = load_page_isolated(path.c_str(), -1, 0);
      if (!loaded.image) _exit(11);
      if (gray_values(loaded.image.get()) != expected) _exit(12);
      const std::string mapping = mapping_of(FreeImage_GetBits(loaded.image.get()));
      const bool where = *c.mapped_as ? mapping.find(c.mapped_as) != std::string::npos
                                      : mapping.find("/memfd:") == std::string::npos &&
                                            mapping.find("/SYSV") == std::string::npos;
      if (mapping.empty() || !where) _exit(13);
      _exit(0);
    }
    ASSERT_GT(child, 0);
    int status = -1;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    // 11: no page; 12: other pixels; 13: not where it should lie; 14: no filter.
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}

// A page made grey in the decoder is written straight into the memory it
// goes over in: the same bytes as made here, the ends of the lines too,
// copied out of the decoder, in a memory file and in a segment used again,
// with the last page held or not.
TEST(DecoderProcess, PagesMadeGreyWhereTheyGoOverAreThoseMadeHere) {
  const temporary_folder folder("tovri_decoder");
  std::vector<std::string> paths;
  std::mt19937 random(11);
  for (const unsigned width : {37u, 40u, 203u}) {
    for (const unsigned bpp : {24u, 8u}) {
      FIBITMAP* page = FreeImage_Allocate(static_cast<int>(width), 23, static_cast<int>(bpp));
      ASSERT_NE(page, nullptr);
      if (bpp == 8)  // a palette of colours, not greys
        for (unsigned i = 0; i < 256; ++i)
          FreeImage_GetPalette(page)[i] = RGBQUAD{static_cast<BYTE>(random()),
                                                  static_cast<BYTE>(random()),
                                                  static_cast<BYTE>(random()), 0};
      for (unsigned s = 0; s < 23; ++s)
        for (unsigned i = 0; i < width * bpp / 8; ++i)
          FreeImage_GetScanLine(page, static_cast<int>(s))[i] = static_cast<BYTE>(random());
      paths.push_back(folder.path().string() + "/" + std::to_string(width) + "_" +
                      std::to_string(bpp) + ".png");
      ASSERT_TRUE(FreeImage_Save(FIF_PNG, page, paths.back().c_str(), 0));
      FreeImage_Unload(page);
    }
  }
  const auto bytes_of = [](FIBITMAP* image) {
    std::string all(reinterpret_cast<const char*>(FreeImage_GetBits(image)),
                    std::size_t{FreeImage_GetPitch(image)} * FreeImage_GetHeight(image));
    all.append(reinterpret_cast<const char*>(FreeImage_GetPalette(image)), 256 * sizeof(RGBQUAD));
    return std::to_string(FreeImage_GetWidth(image)) + " " + all;
  };
  rlimit now{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &now), 0);
  if (now.rlim_max != RLIM_INFINITY) GTEST_SKIP() << "runs under a hard file-size limit already";
  struct way {
    const char* what;
    rlim_t hard;
    bool reading_refused;  // process_vm_readv fails here with EPERM
  };
  for (const way& w : {way{"copies", RLIM_INFINITY, false}, way{"memory files", RLIM_INFINITY, true},
                       way{"segments", 4096, false}}) {
    SCOPED_TRACE(w.what);
    const pid_t child = fork();
    if (child == 0) {
      const rlimit limit{4096, w.hard};
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(10);
      if (w.reading_refused && !refuse_reading_other_processes()) _exit(14);
      loaded_page held;
      for (int round = 0; round < 2; ++round)
        for (std::size_t i = 0; i < paths.size(); ++i) {
          const loaded_page here = load_page(paths[i].c_str(), -1, 0, {}, true);
          loaded_page there = load_page_isolated(paths[i].c_str(), -1, 0, 0, {}, true);
          if (!here.image || !there.image) _exit(11);
          if (bytes_of(here.image.get()) != bytes_of(there.image.get())) _exit(12);
          if (there.conversion != here.conversion) _exit(13);
          if ((i + round) % 2) held = std::move(there);  // its memory cannot serve the next
        }
      _exit(0);
    }
    ASSERT_GT(child, 0);
    int status = -1;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    // 11: no page; 12: other bytes; 13: another conversion told; 14: no filter.
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}

// The memory a page is asked for is its real need: once by a true header,
// and for a GIF, whose logical screen says nothing of its frame, once by the
// decoded frame (at least its pixels and the surface, a byte each).
TEST(DecoderProcess, AsksForThePagesNeedAsDecoded) {
  const temporary_folder folder("tovri_decoder");
  const std::string png = folder.path().string() + "/page.png",
                    gif = folder.path().string() + "/lie.gif";
  image page = test_page(300, 200, 1);
  ASSERT_TRUE(FreeImage_Save(FIF_PNG, page.get(), png.c_str(), 0));
  std::ofstream(gif, std::ios::binary) << gif_frame_beyond_screen(19, 13, 3000, 2000, 8);
  for (const bool to_grey : {false, true}) {
    std::vector<std::uint64_t> asked;
    const admit_hook record = [&](std::uint64_t need, std::uint64_t&) {
      asked.push_back(need);
      return true;
    };
    loaded_page loaded = load_page_isolated(png.c_str(), -1, 0, 0, record, to_grey);
    ASSERT_TRUE(loaded.image) << loaded.detail;
    ASSERT_EQ(asked.size(), 1u) << to_grey;
    EXPECT_GE(asked[0], std::uint64_t{300} * 200 * 2);

    asked.clear();
    loaded = load_page_isolated(gif.c_str(), -1, 0, 0, record, to_grey);
    ASSERT_TRUE(loaded.image) << loaded.detail;
    EXPECT_EQ(FreeImage_GetWidth(loaded.image.get()), 3000u);
    ASSERT_EQ(asked.size(), 1u) << to_grey;
    EXPECT_GE(asked[0], std::uint64_t{3000} * 2000 * 2);

    // Refused by its real need, it fails as any page too large does.
    const admit_hook refuse = [](std::uint64_t, std::uint64_t& available) {
      available = std::uint64_t{5} << 20;
      return false;
    };
    loaded = load_page_isolated(gif.c_str(), -1, 0, 0, refuse, to_grey);
    EXPECT_EQ(loaded.problem, load_problem::too_large);
    EXPECT_FALSE(loaded.image);
    EXPECT_EQ(loaded.detail.rfind("3000 x 2000 pixels need about ", 0), 0u) << loaded.detail;
    EXPECT_NE(loaded.detail.find(" MiB, 5 MiB are available"), std::string::npos) << loaded.detail;
  }
}

// The decoder reads every file through its descriptor, small reads from a
// read-ahead: any mix of reads and seeks gives the bytes, counts and
// positions that plain reads of the file give, with a header laid over it.
TEST(DescriptorReader, ReadsAsTheFileReadsWhateverTheMixOfReadsAndSeeks) {
  const temporary_folder folder("tovri_decoder");
  random_source random{42};
  for (int file = 0; file < 40; ++file) {
    const std::size_t length = static_cast<std::size_t>(random.uniform(0, 300000));
    std::string bytes(length, '\0');
    for (char& c : bytes) c = static_cast<char>(random.uniform(0, 255));
    const std::string path = folder.path().string() + "/file";
    std::ofstream(path, std::ios::binary) << bytes;
    const int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    descriptor_reader reader = read_through(fd);
    ASSERT_EQ(reader.size, length);
    // Half the files read with a header of their own, as a page's directory view does.
    if (file % 2) {
      reader.header_size = static_cast<std::size_t>(random.uniform(1, 16));
      for (std::size_t i = 0; i < reader.header_size; ++i) {
        reader.header[i] = static_cast<unsigned char>(random.uniform(0, 255));
        if (i < bytes.size()) bytes[i] = static_cast<char>(reader.header[i]);
      }
    }
    FreeImageIO io = descriptor_io();
    std::uint64_t position = 0;  // the plain reader's
    for (int step = 0; step < 400; ++step) {
      const int what = random.uniform(0, 9);
      if (what < 6) {
        // Mostly small items, as decoders read; now and then one past the read-ahead.
        const unsigned size = static_cast<unsigned>(what == 5 ? random.uniform(1, 4) : 1);
        const unsigned count = static_cast<unsigned>(
            random.uniform(0, 3) == 0 ? random.uniform(0, 200000) : random.uniform(0, 40));
        std::vector<char> got(std::size_t{size} * count + 1, '\x5A');
        const unsigned items = io.read_proc(got.data(), size, count, &reader);
        const std::uint64_t left = position < length ? length - position : 0;
        const std::uint64_t read = std::min<std::uint64_t>(left, std::uint64_t{size} * count);
        ASSERT_EQ(items, read / size) << file << " " << step;
        ASSERT_EQ(std::string(got.data(), read),
                  bytes.substr(position < length ? position : 0, read))
            << file << " " << step;
        position += read;
      } else {
        const int origin = what == 6 ? SEEK_SET : what == 7 ? SEEK_CUR : SEEK_END;
        const long offset = random.uniform(-1000, static_cast<int>(length) + 1000);
        const std::int64_t base = origin == SEEK_SET   ? 0
                                  : origin == SEEK_CUR ? static_cast<std::int64_t>(position)
                                                       : static_cast<std::int64_t>(length);
        const int sought = io.seek_proc(&reader, offset, origin);
        ASSERT_EQ(sought, base + offset < 0 ? -1 : 0);
        if (sought == 0) position = static_cast<std::uint64_t>(base + offset);
      }
      ASSERT_EQ(static_cast<std::uint64_t>(io.tell_proc(&reader)), position);
    }
    close(fd);
  }
}

// The decoder children of this process, by their status files.
std::vector<std::string> decoder_statuses() {
  std::vector<std::string> statuses;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream in(entry.path() / "status");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (text.find("\nPPid:\t" + std::to_string(getpid()) + "\n") != std::string::npos)
      statuses.push_back(text);
  }
  return statuses;
}

std::string status_field(const std::string& status, const std::string& name) {
  const std::size_t at = status.find("\n" + name + ":\t");
  if (at == std::string::npos) return "";
  const std::size_t begin = at + name.size() + 3;
  return status.substr(begin, status.find('\n', begin) - begin);
}

// A decoder holds no capability, not even one it could get back, and runs
// under its filter; while decoders run, this process cannot be traced or its
// memory read from outside, root's decoders included.
TEST(DecoderProcess, DropsEveryCapabilityAndLeavesItsParentUndumpable) {
  const temporary_folder folder("tovri_decoder");
  const std::string png = folder.path().string() + "/page.png";
  image page = test_page(30, 20, 1);
  ASSERT_TRUE(FreeImage_Save(FIF_PNG, page.get(), png.c_str(), 0));
  ASSERT_TRUE(load_page_isolated(png.c_str(), -1, 0).image);
  EXPECT_EQ(prctl(PR_GET_DUMPABLE), 0);
  const std::vector<std::string> statuses = decoder_statuses();
  ASSERT_EQ(statuses.size(), 1u);
  for (const char* set : {"CapInh", "CapPrm", "CapEff", "CapBnd", "CapAmb"})
    EXPECT_EQ(status_field(statuses[0], set), "0000000000000000") << set;
  EXPECT_EQ(status_field(statuses[0], "NoNewPrivs"), "1");
  EXPECT_EQ(status_field(statuses[0], "Seccomp"), "2");
}

// Its own main, which serves as the decoder process of the pages it loads.
int main(int argc, char** argv) {
  if (const int status = serve_as_decoder_if_asked(argc, argv); status >= 0) return status;
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
