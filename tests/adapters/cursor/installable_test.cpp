/*
 * Checks that the Cursor adapter files itself in a registry and that its setup writer reports the
 * right paths, capabilities and file writes. The writer works out its paths on each call, so one
 * object gives different answers once the environment changes. Mapping kit content returns a list
 * of writes built from the targets the caller passes in.
 */
#include "adapters/cursor/installable.h"

#include <gtest/gtest.h>

#include "adapters/cursor/homes.h"
#include "support/scoped_env.h"
#include "support/testenv.h"

namespace zv::cursor {
namespace {

TEST(CursorRegistration, FilesTheEmitterAndSetupWriterOnce) {
  framework::Registry registry;
  Register(registry);
  Register(registry);  // a second registration is kept quiet
  ASSERT_NE(registry.GetEmitter("cursor"), nullptr);
  EXPECT_EQ(registry.GetEmitter("cursor")->Target(), "cursor");
  ASSERT_NE(registry.GetInstallable("cursor"), nullptr);
  EXPECT_EQ(registry.GetInstallable("cursor")->ID(), "cursor");
  // This test does not register anything with the default registry, yet the emitter must be there.
  EXPECT_NE(framework::DefaultRegistry().GetEmitter("cursor"), nullptr);
}

TEST(CursorSetupWriter, TargetsAndCapabilitiesFollowTheCursorHome) {
  zv::testing::ScopedHome home;
  zv::testing::ScopedEnv env;
  env.Set(kHomeVariable, "/alt/");
  SetupInstallable inst;
  std::vector<framework::TargetPath> want = {
      {"cursor", "rules_dir", "/alt/.cursor/rules"},
      {"cursor", "skills_dir", "/alt/.cursor/skills"},
      {"cursor", "agents_dir", "/alt/.cursor/agents"},
      {"cursor", "mcp_config", "/alt/.cursor/mcp.json"},
      {"cursor", "hooks_config", "/alt/.cursor/hooks.json"},
  };
  EXPECT_EQ(inst.InstallTargets(), want);
  EXPECT_EQ(inst.KitContentTargets(),
            (std::vector<framework::ContentPath>{{"cursor", "skill", "/alt/.cursor/skills"}}));
  auto config = inst.BuildConfig({{"api_key", json::Value("k")}});
  ASSERT_TRUE(config.ok());
  // The supplied key is accepted but not carried into the result.
  EXPECT_TRUE(config->empty());

  framework::Capabilities caps = inst.Capabilities();
  EXPECT_TRUE(caps.Streaming && caps.Tools && caps.Vision);
  EXPECT_EQ(caps.MaxTokens, 0);
  EXPECT_EQ(caps.MCPConfigPath, "/alt/.cursor/mcp.json");
  auto plan = caps.ResolveCapability({"manage_plan"});
  EXPECT_FALSE(plan.Supported);
  // An unsupported capability still returns its row, so the caller can read the fallback.
  EXPECT_EQ(plan.Row.Fallback, "use_chat_or_skill_plan_flow");
  auto shell = caps.ResolveCapability({"run_shell"});
  EXPECT_TRUE(shell.Supported);
  EXPECT_EQ(shell.Row.NativeName, "Shell");

  // Without any home the targets fall back to "~/.cursor"; the MCP path is
  // not guessed.
  env.Unset(kHomeVariable);
  env.Unset("HOME");
  env.Unset("USERPROFILE");
  // Position 4 is hooks_config, which relies on the target order checked above.
  EXPECT_EQ(inst.InstallTargets()[4].Path, "~/.cursor/hooks.json");
  EXPECT_EQ(inst.Capabilities().MCPConfigPath, "");
}

TEST(CursorSetupWriter, SkillsMapToTheFirstCursorSkillTarget) {
  SetupInstallable inst;
  framework::KitContent content;
  content.Skills = {{"review", "ns", "---\nname: review\n---\n", "skills/review/SKILL.md"},
                    {"tidy", "", "Tidy.\n", ""}};
  content.AgentsMDContent = "rules";
  content.MCPServers = {{"fs", "fs-server", {}, "", ""}};
  struct Case {
    const char* name;
    std::vector<framework::ContentPath> targets;
    std::vector<framework::Write> want;
  };
  // The first target with both adapter "cursor" and kind "skill" decides, so "/s" is used and "/t"
  // is not. If that one has an empty path, nothing is written and the search does not move on. The
  // folder comes from the skill's name alone, and the rules text and MCP server produce no writes.
  const std::vector<Case> cases = {
      {"first matching target",
       {{"codex", "skill", "/c"}, {"cursor", "agents_md", "/x"}, {"cursor", "skill", "/s"},
        {"cursor", "skill", "/t"}},
       {{"/s/review/SKILL.md", "---\nname: review\n---\n", 0600, false},
        {"/s/tidy/SKILL.md", "Tidy.\n", 0600, false}}},
      {"no cursor skill target", {{"claude-code", "skill", "/s"}}, {}},
      {"an empty path", {{"cursor", "skill", ""}, {"cursor", "skill", "/t"}}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(inst.MapKitContent(content, c.targets), c.want) << c.name;
}

}  // namespace
}  // namespace zv::cursor
