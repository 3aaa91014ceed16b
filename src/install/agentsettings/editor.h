// The raw editor of the two agent configuration files a user may edit as
// plain text from the desktop window and the dashboard: Claude Code's user
// settings.json and Codex's user config.toml.
//
// It lists both files with their metadata and content, checks edited content
// without writing, and saves checked content with a backup copy of the old
// file (kind "settings", see backup.h). A save replaces the file atomically
// (readers and a crash see the old or the new text, never a mix), and
// refuses when the file changed after the caller read it (the caller passes
// the fingerprint it was shown) or between the backup and the write, so the
// copy always holds exactly what was replaced. There is no masking: the user
// sees and writes the whole file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/result.h"

namespace zv::agentsettings {

// Files and contents above this many bytes are neither shown nor saved.
inline constexpr size_t kMaxSettingsBytes = 1048576;

// One editable file.
struct FileSpec {
  std::string id;       // "claude-code" or "codex"
  std::string runtime;  // the same
  std::string label;    // "Claude Code settings", "Codex config"
  std::string path;     // <claude home>/settings.json, <codex home>/config.toml
  std::string format;   // "json" or "toml"
};

// The two specs, in this order. The Claude home is $ZOLVANE_CLAUDE_HOME
// (trimmed) or ~/.claude; the Codex home $CODEX_HOME (as set) or ~/.codex.
// Fails with "resolve home dir: <cause>" when the user's home is unknown.
Result<std::vector<FileSpec>> FileSpecs();

// What the editor shows for one file.
struct File {
  std::string ID;
  std::string Runtime;
  std::string Label;
  std::string Path;
  bool Exists = false;
  int64_t SizeBytes = 0;
  std::string ModifiedAt;  // UTC, RFC 3339 with whole seconds ("...Z"); empty when absent
  std::string Content;     // the whole file, when it was read
  std::string LoadError;   // why listing, reading or accepting it failed
  // SHA-256 (64 lower-case hex digits) of the bytes read, empty when they
  // were not read; an absent file has the fingerprint of empty input. A save
  // given this value refuses when the file changed since.
  std::string Fingerprint;
};

struct SaveResult {
  bool Saved = false;
  std::string BackupPath;  // empty when there was no old file
  File file;               // the file as read again after the save
};

struct Validation {
  bool Valid = false;
  std::string Message;
};

// "agentsettings: save rejected before any write was attempted": every
// refusal of Save that comes before anything is touched wraps it.
const Error& ErrSaveRejected();
// "agentsettings: settings file changed since it was read": a save refused
// because the file is no longer what the caller (or the backup) saw. Such a
// refusal also wraps ErrSaveRejected: the file is untouched.
const Error& ErrSettingsChanged();

// Both files, in spec order; never fails as a whole (a file's problem is in
// its LoadError; a failure to find the home gives one entry with ID
// "settings").
std::vector<File> List();

// Checks content for the file id without writing. An unknown id ("unknown
// settings file %q") and a failure to find the home are errors; oversized or
// invalid content is a message.
Result<Validation> Validate(std::string_view id, std::string_view content);

// Checks and saves content for the file id, copying the old file into
// <home>/backups/settings/ first (home_override as in BackupExistingPath).
// expected_fingerprint, when not empty, must equal the fingerprint of the
// file as it is now. Refusals wrap ErrSaveRejected; after the folder step the
// failures are "create settings dir: ...", "stat settings file: ...", the
// backup's own, and "write settings file: ...", and the file keeps its old
// bytes.
Result<SaveResult> Save(std::string_view home_override, std::string_view id,
                        std::string_view content, std::string_view expected_fingerprint = {});

// The check of content by format ("json": an object; "toml": a document;
// anything else passes; formerly `validateContent`).
Error ValidateContent(std::string_view format, std::string_view content);

// The fault point between the backup and the write.
inline constexpr const char* kSaveFaultBeforeWrite = "agentsettings.save.before-write";

}  // namespace zv::agentsettings
