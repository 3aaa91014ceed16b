/*
 * Collects the aliases that the store's receipts record for one skills root, over the home and the
 * registered projects. Roots are matched by identity, not by path text. A receipt that fails to
 * load fails the whole call, because a partial set would make a folder of the store look unowned.
 */
#include "kits/kitengine/skill_store_receipt_owners.h"

#include <optional>
#include <vector>

#include "adapters/framework/homes.h"
#include "install/skillstate/document.h"
#include "install/skillstate/state.h"
#include "install/skillstore/store.h"
#include "platform/fsutil/errors.h"

namespace zv::kitengine {

Result<std::set<std::string>> SkillStoreOwnedAliases(const std::string& skills_root) {
  std::set<std::string> out;
  auto root_id = skillstore::IdentityOf(skills_root);
  if (!root_id.ok()) {
    // A missing root has no folders to protect, so no receipt is read for it.
    if (fsutil::IsNotExist(root_id.error())) return out;
    return root_id.error();
  }
  ZV_ASSIGN_OR_RETURN(std::string home, framework::ResolveZolvaneHome(""));
  std::vector<ReceiptsDir> dirs{{home, std::string(skillstate::kGlobalReceiptsDir)}};
  ZV_ASSIGN_OR_RETURN(skillstate::Roots roots, skillstate::LoadRoots(home));
  for (const skillstate::RootEntry& e : roots.Entries())
    if (!e.Root.empty()) dirs.push_back({e.Root, std::string(skillstate::kProjectReceiptsDir)});
  for (const ReceiptsDir& d : dirs) {
    ZV_ASSIGN_OR_RETURN(std::optional<std::vector<std::string>> names,
                        skillstate::ListDocuments(d.base, d.rel));
    if (!names) continue;
    for (const std::string& name : *names) {
      ZV_ASSIGN_OR_RETURN(std::optional<skillstate::Receipt> receipt,
                          skillstate::LoadReceipt(d.base, d.rel + "/" + name));
      if (!receipt || receipt->Target().RootIdentity != *root_id) continue;
      // The set holds AliasKey forms, so a caller must put a folder name through the same key
      // before looking it up.
      for (const skillstate::Object& p : receipt->Projections())
        out.insert(skillstate::AliasKey(p.Str("alias")));
    }
  }
  return out;
}

}  // namespace zv::kitengine
