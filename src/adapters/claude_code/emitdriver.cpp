/*
 * Writes one kit into a Claude Code destination, either natively into a Claude home or project or
 * as a plugin tree, and undoes the writes if a later step fails. Run drives it: Setup fixes the
 * roots and the write policy, Preflight makes the native checks, Writes puts the files down, and
 * registration, ownership index and activation follow in an order that depends on the destination.
 * The policy is shared by all steps and records what was written, kept and adopted; rollback and
 * the final report both draw on it. EmitPrepared is the entry, and SetActivateEmittedPlugin swaps
 * the activation step.
 */
#include "adapters/claude_code/emitdriver.h"

#include <fmt/format.h>

#include <memory>
#include <mutex>
#include <set>
#include <utility>

#include "adapters/claude_code/agentmodels.h"
#include "adapters/claude_code/claudecli_runner.h"
#include "adapters/claude_code/context.h"
#include "adapters/claude_code/declaration.h"
#include "adapters/claude_code/hookidentity.h"
#include "adapters/claude_code/hookmerge.h"
#include "adapters/claude_code/plugin_activation.h"
#include "adapters/claude_code/plugin_package.h"
#include "adapters/claude_code/plugin_prune.h"
#include "adapters/claude_code/plugintree.h"
#include "adapters/claude_code/policy.h"
#include "adapters/claude_code/runtime_boundary.h"
#include "adapters/claude_code/runtimemarker.h"
#include "adapters/framework/emitruns.h"
#include "adapters/framework/fsx.h"
#include "adapters/framework/homes.h"
#include "adapters/framework/lineendings.h"
#include "adapters/framework/marker.h"
#include "adapters/framework/nativeownership.h"
#include "adapters/framework/observer.h"
#include "adapters/hookrefs/plan.h"
#include "base/fault/fault.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "core/kitloader/kitloader.h"
#include "core/kitsource/kitsource.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "state/backups/util.h"

namespace zv::claude_code {
namespace {

using strutil::Quote;

// The mutex and the slot are function-local statics, so they exist on first use, even when another
// static initialiser calls SetActivateEmittedPlugin.
std::mutex& ActivationMu() {
  static std::mutex mu;
  return mu;
}
ActivateEmittedPluginFn& ActivationSlot() {
  static ActivateEmittedPluginFn fn;
  return fn;
}
// Returns a copy, so the lock is not held while an activation runs, and replacing the function
// does not disturb a run that already took it.
ActivateEmittedPluginFn CurrentActivation() {
  std::lock_guard<std::mutex> lock(ActivationMu());
  return ActivationSlot();
}

// The default activation, used when the slot is empty; it packs the arguments into the form
// ActivateEmittedPlugin takes.
Result<std::string> ActivateThroughClaude(const ctx::Context& ctx, const std::string& plugin_name,
                                          bool user_scope, const PluginRootCheck& root_check,
                                          const PluginCommitStep& commit,
                                          const framework::EmitRequest& req) {
  EmittedPluginActivation a;
  a.PluginName = plugin_name;
  a.UserScope = user_scope;
  a.RootCheck = root_check;
  a.Commit = commit;
  return ActivateEmittedPlugin(ctx, a, req);
}

bool Blank(const std::string& s) { return strutil::TrimSpace(s).empty(); }

// The running totals of one emission.
struct RunState {
  // Counts write operations, not distinct paths: the settings merge, status line registration and
  // ownership index add to it without adding a path to written.
  int filesWritten = 0;
  std::vector<std::string> warnings;
  std::vector<std::string> written;
  // Filled only for native destinations. It decides what the ownership index lists, so a file
  // missing here would not be tracked for uninstall.
  std::vector<std::string> native;
  std::vector<std::string> freshResetRemoved;
  // Kit hooks not registered, and the events left without any (hookmerge.h).
  std::vector<std::string> unregisteredHooks;
  std::vector<std::string> unregisteredHookEvents;
  // Set by CommitStep alone. It tells ActivateAndCommit whether the activation already committed
  // through its callback.
  bool committed = false;

