// The MCP servers zv knows by name, compiled in: `mcp add <name>` adds one
// without a command line, verification checks a known server's required
// environment before starting it, and the link into Codex warns about it.
//
// install/mcpcatalog is the compiled-in table of servers known by name.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.h"

namespace zv::mcpcatalog {

struct EnvDoc {
  std::string Key;
  std::string Purpose;
};

// A risk a caller shows before adding the server: "billing" (using it may
// cost money), "third-party-exec" (adding it runs an outside party's
// package), "data-egress" (tool traffic leaves the machine).
using WarningFlag = std::string;

struct Entry {
  std::string Name;  // lower case; the key of lookups
  std::string Description;
  std::string Command;
  std::vector<std::string> Args;  // the package version is pinned here
  std::vector<std::string> RequiredEnv;
  std::vector<EnvDoc> OptionalEnv;
  std::string DocsURL;
  std::vector<WarningFlag> Warnings;

  json::Value ToJSON() const;
};

// A copy of the table, by name.
std::vector<Entry> All();
// The entry whose name equals the query trimmed and lower-cased; a copy
// the caller may change. No aliases, no prefixes.
bool Lookup(std::string_view name, Entry* out);
std::vector<std::string> Names();

// The question `mcp add` asks before adding a catalog server, written from
// the entry's own risk flags and documentation address.
std::string ConfirmPrompt(const Entry& entry);

}  // namespace zv::mcpcatalog
