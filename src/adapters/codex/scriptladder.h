// Placing a kit's script files (hook scripts under the Codex hooks folder,
// runnable scripts under its scripts sibling) into a Codex root that other
// kits, the user and earlier releases share. Every file goes through the
// ownership ladder: the kit's bytes are written only over nothing, over the
// kit's own untouched earlier version, or over a leftover of an earlier
// release that a recovery snapshot holds; a file holding the kit's bytes is
// claimed only with proof; everything else is kept and reported. The claims
// land in the kit's codex-ownership.json.
//
// Also here: the check of a live hooks folder (no links on the way but the
// one sanctioned link to the user's own ~/.codex/hooks), and the answer to
// whom a live script belongs when a fresh reset asks.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "adapters/codex/ownership.h"
#include "adapters/codex/skills.h"
#include "adapters/framework/emit.h"
#include "adapters/framework/observer.h"
#include "adapters/hookrefs/plan.h"
#include "base/ctx/context.h"
#include "base/errors/result.h"

namespace zv::codex {

// The snapshot function an install hands the Codex emitter for the hook
// runtime files it replaces or whose hooks.json entries it removes.
ctx::Context WithCodexHookRuntimeSnapshot(const ctx::Context& ctx,
                                          framework::HookRuntimeSnapshotFunc fn);
framework::HookRuntimeSnapshotFunc CodexHookRuntimeSnapshotFrom(const ctx::Context& ctx);

// "backup %s holds the old copies; %s", else the recovery text, else "no
// recovery snapshot of the old copies was taken".
std::string SnapshotRecoveryText(const std::string& id, const std::string& recovery);

// One placement's leave to replace hook scripts an earlier release wrote
// without a record (the supersede).
struct ScriptLadderScope {
  std::string KitName;
  bool Global = false;
  bool MarkerVerified = false;
  framework::HookRuntimeSnapshotFunc Snapshot;

  // Filled by the plan.
  std::string Blocker;
  std::map<std::string, std::string> Supersede;       // path -> current hash
  std::map<std::string, std::string> EarlierRelease;  // every recognised leftover
  framework::HookRuntimeSnapshot SnapshotResult;
  // Filled by the ladder.
  std::vector<std::string> Replaced;

  bool Supersedes(const std::string& path, const std::string& hash) const;
  // "zv kit refresh <kit> --target codex[ --global] --yes"; empty without a kit.
  std::string RefreshCommand() const;
  // Appended to a preserve warning; empty when a sibling claims the path.
  std::string UnownedRemedy(const std::string& path, const std::string& hash,
                            const CodexSiblingClaims& claims) const;
  // Empty when nothing was replaced.
  std::string SupersededNotice() const;
};

using ScriptModeFunc =
    std::function<uint32_t(const std::string& path, const std::string& data, const std::string& owner)>;

struct ScriptPlacement {
  std::string Root;       // absolute destination root
  std::string SubDir;     // "hooks" or "scripts"
  std::string Label;      // "hook script" or "runnable script"
  ScriptModeFunc Mode;    // 0750 when absent
  std::string LifecycleDir;
  bool AdoptIdentical = false;
  std::optional<std::set<std::string>> Discards;  // cleaned paths
  ScriptLadderScope* Scope = nullptr;             // hook scripts only
  // Cleaned paths the same emission found missing a moment before (its
  // hook rollback journal's look): not looked for again.
  const std::set<std::string>* SeenMissing = nullptr;
  // The index the placement leaves is handed out (ScriptPlacementResult::
  // Index) instead of saved, for a caller that writes the same record again
  // right after with what it adds (the hooks merge and its hook claims).
  // Until then the record on disk holds the placement's pending claims,
  // which a run that dies in between leaves for the next one to settle.
  bool DeferSave = false;
};

struct ScriptPlacementResult {
  int Written = 0;
  std::vector<std::string> Warnings;
  std::vector<std::string> Managed;
  std::map<std::string, std::string> PreservedHashes;  // cleaned path -> recorded hash
  std::vector<std::string> Preserved;
  // Each file written (cleaned path): its bytes' digest and its look right
  // after the write, so the native index need not read it back.
  std::map<std::string, NativeSkillCopy> Copies;
  // With DeferSave: the index still to be saved, when there is one.
  std::optional<CodexOwnershipIndex> Index;
};

// Places files under placement.Root. On an error *out holds what was done
// before it. Errors: "codex emitter: %s destination collision: %q and %q
// both produce %q under .codex/%s/", "codex emitter: mkdir %s %q: %w",
// "codex emitter: read existing %s %q: %w", "codex emitter: write %s %q: %w",
// the supersede's snapshot refusal, and the index's load and save errors.
Status ApplyCodexScriptTreeOwnership(const ctx::Context& ctx, const ScriptPlacement& placement,
                                     const std::vector<hookrefs::File>& files,
                                     ScriptPlacementResult* out);

struct LadderModes {
  bool AdoptIdentical = false;
  std::optional<std::set<std::string>> Discards;
};
// adopt: flag under --force without destructive leave; discards: the
// request's fresh-reset discards under destructive --force.
LadderModes CodexScriptLadderModes(bool flag, const framework::EmitRequest& req);

// Whether a fresh reset may put this kit's version back over live.
bool CodexFreshResetRestores(const CodexOwnershipIndex& index, const CodexSiblingClaims& claims,
                             const std::string& path, const std::string& live);

enum class HookScriptOutcome { Owned = 0, Restorable = 1, Unclaimed = 2, SiblingOwned = 3 };
// Whom the live script at path (content hash live) belongs to.
std::pair<HookScriptOutcome, Error> FreshResetHookScriptOutcome(const std::string& lifecycle_dir,
                                                                const std::string& path,
                                                                const std::string& live);

// The hooks folder to write into: path itself when neither it nor its two
// ancestors are links; the user's real ~/.codex/hooks when path is a link
// to it; otherwise refused.
Result<std::string> ResolveValidatedCodexHooksRoot(const std::string& path);
Result<std::string> ResolveLiveHooksRoot(const std::string& codex_root);

// SHA-256 of the bytes, 64 lower-case hex digits.
std::string CodexScriptContentHash(std::string_view data);

}  // namespace zv::codex
