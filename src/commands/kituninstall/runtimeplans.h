// The runtime planners of the uninstall that live in this package (Pi,
// Codex and Cursor, and the OpenCode, OMP and DSH shares that join the
// generic plan of a root), the anchored removal the executor carries out
// for Pi files, and the classification of a root's recorded native paths
// the Pi and Codex planners share.
//
// Each plans only what the records prove is still exactly the kit's; every
// other byte stays, and a record that still protects something left behind
// stays with it.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "commands/kituninstall/kituninstall.h"
#include "install/installtxn/lifecycletargets.h"

namespace zv::kituninstall {

// --- Pi ---
// Plans a Pi lifecycle folder (a project's .pi/extensions/zolvane-hooks-<kit>
// or the one in the primary Pi profile): its own files as the listing
// classified them, the recorded native files at their recorded hashes and
// not claimed by a sibling kit, every removal anchored below its root.
Error PlanPiUninstall(const ctx::Context& ctx, Plan& plan, const Intent& intent,
                      const std::string& root);

// "SKILL.md" (any letter case) must name the folder that holds it in its
// front matter, as "name: <folder>"; every other file passes.
Error ValidateSkillIdentityAtDelete(std::string_view rel, std::string_view content);

// The checks the executor repeats before a Pi removal: no foreign profile,
// and the path is still one the kit may own where it lies.
Error RecheckPiRemoval(const Plan& plan, const std::string& path);

// Proves and removes one anchored file; false when it was already gone.
// Mutation points "after-anchored-hash" and "after-anchored-quarantine".
Result<bool> ExecuteAnchoredRemoval(const Plan& plan, const std::string& path,
                                    const PiAnchoredRemoval& d);

// --- Codex ---
Error PlanCodexUninstall(const ctx::Context& ctx, Plan& plan, const Intent& intent,
                         const std::string& root);

// --- recorded native paths ---
struct NativeIndexRules {
  // Global installs refuse a recorded path without a hash; a project keeps
  // it.
  bool strict = false;
  // A recorded path another step of the plan takes care of (a shared file
  // the kit's entries are stripped from) is left out.
  std::function<bool(const std::string& path)> skip;
  // A recorded path the kit may not own fails the plan.
  std::function<Error(const std::string& path)> validate;
  // Whether a sibling kit owns the path at this content ("" when it cannot
  // be hashed); the sibling kits that list it at another content only.
  std::function<bool(const std::string& path, const std::string& hash)> sibling_owned;
  std::function<std::vector<std::string>(const std::string& path)> stale_owners;
};
// The recorded paths that still exist at their recorded hashes and that no
// sibling owns go to removable (with their hash in the result); every other
// existing one is preserved.
Result<std::map<std::string, std::string>> ClassifyRecordedNativePaths(Plan& plan,
                                                                      const std::string& root,
                                                                      const NativeIndexRules& rules);

// --- Cursor ---

// Replaces the generic plan of a Cursor lifecycle folder (registered in
// Services::runtime_planners under "cursor").
RuntimePlanner CursorUninstallPlanner(installtxn::LifecycleRegistry lifecycle);

// What the other kits of the same Cursor root record for one key: the
// hashes, and whether one lists it without a hash (which keeps it whatever
// it holds).
struct CursorClaims {
  std::map<std::string, std::set<std::string>> hashes;
  std::set<std::string> unhashed;
  bool Holds(const std::string& key, const std::string& hash) const;
  bool Lists(const std::string& key) const;
};
struct CursorStripPlan {
  bool changed = false;
  ConfigStripOp op;
};
// The kit's entries out of hooks.json (own: hook ownership key to hash at
// install) and out of mcp.json (own: server name to hash); a missing file
// is no change. anchor is where the link check of the file starts.
Result<CursorStripPlan> PlanCursorHooksStrip(const std::string& path, const std::string& anchor,
                                             const std::map<std::string, std::string>& own,
                                             const CursorClaims& siblings,
                                             std::vector<std::string>& warnings);
Result<CursorStripPlan> PlanCursorMCPStrip(const std::string& path, const std::string& anchor,
                                           const std::map<std::string, std::string>& own,
                                           const CursorClaims& siblings,
                                           std::vector<std::string>& warnings);

// --- OpenCode, OMP and DSH ---

// Joins the generic plan of such a lifecycle folder (registered in
// Services::runtime_augmenters under the runtime's id).
RuntimePlanner OpenCodeUninstallAugmenter();
RuntimePlanner OmpUninstallAugmenter();
RuntimePlanner DshUninstallAugmenter();

// --- kept ownership index ---
// A lifecycle folder that holds only plain files, all named like the index
// (OpenCode: also its MCP record), the index among them.
bool OnlyKeptRecords(const std::string& folder, const std::string& index, bool allow_opencode_mcp);
// Plans a lifecycle folder without manifests that an earlier uninstall left
// holding only the OpenCode, OMP or DSH ownership index: false when it is
// not such a folder, or when a file the index claims is still the kit's
// (with a warning saying what to do).
Result<bool> PlanKeptIndexUninstall(const ctx::Context& ctx, const Services& svc, Plan& plan,
                                    const Intent& intent, const std::string& root,
                                    const std::string& runtime);

// --- Grok Build ---
// Joins the generic plan of a Grok Build lifecycle folder: the kit's
// sidecar exports at their claimed bytes, then "grok-ownership.json".
RuntimePlanner GrokUninstallAugmenter();

// --- Antigravity ---
// Joins the generic plan of an Antigravity lifecycle folder: the routing
// note the install wrote there, while it holds the bytes written.
RuntimePlanner AgyUninstallAugmenter();

}  // namespace zv::kituninstall
