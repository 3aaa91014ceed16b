/*
 * Takes one plugin out of Claude Code, for the user or for a single project. Prepare settles names
 * and paths, opens the boundary of the chosen scope and captures snapshots; Uninstall then runs
 * the claude program, and OwnSteps edits the marketplace document and the settings file directly,
 * going on to ProjectSteps for a project. Boundaries and the ownership record are checked again
 * between steps, because other programs may change the folders meantime. Rollback puts back only
 * the marketplace document and the settings file. When the claude program is not found the direct
 * edits are still made, and the run ends with an error asking for manual work.
 */
#include "adapters/claude_code/plugin_deactivation.h"

#include <fmt/format.h>

#include <memory>
#include <optional>

#include "adapters/claude_code/claudecli_runner.h"
#include "adapters/claude_code/context.h"
#include "adapters/claude_code/plugin_marketplace.h"
#include "adapters/claude_code/projectruntime_cleanup.h"
#include "adapters/claude_code/projectruntime_restore.h"
#include "adapters/claude_code/projectruntime_settings.h"
#include "adapters/claude_code/projectruntime_track.h"
#include "adapters/claude_code/runtime_boundary.h"
#include "adapters/claude_code/statusline_dereg.h"
#include "adapters/claude_code/tombstone.h"
#include "adapters/framework/abspath.h"
#include "adapters/framework/homes.h"
#include "adapters/framework/observer.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"

namespace zv::claude_code {

namespace {

std::string Trim(std::string_view s) { return std::string(strutil::TrimSpace(s)); }

Error Join(std::initializer_list<Error> errs) { return JoinActivationErrors(errs); }

// Holds the state of a single run. The context is kept by reference, so it has to outlive the
// object; the configuration is a copy that Prepare rewrites.
class Deactivation {
 public:
  Deactivation(const ctx::Context& ctx, std::string plugin, ActivationConfig cfg)
      : ctx_(ctx), plugin_(std::move(plugin)), cfg_(std::move(cfg)) {}
  // The plan was prepared with the project boundary, so it is closed before the boundary is.
  ~Deactivation() {
    Close(plan_.get());
    if (project_) project_->Close();
  }

  Error Run();

 private:
  // Formerly `project`.
  bool IsProjectScope() const { return cfg_.Scope == kScopeProject; }
  // The pointer leads into the optional member and is null for user scope; it must not be kept
  // beyond this object.
  const ProjectRuntimeBoundary* Pb() const { return project_ ? &*project_ : nullptr; }
  const UserRuntimeBoundary* Ub() const { return user_ ? &*user_ : nullptr; }
  // Only the scope in use has a boundary, so one of the two pointers is null once Prepare has
  // opened it.
  Error Boundaries() const { return ValidateActivationRuntimeBoundaries(Pb(), Ub()); }
  Error ProjectBoundary() const { return ValidateProjectRuntimeBoundary(Pb()); }
  // With no plan there is no ownership record that could have changed, which counts as success.
  Error Record() const { return plan_ ? ValidateUnchanged(&plan_->record) : Error(); }
  // Filled for user scope only; in a project run these three snapshots stay blank and must not be
  // captured.
  ActivationSnapshots Registries() { return {&known_, &installed_, &runtime_}; }
  // The registries are left out: what the claude program wrote there is not undone. The result
  // still carries the cause, so returning it reports failure even when the restore succeeds.
  Error Rollback(const Error& cause) {
    return RestoreAnchoredActivationFailure(cause, {&manifest_, &settings_});
  }

  Error Prepare();
  Error CaptureProjectFile(ActivationFileSnapshot* snap, const std::string& path);
  Error CaptureUserFiles();
  Error RecoverSettingsTombstone();
  Error Uninstall();
  Error OwnSteps();
  Error ProjectSteps();

  const ctx::Context& ctx_;
  std::string plugin_;
  ActivationConfig cfg_;
  std::string given_project_;  // as the caller gave it, made absolute
  std::string marketplace_root_;
  std::string marketplace_dir_;
  std::string manifest_path_, settings_path_;
  std::string ref_;
  std::vector<std::string> scripts_;