  void Warn(const std::string& w) {
    if (!w.empty()) warnings.push_back(w);
  }
  void WarnAll(const std::vector<std::string>& ws) {
    for (const auto& w : ws) Warn(w);
  }
};

// One emission's roots, policy and plugin tree, and the steps between them.
class Driver {
 public:
  Driver(const ctx::Context& ctx, const std::optional<PreparedStatusline>& statusline,
         bool& started, framework::EmitRequest req, const NativeDeclaration* declared,
         ScrubbedReads* reads)
      : ctx_(ctx),
        statusline_(statusline),
        started_(started),
        req_(std::move(req)),
        declared_(declared),
        reads_(reads) {}

  Result<framework::EmitReport> Run();

 private:
  Status Setup();
  Status Preflight();
  Status Writes();
  Status WriteFolders();
  Status Register();
  Status NativeIndex();
  Status ActivateAndCommit();
  Status CommitStep();
  Status RollbackAll(const Error& cause, Error* out);
  framework::EmitReport Report();

  void MarkStarted() { started_ = true; }
  // A writer's count, notices and owned paths; native_too: they are also
  // the install's native paths.
  void Take(const TreeWriteResult& r, bool native_too) {
    st_.filesWritten += r.filesWritten;
    st_.WarnAll(r.notices);
    // Adding a path is separate from counting a file: a writer may report a path it owns without
    // having written to it.
    for (const auto& p : r.writtenPaths) AddWritten(p, native_too);
  }
  void AddNative(const std::string& p) {
    // The class test lets callers pass native_too without first checking the destination; for a
    // plugin tree the call does nothing.
    if (!p.empty() && IsNative(cls_)) st_.native.push_back(p);
  }
  void AddWritten(const std::string& p, bool native_too) {
    if (p.empty()) return;
    st_.written.push_back(p);
    if (native_too) AddNative(p);
  }
  bool PluginTreeClass() const { return !IsNative(cls_); }
  bool BuildLike() const {
    return cls_ == DestinationClass::Build || cls_ == DestinationClass::OtherPluginTree;
  }
  std::string KitName() const { return req_.Kit ? req_.Kit->Name : std::string(); }

  const ctx::Context& ctx_;
  const std::optional<PreparedStatusline>& statusline_;
  bool& started_;
  // A copy of its own, because Setup may redirect OutDir.
  framework::EmitRequest req_;
  const NativeDeclaration* declared_;
  ScrubbedReads* reads_;

