#include "adapters/claude_code/installable.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/io/writer.h"
#include "install/kitinstall/uninstall.h"
#include "support/scoped_env.h"
#include "support/testenv.h"

namespace zv::claude_code {
namespace {

using framework::ContentPath;
using framework::KitContent;
using framework::Write;
using zv::testing::ReadFile;
using zv::testing::ScopedEnv;
using zv::testing::ScopedHome;
using zv::testing::WriteFile;

class InstallableTest : public ::testing::Test {
 protected:
  void SetUp() override { env_.Unset("ZOLVANE_CLAUDE_HOME"); }
  std::string Settings() const { return home_.home() + "/.claude/settings.json"; }

  ScopedHome home_;
  ScopedEnv env_;
  io::StringWriter notices_;
  ClaudeInstallable installable_{&notices_};
};

TEST_F(InstallableTest, BuildConfigRewritesTheSettingsAsReadSortedAndEscaped) {
  WriteFile(Settings(),
            "{\"theme\": \"dark & light\", \"cleanupPeriodDays\": 123456789012345678901234567890,"
            " \"env\": {\"Z\": \"<z>\", \"A\": 1.50}, \"apiKey\": \"kept-as-found\"}");
  auto writes = installable_.BuildConfig({});
  ASSERT_TRUE(writes.ok()) << writes.error().Message();
  ASSERT_EQ(writes->size(), 1u);
  EXPECT_EQ((*writes)[0], (Write{Settings(),
                                 "{\n"
                                 "  \"apiKey\": \"kept-as-found\",\n"
                                 "  \"cleanupPeriodDays\": 123456789012345678901234567890,\n"
                                 "  \"env\": {\n"
                                 "    \"A\": 1.50,\n"
                                 "    \"Z\": \"\\u003cz\\u003e\"\n"
                                 "  },\n"
                                 "  \"theme\": \"dark \\u0026 light\"\n"
                                 "}\n",
                                 0600, false}));
  // The caller performs the write.
  EXPECT_NE(ReadFile(Settings()).find("dark & light"), std::string::npos);
  EXPECT_EQ(notices_.str(), "");
}

// settings.json would hold the key in the clear; it is left to the
// environment and the user is told where to put it.
TEST_F(InstallableTest, ApiKeyIsNeverWrittenIntoSettings) {
  WriteFile(Settings(), "{\"model\": \"opus\"}\n");
  auto writes = installable_.BuildConfig(
      {{"anthropic_api_key", json::Value("sk-ant-secret-123")}, {"other", json::Value("x")}});
  ASSERT_TRUE(writes.ok()) << writes.error().Message();
  ASSERT_EQ(writes->size(), 1u);
  EXPECT_EQ((*writes)[0].Content, "{\n  \"model\": \"opus\"\n}\n");
  EXPECT_EQ((*writes)[0].Content.find("sk-ant"), std::string::npos);
  EXPECT_EQ(notices_.str(),
            "[!] claude-code install: the Anthropic API key was not written to " + Settings() +
                ", which would hold it in the clear; set ANTHROPIC_API_KEY in the environment "
                "Claude Code runs in instead\n");
  EXPECT_EQ(notices_.str().find("sk-ant"), std::string::npos);

  notices_.clear();
  ASSERT_TRUE(installable_.BuildConfig({{"anthropic_api_key", json::Value("")}}).ok());
  EXPECT_EQ(notices_.str(), "");
}

TEST_F(InstallableTest, BuildConfigWithoutSettingsStartsEmptyAndIgnoresTheClaudeHomeOverride) {
  env_.Set("ZOLVANE_CLAUDE_HOME", home_.home() + "/elsewhere");
  auto writes = installable_.BuildConfig({});
  ASSERT_TRUE(writes.ok()) << writes.error().Message();
  ASSERT_EQ(writes->size(), 1u);
  EXPECT_EQ((*writes)[0], (Write{Settings(), "{}\n", 0600, false}));
}

TEST_F(InstallableTest, BuildConfigFailures) {
  WriteFile(Settings(), "[1, 2]");
  auto bad = installable_.BuildConfig({});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "claude-code install: load existing settings: parse " +
                                       Settings() + ": json: cannot unmarshal array into an object");

  WriteFile(Settings(), "{} {}");
  auto trailing = installable_.BuildConfig({});
  ASSERT_FALSE(trailing.ok());
  EXPECT_EQ(trailing.error().Message(),
            "claude-code install: load existing settings: parse " + Settings() +
                ": trailing JSON content");

