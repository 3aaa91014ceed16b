// `secrets sync disable --purge`: this device's sync keys and sync state
// deleted under the cycle lock, the lock files kept and config.json last,
// so a purge stopped part way can be run again.
#pragma once

#include <string>

#include "base/errors/result.h"
#include "cli/cmdtree/command.h"
#include "cli/flags/universal.h"
#include "commands/secretscmd/sync_views.h"

namespace zv::secretscmd {

Result<SyncDisableVM> RunSyncPurge(cmdtree::Command& cmd, const flags::UniversalFlags& uf);
}  // namespace zv::secretscmd
