// The uninstall plan of one lifecycle root.
#include <fmt/format.h>

#include <algorithm>
#include <optional>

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
// when the runtime declares no mutation boundary: the row's own folder in
// the project for a project root (the root itself for a row with none, so
// the records can name nothing outside it), else the row's home.
Result<std::string> RuntimeFolder(const Services& svc, const std::string& runtime,
                                  const std::string& root, bool project_native) {
  if (!project_native) return svc.runtime_homes.Of(runtime);
  std::string project = uninstallplan::ProjectRootForNativeLifecycle(root);
  if (project.empty()) return Error::New("kit uninstall: no project for " + root);
  const runtimeinfo::Descriptor* row = runtimeinfo::Find(runtime);
  const std::string_view folder =
      row != nullptr ? runtimeinfo::ProjectNativeFolder(*row) : std::string_view();
  if (folder.empty()) return pathx::Clean(root);
  return pathx::Join({project, std::string(folder)});
}

}  // namespace

Result<bool> PlanMutationBoundary(const Intent& intent, const std::string& root,
                                  const installtxn::LifecycleRegistry& lifecycle, Plan& plan) {
  auto boundary = intent.projectNative
                      ? installtxn::LifecycleRootProjectMutationBoundary(root, lifecycle)
                      : installtxn::LifecycleRootExternalMutationBoundary(root, lifecycle);
  if (!boundary.ok())
    return Errorf("kit uninstall: resolve external mutation roots: {}", boundary.error());
  plan.externalRoots = boundary->paths;
  plan.externalAnchors = boundary->anchors;
  return boundary->found;
}

