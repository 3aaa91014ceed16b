// The background push after a secret change. The changing command (set,
// delete, rotate, annotate, import-env) renders its result, then starts a
// detached `zv secrets sync now --background` when sync is on for its store;
// that child cycles until the index stops changing, records the outcome in
// autopush.json and exits. The next change warns when the last push did not
// finish. Nothing here changes the changing command's exit code.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "cli/cmdtree/command.h"
#include "commands/secretscmd/sync_open.h"
#include "secrets/secretsync/cycle.h"
#include "secrets/secretsync/watch.h"

namespace zv::secretscmd {

inline constexpr std::string_view kAutoPushLock = "autopush.lock";
inline constexpr std::string_view kAutoPushOutcome = "autopush.json";
inline constexpr int kPushPasses = 8;
inline constexpr int kPushCycles = 8;

// ZOLVANE_SECRETS_AUTO_PUSH, trimmed and lower-cased, is 0, no, off or false.
bool AutoPushDisabledByEnv();
// "secrets sync now --background --wait-lock 10m0s" and the store flags the
// parent was given.
std::vector<std::string> AutoPushArgs(Command& cmd);
// A background push holds autopush.lock in dir.
bool AutoPushRunning(const std::string& dir);
// The parent side; prints at most a note or a warning on standard error.
void AutoPushAfterMutation(Command& cmd);
// What the child side takes from `sync now --background`: how each pass
// opens the engine, the clock its rate-limit waits and its outcome's time
// read, and the command's reading of a failure. Every member is needed; an
// unset one refuses before the lock is taken, a cycle run or an outcome
// written.
struct BackgroundPushRequest {
  std::function<Result<OpenedSync>(const ctx::Context&, SyncEnv&)> Open;
  secretsync::WatchClock Clock;
  std::function<Error(const Error&)> Classify;
};
// The child side (`sync now --background`).
Error RunBackgroundPush(const ctx::Context& ctx, const BackgroundPushRequest& req, SyncEnv& env,
                        const secretsync::SyncOptions& opts);
// The request the command fills: Ops()' opening and clock, and the sync
// errors' classification under `secrets sync now`.
BackgroundPushRequest BackgroundPushFor(Command& cmd);
// {"finished_at", "exit_code", "message"?} written whole, through an atomic
// replace; failures are ignored.
void WriteAutoPushOutcome(const std::string& dir, const Error& err, std::chrono::system_clock::time_point finished);
void WarnLastAutoPush(Command& cmd, const std::string& dir);

}  // namespace zv::secretscmd
