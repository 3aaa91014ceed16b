/*
 * Prepares one Codex emission of a kit and applies it with rollback. PrepareCodex checks the
 * request, settles the hooks into a plan and stores a snapshot of the request in a
 * PreparedCodexEmission. That object can list the paths it expects to touch, and its Apply opens
 * journals, runs EmitPrepared and then commits or rolls back. PlannedHookPaths and Projections are
 * const yet leave results in the object (files found absent, skill files already projected) which
 * Apply hands on, so they help only when called before it.
 */
#include "adapters/codex/emitter.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "adapters/codex/agents.h"
#include "adapters/codex/emitscope.h"
#include "adapters/codex/hookmatch.h"
#include "adapters/codex/hookwriter.h"
#include "adapters/codex/marker.h"
#include "adapters/codex/outputs.h"
#include "adapters/codex/ownership.h"
#include "adapters/codex/plugin.h"
#include "adapters/codex/retarget.h"
#include "adapters/codex/scriptladder.h"
#include "adapters/codex/sidecars.h"
#include "adapters/codex/skills.h"
#include "adapters/framework/abspath.h"
#include "adapters/framework/emitruns.h"
#include "adapters/framework/marker.h"
#include "adapters/framework/nativeownership.h"
#include "adapters/hookrefs/journal.h"
#include "adapters/hookrefs/kitmodel.h"
#include "adapters/hookrefs/plan.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "core/kitloader/kitloader.h"
#include "platform/fsutil/anchored.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "state/backups/util.h"

