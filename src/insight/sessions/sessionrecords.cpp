/*
 * Turns usages, summaries, messages and session details into JSON objects whose members, order and
 * key case a SessionForm decides. Each builder fills a Members table indexed by field, then Spell
 * walks the form's list for that kind of record and moves out the values that are present. Nested
 * records are finished first: a message spells its blocks and usage, a detail its messages and
 * cursor. The same form is handed down, so one document keeps one spelling, and no state outlives
 * a call.
 */
#include "insight/sessions/sessionrecords.h"

#include <array>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace zv::sessions {

namespace {

using F = SessionField;

// Sizes the value table and the check on the names, so it relies on kTotal being the last
// enumerator: a field put after it without a row would pass the check and then index past both
// arrays.
constexpr size_t kFields = static_cast<size_t>(F::kTotal) + 1;

struct Named {
  F Field;
  std::string_view Camel;
};

// Indexed by field: the build fails unless each row stands at its field's
// place and every field has one.
constexpr Named kNames[] = {
    {F::kInputTokens, "inputTokens"},
    {F::kOutputTokens, "outputTokens"},
    {F::kCacheCreationTokens, "cacheCreationTokens"},
    {F::kCacheReadTokens, "cacheReadTokens"},
    {F::kReasoningOutputTokens, "reasoningOutputTokens"},
    {F::kTotalTokens, "totalTokens"},
    {F::kId, "id"},
    {F::kProjectId, "projectId"},
    {F::kTitle, "title"},
    {F::kSource, "source"},
    {F::kStartedAt, "startedAt"},
    {F::kEndedAt, "endedAt"},
    {F::kMessageCount, "messageCount"},
    {F::kModel, "model"},
    {F::kDurationMs, "durationMs"},
    {F::kLastMessagePreview, "lastMessagePreview"},
    {F::kSizeBytes, "sizeBytes"},
    {F::kToolCalls, "toolCalls"},
    {F::kSkillsUsed, "skillsUsed"},
    {F::kUsage, "usage"},
    {F::kSubagents, "subagents"},
    {F::kType, "type"},
    {F::kCount, "count"},
    {F::kToolUseId, "toolUseId"},
    {F::kCallId, "callId"},
    {F::kText, "text"},
    {F::kName, "name"},
    {F::kSubagentType, "subagentType"},
    {F::kInput, "input"},
    {F::kOutput, "output"},
    {F::kIsError, "isError"},
    {F::kTruncated, "truncated"},
    {F::kEncoding, "encoding"},
    {F::kUuid, "uuid"},
    {F::kTimestamp, "timestamp"},
    {F::kRole, "role"},
    {F::kContent, "content"},
    {F::kToolName, "toolName"},
    {F::kParentToolUseId, "parentToolUseId"},
    {F::kParentUuid, "parentUuid"},
    {F::kIsSidechain, "isSidechain"},
    {F::kCwd, "cwd"},
    {F::kGitBranch, "gitBranch"},
    {F::kIsWorktree, "isWorktree"},
    {F::kMessages, "messages"},
    {F::kCursor, "cursor"},
    {F::kParseErrors, "parseErrors"},
    {F::kNext, "next"},
    {F::kTotal, "total"},
};

// A row missing from the middle fails in the loop, because the rows after it sit one place early;
// a missing last row passes the loop and is caught by the size comparison.
constexpr bool InFieldOrder() {
  for (size_t i = 0; i < std::size(kNames); ++i) {
    if (kNames[i].Field != static_cast<F>(i)) return false;
  }
  return std::size(kNames) == kFields;
}
static_assert(InFieldOrder());

std::string_view CamelName(F f) { return kNames[static_cast<size_t>(f)].Camel; }

// One record's members as the walk made them, spelt out in a form's order;
// a member the walk left out, or the form does not name, is not written.
class Members {
 public:
  void Set(F f, json::Value v) { values_[static_cast<size_t>(f)] = std::move(v); }
  // Elements of an initializer list are const, so each value is copied here; built arrays and
  // usage records go through the single-member form, which can move them.
  void Set(std::initializer_list<std::pair<F, json::Value>> members) {
    for (const auto& [f, v] : members) Set(f, v);
  }
  // Texts that stay out when empty.
  void SetTexts(std::initializer_list<std::pair<F, const std::string&>> texts) {
    // The pairs hold references to the caller's strings, which need to live only for this call: a
    // text that is kept is copied into its value.
    for (const auto& [f, v] : texts) {
      if (!v.empty()) Set(f, v);
    }
  }
  void SetFlag(F f, bool v) {
    if (v) Set(f, true);
  }
  void SetUsage(const sessions::Usage& u, const SessionForm& form) {
    json::Value v = SessionUsageRecord(u, form);
    // A null record means there is no usage to tell, so the key is dropped instead of being
    // written as null.
    if (!v.is_null()) Set(F::kUsage, std::move(v));
  }
  // Callable only on an rvalue because it moves the values out: a table is spelt once, and a field
  // belongs in an order only once.
  json::Value Spell(std::span<const F> order, strutil::KeyCase keys) && {
    json::Object o;
    for (F f : order) {
      std::optional<json::Value>& v = values_[static_cast<size_t>(f)];
      // With snake_case keys a kMessageCount of 3 becomes "message_count": 3; a field in the order
      // that was not set adds nothing.
      if (v) o.Set(strutil::Key(keys, CamelName(f)), std::move(*v));
    }
    return json::Value(std::move(o));
  }

