/*
 * These tests read single sessions through GetSessionFromRoots, which looks in a Claude Code root
 * and a Codex root and returns one page of messages along with figures for the session. They check
 * how limit and cursor select lines, how token usage is summed, and which root answers for an ID.
 * Each test writes transcripts into temporary roots and reads them through the fixture's get
 * helper.
 */
#include <gtest/gtest.h>

#include "insight/sessions/sessions.h"
#include "insight/sessions/sessions_fixtures.h"
#include "support/testenv.h"

namespace zv::sessions {
namespace {

using namespace fixtures;
using testing::TempDir;
using testing::WriteFile;

struct Paging : ::testing::Test {
  TempDir claude, codex, disk;
  std::string project = disk.Join("app");
  std::string file(const std::string& id) const {
    return claude.Join("projects/" + DeriveSlug(project) + "/" + id + ".jsonl");
  }
  // The default "-" stands for the fixture's own Claude root, which leaves the empty string free
  // to be passed on as a real argument.
  Result<Session> get(const std::string& id, int limit, int cursor,
                      const std::string& claude_root = "-") {
    return GetSessionFromRoots(ctx::Context::Background(),
                               claude_root == "-" ? claude.path() : claude_root, codex.path(),
                               project, "app", id, limit, cursor);
  }
};

TEST_F(Paging, CursorAndLimitRules) {
  // 250 counted lines: displayable user lines, with blank lines between
  // some and a parse error at index 10.
  std::string body;
  for (int i = 0; i < 250; ++i) {
    if (i == 10) {
      body += "{broken\n";
    } else {
      body += userLine("2026-01-01T00:00:00Z", "m" + std::to_string(i), i == 0 ? project : "") + "\n";
    }
    // Adds two blank lines, one holding just a carriage return; neither counts towards the total
    // or the cursor.
    if (i % 7 == 0) body += "\r\n\n";
  }
  WriteFile(file("s"), body);
  struct Case {
    int limit, cursor;
    size_t messages;
    std::optional<int> next;
  };
  for (const Case& c : std::vector<Case>{{0, 0, 199, 200},
                                         {200, 200, 50, std::nullopt},
                                         {5000, 0, 249, std::nullopt},
                                         {10, -3, 10, 10},
                                         {200, 400, 0, std::nullopt}}) {
    SCOPED_TRACE(::testing::Message() << c.limit << "/" << c.cursor);
    auto s = get("s", c.limit, c.cursor);
    ASSERT_TRUE(s.ok()) << s.error().Message();
    EXPECT_EQ(s->Cursor.Total, 250);
    EXPECT_EQ(s->Cursor.Next, c.next);
    // The broken line is reported on every page, even on those that do not contain it.
    EXPECT_EQ(s->ParseErrors, 1);
    EXPECT_EQ(s->Messages ? s->Messages->size() : 0u, c.messages);
    // A page without messages has no list at all, as opposed to an empty one.
    EXPECT_EQ(s->Messages.has_value(), c.messages > 0);
    EXPECT_EQ(s->Cwd, project);
    EXPECT_EQ(s->Source, "claude-code");
  }
  auto at200 = get("s", 200, 200);
  EXPECT_EQ((*at200->Messages)[0].Content[0].Text, "m200");
}

TEST_F(Paging, UsageCountsEachResponseOnce) {
  WriteFile(file("s"),
            lines({assistantLine("2026-01-01T00:00:00Z", "m1", "r1", 100, 10, "a"),
                   assistantLine("2026-01-01T00:00:00Z", "m1", "r1", 100, 10, "b"),
                   assistantLine("2026-01-01T00:00:01Z", "m2", "r2", 1, 1, "c")}));
  auto s = get("s", 0, 0);
  ASSERT_TRUE(s.ok());
  // Both lines of m1/r1 repeat the same 110 tokens, which count once; m2/r2 adds 2, making 112.
  EXPECT_EQ(s->Usage.TotalTokens(), 112);
  EXPECT_EQ(s->Messages->size(), 3u);  // both lines still show
  EXPECT_EQ(s->Model, "claude-x");
}

TEST_F(Paging, FindsTheSessionAndRefusesWhatIsNotTheProjects) {
  WriteFile(codex.Join("2026/01/01/c1.jsonl"),
            lines({codexMeta("2026-01-01T00:00:00Z", project), codexTokens("t", 100, 0, 100, 0),
                   codexTokens("t", 250, 0, 150, 0), codexTokens("t", 40, 0, 0, 0),
                   codexMessage("t", "user", "hi")}));
  WriteFile(codex.Join("2026/01/01/c2.jsonl"), lines({codexMeta("t", "/another/project")}));
  auto c1 = get("c1", 0, 0);
  ASSERT_TRUE(c1.ok()) << c1.error().Message();
  EXPECT_EQ(c1->Source, "codex");
  // The running total goes 100, 250, 40. The fall to 40 starts a new run, which is added to the
  // finished one: 250 + 40 = 290.
  EXPECT_EQ(c1->Usage.TotalTokens(), 290);
  // The file exists in the Codex root, but its working directory belongs to another project, so it
  // is reported as not found.
  EXPECT_EQ(get("c2", 0, 0).error().Message(), "sessions: session \"c2\" not found");

  // A Claude Code file of the same id wins.
  WriteFile(file("c1"), lines({userLine("t", "claude")}));
  EXPECT_EQ(get("c1", 0, 0)->Source, "claude-code");

  EXPECT_NE(get("a.b", 0, 0).error().Message().find("invalid characters"), std::string::npos);
  // With no Claude root the ID is not refused for its characters; the search simply ends without a
  // match.
  EXPECT_EQ(get("a.b", 0, 0, "").error().Message(), "sessions: session \"a.b\" not found");
  EXPECT_EQ(get("none", 0, 0).error().Message(), "sessions: session \"none\" not found");

  WriteFile(file("empty"), "");
  // An empty transcript is still a session that was found, unlike a missing one: it succeeds with
  // a total of 0.
  auto empty = get("empty", 0, 0);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->Cursor.Total, 0);
  EXPECT_FALSE(empty->Cursor.Next.has_value());
  EXPECT_FALSE(empty->Messages.has_value());

  WriteFile(file("wt"), lines({userLine("t", "x", "C:\\\\r\\\\.claude\\\\worktrees\\\\f")}));
  // The transcript lies in the project's normal folder; the .claude\worktrees part of its working
  // directory marks it as a worktree session.
  EXPECT_TRUE(get("wt", 0, 0)->IsWorktree);
}

}  // namespace
}  // namespace zv::sessions
