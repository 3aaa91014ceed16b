// The steps every format side of the harness configuration shares, and the
// Claude JSON side's own steps. Used inside the package and by its tests.
#pragma once

#include <string>
#include <string_view>

#include "base/errors/result.h"
#include "install/harnessconfig/harnessconfig.h"

namespace zv::harnessconfig {

// --- Shared steps. ---

// Trims nothing but refuses a blank Path ("path is required"), makes Path
// absolute and clean, and fills an empty BackupKind with "harness-config"
// (formerly `normalized`).
Result<Source> Normalized(const Source& source);
// Normalizes, then checks that Path lies inside AllowlistRoot (when set)
// with no linked, non-directory or redirected folder on the way; a final
// link must resolve inside the root too (formerly `validatePath`).
Error ValidatePath(const Source& source);
// The whole file; a missing file reads as no bytes.
Result<std::string> ReadFileOptional(const std::string& path);
Fingerprint FingerprintBytes(std::string_view bytes);
struct FingerprintedBytes {
  Fingerprint fingerprint;
  std::string bytes;
};
Result<FingerprintedBytes> ReadFingerprint(const std::string& path);
// Creates the file's parent folder and its missing ancestors (0750).
Error EnsureDir(const std::string& path);
// The write step of an apply: validates again, refuses a file whose
// fingerprint is no longer read_fp, and writes After only when something
// changes, after copying a non-empty old file to a backup. Returns the
// backup path ("" when none was taken).
Result<std::string> CommitWrite(const Source& source, const Fingerprint& read_fp,
                                const std::string& path, std::string_view before,
                                std::string_view after, bool changed);
// The caller's check of an apply: a non-empty expected fingerprint must be
// the one just read, else a ConflictError.
Error CheckExpected(const ReadResult& read, const Fingerprint& expected);
// The rest of an apply once its preview is made on the file as read: the
// fault point, then the guarded write step. Returns the backup path.
Result<std::string> CommitPreview(const ReadResult& read, const PreviewResult& preview);
// Encoder failures: the package's own errors pass, others are wrapped in
// ErrReadOrWrite (formerly `asIO`).
Error AsIO(const Error& err);
// "harnessconfig: read or write failed: <what>: <cause>", matching
// ErrReadOrWrite.
Error IoError(std::string_view what, const Error& cause);

// Fault points of an apply: after the edit was previewed on the file as read
// (before the write step looks at the file again), and just before the
// atomic write.
inline constexpr const char* kApplyFaultAfterPreview = "harnessconfig.apply.after-preview";
inline constexpr const char* kApplyFaultBeforeWrite = "harnessconfig.apply.before-write";

// --- Claude JSON side. ---

Result<ReadResult> ReadClaude(const Source& source);
Result<PreviewResult> PreviewClaude(const MCPEdit& edit, const ReadResult& read);
Result<ApplyOutcome> ApplyClaude(const Source& source, const Fingerprint& expected,
                                 const MCPEdit& edit);

Result<ClaudeDoc> LoadClaudeDoc(std::string_view bytes);
// The canonical form of a Claude JSON document's top-level members: sorted
// by name, two spaces per level, a final line feed, "<", ">", "&", U+2028
// and U+2029 escaped in strings. Inner member order and number spellings of
// the members are kept.
std::string EncodeCanonicalJSON(json::Object top);
// "json: cannot unmarshal <type of got> into <into>".
Error JsonUnmarshalError(const json::Value& got, std::string_view into);
// The canonical form: top-level members and servers sorted by name, two
// spaces per level, a final line feed, "<", ">", "&", U+2028 and U+2029
// escaped in strings.
Result<std::string> EncodeClaudeDoc(const ClaudeDoc& doc);

struct EditResult {
  bool changed = false;
  ServerSummary summary;
};
Result<EditResult> ApplyClaudeMCPEdit(ClaudeDoc& doc, const MCPEdit& edit);
Result<EditResult> ApplyClaudeUpsert(ClaudeDoc& doc, const MCPServerWrite& write);
Result<EditResult> ApplyClaudeRemove(ClaudeDoc& doc, std::string_view name);

Error ValidateMCPServerWrite(const MCPServerWrite& write, std::string_view stored_url);
Error ValidateRemoteURL(std::string_view url, std::string_view stored_url);
Error ValidateHeaderName(std::string_view name);
// The summary of one stored Claude server entry (formerly `claudeServerEntry`).
Result<ServerSummary> ClaudeServerEntry(std::string_view name, const json::Value* entry);
// The compact texts are equal (member order and spelling count; formerly
// `sameJSON`).
bool SameJSON(const json::Value& a, const json::Value& b);

// --- Codex side of MCP server edits. ---

Result<ReadResult> ReadCodex(const Source& source);
Result<PreviewResult> PreviewCodex(const MCPEdit& edit, const ReadResult& read);
Result<ApplyOutcome> ApplyCodex(const Source& source, const Fingerprint& expected,
                                const MCPEdit& edit);

// --- Single-field setting edits. ---

// A field is a member path with "." between its parts; a null value stands
// for "no value", which only a clear accepts.

Result<ReadResult> ReadSettingsClaude(const Source& source);
Result<PreviewResult> PreviewSettingsClaude(std::string_view field, const json::Value& value,
                                            bool clear, const ReadResult& read);
Result<SettingOutcome> ApplySettingsClaude(const Source& source, const Fingerprint& expected,
                                           std::string_view field, const json::Value& value,
                                           bool clear, const SettingApplyOptions& opts);
// The settings document: its top-level members, each kept as read.
Result<json::Object> LoadSettingsDoc(std::string_view bytes);
Result<std::string> EncodeSettingsDoc(const json::Object& top);
// Returns whether the edit changed the members.
Result<bool> ApplySettingsEdit(json::Object& top, std::string_view field, const json::Value& value,
                               bool clear);

}  // namespace zv::harnessconfig
