// Which scope a run addresses, the installs of the same kit in the other
// scopes (each with a ready command), and the report's JSON record.
#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "adapters/framework/behaviour.h"
#include "base/io/writer.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "kits/kituninstall/kituninstall.h"
#include "install/installtxn/anchor.h"
#include "kits/uninstallplan/evidence.h"
#include "platform/runtimeinfo/runtimeinfo.h"

namespace zv::kituninstall {

namespace fs = std::filesystem;

namespace {

bool Has(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// Compares the whole text, so only an identical warning is dropped.
void MergeWarning(UninstallReport& r, const std::string& w) {
  if (!Has(r.Warnings, w)) r.Warnings.push_back(w);
}

// The scope name shown in the report, and the scopes the run itself already visits. The two differ
// because one run may cover more than the name it reports; the covered ones are left out of the
// hints about other installs.
struct Selected {
  std::string reported;
  std::vector<std::string> covered;
};

Selected SelectedUninstallScopes(const Params& p) {
  const bool blank = strutil::TrimSpace(p.projectDir).empty();
  if (p.pluginMode && p.global) return {"global-plugin", {"global-plugin"}};
  if (p.pluginMode) return {"project-plugin", {"project-plugin"}};
  if (!blank) return {"project", {"project"}};
  if (p.global) return {"global", {"global"}};
  // With no flags and no project the run reports `global` but also covers the user plugin folder,
  // as the root resolution for that case visits both. Leaving out `global-plugin` here would point
  // the user to an install this same run handles.
  return {"global", {"global", "global-plugin"}};
}

// An allow list of ASCII characters: a space, `$`, `~`, `%` or any byte outside ASCII forces
// quoting. The backslash passes only for Windows, where it separates path parts; in a POSIX shell
// it is an escape.
bool SafeChar(char c, bool windows) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  if (windows && c == '\\') return true;
  return std::string_view("-_./:=,+@").find(c) != std::string_view::npos;
}

// An empty list becomes a default Value and not an empty array, so keys that are set
// unconditionally from a list can hold either form.
json::Value List(const std::vector<std::string>& v) {
  if (v.empty()) return json::Value();
  json::Array a;
  for (const auto& s : v) a.emplace_back(s);
  return json::Value(std::move(a));
}

}  // namespace

std::string_view HostOS() {
#if defined(_WIN32)
  return "windows";
#elif defined(__APPLE__)
  return "darwin";
#else
  return "linux";
#endif
}

// Leaves a plain argument as it is, to keep printed commands readable. The system is a parameter,
// so either quoting style can be produced on any host.
std::string ShellQuoteArgFor(std::string_view os, const std::string& arg) {
  const bool windows = os == "windows";
  // An empty argument must be quoted, or it would vanish from the command line.
  bool safe = !arg.empty();
  for (char c : arg) safe = safe && SafeChar(c, windows);
  if (safe) return arg;
  if (windows) return "\"" + strutil::ReplaceAll(arg, "\"", "\"\"") + "\"";
  // A single quote cannot be escaped inside single quotes, so the string is closed, the quote is
  // added within double quotes, and the string is opened again: `it's` becomes `'it'"'"'s'`.
  return "'" + strutil::ReplaceAll(arg, "'", "'\"'\"'") + "'";
}

// Looks in the same two kinds of folder that a project uninstall visits, but asks for an install
// marker in each, so a folder that merely exists does not count. Without a marker lookup the
// answer is false.
bool ProjectHoldsNativeKitInstall(const Services& svc, const std::string& dir,
                                  const std::string& kit) {
  if (!svc.has_install_marker) return false;
  for (const std::string& t : svc.project_native_targets) {
    if (svc.has_install_marker(pathx::Join({dir, ".zolvane", "adapters", t, kit}), t)) return true;
  }
  for (const framework::BehaviourEntry& e : framework::BehaviourEntries()) {
    const auto* own = framework::BehaviourOf(e.id).own_lifecycle_folders;
    if (own != nullptr &&
        svc.has_install_marker(own->ProjectLifecycleFolder(dir, kit), std::string(e.id)))
      return true;
  }
  return false;
}

// Turns a run with no scope flags into a project run when the current directory holds an install
// of the kit. Any explicit flag or project path switches this off, and a current directory that
// cannot be read or resolved leaves the parameters untouched, so the run stays at user level.
void ResolveDefaultUninstallScope(const Services& svc, Params& p) {
  if (p.global || p.pluginMode || !strutil::TrimSpace(p.projectDir).empty()) return;
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) return;
  fs::path resolved = fs::canonical(cwd, ec);
  if (ec) return;
  const std::string dir = pathx::Clean(resolved.string());
  if (!ProjectHoldsNativeKitInstall(svc, dir, p.kitName)) return;
  // A folder whose routes are the user-level install (the home folder) is
  // not a project: the run stays user-level.
  if (svc.refuse_project_uninstall &&
      svc.refuse_project_uninstall(dir, p.kitName, UninstallGuardTargets(svc)))
    return;
  // These two are set together. The flag lets the later annotation tell a detected project from
  // one the user named, and look for user-level installs even after a successful removal.
  p.projectDir = dir;
  p.scopeDetected = true;
}

