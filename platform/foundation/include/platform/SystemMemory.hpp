// How much memory this process may count on, and how much it holds.
//
// Physical memory is the machine's (sysconf) lowered to the memory limit of
// the process's control group: a container or a service slice reports the
// host's memory through sysconf but is killed at its own limit. The limit is
// the smallest "memory.max" (cgroup v2) or "memory.limit_in_bytes" (v1) from
// the process's group up to the root of the hierarchy as mounted; "max", an
// unreadable file or a group outside the mounted tree sets no limit.
//
// The footprint is the process's resident and swapped memory from
// /proc/self/smaps_rollup.
//
// Threads: any; every call reads the files again (a few small reads).
#pragma once

#include <cstdint>
#include <string>

namespace platform {

struct MemoryLimitSources {
    std::string procSelfCgroup = "/proc/self/cgroup";
    std::string cgroupRoot = "/sys/fs/cgroup";
};

// The machine's physical memory in bytes (0 when sysconf cannot tell).
std::uint64_t machinePhysicalMemoryBytes();
// The control group's memory limit in bytes; 0 when there is none.
std::uint64_t cgroupMemoryLimitBytes(const MemoryLimitSources& sources = {});
// machineBytes lowered to the control group's limit (the limit alone when
// machineBytes is 0).
std::uint64_t physicalMemoryBytes(std::uint64_t machineBytes, const MemoryLimitSources& sources = {});
// The machine's memory lowered to this process's control group limit.
std::uint64_t physicalMemoryBytes();

// Resident plus swapped bytes of the process; 0 when the file cannot be read.
std::uint64_t processFootprintBytes(const std::string& smapsRollup = "/proc/self/smaps_rollup");

}  // namespace platform
