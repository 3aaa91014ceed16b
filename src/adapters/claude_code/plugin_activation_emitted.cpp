// Activation right after a plugin emission: the emitter's root check guards
// both ends, the emitter's commit and (in the project scope) the project
// runtime ownership record are written at the activation's commit point,
// and the two results that ask the user to run commands become warnings.

#include <fmt/format.h>

#include <memory>
#include <optional>

#include "adapters/claude_code/plugin_activation.h"
#include "adapters/claude_code/plugin_activation_files.h"
#include "adapters/claude_code/plugin_deactivation.h"
#include "adapters/claude_code/plugin_marketplace.h"
#include "adapters/claude_code/projectruntime_record.h"
#include "adapters/claude_code/projectruntime_snapshot.h"
#include "adapters/framework/emit.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"

namespace zv::claude_code {

namespace {

struct OwnershipRecordGuard {
  bool used = false;
  ActivationFileSnapshot snap;
  bool restored = false;

  // Puts the record back to its pre-image once; passes the failure through.
  Error Restore(const Error& failure) {
    if (!used || !snap.restorePending || restored) return failure;
    restored = true;
    return RestoreActivationFailure(failure, {&snap});
  }
};

}  // namespace

Result<std::string> ActivateEmittedPlugin(const ctx::Context& ctx, const EmittedPluginActivation& a,
                                          const framework::EmitRequest& req) {
  if (a.RootCheck) {
    if (Error e = a.RootCheck())
      return Errorf("claude-code emitter: emitted plugin root changed before activation: {}", e);
  }
  ActivationConfig cfg;
  cfg.Runner = a.Runner;
  cfg.Scope = std::string(a.UserScope ? kScopeUser : kScopeProject);
  if (!a.UserScope) cfg.ProjectDir = req.ProjectDir;
  cfg.PluginsRoot = req.OutDir;
  cfg.PreMutationCheck = a.RootCheck;
  cfg.FinalizeManual = !req.RequireActivation;

  OwnershipRecordGuard record;
  bool finalized = false;
  auto cleanup = [&](Result<std::string> result) -> Result<std::string> {
    if (finalized) return result;
    Error restore = record.Restore(Error());
    if (!restore) return result;
    Error wrapped = Errorf("cleanup project runtime ownership preimage: {}", restore);
    if (result.ok()) return wrapped;
    return JoinActivationErrors({result.error(), wrapped});
  };

  std::optional<ProjectRuntimeSnapshot> before;
  if (!a.UserScope) {
    auto snap = CaptureProjectRuntimeSnapshot(req.ProjectDir, std::string(kProjectMarketplaceName),
                                              a.PluginName);
    if (!snap.ok())
      return cleanup(Errorf("claude-code emitter: snapshot project runtime: {}", snap.error()));
    before = std::move(snap).value();
    auto path = ProjectRuntimeOwnershipPath(req.ProjectDir, a.PluginName);
    if (!path.ok())
      return cleanup(
          Errorf("claude-code emitter: resolve project runtime ownership: {}", path.error()));
    cfg.RuntimeOwnershipPath = *path;
    record.used = true;
    record.snap.path = *path;
    auto anchored = AnchorActivationSnapshotAtCreating(&record.snap, pathx::Dir(*path));
    if (!anchored.ok())
      return cleanup(
          Errorf("claude-code emitter: anchor project runtime ownership: {}", anchored.error()));
    if (Error e = CaptureActivationSnapshot(&record.snap))
      return cleanup(Errorf("claude-code emitter: snapshot project runtime ownership: {}", e));
  }

  cfg.Finalize = [&]() -> Error {
    if (a.RootCheck) {
      if (Error e = a.RootCheck())
        return Errorf("claude-code emitter: plugin root changed before finalization: {}", e);
    }
    if (before.has_value()) {
      auto write = PrepareOwnershipWrite(*before);
      if (!write.ok())
        return Errorf("claude-code emitter: prepare project runtime ownership: {}", write.error());
      // The mode the written record reads back with, so the restore's
      // comparison with the live file holds.
      record.snap.postimage = ActivationFileImage{write->bytes, RecordedWriteMode(write->perm), true};
      record.snap.postimageSet = true;
      record.snap.restorePending = true;
      if (Error e = CommitOwnershipWrite(*write))
        return Errorf("claude-code emitter: record project runtime ownership: {}", e);
    }
    if (a.Commit) {
      if (Error e = a.Commit()) return record.Restore(e);
    }
    finalized = true;
    return {};
  };

  Error err = ActivatePlugin(ctx, a.PluginName, cfg);
  if (!err) return cleanup(std::string());
  if (const PluginUpdateRequired* u = AsPluginUpdateRequired(err))
    return cleanup("claude-code: " + u->Message());
  if (const ManualActivationRequired* m = AsManualActivationRequired(err)) {
    if (!req.RequireActivation)
      return cleanup(fmt::format(
          "claude-code: claude CLI not found; activate manually: claude plugin marketplace add {} "
          "--scope {} && claude plugin install {} --scope {}",
          strutil::Quote(m->MarketplaceArg), m->Scope, m->PluginRef, m->Scope));
    Error first = Errorf("claude-code emitter: {} activation must complete before replacing native "
                         "mode: {}",
                         cfg.Scope, err);
    Error undo = a.Deactivate ? a.Deactivate(ctx, a.PluginName, cfg)
                              : DeactivatePlugin(ctx, a.PluginName, cfg);
    if (undo && AsManualDeactivationRequired(undo) == nullptr)
      first = JoinActivationErrors(
          {first, Errorf("claude-code emitter: activation cleanup failed: {}", undo)});
    return cleanup(first);
  }
  return cleanup(Errorf("claude-code emitter: {} plugin activation failed: {}", cfg.Scope, err));
}

}  // namespace zv::claude_code
