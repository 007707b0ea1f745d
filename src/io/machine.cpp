#include "machine.h"

#include "binarize.h"

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <vector>

namespace {

std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(text);
  while (std::getline(in, part, separator)) parts.push_back(part);
  return parts;
}

bool contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// mountinfo writes space, tab, newline and backslash in paths as \ooo.
std::string unescape(const std::string& text) {
  std::string plain;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const std::string digits = text[i] == '\\' ? text.substr(i + 1, 3) : "";
    if (digits.size() == 3 && digits.find_first_not_of("01234567") == std::string::npos) {
      plain += static_cast<char>(std::stoi(digits, nullptr, 8));
      i += 3;
      continue;
    }
    plain += text[i];
  }
  return plain;
}

// The first word of a file, empty when it cannot be read.
std::string first_word(const std::string& path) {
  std::ifstream in(path);
  std::string word;
  in >> word;
  return word;
}

// A limit as a cgroup file writes it: a number, "max" (v2) or a number so
// large that it means none (v1 writes 2^63 less a page). Empty for no limit.
std::optional<std::uint64_t> read_limit(const std::string& path) {
  const std::string word = first_word(path);
  if (word.empty() || word == "max" || word[0] == '-') return std::nullopt;
  errno = 0;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(word.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || value >= (1ULL << 62)) return std::nullopt;
  return value;
}

std::uint64_t stat_value(const std::string& path, const std::string& key) {
  std::ifstream in(path);
  std::string name;
  unsigned long long value = 0;
  while (in >> name >> value)
    if (name == key) return value;
  return 0;
}

// This process's folder of one controller's hierarchy and the folders
// above it, up to the hierarchy's root; empty when there is none.
struct cgroup_path {
  std::vector<std::string> folders;  // the cgroup's own first
  bool v2 = false;
};

cgroup_path find_cgroup(const machine_roots& roots, const std::string& controller) {
  // "ID:controllers:/path"; v2 is "0::/path".
  std::string v1_path, v2_path;
  bool has_v1 = false, has_v2 = false;
  {
    std::ifstream in(roots.proc + "/self/cgroup");
    for (std::string line; std::getline(in, line);) {
      const std::size_t first = line.find(':'), second = line.find(':', first + 1);
      if (first == std::string::npos || second == std::string::npos) continue;
      const std::string controllers = line.substr(first + 1, second - first - 1);
      const std::string path = line.substr(second + 1);
      if (controllers.empty() && line.compare(0, first, "0") == 0) {
        v2_path = path;
        has_v2 = true;
      } else if (contains(split(controllers, ','), controller)) {
        v1_path = path;
        has_v1 = true;
      }
    }
  }
  // "ID parent major:minor root mount-point options [optional...] - type source super-options"
  std::string v1_mount, v1_root, v2_mount, v2_root;
  {
    std::ifstream in(roots.proc + "/self/mountinfo");
    for (std::string line; std::getline(in, line);) {
      const std::vector<std::string> fields = split(line, ' ');
      const auto dash = std::find(fields.begin(), fields.end(), "-");
      if (fields.size() < 5 || dash == fields.end() || fields.end() - dash < 4) continue;
      const std::string& type = dash[1];
      if (type == "cgroup" && contains(split(dash[3], ','), controller)) {
        v1_root = unescape(fields[3]);
        v1_mount = unescape(fields[4]);
      } else if (type == "cgroup2") {
        v2_root = unescape(fields[3]);
        v2_mount = unescape(fields[4]);
      }
    }
  }
  cgroup_path found;
  std::string mount, root, path;
  if (has_v1 && !v1_mount.empty()) {
    mount = v1_mount, root = v1_root, path = v1_path;
  } else if (has_v2 && !v2_mount.empty()) {
    mount = v2_mount, root = v2_root, path = v2_path;
    found.v2 = true;
  } else {
    return found;
  }
  // The path is from the hierarchy's root; a mount of part of it (a
  // container's) starts at `root`.
  if (root != "/" && path.compare(0, root.size(), root) == 0 &&
      (path.size() == root.size() || path[root.size()] == '/'))
    path = path.substr(root.size());
  else if (root != "/")
    path.clear();
  std::vector<std::string> parts;
  for (const std::string& part : split(path, '/'))
    if (!part.empty() && part != "." && part != "..") parts.push_back(part);
  for (std::size_t depth = parts.size() + 1; depth-- > 0;) {
    std::string folder = roots.root + mount;
    for (std::size_t i = 0; i < depth; ++i) folder += "/" + parts[i];
    found.folders.push_back(folder);
  }
  return found;
}

}  // namespace

std::string cgroup_folder(const std::string& controller, bool& v2, const machine_roots& roots) {
  const cgroup_path found = find_cgroup(roots, controller);
  v2 = found.v2;
  return found.folders.empty() ? std::string() : found.folders.front();
}

