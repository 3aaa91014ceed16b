/*
 * Turns an emit request into a prepared Claude Code emission, and later applies it with rollback.
 * Preparation checks the kit's name and export paths, settles the hook manifest and plan, prepares
 * the status line, freezes the request and declares the native output. The prepared object answers
 * queries about paths and skills from that declaration. Apply overlays the caller's options on a
 * copy of the frozen request, rechecks the preconditions and opens its journals before it runs
 * EmitPrepared. Success commits the journals; a failure after the first change rolls them back and
 * joins any rollback errors to the original one.
 */
#include "adapters/claude_code/emitter.h"

#include <fmt/format.h>

#include <map>
#include <utility>

#include "adapters/claude_code/claudecli_runner.h"
#include "adapters/claude_code/context.h"
#include "adapters/claude_code/emitdriver.h"
#include "adapters/claude_code/linkedpath.h"
#include "adapters/claude_code/plugintree.h"
#include "adapters/claude_code/policy.h"
#include "adapters/claude_code/runtime_boundary.h"
#include "adapters/claude_code/textx.h"
#include "adapters/framework/emit.h"
#include "adapters/framework/fsx.h"
#include "adapters/framework/homes.h"
#include "adapters/framework/manifest.h"
#include "adapters/hookrefs/effective.h"
#include "adapters/hookrefs/journal.h"
#include "adapters/hookrefs/kitmodel.h"
#include "adapters/hookrefs/manifest.h"
#include "adapters/hookrefs/plan.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "core/kitloader/kitloader.h"
#include "core/kitsource/kitsource.h"
#include "install/skillstore/mode.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"
#include "state/backups/util.h"

