/*
 * Checks how a kit's agents become Codex agent files and config entries. The first tests take the
 * steps one at a time: choosing a model and effort under a login mode, reading that mode from the
 * login file, rendering the agent file and pruning entries whose file is gone. The fixture then
 * runs the whole emitter on a small kit on disk, where those steps have to agree with each other
 * and with a config the user already has. The login mode is a process-wide hook, so tests that
 * depend on it replace it through a scope guard.
 */
#include "adapters/codex/agents.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "adapters/codex/emitter.h"
#include "core/kitloader/kitloader.h"
#include "core/kitsource/kitsource.h"
#include "support/testenv.h"

namespace zv::codex {
namespace {

using zv::testing::ReadFile;
using zv::testing::TempDir;
using zv::testing::WriteFile;

// One context for the whole process, so the returned reference stays valid.
const ctx::Context& Bg() {
  static const ctx::Context c = ctx::Context::Background();
  return c;
}

// Runs the test body under a given Codex login mode.
class LoginMode {
 public:
  // The swap returns the function that was in place, and the destructor puts it back, so guards
  // have to end in the reverse order of their creation. The lambda holds its own copy of the mode.
  explicit LoginMode(std::string mode)
      : old_(SwapCodexLoginMode([mode] { return mode; })) {}
  ~LoginMode() { SwapCodexLoginMode(old_); }

