// The host verdict: the disk readings of a sampling reduced to the busiest
// disk, and the report judged from its disk, CPU, memory and free space.
//
// The thresholds are fixed numbers with no setting, so every caller (the
// watcher, `host status`, `host gate`) judges the same figures the same way;
// only the free-space floor comes from the caller. A metric is at "hold" at
// or above its hold threshold, else at "throttle" at or above its throttle
// threshold, else at "go":
//   disk active %    70 / 90     disk latency ms  50 / 100
//   cpu busy %       85 / 95     memory used %    88 / 95
// The values compared are the rounded figures as the report holds them.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "state/hoststatus/report.h"

namespace zv::hoststatus {

// Completes the report in place: Verdict, Reasons (existing ones kept
// first) and every Space entry's Low. Never fails.
void Evaluate(Report& report, double min_free_gb);

// The busiest disk over the intervals, each figure the median of its
// readings; among equally busy disks the one whose name sorts first. No
// value when no disk appeared in any interval.
std::optional<DiskInfo> SummarizeDisks(const std::vector<std::map<std::string, DiskRate>>& samples,
                                       const std::string& scope);

// "active 93% latency 12 ms", each part only when its figure is present.
std::string DiskSummary(const DiskInfo& disk);

// Whether a is busier than b: active time, then latency, then throughput,
// an absent figure counting as 0; equal figures are not busier.
bool Busier(const DiskInfo& a, const DiskInfo& b);

}  // namespace zv::hoststatus