// Gives at most one hint per scope, in a fixed order from project to user plugin. An empty folder
// switches off both project checks. A lookup that fails is treated as no install found, because
// hints are only advice and must not fail the run.
std::vector<ScopeHint> DetectOtherUninstallScopes(const Services& svc, const std::string& kit,
                                                  const std::string& dir,
                                                  const std::vector<std::string>& covered) {
  std::vector<ScopeHint> hints;
  const std::string_view os = HostOS();
  auto marker = [&](const std::string& d, const std::string& rt) {
    return svc.has_install_marker && svc.has_install_marker(d, rt);
  };
  // A plugin folder is a row's that takes plugins and marks it as its own
  // (in a project, beside that row's plugin manifest).
  auto plugin_marked = [&](const std::string& d, bool manifest) {
    for (const auto& row : framework::RowsOffering(&framework::Behaviour::plugin_delivery)) {
      if (marker(d, std::string(row.Id)) &&
          (!manifest || uninstallplan::RegularFileExists(
                            pathx::Join({d, std::string(row.Caps->PluginManifestRel)}))))
        return true;
    }
    return false;
  };
  // The same refusal check that guards a real project run is made here, so the hint does not offer
  // a command that would then be refused.
  if (!dir.empty() && !Has(covered, "project") && ProjectHoldsNativeKitInstall(svc, dir, kit) &&
      !(svc.refuse_project_uninstall &&
        svc.refuse_project_uninstall(dir, kit, UninstallGuardTargets(svc)))) {
    hints.push_back({"project", dir,
                     fmt::format("zv kit uninstall {} --project-dir {} --yes", kit,
                                 ShellQuoteArgFor(os, dir))});
  }
  if (!dir.empty() && !Has(covered, "project-plugin") && svc.project_plugin_dir) {
    for (const auto& row : framework::RowsOffering(&framework::Behaviour::plugin_delivery)) {
      auto plugin = svc.project_plugin_dir(kit, dir, std::string(row.Id));
      if (!plugin.ok() || !plugin_marked(*plugin, true)) continue;
      hints.push_back({"project-plugin", *plugin,
                       fmt::format("zv kit uninstall {} --plugin-mode --project-dir {} --yes", kit,
                                   ShellQuoteArgFor(os, dir))});
      // One hint is enough, since the suggested command visits the plugin folder of every row that
      // takes plugins.
      break;
    }
  }
  if (!Has(covered, "global") && svc.global_lifecycle_dir) {
    for (const std::string& t : svc.global_lifecycle_targets) {
      auto life = svc.global_lifecycle_dir(kit, t);
      if (life.ok() && marker(*life, t)) {
        hints.push_back({"global", *life, fmt::format("zv kit uninstall {} --global --yes", kit)});
        // The suggested command goes through all the global lifecycle targets, so the first one
        // found stands for the rest.
        break;
      }
    }
  }
  if (!Has(covered, "global-plugin") && svc.user_plugin_dir) {
    // Uses the folder as the user configured it, not its canonical form, so the hint shows a path
    // the user recognises.
    auto plugin = svc.user_plugin_dir(kit);
    if (plugin.ok() && plugin_marked(*plugin, false)) {
      hints.push_back({"global-plugin", *plugin,
                       fmt::format("zv kit uninstall {} --global --plugin-mode --yes", kit)});
    }
  }
  return hints;
}

