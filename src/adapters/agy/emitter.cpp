/*
 * Writes a kit's skills and agents into the global Antigravity folders and records which files the
 * kit owns. Prepare checks the request and keeps a snapshot of it in a Prepared; Apply then lays
 * the Force and Merge options over a copy and runs EmitPrepared. There the build destination
 * branches off to EmitPluginPackage, while a global install walks the kit's exports. One
 * NativeWritePolicy is shared by the agent writer, the skill writer and the stale-agent sweep, so
 * a failure in any of them is undone in one place. Skill projections and skill writes both start
 * from PlanSkills.
 */
#include "adapters/agy/emitter.h"

#include <fmt/format.h>

#include <map>
#include <utility>

#include "adapters/agy/agents.h"
#include "adapters/agy/policy.h"
#include "adapters/agy/roots.h"
#include "adapters/agy/shared.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "core/kitloader/kitloader.h"
#include "platform/fsutil/file.h"

namespace zv::agy {
namespace {

using strutil::Quote;

Error ValidateKit(const framework::EmitRequest& req) {
  // Must stay ahead of the name check, which dereferences Kit.
  if (!req.Kit) return Error::New("agy emitter: kit is required");
  if (Error e = kitsource::KitID(req.Kit->Name).Validate())
    return Errorf("agy emitter: invalid kit name {}: {}", Quote(req.Kit->Name), e);
  return {};
}

class Prepared : public framework::PreparedEmission, public framework::PreparedSkillProjections {
 public:
  explicit Prepared(framework::EmitRequest req) : req_(std::move(req)) {}
  Result<framework::EmitReport> Apply(const ctx::Context& ctx,
                                      const framework::ApplyOptions& opts) override {
    // Works on a copy, so req_ keeps its prepared values and the options of one Apply do not carry
    // over into another.
    framework::EmitRequest r = req_;
    r.Force = opts.Force;
    r.Merge = opts.Merge;
    return EmitPrepared(ctx, r);
  }
  Result<std::vector<framework::SkillProjection>> SkillProjections(
      const ctx::Context& ctx) const override {
    std::vector<framework::SkillProjection> out;
    // A request that is not global yields an empty list here, not an error.
    if (!req_.Global) return out;
    auto entries = ExportEntries(req_, "skills");
    // Leaves before the roots are resolved, so a kit without skills cannot fail on a root lookup
    // it does not need.
    if (entries.empty()) return out;
    auto roots = ResolveRoots();
    if (!roots.ok()) return roots.error();
    auto plan = PlanSkills(ctx, entries, req_);
    if (!plan.ok()) return plan.error();
    std::vector<framework::PlannedSkillFile> files;
    for (const SkillFile& f : *plan) files.push_back(f.file);
    const std::string life = LifecycleDir(req_);
    // The same planned files are projected once per root, configuration root first, which is the
    // order WriteSkillsDual writes in.
    for (const std::string& root : {roots->configSkills, roots->cliSkills})
      for (auto& p : framework::BuildSkillProjections(root, life, files))
        out.push_back(std::move(p));
    return out;
  }