namespace zv::codex {
namespace {

using strutil::Quote;

bool Blank(const std::string& s) { return strutil::TrimSpace(s).empty(); }

// The kit name becomes a path component of the output folder, so callers run this before they
// resolve any root. A request without a kit has the name "" here.
Status ValidateKitName(const framework::EmitRequest& req) {
  const std::string name = KitName(req);
  if (Error e = kitsource::KitID(name).Validate())
    return Errorf("codex emitter: invalid kit name {}: {}", Quote(name), e);
  return {};
}

// A failed look is an error of its own; an occupied folder gets the DestinationOccupied error, so
// the two can be told apart.
Status CheckOutputDirEmpty(const std::string& dir) {
  auto occupied = fsutil::DirIsOccupied(dir);
  if (!occupied.ok()) return Errorf("codex emitter: checking output dir: {}", occupied.error());
  if (*occupied)
    return framework::DestinationOccupied(fmt::format(
        "codex emitter: output directory {} already exists and is non-empty; use --force to "
        "overwrite",
        Quote(dir)));
  return {};
}

// announced: every write and removal of the emission is announced to a
// transaction first (CodexWritesAnnounced). The journal is then rolled back
// only when nothing was announced, so no script was written or removed: it
// still looks at each script (the refusals of a link or a folder there, the
// scripts the ladder finds missing) but does not read the existing ones.
// The marker and hooks/hooks.json (which the retiring of an old manifest
// copy removes) keep their pre-images.
Result<std::unique_ptr<hookrefs::FileJournal>> NewHookFilesJournal(
    const framework::EmitRequest& req, const std::string& hooks_root, bool announced) {
  std::vector<std::string> paths;
  if (req.HookPlan) {
    for (const hookrefs::File& f : req.HookPlan->Files) {
      std::string rel = f.Path;
      // Plan paths start at the kit, while hooks_root already is the hooks folder: "hooks/run.sh"
      // becomes <hooks_root>/run.sh, not <hooks_root>/hooks/run.sh.
      if (strutil::HasPrefix(rel, "hooks/")) rel = rel.substr(6);
      paths.push_back(pathx::Join({hooks_root, rel}));
    }
  }
  const std::string marker = pathx::Join({hooks_root, std::string(kRuntimeMarkerFile)});
  const std::string manifest = pathx::Join({hooks_root, "hooks.json"});
  // Each record is journaled only when this emission can touch it: the marker when the kit has
  // hook scripts, the manifest copy when the plan has a document.
  if (CodexKitHasHookScripts(req)) paths.push_back(marker);
  if (req.HookPlan && req.HookPlan->Document) paths.push_back(manifest);
  const std::set<std::string> kept = {marker, manifest};
  hookrefs::JournalOptions opts;
  if (announced) opts.kept_preimages = &kept;
  return hookrefs::NewFileJournalWithLinkedLeaves(hooks_root, paths, {}, opts);
}

Result<std::unique_ptr<hookrefs::FileJournal>> NewHookConfigJournal(
    const framework::EmitRequest& req, const std::string& codex_root) {
  std::vector<std::string> paths;
  std::set<std::string> linked;
  if (req.HookPlan && req.HookPlan->Document) {
    paths.push_back(pathx::Join({codex_root, "hooks.json"}));
    const std::string config = pathx::Join({codex_root, "config.toml"});
    paths.push_back(config);
    linked.insert(config);
  }
  return hookrefs::NewFileJournalWithLinkedLeaves(codex_root, paths, linked);
}

void Append(std::vector<std::string>* to, const std::vector<std::string>& from) {
  to->insert(to->end(), from.begin(), from.end());
}

// The folders a build writes through must not be links: the boundary of
// each write starts at its own root, so a root planted as a link would
// carry every write below it elsewhere.
Status RefuseLinkedBuildRoots(const EmitRoots& roots, const std::string& hooks_root,
                              const std::string& skills_root) {
  // Global and project emissions pass unchecked here; Apply and CheckCodexScope have their own
  // checks for those roots.
  if (roots.Scope != EmitScope::Build) return {};
  auto base = framework::AbsPath(roots.BaseDir);
  if (!base.ok()) return Errorf("codex emitter: validate build output boundary: {}", base.error());
  for (const std::string& dir :
       {hooks_root, skills_root, pathx::Join({roots.BaseDir, ".agents", "plugins"})}) {
    // Both ends are made absolute first, so that the walk from the output folder down to each root
    // compares like with like.
    auto abs = framework::AbsPath(dir);
    if (!abs.ok()) return Errorf("codex emitter: validate build output boundary: {}", abs.error());
    if (Error e = fsutil::ValidateNoLinkPath(*base, *abs, false))
      return Errorf("codex emitter: validate build output boundary: {}", e);
  }
  return {};
}

// read: the skill files an earlier walk of the request's kit read and
// projected; scripts_missing: the hook scripts the emission's rollback
// journal found missing.
Result<framework::EmitReport> EmitPrepared(const ctx::Context& ctx, const std::string& hooks_root,
                                           const std::string& scripts_skip,
                                           const framework::EmitRequest& req,
                                           const ProjectedSkillFiles* read,
                                           const std::set<std::string>* scripts_missing) {
  // Does the writing, in an order the later steps rely on: clear the output folder, check the
  // runtime marker, write hooks, write the other kinds, then the native index and the plugin
  // package. It undoes nothing itself; an error return leaves that to Apply's journals.
  framework::NoteEmitterRun(kTarget);
  ZV_TRY_STATUS(ValidateKitName(req));
  ZV_ASSIGN_OR_RETURN(EmitRoots roots, ResolveCodexEmitRoots(req));
  ZV_ASSIGN_OR_RETURN(std::string skills_root, ResolveNativeSkillsRootForEmit(req));
  if (Error e = framework::ValidateReservedRuntimeMarkerSource(ctx, kTarget, req))
    return Errorf("codex emitter: {}", e);
  // Merge wins over Force: a merge keeps the folder as it is. Without either, the folder must be
  // empty; with Force alone the whole folder is removed through the tracked removal, which sees
  // the run's context.
  auto clear_output = [&]() -> Status {
    if (req.Merge) return {};
    if (!req.Force) return CheckOutputDirEmpty(roots.OutputDir);
    if (Error e = RemoveAllTracked(ctx, roots.OutputDir))
      return Errorf("codex emitter: --force: removing existing output dir {}: {}",
                    Quote(roots.OutputDir), e);
    return {};
  };
  // A forced build removes its output folder, and the marker inside it
  // with it: the folder goes first, so the marker of the build it replaces
  // does not stop the rebuild.
  const bool marker_in_output = roots.Scope == EmitScope::Build;
  if (marker_in_output) ZV_TRY_STATUS(clear_output());
  // Tells the script writer that the marker at the destination may be relied on. It stays false
  // when the kit has no hook scripts or when the marker check succeeds with a state other than
  // PresentAndOwned.
  bool marker_verified = false;
  if (CodexKitHasHookScripts(req)) {
    ZV_ASSIGN_OR_RETURN(std::string marker, framework::RuntimeMarkerData(kTarget));
    // Adopting an unrecorded marker needs a snapshot of the hook runtime,
    // which only an install carries: a build refuses it.
    auto state = ValidateCodexRuntimeMarkerDestination(
        pathx::Join({hooks_root, std::string(kRuntimeMarkerFile)}), marker, roots.OutputDir, req);
    if (state.ok()) {
      marker_verified = *state == MarkerState::PresentAndOwned;
    } else {
      // The hook writer snapshots an adoptable marker before it writes.
      ZV_ASSIGN_OR_RETURN(bool adoptable,
                          CodexRuntimeMarkerAdoptable(state.error(),
                                                      bool(CodexHookRuntimeSnapshotFrom(ctx)),
                                                      roots.OutputDir, req));
      // The first error is returned, not one about adoption, so the user sees why the marker
      // itself was refused.
      if (!adoptable) return state.error();
      marker_verified = true;
    }
  }
  // Outside a build the marker lies in the Codex folder, not in the output folder. Clearing after
  // the check means a refused marker returns while the previous output is still there.
  if (!marker_in_output) ZV_TRY_STATUS(clear_output());
  // One policy is shared by the skill writer, the retiring step and the plugin package, and
  // gathers their warnings, notices and preserved paths. It is created after the clearing, so it
  // is set up against the folder as it will be written.
  ZV_ASSIGN_OR_RETURN(SkillWritePolicy policy, SkillWritePolicy::New(roots.OutputDir, req));

  framework::EmitReport report;
  // Paths for the report, whatever folder they are in.
  std::vector<std::string> written;
  // Paths for the uninstall index. Hooks, runnable scripts and agents join it outside a build,
  // skills in each scope.
  std::vector<std::string> native;
  HookCollectors hooks;
  SkillWriteResult skills;
  // What the native index may take without reading the files back.
  std::map<std::string, NativeSkillCopy> copies;
  std::vector<std::string> preserved_scripts;
  // Hooks go ahead of the sorted kinds below. Their collectors and copies are needed later, for
  // the index, the notices and the dropped and narrowed counts.
  if (req.Kit->Exports.count("hooks")) {
    ZV_ASSIGN_OR_RETURN(HookWriteResult h,
                        WritePreparedHookEntries(ctx, roots, hooks_root, req, &hooks,
                                                 scripts_missing));
    report.FilesWritten += h.FilesWritten;
    Append(&report.Warnings, h.Warnings);
    Append(&written, h.WrittenPaths);
    if (roots.Scope != EmitScope::Build) Append(&native, h.WrittenPaths);
    copies = std::move(h.Copies);
  }
  std::vector<std::string> kinds;
  for (const auto& [kind, value] : req.Kit->Exports)
    if (kind != "hooks") kinds.push_back(kind);
  // Sorting fixes the order of writes and of report lines whatever order Exports is iterated in:
  // agents come first, then commands, rules, scripts and skills.
  std::sort(kinds.begin(), kinds.end());
  for (const std::string& kind : kinds) {
    std::vector<EntryItem> entries = ExportEntries(req, kind);
    // A kind that is exported but has no entries leaves no folder and no notice.
    if (entries.empty()) continue;
    if (kind == "commands" || kind == "output-styles" || kind == "schemas" || kind == "scripts" ||
        kind == "statusline") {
      ZV_ASSIGN_OR_RETURN(WriterResult side,
                          WriteSidecarEntries(ctx, roots.OutputDir, kind, entries, req));
      report.FilesWritten += side.FilesWritten;
      Append(&written, side.WrittenPaths);
      if (kind == "commands")
        report.Notices.push_back(fmt::format(
            "codex: {} command(s) sidecar-preserved under .zolvane/commands/ "
            "(preserved-not-active: Codex has no native command surface)",
            entries.size()));
      if (kind == "statusline")
        report.Notices.push_back(
            "codex: status line sidecar-preserved under .zolvane/statusline/ "
            "(preserved-not-active: Codex runs no status line command)");
      // Scripts can be written twice: the sidecar copy above, and a runnable copy under the hooks
      // folder when the kit also exports hooks, since hooks are what would call them.
      if (kind == "scripts" && req.Kit->Exports.count("hooks")) {
        // Apply decided this before the first write. A text here replaces the runnable copies with
        // a warning, and the emission goes on.
        if (!scripts_skip.empty()) {
          report.Warnings.push_back(scripts_skip);
        } else {
          ZV_ASSIGN_OR_RETURN(WriterResult run,
                              WriteRunnableScriptEntries(ctx, roots, hooks_root, entries,
                                                         marker_verified, req));
          report.FilesWritten += run.FilesWritten;
          // Held apart until the end, so that the paths preserved by the hook step come first in
          // the report.
          Append(&preserved_scripts, run.PreservedPaths);
          Append(&report.Warnings, run.Warnings);
          Append(&written, run.WrittenPaths);
          if (roots.Scope != EmitScope::Build) Append(&native, run.WrittenPaths);
        }
      }
      continue;
    }
    if (kind == "agents") {
      // A build passes "" in place of its output folder, so the agent writer gets a lifecycle
      // folder only for global and project emissions.
      ZV_ASSIGN_OR_RETURN(AgentWriteResult agents,
                          WriteAgentEntries(ctx, roots.CodexRoot, entries, req,
                                            roots.Scope == EmitScope::Build ? "" : roots.OutputDir));
      report.FilesWritten += agents.FilesWritten;
      Append(&report.Warnings, agents.Warnings);
      Append(&written, agents.WrittenPaths);
      // The agent writer counts a changed config.toml but does not list it. With two agent files
      // and the config, FilesWritten is 3 against 2 paths, and the difference adds the config
      // here. It goes to the report only: this step does not claim config.toml in the uninstall
      // index.
      if (agents.FilesWritten > static_cast<int>(agents.WrittenPaths.size()))
        written.push_back(pathx::Join({roots.CodexRoot, "config.toml"}));
      if (roots.Scope != EmitScope::Build) Append(&native, agents.WrittenPaths);
      Append(&report.Notices, agents.Notices);
      for (agentmodel::AgentRecord& r : agents.Records)
        report.AgentModelRecords.push_back(std::move(r));
      continue;
    }
    if (kind == "rules") {
      ZV_ASSIGN_OR_RETURN(WriterResult rules,
                          WriteRulesEntries(ctx, roots.CodexRoot, entries, req));
      report.FilesWritten += rules.FilesWritten;
      Append(&report.Warnings, rules.Warnings);
      // Not added to native: AGENTS.md can hold the user's own text around the block, so the
      // block's hash is recorded instead of a claim on the file.
      Append(&written, rules.WrittenPaths);
      // The block's hash lets an uninstall keep a block the user edited.
      if (rules.FilesWritten > 0 && roots.Scope != EmitScope::Build)
        ZV_TRY_STATUS(RecordRulesBlockHash(ctx, CodexHookLifecycleDir(req), rules.RulesBlockHash));
      if (rules.FilesWritten > 0 && roots.Scope == EmitScope::Project)
        report.Notices.push_back(fmt::format(
            "codex: rules written to {} are preserved-not-active: Codex does not read AGENTS.md "
            "from the project .codex directory",
            pathx::Join({roots.CodexRoot, "AGENTS.md"})));
      continue;
    }
    if (kind == "skills") {
      // Splits the entries in two. The excluded ones are reported as summaries, and the count is
      // taken from that same list so the two agree.
      auto [passing, excluded] = ProjectCodexSkillEntries(entries, req);
      report.CapabilityExclusions = static_cast<int>(excluded.size());
      report.CapabilityExclusionSummaries = excluded;
      // The files an earlier Projections walk kept are passed along as read, so the writer can use
      // them instead of projecting again.
      ZV_ASSIGN_OR_RETURN(skills,
                          WriteNativeSkillEntries(ctx, passing, skills_root, &policy, req, read));
      report.FilesWritten += skills.FilesWritten;
      if (roots.Scope == EmitScope::Project && !skills.Paths.empty())
        if (std::string w = HelpersByPathWarning(skills_root); !w.empty())
          report.Warnings.push_back(std::move(w));
      Append(&written, skills.Paths);
      Append(&native, skills.Paths);
      // Gets the full entry list and not just the passing ones, because the skills to retire are
      // those that are now excluded but may have been written by an earlier install.
      ZV_ASSIGN_OR_RETURN(RetireResult retired,
                          RetireExcludedNativeSkills(ctx, entries, skills_root, &policy, req));
      Append(&report.Notices, retired.Notices);
      Append(&report.Warnings, retired.Warnings);
    }
  }
  if (!native.empty()) {
    // The insert keeps what is already in the map, so for a path in both, the copy from the hook
    // step stays.
    copies.insert(skills.Copies.begin(), skills.Copies.end());
    // A failed index does not fail the emission: the files are in place, and the warning says that
    // an uninstall will lack the list.
    if (Error e = WriteNativeSkillIndex(ctx, roots.OutputDir, native, req.Merge,
                                        hooks.PreservedNativeClaims,
                                        {roots.CodexRoot, skills_root}, copies)) {
      report.Warnings.push_back(
          fmt::format("codex native paths: uninstall index not written ({})", e.Message()));
    } else {
      report.FilesWritten++;
    }
  }
  // Project and build emissions get a plugin package; a global one does not. It runs after the
  // skills because it takes their write result.
  if (roots.Scope != EmitScope::Global) {
    ZV_ASSIGN_OR_RETURN(PluginPackageResult plugin,
                        EmitNativePluginPackage(ctx, roots.OutputDir, roots.BaseDir, &policy, req,
                                                &skills));
    report.FilesWritten += plugin.FilesWritten;
    Append(&report.Warnings, plugin.Warnings);
    Append(&written, plugin.WrittenPaths);
    // Replaces the field and does not add to it; no earlier step here fills Written.
    report.Written = std::move(plugin.Written);
  }
  // Read after the plugin package, the last step that is given the policy. Read earlier, whatever
  // that step added would be lost from the report.
  Append(&report.Warnings, policy.Warnings());
  // Rebuilt so that the hook notices lead, followed by those of the other kinds and then the
  // policy's.
  std::vector<std::string> notices = hooks.Notices;
  Append(&notices, report.Notices);
  Append(&notices, policy.Notices());
  report.Notices = std::move(notices);
  std::vector<std::string> preserved = hooks.PreservedPaths;
  Append(&preserved, preserved_scripts);
  Append(&preserved, policy.PreservedPaths());
  if (std::string w = framework::UnprojectedMCPServersWarning(kTarget, req); !w.empty())
    report.Warnings.push_back(std::move(w));

  report.WrittenPaths = framework::CleanReportPaths(written);
  report.NativePaths = framework::CleanReportPaths(native);
  report.PreservedPaths = framework::CleanReportPaths(preserved);
  report.PreservedNativeClaims = hooks.PreservedNativeClaims;
  // Counts and summaries come from the same lists, one summary for each dropped or narrowed group.
  report.HookGroupsDropped = static_cast<int>(hooks.Dropped.size());
  for (const DroppedHookGroup& d : hooks.Dropped) report.DroppedHookSummaries.push_back(d.String());
  report.HookMatchersNarrowed = static_cast<int>(hooks.Narrowed.size());
  for (const NarrowedHookGroup& n : hooks.Narrowed)
    report.NarrowedHookSummaries.push_back(n.String());
  return report;
}

}  // namespace

// Accepts a request with no destination or a build destination and refuses the others by name. The
// blank OutDir test applies to builds alone, where the kit's folder and its .codex are both joined
// onto it.
Status CheckCodexScope(const framework::EmitRequest& req) {
  if (req.Destination != runtimeinfo::Destination::kNone &&
      req.Destination != runtimeinfo::Destination::kBuild)
    return Error::New(fmt::format("codex emitter: unsupported destination {}",
                                  Quote(runtimeinfo::DestinationName(req.Destination))));
  ZV_ASSIGN_OR_RETURN(EmitRoots roots, ResolveCodexEmitRoots(req));
  if (roots.Scope == EmitScope::Build && Blank(req.OutDir))
    return Error::New("codex emitter: a build needs an output directory");
  if (roots.Scope == EmitScope::Project) {
    if (Error e = CheckProjectRuntimeRoot(req.ProjectDir)) return Errorf("codex emitter: {}", e);
  }
  return {};
}

PreparedCodexEmission::PreparedCodexEmission(framework::EmitRequest request)
    : request_(std::move(request)) {}

// Runs the stored request with this call's options. The order matters: checks that change nothing,
// then the journals, then the first step that can remove or write a file. An error before the
// journals are open returns at once, with nothing to undo.
Result<framework::EmitReport> PreparedCodexEmission::Apply(const ctx::Context& ctx,
                                                           const framework::ApplyOptions& opts) {
  // A copy, so the options of one call do not stay in the prepared request.
  framework::EmitRequest req = request_;
  req.Force = opts.Force;
  req.Merge = opts.Merge;
  req.FreshResetDiscards = opts.FreshResetDiscards;

  ZV_TRY_STATUS(ValidateKitName(req));
  ZV_ASSIGN_OR_RETURN(EmitRoots roots, ResolveCodexEmitRoots(req));
  if (roots.Scope == EmitScope::Project) {
    // Checked at preparation too, but the folders may have changed since, for example by a new
    // link.
    if (Error e = CheckProjectRuntimeRoot(req.ProjectDir)) return Errorf("codex emitter: {}", e);
  }
  // Refuses an occupied folder before any journal reads it. EmitPrepared looks again when it
  // clears the folder.
  if (!req.Merge && !req.Force) ZV_TRY_STATUS(CheckOutputDirEmpty(roots.OutputDir));
  std::string hooks_root = pathx::Join({roots.CodexRoot, "hooks"});
  // The user's hooks folder is written only when nothing on its way is a
  // link, bar the one link an account home may have to ~/.codex/hooks.
  if (roots.Scope == EmitScope::Global && req.Kit->Exports.count("hooks")) {
    ZV_ASSIGN_OR_RETURN(hooks_root, ResolveValidatedCodexHooksRoot(hooks_root));
  }
  ZV_ASSIGN_OR_RETURN(std::string skills_root, ResolveNativeSkillsRootForEmit(req));
  ZV_TRY_STATUS(RefuseLinkedBuildRoots(roots, hooks_root, skills_root));

  std::unique_ptr<hookrefs::TreeJournal> tree;
  // Only an emission without Merge can clear the output folder, so only then is the whole tree
  // journaled. Under Merge the pointer stays null.
  if (!req.Merge) {
    auto t = hookrefs::NewTreeJournal(roots.OutputDir);
    if (!t.ok()) return Errorf("codex emitter: prepare direct rollback journal: {}", t.error());
    tree = std::move(t).value();
  }
  auto files = NewHookFilesJournal(req, hooks_root, CodexWritesAnnounced(ctx));
  if (!files.ok()) return Errorf("codex emitter: prepare hook rollback journal: {}", files.error());
  // The scripts that journal just found missing: the ladder takes its look
  // instead of its own.
  std::set<std::string> scripts_missing;
  for (const hookrefs::FileJournal::Mutation& m : (*files)->Mutations())
    if (!m.existed) scripts_missing.insert(m.path);
  auto config = NewHookConfigJournal(req, roots.CodexRoot);
  if (!config.ok())
    return Errorf("codex emitter: prepare hook rollback journal: {}", config.error());

  // A scripts folder that is not a plain tree is never written into; the
  // kit's hooks then miss their scripts, which the report says.
  std::string scripts_skip;
  // Asked for only when both kinds are exported, the same condition under which EmitPrepared would
  // write the runnable copies. An empty text means go ahead; an error stops the emission.
  if (req.Kit->Exports.count("scripts") && req.Kit->Exports.count("hooks")) {
    ZV_ASSIGN_OR_RETURN(scripts_skip,
                        RunnableScriptsTreeSkip(CodexRunnableScriptsRoot(hooks_root)));
  }

  // Shared with the writers through the context. They note in it that a change was started or
  // announced to an outer transaction, and the failure branch below reads it.
  auto state = std::make_shared<MutationState>();
  ctx::Context run = WithMutationState(ctx, state);
  // Set when PlannedHookPaths ran on this object; otherwise the writers get no list of files
  // announced as absent.
  if (announced_missing_) run = WithAnnouncedMissingFiles(run, announced_missing_);
  RetireResult retired;
  Error retire_err;
  // Can remove hooks/hooks.json, so it runs after the journal that holds that file's pre-image has
  // been opened.
  if (req.HookPlan && req.HookPlan->Document) {
    auto r = RetireHooksManifestCopy(run, hooks_root, req);
    if (r.ok()) {
      retired = std::move(r).value();
    } else {
      retire_err = r.error();
    }
  }
  // A failed retiring takes the place of the report, so it goes through the same rollback as a
  // failed emission, and EmitPrepared is not run.
  Result<framework::EmitReport> report =
      retire_err ? Result<framework::EmitReport>(retire_err)
                 : EmitPrepared(run, hooks_root, scripts_skip, req, &projected_, &scripts_missing);
  if (report.ok()) {
    Append(&report->Notices, retired.Notices);
    Append(&report->Warnings, retired.Warnings);
    // The journals are given up only after the full emission has succeeded; until then each can
    // still restore its files.
    hookrefs::Commit(config->get());
    hookrefs::Commit(files->get());
    hookrefs::Commit(tree.get());
    return report;
  }
  Error err = report.error();
  // Nothing is rolled back when no change was started, or when an outer transaction has the
  // pre-images and does the restoring itself; two rollbacks of the same files could undo each
  // other.
  if (state->Started && !state->ExternallyJournaled) {
    // The three journals are undone in the reverse of the order they were opened in. In a build
    // the output folder contains the hook files and config, so the tree comes last. A failed
    // rollback does not stop the next one.
    std::vector<Error> all = {err};
    if (Error e = hookrefs::Rollback(config->get()))
      all.push_back(Errorf("codex emitter: rollback hook config apply: {}", e));
    if (Error e = hookrefs::Rollback(files->get()))
      all.push_back(Errorf("codex emitter: rollback hook files apply: {}", e));
    if (Error e = hookrefs::Rollback(tree.get()))
      all.push_back(Errorf("codex emitter: rollback direct apply: {}", e));
    // With no rollback failure the first error is returned as it was, which keeps its kind;
    // otherwise all of them are joined.
    if (all.size() > 1) err = backups::JoinErrors(std::move(all));
  }
  return err;
}

// Lists the paths a transaction should announce before Apply. It is empty for a build, for roots
// that cannot be resolved and for a request without a hook plan; those early returns leave
// announced_missing_ as it was.
std::vector<std::string> PreparedCodexEmission::PlannedHookPaths() const {
  std::vector<std::string> out;
  auto roots = ResolveCodexEmitRoots(request_);
  if (!roots.ok() || roots->Scope == EmitScope::Build || !request_.HookPlan) return out;
  std::string hooks_root = pathx::Join({roots->CodexRoot, "hooks"});
  // A hooks folder the emitter will refuse is its to report, not the
  // transaction's.
  if (roots->Scope == EmitScope::Global) {
    auto valid = ResolveValidatedCodexHooksRoot(hooks_root);
    if (!valid.ok()) return out;
    hooks_root = *valid;
  }
  for (const hookrefs::File& f : request_.HookPlan->Files) {
    // With backslashes turned first, "hooks\run.sh" also loses its folder prefix and becomes
    // run.sh below hooks_root.
    std::string rel = strutil::ReplaceAll(f.Path, "\\", "/");
    if (strutil::HasPrefix(rel, "hooks/")) rel = rel.substr(6);
    out.push_back(pathx::Join({hooks_root, rel}));
  }
  const std::string life = CodexHookLifecycleDir(request_);
  // The ownership index is planned only along with at least one hook file.
  if (!out.empty()) out.push_back(pathx::Join({life, std::string(kOwnershipIndexFile)}));
  // The records the hook step writes after the scripts (the runtime
  // marker, hooks.json, its origin record, config.toml's features block)
  // join them while nothing is there yet: their pre-image is then
  // "absent", which each write's announcement checks again
  // (AnnouncedMissingFiles). One that exists is announced by its own write
  // as before: copied here, it would cost the opening a flush of the whole
  // file system.
  auto missing = std::make_shared<AnnouncedMissingFiles>();
  if (request_.Kit && request_.Kit->Exports.count("hooks")) {
    std::vector<std::string> records;
    if (CodexKitHasHookScripts(request_))
      records.push_back(pathx::Join({hooks_root, std::string(kRuntimeMarkerFile)}));
    if (request_.HookManifest) {
      records.push_back(pathx::Join({roots->CodexRoot, "hooks.json"}));
      records.push_back(HooksOriginPath(life));
      records.push_back(pathx::Join({roots->CodexRoot, "config.toml"}));
    }
    for (std::string& path : records) {
      auto look = fsutil::Lstat(path);
      // Only a path known to be absent is added. One that exists, or that cannot be looked at, is
      // left to the announcement of its own write.
      if (look.ok() || !fsutil::IsNotExist(look.error())) continue;
      // Has to come before the push below, which moves the string away.
      missing->Add(path);
      out.push_back(std::move(path));
    }
  }
  // Stored even when empty, so a second call replaces what the first one found and Apply sees the
  // latest look.
  announced_missing_ = std::move(missing);
  return out;
}

// With lifecycle folder /l, the file a/SKILL.md maps to /l/skills/a/SKILL.md. The answer is ""
// without a project.
std::string PreparedCodexEmission::PlannedSkillCopy(const std::string& project_dir,
                                                    const std::string& lifecycle_dir,
                                                    const std::string& rel) const {
  if (project_dir.empty()) return "";
  return pathx::Join({lifecycle_dir, "skills", rel});
}

std::vector<std::string> PreparedCodexEmission::PlannedRecordPaths() const {
  std::vector<std::string> out;
  auto roots = ResolveCodexEmitRoots(request_);
  if (!roots.ok() || roots->Scope == EmitScope::Build) return out;
  out.push_back(pathx::Join({roots->OutputDir, std::string(framework::kNativeHashesRelPath)}));
  out.push_back(pathx::Join({roots->OutputDir, std::string(framework::kNativePathsRelPath)}));
  // Of the scopes that get this far, only a project has the plugin package written, so only it
  // plans the manifest and the marketplace file.
  if (roots->Scope == EmitScope::Project) {
    out.push_back(CodexPluginManifestPath(roots->OutputDir));
    out.push_back(CodexMarketplacePath(roots->BaseDir));
  }
  return out;
}

// The skill folders and files an Apply may change: those of excluded skills, which it may retire,
// and those of the passing ones it writes. A kit without skills has none.
Result<std::vector<std::string>> PreparedCodexEmission::OutputRoots() const {
  std::vector<std::string> out;
  std::vector<EntryItem> entries = ExportEntries(request_, "skills");
  if (entries.empty()) return out;
  auto [passing, excluded] = ProjectCodexSkillEntries(entries, request_);
  ZV_ASSIGN_OR_RETURN(std::string root, ResolveNativeSkillsRootForEmit(request_));
  ZV_ASSIGN_OR_RETURN(out, ExcludedSkillOutputRoots(entries, root, request_));
  // Seeded with the excluded outputs, so a passing skill that shares a path with one of them is
  // not listed twice.
  std::set<std::string> seen(out.begin(), out.end());
  for (const EntryItem& e : passing) {
    const std::string skill = SkillNameFromEntry(e.Name, e.Path);
    if (SkillDisabled(request_, skill)) continue;
    // A folder entry lands under the skill's name, a single file under its own file name.
    const std::string name = e.IsDir() ? skill : pathx::Base(e.Path);
    ZV_ASSIGN_OR_RETURN(auto child, NativeSkillChildPath(root, name));
    // The name comes from the kit, so a child that would land outside the skills root is an error
    // and is not skipped.
    if (!child.second)
      return Error::New("codex native skills: prepared output " + Quote(name) + " escapes root");
    if (seen.insert(child.first).second) out.push_back(child.first);
  }
  return out;
}

Result<std::vector<framework::SkillProjection>> PreparedCodexEmission::SkillProjections(
    const ctx::Context& ctx) const {
  return Projections(ctx, true);
}

Result<std::vector<framework::SkillProjection>> PreparedCodexEmission::PlannedSkillFiles(
    const ctx::Context& ctx) const {
  return Projections(ctx, false);
}

// Shared body of SkillProjections and PlannedSkillFiles, which differ in the digests flag. It
// passes over disabled skills just as OutputRoots does.
Result<std::vector<framework::SkillProjection>> PreparedCodexEmission::Projections(
    const ctx::Context& ctx, bool digests) const {
  // Each file's bytes are kept for Apply either way; hashing them is the
  // part a caller that only wants the paths does not pay for.
  auto file = [digests](std::string rel, std::string_view data) {
    if (digests) return framework::NewSkillProjectionFile(std::move(rel), data);
    framework::SkillProjectionFile f;
    f.Path = std::move(rel);
    f.Size = static_cast<int64_t>(data.size());
    return f;
  };
  std::vector<framework::SkillProjection> out;
  std::vector<EntryItem> entries = ExportEntries(request_, "skills");
  if (entries.empty()) return out;
  auto [passing, excluded] = ProjectCodexSkillEntries(entries, request_);
  ZV_ASSIGN_OR_RETURN(std::string root, ResolveNativeSkillsRootForEmit(request_));
  ZV_ASSIGN_OR_RETURN(EmitRoots roots, ResolveCodexEmitRoots(request_));
  std::unique_ptr<kitsource::HeldDir> held = HoldSkillFolders(ctx, passing, request_);
  for (const EntryItem& e : passing) {
    const std::string skill = SkillNameFromEntry(e.Name, e.Path);
    if (SkillDisabled(request_, skill)) continue;
    framework::SkillProjection p;
    p.Root = root;
    p.LifecycleDir = roots.OutputDir;
    p.ModeClass = "100644";
    if (e.IsDir()) {
      p.Alias = skill;
      // The walk hands each projected file to the callback and also fills projected_, which Apply
      // later gives to the skill writer.
      ZV_TRY_STATUS(WalkNativeSkillDir(
          ctx, root, e, request_,
          [&](const std::string&, const std::string& rel, const std::string& data) -> Status {
            p.Files.push_back(file(rel, data));
            return {};
          },
          &projected_, held.get()));
      // A skill folder that yields no file gets no projection.
      if (p.Files.empty()) continue;
    } else {
      auto data = ReadFromChain(ctx, request_, e.Path);
      if (!data.ok()) return Errorf("codex native skills: read {}: {}", Quote(e.Path), data.error());
      auto projected = ProjectNativeSkillContent(e.Path, *data);
      if (!projected.ok())
        return Errorf("codex native skills: project {}: {}", Quote(e.Path), projected.error());
      p.Alias = pathx::Base(e.Path);
      p.File = true;
      // The path is empty because root and alias already name the file; File marks this case for
      // the reader.
      p.Files.push_back(file("", *projected));
    }
    out.push_back(std::move(p));
  }
  return out;
}

// Builds the object the other methods work on. The checks come first because the steps after them
// dereference Kit and Source, and hook planning is the costlier part. The caller's request is
// copied and stays unchanged.
Result<std::unique_ptr<PreparedCodexEmission>> Emitter::PrepareCodex(
    const ctx::Context& ctx, const framework::EmitRequest& in) const {
  framework::EmitRequest req = in;
  if (!req.Kit) return Error::New("codex emitter: kit is required");
  ZV_TRY_STATUS(ValidateKitName(req));
  if (!req.Source) return Error::New("codex emitter: source is required");
  ZV_TRY_STATUS(RefuseCanonicalLinkedCodexDirs(req));
  ZV_TRY_STATUS(CheckCodexScope(req));
  // A caller that set HooksPrepared keeps its own manifest and owners; otherwise the effective
  // hooks are loaded, and the owners are replaced, not added to.
  if (!req.HooksPrepared) {
    auto eff = hookrefs::LoadEffectiveForKit(ctx, *req.Source, *req.Kit);
    if (!eff.ok()) return Errorf("codex emitter: prepare hooks: {}", eff.error());
    req.HookManifest = eff->Document;
    req.HookOwners.clear();
    for (const std::string& o : eff->Owners) req.HookOwners.emplace_back(o);
    req.HooksPrepared = true;
  }
  auto ref = hookrefs::KitRefFromKit(*req.Kit);
  if (!ref.ok()) return Errorf("codex emitter: prepare hooks: {}", ref.error());
  std::vector<std::string> owners;
  for (const kitsource::KitID& o : req.HookOwners) owners.push_back(o.str());
  auto view = hookrefs::AdaptKitSource(*req.Source);
  // The plan is built from the effective manifest, with RetainsHookHandler deciding which handlers
  // stay.
  auto plan = hookrefs::BuildPlan(ctx, *view, owners, req.HookManifest, RetainsHookHandler,
                                  ref->HooksExport);
  if (!plan.ok()) return Errorf("codex emitter: prepare hooks: {}", plan.error());
  // Shared and const: each Apply copies the request, and the copies all point to this one plan.
  auto shared = std::make_shared<const hookrefs::Plan>(std::move(plan).value());
  // The manifest now is the plan's document, so steps that test HookManifest and steps that test
  // the plan agree on whether there are hooks.
  req.HookManifest = shared->Document;
  req.HookPlan = shared;
  return std::make_unique<PreparedCodexEmission>(framework::SnapshotEmitRequest(req));
}

Result<std::vector<std::string>> Emitter::ProjectMutationPaths(const std::string& project) const {
  return CodexProjectMutationPaths(project);
}

Result<std::vector<std::string>> Emitter::ProjectMutationAnchors(
    const std::string& project) const {
  return CodexProjectMutationAnchors(project);
}

// The same preparation through the framework's interface; PrepareCodex is there for callers that
// need the Codex type.
Result<std::unique_ptr<framework::PreparedEmission>> Emitter::Prepare(
    const ctx::Context& ctx, const framework::EmitRequest& req) {
  ZV_ASSIGN_OR_RETURN(std::unique_ptr<PreparedCodexEmission> p, PrepareCodex(ctx, req));
  return std::unique_ptr<framework::PreparedEmission>(std::move(p));
}

}  // namespace zv::codex
