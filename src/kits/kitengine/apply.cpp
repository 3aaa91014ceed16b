#include "kits/kitengine/apply.h"
#include "adapters/framework/homes.h"
#include "adapters/framework/legacypreflight.h"
#include "kits/kitengine/freshrun.h"
#include "kits/kitengine/modeservices.h"
#include "kits/kitengine/skill_selection.h"
#include "install/installtxn/nativepaths.h"
#include "kits/kitengine/coexistence.h"
#include "kits/kitengine/reconcile.h"
#include "platform/env/env.h"
#include "platform/runtimeinfo/ids.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>

#include <unistd.h>

#include "adapters/framework/behaviour.h"
#include "adapters/framework/emit.h"
#include "adapters/framework/manifest.h"
#include "adapters/framework/runtimes.h"
#include "adapters/framework/skills.h"
#include "base/fault/fault.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "kits/kitengine/skill_alias_collision.h"
#include "kits/kitengine/skill_store_personal_handover.h"
#include "kits/kitengine/uninstall.h"
#include "core/kitloader/kitloader.h"
#include "install/install/install.h"
#include "install/installtxn/emittxn.h"
#include "install/installtxn/ownership.h"
#include "install/installtxn/presnapshots.h"
#include "install/installtxn/registrar.h"
#include "install/installtxn/routepaths.h"
#include "install/skillstore/mode.h"
#include "kits/kitengine/errors.h"
#include "kits/kitengine/legacyskills.h"
#include "kits/kitengine/paths.h"
#include "kits/kitengine/skill_store_receipt_owners.h"
#include "kits/kitprovenance/kitprovenance.h"
#include "platform/digest/looked.h"
#include "platform/digest/sha256.h"
#include "platform/fsutil/atomic.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "platform/runtimeinfo/runtimeinfo.h"
#include "state/backups/guidance.h"
#include "state/backups/restore.h"
#include "state/config/config.h"
#include "state/legacytransition/transition.h"

