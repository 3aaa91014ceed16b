/*
 * Reduces per-interval disk readings to a single disk and turns a report's figures into a verdict
 * with its reasons. SummarizeDisks regroups the samples by device, takes medians through
 * MedianField and keeps the winner under Busier. Evaluate starts from go and works through disk,
 * CPU, memory and free space; after the disk, each can lift the working verdict through Raise but
 * not lower it. The report is written back at the end, reasons included.
 */
#include "state/hoststatus/verdict.h"

#include <algorithm>
#include <fmt/format.h>

namespace zv::hoststatus {

namespace {

std::string_view Level(double value, double throttle, double hold) {
  // Hold is tested first because a value above it passes the throttle test too: with 85 and 95, a
  // value of 96 gives hold and exactly 85 gives throttle.
  if (value >= hold) return kHold;
  if (value >= throttle) return kThrottle;
  return kGo;
}

std::string_view DiskLevel(const DiskInfo& d) {
  // An absent figure counts as 0, so the other one decides alone: latency 60 with no active time
  // gives throttle.
  const double active = d.ActivePct.value_or(0);
  const double latency = d.LatencyMs.value_or(0);
  if (active >= 90 || latency >= 100) return kHold;
  if (active >= 70 || latency >= 50) return kThrottle;
  return kGo;
}

// Raises the working verdict to level when it ranks higher; a tie keeps it.
void Raise(std::string& verdict, std::string_view level) {
  if (Severity(level) > Severity(verdict)) verdict = std::string(level);
}

std::optional<double> MedianField(const std::vector<DiskRate>& rates,
                                  std::optional<double> DiskRate::*field, int digits) {
  std::vector<double> values;
  for (const DiskRate& r : rates) {
    // Intervals without this figure are left out rather than counted as 0, which would pull the
    // median down.
    if (r.*field) values.push_back(*(r.*field));
  }
  std::optional<double> m = Median(values);
  if (!m) return std::nullopt;
  return Round(digits, *m);
}

}  // namespace

std::string DiskSummary(const DiskInfo& disk) {
  std::vector<std::string> parts;
  if (disk.ActivePct) parts.push_back(fmt::format("active {:.0f}%", *disk.ActivePct));
  if (disk.LatencyMs) parts.push_back(fmt::format("latency {:.0f} ms", *disk.LatencyMs));
  std::string out;
  for (const std::string& p : parts) {
    if (!out.empty()) out += ' ';
    out += p;
  }
  return out;
}

bool Busier(const DiskInfo& a, const DiskInfo& b) {
  const double fa[] = {a.ActivePct.value_or(0), a.LatencyMs.value_or(0), a.ThroughputMBs.value_or(0)};
  const double fb[] = {b.ActivePct.value_or(0), b.LatencyMs.value_or(0), b.ThroughputMBs.value_or(0)};
  for (int i = 0; i < 3; ++i) {
    // The first differing figure decides: 90% at 5 ms beats 80% at 200 ms.
    if (fa[i] != fb[i]) return fa[i] > fb[i];
  }
  return false;
}

std::optional<DiskInfo> SummarizeDisks(const std::vector<std::map<std::string, DiskRate>>& samples,
                                       const std::string& scope) {
  // std::map keeps the names in byte order, the order of the tiebreak.
  std::map<std::string, std::vector<DiskRate>> by_name;
  for (const auto& interval : samples) {
    for (const auto& [name, rate] : interval) by_name[name].push_back(rate);
  }
  std::optional<DiskInfo> best;
  for (const auto& [name, rates] : by_name) {
    DiskInfo d;
    d.Device = name;
    d.Scope = scope;
    d.ActivePct = MedianField(rates, &DiskRate::Active, 1);
    d.LatencyMs = MedianField(rates, &DiskRate::LatencyMs, 1);
    d.WriteMBs = MedianField(rates, &DiskRate::WriteMBs, 2);
    d.ReadMBs = MedianField(rates, &DiskRate::ReadMBs, 2);
    d.ThroughputMBs = MedianField(rates, &DiskRate::ThroughputMBs, 2);
    // The sum stands in only when both halves are known: medians of 1.25 and 2.5 give 3.75.
    if (!d.ThroughputMBs && d.WriteMBs && d.ReadMBs) {
      d.ThroughputMBs = Round(2, *d.WriteMBs + *d.ReadMBs);
    }
    // Only a strictly busier disk takes over, so of sda and sdb with equal figures sda stays.
    if (!best || Busier(d, *best)) best = std::move(d);
  }
  return best;
}

void Evaluate(Report& report, double min_free_gb) {
  std::vector<std::string> reasons = report.Reasons;
  std::string verdict(kGo);
  bool sampled = false;

  if (report.Disk && (report.Disk->ActivePct || report.Disk->LatencyMs)) {
    std::string_view level = DiskLevel(*report.Disk);
    if (level != kGo) reasons.push_back(fmt::format("disk {}: {}", level, DiskSummary(*report.Disk)));
    // Plain assignment is enough while the verdict is still go; a check placed before this one
    // would need Raise here.
    verdict = std::string(level);
    sampled = true;
  }
  if (report.CPU) {
    std::string_view level = Level(report.CPU->BusyPct, 85, 95);
    if (level != kGo) reasons.push_back(fmt::format("cpu {}: busy {:.0f}%", level, report.CPU->BusyPct));
    Raise(verdict, level);
    sampled = true;
  }
  if (report.Memory) {
    std::string_view level = Level(report.Memory->UsedPct, 88, 95);
    if (level != kGo) {
      reasons.push_back(fmt::format("memory {}: used {:.0f}%", level, report.Memory->UsedPct));
    }
    Raise(verdict, level);
    sampled = true;
  }
  for (SpaceInfo& s : report.Space) {
    // Low is set on each entry, not just on short ones. The floor itself is not low: 25 GB free
    // against a floor of 25 passes.
    s.Low = s.FreeGB < min_free_gb;
    if (!s.Low) continue;
    reasons.push_back(
        fmt::format("space clean: {} has {:.1f} GB free (< {:g} GB)", s.Path, s.FreeGB, min_free_gb));
    Raise(verdict, kClean);
  }
  // Free space does not count as a pressure metric, so a report holding nothing else still gets
  // this reason.
  if (!sampled) {
    reasons.push_back("no pressure metric could be sampled");
    Raise(verdict, kUnknown);
  }
  report.Verdict = std::move(verdict);
  report.Reasons = std::move(reasons);
}

}  // namespace zv::hoststatus
