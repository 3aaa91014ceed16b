// The staging keystore of a device key rotation: the second keystore in
// <sync dir>/rotate-staging that holds the new identity until the hand-over
// is done, the repair of the one stop the engine cannot open after (the
// live keystore switched, config.json still naming the old device), and
// the removal of the emptied staging folder after a successful run.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "secrets/keystore/keystore.h"
#include "secrets/secretsync/config.h"
#include "secrets/secretsync/open.h"

namespace zv::secretsync {

std::string StagingDir(const SyncEnv& env);

// Creates the folder (0700) and opens the keystore in it, like the live
// one but under the staging install id; failures are exit 5.
Result<std::shared_ptr<keystore::Keystore>> OpenStagingKeystore(
    const secretsync::KeystoreOpener& open, std::string_view command, const SyncEnv& env,
    const secretsync::Config& cfg);

// Run before every engine opening: nothing without a staging folder;
// otherwise the engine's repair over the live and staging keystores (the
// staging one opened through the request's keystore service).
Error RepairStoppedRotation(const ctx::Context& ctx, const OpenRequest& req,
                            keystore::Keystore& live, const secretsync::Config& cfg,
                            SyncEnv& env);

// Removes the staging folder (one rmdir, never recursive) only when its
// keystore reports that it holds no device keys.
void RemoveUnusedStagingDir(const ctx::Context& ctx, const std::string& sync_dir,
                            keystore::Keystore* staging);

}  // namespace zv::secretsync