cgroup_limits read_cgroup_limits(const machine_roots& roots) {
  cgroup_limits limits;
  const cgroup_path memory = find_cgroup(roots, "memory");
  for (const std::string& folder : memory.folders) {
    const std::optional<std::uint64_t> limit =
        read_limit(folder + (memory.v2 ? "/memory.max" : "/memory.limit_in_bytes"));
    if (!limit) continue;
    const std::string usage =
        first_word(folder + (memory.v2 ? "/memory.current" : "/memory.usage_in_bytes"));
    std::uint64_t used = usage.empty() ? 0 : std::strtoull(usage.c_str(), nullptr, 10);
    // Page cache the kernel drops before it fails an allocation: without
    // this, a cgroup that has read a few files looks full.
    const std::uint64_t cache =
        stat_value(folder + "/memory.stat", memory.v2 ? "inactive_file" : "total_inactive_file");
    used -= std::min(used, cache);
    limits.memory_limit = std::min(limits.memory_limit, *limit);
    limits.memory_left = std::min(limits.memory_left, *limit - std::min(*limit, used));
  }
  const cgroup_path cpu = find_cgroup(roots, "cpu");
  for (const std::string& folder : cpu.folders) {
    std::optional<std::uint64_t> quota, period;
    if (cpu.v2) {
      std::ifstream in(folder + "/cpu.max");
      std::string quota_word, period_word;
      if (!(in >> quota_word >> period_word) || quota_word == "max") continue;
      quota = std::strtoull(quota_word.c_str(), nullptr, 10);
      period = std::strtoull(period_word.c_str(), nullptr, 10);
    } else {
      quota = read_limit(folder + "/cpu.cfs_quota_us");
      period = read_limit(folder + "/cpu.cfs_period_us");
    }
    if (!quota || !period || *quota == 0 || *period == 0) continue;
    const int cores =
        static_cast<int>(std::min<std::uint64_t>((*quota + *period - 1) / *period, 1 << 20));
    limits.cores = limits.cores == 0 ? cores : std::min(limits.cores, cores);
  }
  return limits;
}

std::uint64_t available_memory(const machine_roots& roots) {
  std::uint64_t available = no_memory_limit;
  if (std::FILE* info = std::fopen((roots.proc + "/meminfo").c_str(), "r")) {
    std::uint64_t total = 0;
    char key[64];
    unsigned long long kib;
    while (std::fscanf(info, "%63s %llu kB\n", key, &kib) == 2)
      if (std::strcmp(key, "MemAvailable:") == 0 || std::strcmp(key, "SwapFree:") == 0)
        total += std::uint64_t{kib} * 1024;
    std::fclose(info);
    if (total > 0) available = total;
  }
  available = std::min(available, read_cgroup_limits(roots).memory_left);
  // The address-space limit is this process's alone; what it has mapped
  // already counts against it.
  rlimit limit{};
  if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    unsigned long long pages = 0;
    if (std::FILE* statm = std::fopen((roots.proc + "/self/statm").c_str(), "r")) {
      if (std::fscanf(statm, "%llu", &pages) != 1) pages = 0;
      std::fclose(statm);
    }
    const std::uint64_t mapped = pages * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
    available = std::min<std::uint64_t>(
        available, limit.rlim_cur - std::min<std::uint64_t>(limit.rlim_cur, mapped));
  }
  // Zero means "cannot be told"; nothing left is still known.
  return available == no_memory_limit ? 0 : std::max<std::uint64_t>(available, 1);
}

namespace {

std::uint64_t read_whole_memory(const machine_roots& roots) {
  std::uint64_t whole = no_memory_limit;
  if (std::FILE* info = std::fopen((roots.proc + "/meminfo").c_str(), "r")) {
    std::uint64_t total = 0;
    char key[64];
    unsigned long long kib;
    while (std::fscanf(info, "%63s %llu kB\n", key, &kib) == 2)
      if (std::strcmp(key, "MemTotal:") == 0 || std::strcmp(key, "SwapTotal:") == 0)
        total += std::uint64_t{kib} * 1024;
    std::fclose(info);
    if (total > 0) whole = total;
  }
  whole = std::min(whole, read_cgroup_limits(roots).memory_limit);
  rlimit limit{};
  if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_max != RLIM_INFINITY)
    whole = std::min<std::uint64_t>(whole, limit.rlim_max);
  return whole == no_memory_limit ? 0 : whole;
}

}  // namespace

// This machine's is read once: it does not change while a run lasts, and a
// decoder, which reads it before its filter, may open no file after.
std::uint64_t whole_memory(const machine_roots& roots) {
  if (roots.proc != "/proc" || !roots.root.empty()) return read_whole_memory(roots);
  static const std::uint64_t whole = read_whole_memory(roots);
  return whole;
}

int usable_cores(const machine_roots& roots) {
  const int cores = read_cgroup_limits(roots).cores;
  return cores > 0 ? std::min(available_cores(), cores) : available_cores();
}

void fit_allocator_to_address_limit() {
  rlimit address{};
  if (getrlimit(RLIMIT_AS, &address) != 0 || address.rlim_cur == RLIM_INFINITY) return;
  mallopt(M_ARENA_MAX, 2);
}
