// Black-box runs of zv onboard against the account and registry stand-in:
// the skipped steps, the scripted refusals that leave config.yaml as it
// was, a scripted first install, and the prompts on a pseudo-terminal.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <termios.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "core/remote_registry/registry_fixture.h"
#include "core/remote_registry/tarcraft.h"
#include "secrets/auth/store.h"
#include "support/pty_session.h"
#include "support/scoped_env.h"
#include "support/testenv.h"

namespace zv::testing {
namespace {

namespace fs = std::filesystem;

// The maker's default kit as the registry stand-in publishes it.
std::string TorvikArchive() {
  namespace tc = tarcraft;
  // Type '5' is a directory and '0' a regular file, as in the tar format, and the modes are octal.
  // The skill path in kit.yaml, skills/hello/, has to match the entries below it, and the name
  // hello is the folder the tests later look for in the project.
  std::string raw =
      tc::Entry("torvik/", '5', 0755) +
      tc::Entry("torvik/kit.yaml", '0', 0644,
                "name: torvik\nversion: \"1.0.0\"\ndescription: torvik\nexports:\n"
                "  skills:\n    - {path: skills/hello/, name: hello}\n") +
      tc::Entry("torvik/skills/", '5', 0755) + tc::Entry("torvik/skills/hello/", '5', 0755) +
      tc::Entry("torvik/skills/hello/SKILL.md", '0', 0644,
                "---\nname: hello\ndescription: hi\n---\nHello from torvik.\n") +
      tc::End();
  return tc::Gzip(raw);
}

bool Exists(const std::string& p) {
  // lstat does not follow links, so a symbolic link whose target is gone still counts as existing.
  // The checks for absence are stricter that way.
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

class Onboard : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(proj());
    Release r;
    r.archive = TorvikArchive();
    reg_.Add(r);
  }

  std::string home() const { return work_.Join("home"); }
  std::string zvhome() const { return home() + "/.zolvane"; }
  std::string config() const { return zvhome() + "/config.yaml"; }
  std::string proj() const { return work_.Join("proj"); }
  // Where the kit's own files live for the claude-code runtime. Tests fill this folder to make the
  // destination look occupied, or look here for the install manifest.
  std::string lifecycle() const { return proj() + "/.zolvane/adapters/claude-code/torvik"; }

  // An empty cwd means the project folder, which lets the case table leave the field blank.
  RunOptions Opts(const std::string& cwd = "") const {
    RunOptions o;
    o.cwd = cwd.empty() ? proj() : cwd;
    o.env["ZOLVANE_REGISTRY_URL"] = reg_.url();
    // No runtime programs: setup's sign-in probes find nothing.
    o.env["PATH"] = "/usr/bin:/bin";
    // Removed so that settings on the developer's machine cannot swap in a local kits folder or a
    // runtime program.
    o.unset = {"ZOLVANE_KITS_DIR", "ZOLVANE_CLAUDE_BIN", "ZOLVANE_CODEX_BIN"};
    return o;
  }
  RunResult Zv(const std::vector<std::string>& args, const RunOptions& o) const {
    return RunZv(home(), args, o);
  }
  RunResult Zv(const std::vector<std::string>& args) const { return Zv(args, Opts()); }

