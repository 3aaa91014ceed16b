/*
 * Moves a kit between its native and its plugin install within one scope, around an install run.
 * BeginInstallModeSwitch detects the pending switch, checks its approval, opens a transaction over
 * what will change and, when going native, removes the plugin install before the run writes. The
 * other direction waits for FinishInstallModeSwitch, which removes the native install only after
 * the run succeeded. InstallModeSwitch carries the pending state, the transaction and the
 * collected lines from one to the other, and a failure after the transaction has opened leads
 * either of them to try a rollback.
 */
#include "kits/kitengine/transition.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include <istream>
#include "adapters/agentmodelstate/store.h"
#include "adapters/framework/behaviour.h"
#include "adapters/framework/homes.h"
#include "adapters/framework/manifest.h"
#include "adapters/framework/observer.h"
#include "base/fault/fault.h"
#include "base/io/writer.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "kits/kitengine/modeservices.h"
#include "kits/kitengine/uninstall.h"
#include "install/installtxn/modetxn.h"
#include "kits/kitengine/errors.h"
#include "kits/kitengine/paths.h"
#include "platform/fsutil/file.h"
#include "platform/runtimeinfo/ids.h"
#include "platform/runtimeinfo/runtimeinfo.h"
#include "platform/userenv/userenv.h"
#include "state/backups/capture.h"

