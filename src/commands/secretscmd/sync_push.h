// The background push after a secret change. The changing command (set,
// delete, rotate, annotate, import-env) renders its result, then starts a
// detached `zv secrets sync now --background` when sync is on for its store;
// that child cycles until the index stops changing, records the outcome in
// autopush.json and exits. The next change warns when the last push did not
// finish. Nothing here changes the changing command's exit code.
#pragma once

#include <string>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "cli/cmdtree/command.h"
#include "commands/secretscmd/sync_open.h"
#include "secrets/secretsync/autopush.h"

namespace zv::secretscmd {

using secretsync::AutoPushRunning;
using secretsync::BackgroundPushRequest;
using secretsync::kAutoPushLock;
using secretsync::kAutoPushOutcome;
using secretsync::RunBackgroundPush;
using secretsync::WriteAutoPushOutcome;

// ZOLVANE_SECRETS_AUTO_PUSH, trimmed and lower-cased, is 0, no, off or false.
bool AutoPushDisabledByEnv();
// "secrets sync now --background --wait-lock 10m0s" and the store flags the
// parent was given.
std::vector<std::string> AutoPushArgs(Command& cmd);
// The parent side; prints at most a note or a warning on standard error.
void AutoPushAfterMutation(Command& cmd);
// The request the command fills: Ops()' opening and clock, and the sync
// errors' classification under `secrets sync now`.
BackgroundPushRequest BackgroundPushFor(Command& cmd);
void WarnLastAutoPush(Command& cmd, const std::string& dir);

}  // namespace zv::secretscmd
