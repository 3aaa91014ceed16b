/*
 * Puts the skill tree package's checks behind this package's own functions, passing refusals
 * through Fixed so that callers meet two error values whatever the skill tree reported, and builds
 * identities for kit and unmanaged folders on top.
 */
#include "core/skillroute/identity.h"

#include "install/skilltree/errors.h"
#include "install/skilltree/identity.h"

namespace zv::skillroute {
namespace {

// One of the two fixed values for a skill tree refusal; success stays.
Status Fixed(const Status& err) {
  // A Status that tests true carries an error, so a false one is success.
  if (!err) return {};
  if (skilltree::CodeOf(err) == skilltree::kCodeReservedAlias) return ErrReservedAlias();
  return ErrIdentityInvalid();
}

}  // namespace

ZV_DEFINE_SENTINEL(ErrIdentityInvalid, "identity.invalid")
ZV_DEFINE_SENTINEL(ErrReservedAlias, "identity.reserved_alias")

Status ValidateIdentity(std::string_view identity) {
  return Fixed(skilltree::ValidateIdentity(identity));
}

Status ValidateAliasShape(std::string_view alias) {
  return Fixed(skilltree::CheckAliasShape(alias));
}

Status ValidateDirectoryAlias(std::string_view identity, std::string_view alias) {
  return Fixed(skilltree::CheckDirectoryAlias(identity, alias));
}

Result<SkillIdentity> KitSkillIdentity(std::string_view folder) {
  Result<skilltree::KitSkill> kit = skilltree::KitIdentity(folder);
  if (!kit.ok()) return Fixed(kit.error());
  return SkillIdentity{kit->Identity, kit->Folder};
}

Result<SkillIdentity> LocalSkillIdentity(std::string_view folder) {
  // The folder goes in unchecked; the two calls below judge the result, first the whole identity,
  // then the folder as its alias.
  std::string identity = "@" + std::string(kLocalPublisher) + "/" + std::string(folder);
  ZV_TRY_STATUS(ValidateIdentity(identity));
  ZV_TRY_STATUS(ValidateDirectoryAlias(identity, folder));
  return SkillIdentity{std::move(identity), std::string(folder)};
}

}  // namespace zv::skillroute