  // Prepare opens one of the two boundaries by scope; user_paths_ goes with the user one.
  std::optional<ProjectRuntimeBoundary> project_;
  std::optional<UserRuntimeBoundary> user_;
  std::optional<UserPluginMutationPaths> user_paths_;
  std::unique_ptr<ProjectRuntimeRestorePlan> plan_;

  ActivationFileSnapshot manifest_, settings_, known_, installed_, runtime_;
  // The settings file as the deactivation found it, before the claude
  // program's uninstall rewrote it.
  ActivationFileSnapshot settings_start_;
  ClaudeCLIRunner runner_;
  // Set when the claude program was not found. The run then skips later claude calls but keeps
  // making its own edits.
  bool missing_ = false;
  // Set when the marketplace document lists a plugin with another name, in which case the
  // marketplace has to stay registered.
  bool has_other_ = false;
};

Error Deactivation::CaptureProjectFile(ActivationFileSnapshot* snap, const std::string& path) {
  *snap = ActivationFileSnapshot{};
  snap->path = path;
  ZV_ASSIGN_OR_RETURN(std::string rel, project_->Rel(path));
  // The snapshot gets its own duplicate of the handle and does not depend on the boundary keeping
  // its one open. anchorPath stays empty, so ValidateAnchor passes and the project boundary checks
  // do that work.
  ZV_ASSIGN_OR_RETURN(fsutil::Root root, project_->RootHandle().Dup());
  snap->root = std::make_shared<fsutil::Root>(std::move(root));
  snap->rel = rel;
  return CaptureActivationSnapshot(snap);
}

Error Deactivation::CaptureUserFiles() {
  for (auto [snap, path] : {std::pair{&manifest_, &manifest_path_}, {&settings_, &settings_path_}}) {
    // Capture comes before anchoring here: it wipes the snapshot, and
    // AnchorExistingActivationParent needs to know whether the file exists.
    ZV_TRY_STATUS(CaptureActivationFileAt(*path, snap));
    auto anchored = AnchorExistingActivationParent(snap);
    if (!anchored.ok()) return anchored.error();
  }
  const UserPluginMutationPaths& p = *user_paths_;
  for (auto [snap, path] : {std::pair{&known_, &p.KnownMarketplacesRegistry},
                            {&installed_, &p.InstalledPluginsRegistry},
                            {&runtime_, &p.RuntimeConfig}}) {
    *snap = ActivationFileSnapshot{};
    snap->path = *path;
    // The other way round for the registries: their folder is created if needed and anchored
    // first, so the capture already reads through the held folder.
    auto anchored = AnchorActivationSnapshotAtCreating(snap, pathx::Dir(*path));
    if (!anchored.ok()) return anchored.error();
    ZV_TRY_STATUS(CaptureActivationSnapshot(snap));
  }
  // Attached last, because the captures above start from blank snapshots and would drop an
  // observer set earlier.
  framework::MutationObserver obs = framework::MutationObserverFrom(ctx_);
  for (ActivationFileSnapshot* s : {&manifest_, &settings_, &known_, &installed_, &runtime_})
    s->observer = obs;
  return {};
}

Error Deactivation::RecoverSettingsTombstone() {
  ZV_ASSIGN_OR_RETURN(std::string rel, project_->Rel(settings_path_));
  Error err;
  // A settings file guarded by an entry of the plan has its leftover tombstone validated against
  // that entry; without an entry the general check applies.
  if (auto entry = GuardedEntry(plan_.get(), rel)) {
    // Only the outcome of the validation matters, so a tombstone handed back is closed at once.
    auto tomb = ValidateLeftoverProjectRuntimeTombstone(project_->RootHandle(), rel,
                                                        settings_path_, *entry);
    if (!tomb.ok())
      err = tomb.error();
    else if (tomb->has_value())
      (*tomb)->Close();
  } else {
    err = CheckProjectRuntimeTombstone(project_->RootHandle(), rel);
  }
  if (err) return Errorf("plugin deactivation: recover project settings tombstone: {}", err);
  return {};
}

Error Deactivation::Prepare() {
  ZV_ASSIGN_OR_RETURN(std::string home_raw, framework::ResolveClaudeHomeFromEnv());
  auto home = AbsoluteUserMutationPath(home_raw);
  if (!home.ok()) return Errorf("plugin deactivation: resolve Claude home: {}", home.error());
  // The default, used for user scope. A project directory replaces it below, and an explicit
  // PluginsRoot replaces either.
  marketplace_root_ = framework::ResolvePluginsRootFor(*home);

  if (cfg_.Scope.empty()) cfg_.Scope = std::string(kScopeUser);
  if (cfg_.Scope != kScopeUser && cfg_.Scope != kScopeProject)
    return Error::New(
        fmt::format("plugin deactivation: unsupported scope {}", strutil::Quote(cfg_.Scope)));
  // A project install made before the project marketplace got its own name
  // is still taken down under the name it was registered with.
  if (cfg_.MarketplaceName.empty())
    cfg_.MarketplaceName = IsProjectScope() && !Trim(cfg_.ProjectDir).empty()
                               ? ProjectMarketplaceNameAt(Trim(cfg_.ProjectDir))
                               : std::string(kLocalMarketplaceName);

  if (IsProjectScope()) {
    cfg_.ProjectDir = Trim(cfg_.ProjectDir);
    if (cfg_.ProjectDir.empty())
      return Error::New("plugin deactivation: project directory is required for project scope");
    auto abs = framework::AbsPath(cfg_.ProjectDir);
    if (!abs.ok()) return Errorf("plugin deactivation: resolve project directory: {}", abs.error());
    cfg_.ProjectDir = *abs;
    // Keeps the caller's spelling, since cfg_.ProjectDir is later replaced by the boundary's form.
    // Status line scripts are looked for under both.
    given_project_ = *abs;
    marketplace_root_ = *abs;
  }
  if (!cfg_.PluginsRoot.empty()) {
    auto abs = framework::AbsPath(cfg_.PluginsRoot);
    if (!abs.ok()) return Errorf("plugin deactivation: resolve marketplace root: {}", abs.error());
    cfg_.PluginsRoot = *abs;
    marketplace_root_ = *abs;
  }

  if (IsProjectScope()) {
    auto boundary = OpenProjectRuntimeBoundary(cfg_.ProjectDir);
    if (!boundary.ok())
      return Errorf("plugin deactivation: resolve project boundary: {}", boundary.error());
    project_ = std::move(boundary).value();
    auto canon = CanonicalProjectRuntimeDir(marketplace_root_);
    if (!canon.ok())
      return Errorf("plugin deactivation: resolve project marketplace root: {}", canon.error());
    // An explicit PluginsRoot may spell the path differently, but once both are in canonical form
    // it has to be the project directory.
    if (pathx::Clean(*canon) != pathx::Clean(project_->ProjectDir()))
      return Error::New(
          "plugin deactivation: project marketplace root must equal the project directory");
    // From here on the paths of a project run are built from the boundary's own form of the
    // directory, which project_->Rel is then asked to resolve.
    cfg_.ProjectDir = project_->ProjectDir();
    if (Error e = ValidateProjectRuntimeBoundary(Pb()))
      return Errorf("plugin deactivation: unsafe project runtime: {}", e);
  } else {
    auto paths = ResolveUserPluginMutationPaths(marketplace_root_, plugin_, cfg_.MarketplaceName);
    if (!paths.ok())
      return Errorf("plugin deactivation: resolve user mutation inventory: {}", paths.error());
    user_paths_ = *paths;
    auto boundary = OpenUserRuntimeBoundary(
        {*home,
         cfg_.PluginsRoot.empty() ? framework::ResolvePluginsRootFor(*home) : cfg_.PluginsRoot,
         pathx::Join({*home, "plugins"})});
    if (!boundary.ok())
      return Errorf("plugin deactivation: resolve user boundary: {}", boundary.error());
    user_ = std::move(boundary).value();
  }

  // The project boundary is null for user scope; the plan is still prepared there from the
  // ownership path.
  ZV_ASSIGN_OR_RETURN(plan_, PrepareProjectRuntimeRestore(cfg_.ProjectDir, cfg_.RuntimeOwnershipPath,
                                                          plugin_, Pb()));

  ref_ = PluginKey(plugin_, cfg_.MarketplaceName);
  if (IsProjectScope()) {
    marketplace_dir_ = cfg_.ProjectDir;
    manifest_path_ = pathx::Join({cfg_.ProjectDir, ".claude-plugin", "marketplace.json"});
  } else {
    manifest_path_ = user_paths_->MarketplaceManifest;
    // Goes up two levels: /m/x/marketplace.json gives /m. MarketplaceHasOtherPluginsAt later adds
    // the relative manifest path to this folder again.
    marketplace_dir_ = pathx::Dir(pathx::Dir(manifest_path_));
  }
  settings_path_ = IsProjectScope() ? ActivationSettingsPath("", cfg_) : user_paths_->Settings;
  scripts_ = PluginStatuslineScriptPaths(plugin_, IsProjectScope(),
                                         IsProjectScope() ? given_project_ : marketplace_dir_,
                                         IsProjectScope() ? cfg_.ProjectDir : marketplace_dir_);

  if (IsProjectScope()) {
    // Comes before the captures, so a tombstone problem ends the run before any file is
    // snapshotted or edited.
    ZV_TRY_STATUS(RecoverSettingsTombstone());
    ZV_TRY_STATUS(CaptureProjectFile(&manifest_, manifest_path_));
    ZV_TRY_STATUS(CaptureProjectFile(&settings_, settings_path_));
    // An independent copy of the data that shares only the folder handle. The pre-image in
    // settings_ can move forward when an edit is validated; this one keeps the starting state for
    // ProjectSteps.
    settings_start_ = settings_;
  } else {
    ZV_TRY_STATUS(CaptureUserFiles());
  }

  // The user's own config folder, where activation left Claude Code's state.
  runner_ = cfg_.Runner ? cfg_.Runner : DefaultClaudeRunnerWithConfig("", cfg_.ProjectDir);
  // Wrapped once here, so the uninstall and the marketplace removal both run through the boundary
  // of the scope.
  runner_ = IsProjectScope() ? ProjectBoundaryRunner(Pb(), std::move(runner_))
                             : UserBoundaryRunner(Ub(), std::move(runner_));
  if (!IsProjectScope()) {
    // Done as the last step before the uninstall, so the registry pre-images are as fresh as
    // possible. It also clears old post-images, which lets Uninstall record new ones.
    if (Error e = PrepareActivationMutationInputs(Registries())) return Rollback(e);
  }
  return {};
}

Error Deactivation::Uninstall() {
  const std::vector<std::string> args{"plugin", "uninstall", ref_, "--scope", cfg_.Scope};
  // Lives outside the step so that both the error and the output text remain available. The
  // tracker's own return value is dropped, and the decisions below rest on this answer.
  ClaudeCLIResult answer;
  (void)TrackPlanExternalProviderStep(plan_.get(), [&]() -> Status {
    answer = runner_(ctx_, args);
    return answer.err;
  });
  const Error& err = answer.err;
  // Tested before the output text is looked at, so a swapped folder cannot pass as a harmless
  // "already removed" answer.
  if (err && errors::Is(err, ErrProjectRuntimeChanged()))
    return Errorf("plugin deactivation: project runtime changed during uninstall: {}", err);
  if (err && errors::Is(err, ErrUserPluginRuntimeChanged()))
    return Errorf("plugin deactivation: user runtime changed during uninstall: {}", err);
  if (!IsProjectScope()) {
    // A failed uninstall is tolerated only if it left the registries as they were. If one differs
    // from its pre-image, it is unclear who changed it, so the run stops and leaves the file
    // alone.
    if (err) {
      for (ActivationFileSnapshot* s : Registries()) {
        auto live = CaptureActivationFileImage(s, true);
        if (!live.ok()) return Join({err, live.error()});
        if (!(*live == s->PreImage()))
          return Join({err, Errorf("rollback conflict for {}: provider uninstall failed after "
                                   "shared state changed; concurrent Claude state was preserved",
                                   s->path)});
      }
    }
    // After a successful uninstall this records what it wrote as the expected state. The earlier
    // error, if there was one, is kept in the joined result.
    if (Error e = CaptureActivationPostimages(Registries())) return err ? Join({err, e}) : e;
  }
  if (err) {
    // Not finding the program does not end the run: the flag is set and the direct edits follow.
    // Otherwise only output saying that the plugin was already handled or is missing turns the
    // failure into success.
    if (errors::Is(err, ErrClaudeCLINotFound())) {
      missing_ = true;
    } else if (!IsAlreadyMessage(answer.output) && !IsMissingMessage(answer.output)) {
      return Errorf("claude plugin uninstall {}: {}: {}", ref_, err, Trim(answer.output));
    }
  }
  // The external program may have run for a while, so the folders are proven again before this
  // code edits anything itself.
  if (Error e = Boundaries()) {
    if (errors::Is(e, ErrProjectRuntimeChanged()))
      return Errorf("plugin deactivation: project runtime changed during uninstall: {}", e);
    return Errorf("plugin deactivation: user runtime changed during uninstall: {}", e);
  }
  return {};
}

Error Deactivation::OwnSteps() {
  if (Error e = Record()) return Rollback(e);
  if (Error e = Boundaries()) return Rollback(e);
  // For user scope an absent marketplace document means there is nothing to edit; a project run
  // goes through the edit either way.
  const bool edit_manifest = IsProjectScope() || manifest_.exists;
  if (edit_manifest) {
    // Reads through the snapshot, so the answer comes from the held folder. It decides later
    // whether the marketplace itself can be unregistered.
    auto other = MarketplaceHasOtherPluginsAt(marketplace_dir_, plugin_, &manifest_);
    if (!other.ok()) return Rollback(other.error());
    has_other_ = *other;
  }
  if (Error e = Boundaries()) return Rollback(e);
  if (edit_manifest) {
    // Runs the edit as a tracked step tied to this snapshot. Only a failure is passed on; what the
    // edit reports on success is not used.
    Error e = TrackWrittenStep(plan_.get(), &manifest_, [&]() -> Status {
      auto r = RemoveMarketplaceEntryAt(marketplace_dir_, plugin_, &manifest_);
      return r.ok() ? Error() : r.error();
    });
    if (e) return Rollback(e);
  }
  if (Error e = Boundaries()) return Rollback(e);
  // The same rule as for the marketplace document. The file may have been rewritten by the
  // uninstall just before, so the edit works through the snapshot, not from the text captured in
  // Prepare.
  const bool edit_settings = IsProjectScope() || settings_.exists;
  if (edit_settings) {
    Error e = TrackWrittenStep(plan_.get(), &settings_, [&]() -> Status {
      auto r = RemoveClaudeSettingsPluginEnablementAt(
          settings_path_, plugin_, cfg_.MarketplaceName,
          IsProjectScope() ? cfg_.ProjectDir : std::string(), &settings_);
      return r.ok() ? Error() : r.error();
    });
    if (e) return Rollback(e);
  }
  if (Error e = Boundaries()) return Rollback(e);
  // The last of the kits' user plugins takes the marketplace that served
  // them out of Claude Code's registry too; it names the user's plugins
  // folder, which Claude Code leaves in place.
  if (!IsProjectScope() && edit_manifest && !has_other_ && !missing_) {
    const std::vector<std::string> args{"plugin", "marketplace", "remove", cfg_.MarketplaceName};
    ClaudeCLIResult answer;
    (void)TrackPlanExternalProviderStep(plan_.get(), [&]() -> Status {
      answer = runner_(ctx_, args);
      return answer.err;
    });
    // A program that has disappeared or a marketplace that is already gone leaves nothing to undo,
    // so neither ends the run.
    if (answer.err && !errors::Is(answer.err, ErrClaudeCLINotFound()) &&
        !IsMissingMessage(answer.output))
      return Rollback(Errorf("claude plugin marketplace remove {}: {}: {}", cfg_.MarketplaceName,
                             answer.err, Trim(answer.output)));
    // Claude Code's registries now hold what its removal wrote: that is
    // their output to record, not a change made behind this run's back.
    for (ActivationFileSnapshot* s : Registries()) s->postimageSet = false;
    // Compares with the pre-images taken before the uninstall, not with the state after it, so a
    // registry the uninstall had already changed is reported to the observer again with its new
    // content.
    if (Error e = CaptureActivationPostimages(Registries())) return Rollback(e);
    if (Error e = Boundaries()) return Rollback(e);
  }
  // exists speaks of the pre-image, not the live file: a settings file that was absent has no
  // status line entry to take out.
  if (!IsProjectScope() && settings_.exists) {
    if (Error e = RemovePluginStatuslineRegistrationAt(settings_path_, scripts_, nullptr, nullptr,
                                                       &settings_))
      return Rollback(e);
    if (Error e = Boundaries()) return Rollback(e);
  }
  // Returned without another Rollback, because ProjectSteps decides for each failure whether to
  // restore.
  if (IsProjectScope()) ZV_TRY_STATUS(ProjectSteps());
  // Reported only after the direct edits are done. They stay in place although the result is an
  // error, and the caller learns which plugin and scope still need the claude program.
  if (missing_) return ManualDeactivationRequired{ref_, cfg_.Scope}.ToError();
  return {};
}

// Two kinds of failure: those returned through Rollback put the marketplace document and settings
// back, while those passed on directly leave the edits made so far.
Error Deactivation::ProjectSteps() {
  ZV_TRY_STATUS(ProjectBoundary());
  if (!has_other_ && !missing_) {
    const std::vector<std::string> args{"plugin", "marketplace", "remove", cfg_.MarketplaceName,
                                        "--scope", cfg_.Scope};
    ClaudeCLIResult answer;
    (void)TrackPlanExternalProviderStep(plan_.get(), [&]() -> Status {
      answer = runner_(ctx_, args);
      return answer.err;
    });
    if (answer.err && !IsMissingMessage(answer.output))
      return Errorf("claude plugin marketplace remove {}: {}: {}", cfg_.MarketplaceName,
                    answer.err, Trim(answer.output));
  }
  ZV_TRY_STATUS(ProjectBoundary());
  if (Error e = Record()) return Rollback(e);
  ZV_TRY_STATUS(RemoveProjectPluginCache(plugin_, Pb(), cfg_));
  ZV_TRY_STATUS(ProjectBoundary());
  // The plugin's own entry is pruned in any case, the marketplace entry only if no other plugin
  // needs it. The list has to agree with the !has_other_ argument given to
  // PruneProjectPluginRegistry below, or the tracked changes would not match the real ones.
  std::vector<ProjectRuntimeRegistryPrune> prunes{
      {".claude/plugins/installed_plugins.json", InstalledPluginsPruneMutation(ref_)}};
  if (!has_other_)
    prunes.push_back({".claude/plugins/known_marketplaces.json",
                      KnownMarketplacesPruneMutation(cfg_.MarketplaceName)});
  ZV_TRY_STATUS(TrackRegistryPrune(plan_.get(), prunes, [&]() -> Status {
    return PruneProjectPluginRegistry(Pb(), ref_, !has_other_, cfg_);
  }));
  ZV_TRY_STATUS(ProjectBoundary());

  // Whether zv may delete a settings file it created is judged by what the
  // file held when the deactivation started: the claude program's uninstall
  // rewrites it (an emptied enabledPlugins), and that rewrite must not cost
  // the file its lifecycle owner. The live file must still hold exactly what
  // the settings edit left.
  auto started = StartedWithAmbiguousLifecycleCreatedSettings(plan_.get(), settings_path_,
                                                              &settings_start_, scripts_);
  if (!started.ok()) return Rollback(started.error());
  // Decided now, while the plan's entries are still unapplied, and used further down. An empty
  // ticket is no error; it means the later removal gets no authorization.
  auto ticket = AuthorizeProjectEmptySettingsRemoval(
      plan_.get(), settings_path_, cfg_.MarketplaceName, &settings_start_, scripts_, Pb());
  if (!ticket.ok()) return Rollback(ticket.error());
  if (Error e = Record()) return Rollback(e);
  if (Error e = ApplyEntries(plan_.get())) {
    // Has to come before Rollback, since it is handed the same two snapshots that Rollback is
    // about to restore.
    ReleaseConflictedRollbacks(plan_.get(), {&manifest_, &settings_});
    return Rollback(e);
  }
  if (Error e = Record()) return Rollback(e);
  // The ticket is passed only if one was granted; otherwise the call gets null and just edits the
  // registrations.
  if (Error e = RemovePluginStatuslineRegistrationAt(
          settings_path_, scripts_, ticket->has_value() ? &**ticket : nullptr, Pb(), &settings_))
    return Rollback(e);
  if (Error e = Record()) return Rollback(e);
  // Uses the judgement made before the plan's entries were applied, as the file it was based on
  // may be gone by now.
  ZV_TRY_STATUS(RequireAmbiguousLifecycleCreatedSettingsDeleted(plan_.get(), settings_path_, *started));
  // Folders come after the files in them, because a folder can be removed only once it is empty.
  if (Error e = PruneCreatedDirs(plan_.get())) return Rollback(e);
  if (Error e = Record()) return Rollback(e);
  // Kept as the last step, so a failure anywhere above returns with the removal still uncommitted.
  if (plan_) ZV_TRY_STATUS(CommitRemoval(&plan_->record));
  return {};
}

// The order is fixed: each phase uses what the one before it stored. Errors from Uninstall return
// without a rollback, because the marketplace document and settings have not yet been edited by
// this code.
Error Deactivation::Run() {
  ZV_TRY_STATUS(Prepare());
  ZV_TRY_STATUS(Uninstall());
  return OwnSteps();
}

}  // namespace

Error DeactivatePlugin(const ctx::Context& ctx, const std::string& plugin,
                       const ActivationConfig& cfg) {
  Deactivation d(ctx, plugin, cfg);
  return d.Run();
}

std::string ActivationSettingsPath(const std::string& claude_dir, const ActivationConfig& cfg) {
  // claude_dir plays no part for a project, which is why Prepare passes an empty string for it
  // there.
  if (cfg.Scope == kScopeProject) return pathx::Join({cfg.ProjectDir, ".claude", "settings.json"});
  return pathx::Join({claude_dir, "settings.json"});
}

Result<bool> MarketplaceHasOtherPluginsAt(const std::string& marketplace_dir,
                                          const std::string& plugin,
                                          const ActivationFileSnapshot* snap) {
  const std::string path = pathx::Join({marketplace_dir, std::string(kMarketplaceManifestRel)});
  // An unanchored snapshot is treated like none, and the document is then read by its plain path.
  ZV_ASSIGN_OR_RETURN(MarketplaceJSON doc,
                      LoadMarketplaceJSONAt(path, snap != nullptr && snap->Anchored() ? snap : nullptr));
  // Repeated entries of the same plugin do not count as others: for plugin a, the list a, a gives
  // false, a, b gives true and an empty list gives false.
  for (const MarketplacePluginEntry& e : doc.Plugins)
    if (e.Name != plugin) return true;
  return false;
}

std::vector<std::string> PluginStatuslineScriptPaths(const std::string& plugin, bool project,
                                                     const std::string& given_dir,
                                                     const std::string& canonical_dir) {
  // For plugin kit in a project given as /link whose canonical form is /real, the result is
  // /link/kit/kit-statusline.cjs, /real/kit/kit-statusline.cjs and the variable form. If both
  // directories are equal the second is left out, and user scope gives just the first.
  const std::string file = plugin + "-statusline.cjs";
  std::vector<std::string> out{pathx::Join({given_dir, plugin, file})};
  if (!project) return out;
  if (pathx::Clean(canonical_dir) != pathx::Clean(given_dir))
    out.push_back(pathx::Join({canonical_dir, plugin, file}));
  // The variable stays as literal text and is not expanded here, so it matches a registration that
  // was written with the variable.
  out.push_back("${CLAUDE_PROJECT_DIR}/" + plugin + "/" + file);
  return out;
}

}  // namespace zv::claude_code
