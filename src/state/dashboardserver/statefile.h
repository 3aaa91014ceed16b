// The daemon state files both local servers write while they run, so that
// their status and stop commands, in other processes, can find them:
// <home>/<dir>/state.json, a private file in a 0700 folder, written whole
// and renamed into place so a reader never sees half a record.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/errors/result.h"

namespace zv::dashboardserver {

struct DaemonState {
  int64_t Version = 1;
  int64_t PID = 0;
  int64_t Port = 0;
  std::string BindAddr;
  std::chrono::system_clock::time_point StartedAt{};
  int64_t RequestCount = 0;  // written only when not zero
};

// Which server's file: its folder under the home and the word its
// messages begin with ("dashboardserver", "apiserver").
struct StateFile {
  std::string_view Dir;
  std::string_view Package;
  const Error& NotFound;
};

// "dashboardserver: state not found".
const Error& ErrStateNotFound();
const StateFile& DashboardStateFile();

// The record as written: two-space indent, members in order, a final line
// feed; "request_count" only when not zero.
std::string EncodeState(const DaemonState& state);

Error SaveStateFile(const StateFile& f, const std::string& home, const DaemonState& state);
// Member names match without regard to case; unknown members are ignored;
// a version other than 1 is refused. A missing file is f.NotFound.
Result<DaemonState> LoadStateFile(const StateFile& f, const std::string& home);
// A missing file is no error.
Error RemoveStateFile(const StateFile& f, const std::string& home);

// How the status commands show a record's start: the time since it,
// rounded to whole seconds ("1h2m3s"), and the local "2006-01-02 15:04:05".
std::string UptimeText(std::chrono::system_clock::time_point started);
std::string LocalStartText(std::chrono::system_clock::time_point started);

// The dashboard's own file.
Error SaveState(const std::string& home, const DaemonState& state);
Result<DaemonState> LoadState(const std::string& home);
Error RemoveState(const std::string& home);

}  // namespace zv::dashboardserver
