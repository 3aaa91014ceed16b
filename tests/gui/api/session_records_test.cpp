// The three spellings of the sessions model: the window's bridge
// (camelCase, which the page's window transport respells), the dashboard's
// routes (snake_case, read as they are) and the `zv sessions ... --json`
// records (snake_case, fewer members, scripts read them). All three are
// pinned here member by member, side by side, over one fixture of the model.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json/json.h"
#include "commands/sessionscmd/sessionscmd.h"
#include "gui/api/sessions.h"
#include "gui/dashboardroutes/sessionroutes.h"
#include "insight/sessions/sessions.h"

namespace zv::api {
namespace {

// The fixture: Claude Code, Codex and Pi, a session outside every
// project, blanks in a project name and a folder, control characters in
// texts, usages that are zero, partly zero or of reasoning alone,
// subagents, and the model's members neither spelling carries (so a leak
// shows).
sessions::Usage Counts(int64_t in, int64_t out, int64_t create, int64_t read, int64_t reasoning) {
  // All five parameters are int64_t, so swapped arguments still compile; the order is input,
  // output, cache creation, cache read, reasoning. The expected totals below equal the sum of the
  // five: Counts(10, 5, 0, 200, 0) gives 215, and Counts(0, 0, 0, 0, 42) gives 42.
  return {.InputTokens = in,
          .OutputTokens = out,
          .CacheCreationTokens = create,
          .CacheReadTokens = read,
          .ReasoningOutputTokens = reasoning};
}

// Claude Code: subagents (one without tokens), a usage with zero counts
// among its others, control characters and a quote in the title; then the
// members neither spelling carries.
sessions::Summary ClaudeSummary() {
  // A hex escape in a C++ string takes every hex digit that follows, so the character after \x01
  // or \x1f must not be 0-9 or a-f; here they are 't' and a blank. The duration agrees with the
  // times: five minutes and half a second is 300500 ms. ModifiedAt, SubagentSpawns, Commands and
  // SubagentFileUsage are the members that appear in none of the expected texts; the row of nines
  // would be easy to spot if it leaked.
  return {.ID = "c1",
          .ProjectID = "app",
          .Title = "fix \x01the\x1f \"build\"\n\tnow",
          .Source = "claude-code",
          .StartedAt = "2026-01-02T00:00:00Z",
          .EndedAt = "2026-01-02T00:05:00.5Z",
          .MessageCount = 7,
          .Model = "claude-sonnet-4",
          .DurationMs = 300500,
          .LastMessagePreview = "done \xe2\x9c\x93",
          .SizeBytes = 4096,
          .ModifiedAt = "2026-01-02T00:06:00Z",
          .Usage = Counts(10, 5, 0, 200, 0),
          .ToolCalls = 3,
          .SkillsUsed = 1,
          .SubagentSpawns = 3,
          .Subagents = {{"explore", 2, Counts(4, 1, 0, 0, 0)}, {"plan", 1, {}}},
          .Commands = {{"/review", 1}},
          .SubagentFileUsage = Counts(9, 9, 9, 9, 9)};
}

// Codex, outside every registered project, nothing spent, no texts.
sessions::Summary CodexSummary() {
  // Members not named here keep their defaults. The expected texts show two treatments of them:
  // plain strings and numbers are still written, as "" and 0, while the usage and the subagents
  // are left out altogether.
  return {.ID = "x1", .Source = "codex", .StartedAt = "2026-01-03T10:00:00Z"};
}

// Pi, a project name with a blank, a usage of reasoning alone.
sessions::Summary PiSummary() {
  // With input and output both zero, a check of those two counts alone would take this usage for
  // an empty one. The 42 reasoning tokens must still bring out a usage with a total of 42.
  return {.ID = "p1",
          .ProjectID = "my app",
          .Title = "plain",
          .Source = "pi",
          .StartedAt = "2026-01-04T00:00:00Z",
          .EndedAt = "2026-01-04T00:00:01Z",
          .MessageCount = 2,
          .Model = "gpt-5",
          .DurationMs = 1000,
          .Usage = Counts(0, 0, 0, 0, 42)};
}

// The plainest message, and the one where all three spellings give the same text, since none of
// its member names has more than one word. It is also the page inside ClaudeDetail, so a change
// here alters the expected texts of both cases.
sessions::Message UserMessage() {
  return {.UUID = "u1",
          .Type = "user",
          .Timestamp = "2026-01-02T00:00:00Z",
          .Role = "user",
          .Content = {{.Type = "text", .Text = "hi\x07 there"}}};
}

// Every member a message and a block can carry, on a sidechain with a
// call id (the two spellings order those two differently); then the
// members neither spelling carries.
sessions::Message AssistantMessage() {
  // The window writes callId and model before isSidechain, while the dashboard writes is_sidechain
  // before call_id and model. IsMeta, TurnUsage, MessageID and RequestID must show up nowhere. The
  // CLI record leaves out more: the block's id and subagent type, and the message's parent UUID,
  // sidechain flag, call id and usage.
  return {.UUID = "a1",
          .Type = "assistant",
          .Timestamp = "2026-01-02T00:00:01Z",
          .Role = "assistant",
          .Content = {{.Type = "tool_use",
                       .ID = "toolu_1",
                       .Name = "Task",
                       .SubagentType = "explore",
                       .Input = json::Value(json::Object{{"prompt", "look in /my dir"}})},
                      {.Type = "text", .Text = "ok", .Truncated = true}},
          .ToolName = "Task",
          .ToolUseID = "toolu_1",
          .ParentToolUseID = "toolu_0",
          .ParentUUID = "u1",
          .IsSidechain = true,
          .IsMeta = true,
          .CallID = "call_a",
          .Usage = Counts(3, 2, 0, 0, 0),
          .TurnUsage = Counts(1, 1, 1, 1, 1),
          .Model = "claude-sonnet-4",
          .MessageID = "msg_1",
          .RequestID = "req_1"};
}

// Codex's tool output: an error text and a base64 one, under a call id.
sessions::Message CodexOutputMessage() {
  // UUID and Role are both unset but are treated differently: the uuid is written as "", the role
  // is left out. The second block's output must pass through as the same base64 text, with the
  // encoding beside it to tell the reader. The ids on the block and on the message are dropped by
  // the CLI record only.
  return {.Type = "function_call_output",
          .Timestamp = "2026-01-03T10:00:02Z",
          .Content = {{.Type = "tool_result",
                       .ToolUseID = "toolu_9",
                       .CallID = "call_9",
                       .Output = json::Value("line\nline2"),
                       .IsError = true},
                      {.Type = "tool_result", .Output = json::Value("AAE="), .Encoding = "base64"}},
          .CallID = "call_9"};
}

// Payloads there but null: the model allows them, though the parser never
// makes one.
sessions::Message NullPayloadMessage() {
  // A payload that is set to null differs from one that is not set. The window and the CLI write
  // "input":null and "output":null here, while the dashboard leaves both members out. In the text
  // blocks of the other fixtures, where no payload is set, none of the three writes one.
  return {.UUID = "n1",
          .Type = "assistant",
          .Timestamp = "2026-01-02T00:00:02Z",
          .Content = {{.Type = "tool_use", .Name = "Read", .Input = json::Value()},
                      {.Type = "tool_result", .Output = json::Value()}}};
}

// A page of a Claude Code session in a folder with a blank.
sessions::Session ClaudeDetail() {
  // The cursor describes a partial read: one message is on the page, the next one is at 1, and the
  // session has 7. The usage repeats that of ClaudeSummary, so its total is again 215. The CLI
  // record drops the usage, folder, branch and worktree flag; the window alone names the source.
  return {.ID = "c1",
          .ProjectID = "app",
          .Source = "claude-code",
          .StartedAt = "2026-01-02T00:00:00Z",
          .Model = "claude-sonnet-4",
          .Usage = Counts(10, 5, 0, 200, 0),
          .Cwd = "/home/u/my project",
          .GitBranch = "feat/x",
          .IsWorktree = true,
          .Messages = std::vector<sessions::Message>{UserMessage()},
          .Cursor = {.Next = 1, .Total = 7},
          .ParseErrors = 2};
}

// A Codex session outside every project with no page read.
sessions::Session CodexDetail() { return {.ID = "x1", .Source = "codex"}; }

// One record in each of the three spellings.
struct Spellings {
  // All three have the same type and are filled by position, so the order window, dashboard, cli
  // has to match the return statements of the Spell overloads.
  json::Value window, dashboard, cli;
};
// The overloads are chosen by the record's type, which lets the case builders below look alike.
// Swapping two calls inside the braces would still compile and would show only as failed
// comparisons.
Spellings Spell(const sessions::Summary& s) {
  return {SessionSummaryToDTO(s), dashboardroutes::SessionSummaryRow(s),
          sessionscmd::SummaryJSON(s)};
}
// Converts a message on its own. The same message inside a session detail is expected to have the
// same text in each spelling, as the user message shows in both places.
Spellings Spell(const sessions::Message& m) {
  return {SessionMessageToDTO(m), dashboardroutes::SessionMessageRow(m),
          sessionscmd::MessageJSON(m)};
}
// The dashboard's function builds a whole document, not a row: its expected text ends with a
// schema_version of 1, which the window and the CLI do not carry.
Spellings Spell(const sessions::Session& s) {
  return {SessionDetailToDTO(s), dashboardroutes::SessionDetailDocument(s),
          sessionscmd::SessionJSON(s)};
}

// One row of the table: the records as already converted, and the exact text wanted for each.
struct Case {
  std::string name;
  Spellings got;
  // In the same order as the members of Spellings. As all three are strings, a mix-up is not
  // caught by the compiler.
  std::string window_want, dashboard_want, cli_want;
};

// Converts the record during the call and keeps only the JSON values. The fixtures can therefore
// be passed as temporaries: the reference is not needed once the case is built.
Case SummaryCase(std::string name, const sessions::Summary& s, std::string window,
                 std::string dashboard, std::string cli) {
  return {std::move(name), Spell(s), std::move(window), std::move(dashboard), std::move(cli)};
}
// The counterpart for messages; the wanted texts follow in the order window, dashboard, cli.
Case MessageCase(std::string name, const sessions::Message& m, std::string window,
                 std::string dashboard, std::string cli) {
  return {std::move(name), Spell(m), std::move(window), std::move(dashboard), std::move(cli)};
}
// The counterpart for a session with its page of messages, again with the wanted texts in the
// order window, dashboard, cli.
Case DetailCase(std::string name, const sessions::Session& s, std::string window,
                std::string dashboard, std::string cli) {
  return {std::move(name), Spell(s), std::move(window), std::move(dashboard), std::move(cli)};
}

// Comparing whole compact texts pins more than the values: a renamed, added, missing or reordered
// member fails too, and so does a change in escaping. A new member in one spelling therefore needs
// an edit in each case that should show it, and no edit in the other two texts.
TEST(SessionRecords, EachSpellingOfEachRecordIsExact) {
  for (const Case& c : std::vector<Case>{
           SummaryCase(
               "claude code summary", ClaudeSummary(),
               R"({"id":"c1","projectId":"app","title":"fix \u0001the\u001f \"build\"\n\tnow",)"
               R"("source":"claude-code","startedAt":"2026-01-02T00:00:00Z",)"
               R"("endedAt":"2026-01-02T00:05:00.5Z","messageCount":7,"model":"claude-sonnet-4",)"
               R"("durationMs":300500,"lastMessagePreview":"done ✓","sizeBytes":4096,)"
               R"("toolCalls":3,"skillsUsed":1,"usage":{"inputTokens":10,"outputTokens":5,)"
               R"("cacheCreationTokens":0,"cacheReadTokens":200,"reasoningOutputTokens":0,)"
               R"("totalTokens":215},"subagents":[{"type":"explore","count":2,)"
               R"("usage":{"inputTokens":4,"outputTokens":1,"cacheCreationTokens":0,)"
               R"("cacheReadTokens":0,"reasoningOutputTokens":0,"totalTokens":5}},{"type":"plan",)"
               R"("count":1}]})",
               R"({"id":"c1","project_id":"app","started_at":"2026-01-02T00:00:00Z",)"
               R"("ended_at":"2026-01-02T00:05:00.5Z","message_count":7,"model":"claude-sonnet-4",)"
               R"("duration_ms":300500,"last_message_preview":"done ✓","size_bytes":4096,)"
               R"("tool_calls":3,"skills_used":1,"usage":{"input_tokens":10,"output_tokens":5,)"
               R"("cache_read_tokens":200,"total_tokens":215},"subagents":[{"type":"explore",)"
               R"("count":2,"usage":{"input_tokens":4,"output_tokens":1,"total_tokens":5}},)"
               R"({"type":"plan","count":1}]})",
               R"({"id":"c1","project_id":"app","started_at":"2026-01-02T00:00:00Z",)"
               R"("ended_at":"2026-01-02T00:05:00.5Z","message_count":7,"model":"claude-sonnet-4",)"
               R"("duration_ms":300500,"last_message_preview":"done ✓","size_bytes":4096})"),
           SummaryCase(
               "codex summary", CodexSummary(),
               R"({"id":"x1","projectId":"","title":"","source":"codex",)"
               R"("startedAt":"2026-01-03T10:00:00Z","endedAt":"","messageCount":0,"model":"",)"
               R"("durationMs":0,"lastMessagePreview":"","sizeBytes":0,"toolCalls":0,)"
               R"("skillsUsed":0})",
               R"({"id":"x1","project_id":"","started_at":"2026-01-03T10:00:00Z","ended_at":"",)"
               R"("message_count":0,"model":"","duration_ms":0,"last_message_preview":"",)"
               R"("size_bytes":0,"tool_calls":0,"skills_used":0})",
               R"({"id":"x1","project_id":"","started_at":"2026-01-03T10:00:00Z","ended_at":"",)"
               R"("message_count":0,"model":"","duration_ms":0,"last_message_preview":"",)"
               R"("size_bytes":0})"),
           SummaryCase(
               "pi summary", PiSummary(),
               R"({"id":"p1","projectId":"my app","title":"plain","source":"pi",)"
               R"("startedAt":"2026-01-04T00:00:00Z","endedAt":"2026-01-04T00:00:01Z",)"
               R"("messageCount":2,"model":"gpt-5","durationMs":1000,"lastMessagePreview":"",)"
               R"("sizeBytes":0,"toolCalls":0,"skillsUsed":0,"usage":{"inputTokens":0,)"
               R"("outputTokens":0,"cacheCreationTokens":0,"cacheReadTokens":0,)"
               R"("reasoningOutputTokens":42,"totalTokens":42}})",
               R"({"id":"p1","project_id":"my app","started_at":"2026-01-04T00:00:00Z",)"
               R"("ended_at":"2026-01-04T00:00:01Z","message_count":2,"model":"gpt-5",)"
               R"("duration_ms":1000,"last_message_preview":"","size_bytes":0,"tool_calls":0,)"
               R"("skills_used":0,"usage":{"reasoning_output_tokens":42,"total_tokens":42}})",
               R"({"id":"p1","project_id":"my app","started_at":"2026-01-04T00:00:00Z",)"
               R"("ended_at":"2026-01-04T00:00:01Z","message_count":2,"model":"gpt-5",)"
               R"("duration_ms":1000,"last_message_preview":"","size_bytes":0})"),
           MessageCase(
               "user message", UserMessage(),
               R"({"uuid":"u1","type":"user","timestamp":"2026-01-02T00:00:00Z","role":"user",)"
               R"("content":[{"type":"text","text":"hi\u0007 there"}]})",
               R"({"uuid":"u1","type":"user","timestamp":"2026-01-02T00:00:00Z","role":"user",)"
               R"("content":[{"type":"text","text":"hi\u0007 there"}]})",
               R"({"uuid":"u1","type":"user","timestamp":"2026-01-02T00:00:00Z","role":"user",)"
               R"("content":[{"type":"text","text":"hi\u0007 there"}]})"),
           MessageCase(
               "assistant message", AssistantMessage(),
               R"({"uuid":"a1","type":"assistant","timestamp":"2026-01-02T00:00:01Z",)"
               R"("role":"assistant","content":[{"type":"tool_use","id":"toolu_1","name":"Task",)"
               R"("subagentType":"explore","input":{"prompt":"look in /my dir"}},{"type":"text",)"
               R"("text":"ok","truncated":true}],"toolName":"Task","toolUseId":"toolu_1",)"
               R"("parentToolUseId":"toolu_0","parentUuid":"u1","callId":"call_a",)"
               R"("model":"claude-sonnet-4","isSidechain":true,"usage":{"inputTokens":3,)"
               R"("outputTokens":2,"cacheCreationTokens":0,"cacheReadTokens":0,)"
               R"("reasoningOutputTokens":0,"totalTokens":5}})",
               R"({"uuid":"a1","type":"assistant","timestamp":"2026-01-02T00:00:01Z",)"
               R"("role":"assistant","content":[{"type":"tool_use","id":"toolu_1","name":"Task",)"
               R"("subagent_type":"explore","input":{"prompt":"look in /my dir"}},{"type":"text",)"
               R"("text":"ok","truncated":true}],"tool_name":"Task","tool_use_id":"toolu_1",)"
               R"("parent_tool_use_id":"toolu_0","parent_uuid":"u1","is_sidechain":true,)"
               R"("call_id":"call_a","model":"claude-sonnet-4","usage":{"input_tokens":3,)"
               R"("output_tokens":2,"total_tokens":5}})",
               R"({"uuid":"a1","type":"assistant","timestamp":"2026-01-02T00:00:01Z",)"
               R"("role":"assistant","content":[{"type":"tool_use","name":"Task",)"
               R"("input":{"prompt":"look in /my dir"}},{"type":"text","text":"ok",)"
               R"("truncated":true}],"tool_name":"Task","tool_use_id":"toolu_1",)"
               R"("parent_tool_use_id":"toolu_0","model":"claude-sonnet-4"})"),
           MessageCase(
               "codex output", CodexOutputMessage(),
               R"({"uuid":"","type":"function_call_output","timestamp":"2026-01-03T10:00:02Z",)"
               R"("content":[{"type":"tool_result","toolUseId":"toolu_9","callId":"call_9",)"
               R"("output":"line\nline2","isError":true},{"type":"tool_result","output":"AAE=",)"
               R"("encoding":"base64"}],"callId":"call_9"})",
               R"({"uuid":"","type":"function_call_output","timestamp":"2026-01-03T10:00:02Z",)"
               R"("content":[{"type":"tool_result","tool_use_id":"toolu_9","call_id":"call_9",)"
               R"("output":"line\nline2","is_error":true},{"type":"tool_result","output":"AAE=",)"
               R"("encoding":"base64"}],"call_id":"call_9"})",
               R"({"uuid":"","type":"function_call_output","timestamp":"2026-01-03T10:00:02Z",)"
               R"("content":[{"type":"tool_result","output":"line\nline2","is_error":true},)"
               R"({"type":"tool_result","output":"AAE=","encoding":"base64"}]})"),
           MessageCase(
               "null payloads", NullPayloadMessage(),
               R"({"uuid":"n1","type":"assistant","timestamp":"2026-01-02T00:00:02Z",)"
               R"("content":[{"type":"tool_use","name":"Read","input":null},{"type":"tool_result",)"
               R"("output":null}]})",
               R"({"uuid":"n1","type":"assistant","timestamp":"2026-01-02T00:00:02Z",)"
               R"("content":[{"type":"tool_use","name":"Read"},{"type":"tool_result"}]})",
               R"({"uuid":"n1","type":"assistant","timestamp":"2026-01-02T00:00:02Z",)"
               R"("content":[{"type":"tool_use","name":"Read","input":null},{"type":"tool_result",)"
               R"("output":null}]})"),
           DetailCase(
               "claude code detail", ClaudeDetail(),
               R"({"id":"c1","projectId":"app","source":"claude-code",)"
               R"("startedAt":"2026-01-02T00:00:00Z","model":"claude-sonnet-4",)"
               R"("usage":{"inputTokens":10,"outputTokens":5,"cacheCreationTokens":0,)"
               R"("cacheReadTokens":200,"reasoningOutputTokens":0,"totalTokens":215},)"
               R"("cwd":"/home/u/my project","gitBranch":"feat/x","isWorktree":true,)"
               R"("messages":[{"uuid":"u1","type":"user","timestamp":"2026-01-02T00:00:00Z",)"
               R"("role":"user","content":[{"type":"text","text":"hi\u0007 there"}]}],)"
               R"("cursor":{"next":1,"total":7},"parseErrors":2})",
               R"({"id":"c1","project_id":"app","started_at":"2026-01-02T00:00:00Z",)"
               R"("model":"claude-sonnet-4","usage":{"input_tokens":10,"output_tokens":5,)"
               R"("cache_read_tokens":200,"total_tokens":215},"cwd":"/home/u/my project",)"
               R"("git_branch":"feat/x","is_worktree":true,"messages":[{"uuid":"u1","type":"user",)"
               R"("timestamp":"2026-01-02T00:00:00Z","role":"user","content":[{"type":"text",)"
               R"("text":"hi\u0007 there"}]}],"cursor":{"next":1,"total":7},"parse_errors":2,)"
               R"("schema_version":1})",
               R"({"id":"c1","project_id":"app","started_at":"2026-01-02T00:00:00Z",)"
               R"("model":"claude-sonnet-4","messages":[{"uuid":"u1","type":"user",)"
               R"("timestamp":"2026-01-02T00:00:00Z","role":"user","content":[{"type":"text",)"
               R"("text":"hi\u0007 there"}]}],"cursor":{"next":1,"total":7},"parse_errors":2})"),
           DetailCase(
               "codex detail", CodexDetail(),
               R"({"id":"x1","projectId":"","source":"codex","startedAt":"","model":"",)"
               R"("isWorktree":false,"messages":[],"cursor":{"next":null,"total":0},)"
               R"("parseErrors":0})",
               R"({"id":"x1","project_id":"","started_at":"","model":"","is_worktree":false,)"
               R"("messages":[],"cursor":{"next":null,"total":0},"parse_errors":0,)"
               R"("schema_version":1})",
               R"({"id":"x1","project_id":"","started_at":"","model":"","messages":[],)"
               R"("cursor":{"next":null,"total":0},"parse_errors":0})"),
       }) {
    // The window's usage keeps its zero counts: the Claude Code summary has
    // "cacheCreationTokens":0 between the others. Only a usage that is zero throughout disappears,
    // as in the Codex summary and for the "plan" subagent.
    EXPECT_EQ(json::Compact(c.got.window), c.window_want) << c.name;
    // The dashboard leaves single zero counts out: the same usage has only input, output, cache
    // read and total. Its summaries and details also carry no source, and its summaries no title.
    EXPECT_EQ(json::Compact(c.got.dashboard), c.dashboard_want) << c.name;
    // The CLI texts have no usage at all, and its summaries stop at size_bytes, before the tool
    // calls, skills and subagents. EXPECT rather than ASSERT lets the remaining spellings and
    // cases still report after a mismatch.
    EXPECT_EQ(json::Compact(c.got.cli), c.cli_want) << c.name;
  }
  // A usage with no tokens converts to null on its own, while in the records above the member is
  // missing, not null.
  EXPECT_TRUE(SessionUsageToDTO({}).is_null());
  // The dashboard's converter has to agree on the empty usage, even though the two differ on
  // single zero counts.
  EXPECT_TRUE(dashboardroutes::SessionUsageRow({}).is_null());
}

}  // namespace
}  // namespace zv::api
