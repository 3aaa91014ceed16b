// The files the background update machinery shares between processes under
// one home, and the state document that carries a pass from the command
// that claimed it to the runner and back to the next command's summary.
//
// Nobody owns the document: whoever holds the state lock reads it, changes
// it and writes it back whole, and writes replace it atomically so a plain
// read never sees half a document. A malformed document never blocks the
// machinery: it reads as empty and the next locked write replaces it. On a
// file system that cannot lock, changes run unlocked and the run lock gives
// way to the lease recorded here (runlock.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"

namespace zv::autoupdate {

using Time = std::chrono::system_clock::time_point;

// The places under one home; built by PathsFor.
struct Paths {
  std::string Home;
  std::string StateFile;      // <home>/state/auto-update.json
  std::string LogFile;        // <home>/state/auto-update.log
  std::string RunLock;        // <home>/locks/auto-update.lock
  std::string StateLock;      // <home>/locks/auto-update-state.lock
  std::string HeartbeatsDir;  // <home>/state/session-heartbeats
};

// Joins the fixed names to home; touches no file and keeps home as given.
Paths PathsFor(const std::string& home);

struct ProjectResult {
  std::string Dir;
  std::string Outcome;  // "updated", "pending", "skipped" or "failed"
  std::string Reason;
  bool operator==(const ProjectResult&) const = default;
};

// The state document; members in the order they are written. A default
// Time is unset and is left out of the document.
struct State {
  int64_t SchemaVersion = 0;
  std::string Schedule;
  Time SpawnedAt{};
  Time RunStartedAt{};
  int64_t RunnerPID = 0;
  Time LastAttempt{};
  Time LastSuccess{};
  std::string Result;
  std::string Reason;
  std::string Detail;
  std::string FromVersion;
  std::string ToVersion;
  std::string Global;
  std::vector<ProjectResult> Projects;
  std::vector<std::string> PendingProjects;
  Time BackoffUntil{};
  int64_t ConsecutiveDeferrals = 0;
  bool Acknowledged = false;
  std::string Summary;
  bool operator==(const State&) const = default;
};

// "auto-update: state file is being written by another process"
const Error& ErrStateBusy();
// "auto-update state is malformed"
const Error& ErrMalformedState();

// A missing file is the empty State. Another read failure: "auto-update:
// read state %s: %w"; a document that does not decode: "%w: %s: %v" around
// ErrMalformedState with the path. Unknown members are ignored.
Result<State> LoadState(const std::string& path);

// Writes schema_version 1, two-space JSON and one line end, mode 0600, in a
// folder created 0700, replacing the file atomically.
Error SaveState(const std::string& path, State state);

// The state as JSON text, as SaveState writes it.
std::string EncodeState(const State& state);

// Returns whether it changed the state; an error is returned unchanged and
// nothing is written.
using Mutation = std::function<Result<bool>(State&)>;

// Under the state lock (250 ms wait; busy: ErrStateBusy; no locking on this
// file system: unlocked): loads the state (malformed counts as empty), runs
// mutate, and saves when it reports a change.
Error WithStateLock(const ctx::Context& ctx, const Paths& paths, const Mutation& mutate);

// Removes the state document under the state lock; a missing one is fine.
Error DeleteStateUnderLock(const ctx::Context& ctx, const Paths& paths);

}  // namespace zv::autoupdate
