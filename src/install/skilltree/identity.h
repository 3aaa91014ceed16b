// Skill identities ("@publisher/name"), the source providers that may use a
// publisher, trust labels, and the aliases under which a runtime sees a skill.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/errors/result.h"
#include "install/skilltree/errors.h"

namespace zv::skilltree {

inline constexpr std::string_view kIdentityPattern = "^@[a-z0-9][a-z0-9._-]*/[a-z0-9][a-z0-9._-]*$";
inline constexpr std::string_view kProductPublisher = "zolvane";
inline constexpr std::string_view kKitSkillPrefix = "zv-";

// Source providers.
inline constexpr std::string_view kProviderKit = "kit";
inline constexpr std::string_view kProviderLocal = "local";
inline constexpr std::string_view kProviderGit = "git";
inline constexpr std::string_view kProviderVendra = "vendra";

// Kit origins (provider "kit" only).
inline constexpr std::string_view kOriginRemoteSigned = "remote-signed";
inline constexpr std::string_view kOriginLocalDev = "local-dev";

// Trust labels.
inline constexpr std::string_view kTrustSignedKit = "signed-kit";
inline constexpr std::string_view kTrustLocalUnverified = "local-unverified";

inline constexpr size_t kMaxIdentitySegment = 64;
inline constexpr size_t kMaxAlias = 128;

Status ValidateIdentity(std::string_view identity);
// One leading "@" dropped, then cut at the first "/" (no "/": the name is
// empty).
// Formerly splitIdentity.
std::pair<std::string, std::string> SplitIdentity(std::string_view identity);

struct KitSkill {
  std::string Identity;  // "@zolvane/<name>"
  std::string Folder;    // the folder name, unchanged
};
// Maps a kit skill folder "zv-<name>" to its identity.
Result<KitSkill> KitIdentity(std::string_view folder);

bool IsKnownProvider(std::string_view provider);
Status CheckPublisher(std::string_view identity, std::string_view provider);
// Formerly `checkPublisher`.
Status CheckPublisherRule(std::string_view identity, std::string_view provider);
// Formerly checkSource.
Status CheckSource(std::string_view identity, std::string_view provider, std::string_view origin);
// "signed-kit" for provider "kit" with origin "remote-signed", else
// "local-unverified"; fails as CheckSource, then CheckPublisherRule.
Result<std::string> Trust(std::string_view identity, std::string_view provider,
                          std::string_view origin);

Status CheckAlias(std::string_view identity, std::string_view alias);
// Formerly checkAliasInput.
Status CheckAliasInput(std::string_view identity, std::string_view alias);
// Formerly checkAliasShape.
Status CheckAliasShape(std::string_view alias);
// Formerly isAliasByte.
bool IsAliasByte(unsigned char b);
// Formerly checkReservedAlias.
Status CheckReservedAlias(std::string_view identity, std::string_view alias);
Status CheckDirectoryAlias(std::string_view identity, std::string_view alias);

}  // namespace zv::skilltree
