// The scripted run over a private home: what it writes, refuses and keeps;
// the adapters' writes; the form's bindings and the after-setup guidance.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "adapters/framework/registry.h"
#include "base/io/writer.h"
#include "base/strutil/strutil.h"
#include "kits/setup/setup.h"
#include "state/config/steps.h"
#include "support/testenv.h"

namespace zv::setup {
namespace {

using zv::testing::ReadFile;
using zv::testing::ScopedHome;
using zv::testing::WriteFile;

// Each test gets a private home, and the setup code learns the adapter IDs through a source
// installed in SetUp. TearDown clears that source so that it does not carry over into tests that
// run later in the same process.
class SetupRun : public ::testing::Test {
 protected:
  void SetUp() override { framework::InstallSetupAdapterIDsSource(); }
  void TearDown() override { config::SetRegisteredAdapterIDsSource(nullptr); }

  std::string Config() const { return home_.zolvane_home() + "/config.yaml"; }
  // The parameters hold a pointer to warnings_, so they must not outlive the fixture. The writer
  // is mutable because this method is const, and it gathers the warnings of all runs in one test.
  SetupParams Params(Answers given = {}) const {
    SetupParams p;
    p.ConfigPath = Config();
    p.Given = std::move(given);
    p.Warnings = &warnings_;
    return p;
  }
  // Follows links, and answers false for any failure of stat, not just for a missing file.
  bool Exists(const std::string& path) const {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0;
  }

