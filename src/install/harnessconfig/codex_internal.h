// The Codex side of the harness configuration: MCP server edit planning,
// the masking policy of preview values and the line-level preview
// redaction. Used inside the package and by its tests.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/result.h"
#include "install/harnessconfig/codex_edit.h"
#include "install/harnessconfig/codex_toml.h"
#include "install/harnessconfig/harnessconfig.h"

namespace zv::harnessconfig {

// --- MCP server edits of config.toml. ---

// The new text of an MCP server edit: whether it differs from the old one,
// and whether the line editor had to fall back to the canonical rewrite.
struct CodexPlan {
  std::string text;
  bool changed = false;
  bool rewritten = false;
};

// Dispatches an edit: an enable/disable wins, then a removal (any non-empty
// name), then an upsert; with none of them the edit is refused.
// decoded, when given, is the text already decoded (it must be exactly the
// decoding of text), so that the text is read once.
Result<CodexPlan> PlanCodexMCPEdit(std::string_view text, const MCPEdit& edit,
                                   const TOMLTable* decoded = nullptr);
Result<CodexPlan> PlanCodexSetEnabled(std::string_view text, std::string_view name, bool enabled,
                                      const TOMLTable* decoded = nullptr);
Result<CodexPlan> PlanCodexUpsert(std::string_view text, const MCPServerWrite& write,
                                  const TOMLTable* decoded = nullptr);
Result<CodexPlan> PlanCodexRemove(std::string_view text, std::string_view name,
                                  const TOMLTable* decoded = nullptr);

// The keys each transport owns; an upsert drops the other transport's keys
// and refuses a stdio write over keys that only a person can move.
inline const std::vector<std::string>& CodexStdioOnlyKeys() {
  static const std::vector<std::string> keys = {"cwd", "env", "env_vars"};
  return keys;
}
inline const std::vector<std::string>& CodexHTTPOnlyKeys() {
  static const std::vector<std::string> keys = {"auth", "bearer_token_env_var", "env_http_headers",
                                                "oauth_resource"};
  return keys;
}
inline const std::vector<std::string>& CodexHTTPManualKeys() {
  static const std::vector<std::string> keys = {"http_headers", "http_headers_helper", "oauth"};
  return keys;
}

// The keys of an existing server entry (nullptr: none) that the written
// transport drops, in byte order, or a refusal.
Result<std::vector<std::string>> CodexStaleTransportKeys(const TOMLTable* entry,
                                                         std::string_view name,
                                                         const MCPServerWrite& write);
// The edits an upsert makes of the env (stored and merged maps).
std::vector<CodexTextEdit> CodexEnvEdits(std::string_view text, std::string_view name,
                                         const std::map<std::string, std::string>& stored,
                                         const std::map<std::string, std::string>& merged);

// --- Masking of one preview value. ---

struct MaskedValue {
  std::string text;
  bool changed = false;
};

// The text to show for the value text of an assignment at key path. forced
// masks every text inside it; always_render renders the value on one line
// even when nothing was masked.
MaskedValue MaskCodexValueForced(const TOMLKeyPath& path, std::string_view value_text, bool forced,
                                 bool always_render);
// Whether a text at key path would be masked by the policy.
bool CodexPolicyMasksTextAt(const TOMLKeyPath& path, bool forced);

bool CodexSecretKeyName(std::string_view key);
bool CodexContainerAt(const TOMLKeyPath& path);
bool CodexCredentialValue(std::string_view text);
bool CodexSecretFlag(std::string_view flag);
std::string MaskCodexCommand(std::string_view command);
std::string CodexBasicString(std::string_view s);
// Whether the comment text inside a value looks like it holds a secret.
bool CodexSensitiveComment(std::string_view comment);
// The shared secret-shape redaction with e-mail and path redaction off.
std::string CodexRedactSecrets(std::string_view text);

// --- Preview redaction of a whole config.toml. ---

// Masks the secrets of a config.toml text for display, keeping every line
// that needs no change byte for byte; what cannot be read is hidden.
std::string RedactEnvInCodexTOML(std::string_view text);

// --- Read, preview and apply. ---

// The warning of a preview whose edit rewrites the file canonically.
std::string CodexRewriteWarning(std::string_view path);
// The preview of a planned edit of the file as read: its text before, the
// planned text after, and the warning when the plan is a canonical rewrite.
PreviewResult CodexPreviewOf(const ReadResult& read, CodexPlan plan);

// --- Setting edits of the four Codex fields. ---

// model, sandbox_mode and approval_policy are top-level strings,
// features.hooks the boolean hooks of the table features. A null value
// stands for "no value", which only a clear accepts.
Result<PreviewResult> PreviewSettingsCodex(std::string_view field, const json::Value& value,
                                           bool clear, const ReadResult& read);
Result<SettingOutcome> ApplySettingsCodex(const Source& source, const Fingerprint& expected,
                                          std::string_view field, const json::Value& value,
                                          bool clear, const SettingApplyOptions& opts);
Result<CodexPlan> PlanCodexSettingEdit(std::string_view text, const TOMLTable& doc,
                                       std::string_view field, const json::Value& value,
                                       bool clear);
Result<bool> ApplyCodexSettingEdit(TOMLTable& doc, std::string_view field, const json::Value& value,
                                   bool clear);
Result<bool> ApplyCodexTopLevel(TOMLTable& doc, const std::string& key, const json::Value& value,
                                bool clear);
Result<bool> ApplyCodexFeaturesHooks(TOMLTable& doc, const json::Value& value, bool clear);

}  // namespace zv::harnessconfig