 private:
  framework::EmitRequest req_;
};

struct Written {
  int count = 0;
  std::vector<std::string> owned;
};

// The plan is completed before the first write, so a planning error leaves no skill file behind.
// Each planned file is then offered to the policy once per root: a plan of 3 files makes 6 Write
// calls. An error midway returns at once and leaves the earlier writes to the caller's rollback.
Result<Written> WriteSkillsDual(const ctx::Context& ctx, const Roots& roots,
                                NativeWritePolicy& policy, const framework::EmitRequest& req,
                                const std::vector<portablelayout::EntryItem>& entries) {
  auto plan = PlanSkills(ctx, entries, req);
  if (!plan.ok()) return plan.error();
  Written w;
  // In each pair the first path is the root handed to the policy, the second the skills folder the
  // destinations are built under.
  const std::pair<std::string, std::string> passes[] = {{roots.configRoot, roots.configSkills},
                                                        {roots.cliRoot, roots.cliSkills}};
  for (const auto& [managed, skills] : passes) {
    for (const SkillFile& f : *plan) {
      // Joined in two steps so that the file's path is resolved against its own skill folder, not
      // against the whole skills root.
      auto dir = SafeJoin(skills, f.file.Alias);
      if (!dir.ok()) return Errorf("agy emitter: skill entry {}", dir.error());
      auto dest = SafeJoin(*dir, f.file.Path);
      if (!dest.ok()) return Errorf("agy emitter: skill file {}", dest.error());
      auto r = policy.Write(managed, *dest, f.label, f.file.Data);
      if (!r.ok()) return r.error();
      // The two flags are read independently, so count can differ from the number of owned paths.
      if (r->owned) w.owned.push_back(*dest);
      if (r->written) ++w.count;
    }
  }
  return w;
}

}  // namespace

std::string ModelRoutingNote() {
  return "# agy model routing (Zolvane)\n"
         "\n"
         "Zolvane ships no Antigravity model catalog. Model identifiers depend on your account "
         "and your agy version, so list the ones available to you with:\n"
         "\n"
         "    agy models\n"
         "\n"
         "`agy models` needs a signed-in agy session. Pass an exact listed identifier to "
         "`--model`, and optionally `--effort low|medium|high|xhigh|max`, when you start a "
         "session.\n"
         "\n"
         "Custom agent front matter accepts only `model: inherit | flash | pro`. Zolvane keeps "
         "those values and removes other model values, such as Claude tiers, so those agents "
         "inherit the session model. `zv agents model` does not manage agy agent models.\n"
         "\n"
         "Agent `tools:` allow-lists are translated to Antigravity tool names. An agent without "
         "`tools:` gets Antigravity's read-only default tool set.\n"
         "\n"
         "Launch a Zolvane agent with `agy --agent <name>`.\n";
}

Result<std::vector<std::string>> GlobalSkillsRoots() {
  auto r = ResolveRoots();
  if (!r.ok()) return r.error();
  return std::vector<std::string>{r->configSkills, r->cliSkills};
}

// Nothing is cached in the emitter: the roots are resolved afresh on each call, and a failed
// lookup is passed on as the error.
Result<std::vector<std::string>> Emitter::GlobalMutationPaths() const {
  auto r = ResolveRoots();
  if (!r.ok()) return r.error();
  return std::vector<std::string>{r->configSkills, r->agents, r->cliSkills};
}

Result<std::vector<std::string>> Emitter::GlobalMutationAnchors() const {
  auto r = ResolveRoots();
  if (!r.ok()) return r.error();
  return std::vector<std::string>{r->configRoot, r->cliRoot};
}

Result<std::unique_ptr<framework::PreparedEmission>> Emitter::Prepare(
    const ctx::Context&, const framework::EmitRequest& req) {
  if (Error e = ValidateKit(req)) return e;
  // Source is checked only here; EmitPrepared repeats the kit check but not this one.
  if (!req.Source) return Error::New("agy emitter: source is required");
  return std::unique_ptr<framework::PreparedEmission>(
      std::make_unique<Prepared>(framework::SnapshotEmitRequest(req)));
}

Result<framework::EmitReport> EmitPrepared(const ctx::Context& ctx,
                                           const framework::EmitRequest& req) {
  if (Error e = ValidateKit(req)) return e;
  // Branches off before the checks below, so a build needs neither Global nor, at this point, an
  // output folder, and no native write policy is created for it.
  if (req.Destination == runtimeinfo::Destination::kBuild) return EmitPluginPackage(ctx, req);
  if (!req.Global)
    return Error::New(
        "agy emitter: project emit is not supported (workspace .agents/skills discovery "
        "unconfirmed); re-run with --global, or build a plugin directory with --build-only --out "
        "DIR");
  // Either folder is enough, and one made only of blanks counts as missing.
  if (strutil::TrimSpace(req.OutDir).empty() && strutil::TrimSpace(req.LifecycleDir).empty())
    return Error::New("agy emitter: OutDir or LifecycleDir is required for lifecycle index");
  auto roots = ResolveRoots();
  if (!roots.ok()) return roots.error();
  const std::string life = LifecycleDir(req);
  // This step and the policy's creation come before run, so their errors return directly, with no
  // rollback.
  if (Error e = fsutil::MkdirAll(pathx::Join({life, ".zolvane"}), 0750))
    return Errorf("agy emitter: mkdir lifecycle: {}", e);
  auto created = NativeWritePolicy::New(ctx, life, req);
  if (!created.ok()) return created.error();
  NativeWritePolicy policy = std::move(created).value();

  framework::EmitReport rep;
  std::vector<std::string> written, native, warnings;
  // Gathers the steps that can fail after the policy exists, so an early return from any of them
  // reaches the single rollback below.
  auto run = [&]() -> Error {
    // Passed by reference to WriteAgents and afterwards to the sweep, so it has to outlive the
    // loop.
    std::map<std::string, std::string> blocked;
    for (const auto& [key, value] : req.Kit->Exports) {
      auto entries = portablelayout::EntryItems(value);
      // Comes before the key is examined, so an unsupported export without entries gives no
      // warning.
      if (entries.empty()) continue;
      if (key == "agents") {
        auto a = WriteAgents(ctx, roots->configRoot, roots->agents, policy, blocked, req, entries);
        if (!a.ok()) return a.error();
        rep.FilesWritten += a->written;
        written.insert(written.end(), a->owned.begin(), a->owned.end());
        native.insert(native.end(), a->owned.begin(), a->owned.end());
        warnings.insert(warnings.end(), a->warnings.begin(), a->warnings.end());
      } else if (key == "skills") {
        auto s = WriteSkillsDual(ctx, *roots, policy, req, entries);
        if (!s.ok()) return s.error();
        rep.FilesWritten += s->count;
        written.insert(written.end(), s->owned.begin(), s->owned.end());
        native.insert(native.end(), s->owned.begin(), s->owned.end());
      } else {
        warnings.push_back("agy: export key " + Quote(key) +
                           " skipped (global-only skills/agents; no MCP/hooks/project emit)");
      }
    }
    // Runs after the loop because blocked is final only then. It also runs when the kit exports no
    // agents, with blocked empty.
    auto swept = policy.PruneStaleAgents(roots->configRoot, roots->agents, blocked);
    if (!swept.ok()) return swept.error();
    warnings.insert(warnings.end(), swept->begin(), swept->end());
    const std::string note = pathx::Join({life, "AGY-MODEL-ROUTING.md"});
    if (Error e = WriteLifecycleFile(life, note, ModelRoutingNote()))
      return Errorf("agy model routing note: {}", e);
    ++rep.FilesWritten;
    written.push_back(note);
    // Comes after the last native write and the sweep, so the indexes are made from the policy's
    // final state. These paths and the note join written but not native, which holds only skill
    // and agent files.
    if (Error e = policy.WriteOwnershipIndexes(life)) return e;
    written.push_back(pathx::Join({life, kPathsFile}));
    written.push_back(pathx::Join({life, kHashesFile}));
    // Counts the two index files. With no agents and 3 skill files written under both roots, the
    // total is 6 + 1 for the note + 2 = 9.
    rep.FilesWritten += 2;
    return {};
  };
  if (Error e = run()) {
    // If the rollback fails too, both messages are joined and both errors wrapped, so neither
    // cause is lost; otherwise the first error is returned unchanged.
    if (Error rb = policy.Rollback())
      return Error::Wrapping(
          e.Message() + "\n" + fmt::format("agy emitter: rollback native writes: {}", rb.Message()),
          {e, rb});
    return e;
  }
  warnings.insert(warnings.end(), policy.Warnings().begin(), policy.Warnings().end());
  warnings.push_back(
      "agy: global-only emitter — dual-wrote skills under ~/.gemini/config/skills and "
      "~/.gemini/antigravity-cli/skills (or test env overrides); workspace .agents/skills not "
      "emitted");
  // Reached only once run has succeeded. Nothing below returns an error, so no path needs a
  // rollback after the commit.
  policy.Commit();
  rep.Warnings = std::move(warnings);
  rep.Notices = policy.Notices();
  rep.WrittenPaths = framework::CleanReportPaths(written);
  rep.NativePaths = framework::CleanReportPaths(native);
  rep.PreservedPaths = framework::CleanReportPaths(policy.Preserved());
  return rep;
}

void Register(framework::Registry& registry) {
  // Emitter declares no fields of its own and per-request state lives in Prepared, so one shared
  // instance can serve every request.
  framework::MustRegisterEmitter(registry, std::make_shared<Emitter>());
}

}  // namespace zv::agy
