// The emission driver of the write-policy family.
//
// One emission, in every member: resolve the three roots; refuse an
// occupied lifecycle root unless merge or force is set; create the write
// policy from the kit's ownership index and its siblings' claims; walk the
// kit's export keys in byte order and hand each to the member's projection;
// sweep stale files; write the native ownership indexes; save the ownership
// index; fill the report. A member gives its surface handling and its stale
// sweep as hooks; the rest is shared.
//
// The write-policy family (adapters/writefamily) is what the OpenCode, Grok
// Build and DSH packages build on, below all three: lifecycle files and
// mutation observers, export entries, the ownership index and claims, the one
// ownership decision of a write (StageOwned, after InspectDestination looked
// at the path; Grok Build and DSH, whose siblings' claims are read by path and
// hash, take the whole sequence as StageOverSiblingPaths), owned writes
// landing in groups, the stale removal, the emission driver and its three
// roots, and the home and project folders of a member that keeps one folder of
// its own (roots.h). A member says only what differs: which sibling claims it
// sees, its wording, OpenCode's shared AGENTS.md block and its own landing
// order, DSH's rules block.
#pragma once

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "adapters/framework/emit.h"
#include "adapters/writefamily/exports.h"
#include "adapters/writefamily/lifecycle.h"
#include "adapters/writefamily/ownership.h"
#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "core/kitloader/value.h"

namespace zv::writefamily {

// The three roots of an emission, absolute and clean.
struct Roots {
  std::string nativeRoot;  // the runtime's folder that receives native files
  std::string base;        // no native write passes a link below this folder
  std::string lifecycle;   // the adapter's records of this kit
};

// How a member's roots are found.
struct RootSpec {
  Member member;
  // The native folder's name in a project: ".opencode", ".grok", ".dsh".
  std::string nativeDirName;
  // The global form's native root (its parent is the base directory); empty
  // when the member's build has no global form: a global request that does
  // not skip activation is then refused.
  std::function<Result<std::string>()> globalRoot;
  // The single files outside the native root that an install of the
  // request merges the kit into and the user edits too (a project's
  // AGENTS.md); none when unset.
  std::function<std::vector<std::string>(const Roots&, const framework::EmitRequest&)> SharedFiles;
};

// A global request that does not skip activation uses the global form;
// every other uses the project form under OutDir. Refusals, after the
// member's emitter prefix:
//   "OutDir is required for project emit"
//   "unsafe native root: %w"
//   "lifecycle metadata must be separate from the native <dir> root"
//   "global install is not supported by this build" (no global form)
// The ownership index path is then checked as a lifecycle path.
Result<Roots> ResolveRoots(const RootSpec& spec, const framework::EmitRequest& req);

// Whether the request uses the global form.
bool GlobalForm(const framework::EmitRequest& req);

// Prepare's checks: "<id> emitter: kit and source are required",
// "<id> emitter: invalid kit name %q: %w".
Error CheckPrepareRequest(const Member& m, const framework::EmitRequest& req);

// "mcp_servers" is mcp, "output-styles" is output_styles; every other key
// stands for itself.
std::string FoldSurface(const std::string& key);

// The raw sidecar of an export value: the value as JSON with two-space
// indentation, members in byte order, "<", ">", "&" escaped, one line feed
// at the end. Its path below the lifecycle root is RawSidecarPath(surface).
Result<std::string> RawSidecarBytes(const kitloader::Value& value);
std::string RawSidecarPath(const std::string& surface);

// One file of a sidecar copy: its path below "sidecars/<surface>/" and its
// bytes, normalised as kit content.
struct KeyFile {
  std::string rel;
  std::string data;
};

// The key of an entry below its surface folder: the path without one
// trailing "/", without a leading "<surface>/", then without a leading
// "<surface with - for _>/"; the entry's name when that leaves "" or ".".
std::string SidecarKey(const Member& m, const std::string& surface, const ExportEntry& e);

// The key files of a surface's entries in entry order. A planning failure
// reads "%q: %w" (the entry's path); callers add their own words before it.
Result<std::vector<KeyFile>> PlanKeyFiles(const ctx::Context& ctx, const Member& m,
                                          const std::string& surface,
                                          const std::vector<ExportEntry>& entries,
                                          const framework::EmitRequest& req);

// The state an emission's hooks work on.
struct Emission {
  const ctx::Context* ctx = nullptr;
  framework::EmitRequest req;
  Roots roots;
  WritePolicy policy;
  // What the driver and the projections add, in the order it arose; the
  // policy's own lists follow when the report is filled.
  std::vector<std::string> warnings;
  std::vector<std::string> notices;
  // Files counted and paths written outside the policy (e.g. a
  // configuration file a projection writes itself).
  int extraFilesWritten = 0;
  std::vector<std::string> extraWrittenPaths;
  framework::EmitReport report;  // fields a projection sets directly
  // Projections the member's hooks have run (e.g. "mcp"), for hooks that
  // run once per emission.
  std::set<std::string> done;
};

struct EmissionHooks {
  // Handles one export key (in byte order of the keys) with its folded
  // surface and value.
  std::function<Error(Emission&, const std::string& key, const std::string& surface,
                      const kitloader::Value& value)>
      handleKey;
  // Runs after the last key (may be empty).
  std::function<Error(Emission&)> afterKeys;
  // The member's stale sweep over the policy's prior claims.
  std::function<Error(Emission&)> removeStale;
  // Extra check of DSH "rules_block" claims at policy creation (may be empty).
  ClaimPathCheck rulesBlockCheck;
};

// The whole emission. On failure the report is empty and nothing already
// written is undone. Crash tests can stop it at "<id>.emit.index-saved",
// right after the kit's ownership index is saved. Refusals besides the roots':
//   "<id> emitter: lifecycle root %q exists; use merge or force"
Result<framework::EmitReport> RunEmission(const ctx::Context& ctx, const RootSpec& spec,
                                          const EmissionHooks& hooks,
                                          const framework::EmitRequest& req);

// The skill projections of planned skill files: each file's bytes
// normalised as the owned write will write them, under <native root>/skills.
std::vector<framework::SkillProjection> ProjectPlannedSkills(
    const Roots& roots, std::vector<framework::PlannedSkillFile> files);

// A prepared emission of a member: a private copy of the request, applied
// with the options' Force and Merge.
class PreparedFamilyEmission : public framework::PreparedEmission,
                               public framework::PreparedOutputRoots,
                               public framework::PreparedSkillProjections {
 public:
  using ApplyFn = std::function<Result<framework::EmitReport>(const ctx::Context&,
                                                              const framework::EmitRequest&)>;
  using SkillsFn = std::function<Result<std::vector<framework::SkillProjection>>(
      const ctx::Context&, const framework::EmitRequest&)>;

  PreparedFamilyEmission(RootSpec spec, framework::EmitRequest snapshot, ApplyFn apply,
                         SkillsFn skills);

  Result<framework::EmitReport> Apply(const ctx::Context& ctx,
                                      const framework::ApplyOptions& opts) override;
  // The native root, the lifecycle root and the shared files, cleaned
  // and sorted.
  Result<std::vector<std::string>> OutputRoots() const override;
  std::vector<std::string> SharedOutputFiles() const override;
  Result<std::vector<framework::SkillProjection>> SkillProjections(
      const ctx::Context& ctx) const override;

  const framework::EmitRequest& Request() const { return req_; }

 private:
  RootSpec spec_;
  framework::EmitRequest req_;
  ApplyFn apply_;
  SkillsFn skills_;
};

}  // namespace zv::writefamily
