/*
 * Installs a kit for Pi in two phases. Prepare validates the request, adapts the hooks, resolves
 * the output folders and renders file contents into a PreparedPiEmission; Apply writes them with
 * the caller's force and merge options. The extension folder comes first, then its leaf hashes,
 * then categories such as skills and rules, then the native index. If one extension file must be
 * preserved, none of the planned extension files is written, yet the categories still go ahead. An
 * error returns at once and leaves what was already written in place.
 */
#include "adapters/pi/emitter.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "adapters/framework/abspath.h"
#include "adapters/framework/emitruns.h"
#include "adapters/framework/marker.h"
#include "adapters/framework/skills.h"
#include "adapters/framework/skilltext.h"
#include "adapters/hookrefs/kitmodel.h"
#include "adapters/hookrefs/plan.h"
#include "adapters/pi/agents.h"
#include "adapters/pi/bridge.h"
#include "adapters/pi/hookpolicy.h"
#include "adapters/pi/managed.h"
#include "adapters/pi/ownership.h"
#include "adapters/pi/paths.h"
#include "adapters/pi/plainfiles.h"
#include "adapters/pi/prompts.h"
#include "adapters/pi/rules.h"
#include "adapters/pi/runner.h"
#include "adapters/pi/sidecars.h"
#include "adapters/pi/skills.h"
#include "base/errors/error.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "core/kitloader/kitloader.h"
#include "platform/fsutil/atomic.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"

