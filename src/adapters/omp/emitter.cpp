/*
 * Carries out one kit emission. Prepare checks the request and keeps a snapshot; Apply runs
 * EmitPrepared on a copy that has the caller's Force and Merge. EmitPrepared resolves the roots
 * and sends each export by its kind to native files, to sidecars or to a warning, while one
 * WritePolicy collects the claims, written paths and notices. After the exports it removes stale
 * files, writes the two index files from the policy's claims and saves the ownership record, in
 * that order. The path queries tell ahead of time where an emission may write.
 */
#include "adapters/omp/emitter.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "adapters/framework/abspath.h"
#include "adapters/omp/agentsmd.h"
#include "adapters/omp/entries.h"
#include "adapters/omp/guards.h"
#include "adapters/omp/policy.h"
#include "adapters/omp/roots.h"
#include "base/errors/error.h"
#include "base/json/json.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "core/kitloader/kitloader.h"
#include "core/kitsource/kitsource.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"

namespace zv::omp {
namespace {

using strutil::Quote;

json::EncodeOptions Indented() {
  json::EncodeOptions opts;
  opts.indent = "  ";
  opts.trailing_newline = true;
  return opts;
}

// Folds the spellings of an export name into the one kind EmitPrepared branches on:
// "output-styles" and "output_styles" both give "output_styles". Other names come back as they
// are, and an unknown one ends in EmitPrepared's warning.
std::string KindOf(const std::string& name) {
  if (name == "mcp" || name == "mcp_servers") return "mcp";
  if (name == "output-styles" || name == "output_styles") return "output_styles";
  return name;
}

// The kit's rules as one AGENTS.md section in the anchor directory.
Error WriteAgentsSection(const ctx::Context& ctx, const Roots& roots,
                         const framework::EmitRequest& req, const std::vector<ExportEntry>& rules,
                         WritePolicy& policy) {
  // Each rule file adds its text and a blank line, in the order of the sorted entries. One rule
  // that cannot be read ends the step before AGENTS.md is touched.
  std::string body;
  for (const ExportEntry& entry : rules) {
    auto files = PlanEntryFiles(ctx, req, entry);
    if (!files.ok()) return files.error();
    for (const PlannedFile& f : *files) body += f.data + "\n\n";
  }
  if (body.empty()) return {};
  const std::string path = pathx::Join({roots.anchor, "AGENTS.md"});
  // Settle comes before the read, so that an earlier write of this file is on disk; without it the
  // merge could start from old text.
  if (Error e = policy.Settle(ctx, path)) return e;
  std::string current;
  if (auto read = fsutil::ReadFile(path); read.ok())
    current = std::move(read).value();
  // A true answer ends the step as a success with nothing written, so the section now in the file
  // stays.
  if (policy.KeepEditedAgentsSection(path, current)) return {};
  const std::string section = BuildOMPAgentsMDSection(req.Kit->Name, body);
  // Both root arguments are the anchor, since AGENTS.md does not lie in the native folder. The
  // kind "agents_md" is what WriteNativeIndexes goes by to leave the file out.
  return policy.WriteOwned(ctx, roots.anchor, roots.anchor, "AGENTS.md", "agents_md", "native",
                           MergeOMPAgentsMD(current, req.Kit->Name, section), 0600);
}

// Keeps the export's value as indented JSON whatever its shape, so a list is not required here. A
// value ToJSON cannot convert fails the emission and is not dropped silently.
Error WriteRawSidecar(const ctx::Context& ctx, WritePolicy& policy, const std::string& kind,
                      const kitloader::Value& value) {
  json::Value doc;
  if (!kitloader::ToJSON(value, &doc))
    return Errorf("omp emitter: export {} holds a number JSON cannot write", Quote(kind));
  return policy.WriteSidecar(ctx, "sidecars/" + kind + "/export.json", kind, 0600,
                             json::Encode(doc, Indented()));
}

// Reads the claims the policy holds at this moment, so it has to run after the last native write
// and after RemoveStale. The two paths are returned for the report.
Result<std::vector<std::string>> WriteNativeIndexes(const ctx::Context& ctx,
                                                    WritePolicy& policy) {
  std::vector<std::string> paths;
  std::map<std::string, std::string> hashes;
  for (const OwnershipClaim& c : policy.Next().Claims) {
    // Pending claims and sidecars stay out, and so does AGENTS.md, although WriteAgentsSection
    // claims it with the class "native".
    if (c.Class != "native" || c.Pending || c.Kind == "agents_md") continue;
    std::string p = pathx::Clean(c.Path);
    // Paths are compared in clean form, so "a/./b" and "a/b" count once. The first claim's hash
    // wins, and both index files hold the same set of paths.
    if (hashes.emplace(p, c.SHA256).second) paths.push_back(p);
  }
  std::sort(paths.begin(), paths.end());
  json::Array list;
  for (const std::string& p : paths) list.push_back(json::Value(p));
  json::Object obj;
  for (const auto& [p, h] : hashes) obj.Append(p, json::Value(h));
  const std::string dir = pathx::Join({policy.Lifecycle(), ".zolvane"});
  const std::string pathsFile = pathx::Join({dir, kNativePathsFile});
  const std::string hashesFile = pathx::Join({dir, kNativeHashesFile});
  if (Error e = WriteLifecycleFile(ctx, policy.Lifecycle(), pathsFile,
                                   json::Encode(json::Value(std::move(list)), Indented()), 0600))
    return e;
  if (Error e = WriteLifecycleFile(ctx, policy.Lifecycle(), hashesFile,
                                   json::Encode(json::Value(std::move(obj)), Indented()), 0600))
    return e;
  return std::vector<std::string>{pathsFile, hashesFile};
}

Result<framework::EmitReport> EmitPrepared(const ctx::Context& ctx,
                                           const framework::EmitRequest& req) {
  auto roots = ResolveRoots(req);
  if (!roots.ok()) return roots.error();
  std::vector<std::string> shareWarnings;
  // The folder shared with Pi is the global profile folder, so project emissions skip this check.
  // It runs before any write, and its warnings wait until there is a report to hold them.
  if (IsGlobalEmission(req)) {
    auto shared = CheckPiProfileShare(roots->native, req.Force);
    if (!shared.ok()) return shared.error();
    shareWarnings = std::move(shared).value();
  }
  // Without Merge or Force the lifecycle root has to be free, and an occupied one stops the run
  // before the policy is created.
  if (!req.Merge && !req.Force) {
    auto occupied = fsutil::DirIsOccupied(roots->lifecycle);
    if (!occupied.ok()) return occupied.error();
    if (*occupied)
      return framework::DestinationOccupied(fmt::format(
          "omp emitter: lifecycle root {} exists; use merge or force", Quote(roots->lifecycle)));
  }
  auto created = WritePolicy::New(roots->lifecycle, roots->anchor, roots->native, req);
  if (!created.ok()) return created.error();
  WritePolicy& policy = **created;

  framework::EmitReport report;
  report.Warnings = std::move(shareWarnings);
  for (const auto& [name, value] : req.Kit->Exports) {
    EntryList list = EntryListOf(value);
    const std::string kind = KindOf(name);
    // Called by the branches that need a list, not once for all: mcp accepts other shapes, and an
    // unknown name gives a warning whatever its value is.
    auto needList = [&]() -> Error {
      if (!list.isList) return Errorf("omp emitter: export {} must be a list", Quote(name));
      return {};
    };
    if (kind == "mcp") {
      // The raw value goes to sidecars/mcp and the files its entries name to sidecars/mcp_files,
      // so a listed file called export.json cannot overwrite the raw copy.
      if (Error e = WriteRawSidecar(ctx, policy, kind, value)) return e;
      if (list.isList && !value.as_list().empty()) {
        if (Error e = EmitSidecar(ctx, policy, "mcp_files", list.entries, req)) return e;
      }
      report.Notices.push_back(
          "omp: MCP export preserved as inactive sidecar; config.yml remains user-owned and "
          "unchanged");
      report.CapabilityExclusions += 1;
      report.CapabilityExclusionSummaries.push_back(
          "OMP MCP configuration was not activated because safe multi-owner config.yml ownership "
          "is unavailable");
    } else if (kind == "hooks") {
      if (Error e = needList()) return e;
      if (Error e = EmitSidecar(ctx, policy, kind, list.entries, req)) return e;
      report.Notices.push_back(
          "omp: hook assets sidecar-preserved; extensions remain user-owned and explicitly "
          "configured");
    } else if (kind == "rules" || kind == "agents" || kind == "skills") {
      if (Error e = needList()) return e;
      if (Error e = EmitNativeEntries(ctx, *roots, kind, req, list.entries, policy)) return e;
      // In a project the rules are emitted twice, as files in the native root and as the AGENTS.md
      // section; a global emission writes the files alone.
      if (kind == "rules" && !IsGlobalEmission(req)) {
        if (Error e = WriteAgentsSection(ctx, *roots, req, list.entries, policy)) return e;
      }
    } else if (kind == "commands" || kind == "schemas" || kind == "scripts" ||
               kind == "statusline" || kind == "output_styles") {
      if (Error e = needList()) return e;
      if (Error e = EmitSidecar(ctx, policy, kind, list.entries, req)) return e;
      report.Notices.push_back(fmt::format(
          "omp: {} export sidecar-preserved; no active native OMP projection", kind));
    } else {
      report.Warnings.push_back(fmt::format("omp: unknown export surface {} skipped", Quote(name)));
    }
  }
  // The order matters: stale files go once the wanted paths have been claimed, the indexes then
  // describe what is left, and the ownership record comes last. A failure on the way returns
  // before SaveOwnership, so an unfinished run does not get that far.
  if (Error e = policy.RemoveStale(ctx, roots->anchor)) return e;
  auto indexes = WriteNativeIndexes(ctx, policy);
  if (!indexes.ok()) return Errorf("omp: write native ownership index: {}", indexes.error());
  if (Error e = SaveOwnership(ctx, roots->lifecycle, policy.Next())) return e;

  // The three extra files are the two indexes and the ownership record, which are written without
  // the policy: 5 policy writes are reported as 8. The same three paths are appended to the
  // written list below.
  report.FilesWritten = policy.WriteCount() + 3;
  for (const std::string& w : policy.Warnings()) report.Warnings.push_back(w);
  for (const std::string& n : policy.Notices()) report.Notices.push_back(n);
  std::vector<std::string> written = policy.Written();
  written.push_back(pathx::Join({roots->lifecycle, kOwnershipFile}));
  for (const std::string& p : *indexes) written.push_back(p);
  report.WrittenPaths = framework::CleanReportPaths(written);
  report.NativePaths = framework::CleanReportPaths(policy.Native());
  report.PreservedPaths = framework::CleanReportPaths(policy.Preserved());
  report.AgentModelRecords = policy.AgentRecords();
  return report;
}

}  // namespace

std::string Emitter::Target() const { return std::string(kTarget); }

// Checks what later steps take for granted: EmitPrepared and SkillProjections dereference Kit
// without a test, and the reads build a KitID from its name.
Result<std::unique_ptr<framework::PreparedEmission>> Emitter::Prepare(
    const ctx::Context& ctx, const framework::EmitRequest& req) {
  (void)ctx;
  if (!req.Kit || !req.Source) return Error::New("omp emitter: kit and source are required");
  if (Error e = kitsource::KitID(req.Kit->Name).Validate())
    return Errorf("omp emitter: invalid kit name {}: {}", Quote(req.Kit->Name), e);
  return std::unique_ptr<framework::PreparedEmission>(
      new PreparedOMPEmission(framework::SnapshotEmitRequest(req)));
}

Result<std::vector<std::string>> Emitter::GlobalMutationPaths() const {
  auto root = ResolveGlobalRoot();
  if (!root.ok()) return root.error();
  std::vector<std::string> out;
  for (const char* leaf : {"skills", "rules", "agents", "AGENTS.md"})
    out.push_back(pathx::Join({*root, leaf}));
  return out;
}

Result<std::vector<std::string>> Emitter::GlobalMutationAnchors() const {
  auto root = ResolveGlobalRoot();
  if (!root.ok()) return root.error();
  return std::vector<std::string>{*root, pathx::Dir(*root)};
}

Result<std::vector<std::string>> Emitter::ProjectMutationPaths(
    const std::string& project_dir) const {
  if (strutil::TrimSpace(project_dir).empty()) return std::vector<std::string>{};
  auto abs = framework::AbsPath(project_dir);
  if (!abs.ok()) return Errorf("omp: resolve project mutation paths: {}", abs.error());
  std::string p = pathx::Clean(*abs);
  return std::vector<std::string>{pathx::Join({p, ".omp"}), pathx::Join({p, "AGENTS.md"})};
}

Result<std::vector<std::string>> Emitter::ProjectMutationAnchors(
    const std::string& project_dir) const {
  // A blank project has no anchor, in step with ProjectMutationPaths, which lists no paths for it.
  if (strutil::TrimSpace(project_dir).empty()) return std::vector<std::string>{};
  auto abs = framework::AbsPath(project_dir);
  if (!abs.ok()) return Errorf("omp: resolve project mutation anchor: {}", abs.error());
  return std::vector<std::string>{pathx::Clean(*abs)};
}

Result<framework::EmitReport> PreparedOMPEmission::Apply(const ctx::Context& ctx,
                                                         const framework::ApplyOptions& opts) {
  // A fresh snapshot keeps this call's Force and Merge out of req_, so a second Apply starts from
  // the request as it was prepared.
  framework::EmitRequest req = framework::SnapshotEmitRequest(req_);
  req.Force = opts.Force;
  req.Merge = opts.Merge;
  return EmitPrepared(ctx, req);
}

Result<std::vector<std::string>> PreparedOMPEmission::OutputRoots() const {
  auto roots = ResolveRoots(req_);
  if (!roots.ok()) return roots.error();
  std::vector<std::string> paths{roots->native, roots->lifecycle};
  // For a project whose kit has rules this adds AGENTS.md, so the result can hold a file beside
  // the two roots.
  for (std::string& p : SharedOutputFiles()) paths.push_back(std::move(p));
  return framework::CleanReportPaths(paths);
}

// Follows the conditions under which EmitPrepared writes the section: a project, and a rules
// export with entries. It cannot report an error, so roots that do not resolve also give an empty
// list; OutputRoots resolves them itself first and does report the failure.
std::vector<std::string> PreparedOMPEmission::SharedOutputFiles() const {
  if (IsGlobalEmission(req_) || !req_.Kit) return {};
  auto it = req_.Kit->Exports.find("rules");
  if (it == req_.Kit->Exports.end() || EntryListOf(it->second).entries.empty()) return {};
  auto roots = ResolveRoots(req_);
  if (!roots.ok()) return {};
  return framework::CleanReportPaths({pathx::Join({roots->anchor, "AGENTS.md"})});
}

// Plans with the same PlanNativeSkills as EmitNativeEntries, so front matter and disabled skills
// agree with a real run. A missing, empty or non-list export gives no projections, whereas
// EmitPrepared rejects a non-list with an error.
Result<std::vector<framework::SkillProjection>> PreparedOMPEmission::SkillProjections(
    const ctx::Context& ctx) const {
  auto it = req_.Kit->Exports.find("skills");
  if (it == req_.Kit->Exports.end()) return std::vector<framework::SkillProjection>{};
  EntryList list = EntryListOf(it->second);
  if (!list.isList || list.entries.empty()) return std::vector<framework::SkillProjection>{};
  auto roots = ResolveRoots(req_);
  if (!roots.ok()) return roots.error();
  auto planned = PlanNativeSkills(ctx, req_, list.entries);
  if (!planned.ok()) return planned.error();
  // The plan holds the text before normalising, so that step is applied here.
  for (framework::PlannedSkillFile& f : *planned) f.Data = NormalizeContent(f.Data);
  return framework::BuildSkillProjections(pathx::Join({roots->native, "skills"}), roots->lifecycle,
                                          *planned);
}

}  // namespace zv::omp