  env_.Set("HOME", "");
  env_.Set("USERPROFILE", "");
  auto homeless = installable_.BuildConfig({});
  ASSERT_FALSE(homeless.ok());
  EXPECT_EQ(homeless.error().Message(),
            "claude-code install: resolve settings path: resolve home dir: $HOME is not defined");
  EXPECT_TRUE(installable_.KitContentTargets().empty());
}

TEST_F(InstallableTest, TargetsAreUnderTheUserHome) {
  env_.Set("ZOLVANE_CLAUDE_HOME", home_.home() + "/elsewhere");
  EXPECT_EQ(
      installable_.InstallTargets(),
      (std::vector<framework::TargetPath>{{"claude-code", "config", "~/.claude/settings.json"}}));
  EXPECT_EQ(installable_.KitContentTargets(),
            (std::vector<ContentPath>{
                {"claude-code", "skill", home_.home() + "/.claude/skills"},
                {"claude-code", "agents_md", home_.home() + "/.claude/AGENTS.md"},
            }));
}

TEST_F(InstallableTest, MapKitContentWritesSkillsAndTheRulesBlock) {
  KitContent content;
  content.KitName = "demo";
  content.Skills = {
      {"review", "", "# Review\n", "skills/review/SKILL.md"},
      {"..", "", "# Escape\n", ""},
      {"empty", "", "", ""},
      {"a/../../out", "", "# Out\n", ""},
      {"nested/deep", "", "# Deep\n", ""},
  };
  content.AgentsMDContent = "Be kind.\n\n\n";
  content.MCPServers = {{"srv", "node", {}, "", ""}};
  auto writes = installable_.MapKitContent(content, installable_.KitContentTargets());
  const std::string skills = home_.home() + "/.claude/skills";
  EXPECT_EQ(writes, (std::vector<Write>{
                        {skills + "/review/SKILL.md", "# Review\n", 0644, false},
                        {skills + "/nested/deep/SKILL.md", "# Deep\n", 0644, false},
                        {home_.home() + "/.claude/AGENTS.md",
                         "\n# ---- BEGIN ZOLVANE (do not edit) ----\nBe kind.\n"
                         "# ---- END ZOLVANE ----\n",
                         0644, true},
                    }));
  EXPECT_EQ(notices_.str(),
            "[!] claude-code kit-content: skip skill \"..\": path traversal detected in "
            "\"../SKILL.md\"\n"
            "[!] claude-code kit-content: skip skill \"a/../../out\": path traversal detected in "
            "\"a/../../out/SKILL.md\"\n");
}

TEST_F(InstallableTest, MapKitContentFollowsTheTargetsGiven) {
  KitContent content;
  content.Skills = {{"review", "", "# Review\n", ""}};
  content.AgentsMDContent = "";
  // No skill target, an empty rules text: nothing to write.
  EXPECT_TRUE(installable_
                  .MapKitContent(content, {{"claude-code", "agents_md", "/x/AGENTS.md"}})
                  .empty());
  // The later target of a kind wins.
  auto writes = installable_.MapKitContent(
      content, {{"claude-code", "skill", "/first"}, {"claude-code", "skill", "/second"}});
  EXPECT_EQ(writes, (std::vector<Write>{{"/second/review/SKILL.md", "# Review\n", 0644, false}}));
}

// The block the installable appends is exactly what the kit uninstall strips.
TEST_F(InstallableTest, AgentsBlockIsWhatTheUninstallRemoves) {
  const std::string path = home_.home() + "/.claude/AGENTS.md";
  const std::string mine = "# My rules\nkeep this\n";
  WriteFile(path, mine + BuildClaudeAgentsMDSection("kit rules\n"));
  ASSERT_FALSE(kitinstall::StripAgentsMDSection(path));
  EXPECT_EQ(ReadFile(path), mine);
}

TEST(ResolveSkillPath, StaysBelowTheBase) {
  struct Case {
    const char* rel;
    const char* want;  // empty: refused
  };
  for (const Case& c : std::vector<Case>{
           {"a/SKILL.md", "/base/a/SKILL.md"},
           {"./a/./SKILL.md", "/base/a/SKILL.md"},
           {"a/b/../SKILL.md", "/base/a/SKILL.md"},
           {"/abs/SKILL.md", "/base/abs/SKILL.md"},
           {"../SKILL.md", ""},
           {"a/../../SKILL.md", ""},
           {"..", ""},
       }) {
    Result<std::string> got = ResolveSkillPath("/base", c.rel);
    if (*c.want == '\0') {
      ASSERT_FALSE(got.ok()) << c.rel;
      EXPECT_EQ(got.error().Message(), std::string("path traversal detected in \"") + c.rel + "\"");
    } else {
      ASSERT_TRUE(got.ok()) << c.rel;
      EXPECT_EQ(*got, c.want) << c.rel;
    }
  }
}

}  // namespace
}  // namespace zv::claude_code
