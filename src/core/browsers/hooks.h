// The hook browser: every hook the product can see, one row per hook
// identity, and the switch that takes a kit-owned hook's registration out of
// Claude Code's settings.json and puts it back.
//
// Rows come from three places, read afresh on every call: the restore
// recipes of hooks switched off earlier (harnessconfig keeps them under the
// product home), the registrations in Claude Code's settings.json, and the
// hooks/hooks.json manifests the kits of the local kits directory declare.
// They meet under the identity key harnessconfig gives its recipes, so a
// registration and the recipe of the same entry are one row.
//
// The browser writes nothing itself: a switch goes through harnessconfig's
// DisableHook/EnableHook, which keep the recipe and a backup and refuse a
// settings file that changed since the page read it. Only Claude Code
// registrations can be changed; Codex's are shown read-only.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "base/json/json.h"
#include "core/browsers/browsers.h"

namespace zv::browsers {

struct HookSummary {
  std::string ID;  // the identity key
  std::string Name;
  std::string Event;
  std::string Matcher;
  std::string Harness;  // "claude-code", or a recipe's harness
  std::string Kit;
  std::string Source;  // "kit", "user" or "unknown"
  std::string Origin;  // "installed", "catalog" or "user"
  std::string Runtime;  // equal to Harness
  std::string Status;  // "registered", "not_registered" or "unknown"
  bool Mutable = false;
  std::string ReadOnlyReason;
  std::string ScriptPath;
  std::string IdentityKey;
  std::string SettingsPath;
  std::string EntryIdentity;
  std::string Fingerprint;  // of settings.json when it was read
  bool operator==(const HookSummary&) const = default;
};

// "browsers: hook mutation rejected before any write was attempted": every
// refusal that comes before anything was written wraps it, the stale
// fingerprint of the settings file included.
const Error& ErrHookMutationRejected();

// The rows sorted by harness, event and name (byte order). Recipes only
// when home is not empty, registrations only when
// ShouldIncludeGlobalSurfaces(home) holds, catalog rows only when kits_dir
// is not empty. The error is always empty: a source that fails is one log
// line and the listing goes on without it.
Result<std::vector<HookSummary>> ListHooks(const ctx::Context& ctx, const std::string& kits_dir,
                                           const std::string& home, ListOptions opts = {});

struct HookMutation {
  std::string IdentityKey;
  std::string Status;       // "registered" after an enable, "not_registered" after a disable
  std::string Fingerprint;  // of settings.json after the write; empty if it could not be read
  std::string BackupPath;   // the previous settings file's copy; empty when there was none
};

// Disables (enable false) or re-enables the hook of identity_key, refusing
// when settings.json no longer has fingerprint (empty: no check). kits_dir
// takes no part: catalog rows are never candidates.
Result<HookMutation> MutateHookRegistration(const ctx::Context& ctx, const std::string& kits_dir,
                                            const std::string& home,
                                            const std::string& identity_key, bool enable,
                                            const std::string& fingerprint,
                                            ListOptions opts = {});

// The entry's script: its first ".cjs" argument (any case), else its
// command when that ends in ".cjs", else the first ".cjs" word of the
// command read as a shell line, else empty.
std::string PrimaryScriptFromEntry(const json::Value& entry);
// The key under which a script written in an entry and a file found on
// disk meet: quotes and white space trimmed, backslashes made slashes, cut
// to start at "hooks/", cleaned by the platform's rules and folded as
// Windows folds file names.
std::string NormalizeHookScript(std::string_view path);
// The script's base name without its extension, or, without a script, the
// first 8 hex digits of the SHA-256 of the entry identity.
std::string HookDisplayName(std::string_view script, std::string_view entry_identity);
// The catalog rows of a kit's hooks/hooks.json; none when it does not decode.
std::vector<HookSummary> ParseKitHooksManifest(const std::string& kit, std::string_view bytes);

}  // namespace zv::browsers
