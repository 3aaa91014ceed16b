/*
 * Adds a plugin to a marketplace file, has the claude program register and install it, and enables
 * it in settings.json, undoing the work when a step fails. Run prepares and writes the marketplace
 * entry; after that each step calls the next: register, install, update if needed, enable. If the
 * program is not found while registering or installing, the manual path stages the settings
 * instead. ProviderStep surrounds each forward command with checks and captures of the shared
 * files and the plugin cache. These snapshots are the state that both kinds of rollback work from,
 * so they must be taken before anything is written.
 */
#include "adapters/claude_code/plugin_activation.h"

#include <fmt/format.h>

#include <memory>
#include <vector>

#include "adapters/claude_code/claudecli_runner.h"
#include "adapters/claude_code/context.h"
#include "adapters/claude_code/plugin_activation_files.h"
#include "adapters/claude_code/plugin_marketplace.h"
#include "adapters/claude_code/provider_images.h"
#include "adapters/claude_code/runtime_boundary.h"
#include "adapters/framework/abspath.h"
#include "adapters/framework/homes.h"
#include "adapters/framework/observer.h"
#include "base/json/json.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "platform/fsutil/file.h"

namespace zv::claude_code {

namespace {

std::string Trim(std::string_view s) { return std::string(strutil::TrimSpace(s)); }

Error Join(std::initializer_list<Error> errs) { return JoinActivationErrors(errs); }

// The claude program's failure with what it printed.
Error StepMessage(std::string_view prefix, const ClaudeCLIResult& a) {
  return Errorf("{}: {}: {}", prefix, a.err, Trim(a.output));
}

// Made for a single Run: Prepare fills the members and the later steps rely on them. The context
// is held by reference and has to outlive the object.
class Activation {
 public:
  Activation(const ctx::Context& ctx, std::string plugin, ActivationConfig cfg)
      : ctx_(ctx), plugin_(std::move(plugin)), cfg_(std::move(cfg)) {}

  Error Run();

 private:
  // Formerly `project`.
  bool IsProjectScope() const { return cfg_.Scope == kScopeProject; }
  // Points into this object, and Run hands it to the boundary runner, so the object must stay in
  // place while runner_ is in use. It is null in user scope, as Ub() is in project scope.
  const ProjectRuntimeBoundary* Pb() const { return project_ ? &*project_ : nullptr; }
  const UserRuntimeBoundary* Ub() const { return user_ ? &*user_ : nullptr; }
  Error Boundaries() const { return ValidateActivationRuntimeBoundaries(Pb(), Ub()); }
  Error Source() const { return ValidateActivationSourceBoundary(cfg_); }

  ActivationSnapshots All() { return {&manifest_, &settings_, &known_, &installed_, &runtime_}; }
  // The order counts: Prepare builds twins_ from this list, and CopyPostimagesToTwins pairs the
  // two by index.
  ActivationSnapshots Shared() { return {&settings_, &known_, &installed_, &runtime_}; }
  ActivationSnapshots Twins() {
    ActivationSnapshots v;
    for (auto& t : twins_) v.push_back(&t);
    return v;
  }

  Error Prepare();
  Error PrepareUser(const std::string& candidate);
  Error PrepareProject(const std::string& candidate);
  Error CaptureProjectFile(ActivationFileSnapshot* snap, const std::string& path);

