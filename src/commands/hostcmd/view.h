// The texts of `host status` and `host watch`, their option checks and the
// watch result, apart from the commands so tests read them directly. The
// plain and the pretty forms are the same text; only the markers differ.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "base/errors/error.h"
#include "base/json/json.h"
#include "cli/term/theme.h"
#include "state/hoststatus/report.h"

namespace zv::hostcmd {

struct Markers {
  std::string OK, Warn, Fail, Info;
};
// "[OK]", "[!]", "[X]", "[i]".
Markers PlainMarkers();
Markers ThemeMarkers(const term::Theme& theme);

std::string DiskLine(const hoststatus::DiskInfo& disk);
std::string RenderStatus(const hoststatus::Report& report, const Markers& m);

// The outcome of `host watch`: "exited", "already-running", "started",
// "running", "stopped" or "not-running".
struct WatchResult {
  std::string State;
  int64_t PID = 0;  // 0 left out; -1 when a running watcher's pid is not recorded
  std::string SnapshotPath;
  std::string Detail;
};
json::Value WatchResultJSON(const WatchResult& w);
std::string RenderWatch(const WatchResult& w, const Markers& m);

Error ValidateStatus(int samples, std::chrono::nanoseconds interval, double min_free_gb);
Error ValidateWatch(bool detach, bool stop, std::chrono::nanoseconds interval,
                    std::chrono::nanoseconds idle_exit);

}  // namespace zv::hostcmd
