#pragma once
// The memory of a running process as the kernel counts it (/proc/<pid>/status and smaps), for
// the benchmarks that watch a program they started: its resident memory now and at its peak,
// and where the resident memory lies, by mapping.

#include <map>
#include <string>

namespace xq::test {

// KiB; -1 when the process is gone or the kernel does not say.
struct ProcessMemory {
    long rss_kib = -1; // VmRSS: resident now
    long hwm_kib = -1; // VmHWM: the most it was ever resident
};
ProcessMemory process_memory(int pid);

// Resident KiB of each mapping of `pid`, summed by what it maps: a file's path (a library, a
// font, the executable), "[heap]", "[stack]", or "anonymous" for memory that maps no file.
std::map<std::string, long> resident_by_mapping(int pid);

} // namespace xq::test
