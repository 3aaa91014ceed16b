#include "platform/env/env.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/runtimeinfo/runtimeinfo.h"

namespace zv::env {
namespace {

TEST(Lookup, OverrideAnswersBeforeTheProcessEnvironmentAndRestores) {
  const std::optional<std::string> before = Lookup("PATH");
  {
    ScopedOverride o;
    o.Set("PATH", "/fake/bin").Unset("ZV_ENV_TEST_NEVER_SET").Set("ZV_ENV_TEST_EMPTY", "");
    EXPECT_EQ(Get("PATH"), "/fake/bin");
    EXPECT_FALSE(Has("ZV_ENV_TEST_NEVER_SET"));
    // Set to nothing is set.
    EXPECT_TRUE(Has("ZV_ENV_TEST_EMPTY"));
    EXPECT_EQ(Lookup("ZV_ENV_TEST_EMPTY"), std::optional<std::string>(""));
  }
  EXPECT_EQ(Lookup("PATH"), before);
  EXPECT_FALSE(Has("ZV_ENV_TEST_EMPTY"));
}

TEST(Lookup, NestedOverridesAnswerNewestFirstAndFallThrough) {
  ScopedOverride outer;
  outer.Set("ZV_A", "outer-a").Set("ZV_B", "outer-b");
  {
    ScopedOverride inner;
    inner.Set("ZV_A", "inner-a").Unset("ZV_B");
    EXPECT_EQ(Get("ZV_A"), "inner-a");
    EXPECT_FALSE(Has("ZV_B"));
  }
  EXPECT_EQ(Get("ZV_A"), "outer-a");
  EXPECT_EQ(Get("ZV_B"), "outer-b");
}

TEST(Trimmed, StripsWhiteSpaceAndFirstTrimmedSkipsBlankValues) {
  ScopedOverride o;
  o.Set("ZV_A", "  \t").Set("ZV_B", " /b ").Set("ZV_C", "/c").Unset("ZV_D");
  EXPECT_EQ(Trimmed("ZV_B"), "/b");
  EXPECT_EQ(Get("ZV_B"), " /b ");
  constexpr std::string_view names[] = {"ZV_D", "ZV_A", "ZV_B", "ZV_C"};
  EXPECT_EQ(FirstTrimmed(names), "/b");
  constexpr std::string_view blank[] = {"ZV_D", "ZV_A"};
  EXPECT_EQ(FirstTrimmed(blank), "");
}

TEST(ProductHome, VariableElseHomeFolderElseUnknown) {
  struct Case {
    std::optional<std::string> zolvane_home, home;
    std::string want;
  } cases[] = {
      {"/zv", "/u", "/zv"},
      // Taken as it stands: the strict check is userenv::Home's.
      {"rel/zv", "/u", "rel/zv"},
      {"", "/u", "/u/.zolvane"},
      {std::nullopt, "/u", "/u/.zolvane"},
      {std::nullopt, "", ""},
      {std::nullopt, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    ScopedOverride o;
    if (c.zolvane_home) o.Set("ZOLVANE_HOME", *c.zolvane_home); else o.Unset("ZOLVANE_HOME");
    if (c.home) o.Set("HOME", *c.home); else o.Unset("HOME");
    EXPECT_EQ(ProductHome(), c.want) << c.zolvane_home.value_or("<unset>") << " "
                                     << c.home.value_or("<unset>");
  }
}

TEST(RuntimeHome, ResolvedFromTheRow) {
  ScopedOverride o;
  o.Set("HOME", "/u")
      .Unset("CODEX_HOME")
      .Unset("ZOLVANE_CURSOR_HOME")
      .Unset("ZOLVANE_OMP_HOME")
      .Unset("OMP_HOME")
      .Unset("PI_CODING_AGENT_DIR");
  EXPECT_EQ(CodexHome(), "/u/.codex");
  EXPECT_EQ(CodexHomeOverride(), "");
  EXPECT_EQ(RuntimeHome("omp"), "/u/.omp/agent");

  // codex takes its variable as written: blanks around it name another
  // folder (which codex refuses when it is missing), only empty is unset.
  struct Case {
    const char* value;
    const char* home;
  };
  for (const Case& c : std::vector<Case>{
           {"/elsewhere/codex", "/elsewhere/codex"},
           {"  /elsewhere/codex ", "  /elsewhere/codex "},
           {"   ", "   "},
           {"", "/u/.codex"},
           {"/no/such/folder", "/no/such/folder"},
           {"/with blank/codex", "/with blank/codex"},
       }) {
    o.Set("CODEX_HOME", c.value);
    EXPECT_EQ(CodexHome(), c.home) << "[" << c.value << "]";
    EXPECT_EQ(CodexHomeOverride(), *c.value == '\0' ? "" : c.value) << "[" << c.value << "]";
    EXPECT_EQ(TranscriptHome("codex"), c.home) << "[" << c.value << "]";
  }
  o.Unset("CODEX_HOME");
  // So does claude with its configuration folder.
  o.Set("CLAUDE_CONFIG_DIR", " /cfg ");
  EXPECT_EQ(RuntimeHomeOverride("claude-code"), " /cfg ");
  o.Unset("CLAUDE_CONFIG_DIR");

  // Cursor's variable names the folder that holds .cursor.
  o.Set("ZOLVANE_CURSOR_HOME", "/c");
  EXPECT_EQ(RuntimeHome("cursor"), "/c/.cursor");

  // The first variable that is not blank wins, in the row's order.
  o.Set("ZOLVANE_OMP_HOME", " ").Set("OMP_HOME", "/omp").Set("PI_CODING_AGENT_DIR", "/pi");
  EXPECT_EQ(RuntimeHomeOverride("omp"), "/omp");
  EXPECT_EQ(RuntimeHome("omp"), "/omp");

  EXPECT_EQ(RuntimeHome("no-such-runtime"), "");
  o.Unset("HOME").Unset("CODEX_HOME");
  EXPECT_EQ(CodexHome(), "");
}

// The home zv reads Claude Code's files under is its own variable's, not
// the one that moves Claude Code's configuration: a user who points
// ZOLVANE_CLAUDE_HOME at a copy must see the copy read.
TEST(TranscriptHome, ZvsOwnVariableElseTheRowsFolder) {
  ScopedOverride o;
  o.Set("HOME", "/u").Set("CLAUDE_CONFIG_DIR", "/cfg").Unset("ZOLVANE_CLAUDE_HOME");
  EXPECT_EQ(TranscriptHomeOverride("claude-code"), "");
  EXPECT_EQ(TranscriptHome("claude-code"), "/u/.claude");
  o.Set("ZOLVANE_CLAUDE_HOME", " /copy/claude ");
  EXPECT_EQ(TranscriptHomeOverride("claude-code"), "/copy/claude");
  EXPECT_EQ(TranscriptHome("claude-code"), "/copy/claude");
  o.Set("ZOLVANE_CLAUDE_HOME", "   ");
  EXPECT_EQ(TranscriptHome("claude-code"), "/u/.claude");
  o.Unset("HOME").Unset("ZOLVANE_CLAUDE_HOME");
  EXPECT_EQ(TranscriptHome("claude-code"), "");
  EXPECT_EQ(TranscriptHome("no-such-runtime"), "");
}

// A row that is in no table: its home is what the row declares, with no
// lookup of its own anywhere else.
TEST(RuntimeHome, ResolvedFromARowOutsideTheTable) {
  static constexpr std::string_view kVars[] = {"ZV_TEST_NEWRT_HOME", "ZV_TEST_NEWRT_DIR"};
  runtimeinfo::Descriptor row;
  row.id = "newrt";
  row.checkpoint.env = kVars;
  row.checkpoint.folder = ".newrt/agent";
  ScopedOverride o;
  o.Set("HOME", "/u").Unset("ZV_TEST_NEWRT_HOME").Unset("ZV_TEST_NEWRT_DIR");
  EXPECT_EQ(RuntimeHomeOverride(row), "");
  EXPECT_EQ(RuntimeHome(row), "/u/.newrt/agent");
  EXPECT_EQ(RuntimeHome("newrt"), "");  // not in the table

  o.Set("ZV_TEST_NEWRT_HOME", " ").Set("ZV_TEST_NEWRT_DIR", " /d ");
  EXPECT_EQ(RuntimeHome(row), "/d");
  row.checkpoint.env_holds_folder = true;
  EXPECT_EQ(RuntimeHome(row), "/d/.newrt/agent");

  // Without checkpoint variables the home variable moves it.
  row.checkpoint.env = {};
  row.home_env = "ZV_TEST_NEWRT_DIR";
  EXPECT_EQ(RuntimeHomeOverride(row), "/d");
  o.Unset("ZV_TEST_NEWRT_DIR").Unset("HOME");
  EXPECT_EQ(RuntimeHome(row), "");
}

}  // namespace
}  // namespace zv::env
