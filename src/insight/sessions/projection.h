// One transcript turned into the numbers the analytics index keeps, without
// building a full Summary: start and duration, provider and model, tokens,
// tool calls, skill uses with their outcome, readable lines, and the
// projects (of a caller's list) the session belongs to.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/ctx/context.h"
#include "base/errors/result.h"
#include "platform/fsutil/file.h"
#include "insight/sessions/sessions.h"

namespace zv::sessions {

struct AnalyticsSkillEvent {
  std::string Skill;
  std::string Kit;
  std::string Status;  // "succeeded", "failed", "unknown"
  std::string DateBucket;
  std::string DurationBucket;  // "<1s", "1-10s", "10-60s", ">60s", "unknown"
  std::chrono::system_clock::time_point Occurred;
  std::string ToolUseID;  // empty for a start without a key
};

struct AnalyticsSession {
  std::chrono::system_clock::time_point StartedAt{};
  std::string StartedAtText;  // the first timestamp as written
  bool HasStartedAt = false;
  bool StartedAtInvalid = false;
  std::string Provider;
  std::string Model;
  sessions::Usage Usage;
  int MessageCount = 0;
  int64_t DurationMs = 0;
  int ToolCalls = 0;
  int SkillsUsed = 0;
  int SubagentSpawns = 0;
  int ParsedLines = 0;
  int SkippedLines = 0;
  // Of the skipped lines, those refused for a token count that is negative
  // or does not fit in 64 bits.
  int64_t BadTokenLines = 0;
  std::vector<AnalyticsSkillEvent> SkillEvents;
  std::vector<int> ProjectIndexes;
  // The responses counted here (each once within the file), for counting a
  // response copied into several transcripts once across them.
  std::vector<CountedResponse> Responses;
  std::string ResponseKeys;  // the keys Responses point into
};

// source is a runtime id: its row's session_project_match tells how the
// lines name the session's project (an unknown id: by a line's "cwd").
Result<AnalyticsSession> ProjectAnalyticsSession(const ctx::Context& ctx, const std::string& path,
                                                 std::string_view source,
                                                 const fsutil::FileInfo& info,
                                                 const std::vector<std::string>& projects);

std::string AnalyticsDateBucket(std::chrono::system_clock::time_point t);
// A skill name as tool calls and run events may carry it: 1 to 64 ASCII
// letters, digits and ":" "/" "_" "-".
bool ValidSkillName(std::string_view s);
// "<1s", "1-10s", "10-60s" or ">60s".
std::string SkillDurationBucket(int64_t ms);
std::string AnalyticsSkillKit(std::string_view skill);

}  // namespace zv::sessions