  // Goes back through the snapshots whose pre-images are refreshed before each command. The cache
  // is restored even if a file could not be, and both errors are reported.
  Error OrdinaryRollback(const Error& cause) {
    Error e = RestoreActivationFailure(cause, All());
    return Join({e, provider_.Restore()});
  }
  // Goes back through the twins, which still hold what Prepare read, so it undoes the earlier
  // steps too and not just the latest one. The manifest has no twin and is restored from its own
  // snapshot.
  Error BaselineRollback(const Error& cause) {
    ActivationSnapshots files{&manifest_};
    for (auto* t : Twins()) files.push_back(t);
    Error e = RestoreActivationFailure(cause, files);
    return Join({e, provider_.Restore()});
  }
  // Both sets must still match their post-images before a flag is set, so a file that somebody
  // changed in the meantime stops the arming. A cache without a captured post-image is an error as
  // well.
  Error ArmBaseline() {
    if (Error e = ValidateActivationPostimages(Shared())) return e;
    if (Error e = ValidateActivationPostimages(Twins())) return e;
    for (auto* t : Twins()) t->restorePending = true;
    if (!provider_.postSet) return Error::New("plugin activation: provider cache output is unavailable");
    provider_.restorePending = true;
    return {};
  }
  // A failed arming does not prevent the rollback; its error is joined to the cause so that both
  // reach the caller.
  Error BaselineFailure(const Error& cause) {
    Error arm = ArmBaseline();
    return BaselineRollback(Join({cause, arm}));
  }
  // Runs after the settings were written. A failure goes through ArmBaseline, which compares the
  // files with the twins' post-images, so CopyPostimagesToTwins has to come first.
  Error FinalizeStep() {
    if (!cfg_.Finalize) return {};
    Error err = cfg_.Finalize();
    if (!err) return {};
    return BaselineFailure(err);
  }
  // Writing the settings updates the snapshot in settings_ but not its twin. Without this copy
  // ArmBaseline would take the activation's own write for a foreign change.
  void CopyPostimagesToTwins() {
    ActivationSnapshots shared = Shared();
    for (size_t i = 0; i < shared.size(); ++i) {
      if (!shared[i]->postimageSet) continue;
      twins_[i].postimage = shared[i]->postimage;
      twins_[i].postimageSet = true;
    }
  }
  // Every shared file still holds the pre-image refreshed before the command.
  Error SharedStillAtPreimage() {
    // Asked when a command failed. A file that differs, or cannot be read, is reported as a
    // conflict, because the change may belong to another Claude process.
    for (ActivationFileSnapshot* s : Shared()) {
      auto live = CaptureActivationFileImage(s, true);
      if (!live.ok() || !(*live == s->PreImage()))
        return Errorf(
            "rollback conflict for {}: provider failed after shared state changed; concurrent "
            "Claude state was preserved",
            s->path);
    }
    return {};
  }
  Error RollbackCommand(const std::vector<std::string>& args, std::string_view prefix) {
    ClaudeCLIResult a = runner_(ctx_, args);
    // An answer saying the thing is missing counts as success, as there is nothing left to remove.
    if (a.err && !IsMissingMessage(a.output)) return StepMessage(prefix, a);
    return {};
  }

  // When ended is set the caller returns result at once. Otherwise answer may still hold an error,
  // which the caller has to sort into not found, already done or failed.
  struct Step {
    bool ended = false;
    Error result;  // the activation's result when ended
    ClaudeCLIResult answer;
  };
  Step ProviderStep(std::string_view name, const std::vector<std::string>& args,
                    const std::function<Error(const ClaudeCLIResult&)>& message);

  Error Register();
  Error Install();
  Error UpdateDecision(bool install_already);
  Error Update();
  Error Enable();
  Error Manual();

  std::vector<std::string> ScopeArgs(std::vector<std::string> args) const {
    args.push_back("--scope");
    args.push_back(cfg_.Scope);
    return args;
  }

  const ctx::Context& ctx_;
  std::string plugin_;
  ActivationConfig cfg_;
  std::string marketplace_root_;
  std::string key_;
  std::string marketplace_arg_;

  std::optional<ProjectRuntimeBoundary> project_;
  std::optional<UserRuntimeBoundary> user_;
  std::optional<UserPluginMutationPaths> user_paths_;

  std::string manifest_path_, settings_path_, known_path_, installed_path_, runtime_path_,
      cache_path_;
  ActivationFileSnapshot manifest_, settings_, known_, installed_, runtime_;
  // Copies of the Shared() snapshots that keep the contents read in Prepare, while the others are
  // refreshed before each command.
  std::vector<ActivationFileSnapshot> twins_;
  ProviderDirectorySnapshot provider_;

