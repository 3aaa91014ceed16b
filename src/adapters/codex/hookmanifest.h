// Kit hooks carried by setup answers, projected into the [hooks] table of
// Codex's config.toml.
//
// The answers group kit hooks by Claude Code event, as kits write them.
// Codex has its own events, matchers and command lines, so every group is
// translated by the event and matcher rules and every command by the hook
// command rules; what cannot be carried over is left out with one "[!]" line
// on the notice stream, and the rest is still projected.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/io/writer.h"
#include "base/json/json.h"
#include "install/harnessconfig/codex_toml.h"

namespace zv::codex {

struct KitHookEntry {
  std::string Type;
  std::string Command;
  std::vector<std::string> Args;
  int64_t Timeout = 0;
  std::string PermissionDecision;
  std::string Decision;
  std::string AdditionalContext;
};

struct KitHookGroup {
  std::string Matcher;
  std::vector<KitHookEntry> Hooks;
};

// Claude Code event -> groups.
using KitHookTable = std::map<std::string, std::vector<KitHookGroup>>;

struct ConfigHookEntry {
  std::string Type;
  std::string Command;
  std::string CommandWindows;
  std::optional<int64_t> Timeout;
  bool operator==(const ConfigHookEntry&) const = default;
};

struct ConfigHookGroup {
  std::string Matcher;
  std::vector<ConfigHookEntry> Hooks;
  bool operator==(const ConfigHookGroup&) const = default;
};

// Codex event -> groups.
using ConfigHookTable = std::map<std::string, std::vector<ConfigHookGroup>>;

// The answer value as kit hook groups (the JSON shape kits write: matcher,
// hooks with type, command, args, timeout, permissionDecision, decision,
// additionalContext). Members of another type count as absent; a value that
// is not an object of lists gives an empty table.
KitHookTable DecodeKitHookTable(const json::Value& value);

// The handler names of a group's entries, for the notices.
std::vector<std::string> KitHookGroupHandlerNames(const std::vector<KitHookEntry>& entries);

// The Codex hook table for the kit hooks, commands resolved against
// codex_root (the folder of config.toml). None when nothing is projected;
// every notice goes to out as one line.
std::optional<ConfigHookTable> WriteHookManifest(const std::string& codex_root,
                                                 const KitHookTable& hooks, io::Writer& out);

// One event's groups as config.toml values: an array of tables, keys left
// out when empty (matcher, command_windows) or absent (timeout).
harnessconfig::TOMLValue ConfigHookGroupsValue(const std::vector<ConfigHookGroup>& groups);

}  // namespace zv::codex