  DestinationClass cls_ = DestinationClass::Build;
  // The folder the runtime marker, hooks and other loaded content go to. In a native install it is
  // the Claude home or the project's counterpart, shared with other content, so it must not be
  // removed as a whole.
  std::string runtimeRoot_;
  // The folder of this kit's own records, and the one that the occupancy check and forced removal
  // act on. For a plugin tree it equals runtimeRoot_.
  std::string lifecycleRoot_;
  // Null until Setup builds it; the later steps use it without a null check and so may run only
  // after Setup succeeded.
  std::unique_ptr<NativeWritePolicy> policy_;
  // Opened at the start of Writes, for plugin trees only; it stays empty in a native install.
  std::optional<PluginTree> tree_;
  // Exists only when a plugin tree is refreshed with both Merge and Force.
  std::unique_ptr<PluginFilePruner> pruner_;
  framework::MutationObserver observer_;
  framework::HookRuntimeSnapshotFunc snapshot_;
  // Set by Writes and read by Register, so registration has to come after the writes.
  std::string projectedStatusline_;
  RunState st_;
};

Status Driver::Setup() {
  const std::string kit = KitName();
  // The name becomes part of folder names below, so it is validated before any path is built from
  // it.
  if (Error e = kitsource::KitID(kit).Validate())
    return Errorf("claude-code emitter: invalid kit name {}: {}", Quote(kit), e);
  cls_ = ClassifyDestination(req_);
  if (cls_ == DestinationClass::PluginProject && !req_.SkipActivation && Blank(req_.ProjectDir))
    return Error::New("claude-code emitter: project directory is required for plugin activation");

  if (cls_ == DestinationClass::PluginGlobal) {
    auto paths = ResolveUserPluginMutationPaths(req_.OutDir, "zv-" + kit, "zolvane-local");
    if (!paths.ok())
      return Errorf("claude-code emitter: resolve user plugin destination: {}", paths.error());
    // Dropping the manifest's file name and then its folder leaves the marketplace root. The
    // plugin folder zv-<kit> is placed under it further down.
    req_.OutDir = pathx::Dir(pathx::Dir(paths->MarketplaceManifest));
  }

  switch (cls_) {
    case DestinationClass::NativeGlobal: {
      ZV_ASSIGN_OR_RETURN(runtimeRoot_, framework::ResolveClaudeHomeFromEnv());
      lifecycleRoot_ = pathx::Join({req_.OutDir, kit});
      break;
    }
    case DestinationClass::NativeProject:
      if (Blank(req_.ProjectDir) || Blank(req_.LifecycleDir))
        return Error::New(
            "claude-code emitter: project and lifecycle directories are required for native "
            "project install");
      runtimeRoot_ = pathx::Clean(req_.OutDir);
      lifecycleRoot_ = pathx::Clean(req_.LifecycleDir);
      break;
    default:
      runtimeRoot_ = pathx::Join({req_.OutDir, "zv-" + kit});
      lifecycleRoot_ = runtimeRoot_;
  }

  if (PluginTreeClass())
    if (Error e = ValidatePluginLifecycleRoot(lifecycleRoot_))
      return Errorf("claude-code emitter: unsafe plugin output: {}", e);

  if (Error e = framework::ValidateReservedRuntimeMarkerSource(ctx_, kTarget, req_))
    return Errorf("claude-code emitter: {}", e);

  snapshot_ = framework::HookRuntimeSnapshotFrom(ctx_);
  if (IsNative(cls_)) {
    // A native policy is built and the marker checked before the occupancy test and forced removal
    // below, so a refusal here comes before anything has been deleted.
    ZV_ASSIGN_OR_RETURN(policy_, NativeWritePolicy::New(true, runtimeRoot_, lifecycleRoot_, req_));
    policy_->declared = declared_;
    ZV_TRY_STATUS(PreflightRuntimeMarker(runtimeRoot_, *policy_, snapshot_, req_));
  }

  // A merge updates an existing install, so it neither rejects an occupied folder nor clears it.
  if (!req_.Merge) {
    if (!req_.Force) {
      auto occupied = DirIsOccupied(lifecycleRoot_);
      if (!occupied.ok())
        return Errorf("claude-code emitter: checking output dir: {}", occupied.error());
      if (*occupied)
        return framework::DestinationOccupied(fmt::format(
            "claude-code emitter: output directory {} already exists and is non-empty; use "
            "--force to overwrite",
            Quote(lifecycleRoot_)));
    } else if (IsNative(cls_) || cls_ == DestinationClass::Build) {
      auto info = fsutil::Lstat(lifecycleRoot_);
      if (info.ok()) {
        // Set before the removal, not after it: a removal that stops halfway has already changed
        // the disk, and the caller must learn of it.
        MarkStarted();
        if (Error e = backups::RemoveAll(lifecycleRoot_))
          return Errorf("claude-code emitter: --force: removing existing output dir {}: {}",
                        Quote(lifecycleRoot_), e);
      }
    }
  }

  if (PluginTreeClass()) {
    // A plugin tree gets its policy only now, after a forced removal, so policy and marker check
    // meet the folder as it will be written.
    ZV_ASSIGN_OR_RETURN(policy_, NativeWritePolicy::New(false, runtimeRoot_, lifecycleRoot_, req_));
    if (Error e = PreflightRuntimeMarker(runtimeRoot_, *policy_, {}, req_)) {
      (void)policy_->Close();
      return e;
    }
  }

  observer_ = framework::MutationObserverFrom(ctx_);
  if (IsNative(cls_)) {
    policy_->observer = observer_;
    if (Error e = policy_->PlanSupersededHookRuntime(snapshot_, runtimeRoot_, req_)) {
      (void)policy_->Close();
      return e;
    }
  }
  return {};
}

Status Driver::Preflight() {
  // The checks concern files shared with a user's own Claude setup, so plugin trees skip them.
  // None of them sets the started flag; a failure leaves it as Setup did.
  if (!IsNative(cls_)) return {};
  ZV_TRY_STATUS(PreflightNativeHookRuntimeClosure(runtimeRoot_, *policy_, req_));
  ZV_TRY_STATUS(PreflightStatuslineOwnership(runtimeRoot_, policy_.get(), statusline_, req_));
  // Adoption is settled only when the earlier checks found candidates, and before the snapshot and
  // the first write.
  if (!policy_->adoptableHashes.empty())
    if (Error e = policy_->FinalizeAdoptions(lifecycleRoot_, req_.Merge))
      return Errorf("claude-code emitter: finalize native hook runtime adoption: {}", e);
  return policy_->SnapshotSupersededHookRuntime(ctx_);
}

Status Driver::Writes() {
  const bool native = IsNative(cls_);
  MarkStarted();
  if (PluginTreeClass()) {
    // The anchored plugin folder: every later check that the tree is still
    // the one written goes through this handle.
    ZV_ASSIGN_OR_RETURN(PluginTree tree, PluginTree::Open(lifecycleRoot_));
    tree_.emplace(std::move(tree));
  }

  HookFileWrite marker;
  Error merr = WriteRuntimeMarker(runtimeRoot_, *policy_, req_, &marker);
  st_.Warn(marker.notice);
  if (merr) return merr;
  if (marker.wrote) ++st_.filesWritten;
  // The path is recorded even if wrote is false, so a marker that needed no rewrite still counts
  // as owned. An empty path is dropped by AddWritten.
  AddWritten(marker.path, true);
  ZV_TRY_STATUS(fault::Hit(kEmitFaultMarker));

  HookFileWrite manifest;
  Error herr = EnsureHooksManifestWritten(ctx_, runtimeRoot_, *policy_, req_, &manifest);
  st_.Warn(manifest.notice);
  if (herr) return herr;
  if (manifest.wrote) ++st_.filesWritten;
  AddWritten(manifest.path, true);

  NativeHookExpectations prior;
  if (native) {
    // Read before the new record is written to this folder: the hook merge below needs the events
    // of the previous install, not those of this one.
    ZV_ASSIGN_OR_RETURN(prior,
                        ReadNativeHookExpectations(NativeHookExpectationsPath(lifecycleRoot_), KitName()));
    // Whether this kit's install brought the settings file into being: a
    // first install that finds none, or a later one whose first did.
    const bool created =
        prior.read ? prior.settingsCreated
                   : !fsutil::Lstat(pathx::Join({runtimeRoot_, "settings.json"})).ok();
    ZV_ASSIGN_OR_RETURN(std::string path,
                        WriteNativeHookExpectations(lifecycleRoot_, *policy_, req_, created));
    ++st_.filesWritten;
    AddWritten(path, false);
  }

  {
    TreeWriteResult r;
    // Receives the native paths gathered so far, which at this point are the marker and the hooks
    // manifest; its own files are added afterwards.
    Error e = CopyCoreInheritedHooks(ctx_, runtimeRoot_, *policy_, st_.native, req_, &r);
    Take(r, true);
    if (e) return e;
  }
  ZV_TRY_STATUS(fault::Hit(kEmitFaultHooks));

  if (native) {
    // The set is taken before WriteFolders runs, so it holds the marker, manifest and inherited
    // hook files but no agents, skills or commands.
    std::set<std::string> owned(st_.native.begin(), st_.native.end());
    ZV_ASSIGN_OR_RETURN(HookMergeResult m,
                        MergeNativeHooksSettings(ctx_, runtimeRoot_, *policy_, owned, req_,
                                                 prior.events, prior.read));
    st_.filesWritten += m.written;
    st_.WarnAll(m.warnings);
    // The same list serves twice: as warnings for the user and, kept apart, as the source of the
    // report's dropped-hook summaries and count.
    st_.WarnAll(m.unregistered);
    st_.unregisteredHooks = m.unregistered;
    st_.unregisteredHookEvents.assign(m.unregisteredEvents.begin(), m.unregisteredEvents.end());
    ZV_TRY_STATUS(fault::Hit(kEmitFaultSettings));
  }

  ZV_TRY_STATUS(WriteFolders());
  ZV_TRY_STATUS(fault::Hit(kEmitFaultContent));

  ZV_ASSIGN_OR_RETURN(ProjectedStatusline sl,
                      ProjectStatusline(runtimeRoot_, *policy_, statusline_, req_));
  if (sl.written) ++st_.filesWritten;
  st_.Warn(sl.warning);
  projectedStatusline_ = sl.path;
  AddWritten(sl.path, true);
  // Checked even when sl.path is empty, and ahead of registration, so settings are not pointed at
  // a projected file that failed validation.
  ZV_TRY_STATUS(ValidateProjectedStatusline(ctx_, statusline_, sl.path));
  ZV_TRY_STATUS(fault::Hit(kEmitFaultStatusline));

  // Pruning has to wait until the content and status line are written, because the written and
  // preserved lists tell the pruner what must stay; an earlier call would see current files as
  // stale.
  if (PluginTreeClass() && req_.Merge && req_.Force) {
    pruner_ = std::make_unique<PluginFilePruner>(*tree_, LoadPriorPluginManifestHashes(*tree_),
                                                 policy_->lineEndings);
    if (Error e = pruner_->PruneStale(observer_, st_.written, policy_->writtenPaths,
                                      policy_->preservedPaths))
      return Errorf("claude-code emitter: {}", e);
    // Removing named root files goes beyond stale-file pruning, so Force alone is not enough: the
    // request must carry the separate authorisation and a non-empty list.
    if (req_.DestructiveForceAuthorized && !req_.FreshResetRootFiles.empty()) {
      std::vector<std::string> removed;
      auto r = pruner_->PruneFreshReset(observer_, st_.written, policy_->writtenPaths,
                                        policy_->preservedPaths, req_.FreshResetRootFiles,
                                        &removed);
      if (!r.ok()) return Errorf("claude-code emitter: {}", r.error());
      for (const auto& p : *r) st_.freshResetRemoved.push_back(p);
    }
  }

  if (PluginTreeClass()) {
    // Comes after the content and pruning steps. Only plugin trees have this file, so it is not
    // listed as a native path.
    ZV_ASSIGN_OR_RETURN(PluginJSONResult pj, WritePluginJSON(runtimeRoot_, *policy_, req_));
    st_.filesWritten += pj.filesWritten;
    st_.Warn(pj.notice);
    AddWritten(pj.path, false);
  }
  return {};
}

Status Driver::WriteFolders() {
  if (!req_.Kit) return {};
  for (const auto& [folder, value] : req_.Kit->Exports) {
    std::vector<ExportEntry> entries = EmitExportEntries(value);
    if (entries.empty()) continue;
    // Hook files are not copied from this list; the manifest and inherited-hook steps in Writes
    // have dealt with them. What remains is to warn about scripts that nothing refers to.
    if (folder == "hooks") {
      auto referenced = ParseReferencedHookScripts(req_);
      for (const auto& e : entries) {
        // Looking at the last character needs no length check, because EmitExportEntries drops
        // empty paths. A trailing slash marks a folder entry, which is no script.
        if (e.path == "hooks/hooks.json" || e.path.back() == '/') continue;
        if (hookrefs::IsDeclaredSupportPath(e.path)) continue;
        // When no reference list is available, each remaining script is reported, since none can
        // be shown to be in use.
        if (referenced && referenced->count(e.path)) continue;
        st_.Warn(fmt::format(
            "hooks: skipping orphan script {} - not referenced in hooks/hooks.json",
            Quote(e.path)));
      }
      continue;
    }
    if (folder == "rules" && IsPlugin(cls_)) {
      st_.Warn(PluginRulesDroppedWarning(entries));
      continue;
    }
    FilterCategory cat = ContentFilterFor(folder);
    // Only output-styles gets this category: a build or other plugin tree keeps it as a sidecar,
    // while the other destinations load it as content.
    if (cat == FilterCategory::BuildSidecar)
      cat = BuildLike() ? FilterCategory::Sidecar : FilterCategory::Content;
    if (cat == FilterCategory::Content) {
      TreeWriteResult r;
      TreeWriteOptions opts;
      opts.reads = reads_;
      if (IsNative(cls_))
        opts.nativeRoot = TreeWriteOptions::NativeRoot{runtimeRoot_,
                                                       cls_ == DestinationClass::NativeProject};
      Error e = WritePluginEntries(ctx_, runtimeRoot_, folder, *policy_, req_, entries, &r, opts);
      Take(r, true);
      // Sidecars go to the record folder and do not become native paths. In a native or activated
      // plugin install scripts are left to the next branch, because they also need copies that can
      // be run.
      if (e) return e;
    } else if (cat == FilterCategory::Sidecar && (folder != "scripts" || BuildLike())) {
      TreeWriteResult r;
      Error e = WriteSidecarEntries(ctx_, lifecycleRoot_, folder, *policy_, req_, entries, &r);
      Take(r, false);
      if (e) return e;
    } else if (cat == FilterCategory::Sidecar) {
      ZV_ASSIGN_OR_RETURN(std::vector<PlannedScriptFile> planned,
                          CollectScriptFiles(ctx_, entries, req_));
      ScriptExportResult r;
      Error e = WriteScriptExport(ctx_, runtimeRoot_, lifecycleRoot_, *policy_, planned, &r);
      st_.filesWritten += r.filesWritten;
      st_.WarnAll(r.notices);
      // A script can end up in two places: the runnable copy belongs to the install's native
      // paths, the sidecar copy is merely reported as written.
      for (const auto& p : r.runnableCopies) AddWritten(p, true);
      for (const auto& p : r.sidecarFiles) AddWritten(p, false);
      if (e) return e;
    }
  }
  return {};
}

Status Driver::Register() {
  ZV_ASSIGN_OR_RETURN(StatuslineRegistration r,
                      RegisterProjectedStatusline(policy_.get(), observer_, statusline_,
                                                  projectedStatusline_, req_));
  // A replacement counts as a write, but it warns only if the old entry was stale, quoting the
  // command it replaced. An action other than replace or preserve passes silently.
  if (r.action == "replace") {
    ++st_.filesWritten;
    if (r.stale)
      st_.Warn("claude-code statusline: " + r.reason + " (previous command: " +
               r.existingCommand + ")");
  } else if (r.action == "preserve") {
    st_.Warn(StatuslinePreserveWarning(r));
  }
  return {};
}

Status Driver::NativeIndex() {
  // Without native paths there is nothing to own. Plugin trees end here too, since AddNative never
  // fills the list for them.
  if (st_.native.empty()) return {};
  ZV_TRY_STATUS(policy_->CaptureCloneIndex());
  (void)framework::WriteLineEndingHashes(lifecycleRoot_, policy_->lineEndingNotes);
  Error err = fault::Hit(kEmitFaultIndex);
  if (!err)
    err = framework::WriteNativePathIndex(lifecycleRoot_, st_.native, req_.Merge,
                                          policy_->IndexHashes());
  // Without its ownership index an install cannot be uninstalled or
  // refreshed safely, in the Claude home as much as in a project: fail and
  // roll back rather than leave untracked files behind.
  if (err) return Errorf("claude-code native paths: write ownership index: {}", err);
  ++st_.filesWritten;
  return {};
}

Status Driver::CommitStep() {
  // The check comes before any commit flag is set, so a plugin root that changed in the meantime
  // still leads to a rollback of an uncommitted policy.
  if (tree_)
    if (Error e = tree_->ValidateNamespace())
      return Errorf("claude-code emitter: plugin root changed before commit: {}", e);
  policy_->committed = true;
  if (pruner_) {
    pruner_->PruneEmptyParents();
    pruner_->Clear();
  }
  st_.committed = true;
  return {};
}

Status Driver::ActivateAndCommit() {
  const bool plugin = IsPlugin(cls_);
  if (plugin && !req_.SkipActivation) {
    ActivateEmittedPluginFn activate = CurrentActivation();
    // An empty slot means the real activation, so a replacement is needed only by callers that
    // want another one.
    if (!activate) activate = ActivateThroughClaude;
    PluginRootCheck check = [this]() -> Status {
      if (!tree_) return Error::New("plugin lifecycle root is not anchored");
      return tree_->ValidateNamespace();
    };
    // Handing the commit over as a callback lets the activation choose its moment. Both callbacks
    // capture this and must not be kept beyond the run.
    PluginCommitStep commit = [this]() -> Status { return CommitStep(); };
    ZV_ASSIGN_OR_RETURN(std::string notice,
                        activate(ctx_, "zv-" + KitName(), cls_ == DestinationClass::PluginGlobal,
                                 check, commit, req_));
    st_.Warn(notice);
  }
  // Covers a skipped activation and one that returned without calling commit; the root then gets
  // its check here.
  if (plugin && !st_.committed && tree_)
    if (Error e = tree_->ValidateNamespace())
      return Errorf("claude-code emitter: plugin root changed before commit: {}", e);
  // For a plugin the status line is registered only after activation succeeded; Run registers
  // native installs earlier, before their index is written.
  if (plugin) ZV_TRY_STATUS(Register());
  ZV_TRY_STATUS(fault::Hit(kEmitFaultCommit));
  // The usual commit for native installs and plain builds, and the fallback for plugins whose
  // activation did not commit. The pruner is finished off exactly once, here or in CommitStep.
  if (!st_.committed) {
    policy_->committed = true;
    if (pruner_) {
      pruner_->PruneEmptyParents();
      pruner_->Clear();
    }
  }
  return {};
}

framework::EmitReport Driver::Report() {
  framework::EmitReport rep;
  std::vector<std::string> written = st_.written;
  // The policy keeps its own list of written paths, so the report needs both lists to be complete.
  written.insert(written.end(), policy_->writtenPaths.begin(), policy_->writtenPaths.end());
  rep.WrittenPaths = framework::CleanReportPaths(written);
  rep.Notices = policy_->notices;
  if (policy_->runtimeMarkerAdopted)
    rep.Notices.push_back(framework::RuntimeMarkerAdoptionNotice(
        kTarget, policy_->runtimeMarkerAdoption, policy_->hookRuntimeSnapshot.ID,
        policy_->hookRuntimeSnapshot.Recovery));
  if (std::string n = policy_->SupersededHookRuntimeNotice(); !n.empty())
    rep.Notices.push_back(n);
  rep.Warnings = st_.warnings;
  if (std::string w = framework::UnprojectedMCPServersWarning(kTarget, req_); !w.empty())
    rep.Warnings.push_back(w);
  for (std::string& w : framework::AgentsLeftWithoutAToolWarnings(kTarget, ctx_, req_))
    rep.Warnings.push_back(std::move(w));
  rep.NativePaths = framework::CleanReportPaths(st_.native);
  // The digests of what it wrote, native or not: the install manifest of a
  // refresh records a rewritten file with its new bytes from them.
  if (!rep.NativePaths.empty() || !rep.WrittenPaths.empty()) {
    framework::WrittenFiles known = policy_->KnownDigests();
    for (const std::vector<std::string>* paths : {&rep.NativePaths, &rep.WrittenPaths})
      for (const std::string& p : *paths)
        if (auto it = known.find(p); it != known.end()) rep.Written.emplace(p, it->second);
  }
  rep.PreservedPaths = framework::CleanReportPaths(policy_->preservedPaths);
  rep.ForcedOverwrites = framework::CleanReportPaths(policy_->forcedOverwrites);
  rep.FreshResetRemovedPaths = framework::CleanReportPaths(st_.freshResetRemoved);
  rep.AgentModelRecords = AgentModelRecords(*policy_);
  rep.FilesWritten = st_.filesWritten;
  rep.DroppedHookSummaries = st_.unregisteredHooks;
  rep.HookGroupsDropped = static_cast<int>(st_.unregisteredHooks.size());
  rep.UnregisteredHookEvents = st_.unregisteredHookEvents;
  return rep;
}

Result<framework::EmitReport> Driver::Run() {
  framework::NoteEmitterRun(kTarget);
  // A Setup failure skips the rollback below. The policy may not exist yet at that point, which is
  // why it is tested before closing.
  if (Error e = Setup()) {
    if (policy_) (void)policy_->Close();
    return e;
  }
  Error err = Preflight();
  if (!err) err = Writes();
  // The index follows registration, so it is written as the last native step before the commit; a
  // failure in either one reaches the rollback.
  if (!err && IsNative(cls_)) err = Register();
  if (!err && IsNative(cls_)) err = NativeIndex();
  if (!err) err = ActivateAndCommit();
  std::optional<framework::EmitReport> report;
  // Built before the policy is closed, because it reads the policy's lists and digests.
  if (!err) report = Report();
  if (err) {
    // The policy's writes are undone before the pruner's removals. A rollback failure is joined to
    // the cause, so the first error is not lost.
    if (Error rb = policy_->Rollback())
      err = JoinErrors(err, Errorf("claude-code emitter: rollback native writes: {}", rb));
    if (pruner_)
      if (Error rb = pruner_->Rollback())
        err = JoinErrors(err, Errorf("claude-code emitter: rollback native writes: {}", rb));
  }
  if (tree_) tree_->Close();
  Error close = policy_->Close();
  // A close error is reported only if nothing failed before; otherwise the earlier error stands
  // alone. It also discards the finished report.
  if (!err && close) err = Errorf("claude-code emitter: close plugin lifecycle root: {}", close);
  if (err) return err;
  return std::move(*report);
}

}  // namespace

// Only the folder name decides. The entries for hooks and rules are not the last word:
// WriteFolders handles hooks before asking here, and rules too for a plugin. An unknown folder is
// skipped without a warning.
FilterCategory ContentFilterFor(const std::string& folder) {
  if (folder == "agents" || folder == "skills" || folder == "commands" || folder == "hooks" ||
      folder == "rules")
    return FilterCategory::Content;
  if (folder == "output-styles") return FilterCategory::BuildSidecar;
  if (folder == "scripts" || folder == "schemas") return FilterCategory::Sidecar;
  return FilterCategory::Skip;
}

std::vector<ExportEntry> EmitExportEntries(const kitloader::Value& folder) {
  std::vector<ExportEntry> out;
  if (!folder.is_list()) return out;
  for (const kitloader::Value& item : folder.as_list()) {
    if (!item.is_map()) continue;
    const kitloader::Value* path = item.Get("path");
    // An item without a usable path is dropped, which WriteFolders relies on. A missing name is
    // tolerated: an item with only the path agents/a.md gives an empty name and that path.
    if (!path || !path->is_string() || path->as_string().empty()) continue;
    const kitloader::Value* name = item.Get("name");
    out.push_back({name && name->is_string() ? name->as_string() : std::string(),
                   path->as_string()});
  }
  return out;
}

std::string PluginRulesDroppedWarning(const std::vector<ExportEntry>& rules) {
  std::vector<std::string> paths;
  for (const ExportEntry& e : rules) paths.push_back(e.path);
  return fmt::format(
      "claude-code plugin delivery: Claude Code does not read rules from a plugin, so this "
      "install leaves out {}; install without --switch-to-plugin (native delivery) to have Claude "
      "Code load them",
      strutil::Join(paths, ", "));
}

void SetActivateEmittedPlugin(ActivateEmittedPluginFn fn) {
  // The lock pairs with the one in CurrentActivation. Passing an empty function brings the default
  // activation back.
  std::lock_guard<std::mutex> lock(ActivationMu());
  ActivationSlot() = std::move(fn);
}

Result<framework::EmitReport> EmitPrepared(const ctx::Context& ctx,
                                           const std::optional<PreparedStatusline>& statusline,
                                           bool& mutation_started,
                                           const framework::EmitRequest& req,
                                           const NativeDeclaration* declared,
                                           ScrubbedReads* reads) {
  // The driver copies the request but keeps references to the context, status line and started
  // flag, so these must outlive the call, as they do here.
  Driver d(ctx, statusline, mutation_started, req, declared, reads);
  return d.Run();
}

}  // namespace zv::claude_code