 private:
  CodexLoginModeFunc old_;
};

TEST(CodexAgents, RuntimeByKitAgentTierAndLogin) {
  struct Case {
    const char* label;
    const char* login;
    const char* kit;
    // Whether the agent is the kit's own. The same kit and key give different models for an owned
    // and an inherited tester.
    bool owned;
    const char* key;
    const char* source;
    // With nullopt the built-in tiers apply; a map replaces the model of a tier it names, as with
    // sonnet here.
    std::optional<std::map<std::string, std::string>> tiers;
    std::string model;   // configured
    std::string effort;  // configured
    CodexAgentRuntime want;
    std::string warning;  // a part of the one warning; empty for none
  };
  // A configured value beats the kit's own rule, that beats the agent table, and the tier in the
  // front matter comes last. So planner with "model: haiku" still gets gpt-6.2-sol at medium,
  // while the unlisted scribe with "model: Opus" takes its model from the tier, whatever the case
  // of the word. A model the login cannot use is dropped without a warning, as explore shows.
  const std::vector<Case> cases = {
      {"the agent table wins over the tier", "chatgpt", "k", true, "planner",
       "---\nmodel: haiku\n---\n", std::nullopt, "", "", {"gpt-6.2-sol", "medium"}, ""},
      {"an API-key model under a ChatGPT login", "chatgpt", "k", true, "explore", "", std::nullopt,
       "", "", {}, ""},
      {"an API-key model under an API-key login", "apikey", "k", true, "explore", "",
       std::nullopt, "", "", {"gpt-5.4-mini", ""}, ""},
      {"the tier of an unlisted agent", "chatgpt", "k", true, "scribe", "---\nmodel: Opus\n---\n",
       std::nullopt, "", "", {"gpt-6.2-sol", ""}, ""},
      {"the kit rule for its own agents", "chatgpt", "velcana", true, "tester", "", std::nullopt,
       "", "", {"gpt-5.6-luna", "max"}, ""},
      {"no kit rule for an inherited agent", "chatgpt", "velcana", false, "tester", "",
       std::nullopt, "", "", {"gpt-6.2-sol", "medium"}, ""},
      {"a tier override", "chatgpt", "k", true, "scribe", "---\nmodel: sonnet\n---\n",
       std::map<std::string, std::string>{{"sonnet", "gpt-7"}}, "", "", {"gpt-7", ""}, ""},
      {"a configured model and effort", "chatgpt", "k", true, "scribe", "", std::nullopt,
       "gpt-7", "high", {"gpt-7", "high"}, ""},
      {"a configured inherit drops the model", "chatgpt", "k", true, "planner", "", std::nullopt,
       "inherit", "", {"", "medium"}, ""},
      {"an effort without a model", "chatgpt", "k", true, "scribe", "", std::nullopt, "",
       "high", {}, "config agent_models.codex.agents.scribe.reasoning_effort is ignored: agent "
                   "\"scribe\" resolves to no model, and an effort is never emitted without one"},
      {"an unusable effort", "chatgpt", "k", true, "planner", "", std::nullopt, "", "Very High",
       {"gpt-6.2-sol", "medium"},
       "config agent_models.codex.agents.planner.reasoning_effort = \"Very High\" is unusable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Made anew in each round, so the hook is restored before the next case sets its own mode.
    LoginMode login(c.login);
    std::vector<std::string> warnings;
    CodexAgentRuntime got = CodexAgentRuntimeFor(c.kit, c.owned, c.key, c.source, c.tiers,
                                                 c.model, c.effort, &warnings);
    EXPECT_EQ(got.Model, c.want.Model);
    EXPECT_EQ(got.Effort, c.want.Effort);
    // An empty string would be found in any warning, so the cases without one need this separate
    // check.
    if (c.warning.empty()) {
      EXPECT_TRUE(warnings.empty()) << warnings.front();
    } else {
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_NE(warnings[0].find(c.warning), std::string::npos) << warnings[0];
    }
  }
}

TEST(CodexAgents, AuthModeFromTheLoginFile) {
  TempDir dir;
  struct Case {
    const char* auth;
    const char* mode;
  };
  // A stated auth_mode wins after trimming and lower-casing, even with tokens present. Without it,
  // tokens that are not null mean a chatgpt login, and after that a key that is not blank means
  // apikey. Text that cannot be parsed gives an empty mode instead of an error.
  const Case cases[] = {
      {R"({"auth_mode": " ChatGPT "})", "chatgpt"},
      {R"({"auth_mode": "apikey", "tokens": {"a": 1}})", "apikey"},
      {R"({"tokens": {"id_token": "x"}})", "chatgpt"},
      {R"({"tokens": null, "OPENAI_API_KEY": "sk-1"})", "apikey"},
      {R"({"OPENAI_API_KEY": "  "})", ""},
      {"not json", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.auth);
    WriteFile(dir.Join("auth.json"), c.auth);
    EXPECT_EQ(CodexAuthMode(dir.path()), c.mode);
  }
  // A missing folder is treated like a login file that says nothing.
  EXPECT_EQ(CodexAuthMode(dir.Join("missing")), "");
}

TEST(CodexAgents, AgentFileForms) {
  // The body goes into a literal string, and a newline is added before the closing quotes. As the
  // body ends in a newline of its own, a blank line shows in the file.
  EXPECT_EQ(RenderAgentToml("planner", "Planner", "plan it\n", "gpt-6.2-sol", "medium"),
            "name = \"planner\"\ndescription = \"Planner\"\nmodel = \"gpt-6.2-sol\"\n"
            "model_reasoning_effort = \"medium\"\ndeveloper_instructions = '''\nplan it\n\n'''\n");
  // The kit's description and its body reach Codex; its front matter does
  // not, but for the tool limits the agent runtime reads.
  EXPECT_EQ(RenderAgentToml("scout", "scout",
                            "---\nname: scout\ndescription: Finds the files that matter\n"
                            "model: haiku\ntools: Read, Grep\n---\nLook around.\n",
                            "", ""),
            "# tools: Read, Grep\nname = \"scout\"\ndescription = \"Finds the files that matter\"\n"
            "developer_instructions = '''\nLook around.\n\n'''\n");
  // A literal string cannot contain ''', so this body falls back to a quoted string with the tab,
  // quotes, backslash and newline escaped. The empty description is replaced by the name, and the
  // effort is left out because there is no model.
  EXPECT_EQ(RenderAgentToml("x", "", "a '''b'''\t\"c\"\\\n", "", "high"),
            "name = \"x\"\ndescription = \"x\"\n"
            "developer_instructions = \"a '''b'''\\t\\\"c\\\"\\\\\\n\"\n");
}

TEST(CodexAgents, PruneOnlyWhatPointsAtMissingManagedFiles) {
  TempDir dir;
  WriteFile(dir.Join("agents/kept.toml"), "name = \"kept\"\n");
  const std::string text =
      "model = \"o3\"\n\n[agents.gone]\nconfig_file = \"agents/gone.toml\"\n\n"
      "[agents.kept]\nconfig_file = \"agents/kept.toml\"\n\n"
      "[agents.mine]\nconfig_file = \"elsewhere/mine.toml\"\n";
  // Only gone qualifies: its path lies in the managed agents folder and the file is missing. The
  // file of mine is missing too, but its path points elsewhere, so the entry is the user's own.
  PrunedAgents got = PruneDanglingAgentEntries(text, dir.path());
  EXPECT_EQ(got.Pruned, std::vector<std::string>{"gone"});
  EXPECT_TRUE(got.Kept.empty());
  EXPECT_EQ(got.Text,
            "model = \"o3\"\n\n[agents.kept]\nconfig_file = \"agents/kept.toml\"\n\n"
            "[agents.mine]\nconfig_file = \"elsewhere/mine.toml\"\n");
  // A sub-table of the dangling agent stays: only the agent's own table
  // goes.
  const std::string nested =
      "[agents.gone]\nconfig_file = \"agents/gone.toml\"\nmodel = \"m\"\n"
      "[agents.gone.extra]\nx = 1\n";
  // The cut runs from the header to the next header, so the agent's own model line goes while the
  // sub-table stays.
  PrunedAgents sub = PruneDanglingAgentEntries(nested, dir.path());
  EXPECT_EQ(sub.Text, "[agents.gone.extra]\nx = 1\n");
  EXPECT_EQ(sub.Pruned, std::vector<std::string>{"gone"});
  // A text the prune cannot check is left alone, and the slugs reported.
  const std::string broken = "[agents.gone]\nconfig_file = \"agents/gone.toml\"\nx = [\n";
  // The unclosed array makes the text invalid TOML. The table is dangling all the same, so its
  // name moves to Kept for the warning.
  PrunedAgents left = PruneDanglingAgentEntries(broken, dir.path());
  EXPECT_EQ(left.Text, broken);
  EXPECT_EQ(left.Kept, std::vector<std::string>{"gone"});
  EXPECT_EQ(FormatKeptDanglingAgentConfigWarning({"a", "b"}),
            "codex emitter: left 2 dangling Zolvane [agents.<slug>] config entries in place "
            "because config.toml could not be rewritten without touching other settings: a, b; "
            "they point to a missing agent file, so remove them by hand");
}

// Holds a kit with three agent exports and emits it into an output folder beside the kits, under a
// scoped home and a fixed login mode. Tests change the kit's files or the existing config and then
// call Emit.
class CodexAgentEmitTest : public ::testing::Test {
 protected:
  // The models expected below hold for this login; fixing it keeps the login of the machine out of
  // the result.
  CodexAgentEmitTest() : login_("chatgpt") {
    out_ = dir_.Join("out");
    // The exports differ on purpose: one has a name with a capital, one takes its name from the
    // file, and one is a folder, which has no counterpart in Codex.
    Put("kit.yaml",
        "name: guard\nversion: \"1.0.0\"\ndescription: g\nexports:\n  agents:\n"
        "    - {name: Planner, path: agents/planner.md}\n    - {path: agents/scribe.md}\n"
        "    - {name: all, path: agents/}\n");
    Put("agents/planner.md", "---\nname: planner\nmodel: haiku\n---\nPlan.\n");
    Put("agents/scribe.md", "---\nmodel: opus\n---\nWrite.\n");
  }
  void Put(const std::string& rel, const std::string& data) {
    WriteFile(dir_.Join("kits/guard/" + rel), data);
  }
  // Loads the kit from disk on every call, so a file changed through Put shows up in the next
  // emit. A kit that fails to load is returned as the error.
  Result<framework::EmitReport> Emit() {
    auto source = kitsource::NewLocalFS(dir_.Join("kits"));
    EXPECT_TRUE(source.ok());
    auto kit = kitloader::Load(Bg(), **source, kitsource::KitID("guard"),
                               {kitloader::WithUserOverridesDir("")});
    EXPECT_TRUE(kit.ok()) << kit.error().Message();
    if (!kit.ok()) return kit.error();
    framework::EmitRequest req;
    // The request shares ownership of the kit, so the loaded value is moved into a shared pointer
    // and must not be used afterwards.
    req.Kit = std::make_shared<const kitloader::Kit>(std::move(kit).value());
    req.Source = *source;
    req.OutDir = out_;
    req.Merge = true;
    req.SkipActivation = true;
    Emitter e;
    return e.Emit(Bg(), req);
  }
  zv::testing::ScopedHome home_;
  LoginMode login_;
  TempDir dir_;
  std::string out_;
};

TEST_F(CodexAgentEmitTest, AgentFilesAndTheirRegistrations) {
  const std::string codex = out_ + "/guard/.codex/";
  // The user has already bound scribe to a file of their own, which sets up a clash with the kit's
  // agent of that name.
  WriteFile(codex + "config.toml",
            "model = \"o3\"\n\n[agents.scribe]\nconfig_file = \"/somewhere/else.toml\"\n");
  auto rep = Emit();
  ASSERT_TRUE(rep.ok()) << rep.error().Message();
  // The file and the name key use the lower-case form, while the description keeps "Planner" as
  // the kit wrote it. The model comes from the agent table, not from the haiku tier.
  EXPECT_EQ(ReadFile(codex + "agents/planner.toml"),
            "name = \"planner\"\ndescription = \"Planner\"\nmodel = \"gpt-6.2-sol\"\n"
            "model_reasoning_effort = \"medium\"\ndeveloper_instructions = '''\n"
            "Plan.\n\n'''\n");
  // The agent file is written even though its registration is held back, so removing the user's
  // entry later is enough for the next emit to bind it.
  EXPECT_NE(ReadFile(codex + "agents/scribe.toml").find("model = \"gpt-6.2-sol\"\n"),
            std::string::npos);
  // The user's scribe table stays; only planner is registered.
  EXPECT_EQ(ReadFile(codex + "config.toml"),
            "model = \"o3\"\n\n[agents.scribe]\nconfig_file = \"/somewhere/else.toml\"\n\n"
            "# --- zv-managed-agents-guard-start ---\n[agents.planner]\ndescription = "
            "\"Planner\"\nconfig_file = \"agents/planner.toml\"\n\n"
            "# --- zv-managed-agents-guard-end ---\n");
  // Compares whole warnings or paths, so a changed word fails the check.
  auto has = [&](const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  };
  EXPECT_TRUE(has(rep->Warnings,
                  "codex emitter: preserved existing [agents.<slug>] config entry for 1 agent(s) "
                  "that does not bind this kit's agent file: scribe; the Zolvane agent stays "
                  "inactive until the existing entry is removed or repointed"));
  EXPECT_TRUE(has(rep->Warnings, "codex emitter: directory agent entry \"agents/\" skipped "
                                 "(Codex agents are individual files)"));
  EXPECT_TRUE(has(rep->WrittenPaths, codex + "config.toml"));
  EXPECT_TRUE(rep->NativePaths.empty());

  // Emitting again replaces only the kit's own block.
  Put("agents/planner.md", "---\nname: planner\n---\nPlan more.\n");
  auto again = Emit();
  ASSERT_TRUE(again.ok()) << again.error().Message();
  const std::string config = ReadFile(codex + "config.toml");
  // The first and the last match are at the same place, so a second block was not added beside the
  // first.
  EXPECT_EQ(config.find("zv-managed-agents-guard-start"),
            config.rfind("zv-managed-agents-guard-start"));
  EXPECT_NE(ReadFile(codex + "agents/planner.toml").find("Plan more."), std::string::npos);
}

TEST_F(CodexAgentEmitTest, MalformedConfigIsNeverRewritten) {
  const std::string codex = out_ + "/guard/.codex/";
  WriteFile(codex + "config.toml", "model = [\n");
  auto rep = Emit();
  // A config that cannot be parsed fails the whole emit instead of being reported as a warning.
  ASSERT_FALSE(rep.ok());
  // The user's file named with its line, nothing blamed on this system.
  EXPECT_EQ(rep.error().Message().rfind("codex: your Codex config " + codex +
                                            "config.toml is not valid TOML (line 1, ",
                                        0),
            0u)
      << rep.error().Message();
  // Byte for byte as the user left it: the failure has to come before any write to the config.
  EXPECT_EQ(ReadFile(codex + "config.toml"), "model = [\n");
}

}  // namespace
}  // namespace zv::codex
