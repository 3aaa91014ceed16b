/*
 * Checks how agent model settings from the user's home and from a project are read, merged and
 * reported. Each test writes YAML into a temporary tree and resolves it from disk. Project values
 * replace the user's key by key, wrong shapes become warnings, and an unparsable file is an error
 * in the home but a warning in the project.
 */
#include "install/configprefs/agentmodels.h"

#include <gtest/gtest.h>

#include "support/testenv.h"

namespace zv::configprefs {
namespace {

using zv::testing::TempDir;
using zv::testing::WriteFile;

class AgentModelsTest : public ::testing::Test {
 protected:
  // Must stay the first member: the two paths below are initialised from it, in declaration order.
  TempDir tmp_;
  std::string home_ = tmp_.Join("home/.zolvane");
  std::string proj_ = tmp_.Join("proj");
};

TEST_F(AgentModelsTest, MergesSpellingsAndNormalisesKeys) {
  WriteFile(home_ + "/config.yaml",
            "agentModels:\n  codex:\n    opus: o-user\n    haiku: h\n"
            "    agents:\n      Code Reviewer:\n        model: m\n        reasoning_effort: low\n");
  WriteFile(proj_ + "/.zolvane/config.yaml",
            "agent_models:\n  codex:\n    opus: o-proj\n  omp:\n    roles:\n      ' plan ':\n"
            "        model: x\n");
  auto r = ResolveAgentModels(home_, proj_);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  ASSERT_TRUE(r->Policies.has_value());
  const AgentPolicy& codex = r->Policies->at("codex");
  // The layers use different spellings of the section name and still merge: the project replaces
  // opus, and haiku survives from the user's file.
  EXPECT_EQ(codex.Tiers.at("opus"), "o-proj");
  EXPECT_EQ(codex.Tiers.at("haiku"), "h");
  EXPECT_EQ(codex.Agents.at("code-reviewer"), (AgentOverride{"m", "low"}));
  EXPECT_EQ(r->Policies->at("omp").Roles.at("plan").Model, "x");
  EXPECT_TRUE(r->Warnings.empty());
}

TEST_F(AgentModelsTest, WrongShapesAreWarnings) {
  struct Case {
    std::string yaml;
    std::vector<std::string> warnings;
    bool policies;
  };
  const std::vector<Case> cases = {
      {"agent_models: 3\n", {"config agent_models is not a mapping; ignoring it"}, false},
      {"agent_models:\n  claude-code:\n    agents:\n      a:\n        model: m\n"
       "        reasoning_effort: low\n",
       {"config agent_models.claude-code.agents.a.reasoning_effort is not an override "
        "claude-code honours; ignoring it"},
       true},
      {"agent_models:\n  codex:\n    opus: 1\n    agents: []\n",
       {"config agent_models.codex.agents is not a mapping; ignoring it",
        "config agent_models.codex.opus is not a string; using the built-in default"},
       false},
  };
  for (const Case& c : cases) {
    WriteFile(home_ + "/config.yaml", c.yaml);
    auto r = ResolveAgentModels(home_, "");
    ASSERT_TRUE(r.ok());
    // The comparison is exact in order too: the last case lists agents before opus, although the
    // YAML has opus first.
    EXPECT_EQ(r->Warnings, c.warnings) << c.yaml;
    // A warning does not by itself drop the policies. The claude-code case keeps model m, while
    // the last case has no valid entry left.
    EXPECT_EQ(r->Policies.has_value(), c.policies) << c.yaml;
  }
}

TEST_F(AgentModelsTest, UnreadableProjectIsAWarningAndLayersStaySeparate) {
  WriteFile(home_ + "/config.yaml", "agent_models:\n  codex:\n    opus: u\n");
  WriteFile(proj_ + "/.zolvane/config.yaml", "agent_models: [\n");
  auto r = ResolveAgentModels(home_, proj_);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Policies->at("codex").Tiers.at("opus"), "u");
  ASSERT_EQ(r->Warnings.size(), 1u);
  // A match at position 0 checks the prefix, leaving the parser's own wording open.
  EXPECT_EQ(r->Warnings[0].rfind(
                "project config " + proj_ + "/.zolvane/config.yaml could not be read (", 0),
            0u);

  WriteFile(proj_ + "/.zolvane/config.yaml", "agent_models:\n  codex:\n    opus: p\n");
  auto layers = ResolveAgentModelLayers(home_, proj_);
  ASSERT_TRUE(layers.ok());
  // Unlike the merged result, the layers keep both values of the same key.
  EXPECT_EQ(layers->User->at("codex").Tiers.at("opus"), "u");
  EXPECT_EQ(layers->Project->at("codex").Tiers.at("opus"), "p");

  // The project file is valid by now, so the failure comes from the home file alone.
  WriteFile(home_ + "/config.yaml", "a: [\n");
  EXPECT_FALSE(ResolveAgentModels(home_, proj_).ok());
}

}  // namespace
}  // namespace zv::configprefs