namespace zv::pi {
namespace {

using strutil::Quote;

// Preloading matters because Module._load must be replaced before a script requires the recorder.
// A script can end in two ways, so both are covered: process.exit goes through the wrapper, while
// running off the end only fires the exit event. After a recorded crash, exit(0) or a bare exit()
// with no exitCode set gives 70, while exit(2) stays 2. A recorder that fails to load also counts
// as a crash.
constexpr std::string_view kSentinel = R"js('use strict';
// Preloaded before every failure-closed hook script. The shared hook scripts
// catch their own crashes, record them through crash-recorder.cjs and exit 0,
// which would let a security gate fail open: once a crash was recorded, an
// exit with code 0 becomes code 70.
const Module = require('module');
const path = require('path');
let crashed = false;
const isRecorder = (request) => path.basename(String(request)) === 'crash-recorder.cjs';
const load = Module._load;
Module._load = function zolvaneSentinelLoad(request, parent, isMain) {
  let loaded;
  try {
    loaded = load.call(this, request, parent, isMain);
  } catch (err) {
    if (isRecorder(request)) crashed = true;
    throw err;
  }
  if (isRecorder(request) && loaded && typeof loaded.recordCrash === 'function') {
    const recordCrash = loaded.recordCrash;
    return Object.assign({}, loaded, {
      recordCrash(...args) {
        crashed = true;
        return recordCrash.apply(this, args);
      },
    });
  }
  return loaded;
};
const exit = process.exit;
process.exit = function zolvaneSentinelExit(code) {
  let next = code === undefined ? (process.exitCode === undefined ? 0 : process.exitCode) : code;
  if (crashed && Number(next) === 0) next = 70;
  return exit.call(process, next);
};
process.on('exit', () => {
  if (crashed && (process.exitCode === undefined || Number(process.exitCode) === 0)) {
    process.exitCode = 70;
  }
});
)js";

// Pi has no Claude Code delivery forms: a destination other than a build is
// another runtime's.
Error RefuseForeignDestination(const framework::EmitRequest& req) {
  if (req.Destination != runtimeinfo::Destination::kNone &&
      req.Destination != runtimeinfo::Destination::kBuild)
    return Errorf("pi emitter: destination {} is not supported by this build",
                  Quote(runtimeinfo::DestinationName(req.Destination)));
  // An empty Error means success and tests false, which the callers' if statements rely on.
  return {};
}

// The project install's extension root: the lifecycle folder the kit
// commands name (inside ProjectDir's .pi/extensions when that is set), else
// the one inside OutDir.
Result<std::string> ExtensionRoot(const framework::EmitRequest& req) {
  const std::string name = std::string(kExtensionPrefix) + req.Kit->Name;
  if (!strutil::TrimSpace(req.LifecycleDir).empty()) {
    auto abs = framework::AbsPath(req.LifecycleDir);
    if (!abs.ok()) return Errorf("pi emitter: resolve extension root: {}", abs.error());
    const std::string root = pathx::Clean(*abs);
    // The last path part ties the folder to this kit: kit demo needs a folder named
    // zolvane-hooks-demo, and a LifecycleDir ending in plain demo is refused.
    if (pathx::Base(root) != name)
      return Errorf("pi emitter: extension root must end in {}", Quote(name));
    if (!strutil::TrimSpace(req.ProjectDir).empty()) {
      auto project = framework::AbsPath(pathx::Clean(req.ProjectDir));
      if (!project.ok()) return Errorf("pi emitter: resolve extension root: {}", project.error());
      // The whole path must be equal, so a folder with the right name deeper in the project, or in
      // another project, is refused as well.
      if (root != pathx::Join({pathx::Clean(*project), ".pi", "extensions", name}))
        return Errorf(
            "pi emitter: extension root {} is outside the project-local Pi extension directory",
            Quote(root));
    }
    return root;
  }
  // This branch does not read ProjectDir, so OutDir must be set whenever LifecycleDir is blank.
  if (strutil::TrimSpace(req.OutDir).empty())
    return Error::New("pi emitter: project output directory is required");
  auto abs = framework::AbsPath(req.OutDir);
  if (!abs.ok()) return Errorf("pi emitter: resolve project output: {}", abs.error());
  return pathx::Join({pathx::Clean(*abs), ".pi", "extensions", name});
}

// The directory that bounds a project install: ProjectDir when it is not blank, else OutDir. The
// result is absolute and clean, and it is later handed to the path check and to the category
// writers as their boundary.
Result<std::string> ExtensionAnchor(const framework::EmitRequest& req) {
  const std::string dir = strutil::TrimSpace(req.ProjectDir).empty()
                              ? std::string(strutil::TrimSpace(req.OutDir))
                              : std::string(strutil::TrimSpace(req.ProjectDir));
  if (dir.empty()) return Error::New("pi emitter: project boundary is required");
  auto abs = framework::AbsPath(dir);
  if (!abs.ok()) return Errorf("pi emitter: resolve project boundary: {}", abs.error());
  return pathx::Clean(*abs);
}

// The active profile in cleaned form, which becomes the anchor of a global install.
Result<std::string> ActiveProfile() {
  auto profile = ActiveCodingAgentDir();
  if (!profile.ok()) return Errorf("pi emitter: resolve coding-agent profile: {}", profile.error());
  return pathx::Clean(*profile);
}

// The native index's path list, written empty before a global install
// claims anything, so that the profile's extension folder is recognisably
// this system's from its first write on.
Error WriteDurableOwnershipMarker(const std::string& root) {
  const std::string marker = pathx::Join({root, ".zolvane", "native-skill-paths.json"});
  // Lstat does not follow links, so even a dangling symlink counts as present. An existing marker
  // is left alone, which keeps the paths listed by an earlier install from being reset to an empty
  // list. Only a not-exist error leads on to the write; another error stops the install.
  auto st = fsutil::Lstat(marker);
  if (st.ok()) return {};
  if (!fsutil::IsNotExist(st.error()))
    return Errorf("pi emitter: inspect ownership marker: {}", st.error());
  if (Error e = fsutil::MkdirAll(pathx::Dir(marker), 0750))
    return Errorf("pi emitter: create ownership marker directory: {}", e);
  if (Error e = fsutil::WriteFileAtomic(marker, "[]\n", 0600))
    return Errorf("pi emitter: write ownership marker: {}", e);
  return {};
}

// Returns an empty string when there is nothing to warn about. Gaps alone are not enough: a kit
// without hooks, rules, output styles or a statusline loses nothing when the bridge stays off, so
// active must be true too.
std::string InactiveBridgeWarning(bool active, const std::vector<std::string>& gaps) {
  if (gaps.empty() || !active) return "";
  return fmt::format(
      "pi emitter: hook bridge not activated - the kit lacks Zolvane's failure-closed security "
      "coverage (missing {}), so Pi does not load this kit's hooks, rules, output styles, "
      "statusline, or ask_user tool",
      strutil::Join(gaps, ", "));
}

void AppendAll(std::vector<std::string>& to, const std::vector<std::string>& from) {
  to.insert(to.end(), from.begin(), from.end());
}

// Carries Prepare's results over to Apply, and answers OutputRoots and SkillProjections from them
// without an Apply. Prepare fills the public fields; EmitPrepared is const and takes its request
// as a parameter, so applying does not change what was prepared.
class PreparedPiEmission : public framework::PreparedEmission,
                           public framework::PreparedOutputRoots,
                           public framework::PreparedSkillProjections {
 public:
  framework::EmitRequest request;
  std::shared_ptr<const hookrefs::Plan> plan;
  std::string config;
  std::string marker;
  AdaptationReport report;
  // Security coverage the adapted hooks lack. Empty means the bridge module is installed;
  // otherwise it is left out and an earlier one is retired, unless the folder is held.
  std::vector<std::string> bridgeGaps;
  std::string bridgeWarn;
  std::string root;
  // The boundary for writes: the profile for a global install, the project directory for a project
  // one.
  std::string anchor;
  std::string skillsRoot;
  std::string rulesRoot;
  std::string agentsRoot;
  std::string promptsRoot;
  std::string runnerRoot;
  // Each relPath starts with the skill's alias folder; SkillProjections fails on one that has no
  // slash.
  std::vector<PlannedSkillFile> skillFiles;
  PlannedPrompts prompts;
  std::vector<PlannedRuleFile> ruleFiles;
  std::vector<PlannedStyleFile> styleFiles;
  std::vector<PlannedAgentFile> agentFiles;
  std::optional<PlannedStatusline> statusline;
  std::string mcpPath;
  // Empty when there is no MCP data to export, in which case the MCP step is skipped.
  std::string mcpData;
  std::string sidecarRoot;
  std::vector<PlannedSidecarFile> sidecarFiles;

  Result<framework::EmitReport> Apply(const ctx::Context& ctx,
                                      const framework::ApplyOptions& opts) override {
    // Only a copy gets the new flags, so the stored request stays as Prepare left it.
    // DestructiveForceAuthorized is not taken from opts: it keeps the value it had in the prepared
    // request.
    framework::EmitRequest req = request;
    req.Force = opts.Force;
    req.Merge = opts.Merge;
    return EmitPrepared(ctx, req);
  }

  Result<std::vector<std::string>> OutputRoots() const override {
    // The extension root is listed even for a kit that exports nothing else. The four category
    // folders depend on the kit's exports, and the runner's on whether its path was resolved.
    std::vector<std::string> roots = {root};
    if (HasSkillsExport(request)) roots.push_back(skillsRoot);
    if (HasRulesExport(request)) roots.push_back(rulesRoot);
    if (HasAgentsExport(request)) roots.push_back(agentsRoot);
    if (HasCommandsExport(request)) roots.push_back(promptsRoot);
    if (!runnerRoot.empty()) roots.push_back(runnerRoot);
    return framework::CleanReportPaths(roots);
  }

  Result<std::vector<framework::SkillProjection>> SkillProjections(
      const ctx::Context&) const override {
    if (!HasSkillsExport(request) || skillsRoot.empty())
      return std::vector<framework::SkillProjection>();
    std::vector<framework::PlannedSkillFile> files;
    for (const PlannedSkillFile& f : skillFiles) {
      // The split is at the first slash, so review/docs/a.md becomes alias review with file
      // docs/a.md.
      size_t slash = f.relPath.find('/');
      if (slash == std::string::npos)
        return Errorf("pi emitter: planned skill file {} is outside an alias directory",
                      Quote(f.relPath));
      files.push_back({f.relPath.substr(0, slash), f.relPath.substr(slash + 1), f.data});
    }
    return framework::BuildSkillProjections(skillsRoot, root, files);
  }

 private:
  // The files the spine places in the extension root, by relative path.
  std::map<std::string, std::string> Leaves() const {
    // The map yields files in sorted order and holds one entry per path, so a later assignment
    // replaces an earlier one with the same key. Plan paths are cleaned first, so that
    // scripts/./a.cjs and scripts/a.cjs cannot become two entries for one file.
    std::map<std::string, std::string> out;
    out["hooks.json"] = config;
    out[std::string(framework::kRuntimeMarkerRelPath)] = marker;
    out["security-sentinel.cjs"] = std::string(kSentinel);
    if (bridgeGaps.empty()) out[std::string(kBridgeModuleFileName)] = std::string(HookBridgeModule());
    if (plan)
      for (const hookrefs::File& f : plan->Files) out[pathx::Clean(f.Path)] = f.Data;
    for (const PlannedStyleFile& f : styleFiles) out[f.relPath] = f.data;
    if (statusline) out[statusline->relPath] = statusline->data;
    return out;
  }

  // Decides about all extension files before writing the first of them, then runs the category
  // writers, then records ownership, and finally assembles the report. The writers share one
  // outcomes object, which collects what was yielded or preserved for the index and the messages.
  Result<framework::EmitReport> EmitPrepared(const ctx::Context& ctx,
                                             const framework::EmitRequest& req) const {
    framework::NoteEmitterRun(kTarget);
    if (Error e = ctx.Err()) return e;
    // The root is passed both as the folder and as the path to test, so the folder itself is
    // checked against the anchor before MkdirAll creates it.
    if (Error e = ValidateExtensionPath(anchor, root, root)) return e;
    const std::string profile = AuthorizedProfile(req.Global, anchor);
    // Prepare made the same kind of check, but time may pass before Apply, so it is repeated just
    // ahead of the first write. Empty paths are skipped.
    for (const std::string& p : {anchor, root, sidecarRoot})
      if (!p.empty())
        if (Error e = RejectForeignCodingAgentPath(p, profile))
          return Errorf("pi emitter: {}", e);
    if (Error e = fsutil::MkdirAll(root, 0750))
      return Errorf("pi emitter: create extension root: {}", e);
    // This has to precede the extension files, so that a global install interrupted halfway still
    // leaves a recognisable folder.
    if (req.Global)
      if (Error e = WriteDurableOwnershipMarker(root)) return e;

    const std::map<std::string, std::string> files = Leaves();
    const LeafHashes recorded = ReadExtensionLeafHashes(anchor, root);
    // Force is enough only where no hash record is present. With a record, the separate
    // authorization is needed too: Force true, record present and authorization false gives false.
    const bool authorized = req.Force && (req.DestructiveForceAuthorized || !recorded.present);
    std::map<std::string, ExtensionLeafResult> answers;
    bool held = false;
    // This pass only gathers answers. Writing inside it could leave new files next to an old
    // preserved one, and the extension's files have to stay at one version.
    for (const auto& [rel, data] : files) {
      // Stays empty when the record has no entry for this path, for example for a file that is new
      // in this version of the kit.
      std::string hash;
      if (recorded.hashes)
        if (auto it = recorded.hashes->find(rel); it != recorded.hashes->end()) hash = it->second;
      auto r = ResolveExtensionLeaf(anchor, root, pathx::Join({root, rel}), data, hash, req.Force,
                                    authorized);
      if (!r.ok()) return r.error();
      answers[rel] = *r;
      if (*r == ExtensionLeafResult::Preserve) held = true;
    }

    // A held folder keeps its previous version as a whole, so its bridge is retired only when
    // nothing is held.
    if (!bridgeGaps.empty() && !held)
      if (Error e = RetireInactiveBridge(anchor, root)) return e;

    ManagedWriteOutcomes outcomes;
    framework::EmitReport rep;
    std::vector<std::string> written, preserved;
    std::vector<std::string> heldWarnings;
    std::map<std::string, std::string> newHashes;
    if (held) {
      // The old hashes are carried over unchanged because none of the planned files gets written.
      // Hashes of the new data would describe content that is not on disk, and the next run would
      // compare against them.
      if (recorded.hashes) newHashes = *recorded.hashes;
      // Gathers what may lie in the held folder: recorded files, planned files and, if the record
      // is missing or empty, the files found on disk. The set keeps a path that comes from two
      // sources from being reported twice.
      std::set<std::string> candidates;
      if (recorded.hashes)
        for (const auto& [rel, h] : *recorded.hashes) candidates.insert(pathx::Clean(rel));
      for (const auto& [rel, data] : files) candidates.insert(rel);
      if (!recorded.hashes || recorded.hashes->empty())
        for (const std::string& rel : ExtensionRootFiles(root)) candidates.insert(rel);
      for (const std::string& rel : candidates) {
        const std::string path = pathx::Join({root, rel});
        // A returned error tests true. This list only feeds the report, so a path that fails the
        // check is left out instead of ending the run, as is one that does not exist.
        if (ValidateExtensionPath(anchor, root, path)) continue;
        if (!fsutil::Lstat(path).ok()) continue;
        preserved.push_back(path);
        // Only files that were themselves answered with Preserve go into outcomes. The others are
        // reported as preserved merely because the folder is held.
        if (auto it = answers.find(rel);
            it != answers.end() && it->second == ExtensionLeafResult::Preserve)
          outcomes.Preserve(path, "");
      }
      heldWarnings.push_back(fmt::format(
          "pi: hook bridge in {} left at its previous version because a file in it is modified; "
          "snapshot-authorized --force is required to update it",
          Quote(root)));
    } else {
      for (const auto& [rel, data] : files) {
        const std::string path = pathx::Join({root, rel});
        // The first loop ran over the same map, so the lookup finds an entry for each path.
        // Unchanged files are not rewritten, but they still get a hash and a place in written:
        // with ten files of which two differ, this loop adds 2 to FilesWritten and ten paths to
        // the report.
        if (answers[rel] != ExtensionLeafResult::Unchanged) {
          if (Error e = fsutil::MkdirAll(pathx::Dir(path), 0750))
            return Errorf("pi emitter: create directory for {}: {}", Quote(path), e);
          if (Error e = fsutil::WriteFileAtomic(path, data, 0600))
            return Errorf("pi emitter: write {}: {}", Quote(path), e);
          ++rep.FilesWritten;
        }
        written.push_back(path);
        newHashes[rel] = HashSkillData(data);
      }
    }
    // Runs for a held folder too, where the map holds the earlier hashes, or nothing if there were
    // none. The file is listed as written either way but counted only when its content changed.
    auto hashesFile = WriteExtensionLeafHashes(anchor, root, newHashes);
    if (!hashesFile.ok()) return hashesFile.error();
    written.push_back(hashesFile->path);
    if (hashesFile->changed) ++rep.FilesWritten;

    // Tells the native index which folders this install may claim paths in, for the check just
    // below and for the index write after the categories.
    NativeOwnershipRoots roots;
    roots.skillsRoot = skillsRoot;
    roots.rulesRoot = rulesRoot;
    roots.agentsRoot = agentsRoot;
    roots.promptsRoot = promptsRoot;
    roots.runnerRoot = runnerRoot;
    roots.mcpPath = mcpPath;
    roots.sidecarRoot = sidecarRoot;
    roots.scriptsRoot = pathx::Join({pathx::Clean(root), "scripts"});
    roots.projectBoundary = anchor;
    roots.kit = req.Kit->Name;
    roots.global = req.Global;
    roots.profileBoundary = anchor;
    // When merging, the recorded index is checked before the category writers run, so a bad one
    // stops the install before they touch anything. The check is skipped if none of the five file
    // lists has an entry.
    if (req.Merge &&
        (!skillFiles.empty() || !ruleFiles.empty() || !agentFiles.empty() ||
         !prompts.files.empty() || !sidecarFiles.empty()))
      if (Error e = ValidateRecordedNativeSkillIndex(root, roots)) return e;

    std::vector<CategoryResult> categories;
    // From here on the first failing writer ends the run. Skills, rules, agents, prompts and
    // sidecars are also called with empty file lists, while the runner and MCP steps have
    // conditions of their own.
    auto skills = EmitProjectSkills(ctx, root, anchor, skillsRoot, req, skillFiles, outcomes);
    if (!skills.ok()) return skills.error();
    categories.push_back(std::move(skills).value());
    auto rules = EmitProjectRules(ctx, root, anchor, rulesRoot, req, ruleFiles, outcomes);
    if (!rules.ok()) return rules.error();
    categories.push_back(std::move(rules).value());
    auto agents = EmitProjectAgents(ctx, root, anchor, agentsRoot, req, agentFiles, outcomes);
    if (!agents.ok()) return agents.error();
    categories.push_back(std::move(agents->files));
    rep.AgentModelRecords = std::move(agents->records);
    auto promptResult =
        EmitPrompts(ctx, root, anchor, promptsRoot, req, prompts.files, outcomes);
    if (!promptResult.ok()) return promptResult.error();
    categories.push_back(std::move(promptResult).value());
    if (!runnerRoot.empty()) {
      auto runner = EmitAgentRunner(ctx, root, anchor, runnerRoot, req, outcomes);
      if (!runner.ok()) return runner.error();
      categories.push_back(std::move(runner).value());
    }
    bool mcpReported = false;
    // Both the path and the data are required. The flag is set only if the writer returns a native
    // or preserved path, so the notice and the capability exclusion below do not appear for a kit
    // without an MCP export.
    if (!mcpPath.empty() && !mcpData.empty()) {
      auto mcp = EmitMCPSidecar(ctx, root, anchor, mcpPath, req, mcpData, outcomes);
      if (!mcp.ok()) return mcp.error();
      mcpReported = !mcp->nativePaths.empty() || !mcp->preservedPaths.empty();
      categories.push_back(std::move(mcp).value());
    }
    auto sidecars = EmitSidecars(ctx, root, anchor, sidecarRoot, req, sidecarFiles, outcomes);
    if (!sidecars.ok()) return sidecars.error();
    categories.push_back(std::move(sidecars->files));

    std::vector<std::string> native;
    std::map<std::string, std::string> hashes;
    // Merges the categories into one report. Hashes are keyed by path, so if two categories
    // reported the same path, the later one's hash would stand.
    for (const CategoryResult& c : categories) {
      rep.FilesWritten += c.filesWritten;
      AppendAll(written, c.writtenPaths);
      AppendAll(native, c.nativePaths);
      AppendAll(preserved, c.preservedPaths);
      for (const auto& [p, h] : c.hashes) hashes[p] = h;
    }
    // Yielded paths and preserved hashes need recording even when no native path was reported, so
    // either of the three is reason enough to write the index.
    if (!native.empty() || !outcomes.yieldedPaths.empty() || !outcomes.preservedHashes.empty()) {
      auto index = WriteNativeSkillIndex(root, native, hashes, outcomes.yieldedPaths,
                                         outcomes.preservedHashes, roots, req.Merge);
      if (!index.ok()) return index.error();
      AppendAll(written, *index);
      rep.FilesWritten += static_cast<int>(index->size());
    }
    // Checks the hooks.json now on disk, not the text in memory. A held folder is left out because
    // its file may come from an earlier install.
    if (!held)
      if (Error e = ValidateHooksConfig(pathx::Join({root, "hooks.json"}), root))
        return Errorf("pi emitter: post-emission validation failed: {}", e);

    // Notices report expected results, such as renamed skills or hooks that Pi cannot express;
    // warnings follow further down. Each is added only if it has something to say.
    if (!skillFiles.empty())
      if (std::string n = SkillRenameNotice(req); !n.empty()) rep.Notices.push_back(std::move(n));
    if (std::string n = PromptNamesNotice(prompts.files); !n.empty())
      rep.Notices.push_back(std::move(n));
    if (!prompts.skipped.empty())
      rep.Notices.push_back(fmt::format(
          "pi emitter: {} command(s) have no Pi prompt template and stay only in the hook "
          "extension's sidecars - {}",
          prompts.skipped.size(), strutil::Join(prompts.skipped, "; ")));
    AppendAll(rep.Notices, sidecars->notices);
    AppendAll(rep.Notices, outcomes.yieldNotices);
    if (!report.DeferredSummaries.empty())
      rep.Notices.push_back(fmt::format("pi hooks: {} group(s) not projected - {}",
                                        report.DeferredSummaries.size(),
                                        strutil::Join(report.DeferredSummaries, "; ")));
    if (!report.UnsupportedHandlers.empty())
      rep.Notices.push_back(fmt::format("pi hooks: {} handler(s) not supported - {}",
                                        report.UnsupportedHandlers.size(),
                                        strutil::Join(report.UnsupportedHandlers, "; ")));
    {
      std::vector<std::string> omitted;
      for (const PlannedAgentFile& f : agentFiles)
        if (!f.omittedModel.empty()) omitted.push_back(f.name + " (" + f.omittedModel + ")");
      if (!omitted.empty())
        rep.Notices.push_back(fmt::format(
            "pi emitter: {} agent(s) declared a model Pi cannot express, so it was omitted and "
            "each inherits the parent session model - {}; pin one with `zv agents model set "
            "<agent> --runtime pi --model <provider/model>` or agent_models.pi in Zolvane config",
            omitted.size(), strutil::Join(omitted, ", ")));
    }
    if (mcpReported)
      rep.Notices.push_back(
          "pi emitter: MCP export preserved as inactive sidecar; Pi settings remain user-owned "
          "and unchanged");

    if (report.DroppedHandlers > 0) {
      // The matcher-bound drops are part of DroppedHandlers, so they are subtracted to keep a
      // handler from being counted in both warnings. With 5 dropped and 2 of them matcher-bound,
      // the first warning says 3 and the second 2.
      const int m = static_cast<int>(report.MatcherBoundDrops.size());
      if (report.DroppedHandlers - m > 0)
        rep.Warnings.push_back(
            fmt::format("pi emitter: dropped {} hook handler(s) outside the reviewed allowlist",
                        report.DroppedHandlers - m));
      if (m > 0)
        rep.Warnings.push_back(fmt::format(
            "pi emitter: dropped {} hook handler(s) declared beyond their reviewed tools - {}", m,
            strutil::Join(report.MatcherBoundDrops, "; ")));
    }
    AppendAll(rep.Warnings, ByteOrderMarkWarnings(skillsRoot, skillFiles));
    AppendAll(rep.Warnings, agents->warnings);
    AppendAll(rep.Warnings, heldWarnings);
    if (!agentFiles.empty()) AppendAll(rep.Warnings, UnusableValueWarnings(req));
    if (!bridgeWarn.empty()) rep.Warnings.push_back(bridgeWarn);
    AppendAll(rep.Warnings, outcomes.preserveWarnings);
    if (std::string w = framework::UnprojectedMCPServersWarning(kTarget, req); !w.empty())
      rep.Warnings.push_back(w);

    rep.WrittenPaths = framework::CleanReportPaths(written);
    rep.NativePaths = framework::CleanReportPaths(native);
    rep.PreservedPaths = framework::CleanReportPaths(preserved);
    // The MCP export counts as one exclusion, however many servers it holds.
    if (mcpReported) {
      rep.CapabilityExclusions = 1;
      rep.CapabilityExclusionSummaries = {
          "Pi MCP configuration was not activated because Pi has no MCP in core and user "
          "settings are not mutated"};
    }
    const int deferred = static_cast<int>(report.DeferredSummaries.size());
    rep.HookGroupsDeferred = deferred;
    // Deferred groups count as dropped too. With 2 deferred and 3 dropped groups,
    // HookGroupsDeferred is 2 and HookGroupsDropped is 5, and the summaries list the deferred ones
    // first.
    rep.HookGroupsDropped = deferred + static_cast<int>(report.DroppedGroupSummaries.size());
    AppendAll(rep.DroppedHookSummaries, report.DeferredSummaries);
    AppendAll(rep.DroppedHookSummaries, report.DroppedGroupSummaries);
    rep.HookMatchersNarrowed = report.NarrowedGroups;
    return rep;
  }
};

}  // namespace