  void WriteConfig(const std::string& text) const { WriteFile(config(), text); }
  void Login() const {
    RunOptions o = Opts();
    // The key goes through standard input to a real zv login, so the session is stored just as a
    // user's would be. It leaves config.yaml absent, which the refusal cases rely on.
    o.stdin_data = "zk-good\n";
    RunResult r = Zv({"login", "--api-key-stdin"}, o);
    // A fatal assertion in a helper returns from the helper only; the calling test carries on
    // after it.
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  // A session whose token the registry no longer takes, and that nothing
  // can renew (an e-mail sign-in without a saved key).
  void ExpiredSession() const {
    // The store is opened in the test process, so ZOLVANE_HOME has to point at the test's home
    // first. The change ends with this scope.
    ScopedEnv env;
    env.Set("ZOLVANE_HOME", zvhome());
    auth::Session s;
    // Written straight to the store, since signing in through zv would give a token that the
    // registry accepts.
    s.Token = "tok-stale";
    s.RefreshToken = "ref-stale";
    s.AuthMethod = "email_otp";
    s.Email = "dev@example.com";
    ASSERT_FALSE(auth::DefaultStore().value().SaveCLI(s));
  }
  void MarkInstalled() const {
    // This one file is enough for the kit step to count as done; no real install is needed, and an
    // empty JSON object will do.
    WriteFile(lifecycle() + "/.zolvane/native-skill-paths.json", "{}");
  }
  int Resolves() const { return reg_.Count("/api/zolvane/registry/kits/"); }

  TempDir work_;
  FakeRegistry reg_;
};

json::Value Parse(const std::string& text) {
  auto v = json::Decode(text);
  // Not an ASSERT, because those need a function that returns void. Bad JSON records a failure and
  // yields a default value.
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? v.value() : json::Value();
}

TEST_F(Onboard, EverythingDoneSkipsAllThreeSteps) {
  // Each step has its own condition: the adapter and the default kit in the configuration for
  // setup, a stored session for login, and the marker file for the kit.
  WriteConfig("adapters:\n  enabled: claude-code\nkit:\n  default: torvik\n");
  Login();
  MarkInstalled();
  RunResult r = Zv({"onboard", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  json::Value doc = Parse(r.out);
  EXPECT_EQ(doc.Get("kind")->as_string(), "onboard");
  EXPECT_EQ(json::Compact(*doc.Get("schema_version")), "1");
  // Compares the serialized text, so an extra member or a changed order fails as well as a wrong
  // value.
  EXPECT_EQ(json::Compact(*doc.Get("data")),
            R"({"setup":"skipped","login":"skipped","kit":"skipped","next":"zv update"})");
  EXPECT_EQ(r.out.find("}\n{"), std::string::npos) << "one envelope: " << r.out;

  RunResult plain = Zv({"onboard", "--no-interactive"});
  ASSERT_EQ(plain.exit_code, 0) << plain.err;
  EXPECT_EQ(plain.out, "[OK] onboard setup=skipped login=skipped kit=skipped\n[i] Next: zv update\n");
  // Neither run asked for a release, so a skipped kit step is decided from local files alone.
  EXPECT_EQ(Resolves(), 0);
}

TEST_F(Onboard, ScriptedRefusalsExitTwoAndLeaveTheConfigurationAsItWas) {
  // The leading comment line makes a rewrite visible: a run that loaded and saved the file would
  // be likely to lose it, even with equal settings.
  const std::string complete = "# mine\nadapters:\n  enabled: claude-code\nkit:\n  default: torvik\n";
  // The space in the name makes quoting matter. The export-only case expects the suggested command
  // to repeat the path in single quotes, together with the other flags that were given.
  const std::string spaced = work_.Join("my dir");
  fs::create_directories(spaced);
  // The rows without a configuration also prove the order of checks: a bad folder or channel is
  // refused before setup gets to write config.yaml.
  struct Case {
    std::string name;
    std::string config;  // "" leaves config.yaml absent
    bool session;
    std::vector<std::string> args;
    std::string cwd;
    std::string want;
  } cases[] = {
      {"home folder", complete, true, {"onboard", "--no-interactive"}, home(),
       "onboard: " + home() +
           " is not a project. Next: cd into a project repo, then run zv onboard (or zv onboard "
           "--project-dir <repo>, or zv onboard --global)"},
      {"home folder before setup", "", true, {"onboard", "--no-interactive"}, home(),
       "is not a project"},
      {"home as --project-dir", complete, true,
       {"onboard", "--no-interactive", "--project-dir", home() + "/"}, "", "is not a project"},
      {"unsupported channel", "", true, {"onboard", "--channel", "nightly", "--no-interactive"},
       "", "--channel \"nightly\" is not supported; use stable or beta"},
      {"empty channel", complete, true, {"onboard", "--channel=", "--no-interactive"}, "",
       "--channel \"\" is not supported; use stable or beta"},
      {"no session", "", false, {"onboard", "--no-interactive"}, "",
       "onboard: no CLI session. Run `zv onboard` in a terminal to sign in with email or an API "
       "key (create a key at "},
      {"no adapter", "adapters:\n  enabled: none\nkit:\n  default: torvik\n", true,
       {"onboard", "--no-interactive"}, "",
       "onboard: --target is required when no adapter is configured"},
      {"export-only adapter", "adapters:\n  enabled: agy\nkit:\n  default: torvik\n", true,
       {"onboard", "--kit", "torvik", "--project-dir", spaced, "--channel", "beta", "--json"}, "",
       "pick one for this run with: zv onboard --kit torvik --target claude-code --project-dir '" +
           spaced +
           "' --channel beta --no-interactive --json, or fix the config with: zv setup --adapter "
           "claude-code --no-interactive"},
  };
  for (const Case& c : cases) {
    // Removes the session as well as the configuration, so it must come before both are set up
    // again for the row.
    fs::remove_all(zvhome());
    if (!c.config.empty()) WriteConfig(c.config);
    if (c.session) Login();
    RunResult r = Zv(c.args, Opts(c.cwd));
    EXPECT_EQ(r.exit_code, 2) << c.name << ": " << r.err;
    EXPECT_NE(r.err.find(c.want), std::string::npos) << c.name << ": " << r.err;
    if (c.config.empty()) {
      EXPECT_FALSE(Exists(config())) << c.name;
    } else {
      // Compared byte for byte with what the row wrote before the run.
      EXPECT_EQ(ReadFile(config()), c.config) << c.name;
    }
  }
  EXPECT_EQ(Resolves(), 0);
}

TEST_F(Onboard, JSONOnAConsoleIsScriptedAndWritesOneErrorEnvelope) {
  WriteConfig("adapters:\n  enabled: claude-code\nkit:\n  default: torvik\n");
  RunOptions o = Opts();
  o.pty = true;
  o.program = "/bin/sh";
  // A terminal merges both streams, so the shell sends standard error to a file to keep the
  // envelope apart. With exec, zv replaces the shell and its exit code is the one returned.
  RunResult r = RunZv(home(), {"-c", "exec \"" + ZvBinary() + "\" onboard --json 2>err.json"}, o);
  EXPECT_EQ(r.exit_code, 2) << r.out;
  // Standard output is a terminal here, yet no sign-in prompt may appear, because --json makes the
  // run scripted.
  EXPECT_EQ(r.out.find("Sign in"), std::string::npos) << r.out;
  json::Value err = Parse(ReadFile(proj() + "/err.json"));
  ASSERT_TRUE(err.is_object());
  EXPECT_NE(json::Compact(err).find("onboard: no CLI session"), std::string::npos)
      << json::Compact(err);
}

TEST_F(Onboard, ScriptedFirstRunSetsUpAndInstallsTheKit) {
  // A scripted run cannot ask for credentials, so the session has to exist beforehand. That is why
  // login is reported as skipped while the other two steps run.
  Login();
  RunResult r = Zv({"onboard", "--no-interactive", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  EXPECT_EQ(json::Compact(*Parse(r.out).Get("data")),
            R"({"setup":"ran","login":"skipped","kit":"ran","next":"zv update"})");
  const std::string cfg = ReadFile(config());
  EXPECT_NE(cfg.find("enabled: claude-code"), std::string::npos) << cfg;
  EXPECT_NE(cfg.find("default: torvik"), std::string::npos) << cfg;
  EXPECT_TRUE(Exists(proj() + "/.claude/skills/hello/SKILL.md"));
  EXPECT_TRUE(Exists(lifecycle() + "/.zolvane/install-manifest.json"));
  // The preflight and the install each resolve the release once.
  EXPECT_EQ(Resolves(), 2);

  // Re-run: every step is done now.
  RunResult again = Zv({"onboard", "--no-interactive"});
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(again.out, "[OK] onboard setup=skipped login=skipped kit=skipped\n[i] Next: zv update\n");
  // Still 2, so the second run added no request.
  EXPECT_EQ(Resolves(), 2);
}

TEST_F(Onboard, ScriptedOccupiedDestinationExitsOneWithTheInstallsText) {
  WriteConfig("adapters:\n  enabled: claude-code\nkit:\n  default: torvik\n");
  Login();
  // A foreign file in the destination without the installed marker: the kit step is not skipped,
  // and the install finds the folder taken.
  WriteFile(lifecycle() + "/notes.md", "mine\n");
  // --yes does not stand in for --force: the run still fails, and the file stays untouched.
  RunResult r = Zv({"onboard", "--no-interactive", "--yes"});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_NE(r.err.find("init: target directory already exists at " + lifecycle() +
                       "; re-run with --force to overwrite"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(ReadFile(lifecycle() + "/notes.md"), "mine\n");
  EXPECT_FALSE(Exists(proj() + "/.claude/skills/hello/SKILL.md"));
}

// ---- On a pseudo-terminal ---------------------------------------------------------------

// Output on the terminal, input from a file: the plain numbered prompts.
RunResult RunWithPipedInput(const Onboard& t, const std::string& home, RunOptions o,
                            const std::string& input, const std::string& args) {
  // Written to the run's working folder, where the shell's redirection looks for it, so cwd must
  // be set in the options. The args string becomes part of a shell command and is split by the
  // shell.
  WriteFile(o.cwd + "/answers.txt", input);
  o.pty = true;
  o.program = "/bin/sh";
  return RunZv(home, {"-c", "exec \"" + ZvBinary() + "\" onboard " + args + " < answers.txt"}, o);
  (void)t;
}

TEST_F(Onboard, PlainPromptsReadTheAnswersFromOneStream) {
  WriteConfig("adapters:\n  enabled: codex,claude-code\nkit:\n  default: torvik\n");
  // Sign in by e-mail (method 1), take the default kit, pick runtime 2.
  RunResult r = RunWithPipedInput(*this, home(), Opts(), "1\ndev@example.com\n424242\n\n2\n", "");
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_NE(r.out.find("[i] Sign in to Zolvane to install kits."), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("[i] Check your inbox for a one-time code, then paste it here."),
            std::string::npos)
      << r.out;
  // The terminal turns each newline into a carriage return and newline, hence the \r\n in the
  // expected text. The list follows the order in the configuration, so 2 means claude-code.
  EXPECT_NE(r.out.find("[i] Runtime target\r\n[i] 1) codex (default)\r\n[i] 2) claude-code\r\n"
                       "[i] 3) "),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("login  ran"), std::string::npos)
      << r.out;
  // The path contains claude-code, so it also proves that answer 2 was used and not the default,
  // codex.
  EXPECT_TRUE(Exists(lifecycle() + "/.zolvane/install-manifest.json"));
  ScopedEnv env;
  env.Set("ZOLVANE_HOME", zvhome());
  auto s = auth::DefaultStore().value().LoadCLI();
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->AuthMethod, "email_otp");
  EXPECT_EQ(s->Email, "dev@example.com");
}

TEST_F(Onboard, PlainPromptAnswers) {
  WriteConfig("adapters:\n  enabled: claude-code\nkit:\n  default: torvik\n");
  Login();
  // A blank line takes the default, while an input that ends without a line is an error. The first
  // two rows must install, the third is a usage error with exit 2, and the last exits 1.
  struct Case {
    std::string input;
    int code;
    std::string want;
  } cases[] = {
      {"\n\n", 0, "kit    ran"},              // both defaults
      {"1\nCLAUDE-CODE\n", 0, "kit    ran"},  // a number, then another case
      {"\nnope\n", 2, "onboard: unknown runtime target \"nope\""},
      {"", 1, "onboard: empty input"},
  };
  for (const Case& c : cases) {
    // A row that succeeded leaves an installed kit, which would make the next row skip the step
    // without a prompt. The session and the configuration stay, so only kit and runtime are asked.
    fs::remove_all(proj() + "/.zolvane");
    fs::remove_all(proj() + "/.claude");
    RunResult r = RunWithPipedInput(*this, home(), Opts(), c.input, "");
    EXPECT_EQ(r.exit_code, c.code) << c.input << r.out;
    EXPECT_NE(r.out.find(c.want), std::string::npos) << c.input << r.out;
  }
}

TEST_F(Onboard, PlainOverwriteQuestionRetriesWithForceOnce) {
  WriteConfig("adapters:\n  enabled: claude-code\nkit:\n  default: torvik\n");
  Login();
  WriteFile(lifecycle() + "/notes.md", "mine\n");
  // Kit and runtime are given as flags, so the single line of input answers the overwrite
  // question.
  RunResult no = RunWithPipedInput(*this, home(), Opts(), "n\n", "--kit torvik --target claude-code");
  EXPECT_EQ(no.exit_code, 3) << no.out;
  EXPECT_NE(no.out.find("[!] init: target directory already exists"), std::string::npos) << no.out;
  EXPECT_NE(no.out.find("Overwrite occupied runtime files? [y/N]: "), std::string::npos) << no.out;
  EXPECT_FALSE(Exists(proj() + "/.claude/skills/hello/SKILL.md"));

  // Starts from the folder the refused run left occupied, so the same question comes up again, now
  // with the other answer.
  RunResult yes =
      RunWithPipedInput(*this, home(), Opts(), "y\n", "--kit torvik --target claude-code");
  ASSERT_EQ(yes.exit_code, 0) << yes.out;
  EXPECT_NE(yes.out.find("[i] Retrying with --force on kit collision paths; unrelated custom "
                         "files stay"),
            std::string::npos)
      << yes.out;
  EXPECT_TRUE(Exists(proj() + "/.claude/skills/hello/SKILL.md"));
}

TEST_F(Onboard, ConsoleRefusalsAndCancels) {
  // The home folder on a console: the two lines, exit 2, no error box.
  {
    // SetUp creates only the project folder, so the home must be made before it can serve as a
    // working folder.
    fs::create_directories(home());
    PtySession pty(home(), {"onboard"}, Opts(home()));
    RunResult r = pty.Finish();
    EXPECT_EQ(r.exit_code, 2) << r.out;
    EXPECT_NE(r.out.find(home() + " is not a project"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("cd into a project repo, then run zv onboard"), std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("Error"), std::string::npos) << r.out;
    EXPECT_FALSE(Exists(config()));
  }
  // --quiet on a console is scripted: no form, the sign-in refusal.
  {
    // Depends on there being no session yet, so it has to stay ahead of the block that signs in.
    PtySession pty(home(), {"onboard", "--quiet"}, Opts());
    RunResult r = pty.Finish();
    EXPECT_EQ(r.exit_code, 2) << r.out;
    EXPECT_NE(r.out.find("onboard: no CLI session"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("How do you want to sign in?"), std::string::npos) << r.out;
  }
  // Esc in the setup form: exit 3 and nothing written.
  {
    Login();
    PtySession pty(home(), {"onboard"}, Opts());
    // The form shows up because config.yaml is still absent. Waiting for its text ensures that the
    // key is sent to the form and not before it is drawn.
    ASSERT_TRUE(pty.WaitFor("Enabled adapters")) << pty.Seen();
    pty.Type("\x1b");
    RunResult r = pty.Finish();
    EXPECT_EQ(r.exit_code, 3) << r.out;
    EXPECT_FALSE(Exists(config()));
  }
}

// Adds a finished configuration to the base fixture, so the setup form is skipped and the first
// form is the sign-in or, with a session, the kit picker.
class OnboardForms : public Onboard {
 protected:
  void SetUp() override {
    // The override hides the base version, which creates the project folder and publishes the
    // release, so it must be called explicitly.
    Onboard::SetUp();
    WriteConfig("adapters:\n  enabled: claude-code\nkit:\n  default: torvik\n");
  }
};

TEST_F(OnboardForms, EmailCodeSignInThenInstall) {
  PtySession pty(home(), {"onboard", "--kit", "torvik", "--target", "claude-code"}, Opts());
  ASSERT_TRUE(pty.WaitFor("How do you want to sign in?")) << pty.Seen();
  // Enter alone accepts the preselected first method, e-mail.
  pty.Type("\r");
  ASSERT_TRUE(pty.WaitFor("We send a one-time code to this address.")) << pty.Seen();
  pty.Type("dev@example.com\r");
  ASSERT_TRUE(pty.WaitFor("Paste the one-time code from your inbox.")) << pty.Seen();
  pty.Type("424242\r");
  RunResult r = pty.Finish();
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_NE(r.out.find("Check your inbox for a one-time code."), std::string::npos) << r.out;
  // Finish returns what the terminal showed, so the typed code must not turn up anywhere in it.
  EXPECT_EQ(r.out.find("424242"), std::string::npos) << "the code is masked";
  EXPECT_NE(r.out.find("Kit installed"), std::string::npos) << r.out;
  EXPECT_TRUE(Exists(lifecycle() + "/.zolvane/install-manifest.json"));
}

TEST_F(OnboardForms, APIKeyIsMaskedAndAnInterruptRestoresTheTerminal) {
  PtySession pty(home(), {"onboard", "--kit", "torvik", "--target", "claude-code"}, Opts());
  ASSERT_TRUE(pty.WaitFor("How do you want to sign in?")) << pty.Seen();
  // The j key moves the selection down one row before Enter confirms it.
  pty.Type("j\r");  // API key
  ASSERT_TRUE(pty.WaitFor("Paste a user API key from")) << pty.Seen();
  const struct termios during = pty.Settings();
  EXPECT_FALSE(during.c_lflag & ECHO);
  pty.Type("zk-secret-typed");
  // One star for each of the 15 characters of zk-secret-typed. Waiting for them makes sure the
  // whole key was entered before the interrupt is sent.
  ASSERT_TRUE(pty.WaitFor("***************")) << pty.Seen();
  pty.Type("\x03");  // interrupt
  RunResult r = pty.Finish();
  EXPECT_EQ(r.exit_code, 3) << r.out;
  EXPECT_EQ(r.out.find("zk-secret-typed"), std::string::npos) << r.out;
  const struct termios after = pty.Settings();
  // Both flags must be set again after the exit; without echo and line mode the user's shell would
  // be left unusable.
  EXPECT_EQ(after.c_lflag & (ECHO | ICANON), tcflag_t(ECHO | ICANON));
  ScopedEnv env;
  env.Set("ZOLVANE_HOME", zvhome());
  // An interrupted sign-in must not leave a stored session behind.
  EXPECT_FALSE(auth::DefaultStore().value().LoadCLI().ok());
}

TEST_F(OnboardForms, EscapeInTheKitPickerCancels) {
  Login();
  PtySession pty(home(), {"onboard"}, Opts());
  ASSERT_TRUE(pty.WaitFor("Kit to install")) << pty.Seen();
  pty.Type("\x1b");
  RunResult r = pty.Finish();
  EXPECT_EQ(r.exit_code, 3) << r.out;
  // Not even an empty folder may be left, because an existing destination would block the next
  // install.
  EXPECT_FALSE(Exists(lifecycle()));
}

TEST_F(OnboardForms, AnExpiredSignInIsRenewedOnceThenTheInstallRuns) {
  // A session is on disk, so the sign-in form that appears below comes from the registry refusing
  // its token and not from a missing login.
  ExpiredSession();
  PtySession pty(home(), {"onboard", "--kit", "torvik", "--target", "claude-code"}, Opts());
  ASSERT_TRUE(pty.WaitFor("How do you want to sign in?")) << pty.Seen();
  pty.Type("j\r");
  ASSERT_TRUE(pty.WaitFor("Paste a user API key from")) << pty.Seen();
  pty.Type("zk-good\r");
  RunResult r = pty.Finish();
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_NE(r.out.find("login  ran"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("kit    ran"), std::string::npos) << r.out;
  // The same number as for a plain first install, so signing in again does not add to the counted
  // requests.
  EXPECT_EQ(Resolves(), 2);
}

TEST_F(OnboardForms, OneConfirmedOverwriteRetriesWithForce) {
  Login();
  WriteFile(lifecycle() + "/notes.md", "mine\n");
  PtySession pty(home(), {"onboard", "--kit", "torvik", "--target", "claude-code"}, Opts());
  ASSERT_TRUE(pty.WaitFor("Runtime already has files")) << pty.Seen();
  // A single key answers this form, with no Enter, unlike the plain prompt, which reads a line.
  pty.Type("y");
  RunResult r = pty.Finish();
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_NE(r.out.find("Retrying with --force on kit collision paths"), std::string::npos)
      << r.out;
  EXPECT_TRUE(Exists(proj() + "/.claude/skills/hello/SKILL.md"));
}

}  // namespace
}  // namespace zv::testing
