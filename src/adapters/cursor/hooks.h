// Kit hooks as Cursor hook entries: the Claude Code manifest's events,
// matcher groups and command hooks become flat entries of hooks.json under
// Cursor's event names, with commands that name the copied scripts under
// .cursor/hooks. The identity, keys and hash of an entry are what the
// ownership index records.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/json/json.h"

namespace zv::cursor {

// The Cursor event of a manifest event name: the event table, then the
// legacy names, then a name starting with a lower-case ASCII letter as it
// is; nullopt for no equivalent.
std::optional<std::string> CursorHookEvent(const std::string& manifest_event);

// The flat Cursor entries of one manifest event's value.
std::vector<json::Value> FlattenDesiredHookEntries(const json::Value& value, bool global_root,
                                                   std::vector<std::string>* warnings);
// The entry with plugin-root hook paths rewritten, arguments folded into
// the command and the matcher translated.
json::Value RewriteHookEntryPaths(const json::Value& entry, bool global_root);
// The matcher in Cursor's tool names; nullopt for none (every tool).
std::optional<std::string> NativeHookMatcher(const json::Value& matcher);

// Where a hook export lands, relative to the Cursor root: "hooks/" plus its
// path inside the kit's hooks/ folder, or plus its file name when it lies
// elsewhere. "" for the manifest itself and for a folder entry.
std::string HookExportDest(const std::string& kit_path);

// Compact JSON with sorted members and <, >, & escaped.
std::string CompactSorted(const json::Value& v);
std::string HookCommandKey(const json::Value& entry);
std::string HookOwnershipKey(const std::string& event, const json::Value& entry);
// The key set under which an entry's ownership may be recorded.
std::vector<std::string> HookOwnershipKeys(const std::string& event, const json::Value& entry);
std::string HookHash(const json::Value& entry);

}  // namespace zv::cursor
