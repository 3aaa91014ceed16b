/*
 * Covers how agent model settings are resolved from the user config and the project config, and
 * which configured agent names are reported as unmatched. The fixture writes both YAML files to
 * temporary folders, and the tests resolve them through install routes with different run flags.
 * The last test skips the files and builds the two layers in memory.
 */
#include "kits/kitagentmodels/kitagentmodels.h"

#include <gtest/gtest.h>

#include "support/testenv.h"

namespace zv::kitagentmodels {
namespace {

using zv::testing::TempDir;
using zv::testing::WriteFile;

TEST(AgentModelRuntimes, FixedSet) {
  for (const char* t : {"claude-code", "codex", "cursor", "omp", "pi"})
    EXPECT_TRUE(IsAgentModelRuntime(t)) << t;
  // The empty string is tested as well, so a route without a target does not count as an agent
  // model runtime.
  for (const char* t : {"opencode", "portable", "grok", ""}) EXPECT_FALSE(IsAgentModelRuntime(t));
}

class ModelOverridesTest : public ::testing::Test {
 protected:
  // The opus tier is set in both files and haiku in the user file alone, so one lookup shows which
  // layer wins and the other shows that the merge keeps keys the project leaves out.
  void SetUp() override {
    WriteFile(home_.Join("config.yaml"),
              "agent_models:\n  codex:\n    opus: user-opus\n    haiku: user-haiku\n");
    WriteFile(proj_.Join(".zolvane/config.yaml"), "agent_models:\n  codex:\n    opus: proj-opus\n");
  }
  // The project config is found through the ProjectDir of a route; the first route leaves it
  // empty.
  std::vector<installtxn::InstallTargetRoute> Routes() const {
    installtxn::InstallTargetRoute global_codex;
    global_codex.Target = "opencode";
    installtxn::InstallTargetRoute project_codex;
    project_codex.Target = "codex";
    project_codex.ProjectDir = proj_.path();
    return {global_codex, project_codex};
  }
  TempDir home_, proj_;
};

TEST_F(ModelOverridesTest, ProjectMergesOverUserForAProjectRun) {
  auto r = ResolveModelTierOverridesForHome(home_.path(), Routes(), false, false);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  auto codex = PolicyForRuntime(*r, "codex");
  EXPECT_EQ(codex.Tiers.at("opus"), "proj-opus");
  EXPECT_EQ(codex.Tiers.at("haiku"), "user-haiku");
  // A runtime with no entry in either file gives an empty policy, not an error.
  EXPECT_TRUE(PolicyForRuntime(*r, "cursor").Empty());
}

// The two flags are the global run and the build, in that order. A global run ignores the project
// file even though a route names the project, so opus stays user-opus.
TEST_F(ModelOverridesTest, GlobalRunReadsNoProjectAndBuildsReadNothing) {
  auto r = ResolveModelTierOverridesForHome(home_.path(), Routes(), true, false);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(PolicyForRuntime(*r, "codex").Tiers.at("opus"), "user-opus");
  auto b = ResolveModelTierOverridesForHome(home_.path(), Routes(), false, true);
  ASSERT_TRUE(b.ok());
  // A build succeeds with the policies unset, which differs from an empty set, although both
  // config files exist.
  EXPECT_FALSE(b->policies.has_value());
}

TEST_F(ModelOverridesTest, UnreadableUserConfigFails) {
  // The open bracket is never closed, so the YAML does not parse. The error must reach the caller
  // instead of passing as a config without overrides.
  WriteFile(home_.Join("config.yaml"), "agent_models: [\n");
  EXPECT_FALSE(ResolveModelTierOverridesForHome(home_.path(), Routes(), true, false).ok());
}

// The run covers codex, where planner is already known. Of the codex agent keys, reviewer is
// unknown in both layers and gives two warnings, user first. The key under cursor gives none,
// because a runtime outside the run cannot be judged.
TEST(UnmatchedAgentKeys, UserThenProjectPerRuntime) {
  configprefs::AgentModelLayers layers;
  layers.User = configprefs::AgentPolicies{};
  (*layers.User)["codex"].Agents["reviewer"] = {"m", ""};
  (*layers.User)["codex"].Agents["planner"] = {"m", ""};
  (*layers.User)["codex"].Tiers["opus"] = "x";  // tiers are not agents
  (*layers.User)["cursor"].Agents["reviewer"] = {"m", ""};
  layers.Project = configprefs::AgentPolicies{};
  (*layers.Project)["codex"].Agents["reviewer"] = {"m", ""};
  // planner is installed (known from the global state, say); cursor has no
  // scope in this run.
  auto w = UnmatchedAgentKeyWarnings(layers, {"codex"}, {{"codex", {"planner"}}});
  const std::string tail =
      " matches no agent installed for codex; check the agent name (`zv agents model list "
      "--runtime codex` shows them)";
  EXPECT_EQ(w,
            (std::vector<std::string>{"user config agent_models.codex.agents.reviewer" + tail,
                                      "project config agent_models.codex.agents.reviewer" + tail}));
  // With no runtimes in the run, the same layers give no warnings at all.
  EXPECT_TRUE(UnmatchedAgentKeyWarnings(layers, {}, {}).empty());
}

}  // namespace
}  // namespace zv::kitagentmodels
