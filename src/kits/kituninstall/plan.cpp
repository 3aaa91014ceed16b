// The uninstall plan of one lifecycle root.
#include <fmt/format.h>

#include <algorithm>

#include "adapters/framework/behaviour.h"
#include "adapters/framework/manifest.h"
#include "adapters/framework/uninstallrecords.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "kits/kituninstall/kituninstall.h"
#include "kits/kituninstall/runtimeplans.h"
#include "install/installtxn/anchor.h"
#include "install/installtxn/paths.h"
#include "kits/uninstallplan/evidence.h"
#include "platform/fsutil/anchored.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "platform/fsutil/links.h"
#include "install/installtxn/rowhomes.h"
#include "platform/runtimeinfo/runtimeinfo.h"

namespace zv::kituninstall {

namespace {

const std::vector<std::string>& LifecycleRecordFiles() {
  static const std::vector<std::string> k = {
      ".zolvane/native-skill-paths.json", ".zolvane/native-skill-hashes.json",
      ".zolvane/line-ending-hashes.json", ".zolvane/install-manifest.json"};
  return k;
}

bool Has(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

void Merge(std::vector<std::string>& into, const std::string& s) {
  if (!Has(into, s)) into.push_back(s);
}

// The runtime of a root shaped <...>/adapters/<runtime>/<kit>, else "".
std::string AdaptersRuntime(const std::string& root) {
  const std::string parent = pathx::Dir(pathx::Clean(root));
  if (pathx::Base(pathx::Dir(parent)) != "adapters") return {};
  return pathx::Base(parent);
}

void PreserveExistingFiles(Plan& plan, const std::string& root) {
  auto files = uninstallplan::ListRegularFiles(root);
  if (files.ok()) {
    for (const auto& [rel, hash] : *files) plan.preserved.push_back(pathx::Join({root, rel}));
  }
  plan.skipped.push_back(root);
}

// Strictly inside (or equal to) base.
bool Within(const std::string& base, const std::string& path) {
  return fsutil::IsUnderBase(pathx::Clean(base), pathx::Clean(path));
}

// The folder whose files the records of the row runtime's root may name
// when the runtime declares no mutation boundary: the project's .claude for
// a project root, else the row's home.
Result<std::string> RuntimeFolder(const Services& svc, const std::string& runtime,
                                  const std::string& root, bool project_native) {
  if (project_native) {
    std::string project = uninstallplan::ProjectRootForNativeLifecycle(root);
    if (project.empty()) return Error::New("kit uninstall: no project for " + root);
    return pathx::Join({project, ".claude"});
  }
  return svc.runtime_homes.Of(runtime);
}


}  // namespace

std::string UninstallRootRuntime(const std::string& root) {
  std::string rt = AdaptersRuntime(root);
  if (!rt.empty()) return rt;
  for (const framework::BehaviourEntry& e : framework::BehaviourEntries()) {
    const framework::Behaviour* b = framework::FindBehaviour(e.id);
    if (b != nullptr && b->own_lifecycle_folders != nullptr &&
        b->own_lifecycle_folders->OwnsLifecycleFolder(root))
      return std::string(e.id);
  }
  // Any other root is a plugin folder, of the row plugins go to.
  return installtxn::PluginRowOf({});
}

KeptEditedFile DescribeKeptEdit(const std::string& root, const std::string& path) {
  KeptEditedFile k;
  k.Path = path;
  const std::string id = UninstallRootRuntime(root);
  const runtimeinfo::Descriptor* d = runtimeinfo::Find(id);
  k.Runtime = d != nullptr && !d->display_name.empty() ? std::string(d->display_name) : id;
  if (pathx::Base(path) == "SKILL.md") k.Skill = pathx::Base(pathx::Dir(path));
  k.RemoveCommand = "rm -- " + ShellQuoteArgFor(HostOS(), path);
  return k;
}

int RemovalPriority(const std::string& path) {
  const std::string p = strutil::ReplaceAll(path, "\\", "/");
  for (const char* suffix :
       {"/.zolvane/install-manifest.json", "/.zolvane/native-skill-paths.json",
        "/.zolvane/native-skill-hashes.json", "/.zolvane/line-ending-hashes.json",
        "/.zolvane/extension-hashes.json"}) {
    if (strutil::HasSuffix(p, suffix)) return 1;
  }
  return 0;
}

void SortRemovable(Plan& plan) {
  std::stable_sort(plan.removable.begin(), plan.removable.end(),
                   [](const std::string& a, const std::string& b) {
                     int pa = RemovalPriority(a), pb = RemovalPriority(b);
                     if (pa != pb) return pa < pb;
                     return a < b;
                   });
}

namespace {

// The deactivation of the kit's plugin at root by each row whose plugin
// manifest it holds, in that row's home.
void PlanPluginDeactivation(const Services& svc, Plan& plan, const std::string& kit,
                            const std::string& root,
                            const framework::PluginActivation& activation) {
  auto add = [&](const std::string& p) {
    if (uninstallplan::RegularFileExists(p)) Merge(plan.configPaths, p);
  };
  for (const auto& row : framework::RowsOffering(&framework::Behaviour::plugin_delivery)) {
    if (!fsutil::Lstat(pathx::Join({root, std::string(row.Caps->PluginManifestRel)})).ok())
      continue;
    auto home = svc.runtime_homes.Of(row.Id);
    framework::PluginDeactivationPlan d =
        row.Caps->PlanDeactivation(kit, root, activation, home.ok() ? *home : std::string());
    for (std::string& step : d.Steps) plan.deactivationSteps.push_back(std::move(step));
    for (const std::string& p : d.ConfigPaths) add(p);
  }
  if (!activation.RuntimeOwnershipPath.empty()) add(activation.RuntimeOwnershipPath);
}

Result<std::map<std::string, std::string>> LoadExpectedPluginFiles(const ctx::Context& ctx,
                                                                   const Services& svc,
                                                                   const std::string& kit,
                                                                   const std::string& kits_dir,
                                                                   const std::string& root) {
  auto m = framework::ReadInstallManifest(root);
  if (!m.ok()) return Errorf("kit uninstall: read install manifest: {}", m.error());
  if (m->has_value() && ((*m)->Kit == kit || (*m)->Kit.empty())) {
    std::map<std::string, std::string> out;
    for (const auto& e : (*m)->Files) out[e.RelPath] = e.SHA256;
    return out;
  }
  if (!svc.build_expected_plugin_files)
    return Error::New("kit uninstall: build expected kit output: no kit builder");
  auto built = svc.build_expected_plugin_files(ctx, kit, kits_dir);
  if (!built.ok()) return Errorf("kit uninstall: build expected kit output: {}", built.error());
  return built;
}

}  // namespace

Result<Plan> PlanPluginUninstallWithIntent(const ctx::Context& ctx, const Services& svc,
                                           const std::string& kit, const std::string& kits_dir,
                                           const std::string& root,
                                           const framework::PluginActivation& activation,
                                           const Intent& intent, Plan* partial) {
  Plan plan;
  plan.kitName = kit;
  plan.pluginDir = root;
  plan.activation = activation;
  auto fail = [&](Error e) -> Result<Plan> {
    if (partial != nullptr) *partial = plan;
    return e;
  };

  auto look = fsutil::Lstat(root);
  if (!look.ok()) {
    if (fsutil::IsNotExist(look.error())) {
      plan.skipped.push_back(root);
      return plan;
    }
    return fail(Errorf("kit uninstall: stat plugin dir: {}", look.error()));
  }
  // A linked root is never planned: removing through it would delete
  // whatever the link points at.
  if (look->IsSymlink()) {
    plan.skipped.push_back(root);
    plan.warnings.push_back(fmt::format(
        "kit uninstall: kept {}, which is a link; a kit uninstall never removes files through a "
        "link, so remove the folder it points to by hand if it is this kit's",
        root));
    return plan;
  }
  if (!look->IsDir()) return fail(Error::New(fmt::format("kit uninstall: {} is not a directory", root)));

  const std::string claude_manifest = pathx::Join({root, ".claude-plugin", "plugin.json"});
  const std::string codex_manifest = pathx::Join({root, ".codex-plugin", "plugin.json"});
  auto has_claude = fsutil::Lstat(claude_manifest);
  if (!has_claude.ok() && !fsutil::IsNotExist(has_claude.error()))
    return fail(Errorf("kit uninstall: stat plugin manifest: {}", has_claude.error()));
  if (has_claude.ok()) {
    if (Error e = uninstallplan::VerifyZolvanePlugin("zv-" + kit, root)) return fail(e);
    PlanPluginDeactivation(svc, plan, kit, root, activation);
  }
  auto has_codex = fsutil::Lstat(codex_manifest);
  if (!has_codex.ok() && !fsutil::IsNotExist(has_codex.error()))
    return fail(Errorf("kit uninstall: stat codex plugin manifest: {}", has_codex.error()));
  if (has_codex.ok()) {
    if (Error e = uninstallplan::VerifyZolvaneCodexPlugin("zv-" + kit, root)) return fail(e);
  }
  if (!has_claude.ok() && !has_codex.ok() &&
      !uninstallplan::HasZolvaneInstallManifestForKit(root, kit)) {
    auto kept = PlanKeptIndexUninstall(ctx, svc, plan, intent, root, AdaptersRuntime(root));
    if (!kept.ok()) return fail(kept.error());
    if (*kept) {
      SortRemovable(plan);
      return plan;
    }
    PreserveExistingFiles(plan, root);
    return plan;
  }

  const std::string runtime = UninstallRootRuntime(root);
  const framework::Behaviour& behaviour = framework::BehaviourOf(runtime);
  const framework::UninstallScope scope{&svc.lifecycle};
  const framework::UninstallShare planner = behaviour.uninstall_planner;
  const framework::UninstallShare augmenter = behaviour.uninstall_augmenter;
  if (behaviour.generic_uninstall == nullptr && planner == nullptr && augmenter == nullptr) {
    // Without its runtime's planner nothing of the root is proven removable.
    PreserveExistingFiles(plan, root);
    plan.warnings.push_back(fmt::format(
        "kit uninstall: removing the {} install of {} is not available in this build; its files "
        "under {} are kept",
        runtime, kit, root));
    return plan;
  }

  auto listed = uninstallplan::ListRegularFiles(root);
  if (!listed.ok()) return fail(listed.error());
  auto expected = LoadExpectedPluginFiles(ctx, svc, kit, kits_dir, root);
  if (!expected.ok()) return fail(expected.error());
  for (const auto& [rel, hash] : *listed) {
    const std::string abs = pathx::Join({root, rel});
    plan.proofs[pathx::Clean(abs)] = RemovalProof{pathx::Clean(root), hash};
    if (Has(LifecycleRecordFiles(), rel)) {
      plan.removable.push_back(abs);
    } else if (rel == "hooks/.logs/hook-log.jsonl" || rel == "hooks/.logs/hook-log.lock") {
      plan.hookLogs.push_back(abs);
    } else {
      auto want = expected->find(rel);
      if (want != expected->end() && want->second == hash) {
        plan.removable.push_back(abs);
      } else {
        plan.preserved.push_back(abs);
        // A kit file the user changed, not one of their own beside it: the
        // report names it with the command that removes it.
        if (want != expected->end()) plan.edited.push_back(abs);
      }
    }
  }
  if (planner != nullptr) {
    if (Error e = planner(ctx, plan, intent, root, scope)) return fail(e);
    SortRemovable(plan);
    return plan;
  }
  // The runtime's share, once the recorded native files are planned.
  auto finish = [&]() -> Result<Plan> {
    if (augmenter != nullptr) {
      if (Error e = augmenter(ctx, plan, intent, root, scope)) return fail(e);
    }
    SortRemovable(plan);
    return plan;
  };
  if (activation.Scope == "project") return finish();

  auto boundary = intent.projectNative
                      ? installtxn::LifecycleRootProjectMutationBoundary(root, svc.lifecycle)
                      : installtxn::LifecycleRootExternalMutationBoundary(root, svc.lifecycle);
  if (!boundary.ok())
    return fail(Errorf("kit uninstall: resolve external mutation roots: {}", boundary.error()));
  plan.externalRoots = boundary->paths;
  plan.externalAnchors = boundary->anchors;
  // Folders emptied below the runtime's own roots go after the removal.
  for (const std::string& p : boundary->found ? boundary->paths : std::vector<std::string>{}) {
    auto canonical = installtxn::CanonicalEmitComparisonPath(p);
    if (!canonical.ok())
      return fail(Errorf("kit uninstall: resolve native cleanup root {}: {}", strutil::Quote(p),
                         canonical.error()));
    Merge(plan.nativeCleanupRoots, *canonical);
  }
  if (intent.configProviders == 0 && !boundary->found) return finish();
  const std::string own = has_claude.ok() ? "zv-" + kit : pathx::Base(pathx::Clean(root));
  const bool strict = !intent.projectNative;
  const std::string project =
      intent.projectNative ? uninstallplan::ProjectRootForNativeLifecycle(root) : std::string();
  if (intent.projectNative && !uninstallplan::ReadRecordedNativeSkillIndex(root, true).ok()) {
    // The records are the only trace of what the install wrote outside the
    // root: an index that cannot be read keeps them for a refresh to rebuild.
    std::vector<std::string> records;
    for (const std::string& rel : LifecycleRecordFiles()) records.push_back(pathx::Join({root, rel}));
    auto keep = std::stable_partition(plan.removable.begin(), plan.removable.end(),
                                      [&](const std::string& p) { return !Has(records, p); });
    plan.preserved.insert(plan.preserved.end(), keep, plan.removable.end());
    plan.removable.erase(keep, plan.removable.end());
    plan.warnings.push_back(fmt::format(
        "kit uninstall: the native path index of {} cannot be read; its ownership records are "
        "kept so that `zv kit refresh` can rebuild them",
        root));
  }
  auto recorded = uninstallplan::ReadNativeSkillIndex(root, strict);
  if (!recorded.ok()) return fail(recorded.error());
  auto hashes = uninstallplan::ReadNativeSkillHashIndex(root, strict);
  if (!hashes.ok()) return fail(hashes.error());

  uninstallplan::SiblingOwnership siblings;
  if (!recorded->empty()) {
    uninstallplan::SiblingOwnership partial_scan;
    auto scan = uninstallplan::ScanSiblingNativeOwnership(pathx::Dir(pathx::Clean(root)), own, true,
                                                          &partial_scan);
    if (scan.ok()) {
      siblings = std::move(scan).value();
    } else if (!intent.projectNative) {
      return fail(scan.error());
    } else {
      // A project whose siblings cannot all be read keeps every path: one of
      // them may be another kit's.
      siblings = std::move(partial_scan);
      for (const std::string& p : *recorded) siblings.owned.insert(pathx::Clean(p));
    }
  }
  auto sibling_owned = [&](const std::string& p) {
    const std::string c = pathx::Clean(p);
    if (siblings.owned.count(c) != 0) return true;
    for (const std::string& o : siblings.owned)
      if (fsutil::SamePath(o, c)) return true;
    return false;
  };
  std::vector<std::string> kept;
  for (const std::string& p : *recorded)
    if (!sibling_owned(p)) kept.push_back(p);

  // Without a declared boundary the records may name only the runtime
  // folder they belong to (or the root itself): an index naming anything
  // else is not this install's to remove.
  std::string runtime_folder;
  if (!boundary->found) {
    auto folder = RuntimeFolder(svc, runtime, root, intent.projectNative);
    if (!folder.ok()) return fail(folder.error());
    runtime_folder = pathx::Clean(*folder);
  }
  if ((intent.configProviders & kClaudeSettings) != 0 && !boundary->found) {
    // The settings file is the planned row's when it offers the strip,
    // else (an older layout's folder) that of the rows that do.
    std::vector<framework::Offer<framework::GenericUninstallCapability>> strips;
    if (behaviour.generic_uninstall != nullptr)
      strips.push_back({runtime, behaviour.generic_uninstall});
    else
      strips = framework::RowsOffering(&framework::Behaviour::generic_uninstall);
    for (const auto& strip : strips) {
      if (Error e = strip.Caps->SettingsStrip(plan, root, runtime_folder, kept,
                                              intent.projectNative))
        return fail(e);
    }
  }
  // The folders a removal empties go, up to (not with) the runtime folder.
  if (!boundary->found) plan.nativeCleanupRoots = {runtime_folder};

  NestedLifecycleGuard nested(project);
  int64_t outside = 0, linked = 0, unreadable = 0;
  for (const std::string& p : *recorded) {
    const std::string clean = pathx::Clean(p);
    if (sibling_owned(p)) {
      plan.preserved.push_back(p);
      continue;
    }
    auto rh = hashes->find(clean);
    if (rh == hashes->end() || rh->second.empty()) {
      if (!intent.projectNative) {
        return fail(Error::New(fmt::format(
            "global native ownership for {} has no recorded hash; refusing removal",
            strutil::Quote(clean))));
      }
      plan.preserved.push_back(p);
      continue;
    }
    std::string target = clean;
    if (boundary->found) {
      auto v =
          framework::ValidateExternalNativePath(plan.externalRoots, plan.externalAnchors, clean);
      if (!v.ok()) return fail(v.error());
      target = *v;
    } else if (!intent.projectNative || (Within(project, clean) && nested.Owner(clean).empty())) {
      // A project's paths outside the project, in a nested project with its
      // own install, and its links are left to the project confinement,
      // which names them in its own warnings.
      const bool in_root = Within(root, clean);
      if (!in_root && !Within(runtime_folder, clean)) {
        ++outside;
        plan.preserved.push_back(p);
        continue;
      }
      if (!intent.projectNative &&
          fsutil::ValidateNoLinkPath(in_root ? pathx::Clean(root) : runtime_folder, clean, false)) {
        ++linked;
        plan.preserved.push_back(p);
        continue;
      }
    }
    auto now = uninstallplan::HashPath(target);
    if (!now.ok()) {
      if (boundary->found)
        return fail(Errorf("kit uninstall: hash external native path {}: {}",
                           strutil::Quote(clean), now.error()));
      // A file that cannot be read cannot be shown to be the kit's.
      ++unreadable;
      plan.preserved.push_back(p);
      continue;
    }
    if (*now != rh->second) {
      plan.preserved.push_back(p);
      plan.edited.push_back(p);
      continue;
    }
    plan.removable.push_back(target);
    if (!boundary->found)
      plan.proofs[pathx::Clean(target)] =
          RemovalProof{Within(root, clean) ? pathx::Clean(root) : runtime_folder, rh->second};
    auto stale = siblings.stale.find(clean);
    if (stale != siblings.stale.end()) {
      plan.warnings.push_back(fmt::format(
          "kit uninstall: removing shared native file {} that {} still lists at an older "
          "version; refresh that kit to restore it",
          strutil::Quote(clean), strutil::Join(stale->second, ", ")));
    }
    if (boundary->found) plan.externalHashes[target] = rh->second;
  }
  if (outside > 0) {
    plan.warnings.push_back(fmt::format(
        "kit uninstall: kept {} recorded path(s) outside {}; the ownership records of {} name "
        "files outside the folders this install writes, and those are never removed",
        outside, runtime_folder, root));
  }
  if (linked > 0) {
    plan.warnings.push_back(fmt::format(
        "kit uninstall: kept {} recorded path(s) reached through a link inside {}; a kit "
        "uninstall never follows a link, so remove those files by hand where the link points if "
        "they are this kit's",
        linked, runtime_folder));
  }
  if (unreadable > 0) {
    plan.warnings.push_back(fmt::format(
        "kit uninstall: kept {} recorded file(s) of {} that cannot be read, so they cannot be "
        "shown to be unchanged",
        unreadable, root));
  }
  return finish();
}

Result<Plan> PlanProjectNativeUninstall(const ctx::Context& ctx, const Services& svc,
                                        const std::string& kit, const std::string& kits_dir,
                                        const std::string& root) {
  Intent intent;
  intent.projectNative = true;
  intent.configProviders = kClaudeSettings;
  Plan partial;
  auto plan =
      PlanPluginUninstallWithIntent(ctx, svc, kit, kits_dir, root, {}, intent, &partial);
  if (!plan.ok()) return plan.error();
  // Files that committed sibling kits without state here may ship stay.
  std::set<std::string> protect;
  auto warning = ProtectPathsOfUnrecordedCommittedKits(
      ctx, svc, root, kit, UninstallRootRuntime(root), kits_dir, protect, plan->removable);
  if (!warning.ok()) return Errorf("kit uninstall: {}", warning.error());
  if (!protect.empty()) {
    auto keep = std::stable_partition(plan->removable.begin(), plan->removable.end(),
                                      [&](const std::string& p) { return protect.count(pathx::Clean(p)) == 0; });
    plan->preserved.insert(plan->preserved.end(), keep, plan->removable.end());
    plan->removable.erase(keep, plan->removable.end());
    plan->warnings.push_back(*warning);
  }
  ConfineProjectNativePlanToOwnProject(*plan, uninstallplan::ProjectRootForNativeLifecycle(root));
  return plan;
}

}  // namespace zv::kituninstall
