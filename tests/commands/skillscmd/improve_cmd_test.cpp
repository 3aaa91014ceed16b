#include "commands/skillscmd/improve_cmd.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "commands/skillscmd/group_run.h"
#include "core/skillevolve/fixture.h"
#include "support/scoped_env.h"

namespace zv::skillscmd {
namespace {

using skillevolve::testing::EvidenceFixture;
using skillevolve::testing::ToolResultLine;
using skillevolve::testing::ToolUseLine;
using skillevolve::testing::UserLine;

Ran Improve(std::vector<std::string> words) {
  words.insert(words.begin(), "improve");
  return RunGroup(OpenerOf(nullptr), std::move(words));
}

std::vector<std::string> Failing(const std::string& cwd) {
  return {UserLine(cwd, "fix the bug in the lexer"),
          ToolUseLine(cwd, "t1", "Bash", json::Value(json::Object{{"command", "go test ./..."}})),
          ToolResultLine(cwd, "t1", "--- FAIL: TestLex\nFAIL", false)};
}

// Each refusal comes before anything is read: the home here has no
// registered project and no session, which would fail otherwise.
TEST(ImproveCmdTest, FlagRulesAreRefusedFirst) {
  zv::testing::ScopedHome home;
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"my-skill", "--session", "s1", "--brief", "--candidate", "./draft", "--dry-run"},
       "evolve.invalid_request: --brief and --candidate are separate steps; pass one of them"},
      {{"my-skill", "--session", "s1"},
       "evolve.dry_run_required: the evidence preview and the brief only run as a dry run; pass --dry-run"},
      {{"my-skill", "--session", "s1", "--brief"},
       "evolve.dry_run_required: the evidence preview and the brief only run as a dry run; pass --dry-run"},
      {{"my-skill", "--session", "s1", "--dry-run", "--kits-dir", "./kits"},
       "evolve.invalid_request: --kits-dir is used only with --brief or --candidate"},
      {{"my-skill", "--session", "s1", "--candidate", home.home() + "/no-such-draft"},
       "evolve.candidate_invalid: the draft directory cannot be opened"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    Ran r = Improve(c.args);
    EXPECT_EQ(r.exit, 2) << r.err;
    EXPECT_EQ(r.jsonCode, "validation_failed");
    EXPECT_EQ(r.message, c.message);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_FALSE(CheckImproveFlags(true, true, "", "./kits"));
  EXPECT_FALSE(CheckImproveFlags(false, false, "./draft", "./kits"));
  EXPECT_EQ(Improve({}).exit, 2);
}

TEST(ImproveCmdTest, PreviewMasksHeldOutEvidence) {
  EvidenceFixture fx;
  std::vector<std::string> lines;
  for (int i = 0; i < 3; ++i) {
    auto f = Failing(fx.ProjectDir);
    lines.insert(lines.end(), f.begin(), f.end());
  }
  fx.Write("s1", lines);
  Ran r = Improve({"my-skill", "--session", "s1", "--project", "app", "--dry-run"});
  ASSERT_EQ(r.exit, 0) << r.err << r.message;
  EXPECT_EQ(r.out.rfind(std::string(skillevolve::kEvidenceNotice) + "\nskill my-skill  status ", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("session s1  9 lines  bugfix"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("s1:0  [held out for the evaluation]\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("next stages: candidate not_run, evaluation not_run, apply not_available, publish not_available\n"),
            std::string::npos);
  Ran js = Improve({"my-skill", "--session", "s1", "--project", "app", "--dry-run", "--json"});
  ASSERT_EQ(js.exit, 0);
  auto v = json::Decode(js.out);
  ASSERT_TRUE(v.ok());
  bool masked = false;
  for (const json::Value& e : v->Get("data")->Get("evidence")->as_array())
    if (e.Get("holdout")) {
      masked = true;
      EXPECT_EQ(e.GetString("summary"), "[held out for the evaluation]");
      int64_t from = -1;
      e.Get("citation")->Get("from")->GetInt64(&from);
      EXPECT_EQ(from, 0);
    }
  EXPECT_TRUE(masked);
  EXPECT_EQ(v->GetString("kind"), "skills.improve");
}

TEST(ImproveCmdTest, ClaudeHomeComesFromTheFirstNonEmptyVariable) {
  zv::testing::ScopedHome home;
  zv::testing::ScopedEnv env;
  env.Set("ZOLVANE_CLAUDE_HOME", "");
  env.Set("CLAUDE_CONFIG_DIR", "/srv/claude");
  EXPECT_EQ(*ImproveClaudeHome(), "/srv/claude");
  env.Set("ZOLVANE_CLAUDE_HOME", "/opt/claude");
  EXPECT_EQ(*ImproveClaudeHome(), "/opt/claude");
  env.Set("ZOLVANE_CLAUDE_HOME", "");
  env.Set("CLAUDE_CONFIG_DIR", "");
  EXPECT_EQ(*ImproveClaudeHome(), home.home() + "/.claude");
}

}  // namespace
}  // namespace zv::skillscmd