  // The install record and, below it, the marketplace state from before the first command.
  // Rollbacks consult them so that they do not remove something that was there already.
  std::optional<InstalledPluginRecord> record_;
  bool was_known_ = false;
  std::string emitted_version_;
  ClaudeCLIRunner runner_;
  // Set when an update did not take effect. It does not stop the activation: Enable still runs and
  // returns it at the end.
  std::optional<PluginUpdateRequired> update_result_;
};

Error Activation::PrepareUser(const std::string& candidate) {
  auto paths = ResolveUserPluginMutationPaths(candidate, plugin_, cfg_.MarketplaceName);
  if (!paths.ok())
    return Errorf("plugin activation: resolve user mutation inventory: {}", paths.error());
  // The root lies two levels above the manifest: /m/.claude-plugin/marketplace.json gives /m.
  marketplace_root_ = pathx::Dir(pathx::Dir(paths->MarketplaceManifest));
  user_paths_ = *paths;
  return {};
}

Error Activation::CaptureProjectFile(ActivationFileSnapshot* snap, const std::string& path) {
  *snap = ActivationFileSnapshot{};
  snap->path = path;
  auto rel = project_->Rel(path);
  if (!rel.ok()) return Errorf("plugin activation: snapshot {}: {}", path, rel.error());
  // The snapshot gets a handle of its own, so its lifetime does not depend on the one the boundary
  // holds.
  auto root = project_->RootHandle().Dup();
  if (!root.ok()) return Errorf("plugin activation: snapshot {}: {}", path, root.error());
  snap->root = std::make_shared<fsutil::Root>(std::move(root).value());
  snap->rel = *rel;
  return CaptureActivationSnapshot(snap);
}

Error Activation::Prepare() {
  if (Error e = Source()) return e;
  ZV_ASSIGN_OR_RETURN(std::string home_raw, framework::ResolveClaudeHomeFromEnv());
  auto home = AbsoluteUserMutationPath(home_raw);
  if (!home.ok()) return Errorf("plugin activation: resolve Claude home: {}", home.error());
  const std::string default_root = framework::ResolvePluginsRootFor(*home);

  // The scope is settled before the marketplace name, because the default name depends on it.
  if (cfg_.Scope.empty()) cfg_.Scope = std::string(kScopeUser);
  if (cfg_.Scope != kScopeUser && cfg_.Scope != kScopeProject)
    return Error::New(
        fmt::format("plugin activation: unsupported scope {}", strutil::Quote(cfg_.Scope)));
  if (cfg_.MarketplaceName.empty())
    cfg_.MarketplaceName =
        std::string(IsProjectScope() ? kProjectMarketplaceName : kLocalMarketplaceName);
  if (cfg_.Source.Kind.empty()) cfg_.Source.Kind = "directory";

  std::string candidate;
  if (IsProjectScope()) {
    cfg_.ProjectDir = Trim(cfg_.ProjectDir);
    if (cfg_.ProjectDir.empty())
      return Error::New("plugin activation: project directory is required for project scope");
    auto abs = framework::AbsPath(cfg_.ProjectDir);
    if (!abs.ok()) return Errorf("plugin activation: resolve project directory: {}", abs.error());
    cfg_.ProjectDir = *abs;
    candidate = *abs;
  }
  // A given plugins root replaces the project directory as candidate. In project scope the check
  // further down then requires both to be the same directory, so there it can only restate it.
  if (!cfg_.PluginsRoot.empty()) {
    auto abs = framework::AbsPath(cfg_.PluginsRoot);
    if (!abs.ok()) return Errorf("plugin activation: resolve marketplace root: {}", abs.error());
    candidate = *abs;
  }

  if (!IsProjectScope()) {
    if (Error e = PrepareUser(candidate)) return e;
    auto boundary = OpenUserRuntimeBoundary(
        {*home, cfg_.PluginsRoot.empty() ? default_root : cfg_.PluginsRoot,
         pathx::Join({*home, "plugins"})});
    if (!boundary.ok())
      return Errorf("plugin activation: resolve user boundary: {}", boundary.error());
    user_ = std::move(boundary).value();
  } else {
    auto boundary = OpenProjectRuntimeBoundary(cfg_.ProjectDir);
    if (!boundary.ok())
      return Errorf("plugin activation: resolve project boundary: {}", boundary.error());
    project_ = std::move(boundary).value();
    auto canon = CanonicalProjectRuntimeDir(candidate);
    if (!canon.ok())
      return Errorf("plugin activation: resolve project marketplace root: {}", canon.error());
    if (pathx::Clean(*canon) != pathx::Clean(project_->ProjectDir()))
      return Error::New("plugin activation: project marketplace root must equal the project directory");
    // Takes over the boundary's spelling of the directory, so the paths joined from it below can
    // be made relative to the boundary's root.
    cfg_.ProjectDir = project_->ProjectDir();
    if (Error e = ValidateProjectRuntimeBoundary(Pb()))
      return Errorf("plugin activation: unsafe project runtime: {}", e);
    marketplace_root_ = cfg_.ProjectDir;
  }
  // Waits until here because marketplace_root_ is not known before the scope's branch has run.
  if (cfg_.Source.Kind == "directory" && cfg_.Source.Path.empty())
    cfg_.Source.Path = marketplace_root_;

  key_ = PluginKey(plugin_, cfg_.MarketplaceName);
  marketplace_arg_ = cfg_.Source.Kind == "github" ? cfg_.Source.Repo : marketplace_root_;
  if (IsProjectScope()) {
    const std::string& p = cfg_.ProjectDir;
    manifest_path_ = pathx::Join({p, ".claude-plugin", "marketplace.json"});
    settings_path_ = pathx::Join({p, ".claude", "settings.json"});
    // Claude Code keeps its own state for a project install where it keeps
    // it for every other (the user's config folder: the registries, the
    // plugin cache, its state file); only the marketplace document and the
    // settings are the project's.
    auto user = ResolveUserPluginMutationPaths("", plugin_, cfg_.MarketplaceName);
    if (!user.ok())
      return Errorf("plugin activation: resolve user mutation inventory: {}", user.error());
    known_path_ = user->KnownMarketplacesRegistry;
    installed_path_ = user->InstalledPluginsRegistry;
    runtime_path_ = user->RuntimeConfig;
    cache_path_ = user->PluginCache;
  } else {
    // Filled by PrepareUser, which has run for this scope; project scope leaves it empty.
    const UserPluginMutationPaths* paths = &*user_paths_;
    manifest_path_ = paths->MarketplaceManifest;
    settings_path_ = paths->Settings;
    known_path_ = paths->KnownMarketplacesRegistry;
    installed_path_ = paths->InstalledPluginsRegistry;
    runtime_path_ = paths->RuntimeConfig;
    cache_path_ = paths->PluginCache;
  }

  // Read before any command runs. If a record exists now, a later failed install is not answered
  // with an uninstall.
  auto record = InspectOptionalInstalledPluginRegistry(
      installed_path_, key_, cfg_.Scope, IsProjectScope() ? cfg_.ProjectDir : std::string());
  if (!record.ok())
    return Errorf("plugin activation: inspect provider install preimage: {}", record.error());
  record_ = *record;
  auto known = InspectOptionalKnownMarketplaceRegistry(known_path_, cfg_.MarketplaceName);
  if (!known.ok())
    return Errorf("plugin activation: inspect provider marketplace preimage: {}", known.error());
  was_known_ = *known;

  struct File {
    ActivationFileSnapshot* snap;
    const std::string* path;
  };
  // Checked again because time has passed while paths were resolved and registries read, and the
  // captures below become the state to go back to.
  if (Error e = Source()) return e;
  if (Error e = Boundaries()) return e;
  if (IsProjectScope()) {
    if (Error e = CaptureProjectFile(&manifest_, manifest_path_)) return e;
    if (Error e = CaptureProjectFile(&settings_, settings_path_)) return e;
  }
  std::vector<File> user_files = {{&known_, &known_path_},
                                  {&installed_, &installed_path_},
                                  {&runtime_, &runtime_path_}};
  // In project scope the manifest and settings were captured through the project's root just
  // above; in user scope they join the files anchored at their own folders.
  if (!IsProjectScope())
    user_files.insert(user_files.begin(),
                      {File{&manifest_, &manifest_path_}, File{&settings_, &settings_path_}});
  for (const File& f : user_files) {
    f.snap->path = *f.path;
    auto anchored = AnchorActivationSnapshotAtCreating(f.snap, pathx::Dir(*f.path));
    if (!anchored.ok()) return anchored.error();
    if (Error e = CaptureActivationSnapshot(f.snap)) return e;
  }
  if (Error e = Boundaries()) return RestoreActivationFailure(e, {&manifest_, &settings_});
  // The cache is reached through the root handle of the installed plugins registry, so its path is
  // made relative to that snapshot's anchor.
  std::shared_ptr<fsutil::Root> cache_root = installed_.root;
  auto cache_rel = pathx::Rel(installed_.anchorPath, cache_path_);
  if (!cache_rel.ok()) return cache_rel.error();

  emitted_version_ = ReadEmittedPluginVersion(pathx::Join({marketplace_root_, plugin_}));
  auto provider = CaptureProviderDirectorySnapshot(
      cache_path_, cache_root, *cache_rel, ProviderCacheContentChildren(record_, emitted_version_));
  if (!provider.ok()) return provider.error();
  provider_ = std::move(provider).value();

  // Copied after all pre-images are read and before the observers are set below. The post-image
  // and the pending flag are cleared so that a twin starts with nothing to restore.
  for (ActivationFileSnapshot* s : Shared()) {
    ActivationFileSnapshot twin = *s;
    twin.observer = framework::MutationObserver{};
    twin.postimage = {};
    twin.postimageSet = false;
    twin.restorePending = false;
    twins_.push_back(std::move(twin));
  }
  {
    // The project's marketplace is journaled through the project runtime
    // record; the user's Claude state, as for a user install, and the
    // project's settings.json, through the install's observer as well: that
    // file is the user's too, and a status line the install registers there
    // after this activation is journalled by the same install, so a kill
    // between the two is undone from the file's bytes before the run.
    framework::MutationObserver obs = framework::MutationObserverFrom(ctx_);
    for (ActivationFileSnapshot* s : All())
      if (!IsProjectScope() || s != &manifest_) s->observer = obs;
  }
  if (IsProjectScope()) {
    if (Error e = EnsureProjectRuntimePathSafe(cfg_.ProjectDir, manifest_path_)) return e;
  }
  return {};
}

// Runs one claude command between two sets of checks: refresh the pre-images, drop old
// post-images, run, then capture new ones. It ends the activation itself on a boundary change or a
// failed capture. An ordinary command failure goes back to the caller, which reads the output to
// decide.
Activation::Step Activation::ProviderStep(
    std::string_view name, const std::vector<std::string>& args,
    const std::function<Error(const ClaudeCLIResult&)>& message) {
  Step step;
  auto end = [&](Error result) {
    step.ended = true;
    step.result = std::move(result);
    return step;
  };
  if (Error e = PrepareActivationMutationInputs(Shared())) return end(OrdinaryRollback(e));
  // A post-image left from the previous command must not pass for the output of this one.
  for (auto& t : twins_) {
    t.postimage = {};
    t.postimageSet = false;
  }
  provider_.post = {};
  provider_.postSet = false;

  step.answer = runner_(ctx_, args);
  const ClaudeCLIResult& a = step.answer;
  // The source check is repeated after the command, so this error can arrive even though the
  // command itself succeeded.
  const bool changed = a.err && errors::Is(a.err, ErrEmittedPluginSourceBoundary());
  if (Error d = DescribeRuntimeBoundaryChange(name, a.err); d && !changed)
    return end(OrdinaryRollback(d));

  Error check;
  // Comes before the captures: taking post-images first would record a foreign change as the
  // command's own output, and a later restore could overwrite it.
  if (a.err && !changed) check = SharedStillAtPreimage();
  if (!check) check = CaptureActivationPostimages(Shared());
  if (!check) check = CaptureActivationPostimages(Twins());
  if (!check) check = provider_.CapturePostimage(false);
  if (check) {
    Error cause = a.err ? Join({message(a), check}) : check;
    return end(changed ? BaselineRollback(cause) : OrdinaryRollback(cause));
  }
  // The captures above have to succeed first, since arming the baseline compares against them. A
  // changed plugin source undoes the whole activation and not just this step.
  if (changed) return end(BaselineFailure(a.err));
  return step;
}

// Success and an "already" answer both go on to Install, and a missing program goes to Manual. Any
// other failure takes back the registration and restores the files.
Error Activation::Register() {
  auto message = [](const ClaudeCLIResult& a) {
    return StepMessage("claude plugin marketplace add", a);
  };
  Step step = ProviderStep("marketplace registration",
                           ScopeArgs({"plugin", "marketplace", "add", marketplace_arg_}), message);
  if (step.ended) return step.result;
  const ClaudeCLIResult& a = step.answer;
  if (!a.err) return Install();
  if (errors::Is(a.err, ErrClaudeCLINotFound())) return Manual();
  if (Error conflict = ValidateActivationPostimages(Shared()))
    return OrdinaryRollback(Join({message(a), conflict}));
  if (IsAlreadyMessage(a.output)) return Install();
  Error removal;
  // The marketplace is removed just when neither it nor the plugin was recorded before and the
  // manifest snapshot lists no plugin. Otherwise the removal could take a registration away from
  // other plugins.
  if (!was_known_ && !record_.has_value() && !ActivationSnapshotHasAnyPlugin(manifest_))
    removal = RollbackCommand(
        ScopeArgs({"plugin", "marketplace", "remove", cfg_.MarketplaceName}),
        "rollback marketplace remove");
  // Restored after the remove command and not before, since that command may write to the same
  // files.
  Error restore = RestoreActivationFiles(All());
  return Join({message(a), removal, restore});
}

Error Activation::Install() {
  const bool created_registration = !was_known_ && !record_.has_value();
  // A change found here happened during the previous step, hence that step's name in the
  // description. An error of another kind has no description and is passed on as it is.
  if (Error e = Boundaries()) {
    Error d = DescribeRuntimeBoundaryChange("marketplace registration", e);
    return OrdinaryRollback(d ? d : e);
  }
  auto message = [this](const ClaudeCLIResult& a) {
    return StepMessage("claude plugin install " + key_, a);
  };
  Step step = ProviderStep("installation", ScopeArgs({"plugin", "install", key_}), message);
  if (step.ended) return step.result;
  const ClaudeCLIResult& a = step.answer;
  if (!a.err) return UpdateDecision(false);
  if (errors::Is(a.err, ErrClaudeCLINotFound())) return Manual();
  // An "already" answer says nothing about the version, so it goes on to the update decision with
  // the flag set.
  if (IsAlreadyMessage(a.output)) {
    if (Error conflict = ValidateActivationPostimages(Shared()))
      return OrdinaryRollback(Join({message(a), conflict}));
    return UpdateDecision(true);
  }
  ActivationSnapshots checked = Shared();
  checked.push_back(&manifest_);
  if (Error conflict = ValidateActivationPostimages(checked))
    return OrdinaryRollback(Join({message(a), conflict}));
  std::vector<Error> errs{message(a)};
  bool shared_intact = true;
  // Only a plugin without an earlier record is uninstalled. The shared files are compared again
  // afterwards, and a difference also rules out the marketplace removal below.
  if (!record_.has_value()) {
    errs.push_back(RollbackCommand(ScopeArgs({"plugin", "uninstall", key_}),
                                   "rollback plugin uninstall"));
    Error c = ValidateActivationPostimages(Shared());
    if (c) shared_intact = false;
    errs.push_back(c);
  }
  if (created_registration && !ActivationSnapshotHasAnyPlugin(manifest_) && shared_intact &&
      !ValidateActivationPostimages(Shared())) {
    errs.push_back(RollbackCommand(
        ScopeArgs({"plugin", "marketplace", "remove", cfg_.MarketplaceName}),
        "rollback marketplace remove"));
  }
  errs.push_back(RestoreActivationFiles(All()));
  return JoinActivationErrors(errs);
}

// Decides by the record from before the activation. Recorded 1.1.0 with emitted 1.2.0 updates, and
// equal versions go straight to Enable. An unknown emitted version updates a recorded plugin,
// since nothing shows that it is current. Without a record a fresh install needs no update, but an
// "already" answer does.
Error Activation::UpdateDecision(bool install_already) {
  if (Error e = Boundaries()) {
    Error d = DescribeRuntimeBoundaryChange("installation", e);
    return OrdinaryRollback(d ? d : e);
  }
  const bool update =
      (record_.has_value() &&
       !(!emitted_version_.empty() && emitted_version_ == record_->Version)) ||
      (!record_.has_value() && install_already);
  if (update) return Update();
  return Enable();
}

Error Activation::Update() {
  auto message = [this](const ClaudeCLIResult& a) {
    return StepMessage("claude plugin update " + key_, a);
  };
  Step step = ProviderStep("update", ScopeArgs({"plugin", "update", key_}), message);
  if (step.ended) return step.result;
  const ClaudeCLIResult& a = step.answer;
  if (a.err && !IsAlreadyLatestMessage(a.output)) {
    // A failed update is not fatal. The cache is put back and captured anew, so a later baseline
    // rollback compares with the restored contents, and the plugin is then enabled with a note of
    // the problem.
    provider_.restorePending = true;
    if (Error e = provider_.Restore()) return OrdinaryRollback(Join({message(a), e}));
    if (Error e = provider_.CapturePostimage(false)) return OrdinaryRollback(e);
    update_result_ = PluginUpdateRequired{
        key_, cfg_.Scope, Trim(fmt::format("{}: {}", a.err.Message(), Trim(a.output)))};
  } else if (!emitted_version_.empty()) {
    // The program's answer is not enough: the registry is read again and must show the emitted
    // version. With 1.1.0 still recorded for an emitted 1.2.0, the caller gets
    // PluginUpdateRequired. A registry that cannot be read ends the same way.
    auto now = InspectOptionalInstalledPluginRegistry(
        installed_path_, key_, cfg_.Scope, IsProjectScope() ? cfg_.ProjectDir : std::string());
    if (!now.ok()) {
      update_result_ = PluginUpdateRequired{key_, cfg_.Scope, now.error().Message()};
    } else if (!(now->has_value() && (*now)->Version == emitted_version_)) {
      update_result_ = PluginUpdateRequired{
          key_, cfg_.Scope,
          fmt::format("Claude Code records version {}, emitted {}",
                      strutil::Quote(now->has_value() ? (*now)->Version : std::string()),
                      strutil::Quote(emitted_version_))};
    }
  }
  if (Error e = Boundaries()) {
    Error d = DescribeRuntimeBoundaryChange("update", e);
    return OrdinaryRollback(d ? d : e);
  }
  return Enable();
}

// The order is source check, settings, twins, boundaries, source check, finalize. The twins must
// have the new post-image before the second source check, because its failure arms the baseline.
Error Activation::Enable() {
  if (Error e = Source()) return BaselineFailure(e);
  if (Error e = UpsertClaudeSettingsAt(settings_path_, plugin_, &settings_, cfg_))
    return OrdinaryRollback(e);
  CopyPostimagesToTwins();
  if (Error e = Boundaries()) return OrdinaryRollback(e);
  if (Error e = Source()) return BaselineFailure(e);
  if (Error e = FinalizeStep()) return e;
  // Returned as an error although the plugin is enabled and Finalize has run;
  // AsPluginUpdateRequired tells this case from a failure.
  if (update_result_) return update_result_->ToError();
  return {};
}

// Returns an error even when all went well, because the user still has to run the commands it
// carries. Finalize is called just when FinalizeManual is set. The ProviderStep before it has
// captured the cache, which a baseline rollback needs.
Error Activation::Manual() {
  if (Error e = Source()) return OrdinaryRollback(e);
  if (Error e = StageManualActivationSettings(settings_path_, plugin_, &settings_,
                                              [this] { return Boundaries(); }, cfg_))
    return OrdinaryRollback(e);
  CopyPostimagesToTwins();
  if (cfg_.FinalizeManual) {
    if (Error e = FinalizeStep()) return e;
  }
  return ManualActivationRequired{marketplace_arg_, key_, cfg_.Scope}.ToError();
}

Error Activation::Run() {
  // No rollback here: neither the marketplace entry nor the settings have been written yet.
  if (Error e = Prepare()) return e;
  if (Error e = Source()) return OrdinaryRollback(e);
  if (Error e = UpsertMarketplaceEntryAt(marketplace_root_, plugin_, cfg_.MarketplaceName,
                                         &manifest_))
    return OrdinaryRollback(e);
  if (Error e = CaptureActivationPostimages(Shared())) return OrdinaryRollback(e);
  if (Error e = Boundaries()) return OrdinaryRollback(e);

  // The program runs with the user's own config folder in either scope: a
  // folder of the project's would get Claude Code's user state (ids,
  // backups, a cache of absolute paths) and leave the user's sessions
  // without the install.
  runner_ = cfg_.Runner ? cfg_.Runner : DefaultClaudeRunnerWithConfig("", cfg_.ProjectDir);
  runner_ = IsProjectScope() ? ProjectBoundaryRunner(Pb(), std::move(runner_))
                             : UserBoundaryRunner(Ub(), std::move(runner_));
  // The source check is the outermost layer, so it runs before the runtime boundary runner and
  // again after it. It receives a pointer to cfg_, another reason for this object to stay where it
  // is.
  if (cfg_.PreMutationCheck) runner_ = ActivationSourceBoundaryRunner(&cfg_, std::move(runner_));
  return Register();
}

}  // namespace

// One shared object, joined into the source check's errors so that ProviderStep can find it there
// with errors::Is.
const Error& ErrEmittedPluginSourceBoundary() {
  static const Error e = Error::Sentinel("emitted plugin source boundary changed");
  return e;
}

// The commands are joined by &&, so the install is not tried when adding the marketplace failed.
std::string ManualActivationRequired::Message() const {
  return fmt::format(
      "claude CLI not found; run: claude plugin marketplace add {} --scope {} && claude plugin "
      "install {} --scope {}",
      strutil::Quote(MarketplaceArg), Scope, PluginRef, Scope);
}
// The record travels inside the error, which is how AsManualActivationRequired can hand its fields
// back to a caller.
Error ManualActivationRequired::ToError() const { return Error::Typed(Message(), *this); }

std::string PluginUpdateRequired::Message() const {
  return fmt::format(
      "claude plugin update failed ({}); Claude Code still records the previous plugin version, "
      "run: claude plugin update {} --scope {}, then restart Claude Code",
      Detail, PluginRef, Scope);
}
Error PluginUpdateRequired::ToError() const { return Error::Typed(Message(), *this); }

std::string ManualDeactivationRequired::Message() const {
  return fmt::format("claude CLI not found; run: claude plugin uninstall {} --scope {}", PluginRef,
                     Scope);
}
Error ManualDeactivationRequired::ToError() const { return Error::Typed(Message(), *this); }

const ManualActivationRequired* AsManualActivationRequired(const Error& err) {
  return errors::As<ManualActivationRequired>(err);
}
const PluginUpdateRequired* AsPluginUpdateRequired(const Error& err) {
  return errors::As<PluginUpdateRequired>(err);
}
const ManualDeactivationRequired* AsManualDeactivationRequired(const Error& err) {
  return errors::As<ManualDeactivationRequired>(err);
}

Error ActivatePlugin(const ctx::Context& ctx, const std::string& plugin,
                     const ActivationConfig& cfg) {
  Activation a(ctx, plugin, cfg);
  return a.Run();
}

// A missing file, malformed JSON or a version that is not a string all give "". UpdateDecision
// then updates a recorded plugin, and Update leaves out its version comparison.
std::string ReadEmittedPluginVersion(const std::string& plugin_dir) {
  auto data = fsutil::ReadFile(pathx::Join({plugin_dir, ".claude-plugin", "plugin.json"}));
  if (!data.ok()) return {};
  auto doc = json::Decode(*data);
  if (!doc.ok() || !doc->is_object()) return {};
  const json::Value* v = doc->as_object().Find("version");
  if (v == nullptr || !v->is_string()) return {};
  return Trim(v->as_string());
}

// Names of direct children of the plugin's cache folder, from the old record and the emitted
// version. Each version is added as written and with '+' turned into '-': 1.2.0+5 also gives
// 1.2.0-5. Without a '+' the set merges the two.
std::set<std::string> ProviderCacheContentChildren(
    const std::optional<InstalledPluginRecord>& record, const std::string& emitted_version) {
  std::set<std::string> names;
  auto add = [&](const std::string& name) {
    // Keeps out whatever is not a single folder name; an empty version, for instance, adds
    // nothing.
    if (name.empty() || name == "." || name == "/" || name.find('/') != std::string::npos) return;
    names.insert(name);
  };
  auto add_version = [&](const std::string& v) {
    add(v);
    std::string dashed = v;
    for (char& c : dashed)
      if (c == '+') c = '-';
    add(dashed);
  };
  if (record.has_value()) {
    if (!record->InstallPath.empty()) add(pathx::Base(pathx::Clean(record->InstallPath)));
    add_version(record->Version);
  }
  add_version(emitted_version);
  return names;
}

// Looks at the captured data and not at the live file. A missing or undecodable manifest counts as
// having no plugins.
bool ActivationSnapshotHasAnyPlugin(const ActivationFileSnapshot& manifest) {
  if (!manifest.exists) return false;
  std::string_view data = manifest.data;
  // Skips a UTF-8 byte order mark so that the decoder starts at the JSON text.
  if (data.substr(0, 3) == "\xEF\xBB\xBF") data.remove_prefix(3);
  auto doc = json::Decode(data);
  if (!doc.ok()) return false;
  auto m = DecodeMarketplaceJSON(*doc);
  return m.ok() && !m->Plugins.empty();
}

// The check runs on both sides of the write. If the second one fails the settings are already
// changed, and undoing that is left to the caller, as Manual does with OrdinaryRollback.
Status StageManualActivationSettings(const std::string& settings_path, const std::string& plugin,
                                     ActivationFileSnapshot* settings,
                                     const std::function<Error()>& check,
                                     const ActivationConfig& cfg) {
  if (check) ZV_TRY_STATUS(check());
  ZV_TRY_STATUS(UpsertClaudeSettingsAt(settings_path, plugin, settings, cfg));
  if (check) ZV_TRY_STATUS(check());
  return {};
}

Error ValidateActivationSourceBoundary(const ActivationConfig& cfg) {
  // Without a callback there is nothing to compare, and the boundary counts as unchanged.
  if (!cfg.PreMutationCheck) return {};
  Error err = cfg.PreMutationCheck();
  if (!err) return {};
  return JoinErrors(ErrEmittedPluginSourceBoundary(),
                    Errorf("plugin activation: emitted source boundary changed: {}", err));
}

// A failed check beforehand means the command is not run at all. A failed one afterwards is joined
// to the command's own error, so a command that succeeded can still report one. The config is
// captured as a pointer and must outlive the returned runner.
ClaudeCLIRunner ActivationSourceBoundaryRunner(const ActivationConfig* cfg, ClaudeCLIRunner inner) {
  return [cfg, inner = std::move(inner)](const ctx::Context& ctx,
                                         const std::vector<std::string>& args) -> ClaudeCLIResult {
    if (Error e = ValidateActivationSourceBoundary(*cfg)) return {"", e};
    ClaudeCLIResult a = inner(ctx, args);
    a.err = JoinErrors(a.err, ValidateActivationSourceBoundary(*cfg));
    return a;
  };
}

}  // namespace zv::claude_code
