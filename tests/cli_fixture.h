// Runs the real tovri_thres in a temporary directory and captures what it
// prints, its exit status and the files it leaves.
#pragma once

#include "fixtures.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <tiffio.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace cli {

namespace fs = std::filesystem;

// The tests read TIFFs themselves; keep libtiff's probing noise out of the log.
inline const bool quiet_libtiff = [] {
  TIFFSetWarningHandler(nullptr);
  TIFFSetErrorHandler(nullptr);
  return true;
}();

inline const std::string usage =
    "Usage : tovri_thres <input_file> <region_size (int)> <sensitivity (double)> "
    "<lower_bound (int)> <upper_bound (int)> <q (double)> <p1 (double)> <p2 (double)>\n";
inline const std::vector<std::string> typical = {"31", "-0.2", "0", "255", "1.0", "0.5", "0.8"};
inline const std::set<std::string> outputs = {"niblack_treshold.tif", "tovri_background.tif",
                                              "filtered.tif"};

struct run_result {
  int status = -1;
  std::string out, err;
};

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

inline std::string noise(std::size_t count, std::uint64_t seed) {
  random_source random{seed};
  std::string bytes(count, '\0');
  for (char& c : bytes) c = static_cast<char>(random.uniform(0, 255));
  return bytes;
}

inline void put16(std::string& out, unsigned v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>(v >> 8);
}
inline void put32(std::string& out, std::uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}

inline void put32_big(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xFF);
}

// A PNG chunk: its length, type, data and CRC.
inline std::string png_chunk(const std::string& type, const std::string& data) {
  std::string out;
  put32_big(out, static_cast<std::uint32_t>(data.size()));
  const std::string body = type + data;
  out += body;
  put32_big(out, static_cast<std::uint32_t>(
                     crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size())));
  return out;
}

// One page of tiff_directory_first: an 8-bit grey page of width x height whose
// one strip holds `pixels` (which may be shorter than the page claims).
struct tiff_page {
  std::uint32_t width, height;
  std::string pixels;
};

// An uncompressed 8-bit TIFF with each directory before its pixels (FreeImage
// writes the directory last, so cutting its files never reaches pixel data
// with the directory intact); one directory per page, chained.
inline std::string tiff_directory_first(const std::vector<tiff_page>& pages) {
  struct entry {
    unsigned tag, type;
    std::uint32_t value;
  };
  constexpr std::uint32_t count = 9, directory_size = 2 + count * 12 + 4;
  std::string out = "II*";
  out += '\0';
  put32(out, 8);
  for (std::size_t i = 0; i < pages.size(); ++i) {
    const tiff_page& page = pages[i];
    const auto data_at = static_cast<std::uint32_t>(out.size() + directory_size);
    const entry entries[count] = {
        {256, 4, page.width}, {257, 4, page.height}, {258, 3, 8},
        {259, 3, 1},          {262, 3, 1},           {273, 4, data_at},
        {277, 3, 1},          {278, 4, page.height}, {279, 4, page.width * page.height}};
    put16(out, count);
    for (const entry& e : entries) {
      put16(out, e.tag);
      put16(out, e.type);
      put32(out, 1);
      if (e.type == 3) {
        put16(out, e.value);
        put16(out, 0);
      } else {
        put32(out, e.value);
      }
    }
    const bool last = i + 1 == pages.size();
    put32(out, last ? 0 : static_cast<std::uint32_t>(data_at + page.pixels.size()));
    out += page.pixels;
  }
  return out;
}

struct limit {
  int resource = -1;
  rlim_t bytes = 0;
};

// Runs `program` with `args` in `directory`, its standard output and error
// captured through the files `out` and `err`, optionally under a resource limit.
inline run_result run_process(const std::string& program, const std::vector<std::string>& args,
                              const fs::path& directory, const fs::path& out, const fs::path& err,
                              limit cap = {}) {
  std::vector<std::string> all = {program};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    // As from a shell, the tool starts with descriptors 0 to 2 only.
    const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (o < 0 || e < 0 || chdir(directory.c_str()) != 0) _exit(127);
    dup2(o, 1);
    dup2(e, 2);
    // As from a plain shell: SIGXFSZ keeps its default action, which kills
    // a process past the file-size limit unless the tool ignores it itself.
    signal(SIGXFSZ, SIG_DFL);
    if (cap.resource >= 0) {
      const rlimit value{cap.bytes, cap.bytes};
      setrlimit(cap.resource, &value);
    }
    execv(argv[0], argv.data());
    _exit(127);
  }
  run_result result;
  int status = 0;
  waitpid(child, &status, 0);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.out = read_file(out);
  result.err = read_file(err);
  return result;
}

class Cli : public testing::Test {
 protected:
  const temporary_folder folder_{"tovri_cli"};
  void SetUp() override {
    root_ = folder_.path();
    dir_ = root_ / "work";
    fs::create_directory(dir_);
  }

  // Runs the tool in dir_ with the given arguments, optionally under a
  // resource limit (RLIMIT_FSIZE writes past it fail with EFBIG).
  run_result run(const std::vector<std::string>& args, limit cap = {}) {
    return run_program(TOVRI_THRES_PATH, args, cap);
  }

  run_result run_program(const std::string& program, const std::vector<std::string>& args,
                         limit cap = {}) {
    return run_process(program, args, dir_, root_ / "stdout", root_ / "stderr", cap);
  }

  run_result run_on(const std::string& input, std::vector<std::string> numbers = typical) {
    numbers.insert(numbers.begin(), input);
    return run(numbers);
  }

  std::set<std::string> files() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_))
      names.insert(entry.path().filename().string());
    return names;
  }

  void save(FIBITMAP* bitmap, FREE_IMAGE_FORMAT format, const std::string& name) {
    ASSERT_TRUE(FreeImage_Save(format, bitmap, (dir_ / name).c_str(), 0)) << name;
  }

  fs::path root_, dir_;
};

inline std::size_t line_count(const std::string& text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

}  // namespace cli
