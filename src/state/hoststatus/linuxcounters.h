// The Linux host counters behind the platform sampler: CPU times from
// /proc/stat, memory from /proc/meminfo, whole-disk activity from
// /proc/diskstats, and the volume primitives (the st_dev of a path, its
// mount path from /proc/self/mountinfo, its free space from statvfs).
//
// The readers of the files are split from their parsers so that tests feed
// the parsers texts of their own, and SampleHost takes its readers as
// functions so that its loop (one wait per interval, stopping early when
// both CPU and disk have failed) is tested without the machine's counters.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "state/hoststatus/report.h"

namespace zv::hoststatus {

// The machine's CPU times in ticks: idle counts idle and iowait.
struct CPUTimes {
  uint64_t Idle = 0;
  uint64_t Total = 0;
};
// The first "cpu " line of /proc/stat.
Result<CPUTimes> ParseCPUTimes(std::string_view stat);
// The busy share between two readings, 0..100; no value when the total
// did not go up or the idle time went down.
std::optional<double> BusyPct(const CPUTimes& before, const CPUTimes& after);

// MemTotal and MemAvailable of /proc/meminfo.
Result<MemoryInfo> ParseMemInfo(std::string_view meminfo);

// The counters of one disk that the rates are made from.
struct DiskCounters {
  uint64_t Reads = 0, ReadSectors = 0, ReadTicks = 0;
  uint64_t Writes = 0, WriteSectors = 0, WriteTicks = 0;
  uint64_t IOTicks = 0;
};
// The whole disks of /proc/diskstats: names that whole_disk accepts, and
// never a loop, ram or zram device.
std::map<std::string, DiskCounters> ParseDiskStats(
    std::string_view diskstats, const std::function<bool(const std::string&)>& whole_disk);
// Each disk's rates over seconds: active % from the I/O ticks, latency as
// the ticks per transfer (absent when nothing moved), MB/s from sectors of
// 512 bytes. A disk missing from either reading, or whose counters went
// down, is left out.
std::map<std::string, DiskRate> DiskRates(const std::map<std::string, DiskCounters>& before,
                                          const std::map<std::string, DiskCounters>& after,
                                          double seconds);

// The mount points of /proc/self/mountinfo, octal escapes decoded.
std::vector<std::string> ParseMountPoints(std::string_view mountinfo);
// The longest mount point that holds path (compared by whole elements);
// "/" when none does.
std::string LongestMount(const std::vector<std::string>& points, const std::string& path);

// What SampleHost reads; each may fail on its own.
struct HostReaders {
  std::function<Result<MemoryInfo>()> Memory;
  std::function<Result<CPUTimes>()> CPU;
  std::function<Result<std::map<std::string, DiskCounters>>()> Disks;
  std::function<ctx::Clock::time_point()> Now;
};
HostReaders LinuxReaders();

// Memory once, then count intervals of CPU and disk readings, each after
// one wait; a metric's first failure is recorded and it is read no more.
RawSample SampleHost(const ctx::Context& ctx, int count, std::chrono::nanoseconds interval,
                     const HostReaders& readers);

}  // namespace zv::hoststatus