 private:
  std::array<std::optional<json::Value>, kFields> values_;
};

// A detail's cursor, the same in every spelling.
constexpr F kCursorMembers[] = {F::kNext, F::kTotal};

// What a summary and a detail both say of their session.
template <typename S>
void SetSession(Members& r, const S& s, const SessionForm& form) {
  // These five are written even when their text is empty, unlike those given to SetTexts.
  r.Set({{F::kId, s.ID},
         {F::kProjectId, s.ProjectID},
         {F::kSource, s.Source},
         {F::kStartedAt, s.StartedAt},
         {F::kModel, s.Model}});
  r.SetUsage(s.Usage, form);
}

json::Value BlockRecord(const sessions::ContentBlock& b, const SessionForm& form) {
  Members r;
  r.Set(F::kType, b.Type);
  r.SetTexts({{F::kId, b.ID},
              {F::kToolUseId, b.ToolUseID},
              {F::kCallId, b.CallID},
              {F::kText, b.Text},
              {F::kName, b.Name},
              {F::kSubagentType, b.SubagentType},
              {F::kEncoding, b.Encoding}});
  // An absent input is never written; one that is present but null is written only if the form
  // keeps null payloads.
  if (b.Input && (form.NullPayloads || !b.Input->is_null())) r.Set(F::kInput, *b.Input);
  if (b.Output && (form.NullPayloads || !b.Output->is_null())) r.Set(F::kOutput, *b.Output);
  r.SetFlag(F::kIsError, b.IsError);
  r.SetFlag(F::kTruncated, b.Truncated);
  return std::move(r).Spell(form.Block, form.Keys);
}

}  // namespace

json::Value SessionUsageRecord(const sessions::Usage& u, const SessionForm& form) {
  const int64_t total = u.TotalTokens();
  // Tested before ZeroCounts matters, so a form that shows zero counts still gets null here, not
  // an object of zeros.
  if (total == 0) return json::Value();
  Members r;
  for (const auto& [f, n] : {std::pair{F::kInputTokens, u.InputTokens},
                             {F::kOutputTokens, u.OutputTokens},
                             {F::kCacheCreationTokens, u.CacheCreationTokens},
                             {F::kCacheReadTokens, u.CacheReadTokens},
                             {F::kReasoningOutputTokens, u.ReasoningOutputTokens},
                             {F::kTotalTokens, total}}) {
    // With ZeroCounts off, 5 input and 0 output tokens give inputTokens but no outputTokens; the
    // total is not 0 at this point, so it passes either way.
    if (n != 0 || form.ZeroCounts) r.Set(f, n);
  }
  return std::move(r).Spell(form.Usage, form.Keys);
}

// ModifiedAt, SubagentSpawns, Commands and SubagentFileUsage have no SessionField, so no form can
// show them without a new field and a row in kNames.
json::Value SessionSummaryRecord(const sessions::Summary& s, const SessionForm& form) {
  Members r;
  SetSession(r, s, form);
  r.Set({{F::kTitle, s.Title},
         {F::kEndedAt, s.EndedAt},
         {F::kMessageCount, s.MessageCount},
         {F::kDurationMs, s.DurationMs},
         {F::kLastMessagePreview, s.LastMessagePreview},
         {F::kSizeBytes, s.SizeBytes},
         {F::kToolCalls, s.ToolCalls},
         {F::kSkillsUsed, s.SkillsUsed}});
  if (!s.Subagents.empty()) {
    json::Array subs;
    for (const sessions::SubagentInvocation& i : s.Subagents) {
      Members e;
      e.Set(F::kType, i.Type);
      e.Set(F::kCount, i.Count);
      // A subagent without tokens keeps its type and count and loses only the usage member.
      e.SetUsage(i.Usage, form);
      subs.push_back(std::move(e).Spell(form.Subagent, form.Keys));
    }
    r.Set(F::kSubagents, json::Value(std::move(subs)));
  }
  return std::move(r).Spell(form.Summary, form.Keys);
}

json::Value SessionMessageRecord(const sessions::Message& m, const SessionForm& form) {
  Members r;
  r.Set({{F::kUuid, m.UUID}, {F::kType, m.Type}, {F::kTimestamp, m.Timestamp}});
  r.SetTexts({{F::kRole, m.Role},
              {F::kToolName, m.ToolName},
              {F::kToolUseId, m.ToolUseID},
              {F::kParentToolUseId, m.ParentToolUseID},
              {F::kParentUuid, m.ParentUUID},
              {F::kCallId, m.CallID},
              {F::kModel, m.Model}});
  r.SetFlag(F::kIsSidechain, m.IsSidechain);
  json::Array content;
  for (const sessions::ContentBlock& b : m.Content) content.push_back(BlockRecord(b, form));
  // Set even for a message without blocks, which then carries an empty list.
  r.Set(F::kContent, json::Value(std::move(content)));
  r.SetUsage(m.Usage, form);
  return std::move(r).Spell(form.Message, form.Keys);
}

json::Value SessionDetailRecord(const sessions::Session& s, const SessionForm& form) {
  Members r;
  SetSession(r, s, form);
  r.SetTexts({{F::kCwd, s.Cwd}, {F::kGitBranch, s.GitBranch}});
  r.Set({{F::kIsWorktree, s.IsWorktree}, {F::kParseErrors, s.ParseErrors}});
  json::Array messages;
  if (s.Messages) {
    for (const sessions::Message& m : *s.Messages)
      messages.push_back(SessionMessageRecord(m, form));
  }
  r.Set(F::kMessages, json::Value(std::move(messages)));
  Members cursor;
  // Next is set to an explicit null when there is no further page, so the key stays; leaving it
  // unset would make Spell drop it.
  cursor.Set(F::kNext, s.Cursor.Next ? json::Value(*s.Cursor.Next) : json::Value());
  cursor.Set(F::kTotal, s.Cursor.Total);
  r.Set(F::kCursor, std::move(cursor).Spell(kCursorMembers, form.Keys));
  return std::move(r).Spell(form.Detail, form.Keys);
}

}  // namespace zv::sessions