namespace zv::kitengine {

namespace {

void Progress(const InstallRequest& p, const char* stage) {
  if (p.progress) p.progress(stage);
}

bool Contains(const std::vector<std::string>& v, std::string_view s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

void Append(std::vector<std::string>& to, const std::vector<std::string>& from) {
  to.insert(to.end(), from.begin(), from.end());
}

// Both causes stay testable; the texts are joined line by line.
Error Join(const Error& a, const Error& b) {
  return Error::Wrapping(a.Message() + "\n" + b.Message(), {a, b});
}


// The route that writes natively into the user's home of a runtime whose
// home an install takes over, if any.
const installtxn::InstallTargetRoute* NativeGlobalClaudeRoute(
    const std::vector<installtxn::InstallTargetRoute>& routes) {
  for (const auto& r : routes)
    if (framework::BehaviourOf(r.Target).home_takeover != nullptr &&
        r.Destination.IsNative() && r.Destination.IsUserWide())
      return &r;
  return nullptr;
}

// What the emissions of one effective folder reported.
struct DirOutput {
  std::vector<std::string> written;
  std::vector<std::string> preserved;
  std::vector<std::string> native;
  std::map<std::string, std::string> claims;
  // Set by a forced run's reconcile: the earlier entries it kept and
  // whether the new native index holds paths this emission did not write.
  std::vector<kitengine::ManifestCarry> carried;
  bool preservedNative = false;
  // The files the emissions wrote with the digests of the bytes written:
  // the receipt takes those still as written instead of hashing them again.
  framework::WrittenFiles digests;
};

// The last-emit record: "preserved" when the emission kept files it did not
// own, listed relative to the folder; "complete" otherwise.
framework::InstallLastEmit LastEmit(const std::string& version, const std::string& dir,
                                    const DirOutput& out) {
  framework::InstallLastEmit le;
  bool marked = !out.claims.empty() || out.preservedNative;
  std::vector<std::string> rels;
  for (const kitengine::ManifestCarry& c : out.carried) {
    std::string t(strutil::TrimSpace(c.relPath));
    if (!t.empty()) rels.push_back(t);
  }
  for (const std::string& p : out.preserved) {
    std::string t(strutil::TrimSpace(p));
    if (t.empty()) continue;
    auto rel = pathx::Rel(dir, t);
    if (!rel.ok() || rel.value() == ".." || strutil::HasPrefix(rel.value(), "../")) {
      marked = true;
      continue;
    }
    rels.push_back(rel.value());
  }
  std::sort(rels.begin(), rels.end());
  rels.erase(std::unique(rels.begin(), rels.end()), rels.end());
  le.Preserved = rels;
  le.Result = (!rels.empty() || marked) ? "preserved" : "complete";
  std::string cli(strutil::TrimSpace(version));
  le.EmittedByCLI = cli.empty() ? "unknown" : cli;
  return le;
}

// The project configuration files the scaffold may create.
// The folders an install creates on the way to what it writes. Rolling
// back restores every path the transaction saw but not the folders made to
// reach them; these are removed afterwards, deepest first, and only while
// they are empty, so nothing anyone else put there is lost.
class CreatedFolders {
 public:
  // Notes the missing ancestors of path, before it is written.
  //
  // A folder is looked at once per install: the writes share a few folders
  // (hundreds of scripts go into one hooks folder), and each write asked
  // the file system again. Remembering is sound while the install holds
  // the lifecycle lock, which keeps every other install out of these
  // folders: a folder noted missing had its missing ancestors noted with
  // it, and a folder seen present stays so unless this install removes it
  // itself; a rollback then at worst keeps a folder that was there before,
  // which never loses anything.
  //
  // A path below a folder the transaction captured whole needs no look: a
  // rollback removes that folder and puts back its copy, so no folder made
  // inside it outlives the rollback, and the folders above it were noted as
  // the transaction opened. Only a path reached through a link the copy
  // holds (the folder made through it lies elsewhere) is looked at.
  void Before(const std::string& path) {
    std::string clean = pathx::Clean(path);
    for (const Whole& w : whole_) {
      if (!installtxn::PathWithinRoot(clean, w.root)) continue;
      bool through_link = false;
      for (const std::string& link : w.links)
        through_link = through_link || installtxn::PathWithinRoot(clean, link);
      if (!through_link) return;
    }
    std::string dir = pathx::Dir(clean);
    while (!dir.empty() && dir != "/" && dir != ".") {
      if (dirs_.count(dir) || present_.count(dir)) break;
      auto fi = fsutil::Lstat(dir);
      if (fi.ok()) {
        present_.insert(dir);
        break;
      }
      if (!fsutil::IsNotExist(fi.error())) break;
      dirs_.insert(dir);
      dir = pathx::Dir(dir);
    }
  }
  // A folder the transaction captured whole, as it names it, and the links
  // its copy holds.
  struct Whole {
    std::string root;
    std::vector<std::string> links;
  };
  void RolledBackWhole(std::vector<Whole> roots) { whole_ = std::move(roots); }
  void RemoveEmpty() const {
    std::vector<std::string> order(dirs_.begin(), dirs_.end());
    std::sort(order.begin(), order.end(),
              [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    for (const std::string& d : order) (void)::rmdir(d.c_str());
  }

 private:
  std::set<std::string> dirs_;
  std::set<std::string> present_;
  std::vector<Whole> whole_;
};

// The state an install's writes share with the observers the adapters call:
// the folders they created and the registrar of their registrations while a
// target is applied.
struct InstallWrites {
  CreatedFolders created;
  std::unique_ptr<installtxn::ObservedWriteRegistrar> registrar;
  // Stale files an adapter found already gone, told to the transaction
  // once the adapter's writes are registered.
  std::vector<std::string> missing;

  // Every write told so far registered; the first failure not returned yet.
  Error Drain() { return registrar ? registrar->Drain() : Error(); }
};

// The install's transaction as the runtimes' writers see it: what they
// announce and write is told to the transaction, through the registrar
// while one is open, and the folders they make are noted for a rollback.
class TransactionSink final : public framework::InstallSink {
 public:
  TransactionSink(installtxn::EmitTransaction* tx, std::shared_ptr<InstallWrites> writes,
                  bool no_backup, std::string kit,
                  std::shared_ptr<std::vector<std::string>> run_ids)
      : tx_(tx),
        writes_(std::move(writes)),
        noBackup_(no_backup),
        kit_(std::move(kit)),
        runIds_(std::move(run_ids)) {}

  bool Planned(const std::string& path) const override {
    return tx_->ObservedMutationPrepared(path);
  }
  bool Pending(const std::string& path) const override {
    return writes_->registrar && writes_->registrar->Pending(path);
  }
  bool IntentKnown(const std::string& path) const override {
    return tx_->ObservedIntentKnown(path);
  }
  void NoteCreated(const std::string& path) override { writes_->created.Before(path); }
  Error Drain() override { return writes_->Drain(); }
  Error Prepare(const std::string& path, const installtxn::FileImage* intent) override {
    return tx_->PrepareObservedMutation(path, intent);
  }
  Error PrepareLinked(const std::string& path, const std::string& target) override {
    return tx_->PrepareExactLinkedMutation(path, target);
  }
  Error Rebase(const std::string& path, bool existed, std::string_view previous,
               uint32_t mode) override {
    return tx_->RebaseObservedMutation(path, existed, std::string(previous), mode);
  }
  Error Written(const std::string& path, std::string_view data, uint32_t mode,
                const std::string& sha256) override {
    if (writes_->registrar) return writes_->registrar->Add(path, std::string(data), mode, sha256);
    return tx_->RegisterObservedWrite(path, std::string(data), mode, sha256);
  }
  Error Removed(const std::string& path) override { return tx_->RegisterObservedRemoval(path); }
  void Missing(const std::string& path) override { writes_->missing.push_back(path); }
  Error PrepareExact(const std::string& path) override { return tx_->PrepareExactMutation(path); }
  Error WrittenExact(const std::string& path, const std::string& data, uint32_t mode) override {
    return tx_->RegisterExactWrite(path, data, mode);
  }
  installtxn::HookRuntimeSnapshotter HookSnapshotter(const std::string& restore_hint) override {
    return installtxn::NewHookRuntimeSnapshotter(noBackup_, kit_, runIds_, restore_hint);
  }

 private:
  installtxn::EmitTransaction* tx_;
  std::shared_ptr<InstallWrites> writes_;
  bool noBackup_;
  std::string kit_;
  std::shared_ptr<std::vector<std::string>> runIds_;
};

InstallCheckpointHook& CheckpointHook() {
  static InstallCheckpointHook hook;
  return hook;
}

InstallPreCommitHook& PreCommitHook() {
  static InstallPreCommitHook hook;
  return hook;
}

Error Checkpoint(std::string_view point) {
  const InstallCheckpointHook& hook = CheckpointHook();
  return hook ? hook(point) : Error();
}

}  // namespace

installtxn::EmitPathServices InstallEmitPathServices(const kitengine::EmitterLookup& lookup) {
  installtxn::EmitPathServices svc;
  svc.user_plugin_paths = [](const std::string& row, const std::string& plugins_root,
                             const std::string& plugin, const std::string& marketplace)
      -> Result<installtxn::UserPluginMutationPaths> {
    const auto* plugins = framework::BehaviourOf(row).plugin_delivery;
    if (plugins == nullptr)
      return Error::New(fmt::format("install paths: {} takes no plugins", strutil::Quote(row)));
    return plugins->UserPluginMutationPaths(plugins_root, plugin, marketplace);
  };
  svc.runtime_homes = RuntimeHomesOfRows();
  svc.user_skills_roots = UserSkillsRootsOfRows();
  // Every row keeps its plugins in the plugins folder of its home.
  svc.plugins_root = [](const std::string&, const std::string& home) -> Result<std::string> {
    return framework::ResolvePluginsRootFor(home);
  };
  // The takeover files of the row, if it takes over its home.
  svc.takeover_paths = [](const std::string& row,
                          const std::string& home) -> Result<std::vector<std::string>> {
    const auto* takeover = framework::BehaviourOf(row).home_takeover;
    if (takeover == nullptr) return std::vector<std::string>{};
    return takeover->TakeoverMutationPaths(home);
  };
  svc.project_runtime_ownership_dir = [](const std::string& project,
                                         const std::string& plugin) -> Result<std::string> {
    ZV_ASSIGN_OR_RETURN(PluginRow row, PluginRowOf());
    return row.Caps->ProjectRuntimeOwnershipDir(project, plugin);
  };
  auto global = [lookup](const std::string& target,
                         bool anchors) -> Result<std::optional<std::vector<std::string>>> {
    std::shared_ptr<framework::Emitter> e = lookup(target);
    auto* g = dynamic_cast<const framework::GlobalMutationPathsEmitter*>(e.get());
    if (g == nullptr) return std::optional<std::vector<std::string>>();
    auto paths = anchors ? g->GlobalMutationAnchors() : g->GlobalMutationPaths();
    if (!paths.ok()) return paths.error();
    return std::optional<std::vector<std::string>>(std::move(paths).value());
  };
  svc.global_mutation_paths = [global](const std::string& t) { return global(t, false); };
  svc.global_mutation_anchors = [global](const std::string& t) { return global(t, true); };
  svc.getenv = [](const std::string& name) {
    return env::Get(name);
  };
  svc.global_install_path = [](const std::string& kit, const std::string& target) {
    return kitengine::ResolveAdapterInstallPath(kit, target, true, "");
  };
  // The native install a switch to plugin delivery removes is planned by
  // the uninstall planner, so that its journal covers what that removal
  // will touch.
  svc.plan_plugin_uninstall = [](const std::string& kit, const std::string& kits_dir,
                                 const std::string& path) -> Result<installtxn::PluginUninstallPaths> {
    kituninstall::Intent intent;
    intent.configProviders = kituninstall::kClaudeSettings;
    auto plan = kituninstall::PlanPluginUninstallWithIntent(ctx::Context::Background(),
                                                            UninstallServices(), kit, kits_dir, path,
                                                            {}, intent);
    if (!plan.ok()) return plan.error();
    installtxn::PluginUninstallPaths out;
    out.removable = plan->removable;
    out.config_paths = plan->configPaths;
    return out;
  };
  return svc;
}

kitprovenance::SourceRequest RemoteSourceRequest(const InstallRequest& p) {
  kitprovenance::SourceRequest req;
  req.kitName = p.kitName;
  req.remote = true;
  req.targets = p.targets;
  req.global = p.global;
  req.baseDir = p.baseDir;
  req.registryURL = p.registryURL;
  req.channel = p.channel.empty() ? "stable" : p.channel;
  req.version = p.version;
  req.currentVersion = p.currentVersion;
  req.session = p.session ? &*p.session : nullptr;
  req.buildOnly = p.buildOnly;
  return req;
}

InstallCheckpointHook SetInstallCheckpointHook(InstallCheckpointHook hook) {
  std::swap(CheckpointHook(), hook);
  return hook;
}

InstallPreCommitHook SetInstallPreCommitHook(InstallPreCommitHook hook) {
  std::swap(PreCommitHook(), hook);
  return hook;
}

std::pair<std::vector<std::string>, int> SummarizeEffectiveHooks(
    const hookrefs::DocumentPtr& document) {
  std::pair<std::vector<std::string>, int> out{{}, 0};
  if (!document) return out;
  for (const auto& [event, groups] : document->EventsInPlace()) {
    (void)groups;
    if (!strutil::TrimSpace(event).empty()) out.first.push_back(event);
  }
  std::sort(out.first.begin(), out.first.end());
  out.second = static_cast<int>(document->References().size());
  return out;
}

std::string InstallProgressWritingTarget(std::string_view target) {
  const framework::Runtime* r = framework::FindRuntime(target);
  std::string_view name =
      r == nullptr || r->info.display_name.empty() ? target : r->info.display_name;
  return fmt::format("Writing {} files", name);
}

namespace {

// Prepares one target for the kit given (the plan's kit, or that kit less
// the skills handed over to a personal overlay).
Error PrepareOneTarget(const ctx::Context& ctx, const InstallRequest& p, const InstallPlan& plan,
                       const std::string& t, std::shared_ptr<const kitloader::Kit> kit,
                       PreparedTarget& pt) {
  const installtxn::InstallTargetRoute* route = &pt.route;
  framework::EmitRequest req;
  req.Kit = std::move(kit);
  req.Source = plan.source;
  if (p.remote || p.verifiedRemoteSource) req.VerifiedSourceRuntime = t;
  req.OutDir = route->EmitOutDir;
  req.LifecycleDir = route->LifecycleDir;
  req.ProjectDir = route->ProjectDir;
  req.HookManifest = plan.hooks.Document;
  for (const std::string& o : plan.hooks.Owners) req.HookOwners.emplace_back(o);
  req.HooksPrepared = true;
  if (route->Destination == runtimeinfo::Destination::kBuild || runtimeinfo::ChosenByDestination(t))
    req.Destination = route->Destination;
  req.Force = p.force;
  req.DestructiveForceAuthorized = p.force && !p.refresh;
  req.Merge = !p.buildOnly;
  req.ZipSkills = p.zipSkills;
  req.SkipActivation = p.buildOnly;
  req.Global = p.global;
  req.FreshInstall = p.global && !p.refresh && !p.force;
  req.PluginMode = p.capabilityOptions.PluginDelivery.SwitchToPlugin;
  // A folder whose ownership record is rebuilt: the emitter records again
  // the files whose bytes match the kit, within the allowed paths.
  req.OwnershipRebuild = plan.ownershipRebuild.Rebuilds(route->EffectiveDir);
  if (req.OwnershipRebuild) {
    auto allowed = plan.ownershipRebuild.allowed.find(pathx::Clean(route->EffectiveDir));
    if (allowed != plan.ownershipRebuild.allowed.end()) req.OwnershipRebuildPaths = allowed->second;
  }
  kitagentmodels::FillEmitRequest(req, pt.emitter->Target(), plan.disabledKeys, plan.modelOverrides,
                                  plan.agentModels);
  auto prepared = pt.emitter->Prepare(ctx, req);
  if (!prepared.ok()) {
    Error cause = prepared.error();
    // A refusal that names the command to run again (a Codex home reached
    // through a linked managed folder) names this very install.
    const std::string rerun =
        "zv kit install " + p.kitName + " --target " + t + (p.global ? " --global" : "");
    for (const framework::Runtime& rt : framework::Runtimes())
      if (const auto* refusals = framework::BehaviourOf(rt.info.id).own_refusals)
        cause = refusals->WithRerun(cause, rerun);
    return Errorf("init: prepare target {} failed: {}", strutil::Quote(t), cause);
  }
  pt.prepared = std::move(prepared).value();
  return {};
}

// The skill folders of the prepared target that a personal overlay in the
// skill store took over; the target is prepared again without them and
// they are recorded in the plan.
Error KeepHandedOverSkills(const ctx::Context& ctx, const InstallRequest& p, InstallPlan& plan,
                           const std::string& t, PreparedTarget& pt) {
  auto* lister = dynamic_cast<const framework::PreparedSkillProjections*>(pt.prepared.get());
  if (lister == nullptr || p.buildOnly) return {};
  if (!skillstore::EnabledFor(p.global, pt.route.ProjectDir)) return {};
  auto projections = lister->SkillProjections(ctx);
  if (!projections.ok())
    return Errorf("init: check personal skill handover: {}", projections.error());
  auto handed = PersonalHandedOverSkills(p.kitName, *projections, p.global, pt.route.ProjectDir,
                                         pt.emitter->Target());
  if (!handed.ok()) return Errorf("init: check personal skill handover: {}", handed.error());
  if (handed->empty()) return {};
  std::set<std::string> names;
  for (const std::string& path : *handed) {
    plan.handedOverSkills.insert(path);
    names.insert(pathx::Base(path));
  }
  if (Error e = PrepareOneTarget(ctx, p, plan, t, WithoutHandedOverSkills(plan.kit, names), pt))
    return e;
  plan.notices.push_back(fmt::format("kept {} personal overlay skills for {}", handed->size(),
                                     pt.emitter->Target()));
  return {};
}

}  // namespace

Result<std::vector<PreparedTarget>> PrepareTargets(const ctx::Context& ctx, const InstallRequest& p,
                                                   InstallPlan& plan,
                                                   const kitengine::EmitterLookup& lookup) {
  std::vector<PreparedTarget> out;
  for (const std::string& t : p.targets) {
    PreparedTarget pt;
    pt.target = t;
    pt.emitter = lookup(t);
    if (!pt.emitter) return Error::New(fmt::format("init: no emitter for target {}", strutil::Quote(t)));
    const std::string id = pt.emitter->Target();
    const installtxn::InstallTargetRoute* route = nullptr;
    for (const auto& r : plan.where.Routes)
      if (r.Target == id) route = &r;
    if (route == nullptr) {
      return Error::New(
          fmt::format("install routes: target {} was not resolved", strutil::Quote(id)));
    }
    pt.route = *route;
    if (Error e = PrepareOneTarget(ctx, p, plan, t, plan.kit, pt)) return e;
    if (Error e = KeepHandedOverSkills(ctx, p, plan, t, pt)) return e;
    out.push_back(std::move(pt));
  }
  return out;
}

namespace {

// The native destinations the prepared targets write, in target order.
Result<std::vector<std::string>> PreparedOutputRootsOf(std::vector<PreparedTarget>& targets) {
  std::vector<std::string> output_roots;
  for (auto& t : targets) {
    auto* roots = dynamic_cast<const framework::PreparedOutputRoots*>(t.prepared.get());
    if (roots == nullptr) continue;
    auto r = roots->OutputRoots();
    if (!r.ok()) {
      return Errorf("init: resolve prepared output roots for {}: {}", strutil::Quote(t.target),
                    r.error());
    }
    Append(output_roots, r.value());
  }
  return output_roots;
}

// The skill files the prepared target of the row id writes, by path, with
// the digest of the bytes its declaration gives.
Result<std::map<std::string, framework::SkillProjectionFile>> SkillFilesOf(
    const ctx::Context& ctx, const std::vector<PreparedTarget>& targets, std::string_view id) {
  std::map<std::string, framework::SkillProjectionFile> out;
  for (const PreparedTarget& t : targets) {
    if (t.target != id) continue;
    auto* sp = dynamic_cast<const framework::PreparedSkillProjections*>(t.prepared.get());
    if (sp == nullptr) continue;
    auto projections = sp->SkillProjections(ctx);
    if (!projections.ok()) return projections.error();
    for (const framework::SkillProjection& sk : *projections)
      for (const framework::SkillProjectionFile& f : sk.Files)
        out[pathx::Clean(pathx::Join({sk.Root, sk.File ? sk.Alias : pathx::Join({sk.Alias, f.Path})}))] = f;
  }
  return out;
}

// Whether the file at path already holds the bytes the install plans for
// it. Such a file is not announced as the transaction opens: a forced
// write leaves it alone, so copying it first would be wasted, and a write
// that does come after all is journalled on its own right before it.
bool HoldsPlannedSkillFile(const std::string& path,
                           const std::map<std::string, framework::SkillProjectionFile>& files) {
  auto it = files.find(pathx::Clean(path));
  if (it == files.end()) return false;
  auto fi = fsutil::Lstat(path);
  if (!fi.ok() || !fi->IsRegular() || fi->size != it->second.Size) return false;
  auto sum = digest::Sha256File(path);
  return sum.ok() && *sum == it->second.SHA256;
}

// The recovery snapshots of the folders a forced install overwrites; their
// ids join run_ids, the first one is the report's.
Error SnapshotForcedTargets(const ctx::Context& ctx, const InstallRequest& p,
                            const InstallPlan& plan, const std::vector<std::string>& output_roots,
                            std::vector<std::string>& run_ids, InstallOutcome& vm,
                            std::vector<std::string>& notices,
                            std::vector<std::string>& recovery_notes) {
  Progress(p, "Saving recovery snapshot");
  std::vector<std::string> paths = plan.where.Dirs;
  Append(paths, output_roots);
  paths = installtxn::UniqueEmitPaths(paths);
  // The single files among the output roots (the native files written into
  // the user's runtime folder) are snapshotted one by one: each may be
  // replaced, and the user's edit of it is wanted back.
  std::vector<std::string> files, file_roots;
  for (const std::string& s : paths)
    if (installtxn::IsFileTarget(s)) files.push_back(s);
  for (const auto& r : plan.where.Routes)
    if (!r.RuntimeDir.empty()) file_roots.push_back(r.RuntimeDir);
  // A file outside every runtime folder (a project's AGENTS.md) is rooted
  // at its project.
  for (const std::string& f : files) {
    auto within = [&f](const std::string& root) {
      return installtxn::PathWithinRoot(pathx::Clean(f), pathx::Clean(root));
    };
    if (std::any_of(file_roots.begin(), file_roots.end(), within)) continue;
    for (const auto& r : plan.where.Routes)
      if (!r.ProjectDir.empty() && within(r.ProjectDir)) {
        file_roots.push_back(r.ProjectDir);
        break;
      }
  }
  paths.erase(std::remove_if(paths.begin(), paths.end(),
                             [](const std::string& s) { return installtxn::IsFileTarget(s); }),
              paths.end());
  paths = installtxn::MinimalEmitPaths(paths);
  // A project install's snapshot restores into the project without
  // --allow-root: the user ran the install there.
  std::string scope_root;
  if (!p.global)
    for (const auto& r : plan.where.Routes)
      if (scope_root.empty() && !r.ProjectDir.empty()) scope_root = r.ProjectDir;
  auto bundles = installtxn::ForceRefreshSnapshots(ctx, paths, p.kitName, run_ids, files,
                                                   file_roots, scope_root);
  if (!bundles.ok()) return bundles.error();
  for (size_t i = 0; i < bundles->size(); ++i) {
    const auto& b = (*bundles)[i];
    run_ids.push_back(b.ID);
    const char* state = b.Reused ? "reused (unchanged since it was captured)" : "captured";
    if (i == 0) {
      vm.Result.ForceSnapshot = b.ID;
      vm.Result.ForceSnapshotRestoreInScope = b.RestoreInScope;
    }
    if (b.RestoreInScope) {
      if (i > 0) {
        notices.push_back(fmt::format("additional pre-force backup ID {} {} for {}", b.ID, state,
                                      strutil::Join(b.Dirs, ", ")));
      }
      continue;
    }
    for (size_t d = 0; d < b.Dirs.size(); ++d) {
      auto data = backups::SnapshotRootDataDir(b.ID, b.Dirs[d]);
      if (!data.ok()) {
        Error e = Errorf("init: --force: resolve backup data for {}: {}", b.Dirs[d], data.error());
        return i == 0 ? kitengine::CommandError(1, e) : e;
      }
      if (i == 0 && d == 0) {
        vm.Result.ForceSnapshotDataDir = data.value();
      } else if (i == 0) {
        recovery_notes.push_back(fmt::format("pre-force backup ID {} {} for {}; manual recovery data: {}",
                                             b.ID, state, b.Dirs[d], data.value()));
      } else {
        recovery_notes.push_back(fmt::format(
            "additional pre-force backup ID {} {} for {}; manual recovery data: {}", b.ID, state,
            b.Dirs[d], data.value()));
      }
    }
  }
  return {};
}

// The install manifest of every destination folder, a receipt: a
// destination without one could not be refreshed, uninstalled or audited
// later, so a failed write fails the install.
Error RecordReceipts(const InstallRequest& p, const InstallPlan& plan,
                     std::map<std::string, DirOutput>& per_dir) {
  if (Error e = Checkpoint("before-record")) return e;
  if (Error e = fault::Hit("kitcmd.install.before-record")) return e;
  for (const std::string& dir : plan.where.Dirs) {
    const installtxn::InstallTargetRoute* route = nullptr;
    for (const auto& r : plan.where.Routes)
      if (r.EffectiveDir == dir) route = &r;
    if (route == nullptr) continue;
    framework::RecordOptions ro;
    ro.KitVersion = plan.kit->Version;
    ro.Selection =
        ManifestSkillSelection(plan.selectionMode, plan.selectedSkills, plan.skillsAvailable);
    ro.Provenance =
        kitprovenance::InstallProvenanceForRoute(p.global, p.currentVersion, plan.provenance,
                                                 *route);
    ro.LastEmit = LastEmit(p.currentVersion, dir, per_dir[dir]);
    ro.Written = &per_dir[dir].digests;
    ro.WrittenPaths = &per_dir[dir].written;
    Error e = fault::Hit("kitcmd.install.record-manifest");
    if (!e) e = framework::RecordInstallManifestWithOptions(dir, p.kitName, ro);
    if (e) {
      // A project-native install keeps its receipt in the project's
      // lifecycle folder, which the message names instead of the path.
      if (route->Destination.IsNative() && route->Destination.IsProject()) {
        return Errorf("init: record project-native install manifest: {}", e);
      }
      return Errorf("init: record install manifest in {}: {}", dir, e);
    }
  }
  return {};
}

// The project's configuration, created when it is missing; a failure is a
// warning.
void ScaffoldProjectConfig(const InstallRequest& p, InstallOutcome& vm,
                           std::vector<std::string>& warnings) {
  auto project = kitengine::ResolveInstallProjectDir(p.baseDir);
  Error e = project.ok() ? Error() : project.error();
  if (!e) e = fault::Hit("kitcmd.install.scaffold");
  Result<config::ScaffoldResult> sc =
      e ? Result<config::ScaffoldResult>(e) : config::ScaffoldProjectConfig(project.value());
  if (!sc.ok()) {
    warnings.push_back(fmt::format("project config not scaffolded: {}", sc.error().Message()));
  } else {
    vm.Result.ProjectConfig = sc->path;
    vm.Result.ProjectConfigCreated = sc->created;
  }
}

// The report of a committed install.
void FillReport(const InstallRequest& p, const InstallPlan& plan,
                const framework::HomeTakeover& taken, bool receipt_recorded,
                const kitengine::EmitterLookup& lookup, InstallResult& res,
                std::vector<std::string>& warnings) {
  res.Kit = p.kitName;
  res.Target = strutil::Join(p.targets, ",");
  if (p.targets.size() >= 2) res.Targets = p.targets;
  res.Mode = plan.where.Mode;
  const bool plugin = runtimeinfo::IsPluginDestination(plan.where.Destination);
  res.InstallMode = p.buildOnly ? "build" : plugin ? "plugin" : "native";
  if (p.buildOnly) {
    res.Scope = "build";
  } else if (plugin) {
    res.Scope = plan.where.Destination.IsUserWide() ? "global" : "project";
  } else {
    res.Scope = p.global ? "global" : "project";
  }
  auto primary = installtxn::PrimaryInstallRoute(plan.where.Routes);
  if (primary.ok()) res.OutDir = primary->EffectiveDir;
  res.SkillSelectionMode = plan.selectionMode;
  res.SkillsAvailable = static_cast<int>(plan.skillsAvailable);
  res.SkillsSelected = static_cast<int>(plan.selectedSkills.size());
  res.SelectedSkills = plan.selectedSkills;
  res.Success = true;
  res.ClaudeSnapshot = taken.SnapshotID;
  res.Neutralized = taken.Removed;
  res.PrefsMigrated = taken.PreferencesMigrated;
  // The hooks the user is told about; an install into a runtime that
  // registers none of them tells none.
  auto [events, scripts] = SummarizeEffectiveHooks(plan.hooks.Document);
  if (const runtimeinfo::Descriptor* only = p.targets.size() == 1 ? runtimeinfo::Find(p.targets[0]) : nullptr;
      only != nullptr && only->registers_no_hooks) {
    events.clear();
    scripts = 0;
  }
  // An install into one runtime that reads its hooks back (Cursor's
  // hooks.json) tells what is live there and provably the kit's, or nothing
  // when that cannot be proven.
  std::string hooks_dir;
  const framework::HookReadbackCapability* readback =
      p.targets.size() == 1 ? framework::BehaviourOf(p.targets[0]).hook_readback : nullptr;
  if (readback != nullptr && !p.buildOnly) {
    const std::string& only = p.targets[0];
    std::string base;
    for (const auto& r : plan.where.Routes)
      if (r.Target == only && base.empty()) base = r.ProjectDir;
    auto emitted = readback->ReadLiveHooks(base, res.OutDir, p.global, [&lookup, &only] {
      return installtxn::GlobalEmitterMutationPaths({only}, InstallEmitPathServices(lookup));
    });
    events.clear();
    scripts = 0;
    if (!emitted.ok()) {
      warnings.push_back(
          fmt::format("{} hook disclosure suppressed: {}", only, emitted.error().Message()));
    } else {
      events = emitted->events;
      scripts = emitted->scripts;
      hooks_dir = emitted->hooksDir;
    }
  }
  res.HookEvents = events;
  res.HookScripts = scripts;
  if (!res.HookEvents.empty() || res.HookScripts != 0) {
    res.ScriptAuditCommand = "zv audit scripts " + (hooks_dir.empty() ? res.OutDir : hooks_dir);
  }
  res.Channel = p.channel.empty() ? "stable" : p.channel;
  res.ChannelSource = p.channelSource.empty() ? "default" : p.channelSource;
  res.ReceiptRecorded = receipt_recorded;
}

// What the report must not claim: a hook event under which no target
// registered any of the kit's hooks (unregistered counts, per event, the
// targets that registered none), and the files --force replaced although
// they were not the kit's as last installed, named with the snapshot that
// holds them.
void ReportLeftOutHooksAndForcedOverwrites(
    const std::map<std::string, size_t>& unregistered, size_t targets, InstallResult& res,
    std::vector<std::string>& warnings, bool no_backup,
    const std::vector<installtxn::RecoverySnapshot>& fresh_snapshots) {
  res.HookEvents.erase(std::remove_if(res.HookEvents.begin(), res.HookEvents.end(),
                                      [&](const std::string& e) {
                                        auto it = unregistered.find(e);
                                        return it != unregistered.end() && it->second >= targets;
                                      }),
                       res.HookEvents.end());
  if (res.ForcedOverwrites.empty()) return;
  // Named exactly as it works: a snapshot restore only where the restore
  // may write, else the folder to copy from.
  std::string where;
  // The fresh reset's snapshot whose folders hold the replaced files.
  const installtxn::RecoverySnapshot* holder = nullptr;
  for (const installtxn::RecoverySnapshot& s : fresh_snapshots) {
    bool all = true;
    for (const std::string& f : res.ForcedOverwrites) {
      bool in = false;
      for (const std::string& r : s.Roots)
        in = in || pathx::Clean(f) == pathx::Clean(r) ||
             installtxn::PathWithinRoot(pathx::Clean(f), pathx::Clean(r));
      all = all && in;
    }
    if (all && holder == nullptr) holder = &s;
  }
  if (res.ForceSnapshot.empty() && holder != nullptr) {
    // A fresh reset's verified snapshot holds them: its own recovery.
    const installtxn::RecoverySnapshot& s = *holder;
    if (!s.RestoreCommand.empty())
      where = fmt::format("their content before is in snapshot {}: `{}` puts it back", s.ID,
                          s.RestoreCommand);
    else if (!s.ManualDataPath.empty())
      where = fmt::format("their content before is in snapshot {}: copy them back from {}", s.ID,
                          s.ManualDataPath);
    else
      where = fmt::format("their content before is in snapshot {}", s.ID);
  } else if (res.ForceSnapshot.empty()) {
    where = no_backup ? "no snapshot was taken (--no-backup)" : "no snapshot holds them";
  } else if (res.ForceSnapshotRestoreInScope)
    where = fmt::format("their content before is in snapshot {}: `zv backups restore {}` puts it "
                        "back",
                        res.ForceSnapshot, backups::QuoteShellArg(res.ForceSnapshot));
  else
    where = fmt::format("their content before is in snapshot {}: copy them back from {}",
                        res.ForceSnapshot, res.ForceSnapshotDataDir);
  warnings.push_back(fmt::format(
      "--force replaced {} file(s) you had changed or that were not the kit's: {}; {}",
      res.ForcedOverwrites.size(), strutil::Join(res.ForcedOverwrites, ", "), where));
}

// The stale files the reconcile removed, and those of them the user had
// changed.
struct ReconcileRemovals {
  std::vector<std::string> removed;
  std::vector<std::string> removedModified;
};

// A forced run removes what the earlier install of each folder recorded
// and this emission no longer wrote, inside the transaction: each removal
// is captured first and registered after, so a rollback restores it. The
// native ownership index of each folder is then written from the result.
// Retired Codex scripts are ruled on by the script ownership ladder; a
// fresh reset gives it the local edits the user accepted to discard.
Error ReconcileForcedDirs(const InstallRequest& p, const InstallPlan& plan,
                          installtxn::EmitTransaction* tx,
                          std::map<std::string, DirOutput>& per_dir,
                          std::vector<std::string>& warnings, std::vector<std::string>& notices,
                          const FreshRun* fresh_run, ReconcileRemovals& removals) {
  if (!p.force || p.buildOnly || !plan.boundary) return {};
  const bool fresh = fresh_run != nullptr;
  const FreshRuntimeSteps steps = fresh ? FreshRuntimeStepsOf(p.targets) : FreshRuntimeSteps{};
  const std::vector<std::string> discards =
      fresh ? fresh_run->plan.ModifiedOutsidePaths : std::vector<std::string>{};
  std::vector<std::pair<std::string, kitengine::ForceRefreshReconcileResult>> results;
  for (const std::string& dir : plan.where.Dirs) {
    auto st = plan.priorStates.find(pathx::Clean(dir));
    if (st == plan.priorStates.end()) continue;
    DirOutput& out = per_dir[dir];
    kitengine::ForceReconcileOptions opts;
    opts.noteMissing = [tx](const std::string& path) { tx->NoteMissingRemoval(path); };
    opts.preservedClaims = out.claims;
    opts.written = &out.digests;
    // A fresh reset also discards the stale files the user changed: the
    // plan listed them and the user accepted it.
    opts.removeModified = fresh;
    for (const std::string& t : p.targets) {
      const auto* outside = framework::BehaviourOf(t).outside_outputs;
      if (outside == nullptr || opts.decide) continue;
      opts.decide = outside->StaleRulings(plan.where.Routes, dir, discards);
    }
    auto r = kitengine::ReconcileForceRefreshWithOptions(
        out.written, out.preserved, out.native, st->second, *plan.boundary,
        [&, tx](const std::string& path) {
          if (!fresh) return tx->PrepareExactMutation(path);
          return PrepareFreshRemoval(tx, path, steps, notices, warnings);
        },
        [tx](const std::string& path) { return tx->RegisterExactRemoval(path); }, opts);
    if (!r.ok()) return Errorf("init: --force: reconcile stale install files: {}", r.error());
    Append(warnings, r->warnings);
    Append(notices, r->notices);
    Append(removals.removed, r->removedPaths);
    Append(removals.removedModified, r->removedModified);
    results.emplace_back(dir, std::move(r).value());
  }
  if (Error e = Checkpoint("after-sweep")) return e;
  for (auto& [dir, r] : results) {
    DirOutput& out = per_dir[dir];
    out.carried = r.preservedManifestEntries;
    out.preservedNative = !r.preservedNativePaths.empty();
    // A rebuilt folder's new record is the rebuild's own.
    if (plan.ownershipRebuild.Rebuilds(pathx::Clean(dir))) continue;
    if (Error e = installtxn::WriteNativeOwnershipIndexes(dir, r.nativePaths, r.nativeHashes))
      return Errorf("init: record native ownership indexes: {}", e);
  }
  return {};
}

// A forced user-level install clears out skill folders an older layout left
// beside the current "zv-" ones, so a runtime does not list a skill twice.
// The removals run inside the transaction and behind a verified snapshot of
// each skills root (unless the user turned backups off or a fresh reset took
// its own).
Error CleanOrphanLegacySkills(const ctx::Context& ctx, const InstallRequest& p,
                              installtxn::EmitTransaction* tx,
                              const std::vector<installtxn::InstallTargetRoute>& routes,
                              const std::vector<std::string>& run_ids,
                              std::vector<std::string>& warnings) {
  if (!p.force || !p.global || p.buildOnly) return {};
  if (std::none_of(p.targets.begin(), p.targets.end(), [](const std::string& t) {
        return framework::BehaviourOf(t).clears_orphan_legacy_skills;
      }))
    return {};
  std::vector<std::string> unverified;
  if (!p.noBackup && !p.fresh) {
    Progress(p, "Saving recovery snapshot");
    auto snaps = kitengine::SnapshotGlobalNativeSkillRoots(ctx, run_ids);
    if (!snaps.ok())
      return Errorf("init: --force: snapshot native skill roots before cleanup: {}", snaps.error());
    unverified = std::move(snaps->unverified);
  }
  // Files an older layout's skill folders still hold at the bytes a kit
  // recorded go first, through the transaction like any removal.
  std::vector<std::string> lifecycle_dirs;
  for (const installtxn::InstallTargetRoute& r : routes)
    if (!r.LifecycleDir.empty()) lifecycle_dirs.push_back(r.LifecycleDir);
  auto stale = kitengine::CleanupStaleLegacyNativeSkillSlugs(
      lifecycle_dirs, [tx](const std::string& path) { return tx->PrepareExactMutation(path); },
      [tx](const std::string& path) { return tx->RegisterExactRemoval(path); },
      [tx](const std::string& path) { tx->NoteMissingRemoval(path); });
  if (!stale.ok())
    return Errorf("init: --force: cleanup stale legacy native skill slugs: {}", stale.error());
  auto warning = kitengine::CleanupOrphanLegacyNativeSkillDirsIfRecoverable(
      unverified, [tx](const std::string& path) { return tx->PrepareRecursiveMutation(path); },
      [tx](const std::string& path) { return tx->RegisterRecursiveRemoval(path); },
      kitengine::SkillStoreOwnedAliases);
  if (!warning.ok())
    return Errorf("init: --force: cleanup orphan legacy native skill dirs: {}", warning.error());
  if (!warning->empty()) warnings.push_back(*warning);
  return {};
}

// The legacy transition of a run, the legacy layouts of the row that
// prepared it, and whether its skills were moved aside (so that a failed
// run puts them back).
struct LegacyTransitionRun {
  std::shared_ptr<legacytransition::PreparedLegacyTransition> transition;
  const framework::LegacyLayoutCapability* row = nullptr;  // NOLINT(readability-identifier-naming)
  bool quarantined = false;
};

// One install's apply, as the steps it takes in order (Run). The steps
// share the run's state here. Those before the transaction opens write
// nothing a rollback must undo, or undo their own; from the opening on,
// a failed step is returned through Fail, which rolls back what the
// transaction saw, up to the commit.
class ApplyRun {
 public:
  ApplyRun(const ctx::Context& ctx, const InstallRequest& p, const InstallPlan& plan,
           std::vector<PreparedTarget>& targets, const kitengine::EmitterLookup& lookup,
           InstallOutcome& vm, LegacyTransitionRun& legacy)
      : ctx_(ctx),
        p_(p),
        plan_(plan),
        targets_(targets),
        lookup_(lookup),
        vm_(vm),
        legacy_(legacy),
        warnings_(plan.warnings),
        notices_(plan.sourceNotices),
        agent_models_(plan.agentModels),
        actx_(ctx) {
    Append(notices_, plan.notices);
  }

  Result<InstallOutcome> Run() {
    if (Error e = ResolveOutputRoots()) return e;
    if (Error e = PrepareLegacyCodexTransition()) return e;
    if (Error e = PrepareLegacyCodexLayout()) return e;
    if (Error e = BeginFresh()) return e;
    if (Error e = SnapshotAliasOverwrites()) return e;
    // Recovery snapshot of what a forced install overwrites. It stays on
    // disk whatever becomes of the install, so the old files can be had
    // back.
    if (p_.force && !p_.buildOnly && !p_.noBackup && !fresh_) {
      if (Error e = SnapshotForcedTargets(ctx_, p_, plan_, output_roots_, *run_ids_, vm_, notices_,
                                          recovery_notes_)) {
        return e;
      }
    }
    if (Error e = QuarantineLegacySkills()) return e;
    if (Error e = OpenTransaction()) return e;
    // From here on every failure rolls back what the transaction saw.
    if (Error e = QuarantineRebuiltOwnership()) return Fail(e);
    AttachObservers();
    if (Error e = AdoptLegacyLayoutIndex()) return Fail(e);
    if (Error e = TakeOverClaudeHome()) return Fail(e);
    if (Error e = EmitTargets()) return Fail(e);
    if (Error e = ReconcileAndSweep()) return Fail(e);
    Progress(p_, "Finalizing installation");
    if (Error e = RecordReceiptsAndMarker()) return Fail(e);
    ReconcileUserLevelRuntimes();
    if (Error e = FinishOwnershipRebuilds()) return Fail(e);
    if (Error e = Commit()) return Fail(e);
    if (Error e = FinishCommitted()) return e;
    return Report();
  }

 private:
  Error ResolveOutputRoots() {
    auto roots = PreparedOutputRootsOf(targets_);
    if (!roots.ok()) return roots.error();
    output_roots_ = std::move(roots).value();
    for (const PreparedTarget& t : targets_)
      if (auto* r = dynamic_cast<const framework::PreparedOutputRoots*>(t.prepared.get()))
        for (const std::string& f : r->SharedOutputFiles()) sharedOutputs_.insert(pathx::Clean(f));
    // A caller that drives several installs binds these into its own
    // transactions; a build-only run is how it learns them without writing.
    vm_.preparedOutputRoots = output_roots_;
    return {};
  }

  // The legacy product's Codex skills a successor kit replaces: prepared
  // now, before anything is written. A fresh reset leaves them to a forced
  // install first.
  Error PrepareLegacyCodexTransition() {
    for (const std::string& t : p_.targets) {
      const framework::LegacyLayoutCapability* row = framework::BehaviourOf(t).legacy_layouts;
      if (row == nullptr) continue;
      auto prepared = row->LegacyHandover(ctx_, plan_.where.Routes, output_roots_, p_);
      if (!prepared.ok()) return kitengine::MarkInstallNotAttempted(prepared.error());
      if (!*prepared) continue;
      legacy_.transition = std::move(prepared).value();
      legacy_.row = row;
      break;
    }
    if (legacy_.transition && p_.fresh && !p_.buildOnly) {
      return kitengine::MarkInstallNotAttempted(
          Errorf("{}: this Codex install still uses the legacy skills layout",
                 framework::ErrFreshLegacyLayoutFirst()));
    }
    return {};
  }

  // A project still in the nested legacy Codex layout: a fresh reset
  // leaves it to a forced install to migrate first; any other install
  // snapshots it now and carries its records along.
  Error PrepareLegacyCodexLayout() {
    if (p_.buildOnly || p_.global) return {};
    for (const std::string& t : p_.targets) {
      const framework::LegacyLayoutCapability* row = framework::BehaviourOf(t).legacy_layouts;
      if (row == nullptr) continue;
      if (Error e = PrepareNestedLayoutOf(*row)) return e;
      if (legacy_layout_) break;
    }
    return {};
  }
  Error PrepareNestedLayoutOf(const framework::LegacyLayoutCapability& row) {
    if (p_.fresh) {
      auto found = row.NestedLayoutOf(plan_.where.Routes, p_.kitName);
      if (!found.ok()) return kitengine::MarkInstallNotAttempted(found.error());
      if (*found) {
        return kitengine::MarkInstallNotAttempted(
            Errorf("{}: this project still has the nested legacy Codex "
                   "layout",
                   framework::ErrFreshLegacyLayoutFirst()));
      }
      return {};
    }
    auto prepared = row.PrepareNestedLayoutMove(ctx_, plan_.where.Routes, p_.kitName);
    if (!prepared.ok()) return prepared.error();
    legacy_layout_ = std::move(prepared).value();
    if (legacy_layout_ && !legacy_layout_->SnapshotID().empty())
      run_ids_->push_back(legacy_layout_->SnapshotID());
    return {};
  }

  // A fresh reset plans again under the lock and takes its own snapshots
  // in place of the forced refresh's.
  Error BeginFresh() {
    if (!p_.fresh || p_.buildOnly) return {};
    auto begun = BeginFreshReset(ctx_, p_, plan_.where.Routes, plan_.where.Dirs, plan_.priorStates,
                                 plan_.freshHeldLoadErrors, output_roots_, plan_.aliasOverwrites);
    if (!begun.ok()) return begun.error();
    fresh_ = std::move(begun).value();
    vm_.freshRecovery = fresh_->Records();
    Append(warnings_, fresh_->warnings);
    return {};
  }

  // The skill files the user changed that a typed --force overwrites get a
  // snapshot of their own first, whatever else the run snapshots.
  Error SnapshotAliasOverwrites() {
    if (plan_.aliasOverwrites.empty() || p_.buildOnly || p_.fresh) return {};
    auto taken = SnapshotSkillAliasOverwrites(ctx_, p_.kitName, plan_.aliasOverwrites, *run_ids_);
    if (!taken.ok()) return taken.error();
    if (!taken->ID.empty()) {
      run_ids_->push_back(taken->ID);
      notices_.push_back(fmt::format("skill alias overwrite backup ID {} captured for {}",
                                     taken->ID, strutil::Join(plan_.aliasOverwrites, ", ")));
    }
    return {};
  }

  // The legacy skills go aside; from here a failed run puts them back
  // (ApplyPreparedTargets).
  Error QuarantineLegacySkills() {
    if (!legacy_.transition) return {};
    if (Error e = legacy_.transition->Quarantine(ctx_))
      return Errorf("init: quarantine legacy Codex skills: {}", e);
    legacy_.quarantined = true;
    if (Error e = legacy_.transition->MarkInstalling())
      return Errorf("init: persist legacy Codex install boundary: {}", e);
    if (std::string w = legacy_.row->LegacyHandoverWarning(*legacy_.transition); !w.empty())
      warnings_.push_back(std::move(w));
    return {};
  }

  // The files the run is known to write before any adapter runs, announced
  // as the transaction opens under its one flush instead of one by one just
  // before each write; into unchanged go the project .claude folders where
  // every one of them holds the planned bytes already.
  Error PlannedWrites(std::vector<std::string>& planned, std::vector<std::string>& unchanged,
                      std::map<std::string, installtxn::FileImage>& intents) {
    // The project runtime folder of a row whose route the destination
    // chooses, where every planned native file holds its bytes already, is
    // left as it is: it is watched, not copied whole (thousands of copies
    // for an unchanged refresh). A fresh reset's removals there count on
    // that copy, so its run copies the folder all the same; so does an
    // install for other runtimes too, whose emitters may write there.
    for (const auto& r : plan_.where.Routes) {
      if (!runtimeinfo::ChosenByDestination(r.Target) ||
          !(r.Destination.IsNative() && r.Destination.IsProject()) || p_.buildOnly)
        continue;
      auto found = SkillFilesOf(ctx_, targets_, r.Target);
      if (!found.ok()) return found.error();
      const std::map<std::string, framework::SkillProjectionFile> skill_files =
          std::move(found).value();
      const size_t before = planned.size();
      for (const std::string& path : output_roots_) {
        if (!installtxn::PathWithinRoot(pathx::Clean(path), pathx::Clean(r.RuntimeDir)) ||
            HoldsPlannedSkillFile(path, skill_files) || SharedOutput(path))
          continue;
        planned.push_back(path);
        // A skill file's bytes are known now: recovery after a kill then
        // tells the run's write from a user's edit of the file.
        if (auto f = skill_files.find(pathx::Clean(path)); f != skill_files.end())
          intents[f->first] = installtxn::DigestImage(f->first, 0644, f->second.SHA256);
      }
      if (planned.size() == before && !fresh_ && p_.targets.size() == 1)
        unchanged.push_back(r.RuntimeDir);
    }
    // So are the skill files a Codex install writes: into the skills root,
    // and in a project into the plugin package's copy as well. Each root's
    // files are announced together: a file's journal anchor is then found
    // from the one before it instead of by a walk from the top.
    if (!p_.buildOnly) {
      for (const PreparedTarget& t : targets_) {
        auto* emission = dynamic_cast<const framework::PreparedPlannedWrites*>(t.prepared.get());
        if (emission == nullptr) continue;
        for (std::string& path : emission->PlannedHookPaths()) planned.push_back(std::move(path));
        auto projections = emission->PlannedSkillFiles(ctx_);
        if (!projections.ok()) return projections.error();
        std::vector<std::string> package;
        for (const framework::SkillProjection& sk : *projections) {
          for (const framework::SkillProjectionFile& f : sk.Files) {
            const std::string rel = sk.File ? sk.Alias : pathx::Join({sk.Alias, f.Path});
            planned.push_back(pathx::Join({sk.Root, rel}));
            const std::string at = pathx::Clean(planned.back());
            intents[at] = installtxn::DigestImage(at, 0644, f.SHA256);
            std::string copy =
                emission->PlannedSkillCopy(t.route.ProjectDir, t.route.LifecycleDir, rel);
            if (!copy.empty()) package.push_back(std::move(copy));
          }
        }
        Append(planned, package);
        // Then the records the emission writes after those files: announced
        // here, they join the one flush of the opening.
        Append(planned, emission->PlannedRecordPaths());
      }
    }
    // And the native files of an install whose journal holds its lifecycle
    // folder alone (Cursor's), its output roots, announced up front (a
    // folder among them is left to the adapter's own announcements); the
    // folders made for them go again with a rollback.
    for (const auto& r : plan_.where.Routes) {
      const runtimeinfo::Descriptor* d = runtimeinfo::Find(r.Target);
      if (d == nullptr || d->journal != runtimeinfo::InstallJournal::kLifecycleFolder ||
          p_.buildOnly)
        continue;
      for (const std::string& path : output_roots_) {
        if (!installtxn::PathWithinRoot(pathx::Clean(path), pathx::Clean(r.RuntimeDir)) ||
            SharedOutput(path))
          continue;
        auto fi = fsutil::Lstat(path);
        if (fi.ok() && fi->IsDir()) continue;
        planned.push_back(path);
        writes_->created.Before(path);
      }
    }
    return {};
  }

  Error OpenTransaction() {
    installtxn::InstallParams ip;
    ip.kit = p_.kitName;
    ip.kits_dir = p_.kitsDir;
    ip.global = p_.global;
    ip.build_only = p_.buildOnly;
    // The transaction links the files a reset's verified snapshots hold
    // instead of copying them all a second time, and takes the plan's
    // digest of each file that still looks as the plan found it instead of
    // reading it again.
    if (fresh_) {
      for (const auto& s : fresh_->snapshots)
        if (!s.record.Unverified) ip.snapshot_copies.push_back(s.id);
      if (!ip.snapshot_copies.empty() && fresh_->plan.inventory)
        for (const auto& [path, f] : *fresh_->plan.inventory)
          ip.known_digests.emplace(path, digest::LookedDigest{f.SHA256, f.Info, f.HashedAt});
    }
    // What the adapters' writes leave for the install to finish or undo,
    // shared with the observers they call.
    writes_ = std::make_shared<InstallWrites>();
    if (!plan_.home.empty()) {
      writes_->created.Before(pathx::Join({installtxn::EmitJournalsDir(plan_.home), "x"}));
    }
    std::vector<std::string> planned;
    std::vector<std::string> unchanged;
    std::map<std::string, installtxn::FileImage> intents;
    if (Error e = PlannedWrites(planned, unchanged, intents)) return e;
    auto opened = installtxn::BeginEmitTransactionForRoutes(
        ctx_, plan_.home, plan_.where.Routes, output_roots_, ip, nullptr, InstallEmitPathServices(lookup_),
        planned, unchanged, std::move(intents));
    if (!opened.ok()) {
      writes_->created.RemoveEmpty();
      return opened.error();
    }
    txn_ = std::move(opened).value();
    tx_ = txn_.get();
    std::vector<CreatedFolders::Whole> whole;
    for (const auto& pre : tx_->Preimages()) {
      if (!pre->exists) writes_->created.Before(pre->target);
      // A target that is itself a link keeps what was made through it.
      CreatedFolders::Whole w{pre->target, {}};
      bool root_link = false;
      for (const installtxn::EmitPreimageLink& l : pre->links) {
        root_link = root_link || l.rel == ".";
        w.links.push_back(pathx::Join({pre->target, l.rel}));
      }
      if (!root_link) whole.push_back(std::move(w));
    }
    writes_->created.RolledBackWhole(std::move(whole));
    return {};
  }

  // While the adapters write, the transaction registers their writes on a
  // helper thread (registrar.h); anything else told to the transaction
  // first waits for those registrations.
  Error Drain() { return writes_->Drain(); }

  Error Fail(Error err) {
    bool restored = false;
    // Writes made and not registered yet are registered first, so that the
    // rollback covers them.
    if (Error e = Drain()) err = Join(err, e);
    writes_->registrar.reset();
    if (!tx_->IsCommitted()) {
      Progress(p_, "Rolling back failed install");
      if (Error rb = installtxn::RollbackWithRecovery(tx_)) {
        err = Join(err, Errorf("init: automatic rollback failed: {}", rb));
      } else {
        restored = true;
      }
    }
    tx_->Cleanup();
    if (restored) writes_->created.RemoveEmpty();
    return err;
  }

  // The old ownership record of every folder being rebuilt goes out of the
  // way before any adapter writes: the rebuild record comes first, so an
  // interruption from here on leaves it behind and the folder is refused
  // until a later rebuild completes. A rollback puts the old record back.
  Error QuarantineRebuiltOwnership() {
    const installtxn::OwnershipRebuildPlan& rebuild = plan_.ownershipRebuild;
    for (const std::string& dir : plan_.where.Dirs) {
      const std::string clean = pathx::Clean(dir);
      if (!rebuild.Rebuilds(clean)) continue;
      auto rec = rebuild.records.find(clean);
      installtxn::OwnershipRebuildRecord record =
          rec == rebuild.records.end() ? installtxn::OwnershipRebuildRecord{p_.kitName, std::nullopt}
                                       : rec->second;
      if (Error e = installtxn::QuarantineNativeOwnershipIndex(tx_, dir, record.Kit, record.Paths))
        return e;
    }
    if (!rebuild.rebuild.empty()) {
      if (Error e = Checkpoint("after-ownership-quarantine")) return e;
      if (Error e = fault::Hit("kitcmd.install.after-ownership-quarantine")) return e;
    }
    return {};
  }

  // The transaction's observers, carried to the adapters in the context:
  // each target's writers told what to report through the install's sink.
  void AttachObservers() {
    auto sink = std::make_shared<TransactionSink>(tx_, writes_, p_.noBackup, p_.kitName, run_ids_);
    for (const framework::Runtime& rt : framework::Runtimes()) {
      const auto attach = framework::BehaviourOf(rt.info.id).install_observers;
      if (attach != nullptr && Contains(p_.targets, rt.info.id)) actx_ = attach(actx_, sink);
    }
  }

  // The legacy layout's native skill records join the Codex lifecycle
  // folder's index before the emitter reads it; a rollback restores it.
  Error AdoptLegacyLayoutIndex() {
    if (!legacy_layout_) return {};
    writes_->created.Before(pathx::Join({legacy_layout_->LifecycleDir(), ".zolvane", "x"}));
    installtxn::EmitTransaction* tx = tx_;
    return legacy_layout_->Adopt(
        [tx](const std::string& path, const std::string& data, uint32_t mode) -> Error {
          ZV_TRY_STATUS(tx->PrepareObservedMutation(path));
          ZV_TRY_STATUS(fsutil::WriteFileAtomic(path, data, mode));
          return tx->RegisterObservedWrite(path, data, mode);
        });
  }

  // Taking over the user's Claude home before the first native install. A
  // caller that refreshes unattended may forbid it: a home holding content
  // this system did not write is then refused, never snapshotted and
  // cleared behind the user's back.
  Error TakeOverClaudeHome() {
    const installtxn::InstallTargetRoute* global_claude = NativeGlobalClaudeRoute(plan_.where.Routes);
    takeover_ = global_claude != nullptr && !p_.buildOnly && !p_.forbidTakeover;
    if (global_claude != nullptr && !p_.buildOnly && p_.forbidTakeover) {
      auto home = framework::ResolveClaudeHome("");
      if (!home.ok()) return Errorf("init: resolve claude home: {}", home.error());
      auto kind = install::ClassifyTarget(home.value());
      if (!kind.ok()) return Errorf("init: classify claude home: {}", kind.error());
      if (*kind == install::TargetKind::TargetForeign)
        return Error::New(fmt::format(
            "update --global: Claude home {} is not Zolvane-owned; run `zv kit init {} --global` to "
            "re-establish ownership before refreshing (refusing foreign-home takeover)",
            home.value(), p_.kitName));
    }
    if (!takeover_) return {};
    auto home = framework::ResolveClaudeHome("");
    if (!home.ok()) return Errorf("init: resolve claude home: {}", home.error());
    claude_home_ = home.value();
    homeTakeover_ = framework::BehaviourOf(global_claude->Target).home_takeover;
    const InstallRequest& p = p_;
    if (Error e = homeTakeover_->TakeOverHome(
            actx_, claude_home_, p_.noBackup, [&p] { Progress(p, "Saving recovery snapshot"); },
            taken_)) {
      return e;
    }
    if (!taken_.SnapshotID.empty()) run_ids_->push_back(taken_.SnapshotID);
    return {};
  }

  // Apply, in target order.
  Error EmitTargets() {
    for (auto& t : targets_) {
      const std::string stage = InstallProgressWritingTarget(t.target);
      Progress(p_, stage.c_str());
      framework::ApplyOptions opts;
      opts.Force = p_.force;
      opts.Merge = !p_.buildOnly;
      if (fresh_) {
        opts.FreshResetDiscards = fresh_->plan.ModifiedOutsidePaths;
        if (fresh_->plan.inventory) opts.FreshResetRootFiles = *fresh_->plan.inventory;
      }
      writes_->registrar = std::make_unique<installtxn::ObservedWriteRegistrar>(tx_);
      auto rep = t.prepared->Apply(actx_, opts);
      // A registration that failed came before anything the adapter met
      // after it; one the adapter was told of is in its error already.
      Error registered = Drain();
      writes_->registrar.reset();
      for (const std::string& gone : writes_->missing) tx_->NoteMissingRemoval(gone);
      writes_->missing.clear();
      if (!rep.ok())
        return Errorf("init: emit target {} failed: {}", strutil::Quote(t.target), rep.error());
      if (registered)
        return Errorf("init: emit target {} failed: {}", strutil::Quote(t.target), registered);
      Collect(t, rep.value());
    }
    Append(warnings_, agent_models_.UnmatchedKeyWarnings());
    if (Error e = Checkpoint("after-emit")) return e;
    return fault::Hit("kitcmd.install.after-emit");
  }

  // One target's report, added to the run's result and its folder's output.
  void Collect(const PreparedTarget& t, const framework::EmitReport& r) {
    InstallResult& res = vm_.Result;
    res.FilesWritten += r.FilesWritten;
    res.CapabilityExclusions += r.CapabilityExclusions;
    res.HookGroupsDropped += r.HookGroupsDropped;
    res.HookGroupsDeferred += r.HookGroupsDeferred;
    res.HookMatchersNarrowed += r.HookMatchersNarrowed;
    Append(res.CapabilityExclusionSummaries, r.CapabilityExclusionSummaries);
    Append(res.DroppedHookSummaries, r.DroppedHookSummaries);
    Append(res.ForcedOverwrites, r.ForcedOverwrites);
    for (const std::string& e : r.UnregisteredHookEvents) ++unregistered_events_[e];
    Append(res.NarrowedHookSummaries, r.NarrowedHookSummaries);
    Append(warnings_, r.Warnings);
    Append(notices_, r.Notices);
    agent_models_.CollectRecords(t.route.Target, r.AgentModelRecords);
    DirOutput& d = per_dir_[t.route.EffectiveDir];
    Append(d.written, r.WrittenPaths);
    Append(d.preserved, r.PreservedPaths);
    Append(d.native, r.NativePaths);
    Append(adapter_removed_, r.FreshResetRemovedPaths);
    for (const auto& [k, v] : r.PreservedNativeClaims) d.claims[pathx::Clean(k)] = v;
    for (auto& [k, v] : r.Written) d.digests[pathx::Clean(k)] = v;
  }

  // The orphan legacy skills, the forced run's stale files, then a fresh
  // reset's sweep of what is left.
  Error ReconcileAndSweep() {
    if (Error e = CleanOrphanLegacySkills(ctx_, p_, tx_, plan_.where.Routes, *run_ids_, warnings_))
      return e;
    ReconcileRemovals removals;
    if (Error e = ReconcileForcedDirs(p_, plan_, tx_, per_dir_, warnings_, notices_,
                                      fresh_ ? &*fresh_ : nullptr, removals)) {
      return e;
    }
    if (!fresh_) return {};
    FreshSweepInput in;
    for (const auto& [dir, out] : per_dir_) {
      in.written[pathx::Clean(dir)] = out.written;
      Append(in.preserved, out.preserved);
      Append(in.native, out.native);
    }
    in.reconcileRemoved = std::move(removals.removed);
    in.reconcileRemovedModified = std::move(removals.removedModified);
    in.adapterRemoved = adapter_removed_;
    in.outputRoots = output_roots_;
    auto result =
        FinishFreshReset(*fresh_, in, tx_, FreshRuntimeStepsOf(p_.targets), notices_, warnings_);
    if (!result.ok()) return result.error();
    vm_.Result.Fresh = std::move(result).value();
    return {};
  }

  // Receipts. A destination without its receipt could not be refreshed,
  // uninstalled or audited later, so a failed write fails the install.
  // Then the ownership marker of a home this install took over.
  Error RecordReceiptsAndMarker() {
    if (!p_.buildOnly) {
      if (Error e = RecordReceipts(p_, plan_, per_dir_)) return e;
      receipt_recorded_ = true;
    }
    std::reverse(taken_.Warnings.begin(), taken_.Warnings.end());
    for (const std::string& w : taken_.Warnings) warnings_.insert(warnings_.begin(), w);
    if (!takeover_) return {};
    writes_->created.Before(pathx::Join({claude_home_, ".zolvane-managed"}));
    installtxn::EmitTransaction* tx = tx_;
    return homeTakeover_->StampTakenOverHome(
        claude_home_, taken_,
        [tx](const std::string& path, const std::string& bytes, uint32_t mode) {
          return tx->RegisterExactWrite(path, bytes, mode);
        },
        warnings_);
  }

  // User-level records other runtimes keep of this install.
  void ReconcileUserLevelRuntimes() {
    if (p_.buildOnly || !p_.global) return;
    TransactionSink sink(tx_, writes_, p_.noBackup, p_.kitName, run_ids_);
    for (const framework::Runtime& rt : framework::Runtimes()) {
      const auto* records = framework::BehaviourOf(rt.info.id).install_records;
      if (records != nullptr && Contains(p_.targets, rt.info.id))
        records->RegisterUserLevel(ctx_, sink, warnings_, notices_);
    }
    // A runtime that reads another's skills root too (Pi Codex's): its
    // exclusions of the duplicates change with either side and go with
    // this transaction.
    const auto follows = [this](const framework::Behaviour& b) {
      return b.skill_exclusions != nullptr &&
             std::any_of(p_.targets.begin(), p_.targets.end(),
                         [&](const std::string& t) { return b.skill_exclusions->Follows(t); });
    };
    const bool reconcile = std::any_of(
        framework::Runtimes().begin(), framework::Runtimes().end(),
        [&](const framework::Runtime& rt) { return follows(framework::BehaviourOf(rt.info.id)); });
    if (reconcile) {
      installtxn::EmitTransaction* tx = tx_;
      kitengine::PiExclusionReconcileResult r = kitengine::ReconcilePiAgentsSkillExclusions(
          [tx](const std::string& path) { return tx->PrepareExactMutation(path); },
          [tx](const std::string& path, std::string_view data, uint32_t mode) {
            return tx->RegisterExactWrite(path, std::string(data), mode);
          });
      Append(notices_, r.notices);
      Append(warnings_, r.warnings);
    }
  }

  // The rebuilt folders have their new record: the rebuild record goes,
  // inside the transaction, so a failure from here still restores it.
  Error FinishOwnershipRebuilds() {
    for (const std::string& dir : plan_.ownershipRebuild.rebuild) {
      if (Error e = installtxn::FinishOwnershipRebuild(tx_, dir)) return e;
    }
    return {};
  }

  Error Commit() {
    if (const InstallPreCommitHook& hook = PreCommitHook()) {
      if (Error e = hook()) return e;
    }
    if (Error e = fault::Hit("kitcmd.install.before-commit")) return e;
    // What this install leaves on disk, as it stood right before the
    // commit: a caller whose own transaction spans this install checks
    // later that nothing changed these files until it commits too.
    if (!legacy_.transition) {
      if (Error e = tx_->Commit()) return Errorf("init: validate rollback boundary: {}", e);
      return {};
    }
    // The transition records that the replacement is installed between the
    // check of the boundary and the commit point.
    if (Error e = tx_->Validate()) return Errorf("init: validate rollback boundary: {}", e);
    if (Error e = legacy_.transition->MarkInstalled())
      return Errorf("init: persist completed legacy Codex install: {}", e);
    if (Error e = tx_->CommitValidated()) return Errorf("init: validate rollback boundary: {}", e);
    return {};
  }

  Error FinishCommitted() {
    vm_.transactionPostimages = tx_->TakeCommittedPostimages();
    Append(warnings_, tx_->RunDeferredTreeCleanups());
    // The folders the reconcile's removals left empty, within what this run
    // may change.
    if (p_.force && !p_.buildOnly && plan_.boundary)
      Append(warnings_, tx_->PruneEmptyNativeDirs(plan_.boundary->mutationRoots, plan_.where.Dirs));
    tx_->Cleanup();
    // The transaction stays committed whatever the transition says; a
    // transition that cannot be finalised is rolled back with the run's
    // error.
    if (legacy_.transition) {
      if (Error e = legacy_.transition->Commit(ctx_))
        return Errorf("init: finalize legacy Codex transition: {}", e);
    }
    // The agents this install wrote become the next install's baseline. A
    // caller that drives several installs records them when it is ready.
    if (p_.deferAgentModelCommit) {
      vm_.commitAgentModels = [tracking = agent_models_, kit = p_.kitName] {
        return tracking.CommitRecords(kit);
      };
    } else {
      Append(warnings_, agent_models_.CommitRecords(p_.kitName));
    }
    return {};
  }

  InstallOutcome Report() {
    // The project's configuration. It is not kit content: it is created
    // only once the install has committed, so a failed install leaves the
    // project without it, and a configuration that cannot be created does
    // not undo the install.
    if (!p_.buildOnly && !p_.global) ScaffoldProjectConfig(p_, vm_, warnings_);
    FillReport(p_, plan_, taken_, receipt_recorded_, lookup_, vm_.Result, warnings_);
    // The project's Codex runtime, and the nested layout retired now that
    // the install that replaces it is committed.
    for (const std::string& t : p_.targets) {
      const framework::LegacyLayoutCapability* legacy = framework::BehaviourOf(t).legacy_layouts;
      if (legacy != nullptr && !vm_.Result.CodexRuntime)
        vm_.Result.CodexRuntime = legacy->ProjectRuntimeReport(plan_.where.Routes);
    }
    if (legacy_layout_ && vm_.Result.CodexRuntime) {
      auto [retire_warnings, migration] = legacy_layout_->Retire();
      vm_.Result.CodexRuntime->LegacyMigration = std::move(migration);
      Append(warnings_, retire_warnings);
    }
    ReportLeftOutHooksAndForcedOverwrites(unregistered_events_, targets_.size(), vm_.Result,
                                          warnings_, p_.noBackup, vm_.freshRecovery);
    vm_.Warnings = std::move(warnings_);
    vm_.Notices = std::move(notices_);
    Append(vm_.Notices, recovery_notes_);
    // Handed over, not copied: it carries every file the install
    // committed, and the caller reads it again only after a failure.
    return std::move(vm_);
  }

  const ctx::Context& ctx_;
  const InstallRequest& p_;
  const InstallPlan& plan_;
  std::vector<PreparedTarget>& targets_;
  const kitengine::EmitterLookup& lookup_;
  InstallOutcome& vm_;
  LegacyTransitionRun& legacy_;

  std::vector<std::string> warnings_;
  std::vector<std::string> notices_;
  kitagentmodels::InstallAgentModels agent_models_;
  std::vector<std::string> recovery_notes_;
  // The snapshots this run took, shared with the observers that take more.
  std::shared_ptr<std::vector<std::string>> run_ids_ = std::make_shared<std::vector<std::string>>();
  std::vector<std::string> output_roots_;
  // Those of them that are the user's files too (SharedOutputFiles): the
  // adapters journal them as they write them, byte for byte, never as
  // files the run is known to create.
  std::set<std::string> sharedOutputs_;
  bool SharedOutput(const std::string& path) const {
    return sharedOutputs_.count(pathx::Clean(path)) > 0;
  }
  std::shared_ptr<const framework::NestedLayoutMove> legacy_layout_;
  std::optional<FreshRun> fresh_;

  std::shared_ptr<InstallWrites> writes_;
  std::unique_ptr<installtxn::EmitTransaction> txn_;
  installtxn::EmitTransaction* tx_ = nullptr;
  // The context the adapters run in: the run's, with the observers.
  ctx::Context actx_;

  bool takeover_ = false;
  framework::HomeTakeover taken_;
  std::string claude_home_;
  // The taking over of claude_home_, when this install takes it over.
  const framework::HomeTakeoverCapability* homeTakeover_ = nullptr;

  std::map<std::string, DirOutput> per_dir_;
  std::map<std::string, size_t> unregistered_events_;
  std::vector<std::string> adapter_removed_;
  bool receipt_recorded_ = false;
};

Result<InstallOutcome> Apply(const ctx::Context& ctx, const InstallRequest& p, const InstallPlan& plan,
                        std::vector<PreparedTarget>& targets,
                        const kitengine::EmitterLookup& lookup, InstallOutcome& vm,
                        LegacyTransitionRun& legacy) {
  return ApplyRun(ctx, p, plan, targets, lookup, vm, legacy).Run();
}

}  // namespace

Result<InstallOutcome> ApplyPreparedTargets(const ctx::Context& ctx, const InstallRequest& p,
                                       const InstallPlan& plan,
                                       std::vector<PreparedTarget>& targets,
                                       const kitengine::EmitterLookup& lookup) {
  InstallOutcome vm;
  LegacyTransitionRun legacy;
  Result<InstallOutcome> r = Apply(ctx, p, plan, targets, lookup, vm, legacy);
  if (!r.ok() && legacy.quarantined) {
    // On its own context: the run's may be the one that was cancelled.
    if (Error rb = legacy.transition->Rollback(ctx::Context::Background()))
      r = Join(r.error(), Errorf("init: restore legacy Codex skills: {}", rb));
  }
  // Once a fresh reset took its snapshots, a failure names them.
  if (!r.ok() && !vm.freshRecovery.empty() &&
      !errors::Is(r.error(), kitengine::ErrInstallNotAttempted()))
    return installtxn::NewRecoveryError(r.error(), vm.freshRecovery);
  if (r.ok() || vm.Result.ForceSnapshot.empty()) return r;
  InstallSnapshotRecovery rec{vm.Result.ForceSnapshot, vm.Result.ForceSnapshotRestoreInScope,
                              vm.Result.ForceSnapshotDataDir};
  return Error::Typed(r.error().Message(), rec, {r.error()});
}

}  // namespace zv::kitengine
