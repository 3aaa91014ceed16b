// Grok Build's share of an uninstall plan. The generic plan takes the
// kit's native files out of the .grok folders by the native path index;
// this share adds what only the kit's ownership index proves: the sidecar
// exports below the lifecycle folder (the MCP servers Grok Build cannot
// activate, the hook exports) at their claimed bytes, and then the index
// itself, which goes once nothing it claims is left at the kit's bytes.
#include "adapters/grok/uninstallplan.h"

#include <fmt/format.h>

#include <algorithm>

#include "adapters/framework/uninstallrecords.h"
#include "adapters/grok/roots.h"
#include "adapters/grok/writepolicy.h"
#include "adapters/writefamily/ownership.h"
#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "platform/digest/sha256.h"
#include "platform/fsutil/anchored.h"

namespace zv::grok {

namespace {

bool Listed(const std::vector<std::string>& list, const std::string& path) {
  return std::find(list.begin(), list.end(), path) != list.end();
}

Error PlanGrok(framework::UninstallPlan& plan, const std::string& root) {
  const writefamily::Member& member = grok::GrokMember();
  const std::string clean_root = pathx::Clean(root);
  const std::string index = pathx::Join({clean_root, member.OwnershipFileName()});
  framework::ReleaseListedRecords(plan, root, {member.OwnershipFileName()});
  auto loaded = writefamily::LoadOwnership(member, clean_root, plan.kitName);
  if (!loaded.ok())
    return Errorf("kit uninstall: read grok ownership index {}: {}", strutil::Quote(index),
                  loaded.error());
  for (const writefamily::OwnershipClaim& claim : loaded->claims) {
    if (claim.cls != writefamily::kClassSidecar || claim.pending) continue;
    const std::string path = pathx::Clean(claim.path);
    if (!fsutil::IsUnderBase(clean_root, path) || path == clean_root) continue;
    auto kept = std::find(plan.preserved.begin(), plan.preserved.end(), path);
    if (kept == plan.preserved.end()) continue;
    // Only the bytes the kit wrote go: a sidecar the user changed stays.
    auto hash = digest::Sha256File(path);
    if (!hash.ok() || strutil::ToLower(claim.sha256) != *hash) continue;
    plan.preserved.erase(kept);
    if (!Listed(plan.removable, path)) plan.removable.push_back(path);
    plan.proofs[path] = framework::RemovalProof{clean_root, *hash};
  }
  // Grok Build reads its content folders only: one that this removal
  // empties is install residue, not a setting, and goes too (the .grok
  // folder itself stays).
  std::vector<std::string> cleanup;
  for (const std::string& dir : plan.nativeCleanupRoots) {
    const std::string name = pathx::Base(dir);
    const std::vector<std::string>& folders = Layout().contentDirs;
    const bool content = std::find(folders.begin(), folders.end(), name) != folders.end();
    const std::string keep = content ? pathx::Dir(dir) : dir;
    if (!Listed(cleanup, keep)) cleanup.push_back(keep);
  }
  plan.nativeCleanupRoots = std::move(cleanup);
  return framework::ScheduleRecordRemoval(plan, root, member.OwnershipFileName().c_str(),
                                          "kit uninstall: read grok ownership index {}: {}");
}

}  // namespace

Error PlanUninstall(const ctx::Context&, framework::UninstallPlan& plan,
                    const framework::UninstallIntent&, const std::string& root,
                    const framework::UninstallScope&) {
  return PlanGrok(plan, root);
}

}  // namespace zv::grok
