// Registrations in hooks.json that run a kit's hook script under another
// spelling than the one this install writes, found before the merge so that
// each hook stands once:
// - in a project, stale copies a moved or copied project left pointing at
//   the old location's .codex folder, replaced by the desired entry;
// - in the user's Codex home, duplicates older releases wrote with other
//   quoting, slashes or letter case, removed when nobody claims them.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "adapters/codex/hooksdoc.h"
#include "adapters/codex/ownership.h"
#include "base/errors/result.h"
#include "base/json/json.h"

namespace zv::codex {

// Replaces, in place, each stale copy of a desired registration with that
// registration (once, where the first copy stood), unless a sibling claims
// the copy; returns the placed registrations' keys and hashes.
// codex_home may be empty (no home known); keys, when given, builds the
// ownership keys (the merge's memo, which asks for the same ones after).
Result<std::map<std::string, std::string>> RelocateCodexProjectHookEntries(
    json::Value* doc, const std::string& codex_root, const std::string& codex_home,
    const std::vector<CodexDesiredHookRegistration>& desired, const CodexSiblingClaims& claims,
    CodexHookKeyMemo* keys = nullptr);

// Whether entry is desired but for command paths rooted at another .codex
// folder than codex_root (and not the user's Codex home).
bool IsRelocatedCodexHookCopy(const json::Value& entry, const json::Value& desired,
                              const std::string& codex_root, const std::string& codex_home);

// Removes the legacy duplicates of the desired registrations that run a
// script under <codex_root>/hooks; returns their display names in order.
std::vector<std::string> RemoveLegacyCodexHookDuplicates(
    json::Value* doc, const std::string& codex_root,
    const std::vector<CodexDesiredHookRegistration>& desired, const CodexOwnershipIndex& index,
    const CodexSiblingClaims& claims);

}  // namespace zv::codex
