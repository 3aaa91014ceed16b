/*
 * Checks the naming rules for agent model overrides: how agent names become keys, which fields a
 * runtime takes, and which models, slugs and efforts are accepted. The validators return an error
 * that tests as true when the value is refused, so EXPECT_FALSE means accepted. Messages are
 * compared word for word, so rewording one in the code means changing it here too.
 */
#include "runtime/agentmodel/vocabulary.h"

#include <gtest/gtest.h>

namespace zv::agentmodel {
namespace {

TEST(AgentModelVocabulary, KeysAndFields) {
  // Letters are lowered, each run of other characters becomes one hyphen, and none is left at
  // either end.
  EXPECT_EQ(AgentKey("  Code_Reviewer  v2!"), "code-reviewer-v2");
  EXPECT_EQ(AgentKey("--A--B--"), "a-b");
  EXPECT_EQ(AgentFields("codex"), (std::vector<std::string>{"model", "reasoning_effort"}));
  EXPECT_EQ(AgentFields("cursor"), (std::vector<std::string>{"model"}));
  EXPECT_TRUE(IsCapabilityGated("opencode"));
  EXPECT_FALSE(IsCapabilityGated("codex"));
  EXPECT_TRUE(errors::Is(UnsupportedRuntimeError("grok"), ErrCapabilityGated()));
  EXPECT_EQ(UnsupportedRuntimeError("vim").Message(),
            "\"vim\" has no agent model override surface (claude-code, codex, cursor, omp, pi)");
}

TEST(AgentModelVocabulary, GatedPolicyWarningListsEveryConfiguredKeySorted) {
  // No warning is due for a runtime that supports overrides, nor for a gated one with nothing
  // configured.
  EXPECT_EQ(GatedPolicyWarning("", "claude-code", {"sonnet"}, {"b"}, {}), "");
  EXPECT_EQ(GatedPolicyWarning("", "grok", {}, {}, {}), "");
  // "agents." sorts before the tier name.
  EXPECT_EQ(GatedPolicyWarning("", "grok", {"sonnet"}, {"b"}, {"smol"}),
            "config agent_models.grok.agents.b, agent_models.grok.roles.smol, "
            "agent_models.grok.sonnet is not applied: " +
                UnsupportedRuntimeError("grok").Message() +
                " (`zv agents model` rejects grok for the same reason); `zv config prefs unset "
                "agent_models.grok` removes it (add `--scope project` for project config)");
  // rfind with position 0 matches only at the start, so this checks the prefix and leaves the rest
  // of the message open.
  EXPECT_EQ(GatedPolicyWarning("project", "opencode", {"opus"}, {}, {}).rfind(
                "project config agent_models.opencode.opus is not applied: ", 0),
            0u);
}

TEST(AgentModelVocabulary, ModelChecks) {
  struct Case {
    const char* runtime;
    const char* model;
    bool ok;
  } cases[] = {
      {"claude-code", "opus", true},
      {"claude-code", "claude-opus-4", true},
      {"claude-code", "inherit", false},
      {"codex", "opus", false},
      {"codex", "gpt 5", false},
      {"codex", "", false},
      {"codex", "-x", false},
      {"cursor", "openai/gpt-5", false},
      {"omp", "@task", true},
      {"omp", "@nope", false},
      {"codex", "@task", false},
      {"pi", "anthropic/claude", true},
      {"grok", "x", false},
      {"codex", "a\x01", false},
  };
  // The same model can pass for one runtime and fail for another: "@task" is good for omp but not
  // for codex.
  for (const Case& c : cases)
    EXPECT_EQ(!ValidateModel(c.runtime, c.model), c.ok) << c.runtime << " " << c.model;
  EXPECT_FALSE(ValidateAgentSlug("code-reviewer"));
  // The slug is refused as it stands, not normalized the way AgentKey would do it.
  EXPECT_TRUE(ValidateAgentSlug("Code_Reviewer"));
  EXPECT_FALSE(ValidateReasoningEffort("high"));
  EXPECT_TRUE(ValidateReasoningEffort("very high"));
  // The leading blank does not hide the "@" that marks a role.
  EXPECT_EQ(ValidateRoleModel(" @plan").Message(),
            "a role binding must name a model, not another role");
  EXPECT_FALSE(ValidateRoleModel("anthropic/opus"));
}

}  // namespace
}  // namespace zv::agentmodel
