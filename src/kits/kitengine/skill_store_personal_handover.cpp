/*
 * Finds kit skills whose projected folder now belongs to a personal overlay, and builds a kit that
 * leaves given skills out. The scope selects one base folder with its lock and its receipts; each
 * receipt for the wanted runtime and scope is matched against the planned projections, and a match
 * counts only when the lock backs the overlay's claim. The search returns root/alias paths while
 * the filter compares export names, so the result of one is not the input of the other.
 */
#include "kits/kitengine/skill_store_personal_handover.h"

#include <algorithm>
#include <map>
#include <optional>
#include <utility>

#include "adapters/framework/homes.h"
#include "base/pathx/pathx.h"
#include "kits/kitengine/skill_selection.h"
#include "install/skillstate/document.h"
#include "install/skillstate/state.h"
#include "install/skillstore/store.h"
#include "install/skilltree/identity.h"
#include "platform/fsutil/errors.h"

namespace zv::kitengine {

namespace {

// The documents of one scope: lock and receipts are relative to base, and name is the scope string
// a receipt must carry to count.
struct HandoverScope {
  std::string base, name, lock, receipts;
};

// Whether a personal overlay of kit owns the projection and the skill lock
// backs that claim with an overlay source built on the kit's own release.
bool OverlayOwns(const std::vector<skillstate::ReceiptOwner>& owners, const skillstate::Lock& lock,
                 const std::string& kit, const std::string& identity, const std::string& alias) {
  for (const skillstate::ReceiptOwner& o : owners) {
    if (!o.Owner.starts_with("personal:") || o.Identity != identity) continue;
    auto hit = lock.OwnerEntry(identity, o.Owner);
    if (!hit || hit->package == nullptr) continue;
    const skillstate::Object& pkg = *hit->package;
    // The receipt and the lock must agree on the exact tree; a receipt recording another digest
    // than the locked package proves nothing here.
    if (pkg.Str("treeDigest") != o.TreeDigest) continue;
    std::vector<std::string> aliases = pkg.Strings("aliases");
    // Compared in the spelling of the planned alias, unlike the receipt lookup, which goes through
    // AliasKey.
    if (std::find(aliases.begin(), aliases.end(), alias) == aliases.end()) continue;
    const skillstate::Object& src = hit->source;
    if (src.Str("provider") != "personal-kit" || src.Str("kind") != "overlay") continue;
    if (src.Str("baseTreeDigest").empty()) continue;
    std::string foundation = src.Str("foundation");
    if (foundation.substr(0, foundation.find('@')) != kit) continue;
    return true;
  }
  return false;
}

}  // namespace

Result<std::set<std::string>> PersonalHandedOverSkills(
    const std::string& kit, const std::vector<framework::SkillProjection>& projections, bool global,
    const std::string& project_dir, const std::string& runtime) {
  std::set<std::string> out;
  if (projections.empty()) return out;
  HandoverScope scope;
  if (global) {
    ZV_ASSIGN_OR_RETURN(scope.base, framework::ResolveZolvaneHome(""));
    // The braced value is built in full before the assignment, so reading scope.base on the right
    // still yields the home just resolved.
    scope = {scope.base, "global", std::string(skillstate::kGlobalLockPath),
             std::string(skillstate::kGlobalReceiptsDir)};
  } else {
    scope = {project_dir, "project", std::string(skillstate::kProjectLockPath),
             std::string(skillstate::kProjectReceiptsDir)};
  }
  // With no base folder there is no lock or receipt to look up, so nothing counts as handed over.
  if (scope.base.empty()) return out;
  ZV_ASSIGN_OR_RETURN(skillstate::Lock lock,
                      skillstate::LoadLock(scope.base, scope.lock, scope.name));
  ZV_ASSIGN_OR_RETURN(std::optional<std::vector<std::string>> names,
                      skillstate::ListDocuments(scope.base, scope.receipts));
  if (!names) return out;
  const std::string owner_kit = "kit:" + kit;
  // Identity of each root seen so far, looked up at most once per call even when many receipts and
  // projections share it. An empty string stands for a root that does not exist.
  std::map<std::string, std::string> root_ids;
  for (const std::string& name : *names) {
    ZV_ASSIGN_OR_RETURN(std::optional<skillstate::Receipt> receipt,
                        skillstate::LoadReceipt(scope.base, scope.receipts + "/" + name));
    if (!receipt) continue;
    const skillstate::ReceiptTarget target = receipt->Target();
    if (target.Runtime != runtime || target.Scope != scope.name || target.Delivery != "native")
      continue;
    for (const framework::SkillProjection& p : projections) {
      auto skill = skilltree::KitIdentity(p.Alias);
      if (!skill.ok()) continue;
      const skillstate::Object* recorded = receipt->Projection(skillstate::AliasKey(p.Alias));
      if (recorded == nullptr) continue;
      auto known = root_ids.find(p.Root);
      if (known == root_ids.end()) {
        auto id = skillstore::IdentityOf(p.Root);
        // A root not made yet holds nothing a receipt could record.
        if (!id.ok() && !fsutil::IsNotExist(id.error())) return id.error();
        known = root_ids.emplace(p.Root, id.ok() ? *id : std::string()).first;
      }
      // The empty case is tested first, so a missing root cannot equal a receipt whose own
      // recorded identity is empty.
      if (known->second.empty() || known->second != target.RootIdentity) continue;
      const std::vector<skillstate::ReceiptOwner> owners = skillstate::ProjectionOwners(*recorded);
      bool kit_owned = false;
      for (const skillstate::ReceiptOwner& o : owners) kit_owned = kit_owned || o.Owner == owner_kit;
      // While the kit is still among the owners the folder remains its own to write, whatever
      // overlay is recorded beside it.
      if (kit_owned) continue;
      if (OverlayOwns(owners, lock, kit, skill->Identity, p.Alias))
        out.insert(pathx::Join({p.Root, p.Alias}));
    }
  }
  return out;
}

std::shared_ptr<const kitloader::Kit> WithoutHandedOverSkills(
    std::shared_ptr<const kitloader::Kit> kit, const std::set<std::string>& names) {
  bool is_list = false;
  std::vector<SkillExportEntry> entries = SkillExportEntries(KitSkillsExport(*kit), &is_list);
  // A skills export in another form has no items to filter one by one, so the same pointer goes
  // back to the caller.
  if (!is_list) return kit;
  kitloader::Value::List kept;
  for (SkillExportEntry& e : entries)
    if (!names.contains(e.name)) kept.push_back(std::move(e.item));
  return KitWithSkillItems(*kit, std::move(kept));
}

}  // namespace zv::kitengine
