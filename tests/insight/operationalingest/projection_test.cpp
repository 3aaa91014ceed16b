/*
 * Checks how one batch of JSONL lines becomes session, metric and skill rows plus the checkpoint
 * for the next batch. Small builders write Claude or Codex lines to a temporary file, and
 * project() runs a batch from a given checkpoint within given limits. In the result, B holds the
 * rows and C the place and state to go on from. Tests that span batches pass the first result's C
 * into the second call, as rows cover only the lines of their own batch.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "insight/operationalingest/ingest.h"
#include "support/testenv.h"

namespace zv::operationalingest {
namespace {

using zv::testing::TempDir;
using zv::testing::WriteFile;

const std::string kKey = SessionKey("claude-code", "p1/abc.jsonl");

// The session key is kKey whatever the runtime, so Codex rows in these tests carry it too. A
// failed batch marks the test as failed and returns an empty result.
Projected project(const std::string& path, Checkpoint from = {}, Limits limits = {},
                  const std::string& runtime = "claude-code") {
  auto p = ProjectJsonlBatch(ctx::Context::Background(), path, from, limits, runtime, kKey, 1);
  EXPECT_TRUE(p.ok()) << p.error().Message();
  return p.ok() ? *p : Projected{};
}

// An empty id or request leaves the field out altogether; it is not written as an empty string.
std::string assistant(const std::string& ts, int in, int out, const std::string& id = "",
                      const std::string& req = "") {
  std::string ids = id.empty() ? "" : fmt::format(R"("id":"{}",)", id);
  std::string r = req.empty() ? "" : fmt::format(R"("requestId":"{}",)", req);
  return fmt::format(
      R"({{"type":"assistant",{}"timestamp":"{}","message":{{{}"role":"assistant","usage":{{"input_tokens":{},"output_tokens":{}}},"content":[{{"type":"text","text":"x"}}]}}}})",
      r, ts, ids, in, out);
}

std::string skillUse(const std::string& ts, const std::string& id, const std::string& skill) {
  return fmt::format(
      R"({{"type":"assistant","timestamp":"{}","message":{{"role":"assistant","content":[{{"type":"tool_use","id":"{}","name":"Skill","input":{{"skill":"{}"}}}}]}}}})",
      ts, id, skill);
}

// is_error is written as a JSON boolean, without quotes.
std::string toolResult(const std::string& ts, const std::string& id, bool error) {
  return fmt::format(
      R"({{"type":"user","timestamp":"{}","message":{{"role":"user","content":[{{"type":"tool_result","tool_use_id":"{}","is_error":{}}}]}}}})",
      ts, id, error ? "true" : "false");
}

std::string tokenCount(int64_t total_in, int64_t turn_in) {
  return fmt::format(
      R"({{"type":"event_msg","timestamp":"2026-01-01T00:00:00Z","payload":{{"type":"token_count","info":{{"total_token_usage":{{"input_tokens":{}}},"last_token_usage":{{"input_tokens":{}}}}}}}}})",
      total_in, turn_in);
}

TEST(Projection, KeysAreStableAndLabelled) {
  EXPECT_EQ(kKey.size(), 64u);
  EXPECT_EQ(SessionKey("claude-code", "p1/abc.jsonl"), kKey);
  EXPECT_NE(SessionKey("codex", "p1/abc.jsonl"), kKey);
  // Both lists join to "abc", so the key must also depend on where the parts are divided.
  EXPECT_NE(DeriveOpaqueKey({"ab", "c"}), DeriveOpaqueKey({"a", "bc"}));
}

TEST(Projection, TimestampsToMillis) {
  EXPECT_EQ(ParseRfC3339ToMillis("2026-03-01T08:00:00.123Z"), 1772352000123);
  // Digits past the milliseconds are cut off: .123999 gives 123 and not 124.
  EXPECT_EQ(ParseRfC3339ToMillis("2026-03-01T08:00:00.123999+00:00"), 1772352000123);
  EXPECT_EQ(ParseRfC3339ToMillis("2026-03-01T10:00:00+02:00"), 1772352000000);
  // A time without a zone is refused, since it names no single instant.
  EXPECT_FALSE(ParseRfC3339ToMillis("2026-03-01T08:00:00"));
  EXPECT_FALSE(ParseRfC3339ToMillis(""));
}

TEST(Projection, ClaudeUsageSessionAndOffsets) {
  TempDir d;
  const std::string p = d.Join("s.jsonl");
  const std::string a = assistant("2026-01-01T00:00:01Z", 100, 20);
  const std::string b = assistant("2026-01-01T00:00:05Z", 50, 5);
  // The four lines cover a CRLF ending, a blank line, broken JSON and a plain line.
  WriteFile(p, a + "\r\n\nnot json\n" + b + "\n");
  Projected r = project(p);
  ASSERT_EQ(r.B.Sessions.size(), 1u);
  const SessionRecord& s = r.B.Sessions[0];
  EXPECT_EQ(s.SessionKey, kKey);
  EXPECT_EQ(s.RuntimeID, "claude-code");
  EXPECT_EQ(s.StartedAtMS, 1767225601000);
  EXPECT_EQ(s.EndedAtMS, 1767225605000);
  EXPECT_EQ(s.MessageCount, 3);  // the blank line is no message, the broken one is
  ASSERT_EQ(r.B.Metrics.size(), 1u);
  EXPECT_EQ(r.B.Metrics[0].InputTokens, 150);
  EXPECT_EQ(r.B.Metrics[0].OutputTokens, 25);
  EXPECT_FALSE(r.B.Metrics[0].TokenLanesAreTotals);
  EXPECT_FALSE(r.B.Partial);
  // The offset counts raw bytes: 2 for the CRLF, 1 for the blank line and 9 for "not json" with
  // its line feed.
  EXPECT_EQ(r.C.ByteOffset, static_cast<int64_t>(a.size() + 2 + 1 + 9 + b.size() + 1));
  // The record offset counts the blank line, unlike the message count of 3.
  EXPECT_EQ(r.C.RecordOffset, 4);
  EXPECT_EQ(r.C.ParserVersion, 1u);
}

TEST(Projection, OneResponseWrittenAsSeveralLinesCountsOnce) {
  TempDir d;
  const std::string p = d.Join("s.jsonl");
  const std::string first = assistant("2026-01-01T00:00:01Z", 100, 20, "msg_1", "req_1");
  const std::string again = assistant("2026-01-01T00:00:02Z", 100, 20, "msg_1", "req_1");
  // The lines differ only in their timestamps and repeat the same usage, so adding both would give
  // 200.
  WriteFile(p, first + "\n" + again + "\n");
  EXPECT_EQ(project(p).B.Metrics[0].InputTokens, 100);
  // Split across an append: the second batch still knows the response.
  WriteFile(p, first + "\n");
  Projected one = project(p);
  WriteFile(p, first + "\n" + again + "\n" + assistant("2026-01-01T00:00:03Z", 7, 1, "msg_2", "req_2") + "\n");
  // The repeated line is new to this batch by offset, and only the ids kept in one.C show that it
  // was counted. What remains is the 7 of msg_2.
  Projected two = project(p, one.C);
  ASSERT_EQ(two.B.Metrics.size(), 1u);
  EXPECT_EQ(two.B.Metrics[0].InputTokens, 7);
}

TEST(Projection, LimitsAndUnfinishedLines) {
  TempDir d;
  const std::string p = d.Join("s.jsonl");
  std::string line = R"({"type":"user","timestamp":"2026-01-01T00:00:00Z","c":"aa"})";
  // The numbers below rest on this length: 59 bytes plus the line feed make 60.
  ASSERT_EQ(line.size(), 59u);
  std::string all;
  for (int i = 0; i < 12; ++i) all += (i == 3 ? std::string() : line) + "\n";
  WriteFile(p, all);
  Limits bytes;
  bytes.MaxBytes = 100;
  Projected b = project(p, {}, bytes);
  EXPECT_TRUE(b.B.Partial);
  EXPECT_EQ(b.C.RecordOffset, 2);
  // The byte limit is checked between lines: after 60 bytes the batch goes on, and the line that
  // crosses 100 is still read whole, so it stops at 120.
  EXPECT_EQ(b.C.ByteOffset, 120);
  Limits records;
  records.MaxRecords = 10;
  Projected r = project(p, {}, records);
  EXPECT_TRUE(r.B.Partial);
  EXPECT_EQ(r.C.RecordOffset, 10);
  // Ten records were read, but the fourth is blank and no message.
  EXPECT_EQ(r.B.Sessions[0].MessageCount, 9);

  // A last line without its line feed waits for a later batch.
  WriteFile(p, line + "\n" + line.substr(0, 20));
  Projected open = project(p);
  EXPECT_TRUE(open.B.Partial);
  EXPECT_EQ(open.C.ByteOffset, 60);
  Projected again = project(p, open.C);
  EXPECT_TRUE(again.B.Partial);
  // With just the unfinished line left, the offset stays put, so the line is read from its start
  // once it is complete.
  EXPECT_EQ(again.C.ByteOffset, 60);
  EXPECT_TRUE(again.B.Sessions.empty());

  // Blank lines only: no rows, the checkpoint moves.
  WriteFile(p, "\n\n\n");
  Projected blank = project(p);
  EXPECT_TRUE(blank.B.Sessions.empty());
  EXPECT_TRUE(blank.B.Metrics.empty());
  // The offset still moves past the three bytes, or the same blank lines would be read in each
  // later batch.
  EXPECT_EQ(blank.C.ByteOffset, 3);

  // An offset past the end is refused.
  Checkpoint far;
  far.ByteOffset = 50;
  auto beyond = ProjectJsonlBatch(ctx::Context::Background(), p, far, {}, "claude-code", kKey, 1);
  ASSERT_FALSE(beyond.ok());
  EXPECT_TRUE(errors::Is(beyond.error(), ErrOffsetBeyondSize()));
  EXPECT_NE(beyond.error().Message().find("offset 50, size 3"), std::string::npos);
}

TEST(Projection, SkillUses) {
  struct Case {
    const char* name;
    std::string lines;
    Limits limits;
    std::vector<SkillInvocationRecord> want;
  };
  const std::string use = skillUse("2026-01-01T00:00:01Z", "t1", "docs:write");
  const std::string failed = toolResult("2026-01-01T00:00:04Z", "t1", true);
  // The key is built from the session and the tool use's id, so the same use gets the same key in
  // each batch that reads it.
  const std::string keyed = DeriveOpaqueKey({"skill-event-v1", kKey, "t1"});
  Limits one;
  one.MaxRecords = 1;
  const std::string unpaired = fmt::format(
      R"({{"type":"assistant","timestamp":"2026-01-01T00:00:02Z","message":{{"content":[{{"type":"tool_use","name":"Skill","input":{{"skill":"plain"}}}}]}}}})");
  // A result closes its use with its own time, second 4. A use with no result is written as
  // unknown with the time of the use, but only if the batch reached the end of the file; at a
  // limit the result may still follow. Without an id, the key uses the skill's name and time
  // instead. The part before the colon, docs, is stored separately and is empty for "plain".
  const std::vector<Case> cases = {
      {"result marked as an error", use + "\n" + failed + "\n", {},
       {{keyed, kKey, "docs:write", "docs", "failed", 1767225604000}}},
      {"no result by the end", use + "\n", {}, {{keyed, kKey, "docs:write", "docs", "unknown", 1767225601000}}},
      {"stopped at a limit first", use + "\n" + failed + "\n", one, {}},
      {"no id at all", unpaired + "\n", {},
       {{DeriveOpaqueKey({"skill-event-v1", kKey, "plain", "unpaired", "1767225602000"}), kKey,
         "plain", "", "unknown", 1767225602000}}},
  };
  for (const Case& c : cases) {
    TempDir d;
    WriteFile(d.Join("s.jsonl"), c.lines);
    Projected r = project(d.Join("s.jsonl"), {}, c.limits);
    // Whole lists are compared, so an extra row fails as well.
    EXPECT_EQ(r.B.Skills, c.want) << c.name;
  }
  // A result whose use lay in an earlier batch finds nothing pending.
  TempDir d;
  WriteFile(d.Join("s.jsonl"), use + "\n" + failed + "\n");
  Projected first = project(d.Join("s.jsonl"), {}, one);
  EXPECT_TRUE(project(d.Join("s.jsonl"), first.C).B.Skills.empty());
  // The metrics count the use when its line is read, even though neither batch writes a skill row
  // for it.
  EXPECT_EQ(first.B.Metrics[0].SkillsUsed, 1);
  EXPECT_EQ(first.B.Metrics[0].ToolCalls, 1);
}

TEST(Projection, CodexRunningTotals) {
  TempDir d;
  const std::string p = d.Join("c.jsonl");
  // The totals run 1000, 1500, 0, 200; the fall to 0 starts a second run of the counter.
  WriteFile(p, tokenCount(1000, 1000) + "\n" + tokenCount(1500, 500) + "\n" + tokenCount(0, 0) +
                   "\n" + tokenCount(200, 200) + "\n");
  Projected r = project(p, {}, {}, "codex");
  ASSERT_EQ(r.B.Metrics.size(), 1u);
  const SessionMetricRecord& m = r.B.Metrics[0];
  EXPECT_TRUE(m.TokenLanesAreTotals);
  // 1500 from the finished run plus 200 from the current one. Run holds just the current 200.
  EXPECT_EQ(m.AsTokenLanes().Total(), 1700);
  EXPECT_EQ(m.Run.Total(), 200);
  // Both first values come from the first line, where the total and the turn are 1000, and later
  // lines leave them alone.
  EXPECT_EQ(m.FirstRunTokens, 1000);
  EXPECT_EQ(m.FirstTurnTokens, 1000);
}

TEST(Projection, CancelledBatchGivesNoRows) {
  TempDir d;
  WriteFile(d.Join("s.jsonl"), assistant("2026-01-01T00:00:01Z", 1, 1) + "\n");
  auto c = ctx::WithCancel(ctx::Context::Background());
  // Cancelled before the call, so the batch must return an error even for a file it could read in
  // one go.
  c.cancel();
  auto r = ProjectJsonlBatch(c.ctx, d.Join("s.jsonl"), {}, {}, "claude-code", kKey, 1);
  EXPECT_FALSE(r.ok());
}

}  // namespace
}  // namespace zv::operationalingest
