/*
 * Finds the kits a project holds in both native and plugin mode, moves each to native mode, and
 * reports the outcome as text or JSON. The command callback checks its flags first, then hands the
 * project folder to RepairMixedInstallModes, which fills the result that the view model later
 * renders. That function works in two passes under one lock: it collects every mixed kit without
 * changing anything, then begins a single transaction over the whole list and applies the kits one
 * by one. The first kit that fails ends the run and triggers a rollback of the transaction, so
 * later kits are not attempted.
 */
#include "commands/kitcmd/repairmode.h"

#include <fmt/format.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "adapters/framework/behaviour.h"
#include "adapters/framework/homes.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "cli/cmdtree/args.h"
#include "cli/flags/flags.h"
#include "cli/help/configure.h"
#include "cli/render/envelope.h"
#include "cli/term/theme.h"
#include "install/installtxn/lifecycle.h"
#include "install/installtxn/modetxn.h"
#include "kits/kitengine/kitengine.h"
#include "platform/fsutil/errors.h"
#include "platform/runtimeinfo/ids.h"

namespace zv::kitcmd {

namespace {

// An empty list gives an empty array, so callers that want the key left out test for emptiness
// themselves.
json::Value Strings(const std::vector<std::string>& v) {
  json::Array a;
  for (const auto& s : v) a.emplace_back(s);
  return a;
}

// The id and verify command are present in each entry. The other keys appear only when they carry
// something, so a reader must treat a missing "unverified" as false.
json::Value SnapshotJSON(const installtxn::RecoverySnapshot& s) {
  json::Object o;
  o.Set("id", s.ID);
  if (!s.Roots.empty()) o.Set("roots", Strings(s.Roots));
  o.Set("verify_command", s.VerifyCommand);
  if (!s.RestoreCommand.empty()) o.Set("restore_command", s.RestoreCommand);
  if (!s.ManualDataPath.empty()) o.Set("manual_data_path", s.ManualDataPath);
  if (s.Unverified) o.Set("unverified", true);
  return o;
}

// Turns the given folder into a cleaned absolute path. Blank or whitespace-only input means the
// working directory, and a relative path is joined to it: "app" given in /work becomes /work/app.
// Only the blank test trims; a path with other characters is used with its spaces intact.
Result<std::string> RepairProjectDir(const std::string& given) {
  std::string dir = given;
  if (strutil::TrimSpace(given).empty()) {
    char buf[PATH_MAX];
    if (::getcwd(buf, sizeof buf) == nullptr)
      return Errorf("kit repair-install-mode: resolve current project: {}", fsutil::Errno(errno));
    dir = buf;
  }
  if (!pathx::IsAbs(dir)) {
    char buf[PATH_MAX];
    if (::getcwd(buf, sizeof buf) == nullptr)
      return Errorf("kit repair-install-mode: resolve project: {}", fsutil::Errno(errno));
    dir = pathx::Join({buf, dir});
  }
  return pathx::Clean(dir);
}

}  // namespace

// "repaired" is set even when nothing was repaired, then with a default json::Value instead of an
// empty array. Snapshots, recovery and warnings are left out when empty.
json::Value InstallModeRepairResult::ToJSON() const {
  json::Object o;
  o.Set("keep", Keep);
  o.Set("projectDir", ProjectDir);
  o.Set("repaired", Repaired.empty() ? json::Value() : Strings(Repaired));
  if (!Snapshots.empty()) o.Set("snapshots", Strings(Snapshots));
  if (!Recovery.empty()) {
    json::Array a;
    for (const auto& s : Recovery) a.push_back(SnapshotJSON(s));
    o.Set("recovery", json::Value(std::move(a)));
  }
  if (!Warnings.empty()) o.Set("warnings", Strings(Warnings));
  o.Set("success", Success);
  return o;
}

// Detection, transaction and transitions happen in this order so that a detection error for one
// kit returns before any kit has been changed. The result is filled along the way, and on a failed
// transition it still holds the recovery entries that the returned error is built from.
Error RepairMixedInstallModes(const ctx::Context& ctx, const std::string& project_in,
                              InstallModeRepairResult* result) {
  ZV_ASSIGN_OR_RETURN(std::string project, RepairProjectDir(project_in));
  ZV_ASSIGN_OR_RETURN(std::string home, framework::ResolveZolvaneHome(""));
  *result = InstallModeRepairResult{};
  // The project and home are resolved before the result is reset, so a failure there leaves the
  // caller's result untouched.
  result->Keep = "native";
  result->ProjectDir = project;
  // Set up front so that the early return for a project without mixed kits already reports
  // success. A failing transition clears it.
  result->Success = true;

  // The lock is taken before detection, so the modes read below are the ones the transitions act
  // on. Lines the lock step reports are kept as warnings of this run.
  auto release = installtxn::AcquireKitLifecycleLockWith(
      ctx, home, [result](const std::string& line) { result->Warnings.push_back(line); }, "",
      false);
  if (!release.ok()) return release.error();
  // Releases the lock on every return path. It is declared before the transaction, and locals are
  // destroyed in reverse order, so the transaction object is gone before the lock is let go.
  struct Unlock {
    installtxn::ReleaseFunc f;
    ~Unlock() {
      if (f) f();
    }
  } unlock{*release};

  // Keeps what detection found for one kit. The same params and pending transition feed the
  // transaction and later the transition itself, so both work from one description.
  struct RepairOperation {
    kitengine::InstallRequest params;                 // NOLINT(readability-identifier-naming)
    kitengine::PendingInstallModeTransition pending;  // NOLINT(readability-identifier-naming)
    std::string runtimeHome;  // NOLINT(readability-identifier-naming): the struct's style
  };
  // Every row that takes a kit both natively and as its plugin, in its own
  // home: a kit in both modes in the project keeps the native one.
  std::vector<RepairOperation> ops;
  for (const auto& row : framework::RowsOffering(&framework::Behaviour::plugin_delivery)) {
    const auto runtime_home = framework::BehaviourOf(row.Id).runtime_home;
    // A row without a runtime home function has no folder to examine and is skipped.
    if (runtime_home == nullptr) continue;
    ZV_ASSIGN_OR_RETURN(std::string row_home, runtime_home());
    ZV_ASSIGN_OR_RETURN(auto kits, row.Caps->ProjectInstallModeKits(project, row_home, home));
    // Gives the kits of a row a stable order, so repeated runs over the same state process them in
    // the same sequence.
    std::sort(kits.begin(), kits.end());
    for (const std::string& kit : kits) {
      ZV_ASSIGN_OR_RETURN(auto modes,
                          row.Caps->DetectProjectInstallModes(project, row_home, home, kit));
      // Both modes must be active for a kit to count as mixed. One with an enabled plugin but no
      // active native install is left alone, and so is the reverse.
      if (!modes.PluginEnabled || !modes.ProjectNativeActive) continue;
      RepairOperation op;
      op.params.kitName = kit;
      op.params.targets = {std::string(row.Id)};
      op.params.baseDir = project;
      // Approval is given here because there is no prompt further on; the command has already
      // insisted on --yes.
      op.params.modeTransitionApproved = true;
      op.pending.Kind = kitengine::kPluginToNative;
      op.pending.Modes = modes;
      op.pending.ProjectDir = project;
      op.pending.PluginTargets.push_back({"project", project, modes.PluginDir});
      op.runtimeHome = row_home;
      ops.push_back(std::move(op));
    }
  }
  // Returning before the transaction begins means a project with nothing to repair gets no
  // snapshot, and the view prints its "none found" line.
  if (ops.empty()) return {};

  // All operations go into one transaction, so a failure in the third kit also puts the first two
  // within reach of the rollback.
  std::vector<installtxn::InstallModeTransactionOperation> txn_ops;
  for (const auto& op : ops)
    txn_ops.push_back({kitengine::InstallModeParamsOf(op.params), op.pending.ForTransaction(),
                       op.runtimeHome});
  ZV_ASSIGN_OR_RETURN(auto txn, installtxn::BeginInstallModeTransaction(
                                    ctx, txn_ops, kitengine::InstallModeServicesFromAdapters()));
  // Without a snapshot ID both lists stay empty, and neither the report nor a recovery error has a
  // recovery entry to show.
  if (!txn->SnapshotID().empty()) {
    result->Snapshots = {txn->SnapshotID()};
    result->Recovery = {installtxn::BundleRecoverySnapshot(txn->SnapshotID(), txn->Roots())};
  }

  // Every repair lands in the project's native delivery.
  ZV_ASSIGN_OR_RETURN(runtimeinfo::Destination destination,
                      kitengine::ResolveInstallDestination(ops.front().params.targets, false,
                                                           false, false));
  for (const auto& op : ops) {
    // The bundle snapshot stands in for the per-kit mode-switch snapshot.
    framework::HomeTakeover takeover;
    takeover.SnapshotID = txn->SnapshotID();
    kitengine::TransitionLines lines = kitengine::ApplyInstallModeTransitionWithPending(
        ctx, op.runtimeHome, &takeover, op.params, op.pending, destination);
    if (lines.err) {
      Error cause = lines.err;
      // The post-images are recorded before the rollback, and failing to record them is only a
      // warning, so the rollback is still tried.
      if (Error post = txn->RecordPostImages()) {
        result->Warnings.push_back(post.Message());
      }
      // A fresh background context is used so that a cancelled command context does not also
      // cancel the undo.
      if (Error rb = txn->Rollback(ctx::Context::Background())) {
        Error refused = Errorf("kit repair-install-mode: automatic rollback refused: {}", rb);
        // When the rollback is refused as well, the message shows both errors on separate lines
        // and both stay wrapped, the original one first.
        cause = Error::Wrapping(lines.err.Message() + "\n" + refused.Message(),
                                {lines.err, refused});
      }
      result->Success = false;
      return installtxn::NewRecoveryError(cause, result->Recovery);
    }
    result->Repaired.push_back(op.params.kitName);
    result->Warnings.insert(result->Warnings.end(), lines.warnings.begin(), lines.warnings.end());
  }
  // Trouble recording the post-images does not undo finished repairs: it becomes a warning and the
  // transaction is still marked committed.
  if (Error post = txn->RecordPostImages()) result->Warnings.push_back(post.Message());
  txn->MarkCommitted();
  // The operations are ordered by runtime row and then by kit, so the names need one more sort to
  // come out alphabetical across rows.
  std::sort(result->Repaired.begin(), result->Repaired.end());
  std::sort(result->Snapshots.begin(), result->Snapshots.end());
  return {};
}

Result<json::Value> InstallModeRepairVM::ToJSON() const {
  return render::WrapJSON("kit.repair_install_mode", Result.ToJSON()).ToValue();
}

Error InstallModeRepairVM::ToPlain(io::Writer& out) const {
  return RenderTo(out, term::NoColorTheme());
}

Error InstallModeRepairVM::ToPretty(io::Writer& out, const term::Theme& theme) const {
  return RenderTo(out, theme);
}

// Shared by the plain and pretty forms, which differ only in the theme. The first failed write
// ends the output and is returned.
Error InstallModeRepairVM::RenderTo(io::Writer& out, const term::Theme& theme) const {
  if (Result.Repaired.empty())
    return out.Write(theme.Marker("info") + " No mixed Claude Code install modes found.\n");
  std::string info = theme.Marker("info");
  ZV_TRY_STATUS(out.Write(fmt::format("{} Kept native mode and deactivated project plugins: {}\n",
                               theme.Marker("ok"), strutil::Join(Result.Repaired, ", "))));
  for (const auto& s : Result.Recovery) {
    ZV_TRY_STATUS(out.Write(fmt::format("{} recovery snapshot: {}\n", info, s.ID)));
    ZV_TRY_STATUS(out.Write(fmt::format("{} verify: {}\n", info, s.VerifyCommand)));
    // A restore command takes precedence over the manual data path, and the path is shown only
    // when there is no command. With neither, the entry ends at its verify line.
    if (!s.RestoreCommand.empty()) {
      ZV_TRY_STATUS(out.Write(fmt::format("{} restore: {}\n", info, s.RestoreCommand)));
    } else if (!s.ManualDataPath.empty()) {
      ZV_TRY_STATUS(out.Write(fmt::format("{} manual recovery data: {}\n", info, s.ManualDataPath)));
    }
  }
  return {};
}

// The callback checks --keep before --yes, so a call lacking both gets the --keep error with code
// 2, and only a call with the right mode gets code 3 for the missing confirmation. Neither refusal
// reaches the repair function.
std::unique_ptr<cmdtree::Command> NewRepairInstallModeCmd(help::HelpSpec spec) {
  auto cmd = std::make_unique<cmdtree::Command>(
      "repair-install-mode", "Repair mixed Claude Code native and project-plugin state");
  cmd->Args = [](cmdtree::Command& c, const std::vector<std::string>& args) -> Error {
    Error e = cmdtree::NoArgs()(c, args);
    return e ? kitengine::CommandError(2, e) : Error{};
  };
  cmd->SilenceErrors = true;
  cmd->SilenceUsage = true;
  cmd->Run = [](cmdtree::Command& c, const std::vector<std::string>&) -> Error {
    flags::UniversalFlags uf = flags::FromCmd(c).Normalize();
    auto r = render::NewFromEnv(c.OutOrStdout(), c.ErrOrStderr(), io::Stdout(), io::Stderr(), uf);
    auto keep = c.Flags().GetString("keep");
    // The flag defaults to an empty string, so leaving it out fails this test just as any mode
    // other than "native" does.
    if (!keep.ok() || *keep != "native")
      return render::EmitError(
          r.get(), uf.JSON,
          kitengine::CommandError(2, "kit repair-install-mode: --keep native is required"));
    if (!uf.Yes)
      return render::EmitError(
          r.get(), uf.JSON,
          kitengine::CommandError(
              3,
              "kit repair-install-mode: review the doctor finding, then re-run with "
              "--yes"));
    auto project = c.Flags().GetString("project-dir");
    // The view model owns the result and the repair fills it in place. On an error it is not
    // rendered; the error alone goes out.
    InstallModeRepairVM vm;
    Error err = RepairMixedInstallModes(c.Context(), project.ok() ? *project : std::string(),
                                        &vm.Result);
    if (err) return render::EmitError(r.get(), uf.JSON, err);
    return r->Render(vm);
  };
  // The help spec is moved into the callback, which therefore keeps its own copy for as long as
  // the command needs it.
  cmd->SetPrepare([spec = std::move(spec)](cmdtree::Command& self) {
    help::ConfigureHelp(&self, spec);
    self.Flags().String("keep", "", "", "Install mode to preserve (required: native)");
    self.Flags().String("project-dir", "", "",
                        "Project containing the conflicting plugin (defaults to current directory)");
    flags::RegisterUniversal(self);
  });
  return cmd;
}

}  // namespace zv::kitcmd
