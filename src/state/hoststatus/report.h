// The host status report: one sampling of the machine's CPU, memory, disk
// activity, free space and, on request, its busiest processes and build
// caches, with the verdict that says whether heavy work should run now.
//
// Every host feature reads or writes this record: Collect (collect.h)
// fills it, Evaluate (verdict.h) completes it, the worktree inbox
// (inbox.h) attaches a notice to it, and the watcher and the `host`
// commands store and print it. The sampler contract here is the seam
// between the collection and a platform's counters: Collect takes any
// Sampler, so tests inject readings and each platform brings its own.
//
// Units: "GB" is 2^30 bytes, "MB/s" 10^6 bytes per second, percentages run
// 0 to 100. Figures are rounded half away from zero to the decimals each
// field states; a metric that cannot be measured is absent (null) with a
// reason, never estimated.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "base/json/json.h"

namespace zv::hoststatus {

// The verdict words, least severe first by rank.
inline constexpr std::string_view kGo = "go";
inline constexpr std::string_view kThrottle = "throttle";
inline constexpr std::string_view kUnknown = "unknown";
inline constexpr std::string_view kClean = "clean";
inline constexpr std::string_view kHold = "hold";

// The rank of a verdict: hold 4, clean 3, unknown 2, throttle 1, go and any
// other text 0. A low volume ("clean") outranks pressure that only asks to
// slow down, and only "hold" outranks it.
int Severity(std::string_view verdict);

struct CPUInfo {
  double BusyPct = 0;  // median of the per-interval readings, 1 decimal
  int Cores = 0;       // logical processors available to this process
};

struct MemoryInfo {
  double UsedPct = 0;      // 1 decimal
  double AvailableGB = 0;  // 1 decimal
  double TotalGB = 0;      // 1 decimal
};

// The busiest physical disk over a sampling.
struct DiskInfo {
  std::string Device;
  std::optional<double> ActivePct;      // 1 decimal
  std::optional<double> LatencyMs;      // 1 decimal
  std::optional<double> WriteMBs;       // 2 decimals
  std::optional<double> ReadMBs;        // 2 decimals
  std::optional<double> ThroughputMBs;  // 2 decimals; left out of JSON when absent
  std::string Scope;                    // what the figures cover ("host")
};

// One watched volume.
struct SpaceInfo {
  std::string Path;  // the volume's mount path, not the watched path
  double FreeGB = 0;   // available to this user, 1 decimal
  double TotalGB = 0;  // 1 decimal
  bool Low = false;    // FreeGB strictly below the floor
};

// One process among the busiest by I/O.
struct ProcIO {
  int64_t PID = 0;
  std::string Name;
  double WriteMBs = 0;  // 2 decimals
  double ReadMBs = 0;   // 2 decimals
  std::string Cwd;       // omitted when empty
  std::string Worktree;  // omitted when empty
  std::string Runtime;   // a runtime id, "terminal" or "unknown"
};

// One build or package cache.
struct Cache {
  std::string Name;
  std::string Path;
  double GB = 0;  // 2 decimals
};

struct InboxProcess {
  int64_t PID = 0;
  std::string Name;
  double WriteMBs = 0;
  double ReadMBs = 0;
};

// One worktree's notice (inbox.h).
struct InboxEntry {
  std::string Worktree;
  std::string Verdict;
  std::string SampledAt;
  std::vector<InboxProcess> Processes;
  std::string IOScope;  // omitted when empty
  std::string Action;
  int Severity = 0;  // the inbox's own scale: hold 3, clean 2, throttle 1
};

struct Report {
  std::string Verdict;
  std::vector<std::string> Reasons;
  std::string SampledAt;  // RFC 3339, UTC, whole seconds
  std::string Source;     // "sampled" or "watcher"
  std::string OS;
  std::string SnapshotPath;  // omitted when empty
  std::optional<CPUInfo> CPU;
  std::optional<MemoryInfo> Memory;
  std::optional<DiskInfo> Disk;
  std::vector<SpaceInfo> Space;
  std::optional<std::vector<ProcIO>> TopIO;  // null when not asked for or unreadable
  std::string IOScope;                       // omitted when empty
  std::optional<InboxEntry> Inbox;           // omitted when absent
  std::vector<Cache> Caches;                 // omitted when empty
};

// The report as JSON, members in the record's order.
json::Value ReportJSON(const Report& r);
json::Value InboxEntryJSON(const InboxEntry& e);
// Reads a notice back; any member of the wrong type is an error.
Result<InboxEntry> InboxEntryFromJSON(const json::Value& v);

// One disk in one interval; each figure absent when the counters gave none.
struct DiskRate {
  std::optional<double> Active;
  std::optional<double> LatencyMs;
  std::optional<double> WriteMBs;
  std::optional<double> ReadMBs;
  std::optional<double> ThroughputMBs;
};

// What a sampler gives: the readings of every interval and the failures.
struct RawSample {
  std::vector<double> CPUBusy;
  std::optional<MemoryInfo> Memory;
  std::vector<std::map<std::string, DiskRate>> Disks;
  std::string DiskScope = "host";
  std::vector<std::string> Notes;
  std::map<std::string, std::string> Missing;

  // Records err under metric ("cpu", "memory", "disk") unless that metric
  // already failed: the first failure is the one reported.
  void Miss(std::string_view metric, const Error& err);
};

// A volume's identity and its mount path.
struct VolumeID {
  std::string Key;
  std::string MountPath;
};

struct SpaceBytes {
  uint64_t Free = 0;  // available to the calling user
  uint64_t Total = 0;
};

// The seam between Collect and a platform's counters. Sample takes count
// readings, each after waiting interval, and never fails as a whole: a
// metric that cannot be measured goes into Missing and the rest go on; when
// the context ends during a wait it gives back what it has at once.
class Sampler {
 public:
  virtual ~Sampler() = default;
  virtual RawSample Sample(const ctx::Context& ctx, int count,
                           std::chrono::nanoseconds interval) const = 0;
  // The volume primitives of the space report; the platform's by default.
  virtual Result<VolumeID> VolumeKey(const std::string& path) const;
  virtual Result<SpaceBytes> DiskSpace(const std::string& path) const;
  // The logical processors available to this process.
  virtual int Cores() const;
};

// This build's own sampler (stateless).
const Sampler& PlatformSampler();

// The memory record from byte counts; available is first held to total.
// Never called with a total of zero.
MemoryInfo NewMemory(uint64_t total, uint64_t available);

// x rounded half away from zero to digits decimals.
double Round(int digits, double x);

// The median of values (the mean of the middle two for an even count); no
// value for an empty list. The caller's list is left as it is.
std::optional<double> Median(const std::vector<double>& values);

// Waits d or until the context ends; the context's error in that case.
Error SleepCtx(const ctx::Context& ctx, std::chrono::nanoseconds d);

// The time as the report writes it: RFC 3339 in UTC, whole seconds, "Z".
std::string FormatSampledAt(std::chrono::system_clock::time_point t);

}  // namespace zv::hoststatus