namespace {

// Where a global install writes: the categories of the active profile,
// every one of them allowed into that profile and no other.
Error LocateGlobal(const framework::EmitRequest& req, PreparedPiEmission& p) {
  // The anchor and root are stored early because the later lookups build on them. The category
  // paths stay in locals until the whole set has passed the profile check.
  auto profile = ActiveProfile();
  if (!profile.ok()) return profile.error();
  p.anchor = *profile;
  auto root = GlobalExtensionRoot(p.anchor, req.Kit->Name, req.LifecycleDir);
  if (!root.ok()) return root.error();
  p.root = *root;
  auto skills = GlobalSkillsRoot(p.anchor);
  if (!skills.ok()) return skills.error();
  auto rules = GlobalRulesRoot(p.anchor);
  if (!rules.ok()) return rules.error();
  auto agents = GlobalAgentsRoot(p.anchor);
  if (!agents.ok()) return agents.error();
  auto prompts = GlobalPromptsRoot(p.anchor);
  if (!prompts.ok()) return prompts.error();
  auto runner = GlobalAgentRunnerRoot(p.anchor);
  if (!runner.ok()) return runner.error();
  auto mcp = GlobalMCPPath(p.anchor);
  if (!mcp.ok()) return mcp.error();
  auto sidecars = GlobalSidecarRoot(p.root, p.anchor);
  if (!sidecars.ok()) return sidecars.error();
  // The second argument names the one profile these paths may lie in, here the anchor itself.
  for (const std::string& path :
       {p.anchor, p.root, *skills, *rules, *agents, *prompts, *runner, *mcp, *sidecars})
    if (Error e = RejectForeignCodingAgentPath(path, p.anchor)) return Errorf("pi emitter: {}", e);
  p.skillsRoot = *skills;
  p.rulesRoot = *rules;
  p.agentsRoot = *agents;
  p.promptsRoot = *prompts;
  p.runnerRoot = *runner;
  p.mcpPath = *mcp;
  p.sidecarRoot = *sidecars;
  return {};
}

// Where a project install writes: the project's .pi folder, never reaching
// into a profile.
Error LocateProject(const framework::EmitRequest& req, PreparedPiEmission& p) {
  // Resolves the extension root and the anchor separately, since they may come from different
  // request fields, then derives the category folders from the pair.
  auto root = ExtensionRoot(req);
  if (!root.ok()) return root.error();
  auto anchor = ExtensionAnchor(req);
  if (!anchor.ok()) return anchor.error();
  p.root = *root;
  p.anchor = *anchor;
  auto skillsRoot = ProjectSkillsRoot(p.root, p.anchor);
  if (!skillsRoot.ok()) return skillsRoot.error();
  auto rulesRoot = ProjectRulesRoot(p.root, p.anchor);
  if (!rulesRoot.ok()) return rulesRoot.error();
  auto agentsRoot = ProjectAgentsRoot(p.root, p.anchor);
  if (!agentsRoot.ok()) return agentsRoot.error();
  p.skillsRoot = *skillsRoot;
  p.rulesRoot = *rulesRoot;
  p.agentsRoot = *agentsRoot;
  auto promptsRoot = ProjectPromptsRoot(p.root, p.anchor);
  if (!promptsRoot.ok()) return promptsRoot.error();
  p.promptsRoot = *promptsRoot;
  // The empty second argument means no profile is allowed, so a project install cannot write into
  // one even if the project directory lies inside it.
  for (const std::string& path :
       {p.anchor, p.root, *skillsRoot, *rulesRoot, *agentsRoot, *promptsRoot})
    if (Error e = RejectForeignCodingAgentPath(path, "")) return Errorf("pi emitter: {}", e);
  // The runner, MCP and sidecar paths are each checked as soon as they are resolved and stored
  // only after passing.
  auto runnerRoot = ProjectAgentRunnerRoot(p.root, p.anchor);
  if (!runnerRoot.ok()) return runnerRoot.error();
  if (Error e = RejectForeignCodingAgentPath(*runnerRoot, "")) return Errorf("pi emitter: {}", e);
  p.runnerRoot = *runnerRoot;
  auto mcpPath = ProjectMCPPath(p.root, p.anchor);
  if (!mcpPath.ok()) return mcpPath.error();
  if (Error e = RejectForeignCodingAgentPath(*mcpPath, "")) return Errorf("pi emitter: {}", e);
  p.mcpPath = *mcpPath;
  auto sidecarRoot = ProjectSidecarRoot(p.root, p.anchor);
  if (!sidecarRoot.ok()) return sidecarRoot.error();
  if (Error e = RejectForeignCodingAgentPath(*sidecarRoot, "")) return Errorf("pi emitter: {}", e);
  p.sidecarRoot = *sidecarRoot;
  return {};
}

}  // namespace

