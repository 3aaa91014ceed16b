/*
 * Moves a kit's Claude Code install between plugin and native delivery.
 * ApplyInstallModeTransitionWithPending drives it: it checks authorization, clears stale plugin
 * residue, makes sure a snapshot exists and, for a switch to native, deactivates each plugin
 * target and deletes the files that still match its manifest. A switch to plugin mode gets no
 * further here than the snapshot. Steps report through TransitionLines, which carries changes and
 * warnings beside the error, so a failure half way still tells what was done.
 */
#include "commands/kitcmd/transition.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "adapters/claude_code/manifest.h"
#include "adapters/claude_code/plugin_activation.h"
#include "adapters/claude_code/plugin_deactivation.h"
#include "adapters/claude_code/plugin_moderesidue.h"
#include "adapters/claude_code/projectruntime_record.h"
#include "adapters/claude_code/takeover.h"
#include "base/fault/fault.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "commands/kitcmd/paths.h"
#include "runtime/backups/capture.h"
#include "runtime/fsutil/file.h"

namespace zv::kitcmd {

namespace {

// For kit "demo" this gives "zv-demo". The name serves both for deactivation and as the default
// folder name, so the two must stay the same.
std::string PluginName(const std::string& kit) { return "zv-" + kit; }

// Unlinks a path only when it is a regular file (never a link or folder).
bool RemoveRegularFile(const std::string& path) {
  // lstat looks at the entry itself; stat would follow a link and report its target as a regular
  // file.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return ::unlink(path.c_str()) == 0;
}

// Removes the empty folders from dir's parent chain up to, and with, stop.
void RemoveEmptyParents(std::string dir, const std::string& stop) {
  // rmdir refuses a folder that still has content, and that refusal ends the climb. With stop
  // "/p/zv-demo" and dir "/p/zv-demo/skills/x", it tries x, then skills, then zv-demo, and goes no
  // higher.
  while (dir.size() >= stop.size() && dir.compare(0, stop.size(), stop) == 0) {
    if (::rmdir(dir.c_str()) != 0) return;
    if (dir == stop) return;
    dir = pathx::Dir(dir);
  }
}

// The result of a pass that only reads, made before anything is deactivated or deleted. Manifest
// entries that are gone from disk or have an unsafe path are in neither list.
struct PluginUninstall {
  std::vector<std::string> removable;  // absolute, owned and unchanged
  std::vector<std::string> preserved;  // absolute, changed by the user
  // Counted for the warning only; the logs themselves are not deleted.
  int hookLogs = 0;
};

// The kit's own files below the plugin folder, by its install manifest: a
// file whose bytes still hash as recorded is the kit's; any other stays.
Result<PluginUninstall> PlanPluginUninstall(const std::string& plugin_dir,
                                            const claude_code::InstallManifest& m) {
  PluginUninstall plan;
  for (const auto& e : m.Files) {
    // The recorded path is checked before it is joined to the plugin folder, so an entry that
    // fails the check never becomes a deletion.
    if (!claude_code::InstallManifestRelPathIsSafe(e.RelPath)) continue;
    std::string path = pathx::Join({plugin_dir, claude_code::CanonicalRelPath(e.RelPath)});
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    // A link or folder where the manifest recorded a file is not what the kit wrote, so it is kept
    // without hashing.
    if (!S_ISREG(st.st_mode)) {
      plan.preserved.push_back(path);
      continue;
    }
    auto data = fsutil::ReadFile(path);
    // An unreadable file ends the whole plan. The caller plans before it deactivates, so the
    // plugin is still untouched then.
    if (!data.ok()) return Errorf("plan plugin cleanup: read {}: {}", path, data.error());
    if (claude_code::HashBytes(*data) == e.SHA256)
      plan.removable.push_back(path);
    else
      plan.preserved.push_back(path);
  }
  std::string logs = pathx::Join({plugin_dir, "hooks", ".logs"});
  std::error_code ec;
  // A missing log folder sets ec at once, so the body does not run and the count stays 0.
  for (auto it = std::filesystem::directory_iterator(logs, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++plan.hookLogs;
  return plan;
}

// Deletes in manifest order and stops at the first file that cannot be removed; files deleted
// before that are not put back here.
Error ExecutePluginUninstall(const std::string& plugin_dir, const PluginUninstall& plan) {
  for (const auto& p : plan.removable) {
    struct stat st {};
    // A failed removal counts only while the path still exists; a file that vanished after
    // planning is already in the wanted state.
    if (!RemoveRegularFile(p) && ::lstat(p.c_str(), &st) == 0)
      return Error::New(fmt::format("remove plugin file {}: {}", p, std::strerror(errno)));
    RemoveEmptyParents(pathx::Dir(p), plugin_dir);
  }
  // The lifecycle records go with the last owned file; with preserved
  // files left the folder is no longer a kit install.
  for (const char* rel : {".zolvane/install-manifest.json", ".zolvane/native-skill-paths.json"})
    RemoveRegularFile(pathx::Join({plugin_dir, rel}));
  // The plugin folder itself goes once nothing is left in it. If an empty .claude-plugin is still
  // there, the first climb stops at the plugin folder and the second removes both; a preserved
  // file or a hook log keeps the folder.
  RemoveEmptyParents(pathx::Join({plugin_dir, ".zolvane"}), plugin_dir);
  RemoveEmptyParents(pathx::Join({plugin_dir, ".claude-plugin"}), plugin_dir);
  return {};
}

// A removal that left nothing behind gives an empty list, so it adds no warning.
std::vector<std::string> PreservedInstallModeWarnings(const std::string& label,
                                                      const std::string& plugin_dir,
                                                      const PluginUninstall& plan) {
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

// Copies field by field into the transaction's own type; a field added to both types is not
// carried over until it is added here too.
installtxn::PendingInstallModeTransition PendingInstallModeTransition::ForTransaction() const {
  installtxn::PendingInstallModeTransition t;
  t.Kind = Kind;
  t.PluginTargets = PluginTargets;
  t.ProjectDir = ProjectDir;
  return t;
}

// The refusal messages below put this text first and continue after a semicolon, so it ends
// without a period. A kind other than the two known ones gets the last sentence.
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

// The intent check comes before the approval check. With kind native-to-plugin, switchToPlugin
// false and modeTransitionApproved true, the run is still refused, because approval alone does not
// cover removing a native install.
Error ValidateInstallModeTransitionAuthorization(const InitParams& params,
                                                 const PendingInstallModeTransition& pending) {
  if (!pending.Required()) return {};
  if (pending.Kind == kNativeToPlugin && !params.switchToPlugin)
    return NativeToPluginExplicitIntentError(params.kitName);
  if (!params.modeTransitionApproved)
    return Error::New(fmt::format("{}; re-run with --yes to switch modes safely",
                                  InstallModeTransitionDescription(params.kitName, pending.Kind)));
  return {};
}

// A missing or unreadable manifest counts as no match. Names are compared trimmed, so " demo "
// matches "demo", but two empty names do not match.
bool HasZolvaneInstallManifestForKit(const std::string& root, const std::string& kit) {
  auto m = claude_code::ReadInstallManifest(root);
  return m.ok() && m->has_value() && strutil::TrimSpace((*m)->Kit) == strutil::TrimSpace(kit) &&
         !strutil::TrimSpace(kit).empty();
}

// The list returned holds warnings and is empty when the deactivation went through. A missing
// claude CLI is not an error: the user gets the command to run, and the caller goes on with the
// switch.
Result<std::vector<std::string>> DeactivateClaudePluginState(
    const ctx::Context& ctx, const std::string& kit, const claude_code::ActivationConfig& cfg) {
  Error err = claude_code::DeactivatePlugin(ctx, PluginName(kit), cfg);
  if (!err) return std::vector<std::string>{};
  if (const auto* manual = claude_code::AsManualDeactivationRequired(err))
    return std::vector<std::string>{"claude-code: claude CLI not found; deactivate manually: claude "
                                    "plugin uninstall " +
                                    manual->PluginRef + " --scope " + manual->Scope};
  return Errorf("kit init: deactivate claude-code plugin: {}", err);
}

// Takes the targets in order and returns at the first error, with the lines of the finished
// targets still in out.
TransitionLines RemovePluginInstallForNativeTransition(
    const ctx::Context& ctx, const std::string& claude_home, const InitParams& params,
    const PendingInstallModeTransition& pending) {
  TransitionLines out;
  const std::string& kit = params.kitName;
  for (const auto& target : pending.PluginTargets) {
    const bool project = target.Scope == "project";
    claude_code::ActivationConfig cfg;
    // A user-level target keeps the default configuration. A project target uses the project
    // folder itself as plugins root and needs its own ownership record path.
    if (project) {
      cfg.Scope = "project";
      cfg.ProjectDir = target.ProjectDir;
      cfg.PluginsRoot = target.ProjectDir;
      auto record = claude_code::ProjectRuntimeOwnershipPath(target.ProjectDir, PluginName(kit));
      if (!record.ok()) {
        out.err = record.error();
        return out;
      }
      cfg.RuntimeOwnershipPath = *record;
    }
    // A folder named by the target wins. Otherwise it is derived: for kit "demo", zv-demo below
    // the project folder or below the plugins root of the Claude home.
    std::string plugin_dir = target.PluginDir;
    if (plugin_dir.empty()) {
      if (project) {
        plugin_dir = pathx::Join({target.ProjectDir, PluginName(kit)});
      } else {
        auto root = claude_code::ResolvePluginsRoot(claude_home);
        if (!root.ok()) {
          out.err = root.error();
          return out;
        }
        plugin_dir = pathx::Join({*root, PluginName(kit)});
      }
    }
    auto manifest = claude_code::ReadInstallManifest(plugin_dir);
    // A readable manifest is not enough; it must also name this kit, or the hashes in it would
    // decide about another kit's files.
    if (manifest.ok() && manifest->has_value() && HasZolvaneInstallManifestForKit(plugin_dir, kit)) {
      auto plan = PlanPluginUninstall(plugin_dir, **manifest);
      if (!plan.ok()) {
        out.err = plan.error();
        return out;
      }
      // Deactivation sits between planning and deleting: if it fails, the source files are all
      // still there.
      auto lines = DeactivateClaudePluginState(ctx, kit, cfg);
      if (!lines.ok()) {
        out.err = lines.error();
        return out;
      }
      Append(out.warnings, *lines);
      if (Error e = ExecutePluginUninstall(plugin_dir, *plan)) {
        out.err = e;
        return out;
      }
      if (Error e = fault::Hit("kitcmd.transition.plugin-removed")) {
        out.err = e;
        return out;
      }
      Append(out.warnings, PreservedInstallModeWarnings("claude-code plugin", plugin_dir, *plan));
      out.changes.push_back(
          project ? "deactivated Claude Code project plugin install before project-native install"
                  : "deactivated Claude Code plugin install before native global install");
    } else {
      // Without a matching manifest there are no hashes to tell the kit's files from the user's,
      // so the plugin is only deactivated and its folder is left whole.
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
                                               const InitParams& params) {
  TransitionLines out;
  auto dest = ResolveInstallDestination(params.targets, params.global, params.buildOnly,
                                        params.switchToPlugin);
  if (!dest.ok()) {
    out.err = dest.error();
    return out;
  }
  // Other destinations return empty lines, with the plugin marketplace entry left alone.
  if (*dest != "claude-native-global") return out;
  auto r = claude_code::RemoveClaudePluginModeResidue(claude_home, params.kitName);
  // Notices and the change line are filled in even when r.err is set, so the caller sees what
  // happened before the error.
  out.warnings = r.notices;
  if (r.changed)
    out.changes.push_back(
        "removed stale Claude Code plugin marketplace entry before native global install");
  out.err = r.err;
  return out;
}

Error EnsureInstallModeTransitionSnapshot(const ctx::Context& ctx, const std::string& claude_home,
                                          claude_code::ClaudeTakeoverResult* takeover,
                                          const InitParams& params,
                                          const PendingInstallModeTransition& pending) {
  (void)pending;
  // A snapshot already taken by the takeover is reused. As this comes before the noBackup check,
  // --no-backup is refused only when a new snapshot would be needed.
  if (takeover != nullptr && !takeover->SnapshotID.empty()) return {};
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
  // Storing the id lets the caller name the snapshot and makes a second call with the same
  // takeover return early.
  if (takeover != nullptr) takeover->SnapshotID = std::string(*id);
  return {};
}

TransitionLines ApplyInstallModeTransitionWithPending(const ctx::Context& ctx,
                                                      const std::string& claude_home_in,
                                                      claude_code::ClaudeTakeoverResult* takeover,
                                                      const InitParams& params,
                                                      const PendingInstallModeTransition& pending) {
  TransitionLines out;
  // Authorization is checked first because the residue cleanup below can already change the Claude
  // home.
  if (Error e = ValidateInstallModeTransitionAuthorization(params, pending)) {
    out.err = e;
    return out;
  }
  // This assignment replaces all of out, so no line may be appended before it. The cleanup also
  // runs when no transition is pending.
  out = CleanupClaudePluginModeResidue(claude_home_in, params);
  if (out.err || !pending.Required()) return out;
  std::string claude_home = claude_home_in;
  // The snapshot and the removal need a real folder, so an empty home is resolved here.
  if (claude_home.empty()) {
    auto h = claude_code::ResolveClaudeHome("");
    if (!h.ok()) {
      out.err = h.error();
      return out;
    }
    claude_home = *h;
  }
  if (Error e = EnsureInstallModeTransitionSnapshot(ctx, claude_home, takeover, params, pending)) {
    out.err = e;
    return out;
  }
  if (pending.Kind == kPluginToNative) {
    TransitionLines r = RemovePluginInstallForNativeTransition(ctx, claude_home, params, pending);
    // The lines are merged before the error is looked at, or the changes of targets finished
    // before a failure would be lost.
    Append(out.changes, r.changes);
    Append(out.warnings, r.warnings);
    if (r.err) {
      out.err = r.err;
      return out;
    }
    // Reached only when every plugin target went through.
    out.warnings.push_back(kModeSwitchRestartWarning);
  }
  return out;
}

}  // namespace zv::kitcmd
