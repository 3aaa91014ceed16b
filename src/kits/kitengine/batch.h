// The atomic kit install batch: a list of kit-into-runtime installs that
// either all stay or all leave the runtime files as they were before the
// batch began. Used by the migration from the legacy product.
//
// Calling order: PrepareKitRequestsAtomically (nothing is written into a
// runtime; each kit source is frozen into a private copy and the runtime
// paths the installs will write are found by a build-only dry run), then
// OutputRoots any number of times, then Install once (under the kit
// lifecycle lock) or Close. Close after Install is harmless.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "kits/kitengine/run.h"
#include "secrets/auth/session.h"
#include "install/installtxn/emittxn.h"
#include "install/installtxn/routepaths.h"
#include "install/installtxn/routes.h"

namespace zv::kitengine {

struct InstallModeOptions {
  bool PluginMode = false;          // deliver the Claude Code kit as a plugin
  bool TransitionApproved = false;  // a pending native/plugin change is approved
  std::optional<auth::Session> RemoteAuthSession;  // none: the stored sign-in
  std::string LifecycleIntent;  // "migration-owned" skips the legacy-project guard
};

struct AtomicKitInstallRequest {
  std::string Kit;
  std::string KitsDir;  // empty: the default source
  std::string Target;
  std::string ProjectDir;  // required unless Global
  bool Global = false;
  bool Force = false;
  SkillSelection Selection;
  InstallModeOptions Mode;
  bool Remote = false;
  std::string RegistryURL;
  std::string Channel;
  std::string Version;
  std::string CurrentVersion;
};

struct AtomicKitInstallResult {
  std::string Kit;
  std::string Target;
  bool Global = false;
  std::string OutputPath;
  int FilesWritten = 0;
  std::vector<std::string> Warnings;
  std::vector<std::string> Notices;
};

struct PreparedAtomicKitInstall {
  AtomicKitInstallRequest request;
  InstallRequest params;
  std::vector<installtxn::InstallTargetRoute> routes;
  installtxn::PendingInstallModeTransition transition;
  std::vector<std::string> outputRoots;
  std::string snapshotDir;
  std::unique_ptr<installtxn::EmitTransaction> tx;
  std::vector<std::string> notices;
};

// A kit downloaded and verified from the registry.
struct MaterializedRemoteKit {
  std::string kitsDir;
  std::optional<remote_registry::Provenance> provenance;
  std::vector<std::string> notices;
};

// What the batch needs of the install run and of the runtimes. Every slot
// is filled by DefaultAtomicBatchServices; tests replace single slots.
struct AtomicBatchServices {
  std::function<Result<InstallOutcome>(const ctx::Context&, InstallRequest)> run;
  std::function<Result<MaterializedRemoteKit>(const ctx::Context&, const InstallRequest&)>
      materialize_remote;
  // The pending change of Claude Code delivery mode of an install, and the
  // check of its preconditions and authorisation.
  std::function<Result<installtxn::PendingInstallModeTransition>(const ctx::Context&,
                                                                 const InstallRequest&)>
      detect_transition;
  std::function<Error(const ctx::Context&, const InstallRequest&,
                      const installtxn::PendingInstallModeTransition&)>
      check_transition;
  // Whether the skill store is on for a scope (global flag, project folder).
  std::function<bool(bool, const std::string&)> store_enabled_for;
  // The skill alias collision check over several plans (force, no backup).
  std::function<Error(const std::vector<SkillProjectionPlan>&, bool, bool)>
      check_alias_collisions;
  installtxn::RouteServices routes;
  installtxn::EmitPathServices emit_paths;
  // The product home that keeps the transactions' journals.
  std::function<Result<std::string>()> product_home;
};

AtomicBatchServices DefaultAtomicBatchServices();

// The batch removes its snapshot folders when it goes away unclosed.
struct PreparedAtomicKitInstallBatch {
  PreparedAtomicKitInstallBatch() = default;
  PreparedAtomicKitInstallBatch(const PreparedAtomicKitInstallBatch&) = delete;
  PreparedAtomicKitInstallBatch& operator=(const PreparedAtomicKitInstallBatch&) = delete;
  ~PreparedAtomicKitInstallBatch();

  std::vector<PreparedAtomicKitInstall> prepared;
  bool consumed = false;
  AtomicBatchServices services;
};

// Each accepts an absent batch.
std::vector<std::string> OutputRoots(const PreparedAtomicKitInstallBatch* batch);
Error Close(PreparedAtomicKitInstallBatch* batch);
// Needs the kit lifecycle lock's held mark in ctx. On success one result per
// request, in request order.
Result<std::vector<AtomicKitInstallResult>> Install(PreparedAtomicKitInstallBatch* batch,
                                                    const ctx::Context& ctx);

Result<std::unique_ptr<PreparedAtomicKitInstallBatch>> PrepareKitRequestsAtomically(
    const ctx::Context& ctx, const std::vector<AtomicKitInstallRequest>& requests,
    AtomicBatchServices services = DefaultAtomicBatchServices());

Result<std::vector<std::string>> PreflightKitRequestsAtomicallyWithOutputRoots(
    const ctx::Context& ctx, const std::vector<AtomicKitInstallRequest>& requests,
    AtomicBatchServices services = DefaultAtomicBatchServices());

// The trimmed targets of the other requests for the same kit and scope.
std::vector<std::string> AtomicCompanionTargets(
    const std::vector<AtomicKitInstallRequest>& requests, size_t index);

Result<PreparedAtomicKitInstall> PrepareAtomicKitInstall(const ctx::Context& ctx,
                                                         const std::vector<std::string>& companions,
                                                         const AtomicKitInstallRequest& request,
                                                         const AtomicBatchServices& services);

// Freezes the kit and the kits it extends into a new temporary folder, one
// sub-folder per kit id, and opens a source over it.
struct KitSourceSnapshot {
  std::string dir;
  std::shared_ptr<const kitsource::Source> source;
};
Result<KitSourceSnapshot> SnapshotAtomicKitSource(const ctx::Context& ctx,
                                                  const kitsource::Source* source,
                                                  const std::string& kit);

// The batch-wide skill alias preflight over the installs whose flag is set.
Error PreflightAtomicSkillAliases(const ctx::Context& ctx,
                                  const std::vector<PreparedAtomicKitInstall>& prepared,
                                  const std::vector<bool>& flags,
                                  const AtomicBatchServices& services);

// Finds the runtime paths an install will write outside its lifecycle
// folders by a build-only run into a temporary folder.
Result<std::vector<std::string>> PreflightAtomicKitProjection(
    const ctx::Context& ctx, const InstallRequest& params, const AtomicKitInstallRequest& request,
    const AtomicBatchServices& services);

}  // namespace zv::kitengine
