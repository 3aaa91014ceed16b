// Changing one discovered MCP server: add or replace it ("upsert"), delete
// it, enable or disable it, each previewable first and guarded by the file's
// fingerprint (a file that changed since the caller read it is refused).
//
// Disabling a server of a Claude-style file moves its full definition into
// a recipe under <home>/mcp-disabled/<source key>/<name>.json and removes it
// from the file; enabling writes the recipe back. Codex servers switch their
// own `enabled` key. Files zv only reads (Claude Code's .claude.json) are
// never edited. Every message begins "mcp mutation: ".
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/result.h"
#include "install/harnessconfig/harnessconfig.h"
#include "install/mcpdiscovery/mcpdiscovery.h"

namespace zv::mcpdiscovery {

struct MutationRequest {
  std::string Action;  // "upsert", "delete", "enable" or "disable"
  std::string Name;
  std::string SourceDescription;
  harnessconfig::Fingerprint Fingerprint;  // the one the caller last saw; empty: none
  std::string Command;                     // upsert
  std::vector<std::string> Args;           // upsert
  std::map<std::string, std::string> Env;  // upsert
  std::string Home;                        // the product home: recipes and backups
  std::string Transport;                   // upsert: "stdio" (also empty), "http" or "sse"
  std::string URL;                         // upsert
  std::map<std::string, std::string> Headers;  // upsert
  ServerEntry Entry;  // the target server (FindEntry or EntryForUpsert)
};

struct MutationPreview {
  std::string Path;
  bool Changed = false;
  std::string Before;     // masked
  std::string After;      // masked
  std::string ErrorKind;  // "Conflict", "SecretMask", "Validation", "Unknown" or ""
  std::vector<std::string> Warnings;
};

struct MutationResult {
  std::string Path;
  bool Changed = false;
  std::string BackupPath;
  ServerEntry Server;  // the server after the change
  std::string ErrorKind;
  std::vector<std::string> Warnings;
};

Result<Source> ResolveSourceByDescription(const std::vector<Source>& sources, std::string_view description);
Result<ServerEntry> FindEntry(const std::vector<ServerEntry>& entries, std::string_view name,
                              std::string_view source_description);
// The existing entry to replace, or a new one in the named source.
Result<ServerEntry> EntryForUpsert(const std::vector<Source>& sources, const std::vector<ServerEntry>& entries,
                                   std::string_view name, std::string_view source_description,
                                   const MutationRequest* request = nullptr);
Result<harnessconfig::Fingerprint> ReadFingerprint(const std::string& home, const ServerEntry& entry);

// Both fill *out as far as they got (the path and error kind of a refused
// edit) and return the failure.
Error PreviewMutation(const MutationRequest& request, MutationPreview* out);
Error ApplyMutation(const MutationRequest& request, MutationResult* out);

// The recipe file of a disabled server; refuses a name or source key that
// is not one plain path element.
Result<std::string> DisabledRecipePath(const std::string& home, const std::string& source,
                                       const std::string& name);
// The folder name of a source in the store: "\", ":" and "/" become "_".
std::string DisabledSourceKey(std::string_view source);

}  // namespace zv::mcpdiscovery