// The view points at a compile-time constant, so it stays valid for the whole run of the program.
std::string_view SecuritySentinelModule() { return kSentinel; }

// Returns the canonical coding-agent directory as the single anchor; if it cannot be resolved, the
// caller gets the error and not an empty list.
Result<std::vector<std::string>> Emitter::GlobalMutationAnchors() const {
  auto anchor = ResolveCanonicalCodingAgentDir();
  if (!anchor.ok()) return anchor.error();
  return std::vector<std::string>{*anchor};
}

// Starts from the same canonical directory as GlobalMutationAnchors, so the paths and the anchor
// agree on their base.
Result<std::vector<std::string>> Emitter::GlobalMutationPaths() const {
  auto anchor = ResolveCanonicalCodingAgentDir();
  if (!anchor.ok()) return anchor.error();
  return OwnedGlobalMutationPaths(*anchor);
}

std::string Emitter::Target() const { return std::string(kTarget); }

// Goes from cheap checks to costly work: request, entries, hooks, output folders, then file
// contents. The order matters in places, as the skill texts need the resolved folders and the file
// steps need the request with the final hook plan in it.
Result<std::unique_ptr<framework::PreparedEmission>> Emitter::Prepare(
    const ctx::Context& ctx, const framework::EmitRequest& in) {
  // All changes below go to this copy; the caller's request is left as it was.
  framework::EmitRequest req = in;
  if (!req.Kit) return Error::New("pi emitter: kit is required");
  if (Error e = kitsource::KitID(req.Kit->Name).Validate())
    return Errorf("pi emitter: invalid kit name {}: {}", Quote(req.Kit->Name), e);
  if (!req.Source) return Error::New("pi emitter: source is required");
  if (Error e = RefuseForeignDestination(req)) return e;

  // A kit with a bad entry fails here, before hooks are loaded or contents rendered.
  if (Error e = ValidateSkillEntries(req)) return e;
  if (Error e = ValidateRuleEntries(req)) return e;
  if (Error e = ValidateOutputStyleEntries(req)) return e;
  // Only the error is of interest here; the entry itself is discarded, and PrepareStatuslineFile
  // renders the statusline later.
  if (auto s = StatuslineEntry(req); !s.ok()) return s.error();
  if (Error e = ValidateAgentEntries(req)) return e;
  if (Error e = ValidateSidecarEntries(req)) return e;

  // A caller may already have supplied the effective hooks, and then they are used as they are.
  // Otherwise they are loaded here, and the owner list is cleared first so that earlier owners do
  // not mix with the loaded ones.
  if (!req.HooksPrepared) {
    auto eff = hookrefs::LoadEffectiveForKit(ctx, *req.Source, *req.Kit);
    if (!eff.ok()) return Errorf("pi emitter: prepare hooks: {}", eff.error());
    req.HookManifest = eff->Document;
    req.HookOwners.clear();
    for (const std::string& o : eff->Owners) req.HookOwners.emplace_back(o);
    req.HooksPrepared = true;
  }
  // Covers both ways of getting hooks: without a named owner, the kit owns its own hooks, so the
  // plan has an owner to work with.
  if (req.HookOwners.empty()) req.HookOwners.emplace_back(req.Kit->Name);
  if (Error e = framework::ValidateReservedRuntimeMarkerSource(ctx, kTarget, req))
    return Errorf("pi emitter: validate runtime marker source: {}", e);
  auto marker = framework::RuntimeMarkerData(kTarget);
  if (!marker.ok()) return Errorf("pi emitter: prepare runtime marker: {}", marker.error());
  auto adapted = AdaptManifest(req.HookManifest);
  if (!adapted.ok()) return adapted.error();

  auto ref = hookrefs::KitRefFromKit(*req.Kit);
  if (!ref.ok()) return Errorf("pi emitter: prepare hooks: {}", ref.error());
  std::vector<std::string> owners;
  for (const kitsource::KitID& o : req.HookOwners) owners.push_back(o.str());
  auto view = hookrefs::AdaptKitSource(*req.Source);
  // Built from the same manifest AdaptManifest read above. That manifest is replaced by the plan's
  // document only further down, so both start from the same hooks.
  auto plan = hookrefs::BuildPlan(ctx, *view, owners, req.HookManifest, RetainsHookHandler,
                                  ref->HooksExport);
  if (!plan.ok()) return Errorf("pi emitter: prepare hooks: {}", plan.error());

  auto p = std::make_unique<PreparedPiEmission>();
  p->config = EncodeAdaptedManifest(adapted->Manifest);
  p->marker = *marker;
  p->report = adapted->Report;
  // Judged on the adapted manifest, because coverage that did not survive the adaptation would not
  // protect a Pi session.
  p->bridgeGaps = MissingSecurityCoverage(adapted->Manifest);

  if (Error e = req.Global ? LocateGlobal(req, *p) : LocateProject(req, *p)) return e;

  // The local plan is moved from here and must not be used afterwards, which is why the next lines
  // read through p->plan. The emission and its request share this one const plan.
  p->plan = std::make_shared<const hookrefs::Plan>(std::move(plan).value());
  req.HookManifest = p->plan->Document;
  req.HookPlan = p->plan;
  // The snapshot is taken after the hook fields are final and before contents are rendered, so the
  // steps below and the later Apply work from the same request.
  req = framework::SnapshotEmitRequest(req);

  // A project's skills name their helpers relative to their folders, so the
  // project may move; the profile's by their absolute paths.
  auto skills = PrepareProjectSkillFiles(
      ctx, req,
      framework::SkillTextPlaceFor(kTarget, req.Global ? std::string() : p->anchor, p->anchor,
                                   p->skillsRoot));
  if (!skills.ok()) return skills.error();
  p->skillFiles = std::move(skills).value();
  auto rules = PrepareProjectRuleFiles(ctx, req);
  if (!rules.ok()) return rules.error();
  p->ruleFiles = std::move(rules).value();
  auto agents = PrepareProjectAgentFiles(ctx, req);
  if (!agents.ok()) return agents.error();
  p->agentFiles = std::move(agents).value();
  auto prompts = PreparePromptFiles(ctx, req);
  if (!prompts.ok()) return prompts.error();
  p->prompts = std::move(prompts).value();
  auto styles = PrepareOutputStyleFiles(ctx, req);
  if (!styles.ok()) return styles.error();
  p->styleFiles = std::move(styles).value();
  auto statusline = PrepareStatuslineFile(ctx, req);
  if (!statusline.ok()) return statusline.error();
  p->statusline = std::move(statusline).value();
  auto mcp = PrepareMCPSidecar(req);
  if (!mcp.ok()) return mcp.error();
  p->mcpData = std::move(mcp).value();
  auto sidecars = PrepareSidecarFiles(ctx, req);
  if (!sidecars.ok()) return sidecars.error();
  p->sidecarFiles = std::move(sidecars).value();

  // Counts only what loads through the bridge. Skills, agents, prompts and sidecars are left out
  // because they do not depend on it, so a kit with just those gets no bridge warning.
  const bool active = !adapted->Manifest.Hooks.empty() || !p->ruleFiles.empty() ||
                      !p->styleFiles.empty() || p->statusline.has_value();
  p->bridgeWarn = InactiveBridgeWarning(active, p->bridgeGaps);
  // Moved last, since each preparation step above still reads the request.
  p->request = std::move(req);
  return std::unique_ptr<framework::PreparedEmission>(std::move(p));
}

}  // namespace zv::pi
