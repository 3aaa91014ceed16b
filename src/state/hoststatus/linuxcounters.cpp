/*
 * Turns the kernel's text counters into the figures of a host sample. Each reader loads one /proc
 * file and hands its text to a parser; SampleHost keeps the previous CPU and disk readings and
 * turns each neighbouring pair into percentages and rates. These counters only mean something as
 * differences, so a first reading is taken before the first wait, and a counter that went down
 * yields no value instead of a wrapped unsigned number. The volume methods ask the system about
 * one path and share no state with the sampling.
 */
#include "state/hoststatus/linuxcounters.h"

#include <sched.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>

#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"

namespace zv::hoststatus {

namespace {

// Accepts s only when all of it is one decimal number: an empty field, a sign, trailing text as in
// "12kB" or a value beyond 64 bits fails.
bool ParseU64(std::string_view s, uint64_t* out) {
  auto r = std::from_chars(s.data(), s.data() + s.size(), *out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// The fields are views into line, so they must not outlive the text that was parsed.
std::vector<std::string_view> FieldsOf(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t') ++j;
    // Blanks at the end of the line leave j equal to i; without this test they would add an empty
    // field.
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

// Calls fn for each line without its newline, including a last line that has none. A return inside
// fn ends only that line, not the walk.
template <typename Fn>
void ForEachLine(std::string_view text, Fn&& fn) {
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    fn(text.substr(start, end - start));
    start = end + 1;
  }
}

// Loop devices, RAM disks and compressed swap in RAM move no bytes to a
// disk; their activity would only hide the real disks'.
bool VirtualDisk(std::string_view name) {
  return strutil::HasPrefix(name, "loop") || strutil::HasPrefix(name, "ram") ||
         strutil::HasPrefix(name, "zram");
}

// A whole disk has its own folder in /sys/block; a partition lives below
// its disk's. A name with "/" is written there with "!".
bool SysBlockHolds(const std::string& name) {
  std::string n = strutil::ReplaceAll(name, "/", "!");
  struct stat st {};
  return ::stat(("/sys/block/" + n).c_str(), &st) == 0;
}

double Held(double v) { return std::clamp(v, 0.0, 100.0); }

}  // namespace

Result<CPUTimes> ParseCPUTimes(std::string_view stat) {
  std::optional<CPUTimes> found;
  ForEachLine(stat, [&](std::string_view line) {
    // The blank after cpu keeps out the per-core lines such as cpu0. The found test is needed
    // because the walk goes on after a match.
    if (found || !strutil::HasPrefix(line, "cpu ")) return;
    std::vector<std::string_view> f = FieldsOf(line);
    // cpu user nice system idle iowait irq softirq steal [guest guest_nice]:
    // guest time is already counted in user, so the total stops at steal.
    if (f.size() < 5) return;
    uint64_t v[8] = {};
    // A line with fewer columns is accepted down to idle; the missing ones stay 0 in v and add
    // nothing.
    size_t n = std::min<size_t>(f.size() - 1, 8);
    for (size_t i = 0; i < n; ++i) {
      if (!ParseU64(f[i + 1], &v[i])) return;
    }
    CPUTimes t;
    // For "cpu 100 0 50 800 50 0 0 0" this gives Idle 850 and, after the loop, Total 1000.
    t.Idle = v[3] + v[4];
    for (size_t i = 0; i < n; ++i) t.Total += v[i];
    found = t;
  });
  if (!found) return Error::New("/proc/stat: no cpu line");
  return *found;
}

std::optional<double> BusyPct(const CPUTimes& before, const CPUTimes& after) {
  // Must come before the subtractions, which are unsigned and would wrap to huge values; it also
  // keeps the division below from a zero total.
  if (after.Total <= before.Total || after.Idle < before.Idle) return std::nullopt;
  const double idle = static_cast<double>(after.Idle - before.Idle);
  const double total = static_cast<double>(after.Total - before.Total);
  // From Idle 850, Total 1000 to Idle 900, Total 1200: 50 of 200 ticks were idle, so 75 % busy.
  // Held catches an idle time that grew more than the total.
  return Held((1 - idle / total) * 100);
}

Result<MemoryInfo> ParseMemInfo(std::string_view meminfo) {
  std::optional<uint64_t> total, available;
  ForEachLine(meminfo, [&](std::string_view line) {
    std::vector<std::string_view> f = FieldsOf(line);
    if (f.size() < 2) return;
    // The file counts in kB of 1024 bytes: a MemTotal of 16384 is stored as 16777216 bytes.
    uint64_t kb = 0;
    if (!ParseU64(f[1], &kb)) return;
    if (f[0] == "MemTotal:") total = kb * 1024;
    if (f[0] == "MemAvailable:") available = kb * 1024;
  });
  if (!total) return Error::New("/proc/meminfo: no MemTotal");
  if (*total == 0) return Error::New("/proc/meminfo reported zero physical memory");
  if (!available) return Error::New("/proc/meminfo: no MemAvailable");
  return NewMemory(*total, *available);
}

std::map<std::string, DiskCounters> ParseDiskStats(
    std::string_view diskstats, const std::function<bool(const std::string&)>& whole_disk) {
  std::map<std::string, DiskCounters> out;
  ForEachLine(diskstats, [&](std::string_view line) {
    // major minor name reads rmerged rsectors rticks writes wmerged
    // wsectors wticks inflight ioticks weighted ...
    std::vector<std::string_view> f = FieldsOf(line);
    // Three naming columns and the eleven counters read below; columns after these are ignored.
    if (f.size() < 14) return;
    std::string name(f[2]);
    if (VirtualDisk(name) || !whole_disk(name)) return;
    uint64_t v[11] = {};
    for (int i = 0; i < 11; ++i) {
      // A counter that does not parse drops this disk alone; the other lines are still read.
      if (!ParseU64(f[3 + i], &v[i])) return;
    }
    DiskCounters c;
    c.Reads = v[0];
    c.ReadSectors = v[2];
    c.ReadTicks = v[3];
    c.Writes = v[4];
    c.WriteSectors = v[6];
    c.WriteTicks = v[7];
    // v[8], the transfers in flight, is skipped: it rises and falls, so a difference of two
    // readings would say nothing.
    c.IOTicks = v[9];
    out[name] = c;
  });
  return out;
}

std::map<std::string, DiskRate> DiskRates(const std::map<std::string, DiskCounters>& before,
                                          const std::map<std::string, DiskCounters>& after,
                                          double seconds) {
  std::map<std::string, DiskRate> out;
  // Guards the divisions below when the clock did not advance between the readings.
  if (seconds <= 0) return out;
  for (const auto& [name, a] : after) {
    auto it = before.find(name);
    if (it == before.end()) continue;
    const DiskCounters& b = it->second;
    if (a.Reads < b.Reads || a.Writes < b.Writes || a.ReadSectors < b.ReadSectors ||
        a.WriteSectors < b.WriteSectors || a.ReadTicks < b.ReadTicks ||
        a.WriteTicks < b.WriteTicks || a.IOTicks < b.IOTicks) {
      continue;  // the device was reset or replaced between readings
    }
    DiskRate r;
    // Ticks are milliseconds: 500 of them over 2 s are 500 / 2000, so 25 % active. Held is needed
    // because counters and clock are not read at the same instant.
    r.Active = Held(static_cast<double>(a.IOTicks - b.IOTicks) / (seconds * 1000) * 100);
    const uint64_t transfers = (a.Reads - b.Reads) + (a.Writes - b.Writes);
    if (transfers > 0) {
      // 30 read ticks and 90 write ticks over 40 transfers give 3 ms.
      r.LatencyMs = static_cast<double>((a.ReadTicks - b.ReadTicks) + (a.WriteTicks - b.WriteTicks)) /
                    static_cast<double>(transfers);
    }
    // MB here is a million bytes: 4096 sectors written in 2 s are 2097152 bytes, about 1.05 MB/s.
    r.WriteMBs = static_cast<double>(a.WriteSectors - b.WriteSectors) * 512 / seconds / 1e6;
    r.ReadMBs = static_cast<double>(a.ReadSectors - b.ReadSectors) * 512 / seconds / 1e6;
    out[name] = r;
  }
  return out;
}

std::vector<std::string> ParseMountPoints(std::string_view mountinfo) {
  std::vector<std::string> out;
  ForEachLine(mountinfo, [&](std::string_view line) {
    std::vector<std::string_view> f = FieldsOf(line);
    if (f.size() < 5) return;
    // The fifth field is the mount point. Splitting on blanks first works because blanks inside a
    // path are escaped in this file.
    std::string_view raw = f[4];
    std::string point;
    for (size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '\\' && i + 4 <= raw.size() &&
          raw.substr(i + 1, 3).find_first_not_of("01234567") == std::string_view::npos) {
        // "/mnt/my\040disk" becomes "/mnt/my disk": octal 040 is 32, a space. The three digits are
        // skipped here and the backslash by the loop's own step.
        point += static_cast<char>(std::strtol(std::string(raw.substr(i + 1, 3)).c_str(), nullptr, 8));
        i += 3;
      } else {
        point += raw[i];
      }
    }
    out.push_back(std::move(point));
  });
  return out;
}

std::string LongestMount(const std::vector<std::string>& points, const std::string& path) {
  std::string best = "/";
  for (const std::string& p : points) {
    // Only a strictly longer point wins, so with /home and /home/a/data a path below the latter
    // gets /home/a/data, whatever the order of the list.
    if (p.size() > best.size() && pathx::IsWithin(p, path)) best = p;
  }
  return best;
}

namespace {

Result<std::string> ReadProc(const std::string& path) { return fsutil::ReadFile(path); }

}  // namespace

HostReaders LinuxReaders() {
  HostReaders r;
  r.Memory = []() -> Result<MemoryInfo> {
    ZV_ASSIGN_OR_RETURN(std::string text, ReadProc("/proc/meminfo"));
    return ParseMemInfo(text);
  };
  r.CPU = []() -> Result<CPUTimes> {
    ZV_ASSIGN_OR_RETURN(std::string text, ReadProc("/proc/stat"));
    return ParseCPUTimes(text);
  };
  r.Disks = []() -> Result<std::map<std::string, DiskCounters>> {
    ZV_ASSIGN_OR_RETURN(std::string text, ReadProc("/proc/diskstats"));
    return ParseDiskStats(text, SysBlockHolds);
  };
  r.Now = [] { return ctx::Clock::now(); };
  return r;
}

RawSample SampleHost(const ctx::Context& ctx, int count, std::chrono::nanoseconds interval,
                     const HostReaders& readers) {
  RawSample s;
  auto mem = readers.Memory();
  if (mem.ok()) {
    s.Memory = *mem;
  } else {
    s.Miss("memory", mem.error());
  }

  Error cpu_err, disk_err;
  CPUTimes cpu_prev;
  if (auto t = readers.CPU(); t.ok()) {
    cpu_prev = *t;
  } else {
    cpu_err = t.error();
  }
  std::map<std::string, DiskCounters> disk_prev;
  // Rates are made over the measured time between disk readings, not over interval, as a wait can
  // overrun: 1.25 s after a 1 s wait divides by 1.25.
  ctx::Clock::time_point disk_at = readers.Now();
  if (auto d = readers.Disks(); d.ok()) {
    disk_prev = std::move(*d);
  } else {
    disk_err = d.error();
  }

  for (int i = 0; i < count; ++i) {
    if (cpu_err && disk_err) break;
    if (SleepCtx(ctx, interval)) return s;  // the caller gave up: what we have, no failures
    if (!cpu_err) {
      auto t = readers.CPU();
      if (t.ok()) {
        // A pair without a valid share adds nothing, so CPUBusy can end up shorter than count.
        if (auto busy = BusyPct(cpu_prev, *t)) s.CPUBusy.push_back(*busy);
        // The new reading becomes the base even when the pair gave no value, so a counter that
        // went down spoils one interval and not the rest.
        cpu_prev = *t;
      } else {
        cpu_err = t.error();
      }
    }
    if (!disk_err) {
      auto d = readers.Disks();
      const ctx::Clock::time_point now = readers.Now();
      if (d.ok()) {
        const double secs = std::chrono::duration<double>(now - disk_at).count();
        s.Disks.push_back(DiskRates(disk_prev, *d, secs));
        disk_prev = std::move(*d);
        disk_at = now;
      } else {
        disk_err = d.error();
      }
    }
  }
  // Values gathered before a failure stay in the sample beside the recorded miss.
  if (cpu_err) s.Miss("cpu", cpu_err);
  if (disk_err) s.Miss("disk", disk_err);
  return s;
}

namespace {

class LinuxSampler final : public Sampler {
 public:
  RawSample Sample(const ctx::Context& ctx, int count,
                   std::chrono::nanoseconds interval) const override {
    return SampleHost(ctx, count, interval, LinuxReaders());
  }
};

}  // namespace

const Sampler& PlatformSampler() {
  // Built on the first call and kept until the program ends, so callers may hold the reference and
  // must not delete it.
  static const LinuxSampler s;
  return s;
}

Result<VolumeID> Sampler::VolumeKey(const std::string& path) const {
  struct stat st {};
  // stat follows links, so st_dev belongs to the target, in line with the real path used for the
  // mount below.
  if (::stat(path.c_str(), &st) != 0) return fsutil::NewPathError("stat", path, fsutil::Errno(errno));
  // The mount that holds a path is found from its real location, so a
  // link into another volume names that volume's mount.
  std::string real = path;
  // With a null buffer realpath allocates the result, which must be freed here. If it fails, the
  // path is used as given.
  if (char* r = ::realpath(path.c_str(), nullptr)) {
    real = r;
    std::free(r);
  }
  std::vector<std::string> points;
  // If mountinfo cannot be read the list stays empty and MountPath falls back to "/"; the key from
  // st_dev does not depend on it.
  if (auto text = fsutil::ReadFile("/proc/self/mountinfo"); text.ok()) points = ParseMountPoints(*text);
  VolumeID v;
  v.Key = std::to_string(static_cast<uint64_t>(st.st_dev));
  v.MountPath = LongestMount(points, real);
  return v;
}

Result<SpaceBytes> Sampler::DiskSpace(const std::string& path) const {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) {
    return fsutil::NewPathError("statvfs", path, fsutil::Errno(errno));
  }
  SpaceBytes b;
  // f_bavail leaves out the blocks reserved for root, so Free can be less than Total minus what is
  // used. Both counts are in units of f_frsize; the cast makes the product 64 bits wide.
  b.Free = static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
  b.Total = static_cast<uint64_t>(st.f_blocks) * st.f_frsize;
  return b;
}

int Sampler::Cores() const {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Counts the CPUs this thread may run on, not those installed: pinned to 2 of 16 it gives 2. A
  // result of 0 means the mask could not be read.
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 0;
  return CPU_COUNT(&set);
}

}  // namespace zv::hoststatus
