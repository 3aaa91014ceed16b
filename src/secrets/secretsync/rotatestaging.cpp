#include "secrets/secretsync/rotatestaging.h"

#include <filesystem>
#include <system_error>

#include "platform/fsutil/file.h"
#include "secrets/secretsync/rotatedevice.h"
#include "secrets/secretsync/syncerror.h"

namespace zv::secretsync {

namespace {

std::string StagingDirOf(const std::string& sync_dir) {
  return sync_dir + "/" + std::string(secretsync::kRotateStagingDir);
}

}  // namespace

std::string StagingDir(const SyncEnv& env) { return StagingDirOf(env.dir); }

Result<std::shared_ptr<keystore::Keystore>> OpenStagingKeystore(
    const secretsync::KeystoreOpener& open, std::string_view command, const SyncEnv& env,
    const secretsync::Config& cfg) {
  const std::string dir = StagingDir(env);
  if (Error e = fsutil::MkdirAll(dir, 0700)) return SyncError(command, 5, "", e);
  return OpenInstallKeystore(open, command, env, cfg.Target.KeystoreBackend,
                             secretsync::StagingInstallID(cfg.InstallID), dir);
}

Error RepairStoppedRotation(const ctx::Context& ctx, const OpenRequest& req,
                            keystore::Keystore& live, const secretsync::Config& cfg,
                            SyncEnv& env) {
  std::error_code ec;
  // Only a folder known to be absent skips the repair; a lookup that
  // fails goes on, and the opening below reports what is wrong.
  if (!std::filesystem::exists(StagingDir(env), ec) && !ec) return {};
  ZV_ASSIGN_OR_RETURN(auto staging, OpenStagingKeystore(req.OpenKeystore, req.Command, env, cfg));
  return secretsync::RepairRotation(ctx, env.dir, live, *staging);
}

void RemoveUnusedStagingDir(const ctx::Context& ctx, const std::string& sync_dir,
                            keystore::Keystore* staging) {
  if (staging == nullptr) return;
  auto got = staging->LoadDevice(ctx);
  if (got.ok() || !errors::Is(got.error(), keystore::ErrNoDeviceKeys())) return;
  std::error_code ec;
  // Non-recursive: a folder that still holds a file stays.
  std::filesystem::remove(StagingDirOf(sync_dir), ec);
}

}  // namespace zv::secretsync
