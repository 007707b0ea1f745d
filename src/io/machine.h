// What the machine gives this process: the memory it can still have and the
// cores it may use, by the kernel's limits (cgroup v1 and v2, the
// address-space limit) and not only by what the machine holds. A scheduler
// (Slurm, Kubernetes) sets such limits; MemAvailable does not show them.
#pragma once

#include <cstdint>
#include <string>

// Where the limits are read: the proc folder (its self/cgroup,
// self/mountinfo, self/statm and meminfo), and a folder that the mount points
// named in mountinfo lie under (empty: the real root). Tests point both at a
// made-up tree.
struct machine_roots {
  std::string proc = "/proc";
  std::string root;
};

constexpr std::uint64_t no_memory_limit = UINT64_MAX;

// The limits of this process's cgroups. A cgroup's parents can hold lower
// limits than its own; each figure is the least along the path.
struct cgroup_limits {
  std::uint64_t memory_limit = no_memory_limit;
  // The limit less what is used, page cache that the kernel reclaims
  // (inactive files) not counted as used; no_memory_limit without a limit.
  std::uint64_t memory_left = no_memory_limit;
  int cores = 0;  // the CPU quota in whole cores, rounded up; 0 for none
};

// Reads cgroup v2 memory.max, memory.current, memory.stat and cpu.max, or v1
// memory.limit_in_bytes, memory.usage_in_bytes, memory.stat and
// cpu.cfs_quota_us / cpu.cfs_period_us, from the cgroups that proc's
// self/cgroup names, found through its mountinfo. A file that is missing or
// unreadable sets no limit.
cgroup_limits read_cgroup_limits(const machine_roots& roots = {});

// The folder of this process's own cgroup of `controller` ("memory", "cpu"):
// of its v1 hierarchy when that controller has one, else of the v2 one
// (`v2` then set). Empty when there is none.
std::string cgroup_folder(const std::string& controller, bool& v2, const machine_roots& roots = {});

// Memory this process can still have: the least of available RAM and free
// swap, what its cgroups leave it, and its address-space limit (ulimit -v)
// less the address space it has. Zero when none of them can be told.
std::uint64_t available_memory(const machine_roots& roots = {});

// All the memory this process could ever have, whatever else runs: RAM and
// swap, its cgroups' limits and its hard address-space limit, the least of
// them. Zero when none of them can be told.
std::uint64_t whole_memory(const machine_roots& roots = {});

// Cores to spread work over: the CPU affinity (available_cores), and no more
// than the cgroups' CPU quota allows.
int usable_cores(const machine_roots& roots = {});

// Under an address-space limit (ulimit -v), keeps the C library's allocator
// to a few arenas: each thread that allocates may otherwise get an arena of
// its own, reserving 64 MiB of address space apiece, which the memory check
// cannot see and which a run with many threads then lacks for its pages.
// Called first thing in main, before any thread starts.
void fit_allocator_to_address_limit();
