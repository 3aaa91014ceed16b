// zv setup as a user runs it: scripted runs over a private home, sign-in
// detection through stand-in runtime programs, the terminal form under a
// pseudo-terminal, the support report, and the real pinned runtimes reading
// what setup wrote.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/json/json.h"
#include "base/strutil/strutil.h"
#include "support/agent_programs.h"
#include "support/procstat.h"
#include "support/pty_session.h"
#include "support/testenv.h"

namespace zv {
namespace {

using testing::PtySession;
using testing::ReadFile;
using testing::RunOptions;
using testing::RunResult;
using testing::RunZv;
using testing::TempDir;
using testing::WriteFile;

mode_t Mode(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

bool Exists(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

// A private home whose PATH holds only the stand-in programs written into
// its bin folder.
class Setup : public ::testing::Test {
 protected:
  std::string Home() const { return dir_.path(); }
  std::string ZvHome() const { return dir_.Join(".zolvane"); }
  std::string Config() const { return ZvHome() + "/config.yaml"; }
  std::string Bin() const { return dir_.Join("bin"); }

  void Program(const std::string& name, const std::string& script) {
    const std::string path = Bin() + "/" + name;
    WriteFile(path, "#!/bin/sh\n" + script);
    ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
  }
  RunOptions Opts() const {
    RunOptions o;
    o.env["PATH"] = Bin();
    o.unset = {"OPENAI_API_KEY", "ZOLVANE_CLAUDE_BIN", "ZOLVANE_CODEX_BIN"};
    return o;
  }
  RunResult Zv(const std::vector<std::string>& args) const { return RunZv(Home(), args, Opts()); }
  RunResult Zv(const std::vector<std::string>& args, const RunOptions& o) const {
    return RunZv(Home(), args, o);
  }
  std::vector<std::string> Reports() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(ZvHome() + "/support", ec))
      out.push_back(e.path().string());
    return out;
  }

  void SetUp() override { ASSERT_EQ(::mkdir(Bin().c_str(), 0700), 0); }

  TempDir dir_;
};

json::Value Envelope(const std::string& out) {
  Result<json::Value> v = json::Decode(out);
  EXPECT_TRUE(v.ok()) << out;
  return v.ok() ? *v : json::Value();
}

TEST_F(Setup, ScriptedJSONRunWithoutRuntimesAndASecondRunThatKeepsTheFile) {
  RunResult r = Zv({"setup", "--no-interactive", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  json::Value env = Envelope(r.out);
  ASSERT_TRUE(env.is_object());
  EXPECT_EQ(env.as_object().Find("kind")->as_string(), "setup");
  const json::Object& data = env.as_object().Find("data")->as_object();
  EXPECT_EQ(data.Find("config_path")->as_string(), Config());
  EXPECT_EQ(json::Encode(*data.Find("steps_applied")), R"(["enabled_adapters","default_kit"])");
  EXPECT_FALSE(data.Has("partial"));
  // The runtimes with a program of their own are missing; a first run
  // enables exactly those that are not.
  std::vector<std::string> present;
  for (const json::Value& rt : data.Find("auth")->as_object().Find("runtimes")->as_array()) {
    const std::string id = rt.as_object().Find("adapter")->as_string();
    const std::string state = rt.as_object().Find("state")->as_string();
    if (id == "claude-code" || id == "codex" || id == "cursor" || id == "opencode") {
      EXPECT_EQ(state, "missing") << json::Encode(rt);
    }
    if (state != "missing") present.push_back(id);
  }
  EXPECT_EQ(Mode(Config()), 0600u);
  EXPECT_EQ(Mode(ZvHome()), 0700u);
  std::string first = ReadFile(Config());
  const std::string enabled = present.empty() ? "none" : strutil::Join(present, ",");
  EXPECT_NE(first.find("enabled: " + enabled + "\n"), std::string::npos) << first;
  EXPECT_NE(first.find("default: torvik"), std::string::npos) << first;

  WriteFile(Config(), "# hand-written note\nmy_own_key: 42  # mine\n" + first);
  r = Zv({"setup", "--no-interactive", "--json", "--step", "telemetry"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("\"partial\": true"), std::string::npos) << r.out;
  std::string second = ReadFile(Config());
  EXPECT_NE(second.find("# hand-written note"), std::string::npos) << second;
  EXPECT_NE(second.find("my_own_key: 42  # mine"), std::string::npos) << second;
}

TEST_F(Setup, PlainOutputListsSignInThenSavedLineThenSteps) {
  RunResult r = Zv({"setup", "--no-interactive", "--adapter", "none"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  size_t account = r.out.find("[i] Zolvane account: ");
  size_t saved = r.out.find("[OK] Configuration saved to " + Config() + "\n");
  size_t step = r.out.find("[i]  enabled_adapters\n[i]  default_kit\n");
  ASSERT_NE(account, std::string::npos) << r.out;
  ASSERT_NE(saved, std::string::npos) << r.out;
  ASSERT_NE(step, std::string::npos) << r.out;
  EXPECT_LT(account, saved);
  EXPECT_LT(saved, step);
}

TEST_F(Setup, RefusalsExitTwoAndWriteNothing) {
  const std::string answers = Home() + "/answers.yaml";
  struct Case {
    std::vector<std::string> args;
    std::string answers_text;
    std::string message;
  };
  const Case cases[] = {
      {{"--step", "foo"}, "", "setup: unknown step ID \"foo\"; valid IDs: enabled_adapters,"},
      {{"--adapter", ""}, "", "setup: adapter selection cannot be empty"},
      {{"--adapter", "nosuch"}, "", "setup: unknown adapter \"nosuch\"; valid adapters: "},
      {{"--config", answers}, "anthropic_api_key: tooshort\n",
       "setup: step anthropic_api_key: API key looks too short (8 chars)"},
      {{"--config", answers}, "anthropic_api_key: \"\"\n",
       "setup: default_provider is \"anthropic\" but anthropic_api_key is empty"},
  };
  for (const Case& c : cases) {
    if (!c.answers_text.empty()) WriteFile(answers, c.answers_text);
    std::vector<std::string> args = {"setup", "--no-interactive"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = Zv(args);
    EXPECT_EQ(r.exit_code, 2) << c.message << "\n" << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_FALSE(Exists(Config())) << c.message;
    EXPECT_TRUE(Reports().empty()) << c.message;
  }
  // In JSON mode the refusal is one error envelope.
  RunResult j = Zv({"setup", "--json", "--step", "foo"});
  EXPECT_EQ(j.exit_code, 2);
  EXPECT_EQ(j.out, "");
  EXPECT_TRUE(Envelope(j.err).is_object()) << j.err;
}

TEST_F(Setup, UnparsableAnswersFileExitsOneAndLeavesConfig) {
  WriteFile(Config(), "# keep me\nkit:\n  default: velcana\n");
  const std::string answers = Home() + "/answers.yaml";
  WriteFile(answers, "default_kit: [unclosed\n");
  RunResult r = Zv({"setup", "--no-interactive", "--quiet", "--config", answers});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_NE(r.err.find("setup: parse --config file"), std::string::npos) << r.err;
  EXPECT_EQ(ReadFile(Config()), "# keep me\nkit:\n  default: velcana\n");
}

TEST_F(Setup, SignInStatesFromStandInPrograms) {
  Program("claude", "echo '{\"loggedIn\": true}'\n");
  Program("codex", "echo 'Not logged in'\nexit 1\n");
  RunResult r = Zv({"setup", "--no-interactive"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("[i] claude-code native auth: authenticated\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("[i] codex native auth: logged_out; run `codex login`\n"),
            std::string::npos)
      << r.out;
  // A first run enables exactly the runtimes that are not missing.
  EXPECT_NE(ReadFile(Config()).find("enabled: claude-code,codex"), std::string::npos)
      << ReadFile(Config());

  Program("claude", "echo '{}'\n");
  const std::string marker = Home() + "/codex-ran";
  Program("codex", "touch " + marker + "\necho 'Logged in'\n");
  RunOptions o = Opts();
  o.env["OPENAI_API_KEY"] = "sk-from-the-environment";
  r = Zv({"setup", "--no-interactive"}, o);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("[i] claude-code native auth: unknown; run `claude auth login`\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("[i] codex native auth: authenticated\n"), std::string::npos) << r.out;
  EXPECT_FALSE(Exists(marker)) << "codex is not run when OPENAI_API_KEY is set";
  EXPECT_NE(ReadFile(Config()).find("enabled: claude-code,codex"), std::string::npos)
      << "a second basic run keeps the stored list";
}

// A process the hung stand-in started, named by its id and its start time:
// once it is gone its id may pass to an unrelated process, which must be
// neither counted nor killed.
struct Started {
  pid_t pid = 0;
  std::string ticks;
  bool Running() const { return zv::testing::ProcRunningSince(pid, ticks); }
};

// The kill of the probe's group is sent before zv exits, but a grandchild
// dies when the kernel next schedules it, which on a loaded machine can be
// after zv has returned; a process still running well after that was never
// signalled.
bool StillRunningAfterGrace(const Started& p) {
  for (int i = 0; i < 500 && p.Running(); ++i) ::usleep(10 * 1000);
  return p.Running();
}

TEST_F(Setup, HungStatusCommandIsKilledWithItsChildren) {
  const std::string pids = Home() + "/pids";
  // Each process with its start time, the stat file's 22nd field, read with
  // the shell's own builtins (the stand-in's PATH has no tools).
  Program("codex",
          "started() { read -r _ _ _ _ _ _ _ _ _ _ _ _ _ _ _ _ _ _ _ _ _ t _ < /proc/$1/stat; "
          "echo \"$1 $t\"; }\n"
          "/bin/sleep 300 &\necho \"$(started $$) $(started $!)\" > " + pids + "\nwait\n");
  RunResult r = Zv({"setup", "--no-interactive", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  json::Value env = Envelope(r.out);
  ASSERT_TRUE(env.is_object());
  bool seen = false;
  for (const json::Value& rt : env.as_object().Find("data")->as_object().Find("auth")
                                   ->as_object().Find("runtimes")->as_array()) {
    if (rt.as_object().Find("adapter")->as_string() != "codex") continue;
    seen = true;
    EXPECT_EQ(json::Encode(rt), R"({"adapter":"codex","state":"unknown","action":"run `codex login`"})");
  }
  EXPECT_TRUE(seen) << r.out;
  std::ifstream in(pids);
  Started shell, sleeper;
  ASSERT_TRUE(in >> shell.pid >> shell.ticks >> sleeper.pid >> sleeper.ticks) << ReadFile(pids);
  EXPECT_FALSE(shell.Running()) << "zv waits for the probe it started";
  EXPECT_FALSE(StillRunningAfterGrace(sleeper)) << "the probe's whole process group is ended";
  if (sleeper.Running()) ::kill(sleeper.pid, SIGKILL);
}

TEST_F(Setup, FailureWritesAMaskedReportAndHints) {
  ASSERT_EQ(::mkdir(ZvHome().c_str(), 0700), 0);
  const std::string answers = Home() + "/ann@example.com/answers.yaml";
  RunResult r = Zv({"setup", "--no-interactive", "--config", answers});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  std::vector<std::string> reports = Reports();
  ASSERT_EQ(reports.size(), 1u) << r.err;
  const std::string& report = reports[0];
  EXPECT_TRUE(strutil::HasPrefix(report, ZvHome() + "/support/setup-report-")) << report;
  EXPECT_EQ(Mode(report), 0600u);
  EXPECT_EQ(Mode(ZvHome() + "/support"), 0700u);
  std::string text = ReadFile(report);
  EXPECT_NE(text.find("setup: read --config file"), std::string::npos) << text;
  EXPECT_EQ(text.find("ann@example.com"), std::string::npos) << text;
  EXPECT_EQ(text.find(Home()), std::string::npos) << text;
  EXPECT_NE(r.err.find("[i] To report this:\n    Local report: " + report + "\n    Open: "),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("    Or run: zv feedback --type bug --attach-diagnostics\n"),
            std::string::npos);

  for (const char* mode : {"--json", "--quiet"}) {
    RunResult q = Zv({"setup", "--no-interactive", mode, "--config", answers});
    EXPECT_EQ(q.exit_code, 1);
    EXPECT_EQ(q.err.find("To report this"), std::string::npos) << mode << "\n" << q.err;
  }
  EXPECT_EQ(Reports().size(), 3u) << "each failure keeps its own report";
}

// ---- The form on a pseudo-terminal ------------------------------------------------

TEST_F(Setup, BasicFormHasTwoPages) {
  PtySession pty(Home(), {"setup"}, Opts());
  ASSERT_TRUE(pty.WaitFor("(1/2) Enabled adapters")) << pty.Seen();
  pty.Type("\r");
  ASSERT_TRUE(pty.WaitFor("(2/2) Default content kit")) << pty.Seen();
  pty.Type("j\r");  // velcana
  RunResult r = pty.Finish();
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_NE(r.out.find("[OK] Configuration saved to"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("[i] To install velcana: `zv kit init velcana --target "),
            std::string::npos)
      << r.out;
  EXPECT_NE(ReadFile(Config()).find("default: velcana"), std::string::npos);
}

TEST_F(Setup, AdvancedFormHasElevenPages) {
  PtySession pty(Home(), {"setup", "--advanced"}, Opts());
  const char* titles[] = {"Enabled adapters",        "Anthropic API key",
                          "OpenAI API key (optional)", "Preferred AI provider",
                          "Model preference (optional)", "Image provider preference (optional)",
                          "Default content kit",     "Telemetry opt-in",
                          "Codex API key env var",   "Codex model override (optional)",
                          "Codex provider"};
  for (int i = 0; i < 11; ++i) {
    ASSERT_TRUE(pty.WaitFor("(" + std::to_string(i + 1) + "/11) " + titles[i])) << pty.Seen();
    if (i == 1) {
      pty.Type("short\r");
      ASSERT_TRUE(pty.WaitFor("API key looks too short (5 chars)")) << pty.Seen();
      pty.Type("\x7f\x7f\x7f\x7f\x7f");  // back to empty, which is allowed
    }
    pty.Type(i == 3 ? "j\r" : "\r");  // openai as the provider: no key needed
  }
  RunResult r = pty.Finish();
  EXPECT_EQ(r.exit_code, 0) << r.out;
  std::string cfg = ReadFile(Config());
  EXPECT_NE(cfg.find("default: openai"), std::string::npos) << cfg;
}

TEST_F(Setup, NamedStepIsOneYesNoPageWithoutGuidance) {
  PtySession pty(Home(), {"setup", "--step", "telemetry"}, Opts());
  ASSERT_TRUE(pty.WaitFor("(1/1) Telemetry opt-in")) << pty.Seen();
  ASSERT_TRUE(pty.WaitFor("No, continue")) << pty.Seen();
  pty.Type("y");
  RunResult r = pty.Finish();
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_NE(r.out.find("[OK] Configuration saved to"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Setup did not install"), std::string::npos) << r.out;
  EXPECT_NE(ReadFile(Config()).find("enabled: true"), std::string::npos) << ReadFile(Config());
}

TEST_F(Setup, EscapeCancelsWithExitThreeAndNoChange) {
  WriteFile(Config(), "# untouched\nkit:\n  default: none\n");
  PtySession pty(Home(), {"setup"}, Opts());
  ASSERT_TRUE(pty.WaitFor("(1/2) Enabled adapters")) << pty.Seen();
  pty.Type("\x1b");
  RunResult r = pty.Finish();
  EXPECT_EQ(r.exit_code, 3) << r.out;
  EXPECT_EQ(ReadFile(Config()), "# untouched\nkit:\n  default: none\n");
  EXPECT_TRUE(Reports().empty());
}

TEST_F(Setup, InputThatIsNotAConsoleIsRefused) {
  RunOptions o = Opts();
  o.pty = true;
  o.program = "/bin/sh";
  RunResult r = RunZv(Home(), {"-c", "exec \"" + testing::ZvBinary() + "\" setup < /dev/null"}, o);
  EXPECT_EQ(r.exit_code, 2) << r.out;
  EXPECT_NE(r.out.find("setup: not a TTY; use --no-interactive --config <file>"),
            std::string::npos)
      << r.out;
  EXPECT_FALSE(Exists(Config()));
}

// ---- The pinned runtimes read what setup wrote -------------------------------------

TEST_F(Setup, PinnedCodexTakesTheAdvancedAnswers) {
  const std::string codex = testing::CodexProgram();
  if (codex.empty()) GTEST_SKIP() << "the codex program is not installed (set ZV_TEST_CODEX)";
  // Codex refuses a home under the system temporary folder.
  const std::string codex_home =
      std::filesystem::current_path().string() + "/setup-codex-" + std::to_string(::getpid());
  std::filesystem::remove_all(codex_home);
  struct Cleanup {
    std::string p;
    ~Cleanup() { std::filesystem::remove_all(p); }
  } cleanup{codex_home};
  WriteFile(codex_home + "/config.toml",
            "# my Codex settings\n[tui]\n# how it looks\nnotifications = true\n\n"
            "[model_providers.mine]\nname = \"Mine\"\nbase_url = \"http://127.0.0.1:9/v1\"\n");
  const std::string answers = Home() + "/answers.yaml";
  WriteFile(answers,
            "enabled_adapters: codex\ndefault_provider: openai\ncodex_default_model: gpt-5\n"
            "codex_provider: mine\ncodex_api_key_env_var: MINE_KEY\n");
  RunOptions o = Opts();
  o.env["CODEX_HOME"] = codex_home;
  RunResult r = Zv({"setup", "--no-interactive", "--config", answers}, o);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string toml = ReadFile(codex_home + "/config.toml");
  EXPECT_NE(toml.find("# my Codex settings"), std::string::npos) << toml;
  EXPECT_NE(toml.find("# how it looks"), std::string::npos) << toml;

  RunOptions run;
  run.program = codex;
  run.env["CODEX_HOME"] = codex_home;
  run.unset = {"MINE_KEY", "OPENAI_API_KEY", "CODEX_API_KEY"};
  run.timeout_seconds = 120;
  RunResult ex = RunZv(Home(), {"exec", "--strict-config", "--skip-git-repo-check", "hi"}, run);
  const std::string all = ex.out + ex.err;
  EXPECT_EQ(all.find("Error loading config.toml"), std::string::npos) << all;
  EXPECT_EQ(all.find("unknown configuration field"), std::string::npos) << all;
  EXPECT_NE(all.find("gpt-5"), std::string::npos) << all;
  EXPECT_NE(all.find("mine"), std::string::npos) << all;
  EXPECT_NE(all.find("MINE_KEY"), std::string::npos) << "Codex asks for the named variable\n"
                                                     << all;

  // A provider Codex has no table for stays in config.yaml only, with a
  // warning, and Codex still starts.
  WriteFile(answers, "enabled_adapters: codex\ncodex_provider: azure\n");
  r = Zv({"setup", "--no-interactive", "--config", answers}, o);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("azure"), std::string::npos) << r.err;
  EXPECT_EQ(ReadFile(codex_home + "/config.toml").find("azure"), std::string::npos);
  EXPECT_NE(ReadFile(Config()).find("provider: azure"), std::string::npos);
  ex = RunZv(Home(), {"exec", "--strict-config", "--skip-git-repo-check", "hi"}, run);
  EXPECT_EQ((ex.out + ex.err).find("Error loading config.toml"), std::string::npos)
      << ex.out << ex.err;
}

TEST_F(Setup, PinnedClaudeCodeStartsWithTheWrittenSettings) {
  const std::string claude = testing::ClaudeProgram();
  if (claude.empty()) GTEST_SKIP() << "the claude program is not installed (ZV_TEST_CLAUDE_BIN)";
  WriteFile(Home() + "/.claude/settings.json", "{\"env\": {\"KEEP\": \"1\"}}\n");
  const std::string answers = Home() + "/answers.yaml";
  WriteFile(answers, "enabled_adapters: claude-code\nanthropic_api_key: sk-ant-" +
                         std::string(40, 'k') + "\n");
  RunResult r = Zv({"setup", "--no-interactive", "--config", answers});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string settings = ReadFile(Home() + "/.claude/settings.json");
  EXPECT_NE(settings.find("\"KEEP\""), std::string::npos) << settings;
  EXPECT_EQ(settings.find("sk-ant-"), std::string::npos) << "the key is never written in clear";
  ASSERT_EQ(::mkdir((Home() + "/proj").c_str(), 0700), 0);
  std::string doctor =
      testing::RunClaudeOffline(claude, Home(), Home() + "/.claude", Home() + "/proj", {"doctor"});
  EXPECT_EQ(doctor.find("Invalid settings"), std::string::npos) << doctor;
}

}  // namespace
}  // namespace zv
