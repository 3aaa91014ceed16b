/*
 * Judges how kits sit in a Claude home and in a plugins root, and puts each verdict into the
 * CheckResult it is given. Trouble met on the way becomes a status as well: the Run methods return
 * an empty Error on every path, so a caller has to read the result. Two checks share one route,
 * from ResolveKitInstallRoot through a sorted listing and KitDirNames to a test of each folder.
 * The provenance check asks marker, foreign content and backups in turn and stops at the first
 * that settles it. The mixed-mode check gathers evidence per kit and scope, then picks one message
 * by rank.
 */
#include "adapters/claude_code/doctor_install.h"

#include <algorithm>

#include <fmt/format.h>

#include "adapters/claude_code/installmodes.h"
#include "adapters/framework/fsx.h"
#include "adapters/framework/homes.h"
#include "adapters/framework/kitdir.h"
#include "adapters/framework/runtimes.h"
#include "base/json/json.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "core/kitguidance/kitguidance.h"
#include "platform/env/env.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "platform/runtimeinfo/ids.h"

namespace zv::claude_code {

namespace {

// A home set on the check wins over the environment, which is consulted just when the field is
// empty.
Result<std::string> ResolveHome(const std::string& claude_home) {
  if (!claude_home.empty()) return claude_home;
  return framework::ResolveClaudeHomeFromEnv();
}

// The kit folders of a listed root: folders (not plugin identity folders)
// that IsZolvaneKitDir accepts, in name order.
std::vector<std::string> KitDirNames(const std::string& root,
                                     const std::vector<framework::DirEntry>& entries) {
  // The order of the result is the order of entries, so name order holds because the callers pass
  // a ReadDirSorted listing.
  std::vector<std::string> out;
  for (const framework::DirEntry& e : entries) {
    // The two identity folders are dropped by name before the kit test, so they can never be
    // counted as kits, whatever they hold.
    if (!e.is_dir || e.name == ".claude-plugin" || e.name == ".codex-plugin") continue;
    if (framework::IsZolvaneKitDir(e.name, pathx::Join({root, e.name}))) out.push_back(e.name);
  }
  return out;
}

// What Claude Code writes into its home by itself (its session state,
// caches and backups, its config and sign-in files and their backups, the
// registry of its plugin manager, where a plugin install of zv's lands
// too): no sign of another product's install.
bool RuntimeOwnEntry(const std::string& home, const std::string& name) {
  // Accepted whatever it holds, so a home whose sole content is a plugins folder does not count as
  // foreign.
  if (name == "plugins") return true;
  // A settings.json that only enables plugins and names their marketplaces
  // is what the plugin manager writes.
  if (name == "settings.json") {
    const std::string path = pathx::Join({home, name});
    // Lstat does not follow links, so a symlinked settings.json is not regular and counts as
    // foreign. The type has to be known before the open, because opening a FIFO for reading can
    // block until a writer appears.
    auto info = fsutil::Lstat(path);
    if (!info.ok() || !info->IsRegular()) return false;  // never opens a FIFO
    // no_follow repeats the link rule at the open itself, for a path that became a symlink after
    // the Lstat.
    auto f = fsutil::OpenRead(path, /*no_follow=*/true);
    if (!f.ok()) return false;
    auto data = f->ReadAll(1 << 20);
    (void)f->Close();
    // From here on, a file that cannot be read or parsed is not excused: the answer is false and
    // the caller treats the entry as foreign.
    if (!data.ok()) return false;
    auto doc = json::Decode(*data);
    if (!doc.ok() || !doc->is_object()) return false;
    // One other key is enough to make the file foreign. With enabledPlugins alone it passes, with
    // enabledPlugins and hooks it does not, and an empty object passes because the loop finds
    // nothing to object to.
    for (const auto& [key, _] : doc->as_object())
      if (key != "enabledPlugins" && key != "extraKnownMarketplaces") return false;
    return true;
  }
  const framework::Runtime* rt = framework::FindRuntime(runtimeinfo::kClaudeCode);
  if (rt == nullptr) return false;
  // These names must match in full; the prefix rule further down is for the sign-in files alone.
  for (std::string_view lean : rt->info.checkpoint.lean)
    if (name == lean) return true;
  if (rt->setup_probe.sign_in == nullptr) return false;
  // The dot is added before the prefix test so that backups match and mere lookalikes do not: for
  // an own name a.json, a.json.bak is accepted while a.jsonl is not.
  for (std::string_view own : rt->setup_probe.sign_in->sign_in_files)
    if (name == own || strutil::HasPrefix(name, std::string(own) + ".")) return true;
  return false;
}

}  // namespace

// The first non-empty source wins: the argument, then ZOLVANE_PLUGIN_DIR, then the plugins root
// under the user's home. A variable set to nothing counts as unset, and the home is not looked up
// when an earlier source answers.
Result<std::string> ResolveKitInstallRoot(const std::string& install_root) {
  if (!install_root.empty()) return install_root;
  if (std::string env_root = env::Get("ZOLVANE_PLUGIN_DIR"); !env_root.empty()) return env_root;
  ZV_ASSIGN_OR_RETURN(std::string home, framework::UserHome());
  return framework::UserPluginsRoot(home);
}

// Works down from the strongest evidence. A marker decides alone, by its hash; without one the
// home is scanned for entries Claude Code does not write itself, and if there are some, a backup
// covering the home still turns the result green.
Error InstallProvenanceCheck::Run(const ctx::Context& ctx, doctor::CheckResult& out) const {
  out.Name = Name();
  auto home = ResolveHome(ClaudeHome);
  if (!home.ok()) {
    out.Status = doctor::kWarn;
    out.Evidence = "install_provenance: cannot resolve claude home: " + home.error().Message();
    return {};
  }
  // The result has two layers: an error means the marker could not be read, an empty optional
  // means there is none. They must stay apart, since the first warns at once and the second goes
  // on to the content scan.
  auto marker = ReadMarker ? ReadMarker(*home) : install::ReadMarker(*home);
  if (!marker.ok()) {
    out.Status = doctor::kWarn;
    out.Evidence = "install_provenance: marker unreadable: " + marker.error().Message();
    return {};
  }
  if (*marker) {
    const install::Marker& m = **marker;
    // With no KitHash to compare, a readable marker is enough. Otherwise the two hashes must be
    // equal as strings.
    if (KitHash.empty() || KitHash == m.KitHash) {
      out.Status = doctor::kOK;
      out.Evidence = "marker matches installed kit (install_id=" + m.InstallID + ")";
      return {};
    }
    out.Status = doctor::kWarn;
    out.Evidence = "marker drift detected: recorded kit_hash=" + m.KitHash +
                   " does not match current kit_hash=" + KitHash +
                   ". This is expected if you edited installed files. "
                   "Restore with: zv backups restore --latest";
    out.FixCmd = "zv backups restore --latest";
    return {};
  }
  auto entries = framework::ReadDirSorted(*home);
  // One entry that RuntimeOwnEntry rejects makes the home foreign. A home that cannot be listed,
  // for instance because it does not exist, leaves this false and ends in the green result below.
  const bool foreign =
      entries.ok() && std::any_of(entries->begin(), entries->end(), [&](const framework::DirEntry& e) {
        return !RuntimeOwnEntry(*home, e.name);
      });
  if (!foreign) {
    out.Status = doctor::kOK;
    out.Evidence = "no ZV install detected";
    return {};
  }
  // A failed lookup and an empty answer are treated alike: neither proves a backup, so both fall
  // through to the warning.
  auto covering = doctor::NewestBackupCoveringPath(ctx, *home, ListBackups);
  if (covering.ok() && *covering) {
    out.Status = doctor::kOK;
    out.Evidence = "content present in " + *home + " without an ZV marker, but backup " +
                   **covering + " already covers this directory. No action needed.";
    return {};
  }
  out.Status = doctor::kWarn;
  out.Evidence = "content present in " + *home +
                 " without an ZV marker (.zolvane-managed absent) — this may be a Quillmere "
                 "install or content written by another tool. Run `zv setup` to back up "
                 "existing content and complete the Zolvane handoff.";
  out.FixCmd = "zv setup";
  return {};
}

// Sorts what CheckKitDir reports into real problems and missing manifests, then ranks the outcome:
// problems fail, a run cut short warns, and a full run is OK, marked advisory if some kit had no
// manifest.
Error KitIntegrityCheck::Run(const ctx::Context& ctx, doctor::CheckResult& out) const {
  out.Name = Name();
  auto root = ResolveKitInstallRoot(InstallRoot);
  if (!root.ok()) {
    out.Status = doctor::kFail;
    out.Evidence = "kit_integrity: resolve home: " + root.error().Message();
    return {};
  }
  auto entries = framework::ReadDirSorted(*root);
  if (!entries.ok()) {
    // A root that is not there just means nothing was delivered as a plugin, so it skips. Other
    // listing errors fail, because kits may be there that were not checked.
    if (fsutil::IsNotExist(entries.error())) {
      out.Status = doctor::kSkip;
      out.Evidence = fmt::format(
          "install root {} does not exist, no plugin-delivered kits to verify (native installs "
          "are not checked here)",
          *root);
    } else {
      out.Status = doctor::kFail;
      out.Evidence = "read install root: " + entries.error().Message();
    }
    return {};
  }
  const std::vector<std::string> kits = KitDirNames(*root, *entries);
  if (kits.empty()) {
    out.Status = doctor::kSkip;
    out.Evidence = "no plugin-delivered kits to verify (native installs are not checked here)";
    return {};
  }
  // The lists stay apart because an unlisted kit alone must not fail the check.
  std::vector<std::string> problems, unlisted;
  size_t verified = 0;
  for (const std::string& name : kits) {
    if (ctx.Done()) break;
    auto findings = doctor::CheckKitDir(ctx, pathx::Join({*root, name}));
    if (!findings.ok()) {
      // An unreadable kit is recorded as a problem and the loop goes on, so one bad folder does
      // not hide the state of the others.
      problems.push_back(fmt::format("{}: i/o error: {}", name, findings.error().Message()));
    } else {
      for (const std::string& f : *findings) {
        // The sorting rests on the wording of the finding. If CheckKitDir phrases this message
        // differently, kits without a manifest land in problems and turn the check red.
        if (f.find(": no integrity manifest") != std::string::npos)
          unlisted.push_back(f);
        else
          problems.push_back(f);
      }
    }
    // A list the deadline interrupted was not read to its end.
    if (!ctx.Done()) ++verified;
  }
  // Only kits finished before the deadline are counted. If time runs out during the second of
  // three kits, verified stays 1 and the text says 1 of 3, though findings from the second kit are
  // still kept.
  const bool cut = verified < kits.size();
  const std::string stopped =
      fmt::format("kit_integrity stopped at the deadline after verifying {} of {} kit(s); rerun "
                  "`zv doctor --check kit_integrity`",
                  verified, kits.size());
  // Problems outrank the deadline: a mismatch already found is certain even if later kits were not
  // reached. The stop notice is then added on a second line instead of replacing the failure.
  if (!problems.empty()) {
    std::vector<std::string> all = problems;
    all.insert(all.end(), unlisted.begin(), unlisted.end());
    out.Status = doctor::kFail;
    out.Evidence = "hash mismatch detected in: " + strutil::Join(all, ", ");
    if (cut) out.Evidence += "\n" + stopped;
    out.FixCmd = kitguidance::LifecycleCommand("zv kit refresh", doctor::FirstKitNameFromDrift(all),
                                               {"--global", "--yes"});
    return {};
  }
  // Must come before the OK branch, or a run that saw part of the kits would be reported as having
  // verified them all.
  if (cut) {
    out.Status = doctor::kWarn;
    out.Evidence = stopped;
    return {};
  }
  out.Status = doctor::kOK;
  if (unlisted.empty()) {
    out.Evidence = fmt::format("{} kit(s) verified", kits.size());
    return {};
  }
  // A kit shipped without an integrity list is not broken; the report says
  // so and stays green.
  out.Advisory = true;
  // The first number is a difference, which relies on at most one missing-manifest finding per
  // kit: with 5 kits and 2 such findings it reads 3 of 5.
  out.Evidence = fmt::format(
      "{} of {} kit(s) verified; {} have no integrity manifest (informational; signed manifests "
      "are not available for this package): {}",
      kits.size() - unlisted.size(), kits.size(), unlisted.size(), strutil::Join(unlisted, ", "));
  // The same findings go into Details as a list, so a reader of the structured result need not
  // split the sentence.
  json::Array names;
  for (const std::string& u : unlisted) names.emplace_back(u);
  out.Details["unlisted"] = json::Value(std::move(names));
  return {};
}

// Asks ZolvanePluginDir for proof of origin on each kit folder. One unproven folder is enough for
// a warning, and the evidence then lists the unproven ones with their reasons and leaves out the
// removable ones.
Error KitRemovableCheck::Run(const ctx::Context& ctx, doctor::CheckResult& out) const {
  out.Name = Name();
  auto root = ResolveKitInstallRoot(InstallRoot);
  if (!root.ok()) {
    out.Status = doctor::kFail;
    out.Evidence = "kit_removable: resolve home: " + root.error().Message();
    return {};
  }
  auto entries = framework::ReadDirSorted(*root);
  if (!entries.ok()) {
    if (fsutil::IsNotExist(entries.error())) {
      out.Status = doctor::kSkip;
      out.Evidence = fmt::format(
          "install root {} does not exist, no plugin-delivered kits to check (native installs are "
          "not checked here)",
          *root);
    } else {
      out.Status = doctor::kFail;
      out.Evidence = "kit_removable: read install root: " + entries.error().Message();
    }
    return {};
  }
  std::vector<std::string> removable, problems;
  for (const std::string& name : KitDirNames(*root, *entries)) {
    if (ctx.Done()) break;
    doctor::PluginDirProof proof = doctor::ZolvanePluginDir(name, pathx::Join({*root, name}));
    if (proof.Proven)
      removable.push_back(name);
    else
      problems.push_back(name + ": " + proof.Reason);
  }
  if (!problems.empty()) {
    out.Status = doctor::kWarn;
    out.Evidence = fmt::format("{} kit plugin dir(s) need provenance before safe uninstall: {}",
                               problems.size(), strutil::Join(problems, ", "));
    // The placeholder stays in the command because several kits may be listed; the user fills in
    // one of them and gets a dry run.
    out.FixCmd = "zv kit uninstall <kit> --dry-run";
    return {};
  }
  if (!removable.empty()) {
    out.Status = doctor::kOK;
    out.Evidence = fmt::format("{} kit(s) removable: {}", removable.size(),
                               strutil::Join(removable, ", "));
    return {};
  }
  // Reached when no kit folder was sorted into either list, for instance when the root holds just
  // other folders.
  out.Status = doctor::kSkip;
  out.Evidence = "no plugin-delivered kits to check (native installs are not checked here)";
  return {};
}

namespace {

// One row of the kits detail. The scope is passed in because the same kit can have a user row and
// a project row, and the kit name alone would not tell them apart.
json::Value ModesRow(const InstallModes& m, const std::string& scope) {
  json::Object row;
  row.Set("global_native_active", m.GlobalNativeActive);
  row.Set("kit", m.KitName);
  row.Set("native_active", m.NativeActive);
  row.Set("plugin_enabled", m.PluginEnabled);
  row.Set("plugin_ref", m.PluginRef);
  row.Set("plugin_tree_present", m.PluginTreePresent);
  row.Set("project_native_active", m.ProjectNativeActive);
  row.Set("scope", scope);
  return json::Value(std::move(row));
}

// Takes the list by value, so sorting does not disturb the caller's copy.
std::string SortedJoin(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return strutil::Join(v, ", ");
}

}  // namespace

// Finds kits by scope, probes each one, and separates true conflicts, a plugin and a native
// install active in the same scope, from overlaps between scopes. Conflicts fail; overlaps and
// leftover plugin trees give an advisory warning. The context is unnamed because no deadline is
// consulted here.
Error MixedInstallModeCheck::Run(const ctx::Context&, doctor::CheckResult& out) const {
  out.Name = Name();
  auto global = DiscoverInstallModeKitNames(ClaudeHome, ZolvaneHome);
  if (!global.ok()) {
    out.Status = doctor::kWarn;
    out.Evidence = "mixed_install_mode: cannot inspect Claude Code install modes: " +
                   global.error().Message();
    return {};
  }
  // A blank ProjectDir means the working directory. If that cannot be resolved either, project
  // stays empty and is passed on as it is.
  std::string project(strutil::TrimSpace(ProjectDir));
  if (project.empty()) {
    auto wd = pathx::Abs(".");
    if (wd.ok()) project = *wd;
  }
  auto local = DiscoverProjectInstallModeKitNames(project, ClaudeHome, ZolvaneHome);
  if (!local.ok()) {
    out.Status = doctor::kWarn;
    out.Evidence = "mixed_install_mode: cannot inspect project Claude Code install modes: " +
                   local.error().Message();
    return {};
  }
  if (global->empty() && local->empty()) {
    out.Status = doctor::kOK;
    out.Evidence = "no Claude Code Zolvane install-mode evidence detected";
    return {};
  }
  json::Array rows;
  // list_a to list_d hold overlaps across scopes: a is project plugin over global native, b
  // project native over user plugin, c project plugin over user plugin, d project native over
  // global native.
  std::vector<std::string> conflicts, global_conflicts, stale, list_a, list_b, list_c, list_d;
  bool project_conflict = false;
  struct Scoped {
    std::string Name;
    bool Project;
  };
  // A kit found in both scopes is entered twice, so it gets two rows and is judged once as user
  // and once as project.
  std::vector<Scoped> kits;
  for (const std::string& k : *global) kits.push_back({k, false});
  for (const std::string& k : *local) kits.push_back({k, true});
  for (const Scoped& kit : kits) {
    auto user = DetectInstallModes(ClaudeHome, ZolvaneHome, kit.Name);
    // For a user kit this is the user result itself, so a failed probe ends the check below. For a
    // project kit a failed user probe is tolerated and merely leaves user_plugin false.
    Result<InstallModes> own =
        kit.Project ? DetectProjectInstallModes(project, ClaudeHome, ZolvaneHome, kit.Name) : user;
    if (!own.ok()) {
      out.Status = doctor::kWarn;
      out.Evidence = "mixed_install_mode: cannot inspect " + kit.Name + ": " + own.error().Message();
      return {};
    }
    const InstallModes& m = *own;
    const bool user_plugin = user.ok() && user->PluginEnabled;
    const std::string label = kit.Project ? "project" : "user";
    // Added before any verdict, so Details covers conflicting and harmless kits alike.
    rows.push_back(ModesRow(m, label));
    // The native side is taken from the kit's own scope: a project plugin beside a global native
    // install is an overlap for list_a, not a conflict.
    const bool conflict = m.PluginEnabled && (kit.Project ? m.ProjectNativeActive : m.GlobalNativeActive);
    if (kit.Project) {
      // Both tests demand that no project-native install is active, which for a project kit rules
      // out a conflict. So they can stand before the conflict branch without listing a kit twice
      // as broken and as overlapping.
      if (m.PluginEnabled && m.GlobalNativeActive && !m.ProjectNativeActive) list_a.push_back(kit.Name);
      if (m.PluginEnabled && user_plugin && !m.ProjectNativeActive) list_c.push_back(kit.Name);
    }
    if (conflict) {
      conflicts.push_back(kit.Name + " [" + label + "] (" + strutil::Join(m.Evidence, "; ") + ")");
      if (kit.Project)
        project_conflict = true;
      else
        global_conflicts.push_back(kit.Name);
      continue;
    }
    // Past the continue, an active project-native install implies that the project plugin is not
    // enabled, so the next two lists describe native installs only.
    if (kit.Project && m.ProjectNativeActive && m.GlobalNativeActive) list_d.push_back(kit.Name);
    if (kit.Project && m.ProjectNativeActive && user_plugin) list_b.push_back(kit.Name);
    // Files of a plugin are there but nothing enables them: a leftover, not an active mode.
    if (m.PluginTreePresent && !m.PluginEnabled) stale.push_back(kit.Name + " [" + label + "]");
  }
  out.Details["kits"] = json::Value(std::move(rows));
  if (!conflicts.empty()) {
    std::vector<std::string> guidance;
    // Each conflicting user kit gets its own init command, since the repair has to name the kit;
    // project conflicts share one command.
    if (!global_conflicts.empty()) {
      std::vector<std::string> commands;
      for (const std::string& k : global_conflicts)
        commands.push_back("`" +
                           kitguidance::LifecycleCommand("zv kit init", k,
                                                         {"--target", "claude-code", "--global",
                                                          "--force", "--yes"}) +
                           "`");
      guidance.push_back(
          "Repair global/user conflicts with the original kit source: keep native with " +
          strutil::Join(commands, ", "));
    }
    if (project_conflict)
      guidance.push_back(
          "Repair project conflicts from the reported project with `zv kit repair-install-mode "
          "--keep native --yes`");
    out.Status = doctor::kFail;
    out.Evidence = "active Claude Code plugin and native Zolvane install both found for: " +
                   strutil::Join(conflicts, ", ") + ". " + strutil::Join(guidance, "; ") + "; " +
                   "switching to plugin mode requires the explicit `--switch-to-plugin` flag. " +
                   (global_conflicts.empty()
                        ? "Doctor repair keeps the existing native install and deactivates only "
                          "fingerprinted project-plugin state."
                        : "Global/user conflicts require the source-aware commands above; "
                          "automatic doctor repair is intentionally unavailable.");
    // Offered only when all conflicts are in project scope. With one user and one project conflict
    // the evidence carries both pieces of guidance, but no single command is given as the fix.
    if (global_conflicts.empty()) out.FixCmd = "zv kit repair-install-mode --keep native --yes";
    return {};
  }
  // Assumes an overlap or a leftover; the last branch takes both settings back when there is none.
  out.Status = doctor::kWarn;
  out.Advisory = true;
  // Only the first non-empty list is reported, in the order a, b, c, d, stale. With one kit in
  // list_a and another in stale, the message names just the first; the rows in Details still show
  // both.
  if (!list_a.empty()) {
    out.Evidence = "the same Claude Code kit is installed as a global-native kit and a project "
                   "plugin: " +
                   SortedJoin(list_a) +
                   ". Both scopes are preserved; commands or rules may shadow one another and "
                   "hooks from both scopes may run.";
  } else if (!list_b.empty()) {
    out.Evidence = "the same Claude Code kit is installed as a user plugin and in project-native "
                   "scope: " +
                   SortedJoin(list_b) +
                   ". Both scopes are preserved; project commands or rules may shadow "
                   "user-plugin entries and hooks from both scopes may run.";
  } else if (!list_c.empty()) {
    out.Evidence = "the same Claude Code kit is installed as both a user plugin and a project "
                   "plugin: " +
                   SortedJoin(list_c) +
                   ". Both scopes are preserved; project plugin entries may shadow user-plugin "
                   "entries and hooks from both scopes may run.";
  } else if (!list_d.empty()) {
    out.Evidence = "the same Claude Code kit is installed in global-native and project-native "
                   "scope: " +
                   SortedJoin(list_d) +
                   ". Both installs are preserved; commands or rules may shadow one another and "
                   "hooks from both scopes may run.";
  } else if (!stale.empty()) {
    out.Evidence = "stale Claude Code Zolvane plugin source tree without active enablement: " +
                   strutil::Join(stale, ", ") +
                   ". This is not mixed active mode; remove the tree manually if no longer needed.";
  } else {
    out.Status = doctor::kOK;
    out.Advisory = false;
    out.Evidence = "Claude Code Zolvane install modes are not mixed";
  }
  return {};
}

}  // namespace zv::claude_code