namespace zv::kitengine {

namespace {

// A switch between install modes is the plugin-delivering row's: it does
// the runtime's part and names the plugin's folder.
Result<PluginRow> Plugin(const std::vector<std::string>& targets = {}) {
  return PluginRowOf(targets);
}

// A local summary that feeds the warning texts; the executor works from its own
// kituninstall::Plan.
struct PluginUninstall {
  std::vector<std::string> removable;  // absolute, owned and unchanged
  std::vector<std::string> preserved;  // absolute, changed by the user
  int hookLogs = 0;
};

std::vector<std::string> PreservedInstallModeWarnings(const std::string& label,
                                                      const std::string& plugin_dir,
                                                      const PluginUninstall& plan) {
  // The lines give counts, not file names, and a zero count adds no line: two preserved files and
  // no logs produce a single warning.
  std::vector<std::string> out;
  if (!plan.preserved.empty())
    out.push_back(fmt::format("{} cleanup preserved {} user-modified file(s) under {}", label,
                              plan.preserved.size(), plugin_dir));
  if (plan.hookLogs > 0)
    out.push_back(fmt::format("{} cleanup kept {} hook diagnostic log(s) under {}", label,
                              plan.hookLogs, pathx::Join({plugin_dir, "hooks", ".logs"})));
  return out;
}

void Append(std::vector<std::string>& to, const std::vector<std::string>& from) {
  to.insert(to.end(), from.begin(), from.end());
}

}  // namespace

installtxn::PendingInstallModeTransition PendingInstallModeTransition::ForTransaction() const {
  // Takes over just what the transaction needs; the detected modes stay behind, as they serve the
  // decision and the warnings.
  installtxn::PendingInstallModeTransition t;
  t.Kind = Kind;
  t.PluginTargets = PluginTargets;
  t.ProjectDir = ProjectDir;
  return t;
}

// The text has no final punctuation because callers continue it, with "; re-run with --yes" in
// errors or a full stop in the prompt. Every kind but the two switches gets the last sentence.
std::string InstallModeTransitionDescription(const std::string& kit, const std::string& kind) {
  if (kind == kNativeToPlugin)
    return "mixed Claude Code install modes detected for " + kit +
           ": switching to plugin mode will remove same-scope ZV-owned native Claude Code files "
           "after activation";
  if (kind == kPluginToNative)
    return "mixed Claude Code install modes detected for " + kit +
           ": switching to native mode will deactivate the same-scope Zolvane plugin and remove "
           "its ZV-owned source tree";
  return "no Claude Code install-mode transition required";
}

Error NativeToPluginExplicitIntentError(const std::string& kit) {
  return Error::New(fmt::format(
      "{}; --yes only confirms prompts and cannot authorize removal of a native install; keep "
      "native mode, or re-run with --switch-to-plugin to replace it intentionally",
      InstallModeTransitionDescription(kit, kNativeToPlugin)));
}

Error ValidateInstallModeTransitionAuthorization(const InstallRequest& params,
                                                 const PendingInstallModeTransition& pending) {
  if (!pending.Required()) return {};
  // Tested before the general approval, so a user who passed only --yes is told about
  // --switch-to-plugin and not asked to pass --yes again.
  if (pending.Kind == kNativeToPlugin && !params.capabilityOptions.PluginDelivery.SwitchToPlugin)
    return NativeToPluginExplicitIntentError(params.kitName);
  if (!params.modeTransitionApproved)
    return Error::New(fmt::format("{}; re-run with --yes to switch modes safely",
                                  InstallModeTransitionDescription(params.kitName, pending.Kind)));
  // Approval is tied to the kind the user was shown: a yes to plugin-to-native does not carry over
  // if detection now finds native-to-plugin. With no kind recorded, this comparison is skipped.
  if (!params.approvedTransitionKind.empty() && params.approvedTransitionKind != pending.Kind)
    return Error::New(
        "init: Claude Code install-mode state changed after confirmation; re-run to review and "
        "approve the current transition");
  return {};
}

bool HasZolvaneInstallManifestForKit(const std::string& root, const std::string& kit) {
  // An unreadable manifest, a missing one, one naming another kit and a blank kit name all answer
  // false, so callers treat each of them as an install whose origin is unproven.
  auto m = framework::ReadInstallManifest(root);
  return m.ok() && m->has_value() && strutil::TrimSpace((*m)->Kit) == strutil::TrimSpace(kit) &&
         !strutil::TrimSpace(kit).empty();
}

Result<std::vector<std::string>> DeactivateClaudePluginState(
    const ctx::Context& ctx, const std::string& kit, const framework::PluginActivation& cfg) {
  // A missing claude program is the hook's warning, not an error.
  std::vector<std::string> warnings;
  ZV_ASSIGN_OR_RETURN(PluginRow row, Plugin());
  Error err = row.Caps->DeactivatePlugin(ctx, row.Caps->PluginFolderName(kit), cfg, warnings);
  if (!err) return warnings;
  return Errorf("kit init: deactivate claude-code plugin: {}", err);
}

TransitionLines RemovePluginInstallForNativeTransition(
    const ctx::Context& ctx, const std::string& claude_home, const InstallRequest& params,
    const PendingInstallModeTransition& pending) {
  // Lines gathered for earlier targets stay in the result beside err, so a failure at the second
  // target still reports what was done for the first.
  TransitionLines out;
  const std::string& kit = params.kitName;
  auto row = Plugin(params.targets);
  if (!row.ok()) {
    out.err = row.error();
    return out;
  }
  const std::string plugin_name = row->Caps->PluginFolderName(kit);
  for (const auto& target : pending.PluginTargets) {
    const bool project = target.Scope == "project";
    // For a user-scope target the activation keeps its defaults; a project target fills in scope,
    // folders and ownership record.
    framework::PluginActivation cfg;
    if (project) {
      cfg.Scope = "project";
      cfg.ProjectDir = target.ProjectDir;
      cfg.PluginsRoot = target.ProjectDir;
      // Looked up before anything of this target is removed, so a failure here leaves its plugin
      // folder as it was.
      auto record = row->Caps->ProjectPluginRecord(target.ProjectDir, plugin_name);
      if (!record.ok()) {
        out.err = record.error();
        return out;
      }
      cfg.RuntimeOwnershipPath = *record;
    }
    std::string plugin_dir = target.PluginDir;
    // The folder found by detection wins. Without one it is derived: project /p with plugin folder
    // name k gives /p/k, and user scope uses the plugins root instead of /p.
    if (plugin_dir.empty()) {
      if (project) {
        plugin_dir = pathx::Join({target.ProjectDir, plugin_name});
      } else {
        auto root = framework::ResolvePluginsRoot(claude_home);
        if (!root.ok()) {
          out.err = root.error();
          return out;
        }
        plugin_dir = pathx::Join({*root, plugin_name});
      }
    }
    // The manifest decides how far the removal goes: with it the files are uninstalled, without it
    // the plugin is only deactivated and its tree stays.
    if (HasZolvaneInstallManifestForKit(plugin_dir, kit)) {
      // The removal is the uninstall's: the same plan (every file proven
      // unchanged) and the same executor, each removal proven again right
      // before it happens. The install-mode transaction holds the folders.
      kituninstall::Services svc = UninstallServices();
      kituninstall::Intent intent;
      intent.configProviders = kituninstall::kClaudeSettings;
      auto planned =
          kituninstall::PlanPluginUninstallWithIntent(ctx, svc, kit, params.kitsDir, plugin_dir, cfg,
                                                      intent);
      if (!planned.ok()) {
        out.err = Errorf("init: plan the removal of the claude-code plugin install: {}",
                         planned.error());
        return out;
      }
      const kituninstall::Plan& uninstall = *planned;
      // Added before execution, so the plan's warnings reach the caller even if a later step
      // fails.
      Append(out.warnings, uninstall.warnings);
      // A plugin folder without its plugin.json is still enabled in the
      // settings: it is taken out of Claude Code first.
      if (uninstall.deactivationSteps.empty()) {
        auto lines = DeactivateClaudePluginState(ctx, kit, cfg);
        if (!lines.ok()) {
          out.err = lines.error();
          return out;
        }
        Append(out.warnings, *lines);
      }
      kituninstall::ExecuteResult done = kituninstall::ExecutePluginUninstall(ctx, svc, uninstall);
      // Read before the error test: an execution that stops half-way may already have something to
      // report.
      Append(out.warnings, done.warnings);
      if (done.err) {
        out.err = done.err;
        return out;
      }
      // Sits after the removal and before its change line. A failure raised here therefore looks
      // to the caller like a real one with the plugin already gone, which is the case a rollback
      // has to handle.
      if (Error e = fault::Hit("kitcmd.transition.plugin-removed")) {
        out.err = e;
        return out;
      }
      PluginUninstall plan;
      plan.preserved = uninstall.preserved;
      plan.hookLogs = static_cast<int>(uninstall.hookLogs.size());
      Append(out.warnings, PreservedInstallModeWarnings("claude-code plugin", plugin_dir, plan));
      out.changes.push_back(
          project ? "deactivated Claude Code project plugin install before project-native install"
                  : "deactivated Claude Code plugin install before native global install");
    } else {
      // Nothing proves that these files came from the kit, so only the runtime's plugin state is
      // changed, and a warning names the folder left in place.
      auto lines = DeactivateClaudePluginState(ctx, kit, cfg);
      if (!lines.ok()) {
        out.err = lines.error();
        return out;
      }
      Append(out.warnings, *lines);
      out.warnings.push_back(
          "preserved legacy plugin source tree because install provenance is unavailable: " +
          plugin_dir);
      out.changes.push_back(
          "deactivated Claude Code plugin state while preserving unprovenanced source tree");
    }
  }
  return out;
}

TransitionLines CleanupClaudePluginModeResidue(const std::string& claude_home,
                                               const InstallRequest& params,
                                               runtimeinfo::Destination dest) {
  TransitionLines out;
  // Other destinations return here before claude_home is read, which is why a caller may pass it
  // empty for them.
  if (!(dest.IsNative() && dest.IsUserWide())) return out;
  auto row = Plugin(params.targets);
  if (!row.ok()) {
    out.err = row.error();
    return out;
  }
  auto r = row->Caps->RemovePluginModeResidue(claude_home, params.kitName);
  out.warnings = r.notices;
  if (r.changed)
    out.changes.push_back(
        "removed stale Claude Code plugin marketplace entry before native global install");
  // Set last, so notices and a change already made are reported together with the error.
  out.err = r.err;
  return out;
}

Error EnsureInstallModeTransitionSnapshot(const ctx::Context& ctx, const std::string& claude_home,
                                          framework::HomeTakeover* takeover,
                                          const InstallRequest& params,
                                          const PendingInstallModeTransition& pending) {
  (void)pending;
  // A recorded id means a recovery point exists already. BeginInstallModeSwitch stores the
  // transaction's id there, which keeps this step from taking a second snapshot.
  if (takeover != nullptr && !takeover->SnapshotID.empty()) return {};
  // Comes after the id test, so --no-backup is refused only when a new snapshot would have to be
  // taken.
  if (params.noBackup)
    return Error::New(
        "init: mixed Claude Code install modes require a recovery snapshot; re-run without "
        "--no-backup");
  backups::SnapshotDirOptions opts;
  opts.Label = "pre-kit-init mode switch " + params.kitName;
  opts.AllowEmpty = true;
  // Transcripts, caches and telemetry are not what a switch changes.
  opts.Excludes = backups::HomeSnapshotExcludes(claude_home);
  auto id = backups::SnapshotDir(ctx, claude_home, opts);
  if (!id.ok()) return Errorf("init: snapshot {} before mode switch: {}", claude_home, id.error());
  // Handing the id back lets a repeated call with the same takeover return at the first test.
  if (takeover != nullptr) takeover->SnapshotID = std::string(*id);
  return {};
}

TransitionLines ApplyInstallModeTransitionWithPending(const ctx::Context& ctx,
                                                      const std::string& claude_home_in,
                                                      framework::HomeTakeover* takeover,
                                                      const InstallRequest& params,
                                                      const PendingInstallModeTransition& pending,
                                                      runtimeinfo::Destination destination) {
  TransitionLines out;
  // Authorization comes first because the residue step below may already write; a refused switch
  // must leave everything as it found it.
  if (Error e = ValidateInstallModeTransitionAuthorization(params, pending)) {
    out.err = e;
    return out;
  }
  // Replaces the still empty result. The step runs whether or not a switch is pending, and its own
  // destination test limits it to user-wide native installs.
  out = CleanupClaudePluginModeResidue(claude_home_in, params, destination);
  if (out.err || !pending.Required()) return out;
  std::string claude_home = claude_home_in;
  if (claude_home.empty()) {
    auto h = framework::ResolveClaudeHome("");
    if (!h.ok()) {
      out.err = h.error();
      return out;
    }
    claude_home = *h;
  }
  // Must precede the removal: a snapshot taken afterwards would no longer hold the plugin files
  // that a recovery needs.
  if (Error e = EnsureInstallModeTransitionSnapshot(ctx, claude_home, takeover, params, pending)) {
    out.err = e;
    return out;
  }
  // Only this direction removes anything here. For native-to-plugin the old install stays until
  // the run has succeeded, so a failed plugin install does not cost the user the working native
  // one.
  if (pending.Kind == kPluginToNative) {
    TransitionLines r = RemovePluginInstallForNativeTransition(ctx, claude_home, params, pending);
    // Merged before the error is looked at, so targets already handled are still reported.
    Append(out.changes, r.changes);
    Append(out.warnings, r.warnings);
    if (r.err) {
      out.err = r.err;
      return out;
    }
    out.warnings.push_back(kModeSwitchRestartWarning);
  }
  return out;
}

// ---- The install run's side. ----

Result<PendingInstallModeTransition> DetectPendingInstallModeTransition(const InstallRequest& p) {
  // Answers before the destination is resolved, so a build or a run without a plugin-capable
  // target cannot fail on that step.
  if (p.buildOnly || !framework::AnyOffers(&framework::Behaviour::plugin_delivery, p.targets))
    return PendingInstallModeTransition{};
  ZV_ASSIGN_OR_RETURN(
      runtimeinfo::Destination dest,
      kitengine::ResolveInstallDestination(p.targets, p.global, p.buildOnly,
                                           p.capabilityOptions.PluginDelivery.SwitchToPlugin));
  return DetectPendingInstallModeTransition(p, dest);
}

Result<PendingInstallModeTransition> DetectPendingInstallModeTransition(
    const InstallRequest& p, runtimeinfo::Destination dest) {
  PendingInstallModeTransition out;
  if (p.buildOnly ||
      !framework::AnyOffers(&framework::Behaviour::plugin_delivery, p.targets))
    return out;
  ZV_ASSIGN_OR_RETURN(std::string claude_home, framework::ResolveClaudeHome(""));
  ZV_ASSIGN_OR_RETURN(std::string home, framework::ResolveZolvaneHome(""));
  ZV_ASSIGN_OR_RETURN(PluginRow row, Plugin(p.targets));
  // Both scopes are read whatever the destination: one decides about a switch, and the other is
  // needed for the coexistence warnings.
  ZV_ASSIGN_OR_RETURN(auto user, row.Caps->DetectInstallModes(claude_home, home, p.kitName));
  ZV_ASSIGN_OR_RETURN(std::string project,
                      installtxn::TransitionProjectDir(InstallModeParamsOf(p)));
  ZV_ASSIGN_OR_RETURN(auto proj, row.Caps->DetectProjectInstallModes(project, claude_home,
                                                                       home, p.kitName));
  out.Modes = user;
  // Modes then describes the user scope except for this one field, which comes from the project;
  // its PluginEnabled is still the user scope's.
  out.Modes.ProjectNativeActive = proj.ProjectNativeActive;
  out.ProjectModes = proj;
  out.ProjectDir = project;
  // Only the destination's own scope can start a switch. A user-wide native install with the user
  // plugin enabled yields one "user" target and plugin-to-native; a plugin enabled only in the
  // project yields nothing here and is left to the coexistence warning.
  if (dest.IsNative() && dest.IsUserWide()) {
    if (out.Modes.PluginEnabled) out.PluginTargets.push_back({"user", "", out.Modes.PluginDir});
    if (!out.PluginTargets.empty()) out.Kind = kPluginToNative;
  } else if (dest.IsPlugin() && dest.IsUserWide()) {
    if (out.Modes.GlobalNativeActive) out.Kind = kNativeToPlugin;
  } else if (dest.IsNative() && dest.IsProject()) {
    // The project folder travels with the target because the removal uses it for the activation
    // scope and for deriving a missing plugin folder.
    if (proj.PluginEnabled) out.PluginTargets.push_back({"project", project, proj.PluginDir});
    if (!out.PluginTargets.empty()) out.Kind = kPluginToNative;
  } else if (dest.IsPlugin() && dest.IsProject()) {
    if (proj.ProjectNativeActive) out.Kind = kNativeToPlugin;
  }
  return out;
}

std::vector<std::string> InstallModeCoexistenceWarnings(runtimeinfo::Destination dest,
                                                        const PendingInstallModeTransition& pt) {
  const char* tail =
      "; project commands/rules may shadow user entries and hooks from both scopes may run";
  // Each branch looks at the opposite scope, since two modes in the same scope are a switch and
  // not coexistence. A user-wide install with the kit active in the project gets the first line.
  if (dest.IsUserWide() && (pt.ProjectModes.ProjectNativeActive || pt.ProjectModes.PluginEnabled))
    return {std::string("the same kit is also installed in the current Claude Code project") + tail};
  if (dest.IsProject() && (pt.Modes.GlobalNativeActive || pt.Modes.PluginEnabled))
    return {std::string("the same kit is also installed in Claude Code user scope") + tail};
  return {};
}

Error RunInstallModeTransitionPrompt(const InstallModeTransitionPrompt& req) {
  if (req.Kind.empty()) return {};
  // Precedes the Yes test on purpose: going to plugin mode needs its own flag, and a general yes
  // must not stand in for it.
  if (req.Kind == kNativeToPlugin && !req.SwitchToPlugin)
    return NativeToPluginExplicitIntentError(req.Kit);
  if (req.Yes) return {};
  const std::string desc = InstallModeTransitionDescription(req.Kit, req.Kind);
  // Nobody could answer the question in these cases, so the run fails with advice instead of
  // waiting for input.
  if (req.NoInteractive || !req.StdinIsTerminal || req.In == nullptr)
    return Error::New(desc + "; re-run with --yes to switch modes safely");
  if (req.Out != nullptr) {
    // Quiet drops the explanation but not the question, as an answer is still awaited. A prompt
    // that cannot be written ends the run before anything is read.
    if (!req.Quiet) ZV_TRY_STATUS(req.Out->Write("[i] " + desc + ".\n"));
    ZV_TRY_STATUS(req.Out->Write("Continue? [y/N]: "));
  }
  std::string line;
  std::getline(*req.In, line);
  // Only a broken stream is an error. End of input leaves the line empty, which counts as a no
  // below.
  if (req.In->bad()) return Error::New("init: read install-mode confirmation");
  std::string answer = strutil::ToLower(std::string(strutil::TrimSpace(line)));
  // Trimmed and lower-cased, " Yes " is accepted; an empty line or any other word aborts, matching
  // the capital N in the prompt.
  if (answer == "y" || answer == "yes") return {};
  // A failed write is ignored because the abort is already decided and must be what the caller
  // sees.
  if (req.Out != nullptr) (void)req.Out->Write("[!] aborted by user\n");
  return kitengine::ErrInstallAborted();
}

Result<NativeRoot> NativeInstallRootForPluginTransition(const InstallRequest& p,
                                                        runtimeinfo::Destination dest) {
  if (dest.IsPlugin() && dest.IsUserWide()) {
    // This is the folder of the kit's install records, not the one its files were written into.
    ZV_ASSIGN_OR_RETURN(std::string root, framework::NativeMetadataDir("", p.kitName));
    return NativeRoot{root, true};
  }
  if (dest.IsPlugin() && dest.IsProject()) {
    ZV_ASSIGN_OR_RETURN(std::string project,
                        installtxn::TransitionProjectDir(InstallModeParamsOf(p)));
    // For project /p and kit k this gives /p/.zolvane/adapters/, then the plugin row's id, then k.
    // RemoveNativeInstallForPluginTransition builds the same path, so the two must change
    // together.
    return NativeRoot{pathx::Join({project, ".zolvane", "adapters",
                                   PluginRowId(p.targets), p.kitName}),
                      true};
  }
  return NativeRoot{};
}

namespace {

// Only names the file in error texts; the manifest itself is read through
// framework::ReadInstallManifest, which takes the root.
std::string ManifestPathOf(const std::string& root) {
  return pathx::Join({root, ".zolvane", "install-manifest.json"});
}

}  // namespace

Error ValidateInstallModeTransitionPreconditions(const InstallRequest& p,
                                                 const PendingInstallModeTransition& pending,
                                                 runtimeinfo::Destination destination) {
  ZV_TRY_STATUS(ValidateInstallModeTransitionAuthorization(p, pending));
  // The other direction needs no manifest up front, because its removal can fall back to
  // deactivating the plugin and keeping the files.
  if (pending.Kind != kNativeToPlugin) return {};
  ZV_ASSIGN_OR_RETURN(NativeRoot nr, NativeInstallRootForPluginTransition(p, destination));
  if (!nr.found) return {};
  // The removal makes the same test, but only after the plugin has been installed. Asking here
  // turns a certain late failure into a refusal before the first write.
  if (!HasZolvaneInstallManifestForKit(nr.root, p.kitName))
    return Error::New(fmt::format(
        "init: cannot switch {} to plugin mode because its same-scope native install lacks a "
        "valid Zolvane install manifest at {}; repair or reinstall native mode, then retry",
        p.kitName, ManifestPathOf(nr.root)));
  return {};
}

namespace {

// Where a native install of one scope keeps its files and records.
struct NativeInstallSite {
  // Given to rmdir at the end, so it disappears only when no other kit has a folder left in it.
  std::string parent;     // the lifecycle folders of all kits of the scope
  std::string root;       // this kit's lifecycle folder
  std::string files_dir;  // the Claude folder its files were written into
  // More than a label: RemoveNativeInstallAt compares this text to choose the project or the
  // user-wide plan, so the literal has to match there.
  const char* scope_name; // "global-native" or "project-native"
  const char* label;
  const char* change;
};

// Removes the kit's native files by its ownership index (a file still
// holding the recorded bytes and claimed by no other kit goes; anything
// else stays and is reported), then its lifecycle folder.
TransitionLines RemoveNativeInstallAt(const ctx::Context& ctx, const InstallRequest& p,
                                      const NativeInstallSite& site) {
  TransitionLines out;
  // Asked again although the preconditions covered it, because the whole install run lies between
  // that check and this removal.
  if (!HasZolvaneInstallManifestForKit(site.root, p.kitName)) {
    out.err = Error::New(fmt::format(
        "refusing to remove same-scope {} install without valid Zolvane provenance at {}",
        site.scope_name, ManifestPathOf(site.root)));
    return out;
  }
  const std::string& claude_dir = site.files_dir;
  // The string_view makes this a comparison of text; two plain char pointers would be compared by
  // address.
  const bool project = std::string_view(site.scope_name) == "project-native";
  // The warnings about hook registrations the user changed are read off
  // the settings as they are now; the uninstall executor then strips them.
  auto row = Plugin(p.targets);
  if (!row.ok()) {
    out.err = row.error();
    return out;
  }
  auto changed =
      row->Caps->NativeRemovalWarnings(site.parent, site.root, claude_dir, p.kitName, project);
  if (!changed.ok()) {
    out.err = changed.error();
    return out;
  }
  Append(out.warnings, *changed);

  // The removal itself is the uninstall's: the same plan (every file proven
  // unchanged and nobody else's) and the same executor, each removal and
  // rewrite proven again right before it happens. The install-mode
  // transaction holds the folders; the settings rewrite is told to it.
  kituninstall::Services svc = UninstallServices();
  // Only a placeholder, since the variable needs a value before the branches. Both of them assign
  // it, so this error is never reported.
  Result<kituninstall::Plan> planned = Error::New("unplanned");
  if (project) {
    planned = kituninstall::PlanProjectNativeUninstall(ctx, svc, p.kitName, p.kitsDir, site.root);
  } else {
    kituninstall::Intent intent;
    intent.configProviders = kituninstall::kClaudeSettings;
    planned = kituninstall::PlanPluginUninstallWithIntent(ctx, svc, p.kitName, p.kitsDir, site.root,
                                                          {}, intent);
  }
  if (!planned.ok()) {
    out.err = Errorf("init: plan the removal of the {} install: {}", site.label, planned.error());
    return out;
  }
  // Not const, because the hooks and flags set below are part of what the executor is given.
  kituninstall::Plan& uninstall = *planned;
  const framework::MutationObserver observer = framework::MutationObserverFrom(ctx);
  // The hooks capture locals by reference, which holds because the executor runs before this
  // function returns. Points other than the settings write return an empty Error and so raise no
  // objection.
  uninstall.mutationHook = [&](const std::string& point, const std::string& path) -> Error {
    if (point == "before-config-write" && observer.before) return observer.before(path);
    return {};
  };
  uninstall.postMutationHook = [&](const std::string& point, const std::string& path,
                                   const std::string* data, uint32_t mode) -> Error {
    if (point != "after-config-write") return {};
    // Without data there is no content to report, so the observer is left out, but the fault point
    // below is still reached.
    if (data != nullptr && observer.after) {
      if (Error e = observer.after(path, *data, mode)) return e;
    }
    // Placed after the observer's call, so a failure raised here finds the settings write already
    // reported.
    return fault::Hit("kitcmd.transition.native-registrations-removed");
  };
  uninstall.cleanupNativeDirs = true;
  uninstall.removeHookLogs = true;
  kituninstall::ExecuteResult done = kituninstall::ExecutePluginUninstall(ctx, svc, uninstall);
  // As in the plugin removal, the warnings are kept even when the execution failed.
  Append(out.warnings, done.warnings);
  if (done.err) {
    out.err = done.err;
    return out;
  }
  PluginUninstall plan;
  for (const std::string& f : uninstall.removable)
    if (f.rfind(claude_dir + "/", 0) == 0) plan.removable.push_back(f);
  // Files outside the Claude folder are left out of the report. The added slash makes this a
  // folder test: /h/.claude-old/x does not match /h/.claude.
  for (const std::string& f : uninstall.preserved)
    if (f.rfind(claude_dir + "/", 0) == 0) plan.preserved.push_back(f);
  std::error_code ec;
  // Done only after the executor has succeeded. The folder holds the manifest that proves the
  // install's origin, so removing it earlier would leave a failed removal with nothing to check
  // against on a retry.
  std::filesystem::remove_all(site.root, ec);
  if (ec) {
    out.err =
        Error::New(fmt::format("remove native lifecycle folder {}: {}", site.root, ec.message()));
    return out;
  }
  ::rmdir(site.parent.c_str());
  if (Error e = fault::Hit("kitcmd.transition.native-removed")) {
    out.err = e;
    return out;
  }
  Append(out.warnings, PreservedInstallModeWarnings(site.label, claude_dir, plan));
  // Added as the last step, so the change is reported only when every step above went through.
  out.changes.push_back(site.change);
  return out;
}

}  // namespace

TransitionLines RemoveNativeInstallForPluginTransition(const ctx::Context& ctx,
                                                       const InstallRequest& p,
                                                       runtimeinfo::Destination dest) {
  TransitionLines out;
  NativeInstallSite site;
  if (dest.IsPlugin() && dest.IsUserWide()) {
    auto root = framework::NativeMetadataDir("", p.kitName);
    if (!root.ok()) {
      out.err = root.error();
      return out;
    }
    auto home = framework::ResolveClaudeHome("");
    if (!home.ok()) {
      out.err = home.error();
      return out;
    }
    // The home is normalized first because RemoveNativeInstallAt uses it as a text prefix of file
    // paths. The parent is the folder above this kit's records, shared with other kits.
    site = {pathx::Dir(*root), *root, pathx::Clean(*home), "global-native",
            "claude-code global native",
            "removed Claude Code global-native install after user plugin activation"};
  } else if (dest.IsPlugin() && dest.IsProject()) {
    auto project = installtxn::TransitionProjectDir(InstallModeParamsOf(p));
    if (!project.ok()) {
      out.err = project.error();
      return out;
    }
    const std::string parent =
        pathx::Join({*project, ".zolvane", "adapters", PluginRowId(p.targets)});
    site = {parent, pathx::Join({parent, p.kitName}), pathx::Join({*project, ".claude"}),
            "project-native", "claude-code project native",
            "removed Claude Code project-native install before plugin activation"};
  } else {
    // A native destination replaces no native install, so the result is empty and carries no
    // error.
    return out;
  }
  return RemoveNativeInstallAt(ctx, p, site);
}

TransitionLines FinalizeNativeToPluginTransition(const ctx::Context& ctx, const InstallRequest& p,
                                                 runtimeinfo::Destination destination) {
  TransitionLines out = RemoveNativeInstallForPluginTransition(ctx, p, destination);
  // A restart is advised only when the removal succeeded; on failure the caller goes for a
  // rollback instead.
  if (!out.err) out.warnings.push_back(kModeSwitchRestartWarning);
  return out;
}

InstallModeSwitch::~InstallModeSwitch() = default;

Result<std::unique_ptr<InstallModeSwitch>> BeginInstallModeSwitch(
    const ctx::Context& ctx, const InstallRequest& p, runtimeinfo::Destination dest) {
  auto sw = std::make_unique<InstallModeSwitch>();
  // Kept for FinishInstallModeSwitch, which needs the same destination to find the native install
  // it removes.
  sw->destination = dest;
  // Until the switch starts, a failure is a refusal before any write.
  // A detection that cannot read the runtime state (a settings file that
  // does not parse) finds no transition; the install then fails on the same
  // file with its own, more precise message.
  auto detected = DetectPendingInstallModeTransition(p, dest);
  // When detection failed, pending keeps its default value, and the steps below treat the run as
  // one without a switch.
  if (detected.ok()) sw->pending = std::move(detected).value();
  if (Error e = ValidateInstallModeTransitionPreconditions(p, sw->pending, dest))
    return kitengine::MarkInstallNotAttempted(e);
  Append(sw->lines.warnings, InstallModeCoexistenceWarnings(dest, sw->pending));
  std::string claude_home;
  // Resolved only where it is used: for the residue of a user-wide native install and for a
  // pending switch. In the remaining case it stays empty, and the residue step returns without
  // reading it.
  if ((dest.IsNative() && dest.IsUserWide()) || sw->pending.Required()) {
    ZV_ASSIGN_OR_RETURN(claude_home, framework::ResolveClaudeHome(""));
  }
  framework::HomeTakeover takeover;
  if (sw->pending.Required()) {
    if (p.progress) p.progress("Switching install mode");
    // Refused before the transaction opens. The similar test in
    // EnsureInstallModeTransitionSnapshot would not be reached later, because the transaction's
    // snapshot id ends that function first.
    if (p.noBackup)
      return kitengine::MarkInstallNotAttempted(Error::New(
          "init: mixed Claude Code install modes require a recovery snapshot; re-run without "
          "--no-backup"));
    // One snapshot of exactly what the switch changes; a failed install
    // rolls the switch back with it.
    // The plugin output lands under the project (project scope) or the
    // plugins root; a project's native install keeps its lifecycle records
    // in the project, not under the product home.
    installtxn::InstallModeServices svc = InstallModeServicesFromAdapters();
    std::string parent;
    // Picks the folder that the transaction gets as parent: the plugins root for a user-wide
    // switch to plugin, the Claude home for a user-wide switch to native, and the project folder
    // for either direction in a project.
    if (p.global && p.capabilityOptions.PluginDelivery.SwitchToPlugin) {
      ZV_ASSIGN_OR_RETURN(parent, framework::ResolvePluginsRoot(""));
    } else if (p.global) {
      // A native global install writes into the Claude home, which the
      // transaction captures whole; the plugin folder it replaces lies
      // inside it and must not be captured a second time.
      parent = claude_home;
    } else {
      parent = sw->pending.ProjectDir;
      const std::string project = sw->pending.ProjectDir;
      const std::string row = PluginRowId(p.targets);
      // Captured by value because project and row end with this block, while svc goes on to the
      // transaction below.
      svc.native_metadata_dir = [project, row](const std::string& kit) -> Result<std::string> {
        return pathx::Join({project, ".zolvane", "adapters", row, kit});
      };
    }
    installtxn::InstallModeTransactionOperation op{InstallModeParamsOf(p),
                                                   sw->pending.ForTransaction(), parent};
    // The run records the models of the kit's Claude Code agents as it
    // writes them, before the switch commits: a switch rolled back must
    // leave that record describing the agent files it put back. Its folder
    // is written only under the lifecycle lock this run holds.
    ZV_ASSIGN_OR_RETURN(std::string product_home, userenv::Home());
    // The model record sits outside the folders of the switch itself, so its folder is added as an
    // extra root. A user-wide install passes an empty project.
    op.extraRoots.push_back(pathx::Dir(agentmodelstate::Store{product_home}.Path(
        PluginRowId(p.targets), p.global ? std::string() : sw->pending.ProjectDir)));
    ZV_ASSIGN_OR_RETURN(sw->txn, installtxn::BeginInstallModeTransaction(ctx, {op}, svc));
    // Passing the id on makes the apply step below rely on the transaction's snapshot and not take
    // one of its own.
    takeover.SnapshotID = sw->txn->SnapshotID();
  }
  // No transaction is open on this path, so sw->txn stays empty and FinishInstallModeSwitch has
  // nothing to roll back or commit.
  if (!sw->pending.Required()) {
    // Stale residue of an earlier plugin install is tidied on the way; a
    // settings file it cannot read is left to the install to report.
    TransitionLines residue = CleanupClaudePluginModeResidue(claude_home, p, dest);
    Append(sw->lines.changes, residue.changes);
    Append(sw->lines.warnings, residue.warnings);
    if (residue.err)
      sw->lines.warnings.push_back("stale Claude Code plugin marketplace residue not removed: " +
                                   residue.err.Message());
    return sw;
  }
  // Runs under the open transaction. It checks authorization again, and for native-to-plugin it
  // removes no install yet.
  TransitionLines applied =
      ApplyInstallModeTransitionWithPending(ctx, claude_home, &takeover, p, sw->pending, dest);
  Append(sw->lines.changes, applied.changes);
  Append(sw->lines.warnings, applied.warnings);
  if (applied.err) {
    Error err = applied.err;
    if (sw->txn) {
      (void)sw->txn->RecordPostImages();
      // Uses a background context, so a cancelled ctx, which may be the very reason for the
      // failure, does not also stop the files from being put back. If the rollback is refused, the
      // new error keeps both causes.
      if (Error rb = sw->txn->Rollback(ctx::Context::Background()))
        err = Error::Wrapping(err.Message() + "\ninit: automatic rollback refused: " + rb.Message(),
                              {err, rb});
    }
    return err;
  }
  return sw;
}

Result<InstallOutcome> FinishInstallModeSwitch(const ctx::Context& ctx, const InstallRequest& p,
                                          InstallModeSwitch* sw, Result<InstallOutcome> run) {
  // Starts from the run's own error, so a failed run goes directly to the rollback and keeps its
  // original cause.
  Error err = run.ok() ? Error{} : run.error();
  // The native install is removed only now, when the plugin that replaces it is in place. A
  // failure of this step is handled like a failed run.
  if (!err && sw->pending.Kind == kNativeToPlugin) {
    TransitionLines fin = FinalizeNativeToPluginTransition(ctx, p, sw->destination);
    Append(sw->lines.changes, fin.changes);
    Append(sw->lines.warnings, fin.warnings);
    if (fin.err) err = Errorf("init: finalize native-to-plugin transition: {}", fin.err);
  }
  if (err) {
    // Without a transaction no mode was switched, and the error goes back unchanged.
    if (sw->txn) {
      (void)sw->txn->RecordPostImages();
      if (Error rb = sw->txn->Rollback(ctx::Context::Background())) {
        Error refused = Errorf("init: automatic rollback refused: {}", rb);
        // When the rollback is refused the files may be left between two modes, so the error also
        // carries the snapshot id and the roots it covers, for a recovery by other means.
        return installtxn::NewRecoveryError(
            Error::Wrapping(err.Message() + "\n" + refused.Message(), {err, refused}),
            {installtxn::BundleRecoverySnapshot(sw->txn->SnapshotID(), sw->txn->Roots())});
      }
    }
    return err;
  }
  // Committed last: the run and the native removal, the two steps that can fail here, are both
  // behind this point, so nothing after it calls for a rollback.
  if (sw->txn) {
    (void)sw->txn->RecordPostImages();
    sw->txn->MarkCommitted();
  }
  // The run holds a value here, because a failed one would have set err and returned above.
  InstallOutcome vm = std::move(run).value();
  // The lines collected since the start of the switch join the outcome only now, after the run's
  // own entries.
  Append(vm.Result.ModeTransitions, sw->lines.changes);
  Append(vm.Warnings, sw->lines.warnings);
  return vm;
}

}  // namespace zv::kitengine
