// The installer a desktop move off the legacy product hands the transition
// engine: it turns the engine's install requests into one atomic batch of
// replacement installs, prepared while the run preflights (so their output
// folders can be bound to the reviewed plan), held until the engine asks
// for the install and discarded on every other way out.
//
// When the page reviewed remote installs, every request must be one of
// those reviewed intents, byte for byte in kit, runtime, scope and project
// folder; the batch is built from the intents alone, so force and plugin
// delivery come from what the user reviewed, never from the request, and
// the signed-in session must belong to the intent's registry. Without
// intents the kits come from the local kits folder. Every install is marked
// as owned by the migration. One installer serves one stream's run and is
// never shared, so it takes no lock.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gui/api/kits.h"
#include "kits/kitengine/batch.h"
#include "secrets/auth/session.h"
#include "state/migrate/legacyexecute.h"
#include "state/migrate/legacyintents.h"

namespace zv::api {

inline constexpr const char* kMigrationOwnedIntent = "migration-owned";

// "migrate: selected activation runtime is required": an activation names
// neither a runtime nor a target.
const Error& ErrActivationRuntimeRequired();

// The page's reviewed activations as install intents, in order.
Result<std::vector<migrate::LegacyRemoteInstallIntent>> LegacyRemoteInstallIntents(
    const std::vector<RemoteKitActivationDTO>& activations);
// The first intent whose kit, runtime, scope and project folder equal the
// request's exactly.
Result<migrate::LegacyRemoteInstallIntent> MatchingLegacyRemoteIntent(
    const std::vector<migrate::LegacyRemoteInstallIntent>& intents,
    const migrate::LegacyInstallRequest& req);
// The requests are the reviewed intents one for one.
Error ValidateLegacyRemoteBatch(const std::vector<migrate::LegacyRemoteInstallIntent>& intents,
                                const std::vector<migrate::LegacyInstallRequest>& reqs);

// What the installer needs of the sign-in and of the batch engine; unset
// members take the window's sign-in and kitengine's own batch functions.
struct LegacyInstallerDeps {
  std::function<Result<auth::Session>()> LoadSession;
  std::function<Result<std::unique_ptr<kitengine::PreparedAtomicKitInstallBatch>>(
      const ctx::Context&, const std::vector<kitengine::AtomicKitInstallRequest>&)>
      Prepare;
  std::function<Result<std::vector<std::string>>(
      const ctx::Context&, const std::vector<kitengine::AtomicKitInstallRequest>&)>
      PreflightWithRoots;
  std::function<Result<std::vector<kitengine::AtomicKitInstallResult>>(
      kitengine::PreparedAtomicKitInstallBatch*, const ctx::Context&)>
      Install;
  std::function<Error(kitengine::PreparedAtomicKitInstallBatch*)> Close;
};
// The deps with every unset member filled.
LegacyInstallerDeps CompleteLegacyInstallerDeps(LegacyInstallerDeps d);

class LegacyAPIInstaller : public migrate::LegacyZolvaneInstaller,
                           public migrate::LegacyZolvaneBatchInstaller,
                           public migrate::LegacyZolvaneProjectionPreflighter,
                           public migrate::LegacyZolvanePreparedInstaller {
 public:
  LegacyAPIInstaller(std::string current_version,
                     std::vector<migrate::LegacyRemoteInstallIntent> intents, std::string kits_dir,
                     LegacyInstallerDeps deps = {});
  ~LegacyAPIInstaller() override;
  LegacyAPIInstaller(const LegacyAPIInstaller&) = delete;
  LegacyAPIInstaller& operator=(const LegacyAPIInstaller&) = delete;

  Error PreflightZolvane(const ctx::Context& ctx, const migrate::LegacyInstallRequest& req) override;
  Result<std::vector<std::string>> PreflightZolvaneProjections(
      const ctx::Context& ctx, const std::vector<migrate::LegacyInstallRequest>& reqs) override;
  Error PreflightZolvanes(const ctx::Context& ctx,
                          const std::vector<migrate::LegacyInstallRequest>& reqs) override;
  Result<std::vector<migrate::LegacyInstallResult>> InstallZolvanes(
      const ctx::Context& ctx, const std::vector<migrate::LegacyInstallRequest>& reqs) override;
  Result<migrate::LegacyInstallResult> InstallZolvane(
      const ctx::Context& ctx, const migrate::LegacyInstallRequest& req) override;
  void DiscardPreparedZolvanes() override;

  // The engine requests of a batch: the reviewed remote installs when the
  // installer holds intents, else local installs from the kits folder.
  Result<std::vector<kitengine::AtomicKitInstallRequest>> ProjectionRequests(
      const std::vector<migrate::LegacyInstallRequest>& reqs) const;
  Result<std::vector<kitengine::AtomicKitInstallRequest>> RemoteRequests(
      const std::vector<migrate::LegacyInstallRequest>& reqs) const;
  bool HoldsBatch() const { return prepared_ != nullptr; }

 private:
  Result<std::vector<kitengine::AtomicKitInstallResult>> InstallHeld(const ctx::Context& ctx);

  std::string currentVersion_;
  std::vector<migrate::LegacyRemoteInstallIntent> intents_;
  std::string kitsDir_;
  LegacyInstallerDeps deps_;
  std::optional<auth::Session> session_;
  std::unique_ptr<kitengine::PreparedAtomicKitInstallBatch> prepared_;
};

}  // namespace zv::api
