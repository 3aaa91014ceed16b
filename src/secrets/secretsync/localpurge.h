// This device's half of turning sync off with a purge: its sync keys
// deleted, then every entry of the sync folder but the two lock files and
// config.json, config.json last, so a purge stopped part way can be run
// again. The caller holds the cycle lock.
#pragma once

#include <string>
#include <string_view>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "secrets/secretsync/config.h"
#include "secrets/secretsync/open.h"

namespace zv::secretsync {

// Deletes this device's sync keys: the file keystore in the sync folder,
// or the pinned keystore's vault and device keys; a failure is exit 5.
Error PurgeKeys(const ctx::Context& ctx, const KeystoreOpener& open, std::string_view command,
                const SyncEnv& env, const Config& cfg);
// Removes every entry of the sync folder but the two lock files and
// config.json, then config.json; links are removed, never followed.
Error PurgeSyncDir(const std::string& dir);

}  // namespace zv::secretsync