  ScopedHome home_;
  mutable io::StringWriter warnings_;
};

TEST_F(SetupRun, RefusalsWriteNothing) {
  struct Case {
    std::string name;
    SetupParams params;
    int code;
    std::string message;
  };
  // Every row expects exit code 2 and no config file afterwards.
  std::vector<Case> cases;
  {
    SetupParams p = Params();
    p.Step = "foo";
    // The file does not exist, yet the message is about the step, so the step ID is checked before
    // the answers are read.
    p.AnswersFile = "/does/not/exist.yaml";
    cases.push_back({"unknown step", p, 2,
                     "setup: unknown step ID \"foo\"; valid IDs: " + config::AllStepIDs()});
  }
  {
    SetupParams p = Params({{"anthropic_api_key", "short"}});
    cases.push_back({"validator", p, 2,
                     "setup: step anthropic_api_key: API key looks too short (5 chars); typical "
                     "keys are 40+ chars"});
  }
  {
    // Three spaces count as a given answer that turns out empty, so the run is refused and does
    // not fall back to a default.
    SetupParams p = Params({{"default_provider", "   "}});
    cases.push_back({"spaces are an answer", p, 2,
                     "setup: required field \"default_provider\" is empty; provide it via "
                     "--config file or environment variable"});
  }
  {
    SetupParams p = Params();
    // The loop still looks at the usual config path, so a run without a path must not choose that
    // one by itself.
    p.ConfigPath.clear();
    cases.push_back({"no path", p, 2, "setup: config path is required"});
  }
  for (const Case& c : cases) {
    Result<SetupResult> r = RunSetup(c.params);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(CommandErrorCode(r.error()), c.code) << c.name;
    EXPECT_EQ(r.error().Message(), c.message) << c.name;
    EXPECT_FALSE(Exists(Config())) << c.name;
  }
}

// A key that is present without a value is an empty answer and clashes with the anthropic
// provider. When the second file leaves the key out, nothing was answered and the run passes, with
// unknown_key ignored. The same parameters serve both runs because the file is read again each
// time.
TEST_F(SetupRun, CrossValidationNeedsTheKeyAnsweredEmpty) {
  const std::string answers = home_.home() + "/answers.yaml";
  WriteFile(answers, "anthropic_api_key:\ndefault_provider: anthropic\n");
  SetupParams p = Params();
  p.AnswersFile = answers;
  Result<SetupResult> r = RunSetup(p);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(CommandErrorCode(r.error()), 2);
  EXPECT_EQ(r.error().Message(),
            "setup: default_provider is \"anthropic\" but anthropic_api_key is empty; provide "
            "ZV_ANTHROPIC_KEY or set anthropic_api_key in --config file");
  EXPECT_FALSE(Exists(Config()));

  WriteFile(answers, "default_provider: anthropic\nunknown_key: 1\n");
  r = RunSetup(p);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->StepsApplied.size(), 11u) << "an answers file makes a full run";
}

// Both YAML nulls, "~" and "null", are read as empty answers and do not end up as text.
// default_kit is given twice, as velcana in the file and none by the caller.
TEST_F(SetupRun, AnswersFileValuesAndPrecedence) {
  const std::string answers = home_.home() + "/answers.yaml";
  WriteFile(answers,
            "telemetry: True\nenabled_adapters: somewhere-else\ndefault_kit: velcana\n"
            "default_model: ~\nopenai_api_key: null\n");
  SetupParams p = Params({{"default_kit", "none"}});
  p.AnswersFile = answers;
  Result<SetupResult> r = RunSetup(p);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  Result<config::Config> saved = config::LoadConfig(Config());
  ASSERT_TRUE(saved.ok());
  EXPECT_TRUE(saved->Telemetry.Enabled) << "a YAML true of any spelling";
  EXPECT_EQ(saved->Adapters.Enabled, "somewhere-else") << "stored unchecked";
  EXPECT_EQ(saved->Kit.Default, "none") << "the caller's answer wins";
  EXPECT_EQ(saved->Provider.Model, "");
}

TEST_F(SetupRun, UnparsableAnswersFileIsExitOneAndConfigUntouched) {
  WriteFile(Config(), "# mine\nkit:\n  default: torvik\n");
  const std::string before = ReadFile(Config());
  const std::string answers = home_.home() + "/answers.yaml";
  // A list at the top level, a mapping where a plain value belongs, and text that is not YAML.
  // They give exit code 1, while refused answers give 2.
  for (const char* text : {"- a\n- b\n", "default_kit:\n  nested: x\n", "key: [unclosed\n"}) {
    WriteFile(answers, text);
    SetupParams p = Params();
    p.AnswersFile = answers;
    Result<SetupResult> r = RunSetup(p);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(CommandErrorCode(r.error()), 1) << text;
    // Compares just the start of the message, up to the file's path; what follows depends on the
    // cause.
    EXPECT_TRUE(strutil::HasPrefix(r.error().Message(), "setup: parse --config file " + answers))
        << r.error().Message();
    EXPECT_EQ(ReadFile(Config()), before);
  }
}

// The existing file is changed in place: comments and keys that setup does not know survive. A
// basic run goes through two steps, and default_kit, which has no answer here, keeps the stored
// value.
TEST_F(SetupRun, SecondRunKeepsCommentsAndUnknownKeys) {
  WriteFile(Config(), "# my settings\nfavourite: blue  # keep\nkit:\n  default: velcana\n");
  SetupParams p = Params({{"enabled_adapters", "codex"}});
  p.Basic = true;
  Result<SetupResult> r = RunSetup(p);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  std::string text = ReadFile(Config());
  EXPECT_NE(text.find("# my settings"), std::string::npos) << text;
  EXPECT_NE(text.find("favourite: blue  # keep"), std::string::npos) << text;
  EXPECT_NE(text.find("default: velcana"), std::string::npos) << "basic run keeps the kit";
  EXPECT_EQ(r->StepsApplied, (std::vector<std::string>{"enabled_adapters", "default_kit"}));
  struct stat st{};
  ASSERT_EQ(::stat(Config().c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions. The config can hold API keys, so
  // it is readable by its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The disabled adapters are the earlier list without the new one. The restore command carries the
// whole earlier list, because naming just claude-code would turn codex off in its turn.
TEST_F(SetupRun, DisablingAdaptersWarnsAndReports) {
  WriteFile(Config(), "adapters:\n  enabled: claude-code,codex\n");
  SetupParams p = Params({{"enabled_adapters", "codex"}});
  p.Basic = true;
  Result<SetupResult> r = RunSetup(p);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->PreviousAdapters, "claude-code,codex");
  EXPECT_EQ(r->DisabledAdapters, (std::vector<std::string>{"claude-code"}));
  EXPECT_EQ(r->RestoreCommand, "zv setup --adapter claude-code,codex --no-interactive");
  EXPECT_NE(warnings_.str().find("disabled: claude-code."), std::string::npos) << warnings_.str();
  std::string json = json::Encode(r->ToJSON());
  EXPECT_NE(json.find("\"restore_command\""), std::string::npos);
  // The key is left out of the JSON for a run that was not limited to a named step.
  EXPECT_EQ(json.find("\"partial\""), std::string::npos);
}

TEST_F(SetupRun, NamedStepIsPartialAndWritesOnlyItsAdapter) {
  // CODEX_HOME has to be set by now, since a std::string cannot be built from a null pointer.
  const std::string codex_toml = std::string(std::getenv("CODEX_HOME")) + "/config.toml";
  SetupParams telemetry = Params({{"telemetry", "true"}});
  telemetry.Basic = true;
  telemetry.Step = "telemetry";
  Result<SetupResult> r = RunSetup(telemetry);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_TRUE(r->Partial);
  EXPECT_EQ(r->StepsApplied, (std::vector<std::string>{"telemetry"}));
  // Has to come before the second run, which creates this very file.
  EXPECT_FALSE(Exists(codex_toml));

  SetupParams provider = Params({{"codex_provider", "openai"}});
  provider.Basic = true;
  provider.Step = "codex_provider";
  r = RunSetup(provider);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_TRUE(Exists(codex_toml)) << "a Codex step writes Codex's configuration";
  EXPECT_NE(ReadFile(codex_toml).find("model_provider = \"openai\""), std::string::npos)
      << ReadFile(codex_toml);
}

// The adapters come from the existing config, as no answer names them. Claude Code is passed over
// for lack of a key, Codex is written, and the unknown name yields a warning while the run still
// succeeds.
TEST_F(SetupRun, AdvancedRunSkipsClaudeWithoutKeyAndWarnsAboutUnknownAdapters) {
  WriteFile(Config(), "adapters:\n  enabled: claude-code,codex,no-such-runtime\n");
  SetupParams p = Params({{"default_provider", "openai"}});
  Result<SetupResult> r = RunSetup(p);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_FALSE(Exists(home_.home() + "/.claude/settings.json")) << "no Anthropic key";
  EXPECT_TRUE(Exists(std::string(std::getenv("CODEX_HOME")) + "/config.toml"));
  EXPECT_NE(warnings_.str().find("Enabled adapter \"no-such-runtime\" could not be configured "
                                 "automatically."),
            std::string::npos)
      << warnings_.str();
}

TEST(SetupWrite, Refusals) {
  EXPECT_EQ(ApplySetupWrite({"", "x", 0, false}).Message(), "empty write path");
  EXPECT_EQ(ApplySetupWrite({"/tmp/x", "x", 0, true}).Message(),
            "append-mode writes are not supported by setup");
  ScopedHome home;
  const std::string path = home.home() + "/deep/er/file.conf";
  // A returned error converts to true, so false means success. With 0 as the third value the file
  // gets mode 0600, and the folder made for it gets 0700.
  ASSERT_FALSE(ApplySetupWrite({path, "body", 0, false}));
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((home.home() + "/deep/er").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// Adapters that stay selected keep their stored order and new ones go to the end: "codex" with
// claude-code and codex selected becomes "codex,claude-code". Selecting nothing stores the word
// none, which is dropped again once something is selected.
TEST(FormBindings, AdapterListKeepsOrderAndStoresNone) {
  struct Case {
    std::string before;
    std::vector<std::string> selected;
    std::string after;
  };
  const Case cases[] = {
      {"codex", {"claude-code", "codex"}, "codex,claude-code"},
      {"codex,claude-code", {}, "none"},
      {"old, codex,old", {"codex"}, "codex"},
      {"none", {"codex"}, "codex"},
  };
  for (const Case& c : cases) {
    config::AdaptersConfig a{c.before};
    AdapterListAccessor acc = NewAdapterListAccessor(a);
    acc.Set(c.selected);
    EXPECT_EQ(a.Enabled, c.after) << c.before;
  }
  // Reading trims spaces and drops none, blanks and repeats, which leaves codex and old.
  config::AdaptersConfig a{" codex,none,,codex, old"};
  EXPECT_EQ(NewAdapterListAccessor(a).Get(), (std::vector<std::string>{"codex", "old"}));
}

TEST(FormGuidance, NamesTheKitAndTarget) {
  struct Case {
    std::string kit, enabled, second_line;
  };
  // A target is named when a kit is chosen and an enabled adapter is one of the three known
  // targets; the first row takes codex, the first in its list. opencode is not among them, so the
  // choices are printed instead. With kit none both places stay open, even though codex is
  // enabled.
  const Case cases[] = {
      {"velcana", "codex,claude-code",
       "[i] To install velcana: `zv kit init velcana --target codex` (add `--global` for a "
       "user-wide install).\n"},
      {"none", "codex",
       "[i] To install a kit later: `zv kit init <kit> --target <claude-code|codex|cursor>` (add "
       "`--global` for a user-wide install).\n"},
      {"torvik", "opencode",
       "[i] To install torvik: `zv kit init torvik --target <claude-code|codex|cursor>` (add "
       "`--global` for a user-wide install).\n"},
  };
  for (const Case& c : cases) {
    config::Config cfg;
    cfg.Kit.Default = c.kit;
    cfg.Adapters.Enabled = c.enabled;
    io::StringWriter w;
    ASSERT_FALSE(WriteSetupCompletionGuidance(w, cfg));
    EXPECT_EQ(w.str(), "[i] Setup did not install or change kit content.\n" + c.second_line);
  }
}

}  // namespace
}  // namespace zv::setup
