#include "insight/sessions/projection.h"

#include "base/timefmt/timefmt.h"

#include <gtest/gtest.h>

#include "insight/sessions/sessions_fixtures.h"
#include "support/testenv.h"

namespace zv::sessions {
namespace {

using namespace fixtures;
using testing::TempDir;
using testing::WriteFile;

std::string skillUse(const std::string& ts, const std::string& id, const std::string& skill) {
  return fmt::format(
      R"({{"type":"assistant","timestamp":"{}","message":{{"content":[{{"type":"tool_use","id":"{}","name":"Skill","input":{{"skill":"{}"}}}}]}}}})",
      ts, id, skill);
}

TEST(Projection, ClaudeTranscript) {
  TempDir dir;
  const std::string path = dir.Join("s.jsonl");
  WriteFile(path, lines({userLine("2026-03-01T10:00:00Z", "go", "/w/app/sub"),
                         assistantLine("2026-03-01T10:00:01Z", "m1", "r1", 100, 10, "a"),
                         assistantLine("2026-03-01T10:00:01Z", "m1", "r1", 100, 10, "b"),
                         skillUse("2026-03-01T10:00:02Z", "t1", "kit:plan"),
                         R"({"type":"user","timestamp":"2026-03-01T10:00:14Z","message":{"content":[{"type":"tool_result","tool_use_id":"t1","is_error":true}]}})",
                         skillUse("2026-03-01T10:00:20Z", "t2", "solo"),
                         R"({"type":"assistant","timestamp":"2026-03-01T10:01:00Z","message":{"model":"claude-x","content":[{"type":"tool_use","name":"Skill","input":{"skill":"bad name"}}]}})",
                         "{broken"}) +
                      std::string(kMaxReadLineBytes + 1, 'x') + "\n");
  auto info = fsutil::Stat(path).value();
  auto a = ProjectAnalyticsSession(ctx::Context::Background(), path, "claude-code", info, {"/w/other", "/w/app"});
  ASSERT_TRUE(a.ok()) << a.error().Message();
  EXPECT_TRUE(a->HasStartedAt);
  EXPECT_EQ(a->DurationMs, 60000);
  EXPECT_EQ(a->Model, "claude-x");
  EXPECT_EQ(a->Provider, "anthropic");
  EXPECT_EQ(a->Usage.TotalTokens(), 110);  // one response over two lines
  ASSERT_EQ(a->Responses.size(), 1u);
  EXPECT_EQ(a->MessageCount, 8);
  EXPECT_EQ(a->ParsedLines, 7);
  EXPECT_EQ(a->SkippedLines, 2);  // the broken line and the over-long one
  EXPECT_EQ(a->SkillsUsed, 3);
  EXPECT_EQ(a->ProjectIndexes, (std::vector<int>{1}));
  ASSERT_EQ(a->SkillEvents.size(), 2u);
  EXPECT_EQ(a->SkillEvents[0].Skill, "kit:plan");
  EXPECT_EQ(a->SkillEvents[0].Kit, "kit");
  EXPECT_EQ(a->SkillEvents[0].Status, "failed");
  EXPECT_EQ(a->SkillEvents[0].DurationBucket, "10-60s");
  EXPECT_EQ(a->SkillEvents[0].DateBucket, "2026-03-01");
  EXPECT_EQ(a->SkillEvents[1].Status, "unknown");  // never answered
  EXPECT_EQ(a->SkillEvents[1].Occurred, timefmt::ParseRFC3339("2026-03-01T10:00:20Z").value());
}

TEST(Projection, CodexTranscriptAndAnInvalidStart) {
  TempDir dir;
  const std::string path = dir.Join("c.jsonl");
  WriteFile(path, lines({codexMeta("not a time", "/w/app"), codexTokens("2026-03-01T00:00:01Z", 100, 0, 100, 0),
                         codexTokens("2026-03-01T00:00:02Z", 250, 0, 150, 0)}));
  auto info = fsutil::Stat(path).value();
  auto a = ProjectAnalyticsSession(ctx::Context::Background(), path, "codex", info, {"/w/app"});
  ASSERT_TRUE(a.ok());
  EXPECT_TRUE(a->StartedAtInvalid);
  EXPECT_FALSE(a->HasStartedAt);
  EXPECT_EQ(a->DurationMs, 0);
  EXPECT_EQ(a->Usage.TotalTokens(), 250);
  EXPECT_EQ(a->ProjectIndexes, (std::vector<int>{0}));
  EXPECT_EQ(AnalyticsDateBucket({}), "");
  EXPECT_FALSE(ProjectAnalyticsSession(ctx::Context::Background(), dir.Join("none"), "codex", info, {}).ok());
}


// A transcript over many reads of the reader's buffer: lines of every
// length fall across the reads' edges, most read in place where they lie
// and some declined by that scan (broken, a bad token count, CRLF and
// escaped texts, which it takes or leaves to the line-by-line reading).
// Every line is still counted once, every response once, and a project is
// still matched only from the first 64 lines.
TEST(Projection, LinesAcrossTheReadsCountOnceEach) {
  TempDir dir;
  const std::string path = dir.Join("long.jsonl");
  std::string body;
  int64_t tokens = 0, parsed = 0, skipped = 0, bad_counts = 0, messages = 0;
  for (int i = 0; i < 900; ++i) {
    const std::string ts = fmt::format("2026-03-01T10:{:02}:{:02}Z", i / 60 % 60, i % 60);
    std::string line;
    if (i == 40) {
      line = userLine(ts, "in the app", "/w/app");  // matched: within the first 64 lines
      ++parsed;
    } else if (i == 70) {
      line = userLine(ts, "too late", "/w/other");  // past the first 64: not matched
      ++parsed;
    } else if (i % 97 == 5) {
      line = "{broken";
      ++skipped;
    } else if (i % 89 == 7) {
      line = R"({"type":"assistant","message":{"id":"neg","usage":{"input_tokens":-4}}})";
      ++skipped;
      ++bad_counts;
    } else {
      // Texts of every length up to a few kilobytes, some with escapes.
      std::string text(static_cast<size_t>(i * 37 % 3000), 'a' + static_cast<char>(i % 26));
      if (i % 5 == 0) text += R"(\n\"quoted\" \u00e9)";
      line = assistantLine(ts, fmt::format("m{}", i), fmt::format("r{}", i), i, 1, text);
      tokens += i + 1;
      ++parsed;
    }
    ++messages;
    body += line + (i % 11 == 3 ? "\r\n" : "\n");
  }
  body.pop_back();  // the last line without its ending
  ASSERT_GT(body.size(), size_t{4} * kSummaryBlockBytes);
  WriteFile(path, body);
  auto info = fsutil::Stat(path).value();
  auto a = ProjectAnalyticsSession(ctx::Context::Background(), path, "claude-code", info,
                                   {"/w/other", "/w/app"});
  ASSERT_TRUE(a.ok()) << a.error().Message();
  EXPECT_EQ(a->MessageCount, messages);
  EXPECT_EQ(a->ParsedLines, parsed);
  EXPECT_EQ(a->SkippedLines, skipped);
  EXPECT_EQ(a->BadTokenLines, bad_counts);
  EXPECT_EQ(a->Usage.TotalTokens(), tokens);
  EXPECT_EQ(a->ProjectIndexes, (std::vector<int>{1}));
}

}  // namespace
}  // namespace zv::sessions
