// The child side of the background push after a secret change (`secrets
// sync now --background`): passes of sync cycles until the index stops
// changing, under autopush.lock so one child pushes at a time, each pass's
// outcome recorded in autopush.json for the next change to read. What it
// takes from the command is a BackgroundPushRequest.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "secrets/secretsync/cycle.h"
#include "secrets/secretsync/open.h"
#include "secrets/secretsync/watch.h"

namespace zv::secretsync {

inline constexpr std::string_view kAutoPushLock = "autopush.lock";
inline constexpr std::string_view kAutoPushOutcome = "autopush.json";
inline constexpr int kPushPasses = 8;
inline constexpr int kPushCycles = 8;

// A background push holds autopush.lock in dir.
bool AutoPushRunning(const std::string& dir);
// What the child side takes from `sync now --background`: how each pass
// opens the engine, the clock its rate-limit waits and its outcome's time
// read, and the command's reading of a failure. Every member is needed; an
// unset one refuses before the lock is taken, a cycle run or an outcome
// written.
struct BackgroundPushRequest {
  std::function<Result<OpenedSync>(const ctx::Context&, SyncEnv&)> Open;
  WatchClock Clock;
  std::function<Error(const Error&)> Classify;
};
// The child side (`sync now --background`).
Error RunBackgroundPush(const ctx::Context& ctx, const BackgroundPushRequest& req, SyncEnv& env,
                        const SyncOptions& opts);
// {"finished_at", "exit_code", "message"?} written whole, through an atomic
// replace; failures are ignored.
void WriteAutoPushOutcome(const std::string& dir, const Error& err, std::chrono::system_clock::time_point finished);

}  // namespace zv::secretsync
