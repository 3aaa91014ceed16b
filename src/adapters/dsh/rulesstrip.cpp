/*
 * Decides, without writing anything, whether a kit's rules block may be taken out of AGENTS.md.
 * The claims in the ownership index are read first, then the file's text, and the block goes when
 * its digest equals that of the settled claim. The caller acts on the returned plan: new content,
 * or a warning with KeepIndex set, or an untouched default plan when there is nothing to strip.
 */
#include "adapters/dsh/rulesstrip.h"

#include "adapters/dsh/rulesblock.h"
#include "adapters/dsh/writepolicy.h"
#include "adapters/writefamily/ownership.h"
#include "platform/fsutil/errors.h"
#include "platform/fsutil/file.h"

namespace zv::dsh {

Result<RulesBlockStripPlan> PlanRulesBlockStrip(const std::string& agents_md,
                                                const std::string& lifecycle_root,
                                                const std::string& kit) {
  auto index = writefamily::LoadOwnership(DshMember(), lifecycle_root, kit);
  if (!index.ok()) return index.error();
  bool pending = false;
  // Points into index->claims, so index must outlive it; with several settled claims the last one
  // counts.
  const writefamily::OwnershipClaim* settled = nullptr;
  for (const writefamily::OwnershipClaim& c : index->claims) {
    if (c.cls != writefamily::kClassRulesBlock || c.kit != kit) continue;
    if (c.pending)
      pending = true;
    else
      settled = &c;
  }
  RulesBlockStripPlan plan;
  if (!pending && settled == nullptr) return plan;
  auto text = fsutil::ReadFile(agents_md);
  if (!text.ok()) {
    if (fsutil::IsNotExist(text.error())) return plan;
    return text.error();
  }
  const std::string start = RulesStartMarker(kit);
  const std::string end = RulesEndMarker(kit);
  ClassifiedRules c = ClassifyRulesBlock(*text, start, end);
  // KeepIndex is still false here: without a block there is nothing the index has to vouch for.
  if (c.State == RulesBlockState::Absent) return plan;
  plan.KeepIndex = true;
  if (settled == nullptr) {
    plan.Warnings.push_back("dsh: rules block install unfinished; preserved");
    return plan;
  }
  // Tested before the digest, which is filled in for a well-formed block alone.
  if (c.State == RulesBlockState::Malformed) {
    plan.Warnings.push_back("dsh: rules block malformed; preserved");
    return plan;
  }
  if (c.Digest != settled->sha256) {
    plan.Warnings.push_back("dsh: rules block modified; preserved");
    return plan;
  }
  plan.KeepIndex = false;
  plan.Remove = plan.Strip = true;
  plan.Content = StripOwnedRulesBlock(*text, start, end, settled->separator);
  // The file stays, even when the block was all it held.
  if (plan.Content.empty()) plan.Content.push_back('\n');
  return plan;
}

Result<bool> HasRulesBlockClaim(const std::string& lifecycle_root, const std::string& kit) {
  auto index = writefamily::LoadOwnership(DshMember(), lifecycle_root, kit);
  if (!index.ok()) return index.error();
  for (const writefamily::OwnershipClaim& c : index->claims)
    if (c.cls == writefamily::kClassRulesBlock && c.kit == kit) return true;
  return false;
}

}  // namespace zv::dsh
