// Editing the coding agents' own configuration files on the user's behalf:
// Claude Code's JSON documents (.mcp.json, settings.json) and Codex's
// config.toml.
//
// Every edit follows one discipline. The caller reads the file and gets its
// fingerprint (the SHA-256 of its bytes); it previews the edit (the document
// before and after, nothing written); it applies the edit with the
// fingerprint it saw. The apply refuses when the file changed in between
// (ConflictError), writes nothing when nothing changes, copies the old file
// to <home>/backups/<kind>/ and replaces the file atomically, so a refused
// or failed edit leaves the file byte for byte as it was and a crash leaves
// the old or the new content.
//
// Previews are not masked: callers show Before and After only through
// RedactPreviewPayload (redact.h). Nothing here keeps state or takes a lock;
// the fingerprints are the only guard against concurrent writers. Every
// message begins "harnessconfig: ".
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/result.h"
#include "base/json/json.h"
#include "install/harnessconfig/codex_toml.h"

namespace zv::harnessconfig {

enum Format : int {
  FormatClaudeJSON = 0,  // a Claude Code JSON document
  FormatCodexTOML = 1,   // Codex config.toml
};

// One configuration file and how it may be written.
struct Source {
  std::string Path;  // required; made absolute against the working folder
  harnessconfig::Format Format = FormatClaudeJSON;
  std::string AllowlistRoot;  // optional: Path must lie inside, with no linked folder on the way
  std::string Home;           // optional product-home override for the backup copies
  std::string BackupKind;     // folder under <home>/backups/; empty means "harness-config"
};

// SHA-256 of a file's raw bytes as 64 lower-case hex digits. A missing file
// has the fingerprint of empty input, like an empty one.
using Fingerprint = std::string;

// One MCP server to add or replace.
struct MCPServerWrite {
  std::string Name;  // the member name, stored verbatim
  std::string Command;
  std::vector<std::string> Args;
  std::optional<std::map<std::string, std::string>> Env;
  std::string Transport;  // "stdio" (also when empty), "http" or "sse"
  std::string URL;
  std::optional<std::map<std::string, std::string>> Headers;
};

struct MCPEnabledEdit {
  std::string Name;
  bool Enabled = false;
};

// An MCP server edit: a removal (a non-empty name wins), an upsert, or an
// enable/disable (Codex only).
struct MCPEdit {
  std::optional<MCPServerWrite> Write;
  std::string Remove;
  std::optional<MCPEnabledEdit> Enable;
};

// The display form of one Claude MCP server entry; secrets are never in it.
struct ServerSummary {
  std::string Name;
  std::string Command;
  std::vector<std::string> Args;
  std::vector<std::string> EnvKeys;     // sorted
  std::string Transport;                // "stdio", "http" or "sse"
  std::string URL;                      // SanitizeDisplayURL of the url
  std::vector<std::string> HeaderKeys;  // sorted
};

// A Claude JSON document as read: every top-level member, and the entries of
// its "mcpServers" object. Member values keep their inner order and number
// spellings.
struct ClaudeDoc {
  json::Object top;
  json::Object servers;
};

struct ReadResult {
  harnessconfig::Source Source;  // normalized
  harnessconfig::Fingerprint Fingerprint;
  std::optional<ClaudeDoc> Claude;  // set by the Claude JSON reader
  std::optional<CodexDoc> Codex;    // set by the Codex TOML reader
  // Set by the Claude settings reader: the top-level members as read.
  std::optional<json::Object> Settings;
};

struct PreviewResult {
  std::string Path;
  bool Changed = false;
  std::string Before;  // the document as the format's encoder writes it before the edit
  std::string After;   // exactly the bytes an apply would write
  std::vector<std::string> Warnings;
};

struct ApplyOutcome {
  std::string Path;
  bool Changed = false;
  std::string BackupPath;  // empty when nothing was written or the old file was empty or absent
  ServerSummary Server;    // the edited Claude server
  std::vector<std::string> Warnings;
};

struct SettingOutcome {
  std::string Path;
  bool Changed = false;
  std::string BackupPath;
  std::vector<std::string> Warnings;  // the canonical-rewrite warning the caller accepted
};

struct SettingApplyOptions {
  // A Codex edit that the line editor cannot place rewrites config.toml in
  // the canonical form and loses its comments and managed-block fences. It
  // is applied only when the caller has shown the preview's warning and the
  // user accepted it; otherwise the apply is refused before any write.
  bool AcceptRewrite = false;
};

// The error records. Each error made from one is found with errors::As and
// also matches its sentinel with errors::Is.
struct ConflictError {  // matches ErrConfigChanged
  std::string Path;
  harnessconfig::Fingerprint Expected;
  harnessconfig::Fingerprint Actual;
};
struct ValidationError {  // matches ErrInvalidEdit
  std::string Message;
};
struct SecretMaskError {  // matches ErrMaskedSecret
  std::string Key;
};

// "harnessconfig: <path> changed since last read (expected fingerprint <e>, got <a>)"
Error NewConflictError(std::string path, Fingerprint expected, Fingerprint actual);
// "harnessconfig: <message>"
Error NewValidationError(std::string message);
// "harnessconfig: env key "<key>" looks masked; re-enter the real secret before saving"
// (without the key part for an empty key).
Error NewSecretMaskError(std::string key);

const Error& ErrConfigChanged();  // "harnessconfig: config changed since last read"
const Error& ErrInvalidEdit();    // "harnessconfig: invalid edit or path"
const Error& ErrMaskedSecret();   // "harnessconfig: masked secret value rejected"
const Error& ErrReadOrWrite();    // "harnessconfig: read or write failed"
// An apply that would rewrite config.toml canonically without the caller's
// consent: "harnessconfig: canonical rewrite not accepted: <the warning>".
const Error& ErrRewriteNotAccepted();

// The product home: a non-empty override, else a non-empty ZOLVANE_HOME (as
// it is), else ~/.zolvane.
Result<std::string> ResolveZolvaneHome(std::string_view override_home);

// The public operations. Each normalizes the source and hands the work to
// the side of its Format; any other format is refused.
Result<ReadResult> Read(const Source& source);
// Previews on a copy of the read document; the read result can be reused.
Result<PreviewResult> Preview(const MCPEdit& edit, const ReadResult& read);
// expected empty skips the caller check; the file is still re-checked just
// before the write.
Result<ApplyOutcome> Apply(const Source& source, const Fingerprint& expected, const MCPEdit& edit);
// Read then Apply with the fingerprint just read.
Result<ApplyOutcome> UpsertClaudeMCPServer(const Source& source, const MCPServerWrite& write);
Result<ApplyOutcome> RemoveClaudeMCPServer(const Source& source, std::string_view name);
// Single-field setting edits: set a value, or clear the field (value null).
// Claude settings.json takes any field, a member path with "." between the
// parts, and is written in the canonical form when something changes. Codex
// config.toml takes "model", "sandbox_mode", "approval_policy" (non-empty
// strings) and "features.hooks" (a boolean), changed line by line; a preview
// that needs the canonical rewrite carries the warning in Warnings.
Result<PreviewResult> PreviewSetting(const Source& source, std::string_view field,
                                     const json::Value& value, bool clear);
Result<SettingOutcome> ApplySetting(const Source& source, const Fingerprint& expected,
                                    std::string_view field, const json::Value& value, bool clear,
                                    const SettingApplyOptions& opts = {});

}  // namespace zv::harnessconfig
