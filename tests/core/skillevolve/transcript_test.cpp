/*
 * Feeds hand-written session logs to Collect and checks the evidence, outcome and counters in its
 * report, then calls the skill parser and the text classifiers directly. Each log test sets up its
 * own fixture, writes the log as session s1 and requests that id, so the file has to be on disk
 * before Collect runs. Evidence items stand in the order of the log lines behind them, which is
 * why the tests pick them by index.
 */
#include "core/skillevolve/transcript.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/skillevolve/errors.h"
#include "core/skillevolve/fixture.h"

namespace zv::skillevolve {
namespace {

using testing::EvidenceFixture;
using testing::ToolResultLine;
using testing::ToolUseLine;
using testing::UserLine;

json::Value Cmd(const std::string& c) { return json::Value(json::Object{{"command", c}}); }

// Writes the lines as session s1 and collects that session alone, so the report's first session is
// the one under test.
Result<Report> CollectOne(EvidenceFixture& fx, const std::vector<std::string>& lines, const std::string& skill = "my-skill") {
  fx.Write("s1", lines);
  CollectRequest req = fx.Request({"s1"});
  req.Skill = skill;
  return Collect(ctx::Context::Background(), req);
}

TEST(TranscriptTest, UserTextRules) {
  EvidenceFixture fx;
  const std::string& cwd = fx.ProjectDir;
  auto r = CollectOne(fx, {
                       UserLine(cwd, "<command-name>/my-skill</command-name><command-args></command-args>"),
                       UserLine(cwd, "please fix the crash <system-reminder>secret harness</system-reminder> today"),
                       UserLine(cwd, "please fix the crash"),
                       UserLine(cwd, "no, the other file"),
                       UserLine(cwd, "[Request interrupted by user]"),
                       UserLine(cwd, "looks good <system-reminder>never closed and dropped"),
                   });
  ASSERT_TRUE(r.ok()) << r.error().Message();
  const SessionScope& s = r->Sessions[0];
  EXPECT_TRUE(s.SkillObserved);
  EXPECT_EQ(s.TaskCategory, "bugfix");
  EXPECT_EQ(s.Outcome, "verified_success");
  ASSERT_EQ(r->Evidence.size(), 4u);
  EXPECT_EQ(r->Evidence[0].Basis, "first_user_request");
  // The reminder block is cut out and the gap it leaves shrinks to one space.
  EXPECT_EQ(r->Evidence[0].Summary, "please fix the crash today");
  // Citations count lines from 1, and the ID is built from that same line number.
  EXPECT_EQ(r->Evidence[0].Citation.From, 2);
  EXPECT_EQ(r->Evidence[1].Basis, "user_correction");
  EXPECT_EQ(r->Evidence[2].Basis, "user_interrupt");
  EXPECT_EQ(r->Evidence[2].Summary, "The user interrupted the run.");
  EXPECT_EQ(r->Evidence[3].Basis, "user_confirmation");
  EXPECT_EQ(r->Evidence[3].Summary, "looks good");
  EXPECT_EQ(r->Evidence[0].ID, ItemID("s1", "intended_outcome", 2));
  EXPECT_EQ(r->Evidence[0].ID.size(), 15u);
}

TEST(TranscriptTest, ToolResults) {
  EvidenceFixture fx;
  const std::string& cwd = fx.ProjectDir;
  auto r = CollectOne(fx, {
                       UserLine(cwd, "write docs"),
                       ToolResultLine(cwd, "never-seen", "odd", true),
                       ToolUseLine(cwd, "t1", "Bash", Cmd("npm run test")),
                       ToolResultLine(cwd, "t1", "ok", false),
                       ToolUseLine(cwd, "t2", "Bash", Cmd("cat log")),
                       ToolResultLine(cwd, "t2", "FAIL everywhere", false),
                       ToolUseLine(cwd, "t3", "Skill", json::Value(json::Object{{"skill", "kit/My-Skill"}})),
                   });
  ASSERT_TRUE(r.ok()) << r.error().Message();
  // The request, the error and the passing test run count. The output of "cat log" says FAIL, but
  // the call is neither an error nor a verification command, so it leaves no item.
  ASSERT_EQ(r->Evidence.size(), 3u);
  // No tool use carries the id "never-seen", so the summary has no tool name to give.
  EXPECT_EQ(r->Evidence[1].Summary, "a tool reported an error (unclassified)");
  EXPECT_EQ(r->Evidence[2].Summary, "Bash passed (npm run test)");
  EXPECT_EQ(r->Sessions[0].TaskCategory, "documentation");
  // The Skill call names "kit/My-Skill", which matches my-skill by its last part, whatever the
  // case.
  EXPECT_TRUE(r->Sessions[0].SkillObserved);
  EXPECT_EQ(r->Sessions[0].Outcome, "verified_success");
}

TEST(TranscriptTest, MalformedLinesAreCountedNotFatal) {
  EvidenceFixture fx;
  auto r = CollectOne(fx, {UserLine(fx.ProjectDir, "fix"), "{not json", "", UserLine(fx.ProjectDir, "thanks")});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  // The empty line counts towards Lines but is not malformed; "{not json" is the one bad line.
  EXPECT_EQ(r->Sessions[0].MalformedLines, 1);
  EXPECT_EQ(r->Sessions[0].Lines, 4);
}

TEST(TranscriptTest, TenMebibyteBound) {
  // The filler makes room for both messages and three line ends, so the file holds exactly
  // kMaxSessionBytes, plus one byte in the second round.
  for (int extra : {0, 1}) {
    EvidenceFixture fx;
    std::string first = UserLine(fx.ProjectDir, "fix it");
    std::string last = UserLine(fx.ProjectDir, "thanks");
    // first line, a filler line, then the last line: sized to end exactly
    // at the bound (or one byte past it).
    size_t fill = static_cast<size_t>(kMaxSessionBytes) - (first.size() + 1) - (last.size() + 1) - 1 + extra;
    std::string path = fx.SessionDir + "/s1.jsonl";
    {
      // The inner scope closes the stream, which flushes the file before Collect reads it.
      std::ofstream f(path, std::ios::binary);
      f << first << "\n" << std::string(fill, ' ') << "\n" << last << "\n";
    }
    auto r = Collect(ctx::Context::Background(), fx.Request({"s1"}));
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->Sessions[0].Truncated, extra == 1) << extra;
    // One byte too many costs the whole last line, so "thanks" yields no confirmation and the
    // request stands alone.
    EXPECT_EQ(r->Evidence.size(), extra == 1 ? 1u : 2u) << extra;
  }
}

TEST(TranscriptTest, SkillReferences) {
  struct Case {
    const char* In;
    bool Ok;
    const char* Normalized;
    const char* Alias;
  };
  // Input is trimmed and lowercased, a colon becomes a hyphen, and the alias is what follows the
  // slash. A second slash or an inner blank is refused.
  for (const Case& c : std::vector<Case>{{"Kit/My-Skill", true, "kit/my-skill", "my-skill"},
                                         {"@pub/slug", true, "@pub/slug", "slug"},
                                         {"alias:sub", true, "alias-sub", "alias-sub"},
                                         {" local/name ", true, "local/name", "name"},
                                         {"a/b/c", false, "", ""},
                                         {"bad name", false, "", ""}}) {
    auto s = ParseSkill(c.In);
    ASSERT_EQ(s.ok(), c.Ok) << c.In;
    if (!c.Ok) {
      EXPECT_EQ(CodeOf(s.error()), "evolve.invalid_request");
      continue;
    }
    EXPECT_EQ(s->Normalized, c.Normalized);
    EXPECT_EQ(s->Alias, c.Alias);
  }
  auto s = ParseSkill("kit/my-skill");
  EXPECT_TRUE(s->Matches("/my-skill"));
  // Matching goes by alias, so another kit's skill of the same name counts as well.
  EXPECT_TRUE(s->Matches("other/my-skill"));
  EXPECT_FALSE(s->Matches("my-skill2"));
  EXPECT_TRUE(s->MentionedIn("use /my-skill, please"));
  // In running text the leading slash is required; the bare name is no mention.
  EXPECT_FALSE(s->MentionedIn("use my-skill"));
}

TEST(TranscriptTest, Classifiers) {
  // Runs of blanks are folded before the command is compared. The next two cases show that an
  // argument array, the "cmd" key and upper case work too.
  EXPECT_EQ(VerifyKind(Cmd("go   test ./... -run X")), "go test");
  EXPECT_EQ(VerifyKind(json::Value(json::Object{{"command", json::Value(json::Array{"cargo", "test"})}})), "cargo test");
  EXPECT_EQ(VerifyKind(json::Value(json::Object{{"cmd", "PYTEST -q"}})), "pytest");
  EXPECT_EQ(VerifyKind(Cmd("ls -la")), "");
  EXPECT_EQ(FailureCategory("3 failed, 2 passed"), "test_failure");
  EXPECT_EQ(FailureCategory("error: cannot find symbol"), "build_error");
  EXPECT_EQ(FailureCategory("open x: no such file"), "not_found");
  EXPECT_EQ(FailureCategory("context deadline exceeded"), "timeout");
  EXPECT_EQ(FailureCategory("weird"), "unclassified");
  EXPECT_EQ(TaskCategory("please review this"), "review");
  EXPECT_EQ(TaskCategory("hello"), "other");
  // The closing tag may differ in case and hold a blank. One space replaces the block, which with
  // its two neighbours makes three.
  EXPECT_EQ(CutHarnessBlocks("a <bash-stdout x>out</BASH-STDOUT > b"), "a   b");
  // An unclosed block is cut through to the end of the text.
  EXPECT_EQ(CutHarnessBlocks("a <task-notification>never closed"), "a  ");
  EXPECT_EQ(OutputText(json::Value(json::Array{json::Value(json::Object{{"text", "x"}}), "y"})), "x\ny\n");
}

}  // namespace
}  // namespace zv::skillevolve