// Runs on a finished report, since it reads the removed and preserved paths and the counters. If
// the run touched something, other installs are mentioned only when the project was detected and
// not asked for. If it touched nothing, it searches the other scopes and explains where the kit
// is, or that there was nothing to remove.
void AnnotateUninstallScope(const Services& svc, UninstallReport& r, const std::string& cwd,
                            const Params& p) {
  Selected sel = SelectedUninstallScopes(p);
  r.Scope = sel.reported;
  r.ScopeDetected = p.scopeDetected;
  if (!r.RemovedPaths.empty() || !r.PreservedPaths.empty()) {
    if (!p.scopeDetected) return;
    // The empty folder limits the search to the two user-level scopes; the project was just
    // handled.
    r.InstalledElsewhere = DetectOtherUninstallScopes(svc, r.Kit, "", sel.covered);
    for (const ScopeHint& h : r.InstalledElsewhere) {
      MergeWarning(r, fmt::format("removed the project install only; {} is still installed in "
                                  "the {} scope ({}); run `{}` to remove it",
                                  r.Kit, h.Scope, h.Path, h.Command));
    }
    return;
  }
  // Empty path lists alone do not prove that nothing was there. The counters must be zero as well
  // and no deactivation steps may be pending.
  r.NothingToRemove = r.Deleted == 0 && r.Preserved == 0 && r.DeactivationSteps.empty();
  std::string probe(strutil::TrimSpace(p.projectDir));
  if (probe.empty()) probe = cwd;
  if (!probe.empty()) {
    auto abs = installtxn::AbsClean(probe);
    // Each step that fails keeps the form reached so far, so a project folder that no longer
    // exists is still probed by its absolute path.
    if (abs.ok()) probe = *abs;
    std::error_code ec;
    fs::path resolved = fs::canonical(probe, ec);
    if (!ec) probe = pathx::Clean(resolved.string());
  }
  r.InstalledElsewhere = DetectOtherUninstallScopes(svc, r.Kit, probe, sel.covered);
  for (const ScopeHint& h : r.InstalledElsewhere) {
    MergeWarning(r, fmt::format("no {} files in the {} scope: {} is installed in the {} scope "
                                "({}); run `{}`",
                                r.Kit, r.Scope, r.Kit, h.Scope, h.Path, h.Command));
  }
  if (r.InstalledElsewhere.empty() && r.NothingToRemove) {
    MergeWarning(r, fmt::format("nothing to remove: {} is not installed in the {} scope", r.Kit,
                                r.Scope));
  }
}

// Spells out the scope already chosen, so a detected project is named with `--project-dir` and the
// command works from any directory. Global takes precedence over a project path, and with neither
// the scope is left to be settled again on the rerun. For kit `demo` and project `/w/my app` a
// POSIX host gets `zv kit uninstall demo --project-dir '/w/my app' --yes`.
std::string KitUninstallRerunCommand(const Params& p) {
  const std::string_view os = HostOS();
  std::vector<std::string> words = {"zv", "kit", "uninstall", p.kitName};
  if (p.pluginMode) words.push_back("--plugin-mode");
  if (p.global) {
    words.push_back("--global");
  } else if (!strutil::TrimSpace(p.projectDir).empty()) {
    words.push_back("--project-dir");
    words.push_back(ShellQuoteArgFor(os, p.projectDir));
  }
  if (!strutil::TrimSpace(p.kitsDir).empty()) {
    words.push_back("--kits-dir");
    words.push_back(ShellQuoteArgFor(os, p.kitsDir));
  }
  words.push_back("--yes");
  return strutil::Join(words, " ");
}

