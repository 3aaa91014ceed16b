// Credential redaction of Claude Code session transcripts: a dry run reports
// what the credential patterns (and the values the secrets vault released)
// would mask; an applying, confirmed run snapshots every transcript folder it
// will touch, then rewrites each changed transcript through a temporary
// sibling, never losing a line an agent appends meanwhile.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "base/json/json.h"
#include "platform/diagnostics/redact.h"

namespace zv::sessionredact {

struct Options {
  std::string ZolvaneHome;  // empty: $ZOLVANE_HOME or ~/.zolvane
  std::string ClaudeHome;   // empty: $ZOLVANE_CLAUDE_HOME or ~/.claude
  std::vector<std::string> Projects;
  std::vector<std::string> Sessions;
  bool Apply = false;
  bool ConfirmApply = false;
  bool RedactEmails = false;
};

struct FileReport {
  std::string ProjectID;
  std::string SessionID;
  std::string Path;
  int LinesScanned = 0;
  int MalformedLines = 0;
  bool Changed = false;
  std::map<std::string, int> Replacements;
};

struct SkippedFile {
  std::string Path;
  std::string Reason;
};

struct BackupRef {
  std::string ID;
  std::string Path;
  std::string RootPath;
};

struct Report {
  int SchemaVersion = 1;
  bool DryRun = true;
  int FilesScanned = 0;
  int FilesChanged = 0;
  std::map<std::string, int> Replacements;
  std::vector<SkippedFile> Skipped;
  std::vector<BackupRef> Backups;
  std::vector<FileReport> Files;

  json::Value ToJSON() const;
};

Result<Report> Redact(const ctx::Context& ctx, Options opts);

// Masks credentials in free text (e-mail addresses too, never paths), with
// the released values of home's manifests.
class TextRedactor {
 public:
  std::pair<std::string, std::map<std::string, int>> Redact(std::string_view text) const;

 private:
  friend Result<TextRedactor> NewTextRedactor(const std::string& home);
  std::shared_ptr<const diagnostics::DynamicRedactor> released_;
};
Result<TextRedactor> NewTextRedactor(const std::string& home);

// The fault point between the rewritten copy's completion and the swap.
inline constexpr const char* kBeforeSwapPoint = "sessionredact.before-swap";

}  // namespace zv::sessionredact
