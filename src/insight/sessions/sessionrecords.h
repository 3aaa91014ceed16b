// The sessions model as records: one walk makes every record, and a
// declared form spells it. The walk holds what every spelling shares: an
// empty text, a false flag, a usage whose counts add up to 0 and an empty
// subagent list stay out; a usage carries its total; a detail always
// carries its messages (an empty list when no page was read) and its
// cursor, whose next is null on the last page. A form says, per kind of
// record, which members it carries and in which order, in which case their
// names are spelt (base/strutil/keycase.h), and whether a usage's zero
// counts and a block's null payloads stay out. The window's bridge
// (gui/api/sessions.cpp), the dashboard's routes
// (gui/dashboardroutes/sessionroutes.cpp) and `zv sessions`
// (commands/sessionscmd/view.cpp) each declare one.
#pragma once

#include <cstdint>
#include <span>

#include "base/json/json.h"
#include "base/strutil/keycase.h"
#include "insight/sessions/sessions.h"

namespace zv::sessions {

// Every member of every record, each named once in camelCase (Key spells
// it in snake_case); kTotal stays last.
// clang-format off
enum class SessionField : uint8_t {
  // a usage
  kInputTokens, kOutputTokens, kCacheCreationTokens, kCacheReadTokens, kReasoningOutputTokens,
  kTotalTokens,
  // a summary (and what a detail shares with it), a subagent
  kId, kProjectId, kTitle, kSource, kStartedAt, kEndedAt, kMessageCount, kModel, kDurationMs,
  kLastMessagePreview, kSizeBytes, kToolCalls, kSkillsUsed, kUsage, kSubagents, kType, kCount,
  // a content block
  kToolUseId, kCallId, kText, kName, kSubagentType, kInput, kOutput, kIsError, kTruncated,
  kEncoding,
  // a message
  kUuid, kTimestamp, kRole, kContent, kToolName, kParentToolUseId, kParentUuid, kIsSidechain,
  // a detail and its cursor
  kCwd, kGitBranch, kIsWorktree, kMessages, kCursor, kParseErrors, kNext, kTotal,
};
// clang-format on

struct SessionForm {
  strutil::KeyCase Keys = strutil::KeyCase::kCamel;
  std::span<const SessionField> Usage, Subagent, Summary, Block, Message, Detail;
  // Whether a usage carries its counts that are 0.
  bool ZeroCounts = true;
  // Whether a block carries an input or an output that is there but null.
  bool NullPayloads = true;
};

// The orders both spellings give a usage, a subagent and a content block.
inline constexpr SessionField kSessionUsageMembers[] = {
    SessionField::kInputTokens,           SessionField::kOutputTokens,
    SessionField::kCacheCreationTokens,   SessionField::kCacheReadTokens,
    SessionField::kReasoningOutputTokens, SessionField::kTotalTokens};
inline constexpr SessionField kSessionSubagentMembers[] = {
    SessionField::kType, SessionField::kCount, SessionField::kUsage};
inline constexpr SessionField kSessionBlockMembers[] = {
    SessionField::kType,         SessionField::kId,        SessionField::kToolUseId,
    SessionField::kCallId,       SessionField::kText,      SessionField::kName,
    SessionField::kSubagentType, SessionField::kInput,     SessionField::kOutput,
    SessionField::kIsError,      SessionField::kTruncated, SessionField::kEncoding};

// Null for a usage whose counts add up to 0.
json::Value SessionUsageRecord(const sessions::Usage& u, const SessionForm& form);
json::Value SessionSummaryRecord(const sessions::Summary& s, const SessionForm& form);
json::Value SessionMessageRecord(const sessions::Message& m, const SessionForm& form);
json::Value SessionDetailRecord(const sessions::Session& s, const SessionForm& form);

}  // namespace zv::sessions
