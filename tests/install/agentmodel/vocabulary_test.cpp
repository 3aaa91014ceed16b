#include "install/agentmodel/vocabulary.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <iterator>
#include <filesystem>

#include "platform/runtimeinfo/runtimeinfo.h"
#include "support/scoped_env.h"
#include "support/testenv.h"

namespace zv::agentmodel {
namespace {

TEST(AgentModelVocabulary, KeysAndFields) {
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
  EXPECT_EQ(GatedPolicyWarning("", "claude-code", {"sonnet"}, {"b"}, {}), "");
  EXPECT_EQ(GatedPolicyWarning("", "grok", {}, {}, {}), "");
  // "agents." sorts before the tier name.
  EXPECT_EQ(GatedPolicyWarning("", "grok", {"sonnet"}, {"b"}, {"smol"}),
            "config agent_models.grok.agents.b, agent_models.grok.roles.smol, "
            "agent_models.grok.sonnet is not applied: " +
                UnsupportedRuntimeError("grok").Message() +
                " (`zv agents model` rejects grok for the same reason); `zv config prefs unset "
                "agent_models.grok` removes it (add `--scope project` for project config)");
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
      {"claude-code", "inherit", true},
      {"claude-code", "fable", true},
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
  for (const Case& c : cases)
    EXPECT_EQ(!ValidateModel(c.runtime, c.model), c.ok) << c.runtime << " " << c.model;
  EXPECT_FALSE(ValidateAgentSlug("code-reviewer"));
  EXPECT_EQ(ValidateAgentSlug("Code_Reviewer").Message(),
            "\"Code_Reviewer\" is not a valid agent name (kebab-case, e.g. tarsel)");
  EXPECT_TRUE(ValidateAgentSlug("Code_Reviewer"));
  EXPECT_FALSE(ValidateReasoningEffort("high"));
  EXPECT_TRUE(ValidateReasoningEffort("very high"));
  EXPECT_EQ(ValidateRoleModel(" @plan").Message(),
            "a role binding must name a model, not another role");
  EXPECT_FALSE(ValidateRoleModel("anthropic/opus"));
}

// The first failing check names the fault; the order matters (white space
// before a bad first character, a Cursor slash before the tier test).
TEST(AgentModelVocabulary, ModelMessagesPerRuntime) {
  struct Case {
    const char* runtime;
    const char* model;
    const char* want;  // "" for accepted
  } cases[] = {
      {"codex", "   ", "it is empty"},
      {"codex", " gpt-5 ", "a model ID must not contain whitespace"},
      {"codex", "gpt\x7f", "a model ID must contain only printable characters"},
      {"codex", "Sonnet", "\"Sonnet\" is a capability tier, not a model ID Codex publishes"},
      {"codex", "inherit", ""},
      {"codex", "@smol", "a model ID must not start with \"@\""},
      {"codex", "#x", "a model ID must not start with \"#\""},
      {"codex", "'x", "a model ID must not start with \"'\""},
      {"codex", "gpt-5.4/mini", ""},
      {"claude-code", "sonnet", ""},
      {"omp", "@smol", ""},
      {"omp", "@Smol",
       "\"@Smol\" is not an OMP role alias (@advisor, @commit, @default, @designer, @plan, "
       "@slow, @smol, @task, @tiny, @vision)"},
      {"omp", "opus",
       "\"opus\" is a capability tier, not an OMP model; use a provider/model ID or a role alias "
       "(@advisor, @commit, @default, @designer, @plan, @slow, @smol, @task, @tiny, @vision)"},
      {"cursor", "openai/opus", "a Cursor model ID is not provider-qualified"},
      {"cursor", "haiku", "\"haiku\" is a capability tier, not a model ID Cursor publishes"},
      {"pi", "anthropic/claude-sonnet-4-5", ""},
      {"pi", "fable",
       "\"fable\" is a capability tier, not a Pi model; use a provider/model ID such as "
       "anthropic/claude-sonnet-4-5"},
      {"grok", "", "it is empty"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ValidateModel(c.runtime, c.model).Message(), c.want) << c.runtime << " " << c.model;
  Error grok = ValidateModel("grok", "x");
  EXPECT_TRUE(errors::Is(grok, ErrCapabilityGated()));
  EXPECT_EQ(grok.Message().rfind("subagent model management is capability-gated for grok: "
                                 "Zolvane has no verified per-agent model field",
                                 0),
            0u);
}

// A row's refusal of tier names is a format read at run time: every row
// that has one must fill it with the value, leaving no placeholder behind.
TEST(AgentModelVocabulary, EveryRowsTierRefusalNamesTheValue) {
  for (const runtimeinfo::Descriptor& d : runtimeinfo::Table()) {
    if (d.agent_models != runtimeinfo::AgentModels::kOverride) continue;
    const std::string msg = ValidateModel(d.id, "opus").Message();
    if (d.model_ids.tier_refusal.empty()) {
      EXPECT_EQ(msg, "") << d.id;
      continue;
    }
    EXPECT_EQ(msg.rfind("\"opus\" is a capability tier", 0), 0u) << d.id << ": " << msg;
    EXPECT_EQ(msg.find("{}"), std::string::npos) << d.id << ": " << msg;
  }
}

TEST(AgentModelVocabulary, CapabilitiesRolesAndTiers) {
  std::vector<std::string> order;
  for (const auto& c : Capabilities()) order.push_back(c.Runtime);
  EXPECT_EQ(order, (std::vector<std::string>{"agy", "claude-code", "codex", "cursor", "dsh",
                                             "grok", "omp", "opencode", "pi"}));
  ASSERT_NE(RuntimeCapability("pi"), nullptr);
  EXPECT_EQ(RuntimeCapability("pi")->Status, "supported-with-limitations");
  EXPECT_EQ(RuntimeCapability("vim"), nullptr);
  EXPECT_TRUE(IsCapabilityGated("agy"));
  EXPECT_EQ(RoleOf(" @smol ").Name, "smol");
  EXPECT_FALSE(RoleOf("@Smol").Ok);
  EXPECT_FALSE(RoleOf("smol").Ok);
  EXPECT_FALSE(RoleOf("@").Ok);
  EXPECT_TRUE(IsTier("inherit"));
  EXPECT_FALSE(IsTier("Opus"));
  EXPECT_TRUE(InheritsByOmission("pi"));
  EXPECT_FALSE(InheritsByOmission("cursor"));
}

// Each runtime's status, whether its limitation starts as users have read
// it, and whether "inherit" is written as no model line.
TEST(AgentModelVocabulary, EachRuntimesStatus) {
  struct Case {
    std::string runtime;
    std::string status;
    std::string limitation_start;  // "" means no limitation
    bool inherits_by_omission;
  };
  const Case cases[] = {
      {"agy", "capability-gated", "Antigravity agent frontmatter accepts only", false},
      {"claude-code", "supported", "", false},
      {"codex", "supported", "", true},
      {"cursor", "supported", "", false},
      {"dsh", "capability-gated", "DSH has no markdown agent surface", false},
      {"grok", "capability-gated", "Zolvane has no verified per-agent model field", false},
      {"omp", "supported-with-limitations", "OMP resolves an @role model", true},
      {"opencode", "capability-gated", "OpenCode agent models are provider-qualified", false},
      {"pi", "supported-with-limitations", "the model in .pi/agents frontmatter", true},
  };
  ASSERT_EQ(Capabilities().size(), std::size(cases));
  for (const Case& c : cases) {
    const Capability* cap = RuntimeCapability(c.runtime);
    ASSERT_NE(cap, nullptr) << c.runtime;
    EXPECT_EQ(cap->Status, c.status) << c.runtime;
    EXPECT_EQ(cap->Limitation.rfind(c.limitation_start, 0), 0u) << c.runtime;
    EXPECT_EQ(cap->Limitation.empty(), c.limitation_start.empty()) << c.runtime;
    EXPECT_EQ(IsCapabilityGated(c.runtime), c.status == "capability-gated") << c.runtime;
    EXPECT_EQ(InheritsByOmission(c.runtime), c.inherits_by_omission) << c.runtime;
  }
  EXPECT_EQ(RuntimeCapability("portable"), nullptr);
  EXPECT_FALSE(InheritsByOmission("portable"));
  EXPECT_FALSE(InheritsByOmission("vim"));
}

TEST(AgentModelVocabulary, AgentKeys) {
  struct Case {
    const char* name;
    const char* key;
  } cases[] = {
      {"Code_Reviewer 2", "code-reviewer-2"},
      {"--a__b--", "a-b"},
      {"!!!", ""},
      {"caf\xc3\xa9 bot", "caf-bot"},
  };
  for (const Case& c : cases) EXPECT_EQ(AgentKey(c.name), c.key) << c.name;
}

TEST(AgentModelVocabulary, CodexSignIn) {
  zv::testing::TempDir dir;
  struct Case {
    const char* auth;  // nullptr: no file
    const char* mode;
  } cases[] = {
      {nullptr, ""},
      {"not json", ""},
      {R"({"auth_mode":" ChatGPT "})", "chatgpt"},
      {R"({"auth_mode":"apikey","tokens":{"a":1}})", "apikey"},
      {R"({"tokens":{"id":"x"}})", "chatgpt"},
      {R"({"tokens":null,"OPENAI_API_KEY":"  "})", ""},
      {R"({"OPENAI_API_KEY":"sk-1"})", "apikey"},
  };
  for (const Case& c : cases) {
    std::string path = dir.path() + "/auth.json";
    std::remove(path.c_str());
    if (c.auth) zv::testing::WriteFile(path, c.auth);
    EXPECT_EQ(CodexAuthMode(dir.path()), c.mode) << (c.auth ? c.auth : "(none)");
  }
  EXPECT_EQ(CodexAuthMode("  "), "");
  EXPECT_EQ(CodexModelUnusableReason(" GPT-5.4-mini ", "chatgpt"),
            "model \"GPT-5.4-mini\" is not available to a ChatGPT-account Codex login, so Codex "
            "rejects the agent's tasks");
  EXPECT_EQ(CodexModelUnusableReason("gpt-5.4-mini", "apikey"), "");
  EXPECT_EQ(CodexModelUnusableReason("gpt-5.4-mini", ""), "");
  EXPECT_EQ(CodexModelUnusableReason("gpt-5", "chatgpt"), "");
  zv::testing::ScopedEnv env;
  // Relative to the working folder and untrimmed, as codex resolves it.
  env.Set("CODEX_HOME", "  rel/codex ");
  EXPECT_EQ(CodexHome(), std::filesystem::current_path().string() + "/  rel/codex ");
  env.Set("CODEX_HOME", "");
  env.Set("HOME", dir.path());
  EXPECT_EQ(CodexHome(), dir.path() + "/.codex");
}

}  // namespace
}  // namespace zv::agentmodel
