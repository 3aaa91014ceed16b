// What kit uninstall must make of the files a Codex install shares with the
// user and other kits: the Codex home's hooks.json without this install's
// unchanged registrations, a project's plugin catalog without this kit's
// entry, and AGENTS.md without this kit's rules block. Each computes the new
// content from the current bytes and writes nothing; the uninstall plans,
// snapshots and writes. Whatever looks foreign stays, with a warning.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "adapters/codex/ownership.h"
#include "base/errors/result.h"
#include "base/json/json.h"

namespace zv::codex {

struct CodexHookStripPlan {
  bool Exists = false;
  bool Changed = false;
  bool Remove = false;   // delete the file rather than rewrite it
  std::string Content;   // set when Changed and not Remove
  std::vector<std::string> Warnings;
  bool ReleaseOrigin = false;  // no entry was kept for a sibling install
};

// allow_remove: the product created hooks.json (its origin record says so).
Result<CodexHookStripPlan> PlanCodexHookStrip(const std::string& hooks_path,
                                              const std::string& lifecycle_dir, bool allow_remove);

// Removes this install's unchanged registrations from doc in place.
// "codex hooks: hash entry for uninstall (event=%s): %w".
Status StripCodexOwnedHookRegistrations(json::Value* doc, const CodexOwnershipIndex& index,
                                        const CodexSiblingClaims& claims,
                                        std::vector<std::string>* warnings, bool* kept_for_sibling);

struct MarketplaceStrip {
  bool Removed = false;
  bool RemoveFile = false;
  std::string Content;
  std::vector<std::string> Warnings;
};

// <project>/.agents/plugins/marketplace.json.
std::string ProjectMarketplacePath(const std::string& project_dir);
// The catalog without the entry "zv-<kit>" whose source is this install's
// plugin root; warnings read "codex: <catalog path>: <warning>".
Result<MarketplaceStrip> PlanMarketplaceEntryStrip(std::string_view catalog,
                                                   const std::string& project_dir,
                                                   const std::string& plugin_root,
                                                   const std::string& kit);
MarketplaceStrip StripMarketplaceEntry(std::string_view catalog, const std::string& name,
                                       const std::string& source);

struct RulesStrip {
  bool Changed = false;
  bool RemoveFile = false;
  std::string Content;
  std::string Warning;
};
// Every complete block of the kit's rules markers removed.
RulesStrip StripRulesBlock(std::string_view text, const std::string& kit);
// The first complete block of the kit's rules markers, from the start of
// its first marker line to the end of its last; "" without one.
std::string RulesBlockText(std::string_view text, const std::string& kit);

}  // namespace zv::codex