std::string UninstallRootRuntime(const std::string& root) {
  std::string rt = AdaptersRuntime(root);
  if (!rt.empty()) return rt;
  for (const framework::BehaviourEntry& e : framework::BehaviourEntries()) {
    const framework::Behaviour* b = framework::FindBehaviour(e.id);
    if (b != nullptr && b->own_lifecycle_folders != nullptr &&
        b->own_lifecycle_folders->OwnsLifecycleFolder(root))
      return std::string(e.id);
  }
  // Any other root is a plugin folder: of the row delivering plugins whose
  // manifest it holds, else of the row plugins go to.
  for (const auto& row : framework::RowsOffering(&framework::Behaviour::plugin_delivery)) {
    const auto* manifest = framework::BehaviourOf(row.Id).plugin_manifest;
    if (manifest != nullptr && fsutil::Lstat(pathx::Join({root, std::string(manifest->Rel)})).ok())
      return std::string(row.Id);
  }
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

// The deactivation of the kit's plugin at root by row, which delivers it,
// in that row's home.
void PlanPluginDeactivation(const Services& svc, Plan& plan, const std::string& kit,
                            const std::string& root, const framework::PluginActivation& activation,
                            const framework::Offer<framework::PluginDeliveryCapability>& row) {
  auto home = svc.runtime_homes.Of(row.Id);
  framework::PluginDeactivationPlan d =
      row.Caps->PlanDeactivation(kit, root, activation, home.ok() ? *home : std::string());
  for (std::string& step : d.Steps) plan.deactivationSteps.push_back(std::move(step));
  for (const std::string& p : d.ConfigPaths)
    if (uninstallplan::RegularFileExists(p)) Merge(plan.configPaths, p);
  Merge(plan.PluginRows, std::string(row.Id));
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

// The paths outside the root that a plan keeps, by reason, for one warning
// each.
struct KeptCounts {
  int64_t Outside = 0, Linked = 0, Unreadable = 0;
};

// The plan of one lifecycle root, its steps as methods: what the root is,
// its manifests, its own files against the kit's, the runtime's share, and
// the recorded native files outside it.
class RootPlanner {
 public:
  RootPlanner(const ctx::Context& ctx, const Services& svc, const std::string& kit,
              const std::string& kits_dir, const std::string& root,
              const framework::PluginActivation& activation, const Intent& intent)
      : ctx_(ctx),
        svc_(svc),
        kit_(kit),
        kitsDir_(kits_dir),
        root_(root),
        activation_(activation),
        intent_(intent),
        scope_{&svc.lifecycle},
        project_(intent.projectNative ? uninstallplan::ProjectRootForNativeLifecycle(root)
                                      : std::string()) {
    plan_.kitName = kit;
    plan_.pluginDir = root;
    plan_.activation = activation;
  }

  // On an error the plan built so far is left in partial.
  Result<Plan> Run(Plan* partial) {
    if (Error e = PlanRoot()) {
      if (partial != nullptr) *partial = plan_;
      return e;
    }
    return std::move(plan_);
  }

 private:
  Error PlanRoot() {
    auto planned = LookAtRoot();
    if (!planned.ok()) return planned.error();
    if (!*planned) return {};
    if (Error e = VerifyManifests()) return e;
    if (!manifested_ && !uninstallplan::HasZolvaneInstallManifestForKit(root_, kit_))
      return PlanWithoutManifests();
    if (!TakeRuntimeShare()) return {};
    if (Error e = SortOwnFiles()) return e;
    if (behaviour_->uninstall_planner != nullptr) {
      if (Error e = behaviour_->uninstall_planner(ctx_, plan_, intent_, root_, scope_)) return e;
      SortRemovable(plan_);
      return {};
    }
    if (activation_.Scope != "project") {
      if (Error e = PlanRecordedNativeFiles()) return e;
    }
    return Finish();
  }

  // False when the root is not planned: absent, or a link.
  Result<bool> LookAtRoot() {
    auto look = fsutil::Lstat(root_);
    if (!look.ok()) {
      if (fsutil::IsNotExist(look.error())) {
        plan_.skipped.push_back(root_);
        return false;
      }
      return Errorf("kit uninstall: stat plugin dir: {}", look.error());
    }
    // A linked root is never planned: removing through it would delete
    // whatever the link points at.
    if (look->IsSymlink()) {
      plan_.skipped.push_back(root_);
      plan_.warnings.push_back(fmt::format(
          "kit uninstall: kept {}, which is a link; a kit uninstall never removes files through a "
          "link, so remove the folder it points to by hand if it is this kit's",
          root_));
      return false;
    }
    if (!look->IsDir())
      return Error::New(fmt::format("kit uninstall: {} is not a directory", root_));
    return true;
  }

  // Each row's plugin manifest the root holds must be the product's plugin
  // of the kit under that row's name; a row that delivers plugins plans the
  // plugin's deactivation once its manifest is proven.
  Error VerifyManifests() {
    for (const auto& row : framework::RowsOffering(&framework::Behaviour::plugin_manifest)) {
      auto look = fsutil::Lstat(pathx::Join({root_, std::string(row.Caps->Rel)}));
      if (!look.ok() && !fsutil::IsNotExist(look.error()))
        return Errorf("kit uninstall: stat {}plugin manifest: {}", row.Caps->MessageKind,
                      look.error());
      if (!look.ok()) continue;
      manifested_ = true;
      if (Error e = row.Caps->Verify(runtimeinfo::PluginFolderName(row.Id, kit_), root_)) return e;
      const std::string id(row.Id);
      for (const auto& plugins :
           framework::RowsOffering(&framework::Behaviour::plugin_delivery, {&id, 1})) {
        if (pluginRow_.empty()) pluginRow_ = id;
        PlanPluginDeactivation(svc_, plan_, kit_, root_, activation_, plugins);
      }
    }
    if (!pluginRow_.empty() && !activation_.RuntimeOwnershipPath.empty() &&
        uninstallplan::RegularFileExists(activation_.RuntimeOwnershipPath))
      Merge(plan_.configPaths, activation_.RuntimeOwnershipPath);
    return {};
  }

  // A root without manifests: a kept ownership index, else all of it kept.
  Error PlanWithoutManifests() {
    auto kept = PlanKeptIndexUninstall(ctx_, svc_, plan_, intent_, root_, AdaptersRuntime(root_));
    if (!kept.ok()) return kept.error();
    if (*kept) {
      SortRemovable(plan_);
      return {};
    }
    PreserveExistingFiles(plan_, root_);
    return {};
  }

  // The runtime whose share plans the root; false, with its files kept and
  // a warning, when this build has none.
  bool TakeRuntimeShare() {
    runtime_ = UninstallRootRuntime(root_);
    behaviour_ = &framework::BehaviourOf(runtime_);
    if (behaviour_->generic_uninstall != nullptr || behaviour_->uninstall_planner != nullptr ||
        behaviour_->uninstall_augmenter != nullptr)
      return true;
    // Without its runtime's planner nothing of the root is proven removable.
    PreserveExistingFiles(plan_, root_);
    plan_.warnings.push_back(fmt::format(
        "kit uninstall: removing the {} install of {} is not available in this build; its files "
        "under {} are kept",
        runtime_, kit_, root_));
    return false;
  }

  // The root's own files: the records and unchanged kit files go, the hook
  // logs are diagnostics, the rest stays (an edited kit file named so).
  Error SortOwnFiles() {
    auto listed = uninstallplan::ListRegularFiles(root_);
    if (!listed.ok()) return listed.error();
    auto expected = LoadExpectedPluginFiles(ctx_, svc_, kit_, kitsDir_, root_);
    if (!expected.ok()) return expected.error();
    for (const auto& [rel, hash] : *listed) {
      const std::string abs = pathx::Join({root_, rel});
      plan_.proofs[pathx::Clean(abs)] = RemovalProof{pathx::Clean(root_), hash};
      if (Has(LifecycleRecordFiles(), rel)) {
        plan_.removable.push_back(abs);
      } else if (rel == "hooks/.logs/hook-log.jsonl" || rel == "hooks/.logs/hook-log.lock") {
        plan_.hookLogs.push_back(abs);
      } else {
        auto want = expected->find(rel);
        if (want != expected->end() && want->second == hash) {
          plan_.removable.push_back(abs);
        } else {
          plan_.preserved.push_back(abs);
          // A kit file the user changed, not one of their own beside it: the
          // report names it with the command that removes it.
          if (want != expected->end()) plan_.edited.push_back(abs);
        }
      }
    }
    return {};
  }

  // The runtime's share, once the recorded native files are planned.
  Error Finish() {
    if (behaviour_->uninstall_augmenter != nullptr) {
      if (Error e = behaviour_->uninstall_augmenter(ctx_, plan_, intent_, root_, scope_)) return e;
    }
    SortRemovable(plan_);
    return {};
  }

  // The native files the root's records name outside it.
  Error PlanRecordedNativeFiles() {
    if (Error e = ResolveBoundary()) return e;
    if (intent_.configProviders == 0 && !boundaryFound_) return {};
    if (intent_.projectNative && !uninstallplan::ReadRecordedNativeSkillIndex(root_, true).ok())
      KeepRecordsOfUnreadableIndex();
    const bool strict = !intent_.projectNative;
    auto recorded = uninstallplan::ReadNativeSkillIndex(root_, strict);
    if (!recorded.ok()) return recorded.error();
    auto hashes = uninstallplan::ReadNativeSkillHashIndex(root_, strict);
    if (!hashes.ok()) return hashes.error();
    if (Error e = ScanSiblings(*recorded)) return e;
    // Without a declared boundary the records may name only the runtime
    // folder they belong to (or the root itself): an index naming anything
    // else is not this install's to remove.
    if (!boundaryFound_) {
      auto folder = RuntimeFolder(svc_, runtime_, root_, intent_.projectNative);
      if (!folder.ok()) return folder.error();
      runtimeFolder_ = pathx::Clean(*folder);
    }
    if ((intent_.configProviders & kClaudeSettings) != 0 && !boundaryFound_) {
      if (Error e = StripSettings(*recorded)) return e;
    }
    // The folders a removal empties go, up to (not with) the runtime folder.
    if (!boundaryFound_) plan_.nativeCleanupRoots = {runtimeFolder_};
    return JudgeRecordedPaths(*recorded, *hashes);
  }

  // The runtime's declared mutation roots, and the folders emptied below
  // them, which go after the removal.
  Error ResolveBoundary() {
    auto found = PlanMutationBoundary(intent_, root_, svc_.lifecycle, plan_);
    if (!found.ok()) return found.error();
    boundaryFound_ = *found;
    if (!boundaryFound_) return {};
    for (const std::string& p : plan_.externalRoots) {
      auto canonical = installtxn::CanonicalEmitComparisonPath(p);
      if (!canonical.ok())
        return Errorf("kit uninstall: resolve native cleanup root {}: {}", strutil::Quote(p),
                      canonical.error());
      Merge(plan_.nativeCleanupRoots, *canonical);
    }
    return {};
  }

  // The records are the only trace of what the install wrote outside the
  // root: an index that cannot be read keeps them for a refresh to rebuild.
  void KeepRecordsOfUnreadableIndex() {
    std::vector<std::string> records;
    for (const std::string& rel : LifecycleRecordFiles())
      records.push_back(pathx::Join({root_, rel}));
    auto keep = std::stable_partition(plan_.removable.begin(), plan_.removable.end(),
                                      [&](const std::string& p) { return !Has(records, p); });
    plan_.preserved.insert(plan_.preserved.end(), keep, plan_.removable.end());
    plan_.removable.erase(keep, plan_.removable.end());
    plan_.warnings.push_back(fmt::format(
        "kit uninstall: the native path index of {} cannot be read; its ownership records are "
        "kept so that `zv kit refresh` can rebuild them",
        root_));
  }

  // What the other kits beside the root record of the same paths.
  Error ScanSiblings(const std::vector<std::string>& recorded) {
    if (recorded.empty()) return {};
    const std::string own = pluginRow_.empty() ? pathx::Base(pathx::Clean(root_))
                                               : runtimeinfo::PluginFolderName(pluginRow_, kit_);
    uninstallplan::SiblingOwnership partial_scan;
    auto scan = uninstallplan::ScanSiblingNativeOwnership(pathx::Dir(pathx::Clean(root_)), own,
                                                          true, &partial_scan);
    if (scan.ok()) {
      siblings_ = std::move(scan).value();
    } else if (!intent_.projectNative) {
      return scan.error();
    } else {
      // A project whose siblings cannot all be read keeps every path: one of
      // them may be another kit's.
      siblings_ = std::move(partial_scan);
      for (const std::string& p : recorded) siblings_.owned.insert(pathx::Clean(p));
    }
    return {};
  }

  bool SiblingOwned(const std::string& p) const {
    const std::string c = pathx::Clean(p);
    if (siblings_.owned.count(c) != 0) return true;
    for (const std::string& o : siblings_.owned)
      if (fsutil::SamePath(o, c)) return true;
    return false;
  }

  // The settings file is the planned row's when it offers the strip, else
  // (an older layout's folder) that of the rows that do; the strip takes
  // out what the records not owned by a sibling name.
  Error StripSettings(const std::vector<std::string>& recorded) {
    std::vector<std::string> kept;
    for (const std::string& p : recorded)
      if (!SiblingOwned(p)) kept.push_back(p);
    std::vector<framework::Offer<framework::GenericUninstallCapability>> strips;
    if (behaviour_->generic_uninstall != nullptr)
      strips.push_back({runtime_, behaviour_->generic_uninstall});
    else
      strips = framework::RowsOffering(&framework::Behaviour::generic_uninstall);
    for (const auto& strip : strips) {
      if (Error e =
              strip.Caps->SettingsStrip(plan_, root_, runtimeFolder_, kept, intent_.projectNative))
        return e;
    }
    return {};
  }

  Error JudgeRecordedPaths(const std::vector<std::string>& recorded,
                           const std::map<std::string, std::string>& hashes) {
    NestedLifecycleGuard nested(project_);
    KeptCounts kept;
    for (const std::string& p : recorded)
      if (Error e = JudgeRecordedPath(p, hashes, nested, kept)) return e;
    WarnOfKept(kept);
    return {};
  }

  // One recorded path: kept, or removable when its bytes are the recorded
  // ones.
  Error JudgeRecordedPath(const std::string& p, const std::map<std::string, std::string>& hashes,
                          NestedLifecycleGuard& nested, KeptCounts& kept) {
    const std::string clean = pathx::Clean(p);
    if (SiblingOwned(p)) {
      plan_.preserved.push_back(p);
      return {};
    }
    auto rh = hashes.find(clean);
    if (rh == hashes.end() || rh->second.empty()) {
      if (!intent_.projectNative) {
        return Error::New(
            fmt::format("global native ownership for {} has no recorded hash; refusing removal",
                        strutil::Quote(clean)));
      }
      plan_.preserved.push_back(p);
      return {};
    }
    auto target = RemovalTarget(p, clean, nested, kept);
    if (!target.ok()) return target.error();
    if (!*target) return {};
    return PlanIfUnchanged(p, clean, **target, rh->second, kept);
  }

  // Where a recorded path is removed: through the declared boundary, else
  // in place; none when it is kept, outside the folders this install
  // writes or reached through a link.
  Result<std::optional<std::string>> RemovalTarget(const std::string& p, const std::string& clean,
                                                   NestedLifecycleGuard& nested, KeptCounts& kept) {
    if (boundaryFound_) {
      auto v =
          framework::ValidateExternalNativePath(plan_.externalRoots, plan_.externalAnchors, clean);
      if (!v.ok()) return v.error();
      return std::optional<std::string>(*v);
    }
    if (!intent_.projectNative || (Within(project_, clean) && nested.Owner(clean).empty())) {
      // A project's paths outside the project, in a nested project with its
      // own install, and its links are left to the project confinement,
      // which names them in its own warnings.
      const bool in_root = Within(root_, clean);
      if (!in_root && !Within(runtimeFolder_, clean)) {
        ++kept.Outside;
        plan_.preserved.push_back(p);
        return std::optional<std::string>();
      }
      if (!intent_.projectNative &&
          fsutil::ValidateNoLinkPath(in_root ? pathx::Clean(root_) : runtimeFolder_, clean,
                                     false)) {
        ++kept.Linked;
        plan_.preserved.push_back(p);
        return std::optional<std::string>();
      }
    }
    return std::optional<std::string>(clean);
  }

  Error PlanIfUnchanged(const std::string& p, const std::string& clean, const std::string& target,
                        const std::string& recorded_hash, KeptCounts& kept) {
    auto now = uninstallplan::HashPath(target);
    if (!now.ok()) {
      if (boundaryFound_)
        return Errorf("kit uninstall: hash external native path {}: {}", strutil::Quote(clean),
                      now.error());
      // A file that cannot be read cannot be shown to be the kit's.
      ++kept.Unreadable;
      plan_.preserved.push_back(p);
      return {};
    }
    if (*now != recorded_hash) {
      plan_.preserved.push_back(p);
      plan_.edited.push_back(p);
      return {};
    }
    plan_.removable.push_back(target);
    if (!boundaryFound_)
      plan_.proofs[pathx::Clean(target)] =
          RemovalProof{Within(root_, clean) ? pathx::Clean(root_) : runtimeFolder_, recorded_hash};
    auto stale = siblings_.stale.find(clean);
    if (stale != siblings_.stale.end()) {
      plan_.warnings.push_back(fmt::format(
          "kit uninstall: removing shared native file {} that {} still lists at an older "
          "version; refresh that kit to restore it",
          strutil::Quote(clean), strutil::Join(stale->second, ", ")));
    }
    if (boundaryFound_) plan_.externalHashes[target] = recorded_hash;
    return {};
  }

  void WarnOfKept(const KeptCounts& kept) {
    if (kept.Outside > 0) {
      plan_.warnings.push_back(fmt::format(
          "kit uninstall: kept {} recorded path(s) outside {}; the ownership records of {} name "
          "files outside the folders this install writes, and those are never removed",
          kept.Outside, runtimeFolder_, root_));
    }
    if (kept.Linked > 0) {
      plan_.warnings.push_back(fmt::format(
          "kit uninstall: kept {} recorded path(s) reached through a link inside {}; a kit "
          "uninstall never follows a link, so remove those files by hand where the link points if "
          "they are this kit's",
          kept.Linked, runtimeFolder_));
    }
    if (kept.Unreadable > 0) {
      plan_.warnings.push_back(fmt::format(
          "kit uninstall: kept {} recorded file(s) of {} that cannot be read, so they cannot be "
          "shown to be unchanged",
          kept.Unreadable, root_));
    }
  }

  const ctx::Context& ctx_;
  const Services& svc_;
  const std::string& kit_;
  const std::string& kitsDir_;
  const std::string& root_;
  const framework::PluginActivation& activation_;
  const Intent& intent_;
  const framework::UninstallScope scope_;
  // The project of a project root, "" for any other.
  const std::string project_;
  Plan plan_;
  // Whether the root holds a row's plugin manifest; the first row that
  // delivers the plugin it holds, "" for none.
  bool manifested_ = false;
  std::string pluginRow_;
  std::string runtime_;
  const framework::Behaviour* behaviour_ = nullptr;
  bool boundaryFound_ = false;
  uninstallplan::SiblingOwnership siblings_;
  std::string runtimeFolder_;
};

}  // namespace

Result<Plan> PlanPluginUninstallWithIntent(const ctx::Context& ctx, const Services& svc,
                                           const std::string& kit, const std::string& kits_dir,
                                           const std::string& root,
                                           const framework::PluginActivation& activation,
                                           const Intent& intent, Plan* partial) {
  return RootPlanner(ctx, svc, kit, kits_dir, root, activation, intent).Run(partial);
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
