// Host status collection: the one operation that measures the host.
//
// Collect runs a sampler over a number of intervals, reduces the readings
// to medians, measures free space once per watched volume, optionally
// ranks the processes by I/O and sizes the build caches, and ends with the
// verdict (verdict.h). The `host status` command, the gate's check and
// every cycle of the watcher take their report from here. Only bad options
// and a context that ends during sampling fail it, and then no report is
// given; every other failure degrades the report to a null metric with its
// reason, never a guess.
//
// AddCallerSpace completes a report read from the watcher's snapshot with
// the caller's own volume, so a snapshot taken for the watcher's volumes
// still judges the volume the caller works on.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "state/hoststatus/report.h"

namespace zv::hoststatus {

struct CollectOptions {
  int Samples = 0;                    // at least 1
  std::chrono::nanoseconds Interval{};  // greater than zero
  std::vector<std::string> Paths;     // empty: DefaultPaths()
  double MinFreeGB = 0;               // 0 disables the floor
  bool Caches = false;
  bool TopIO = false;
  // The clock of SampledAt alone; empty: the system clock.
  std::function<std::chrono::system_clock::time_point()> Now;
  // Empty: PlatformSampler().
  const hoststatus::Sampler* Sampler = nullptr;
};

Result<Report> Collect(const ctx::Context& ctx, const CollectOptions& options);

// The working folder (when it can be read), the home, the temp folder and
// "/", in this order.
std::vector<std::string> DefaultPaths();

struct SpaceResult {
  std::vector<SpaceInfo> Entries;
  std::vector<std::string> Notes;
};
// One entry per distinct volume, at its first watched path; a path whose
// volume or free space cannot be read leaves a note instead.
SpaceResult SpaceReport(const std::vector<std::string>& paths, const Sampler& sampler);

// Adds the volume of path unless the report lists it already; a low one
// adds its reason and raises "go", "throttle" and "unknown" to "clean".
void AddCallerSpace(Report& report, const std::string& path, double min_free_gb,
                    const Sampler* sampler = nullptr);

}  // namespace zv::hoststatus
