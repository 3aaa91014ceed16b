// Antigravity's share of an uninstall plan. Its installs are user-wide
// only: the generic plan takes the kit's skills (from both skill roots)
// and agents out by the native path index; this share adds the routing
// note the install leaves in the lifecycle folder, which goes only while
// it still reads exactly as written.
#include "adapters/agy/uninstallplan.h"

#include <algorithm>

#include "adapters/agy/emitter.h"
#include "base/pathx/pathx.h"
#include "platform/digest/sha256.h"
#include "install/installtxn/exact.h"

namespace zv::agy {

namespace {

void PlanAgy(framework::UninstallPlan& plan, const std::string& root) {
  const std::string clean_root = pathx::Clean(root);
  const std::string note = pathx::Join({clean_root, "AGY-MODEL-ROUTING.md"});
  auto kept = std::find(plan.preserved.begin(), plan.preserved.end(), note);
  if (kept == plan.preserved.end()) return;
  auto hash = digest::Sha256File(note);
  if (!hash.ok() || *hash != installtxn::Sha256Hex(agy::ModelRoutingNote())) return;
  plan.preserved.erase(kept);
  if (std::find(plan.removable.begin(), plan.removable.end(), note) == plan.removable.end())
    plan.removable.push_back(note);
  plan.proofs[note] = framework::RemovalProof{clean_root, *hash};
}

}  // namespace

Error PlanUninstall(const ctx::Context&, framework::UninstallPlan& plan,
                    const framework::UninstallIntent&, const std::string& root,
                    const framework::UninstallScope&) {
  PlanAgy(plan, root);
  return {};
}

}  // namespace zv::agy
