// When a command may start a background update pass, and the trigger that
// starts it: the switches that turn background updates off, the commands
// that never trigger one, and MaybeRun, the first step before every
// command. In a handful of file reads MaybeRun prints the last pass's
// summary once, decides whether a pass is due, claims it in the state under
// the state lock (so of several commands started together exactly one
// starts a runner) and starts `zv auto-update-run --parent-pid <pid>`
// detached, without waiting. It never fails, slows or changes the command:
// what goes wrong is handed to the debug sink and dropped.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "state/autoupdate/spawn.h"

namespace zv::io {
class Writer;
}

namespace zv::autoupdate {

// name -> value when set; empty: the process environment.
using Getenv = std::function<std::optional<std::string>(const std::string&)>;

// ZV_NO_AUTO_UPDATE, trimmed, is "1" or "true" in any case.
bool Disabled(const Getenv& env = {});
// CI, trimmed, is "1" or "true" in any case.
bool InCI(const Getenv& env = {});

struct TriggerInput {
  std::vector<std::string> Words;  // the command path, "zv" first
  bool JSON = false;
  bool Quiet = false;
  Getenv Env;
  std::string ProgramPath;
};

// False when disabled, in CI, in a background child (ZV_AUTO_UPDATE_CHILD
// = 1), with --json, for the commands that manage installs, updates and
// the shell themselves; otherwise true exactly when the program file is
// named zv or zv.exe.
bool ShouldTrigger(const TriggerInput& in);

struct TriggerOptions {
  TriggerInput Input;
  bool StderrTTY = false;
  io::Writer* Stderr = nullptr;  // where the pending summary goes; may be null
  std::string Home;              // empty: the default product home
  std::chrono::system_clock::time_point Now{};  // unset: read the clock
  int64_t ParentPID = 0;  // handed to the runner; below 1: this process
  SpawnFunc Spawn;        // empty: SpawnDetached
  // The environment the runner inherits before its GIT_ variables are
  // dropped; unset: this process's.
  std::optional<std::vector<std::string>> Environ;
};

// Runs the trigger when ShouldTrigger allows it. Nothing it meets reaches
// the caller: errors and faults become debug records.
void MaybeRun(const TriggerOptions& opts);

// The trigger's steps after the gate, with their error.
// Formerly `maybeRun`.
Error RunTriggerSteps(const TriggerOptions& opts);

// A debug-level record: "auto-update: trigger skipped" and "auto-update:
// summary not acknowledged" (key "error"), "auto-update: trigger recovered
// from panic" (key "panic").
struct DebugRecord {
  std::string Message;
  std::string Key;
  std::string Value;
};
using DebugSink = std::function<void(const DebugRecord&)>;
// Where debug records go; by default they are dropped. Returns the sink it
// replaces.
DebugSink SetDebugSink(DebugSink sink);
// Hands a record to the sink (the frame's own fault around the trigger).
void LogDebug(const std::string& message, const std::string& key, const std::string& value);

}  // namespace zv::autoupdate
