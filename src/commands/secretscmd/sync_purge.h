// `secrets sync disable --purge`: this device's sync keys and sync state
// deleted under the cycle lock, the lock files kept and config.json last,
// so a purge stopped part way can be run again.
#pragma once

#include <string>
#include <string_view>

#include "base/errors/result.h"
#include "cli/cmdtree/command.h"
#include "cli/flags/universal.h"
#include "commands/secretscmd/sync_views.h"
#include "secrets/secretsync/open.h"

namespace zv::secretscmd {

Result<SyncDisableVM> RunSyncPurge(cmdtree::Command& cmd, const flags::UniversalFlags& uf);

// Deletes this device's sync keys: the file keystore in the sync folder,
// or the pinned keystore's vault and device keys; a failure is exit 5.
Error PurgeKeys(const ctx::Context& ctx, const secretsync::KeystoreOpener& open,
                std::string_view command, const secretsync::SyncEnv& env,
                const secretsync::Config& cfg);
// Removes every entry of the sync folder but the two lock files and
// config.json, then config.json; links are removed, never followed.
Error PurgeSyncDir(const std::string& dir);

}  // namespace zv::secretscmd