namespace zv::claude_code {
namespace {

using strutil::Quote;

// A request without a kit yields an empty name, so callers need no null check of their own before
// building a path or validating.
std::string KitName(const framework::EmitRequest& req) {
  return req.Kit ? req.Kit->Name : std::string();
}

// Must run before the name is joined into a path, since the lifecycle folder is named after the
// kit.
Status ValidateKitName(const framework::EmitRequest& req) {
  std::string name = KitName(req);
  if (Error e = kitsource::KitID(name).Validate())
    return Errorf("claude-code emitter: invalid kit name {}: {}", Quote(name), e);
  return {};
}

// A directory made only of whitespace counts as missing, so "  " is refused just like "".
bool Blank(const std::string& s) { return strutil::TrimSpace(s).empty(); }


// The path itself or its nearest ancestor that exists now.
std::string ExistingAncestor(const std::string& path) {
  // With /a present and /a/b/c asked for, the loop tries /a/b/c, then /a/b, and returns /a. Lstat
  // does not follow links, so a dangling link counts as existing.
  std::string cur = pathx::Clean(path);
  while (true) {
    if (fsutil::Lstat(cur).ok()) return cur;
    std::string parent = pathx::Dir(cur);
    // The top of the path is its own parent; without this test the loop would never end when
    // nothing exists.
    if (parent == cur) return cur;
    cur = parent;
  }
}

}  // namespace

// --- Checks shared by Prepare and Apply. ---

Status ValidateExportPaths(const framework::EmitRequest& req) {
  if (!req.Kit) return {};
  for (const auto& [folder, value] : req.Kit->Exports) {
    // Hook files are placed through the hook plan, and skipped folders are not written as content,
    // so neither is checked here.
    if (folder == "hooks" || ContentFilterFor(folder) == FilterCategory::Skip) continue;
    for (const ExportEntry& e : EmitExportEntries(value)) {
      std::string p = e.path;
      // Folder entries may end in a slash: "docs/" is checked as "docs", while a lone "/" becomes
      // empty and is refused below. Only the copy is trimmed, so the error quotes the entry as the
      // kit wrote it.
      if (!p.empty() && p.back() == '/') p.pop_back();
      // A backslash is a separator on Windows and a NUL byte ends a path in C calls, so either
      // could make the written path differ from the one checked here.
      if (p.empty() || !pathx::IsLocal(p) || p.find('\\') != std::string::npos ||
          p.find('\0') != std::string::npos)
        return Errorf("claude-code emitter: unsafe export path {} in {}", Quote(e.path),
                      Quote(folder));
      if (folder != "skills") continue;
      // A skill's name becomes a folder name by itself, so it has to pass a stricter check than
      // the path it came from. An entry that yields no name is let through.
      std::string skill = SkillNameFromExportEntry(e.name, e.path);
      if (!skill.empty() && !SafeRuntimeComponent(skill))
        return Errorf("claude-code emitter: unsafe skill name {} in export entry {}",
                      Quote(skill), Quote(e.path));
    }
  }
  return {};
}

// Apply calls this before it opens a journal, so a refusal here leaves nothing to undo. It depends
// on the Force and Merge values of that run and on what is on disk at that moment.
Status ValidateClaudeApplyPreconditions(const framework::EmitRequest& req) {
  ZV_TRY_STATUS(ValidateKitName(req));
  // Only a project-scoped plugin that will really be activated needs the project directory; Global
  // or SkipActivation lifts the demand.
  if (!req.Global && !req.SkipActivation && req.PluginMode && Blank(req.ProjectDir))
    return Error::New("claude-code emitter: project directory is required for plugin activation");
  std::string dir;
  switch (ClassifyDestination(req)) {
    case DestinationClass::NativeGlobal: {
      // Only the failure matters here: an unresolvable Claude home stops the run early. The folder
      // checked for content lies under OutDir instead.
      ZV_TRY_STATUS(framework::ResolveClaudeHomeFromEnv().error());
      dir = pathx::Join({req.OutDir, KitName(req)});
      break;
    }
    case DestinationClass::NativeProject:
      if (Blank(req.ProjectDir) || Blank(req.LifecycleDir))
        return Error::New(
            "claude-code emitter: project and lifecycle directories are required for native "
            "project install");
      dir = pathx::Clean(req.LifecycleDir);
      break;
    default:
      // With OutDir /out and kit demo this gives /out/zv-demo, whereas a native global install
      // uses /out/demo.
      dir = pathx::Join({req.OutDir, "zv-" + KitName(req)});
  }
  // Force and Merge both accept existing content, so the folder is examined only when neither is
  // set. A check that fails is returned as an error and not taken to mean an empty folder.
  if (!req.Merge && !req.Force) {
    auto occupied = DirIsOccupied(dir);
    if (!occupied.ok())
      return Errorf("claude-code emitter: checking output dir: {}", occupied.error());
    if (*occupied)
      return framework::DestinationOccupied(fmt::format(
          "claude-code emitter: output directory {} already exists and is non-empty; use --force "
          "to overwrite",
          Quote(dir)));
  }
  return {};
}

// Has to name the same folder as ValidateClaudeApplyPreconditions, because the tree journal must
// cover the folder whose occupancy was checked.
Result<std::string> ClaudeLifecycleRoot(const framework::EmitRequest& req) {
  switch (ClassifyDestination(req)) {
    case DestinationClass::NativeGlobal:
      return pathx::Join({req.OutDir, KitName(req)});
    case DestinationClass::NativeProject:
      if (Blank(req.LifecycleDir))
        return Error::New(
            "claude-code emitter: lifecycle directory is required for native project install");
      return pathx::Clean(req.LifecycleDir);
    default:
      return pathx::Join({req.OutDir, "zv-" + KitName(req)});
  }
}

// Paths are journaled against the folder Claude Code reads at run time, not the lifecycle folder:
// the Claude home for a global install, OutDir for a project. For a plugin the two are the same
// tree.
Result<std::unique_ptr<hookrefs::FileJournal>> NewClaudeHookJournal(
    const framework::EmitRequest& req) {
  DestinationClass cls = ClassifyDestination(req);
  std::string base;
  if (cls == DestinationClass::NativeGlobal) {
    ZV_ASSIGN_OR_RETURN(base, framework::ResolveClaudeHomeFromEnv());
  } else if (cls == DestinationClass::NativeProject) {
    base = pathx::Clean(req.OutDir);
  } else {
    base = pathx::Join({req.OutDir, "zv-" + KitName(req)});
  }
  std::vector<std::string> paths;
  if (req.HookPlan) {
    for (const hookrefs::File& f : req.HookPlan->Files) paths.push_back(pathx::Join({base, f.Path}));
    // hooks.json is journaled only when the plan has a document.
    if (req.HookPlan->Document) paths.push_back(pathx::Join({base, "hooks/hooks.json"}));
  }
  // Native installs edit a settings.json that can hold the user's own entries, so it must be
  // restorable even when the plan is empty.
  if (IsNative(cls)) paths.push_back(pathx::Join({base, "settings.json"}));
  return hookrefs::NewFileJournalWithLinkedLeaves(base, paths, {});
}

// --- The prepared emission. ---

PreparedClaudeEmission::PreparedClaudeEmission(const Emitter* emitter,
                                               framework::EmitRequest request,
                                               std::shared_ptr<const hookrefs::Plan> plan,
                                               std::optional<PreparedStatusline> statusline,
                                               NativeDeclaration declared,
                                               std::shared_ptr<ScrubbedReads> reads)
    : emitter_(emitter),
      request_(std::move(request)),
      plan_(std::move(plan)),
      statusline_(std::move(statusline)),
      declared_(std::move(declared)),
      reads_(std::move(reads)) {}

Result<framework::EmitReport> PreparedClaudeEmission::Apply(const ctx::Context& ctx,
                                                            const framework::ApplyOptions& opts) {
  // Works on a copy, so the frozen request keeps its state and a later Apply starts from it with
  // its own options.
  framework::EmitRequest req = request_;
  req.Force = opts.Force;
  req.Merge = opts.Merge;
  req.FreshResetRootFiles = opts.FreshResetRootFiles;
  ZV_TRY_STATUS(ValidateClaudeApplyPreconditions(req));

  std::unique_ptr<hookrefs::TreeJournal> tree;
  std::string tree_root, tree_anchor;
  // A plugin tree's writes are not journaled file by file, so a merge into
  // one is covered by the tree journal too: a failed merge must not leave a
  // half-updated plugin behind.
  if (!req.Merge || !IsNative(ClassifyDestination(req))) {
    ZV_ASSIGN_OR_RETURN(std::string root, ClaudeLifecycleRoot(req));
    tree_root = root;
    // Has to be taken before anything is written; afterwards the new folders would exist and the
    // walk would stop too low. If only /p exists and the root is /p/x/demo, the anchor is /p.
    tree_anchor = ExistingAncestor(root);
    auto j = hookrefs::NewTreeJournal(root);
    if (!j.ok()) return Errorf("claude-code emitter: prepare direct rollback journal: {}", j.error());
    tree = std::move(j).value();
  }
  // All journals are opened before EmitPrepared runs, because they must capture the state that
  // precedes the first change. The tree journal stays null for a merge into a native destination.
  auto hooks = NewClaudeHookJournal(req);
  if (!hooks.ok())
    return Errorf("claude-code emitter: prepare hook rollback journal: {}", hooks.error());
  auto status = NewClaudeStatuslineJournal(statusline_, req);
  if (!status.ok())
    return Errorf("claude-code emitter: prepare statusline rollback journal: {}", status.error());

  // EmitPrepared sets this just before its first change. While it is false, a failure returns
  // without any rollback.
  bool started = false;
  // The writers take the kit files the declaration kept; a later Apply
  // reads them again.
  std::shared_ptr<ScrubbedReads> reads = std::move(reads_);
  reads_.reset();
  auto report = EmitPrepared(ctx, statusline_, started, req, &declared_, reads.get());
  if (report.ok()) {
    hookrefs::Commit(hooks->get());
    if (*status)
      for (auto& j : (*status)->journals) hookrefs::Commit(j.get());
    hookrefs::Commit(tree.get());
    return report;
  }
  Error err = report.error();
  if (started) {
    // Undo runs in the reverse of the order in which the journals were opened: status line, hooks,
    // then the tree. Each step runs even if the one before failed, and its error is added to the
    // first.
    if (*status)
      if (Error e = (*status)->Rollback())
        err = JoinErrors(err, Errorf("claude-code emitter: rollback statusline apply: {}", e));
    if (Error e = hookrefs::Rollback(hooks->get()))
      err = JoinErrors(err, Errorf("claude-code emitter: rollback hook apply: {}", e));
    if (Error e = hookrefs::Rollback(tree.get())) {
      // Parent folders are pruned only when the tree rollback succeeded and the lifecycle folder
      // was new. A folder that existed before keeps its parents.
      err = JoinErrors(err, Errorf("claude-code emitter: rollback direct apply: {}", e));
    } else if (tree && !tree->Existed()) {
      // The folders made on the way to a new lifecycle folder go with it.
      NativeWritePolicy::PruneEmptyParents(pathx::Dir(tree_root), tree_anchor);
    }
  }
  return err;
}

// Combines the kit's own declared paths with the shared files, so the result is a superset of
// SharedOutputFiles.
Result<std::vector<std::string>> PreparedClaudeEmission::OutputRoots() const {
  std::vector<std::string> paths;
  for (const std::string& rel : declared_.NativeRels)
    paths.push_back(pathx::Join({declared_.RuntimeRoot, rel}));
  for (const std::string& path : SharedOutputFiles()) paths.push_back(path);
  return framework::CleanReportPaths(paths);
}

std::vector<std::string> PreparedClaudeEmission::SharedOutputFiles() const {
  std::vector<std::string> paths;
  // SharedRels are relative to the runtime root and get joined to it; SharedPaths are used as they
  // stand.
  for (const std::string& rel : declared_.SharedRels)
    paths.push_back(pathx::Join({declared_.RuntimeRoot, rel}));
  for (const std::string& path : declared_.SharedPaths) paths.push_back(path);
  return framework::CleanReportPaths(paths);
}

// Computed anew from the frozen request on each call, not from the stored declaration.
Result<std::map<std::string, std::string>> PreparedClaudeEmission::PluginTreeFiles(
    const ctx::Context& ctx) const {
  return DeclarePluginTree(ctx, request_, statusline_);
}

// Groups the declared skill files by alias. Files of a, b and a again give two projections, a with
// two files and b with one.
Result<std::vector<framework::SkillProjection>> PreparedClaudeEmission::SkillProjections(
    const ctx::Context&) const {
  std::string root, lifecycle;
  switch (ClassifyDestination(request_)) {
    case DestinationClass::NativeGlobal: {
      ZV_ASSIGN_OR_RETURN(std::string home, framework::ResolveClaudeHomeFromEnv());
      root = pathx::Join({home, "skills"});
      lifecycle = pathx::Join({request_.OutDir, KitName(request_)});
      break;
    }
    case DestinationClass::NativeProject:
      root = pathx::Join({pathx::Clean(request_.OutDir), "skills"});
      lifecycle = pathx::Clean(request_.LifecycleDir);
      break;
    default:
      // Only the two native destinations project skills; any other gives an empty list, not an
      // error.
      return std::vector<framework::SkillProjection>();
  }
  std::map<std::string, framework::SkillProjection> by_alias;
  for (const DeclaredSkillFile& f : declared_.SkillFiles) {
    // try_emplace leaves an existing entry alone, so the shared fields are filled once and later
    // files are only appended.
    auto [it, fresh] = by_alias.try_emplace(f.Alias);
    if (fresh) {
      it->second.Root = root;
      it->second.Alias = f.Alias;
      it->second.LifecycleDir = lifecycle;
      it->second.ModeClass = "100644";
      it->second.File = false;
    }
    it->second.Files.push_back(f.File);
  }
  std::vector<framework::SkillProjection> out;
  // Map order sorts the result by alias, whatever order the files were declared in.
  for (auto& [alias, p] : by_alias) out.push_back(std::move(p));
  return out;
}

Status PreparedClaudeEmission::RefuseLinkedPaths(const ctx::Context& ctx) const {
  ZV_ASSIGN_OR_RETURN(NativeRuntimeHome home, ClaudeNativeRuntimeHome(request_));
  // An empty path means there is no native runtime home, so there are no links to look for.
  if (home.Path.empty()) return {};
  LinkCheckInput in{request_, declared_.NativeRels, skillstore::EnabledContext(ctx)};
  if (Error e = RefuseLinkedRuntimePaths(in)) return e;
  return RefuseLinkedNativeDirs(in);
}

// --- The emitter. ---

std::string Emitter::Target() const { return std::string(kTarget); }

// The order matters: each stage feeds the next, from hook manifest to plan, status line, frozen
// request and declaration. Any failure returns before an emission object is handed out.
Result<std::unique_ptr<PreparedClaudeEmission>> Emitter::PrepareClaude(
    const ctx::Context& ctx, const framework::EmitRequest& in) const {
  framework::EmitRequest req = in;
  if (!req.Kit) return Error::New("claude-code emitter: kit is required");
  ZV_TRY_STATUS(ValidateKitName(req));
  if (!req.Source) return Error::New("claude-code emitter: source is required");
  // Kit names become folder names under the Claude home: refuse any that
  // could leave it before a single path is built from them.
  ZV_TRY_STATUS(ValidateExportPaths(req));

  // A caller that already loaded the hooks sets HooksPrepared, and its manifest and owners are
  // then kept. Otherwise the owners are cleared first so that stale ones cannot mix with the
  // loaded ones.
  if (!req.HooksPrepared) {
    auto eff = hookrefs::LoadEffectiveForKit(ctx, *req.Source, *req.Kit);
    if (!eff.ok()) return Errorf("claude-code emitter: prepare hooks: {}", eff.error());
    req.HookManifest = eff->Document;
    req.HookOwners.clear();
    for (const std::string& o : eff->Owners) req.HookOwners.emplace_back(o);
    req.HooksPrepared = true;
  }
  // Applies to supplied and loaded manifests alike. Parsing the scrubbed text again makes the plan
  // rest on the scrubbed content, and catches scrubbing that broke the document.
  if (req.HookManifest) {
    std::string bytes(req.HookManifest->Bytes());
    std::string scrubbed = ScrubEmitContent(bytes, "hooks/hooks.json");
    auto parsed = hookrefs::Parse(scrubbed);
    if (!parsed.ok())
      return Errorf("claude-code emitter: prepare normalized hooks: {}", parsed.error());
    req.HookManifest = *parsed;
  }
  auto ref = hookrefs::KitRefFromKit(*req.Kit);
  if (!ref.ok()) return Errorf("claude-code emitter: prepare hooks: {}", ref.error());
  std::vector<std::string> owners;
  for (const kitsource::KitID& o : req.HookOwners) owners.push_back(o.str());
  auto view = hookrefs::AdaptKitSource(*req.Source);
  auto plan = hookrefs::BuildPlan(ctx, *view, owners, req.HookManifest, {}, ref->HooksExport);
  if (!plan.ok()) return Errorf("claude-code emitter: prepare hooks: {}", plan.error());

  ZV_ASSIGN_OR_RETURN(std::optional<PreparedStatusline> statusline, PrepareStatusline(ctx, req));

  auto shared_plan = std::make_shared<const hookrefs::Plan>(std::move(plan).value());
  // The plan's document replaces the manifest so that both fields of the request agree; it is null
  // when the plan has none.
  req.HookManifest = shared_plan->Document;
  req.HookPlan = shared_plan;
  // Taken only after the hook fields are final. The declaration and every Apply start from this
  // same request, so what is written can be held against what was declared.
  framework::EmitRequest frozen = framework::SnapshotEmitRequest(req);
  // Filled while the output is declared and handed to the first Apply, which spares it reading
  // those kit files again.
  auto reads = std::make_shared<ScrubbedReads>();
  auto declared = DeclareNativeOutput(ctx, frozen, statusline, reads.get());
  if (!declared.ok())
    return Errorf("claude-code emitter: declare native output: {}", declared.error());
  auto prepared = std::make_unique<PreparedClaudeEmission>(
      this, std::move(frozen), shared_plan, std::move(statusline), std::move(declared).value(),
      std::move(reads));
  // Comes last because it needs the declared paths; a refusal discards the prepared emission.
  ZV_TRY_STATUS(prepared->RefuseLinkedPaths(ctx));
  return prepared;
}

Result<std::unique_ptr<framework::PreparedEmission>> Emitter::Prepare(
    const ctx::Context& ctx, const framework::EmitRequest& req) {
  ZV_ASSIGN_OR_RETURN(std::unique_ptr<PreparedClaudeEmission> p, PrepareClaude(ctx, req));
  return std::unique_ptr<framework::PreparedEmission>(std::move(p));
}

}  // namespace zv::claude_code