// Some keys are written on every call, among them the four main path lists, the counters and the
// success flag, so a reader can rely on finding them. The others appear only when they have
// something to say, and their absence means empty or false.
json::Value UninstallReport::ToJSON() const {
  json::Object d;
  d.Set("kit", Kit);
  d.Set("dryRun", DryRun);
  d.Set("scope", Scope);
  if (ScopeDetected) d.Set("scopeDetected", true);
  if (NothingToRemove) d.Set("nothingToRemove", true);
  if (!InstalledElsewhere.empty()) {
    json::Array hints;
    for (const ScopeHint& h : InstalledElsewhere)
      hints.emplace_back(json::Object{{"scope", h.Scope}, {"path", h.Path}, {"command", h.Command}});
    d.Set("installedElsewhere", json::Value(std::move(hints)));
  }
  d.Set("pluginDir", PluginDir);
  if (!PluginDirs.empty()) d.Set("pluginDirs", List(PluginDirs));
  d.Set("removedPaths", List(RemovedPaths));
  d.Set("preservedPaths", List(PreservedPaths));
  d.Set("skippedPaths", List(SkippedPaths));
  d.Set("configPaths", List(ConfigPaths));
  if (!DeactivationSteps.empty()) d.Set("deactivationSteps", List(DeactivationSteps));
  if (!Warnings.empty()) d.Set("warnings", List(Warnings));
  json::Object per;
  // The keys in this nested record begin with capitals, unlike those around it. JSON keys are
  // case-sensitive, so changing them would break whoever reads the record.
  for (const auto& [id, a] : ManifestResult.PerAdapter) {
    per.Set(id, json::Object{{"ManifestPath", a.ManifestPath},
                             {"RemovedPaths", List(a.RemovedPaths)},
                             {"AppendPaths", List(a.AppendPaths)},
                             {"SkippedPaths", List(a.SkippedPaths)},
                             {"Skipped", a.Skipped}});
  }
  d.Set("manifestResult",
        json::Object{{"DryRun", ManifestResult.DryRun}, {"PerAdapter", json::Value(std::move(per))}});
  d.Set("deleted", Deleted);
  d.Set("preserved", Preserved);
  d.Set("skipped", Skipped);
  d.Set("success", Success);
  if (!RemovedDiagnosticPaths.empty()) d.Set("removedDiagnosticPaths", List(RemovedDiagnosticPaths));
  if (!KeptEdited.empty()) {
    json::Array kept;
    for (const KeptEditedFile& k : KeptEdited) {
      json::Object o;
      o.Set("path", k.Path);
      o.Set("runtime", k.Runtime);
      if (!k.Skill.empty()) o.Set("skill", k.Skill);
      o.Set("removeCommand", k.RemoveCommand);
      o.Set("stillLoaded", k.StillLoaded);
      kept.push_back(json::Value(std::move(o)));
    }
    d.Set("keptEdited", json::Value(std::move(kept)));
  }
  if (!SnapshotID.empty()) d.Set("snapshotId", SnapshotID);
  if (!SnapshotIDs.empty()) d.Set("snapshotIds", List(SnapshotIDs));
  if (!Recovery.empty()) {
    json::Array rec;
    for (const installtxn::RecoverySnapshot& s : Recovery) {
      json::Object o{{"id", s.ID}, {"roots", List(s.Roots)}, {"verifyCommand", s.VerifyCommand}};
      // A snapshot may lack a restore command or a manual data path, and the key is then left out
      // instead of being written as an empty string.
      if (!s.RestoreCommand.empty()) o.Set("restoreCommand", s.RestoreCommand);
      if (!s.ManualDataPath.empty()) o.Set("manualDataPath", s.ManualDataPath);
      rec.emplace_back(std::move(o));
    }
    d.Set("recovery", json::Value(std::move(rec)));
  }
  return json::Value(std::move(d));
}

}  // namespace zv::kituninstall
