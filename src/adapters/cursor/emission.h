// The inside of one Cursor emission, shared by the spine (emitter.cpp), the
// content writers, the hook and MCP merges and the stale cleanup. Not part of
// the package's interface for other packages.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "adapters/agentmodel/records.h"
#include "adapters/cursor/ownership.h"
#include "adapters/framework/emit.h"
#include "adapters/framework/textpath.h"
#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "core/kitloader/kitloader.h"

namespace zv::cursor {

// One usable entry of a kit export list.
struct ExportEntry {
  std::string Name;
  std::string Path;  // never empty
};

// The entries of an export value: maps with a non-empty text "path".
std::vector<ExportEntry> CollectEntries(const kitloader::Value& value);

// What a step hands back to the spine.
struct StepResult {
  int Written = 0;
  std::vector<std::string> Warnings;
  std::vector<std::string> Paths;      // every destination handled
  std::vector<std::string> Owned;      // destinations the kit now owns
  std::vector<std::string> Preserved;  // destinations left alone and reported
};

struct Emission {
  const ctx::Context& Ctx;
  const framework::EmitRequest& Req;
  std::string Root;       // the .cursor folder written below
  std::string Anchor;     // where every link check starts
  std::string Lifecycle;  // the kit's records folder
  std::string IndexPath;
  OwnershipIndex Prior;
  OwnershipIndex Next;
  SiblingOwnershipClaims Siblings;
  std::vector<std::string> Notices;
  std::vector<agentmodel::AgentRecord> AgentRecords;
  // What an earlier MCP step of this emission claimed and looked at: a kit
  // exporting both "mcp" and "mcp_servers" merges twice into one mcp.json,
  // and the second merge owns what the first wrote.
  std::map<std::string, std::string> MCPClaims;
  std::set<std::string> MCPSeen;
  // Another MCP step follows this one: servers no longer defined are
  // retired there.
  bool MCPRetireLater = false;
  // Files a snapshot-authorized force replaced although the kit had not
  // last written what they held.
  std::vector<std::string> Forced;

  const std::string& KitName() const { return Req.Kit->Name; }
  bool DestructiveForce() const { return Req.Force && Req.DestructiveForceAuthorized; }
};

// The bytes of a kit file, from the named kit or else from the request
// kit's parent; the kit's own error when neither holds it.
Result<std::string> ReadFromChain(const Emission& em, const std::string& kit,
                                  const std::string& path);
Result<std::string> ReadFromChain(const ctx::Context& ctx, const framework::EmitRequest& req,
                                  const std::string& kit, const std::string& path);
// The kit that holds path: the request's kit, else its parent.
std::string SourceKitForEntry(const ctx::Context& ctx, const framework::EmitRequest& req,
                              const std::string& path);

// The root-relative "/" destination made absolute under the Cursor root,
// refused when it escapes the root or passes a link.
Result<std::string> SafeDest(const std::string& anchor, const std::string& root,
                             const std::string& rel);

struct WriteOutcome {
  bool Written = false;
  bool Owned = false;
  bool Preserved = false;
  std::string Warning;
};

// The owned-write guard: writes, claims, preserves or defers to a sibling.
// notices null: a deferral comes back as the warning. Files are written
// with mode 0600, except what Cursor runs as a command (hook scripts and
// runnable scripts), which gets 0700 so that the command can start.
Result<WriteOutcome> SafeWriteOwned(Emission& em, const std::string& dest,
                                    const std::string& label, std::string_view content,
                                    std::vector<std::string>* notices,
                                    const std::optional<agentmodel::Fields>& drift_emitted,
                                    uint32_t mode = 0600);
// SafeWriteOwned folded into a step's result.
Error GuardedWrite(Emission& em, const std::string& dest, const std::string& label,
                   std::string_view content, StepResult& out,
                   const std::optional<agentmodel::Fields>& drift_emitted = std::nullopt,
                   uint32_t mode = 0600, WriteOutcome* outcome = nullptr);

// "skill file" under <root>/skills, else "file".
std::string CursorFileKind(const std::string& root, const std::string& path);

// Whether a source label names text that is scrubbed.
using framework::IsTextPath;
// The bytes to write and the number of characters removed.
std::pair<std::string, size_t> ScrubbedContent(std::string_view data, std::string_view label);
// The same, with one line on standard error when something was removed
// (unless ZOLVANE_QUIET_EMITTER is "1").
std::string ScrubContent(std::string_view data, std::string_view label);

// The context's observers, each called with the cleaned path; without an
// observer nothing is called and nothing fails.
Error NotifyBeforeMutation(const ctx::Context& ctx, const std::string& path);
Error NotifyAfterMutation(const ctx::Context& ctx, const std::string& path, std::string_view data,
                          uint32_t mode);
Error NotifyAfterRemoval(const ctx::Context& ctx, const std::string& path);
void NoteMissingStale(const ctx::Context& ctx, const std::string& path);

// --- The steps. ---

struct CursorSkillFile {
  std::string Alias;
  std::string Path;
  std::string Data;
  std::string ScrubPath;
};
// with_data false: the files only, their bytes not read.
Result<std::vector<CursorSkillFile>> PlanSkills(const ctx::Context& ctx,
                                                const framework::EmitRequest& req,
                                                const std::vector<ExportEntry>& entries,
                                                std::vector<std::string>* warnings,
                                                bool with_data = true);
std::string SkillNameFromEntry(const std::string& name, const std::string& path);
std::string RuleDestName(const std::string& name, const std::string& path);
std::string AgentNameFromEntry(const std::string& name, const std::string& path);
std::string ExportRelToKey(const std::string& key, const std::string& path);

Error WriteSkills(Emission& em, const std::vector<ExportEntry>& entries, StepResult& out);
Error WriteRules(Emission& em, const std::vector<ExportEntry>& entries, StepResult& out);
Error WriteAgents(Emission& em, const std::vector<ExportEntry>& entries, StepResult& out);
Error WriteSidecar(Emission& em, const std::string& key, const std::vector<ExportEntry>& entries,
                   StepResult& out);
Error WriteRunnableScripts(Emission& em, const std::vector<ExportEntry>& entries,
                           StepResult& out);
Error MergeHooks(Emission& em, const std::vector<ExportEntry>& entries, bool has_entries,
                 StepResult& out);
Error MergeMCP(Emission& em, const std::vector<ExportEntry>& entries, bool has_entries,
               StepResult& out);
// Warnings, notices (into em.Notices) and preserved paths of the cleanup.
Error RemoveStaleOwnedPaths(Emission& em, bool hooks_processed, StepResult& out);

}  // namespace zv::cursor
