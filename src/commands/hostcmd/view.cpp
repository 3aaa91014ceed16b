/*
 * Turns host status reports and watch results into text or JSON, and checks the option values of
 * both commands. The functions work only on their arguments: they share no state and do no I/O, so
 * they can be called in whatever order suits the caller. A validator returns an empty Error when
 * the values pass, and otherwise a message that ends with a command the user can run instead.
 */
#include "commands/hostcmd/view.h"

#include <fmt/format.h>

#include "base/strutil/strutil.h"
#include "base/timefmt/timefmt.h"

namespace zv::hostcmd {

namespace {

std::string Dur(std::chrono::nanoseconds d) { return timefmt::FormatDuration(d); }

// %g of the message formats: the shortest form of the number.
std::string Short(double v) { return fmt::format("{}", v); }

}  // namespace

Markers PlainMarkers() { return {"[OK]", "[!]", "[X]", "[i]"}; }

Markers ThemeMarkers(const term::Theme& theme) {
  return {theme.Marker("ok"), theme.Marker("warn"), theme.Marker("fail"), theme.Marker("info")};
}

std::string DiskLine(const hoststatus::DiskInfo& d) {
  std::vector<std::string> parts{d.Device};
  if (d.ActivePct) parts.push_back(fmt::format("active {:.1f}%", *d.ActivePct));
  if (d.LatencyMs) parts.push_back(fmt::format("latency {:.1f} ms", *d.LatencyMs));
  if (d.WriteMBs) parts.push_back(fmt::format("write {:.2f} MB/s", *d.WriteMBs));
  if (d.ReadMBs) parts.push_back(fmt::format("read {:.2f} MB/s", *d.ReadMBs));
  // The combined figure stands in for a missing write rate only. A known read rate does not
  // suppress it, so both can appear on the line.
  if (!d.WriteMBs && d.ThroughputMBs) parts.push_back(fmt::format("throughput {:.2f} MB/s", *d.ThroughputMBs));
  return strutil::Join(parts, "  ") + " (" + d.Scope + ")";
}

// The cpu, memory and disk lines are always printed, with "unavailable" for a part that was not
// measured. Space, io, inbox, cache and reason lines appear only when the report holds such
// entries. The text ends with exactly one line break added here.
std::string RenderStatus(const hoststatus::Report& r, const Markers& m) {
  std::vector<std::string> lines;
  // A verdict other than kGo and kHold falls through to the warning marker, so a new verdict value
  // would show as a warning until it gets a case here.
  const std::string& marker = r.Verdict == hoststatus::kGo     ? m.OK
                              : r.Verdict == hoststatus::kHold ? m.Fail
                                                               : m.Warn;
  lines.push_back(fmt::format("{} verdict {} ({}, {} at {})", marker, r.Verdict, r.OS, r.Source, r.SampledAt));
  lines.push_back(r.CPU ? fmt::format("cpu     {:.1f}% busy, {} cores", r.CPU->BusyPct, r.CPU->Cores)
                        : std::string("cpu     unavailable"));
  lines.push_back(r.Memory ? fmt::format("memory  {:.1f}% used, {:.1f} GB available of {:.1f} GB",
                                         r.Memory->UsedPct, r.Memory->AvailableGB, r.Memory->TotalGB)
                           : std::string("memory  unavailable"));
  lines.push_back(r.Disk ? "disk    " + DiskLine(*r.Disk) : std::string("disk    unavailable"));
  for (const hoststatus::SpaceInfo& s : r.Space) {
    lines.push_back(fmt::format("space   {} {:.1f} GB free of {:.1f} GB{}", s.Path, s.FreeGB, s.TotalGB,
                                s.Low ? "  LOW" : ""));
  }
  // TopIO may be absent or present but empty. Both cases drop the scope note too, since it would
  // describe rates that are not listed.
  const bool any_io = r.TopIO && !r.TopIO->empty();
  if (any_io) {
    for (const hoststatus::ProcIO& p : *r.TopIO) {
      lines.push_back(fmt::format("io      {} pid {} write {:.2f} MB/s read {:.2f} MB/s {} {}", p.Name, p.PID,
                                  p.WriteMBs, p.ReadMBs, p.Runtime, p.Worktree.empty() ? p.Cwd : p.Worktree));
    }
    if (!r.IOScope.empty()) lines.push_back("io      rates are " + r.IOScope);
  }
  if (r.Inbox) {
    lines.push_back(fmt::format("{} inbox {} ({}): {}", m.Warn, r.Inbox->Verdict, r.Inbox->SampledAt, r.Inbox->Action));
  }
  for (const hoststatus::Cache& c : r.Caches) lines.push_back(fmt::format("cache   {} {:.2f} GB {}", c.Name, c.GB, c.Path));
  for (const std::string& reason : r.Reasons) lines.push_back(m.Info + " " + reason);
  return strutil::Join(lines, "\n") + "\n";
}

json::Value WatchResultJSON(const WatchResult& w) {
  json::Object o{{"state", w.State}};
  // Only 0 is left out, so the -1 of an unrecorded pid does reach the JSON, while RenderWatch
  // hides it by printing positive pids only.
  if (w.PID != 0) o.Append("pid", static_cast<long long>(w.PID));
  o.Append("snapshot_path", w.SnapshotPath);
  if (!w.Detail.empty()) o.Append("detail", w.Detail);
  return o;
}

std::string RenderWatch(const WatchResult& w, const Markers& m) {
  std::string s = fmt::format("{} host watcher {}", w.State == "not-running" ? m.Info : m.OK, w.State);
  if (w.PID > 0) s += fmt::format(" (pid {})", w.PID);
  s += "\n  snapshot " + w.SnapshotPath + "\n";
  if (!w.Detail.empty()) s += "  " + w.Detail + "\n";
  return s;
}

// The checks run in order and the first failure is returned, so a user with two bad options sees
// one message at a time.
Error ValidateStatus(int samples, std::chrono::nanoseconds interval, double min_free_gb) {
  constexpr int kMaxSamples = 60;
  if (samples < 1 || samples > kMaxSamples) {
    return Errorf("--samples must be between 1 and {}, got {}; retry with `zv host status --samples 3`",
                  kMaxSamples, samples);
  }
  const std::chrono::nanoseconds lo = std::chrono::milliseconds(100), hi = std::chrono::minutes(1);
  // Both bounds are inclusive: 100 ms and 1 minute pass, 99 ms does not.
  if (interval < lo || interval > hi) {
    return Errorf("--interval must be between {} and {}, got {}; retry with `zv host status --interval 1s`",
                  Dur(lo), Dur(hi), Dur(interval));
  }
  if (min_free_gb < 0) {
    return Errorf("--min-free-gb must not be negative, got {}; retry with `zv host status --min-free-gb 25`",
                  Short(min_free_gb));
  }
  return {};
}

Error ValidateWatch(bool detach, bool stop, std::chrono::nanoseconds interval,
                    std::chrono::nanoseconds idle_exit) {
  // Tested before the durations, so the conflict is what gets reported even when an interval is
  // out of range as well.
  if (detach && stop) {
    return Error::New(
        "--detach and --stop cannot be combined; run `zv host watch --stop`, then `zv host watch --detach`");
  }
  const std::chrono::nanoseconds lo = std::chrono::seconds(1), hi = std::chrono::minutes(5);
  if (interval < lo || interval > hi) {
    return Errorf("--interval must be between {} and {}, got {}; retry with `zv host watch --interval 5s`",
                  Dur(lo), Dur(hi), Dur(interval));
  }
  const std::chrono::nanoseconds min_idle = std::chrono::minutes(1);
  // There is a lower bound only. Zero is rejected like other values under a minute, so it cannot
  // be passed to mean no idle exit.
  if (idle_exit < min_idle) {
    return Errorf("--idle-exit must be at least {}, got {}; retry with `zv host watch --idle-exit 30m`",
                  Dur(min_idle), Dur(idle_exit));
  }
  return {};
}

}  // namespace zv::hostcmd
