// The host watcher: one long-running loop per zv home that samples the host
// every interval and atomically replaces <home>/host/status.json with the
// report, so `host status`, `host gate` and any hook read a fresh verdict at
// once instead of sampling for seconds themselves. Each cycle it also leaves
// the per-worktree notices (inbox.h) and, when asked, raises desktop
// notifications (notify.h).
//
// Other processes learn the watcher's state from files only: watch.lock is
// held for the watcher's whole life ("running" means the lock cannot be
// taken now), watch.pid names it, status.json's sampled_at says how fresh
// its view is, and watch.stop is a stop request polled once per cycle.
// Readers never lock; every file is replaced by an atomic rename. A damaged
// or foreign snapshot is never an error: it reads as absent.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "state/hoststatus/notify.h"
#include "state/hoststatus/report.h"

namespace zv::hoststatus {

struct Paths {
  std::string Dir;
  std::string LockFile;
  std::string PIDFile;
  std::string StatusFile;
  std::string StopFile;
  std::string InboxDir;
};

// "a host watcher is already running" / "no host watcher is running".
const Error& ErrWatcherRunning();
const Error& ErrNoWatcher();

// How old a snapshot may be and still stand for the host.
inline constexpr std::chrono::seconds kSnapshotMaxAge{15};

Paths PathsIn(const std::string& dir);
// PathsIn(<zv home>/host); "resolve Zolvane home (set ZOLVANE_HOME): ..."
// when the home is unknown.
Result<Paths> DefaultWatchPaths();

// The envelope {schema_version 1, kind "host.status", data}: two-space
// indent, "<", ">" and "&" escaped, one trailing newline.
std::string EncodeSnapshot(const Report& report);
// The report of a fresh snapshot (sampled within maxAge of now, either
// side), its source "watcher" and snapshot_path the file; nothing otherwise.
std::optional<Report> ReadSnapshot(const std::string& path, std::chrono::nanoseconds max_age,
                                   std::chrono::system_clock::time_point now);
// The record back from its JSON form; members of a wrong type fail.
Result<Report> ReportFromJSON(const json::Value& v);

// 0 when no watcher holds the lock, -1 when one does but its pid record is
// missing or unreadable, else the recorded pid.
int64_t RunningPID(const Paths& paths);

struct WatchOptions {
  hoststatus::Paths Paths;
  std::chrono::nanoseconds Interval{};
  std::chrono::nanoseconds IdleExit{};
  // Warnings, one line each with its newline; empty drops them.
  std::function<void(const std::string&)> Out;
  // Empty: Collect with one sample over Interval, top I/O on, 25 GB floor.
  std::function<Result<Report>(const ctx::Context&)> Sample;
  // Empty: AgentRuntimeAlive.
  std::function<Result<bool>()> AgentAlive;
  // Empty: the system clock.
  std::function<std::chrono::system_clock::time_point()> Now;
  // Set only when notifications were asked for.
  hoststatus::Notifier* Notifier = nullptr;
};

// Runs the watcher on the calling flow; "stopped", "idle" or "canceled".
Result<std::string> Watch(const ctx::Context& ctx, WatchOptions options);

struct StopResult {
  int64_t PID = 0;
  Error Err;
};
// Asks the running watcher to exit and waits up to wait; a watcher that
// ignores the request is ended when its recorded pid still holds the lock
// and /proc shows it is a `host watch` of this executable.
StopResult Stop(std::chrono::nanoseconds wait, const Paths& paths);

// The root of the git worktree holding dir; empty when none.
std::string WorktreeRoot(const std::string& dir);

}  // namespace zv::hoststatus
