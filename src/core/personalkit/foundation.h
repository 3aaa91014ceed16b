// Names of foundations and the skills that count as shared between kits.
//
// A registry release is keyed in a plan by a foundation name of its own
// ("vendra:<handle>/<name>"), so it can never collide with a kit id. A
// skill that several kits ship, or that the composition kit authors, is
// shared: overlaying it in a personal kit would silently change what every
// other kit sees, so the resolution refuses that.
#pragma once

#include <set>
#include <string>
#include <string_view>

#include "base/errors/result.h"

namespace zv::personalkit {

inline constexpr std::string_view kVendraPrefix = "vendra:";

// "vendra:" + handle (one leading "@" dropped, up to the first "/") + "/" +
// name (after the first "/").
std::string VendraFoundationName(std::string_view package);
// The part of an identity after its first "/", "" without one.
std::string NameOf(std::string_view identity);
// A kit id, or "vendra:<publisher>/<name>" naming a skill identity.
bool ValidFoundationId(std::string_view id);

// The embedded shared-alias document.
inline constexpr std::string_view kSharedAliasDocumentName = "shared-skill-aliases.json";
std::string_view SharedAliasDocument();

// Decodes a shared-alias document (unknown members refused, schemaVersion
// 1) into its identity set; the error says what is wrong.
Result<std::set<std::string>> DecodeSharedAliasSet(std::string_view document);
// decodeSharedAliasSet of the embedded document; a broken one stops the
// process, since every resolution would otherwise misjudge shared skills.
std::set<std::string> MustSharedAliasSet(std::string_view document);

// True when the embedded set holds the identity, or the identity's name or
// the alias, lower-cased, begins with "zv-" or "zv:".
bool VendraShared(std::string_view identity, std::string_view alias);

}  // namespace zv::personalkit
