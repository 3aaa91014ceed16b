#include <fmt/format.h>

#include "base/strutil/strutil.h"
#include "cli/render/envelope.h"
#include "cli/term/theme.h"
#include "commands/sessionscmd/sessionscmd.h"
#include "insight/sessions/sessionrecords.h"

namespace zv::sessionscmd {

namespace {

// The command line's spelling, what scripts read from `--json`: snake_case,
// a summary without its title, runtime, tool and skill counts, usage or
// subagents; a message without its parent uuid, sidechain flag, call id or
// usage; a block without its ids and subagent type, its null payloads
// kept; a detail without its runtime, usage, folder, branch or worktree
// flag.
using F = sessions::SessionField;
constexpr F kSummary[] = {F::kId,         F::kProjectId,          F::kStartedAt,
                          F::kEndedAt,    F::kMessageCount,       F::kModel,
                          F::kDurationMs, F::kLastMessagePreview, F::kSizeBytes};
constexpr F kMessage[] = {F::kUuid,     F::kType,      F::kTimestamp,       F::kRole, F::kContent,
                          F::kToolName, F::kToolUseId, F::kParentToolUseId, F::kModel};
constexpr F kBlock[] = {F::kType,   F::kText,    F::kName,      F::kInput,
                        F::kOutput, F::kIsError, F::kTruncated, F::kEncoding};
constexpr F kDetail[] = {F::kId,       F::kProjectId, F::kStartedAt,  F::kModel,
                         F::kMessages, F::kCursor,    F::kParseErrors};
constexpr sessions::SessionForm kForm{.Keys = strutil::KeyCase::kSnake,
                                      .Summary = kSummary,
                                      .Block = kBlock,
                                      .Message = kMessage,
                                      .Detail = kDetail};

}  // namespace

json::Value SummaryJSON(const sessions::Summary& s) {
  return sessions::SessionSummaryRecord(s, kForm);
}

json::Value MessageJSON(const sessions::Message& m) {
  return sessions::SessionMessageRecord(m, kForm);
}

json::Value SessionJSON(const sessions::Session& s) {
  return sessions::SessionDetailRecord(s, kForm);
}

std::string MessageLine(const sessions::Message& m) {
  std::string text;
  bool found = false;
  for (const sessions::ContentBlock& b : m.Content) {
    if (!b.Text.empty()) {
      text = b.Text;
      found = true;
      break;
    }
  }
  if (!found) text = m.ToolName;
  return fmt::format("{}  {:<9}  {}", TerminalSafe(m.Timestamp), TerminalSafe(m.Type),
                     TerminalSafe(text));
}

}  // namespace zv::sessionscmd
