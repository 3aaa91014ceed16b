// Skill identities, aliases and what SKILL.md says about a skill, for every
// consumer of single skills: the router, cloud discovery, the skill catalog
// behind `skills route` and the skill MCP server, overlay findings and the
// personal kit.
//
// An identity is "@publisher/name"; the alias is the name under which a
// runtime lists a skill, normally its folder name. The rules themselves are
// the skill tree package's (install/skilltree identity.h), so an identity
// this package accepts is one the skill store accepts too; here every
// refusal is one of two fixed values that callers compare by identity.
//
// This header: identities and aliases.
#pragma once

#include <string>
#include <string_view>

#include "base/errors/result.h"

namespace zv::skillroute {

inline constexpr std::string_view kLocalPublisher = "local";

// "identity.invalid" and "identity.reserved_alias"; compare with errors::Is.
const Error& ErrIdentityInvalid();
const Error& ErrReservedAlias();

// ErrIdentityInvalid unless identity is "@publisher/name" of the identity
// shape: lower-case letters, digits, ".", "_" and "-", each part starting
// with a letter or digit, at most 64 bytes, and a valid path segment (no
// final period, no ".zv-tmp." prefix, no Windows device name).
Status ValidateIdentity(std::string_view identity);

// ErrIdentityInvalid unless alias has the alias shape: 1 to 128 bytes of
// A-Z a-z 0-9 . _ - : / $, a leading "/" only as "/x:y", and every "/"
// segment and ":" part non-empty with a letter or digit.
Status ValidateAliasShape(std::string_view alias);

// ErrIdentityInvalid unless alias is one path segment of the alias shape
// without ":", "$" or "/" (the identity must be valid too); then
// ErrReservedAlias when it begins with "zv-" (any letter case) and the
// identity's publisher is not the maker's.
Status ValidateDirectoryAlias(std::string_view identity, std::string_view alias);

struct SkillIdentity {
  std::string identity;
  std::string alias;
};

// A kit skill folder "zv-<name>": "@zolvane/<name>" under the folder's name.
Result<SkillIdentity> KitSkillIdentity(std::string_view folder);
// An unmanaged skill folder: "@local/<folder>" under the folder's name.
Result<SkillIdentity> LocalSkillIdentity(std::string_view folder);

}  // namespace zv::skillroute
