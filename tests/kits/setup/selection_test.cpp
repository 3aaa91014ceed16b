// Adapter selection, the records setup prints, and sign-in detection over
// fake probes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include <unistd.h>

#include "adapters/framework/runtimes.h"
#include "base/io/writer.h"
#include "cli/tui/tui.h"
#include "kits/setup/setup.h"
#include "platform/runtimeinfo/ids.h"
#include "state/config/steps.h"
#include "support/registered_adapters.h"
#include "platform/fsutil/errors.h"

namespace zv::setup {
namespace {

using Registered = zv::testing::RegisteredAdapters;

TEST(AdapterFlag, ResolvesTheEnabledAdaptersAnswer) {
  Registered reg({"claude-code", "codex", "cursor"});
  struct Case {
    std::string adapter;
    bool given;
    std::string no_adapter;
    std::string current;
    std::string want;  // the answer, or the start of the error
    bool fails;
  };
  const std::string empty = "setup: adapter selection cannot be empty";
  const Case cases[] = {
      {"", true, "", "codex", empty, true},
      {" , ,", false, "", "codex", empty, true},
      {"", false, "", "codex", "", false},
      {"codex,codex", true, "", "", "codex", false},
      {"claude-code,codex", true, "codex", "", "claude-code", false},
      {"codex", true, "codex", "", empty, true},
      {"", false, "codex", "claude-code,codex", "claude-code", false},
      {"", false, "codex", "codex", empty, true},
      {"", false, "codex", "none", "none", false},
      {"", false, "claude-code", "", "codex,cursor", false},
      {"", false, "bogus", "claude-code", "setup: unknown adapter \"bogus\"", true},
      {"none", true, "", "codex", "none", false},
      {"", false, "none", "codex", "codex", false},
      {"Claude Code,codex", true, "", "", "claude-code,codex", false},
      {"agy", true, "", "",
       "setup: unknown adapter \"agy\"; valid adapters: claude-code, codex, cursor, none; agy "
       "(Antigravity) installs only as a global export: zv kit init <kit> --target agy --global",
       true},
  };
  for (const Case& c : cases) {
    Result<std::string> r = ResolveAdapterFlag(c.adapter, c.given, c.no_adapter, c.current);
    SCOPED_TRACE(c.adapter + " / " + c.no_adapter + " / " + c.current);
    if (c.fails) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Message().substr(0, c.want.size()), c.want);
    } else {
      ASSERT_TRUE(r.ok()) << r.error().Message();
      EXPECT_EQ(*r, c.want);
    }
  }
}

TEST(AdapterFlag, DisabledAdaptersAndTheirRestore) {
  Registered reg({"claude-code", "codex"});
  EXPECT_EQ(DisabledAdapters("claude-code,codex", "codex"), (std::vector<std::string>{"claude-code"}));
  EXPECT_EQ(DisabledAdaptersWarning("claude-code,codex", {"claude-code"}),
            "[!] this setup run replaced adapters.enabled (was \"claude-code,codex\") and "
            "disabled: claude-code. To restore the registered adapters run: zv setup --adapter "
            "claude-code,codex --no-interactive\n");
  // An unknown entry is reported disabled but is not restorable.
  EXPECT_EQ(DisabledAdapters("old,codex,none", "codex"), (std::vector<std::string>{"old"}));
  EXPECT_EQ(RestorableAdapters("old,codex,none"), "codex");
  EXPECT_EQ(DisabledAdaptersWarning("old", {"old"}),
            "[!] this setup run replaced adapters.enabled (was \"old\") and disabled: old.\n");
  EXPECT_EQ(RestoreAdaptersCommand(""), "");
}

TEST(AdapterFlag, InstallTargetIsTheFirstRegisteredEntry) {
  Registered reg({"claude-code", "codex"});
  EXPECT_EQ(InstallTargetFromEnabled("none"), "");
  EXPECT_EQ(InstallTargetFromEnabled("unknown,other"), "");
  EXPECT_EQ(InstallTargetFromEnabled("unknown, codex,claude-code"), "codex");
}

TEST(Records, CommandErrorCarriesItsCode) {
  Error bare = ExitErr(2, {});
  EXPECT_EQ(bare.Message(), "exit 2");
  EXPECT_EQ(errors::ExitCodeFor(bare), 2);
  Error cause = Error::Sentinel("boom");
  Error wrapped = ExitErr(1, cause);
  EXPECT_EQ(wrapped.Message(), "boom");
  EXPECT_TRUE(errors::Is(wrapped, cause));
  EXPECT_EQ(CommandErrorCode(Errorf("outer: {}", ExitErr(3, {}))), 3);
}

TEST(Records, AuthSummaryLines) {
  SetupAuthSummary auth{"unknown",
                        {{"claude-code", "authenticated", ""}, {"codex", "missing", "install codex"}}};
  io::StringWriter out;
  ASSERT_FALSE(WriteSetupAuthSummary(out, auth, "[i]"));
  EXPECT_EQ(out.str(),
            "[i] Zolvane account: no local session; `zv login` is needed only for the Zolvane "
            "account, not for the runtimes below\n"
            "[i] claude-code native auth: authenticated\n"
            "[i] codex native auth: missing; install codex\n");
  io::StringWriter present;
  ASSERT_FALSE(WriteSetupAuthSummary(present, {"session_present", {}}, "[i]"));
  EXPECT_EQ(present.str(),
            "[i] Zolvane account: local session present; validate separately with `zv whoami`\n");
}

TEST(Records, UserCancelIsByIdentity) {
  EXPECT_FALSE(IsUserCancel({}));
  EXPECT_TRUE(IsUserCancel(Errorf("a: {}", Errorf("b: {}", tui::ErrCancelled()))));
  EXPECT_TRUE(IsUserCancel(Errorf("wait: {}", errors::ErrCanceled())));
  EXPECT_FALSE(IsUserCancel(Error::New("tui: cancelled by user")));
}

TEST(Records, ConsoleTestNeedsBothStreams) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  EXPECT_FALSE(IsTUIAvailableFds(p[0], p[1]));
  ::close(p[0]);
  ::close(p[1]);
}

// Claude Code's row reads its own status command's output.
std::string ParseClaudeAuthState(std::string_view output) {
  return framework::FindRuntime(runtimeinfo::kClaudeCode)->setup_probe.sign_in->parse(output);
}

TEST(SignIn, Parsers) {
  struct Case {
    std::string (*parse)(std::string_view);
    std::string output;
    std::string state;
  };
  const Case cases[] = {
      {ParseClaudeAuthState, R"({"loggedIn": true, "authMethod": "claude.ai"})", "authenticated"},
      {ParseClaudeAuthState, R"({"loggedIn": false})", "logged_out"},
      {ParseClaudeAuthState, R"({})", "unknown"},
      {ParseClaudeAuthState, R"({"loggedIn": null, "authenticated": true})", "authenticated"},
      {ParseClaudeAuthState, "You are Not Logged In. Logged in sessions: 0", "logged_out"},
      {ParseCodexAuthState, "Logged in using ChatGPT", "authenticated"},
      {ParseCodexAuthState, "unauthenticated", "logged_out"},
      {ParseCodexAuthState, "something else", "unknown"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.parse(c.output), c.state) << c.output;
}

// A detector whose programs are all "found" and whose runs answer from a
// table.
struct Fake {
  std::map<std::string, ProbeRun> runs;  // by resolved path
  std::map<std::string, std::string> env;
  std::set<std::string> missing;
  std::atomic<int> ran{0};

  RuntimeAuthDetector Detector(std::vector<std::string> ids) {
    RuntimeAuthDetector d;
    d.runtimeIDs = std::move(ids);
    d.lookPath = [this](const std::string& n) -> Result<std::string> {
      if (missing.count(n)) return Error::New("not found");
      return "/bin/" + n;
    };
    d.run = [this](const ctx::Context&, const std::string& path,
                   const std::vector<std::string>&) {
      ++ran;
      auto it = runs.find(path);
      return it == runs.end() ? ProbeRun{"", Error::New("no such program")} : it->second;
    };
    d.getenv = [this](const std::string& n) -> std::optional<std::string> {
      auto it = env.find(n);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    return d;
  }
};

TEST(SignIn, StatesFromExitAndOutput) {
  Fake f;
  f.runs["/bin/claude"] = {R"({"loggedIn": true})", Error::New("exit status 1")};
  f.runs["/bin/codex"] = {"Not logged in", Error::New("exit status 1")};
  auto [account, st] = f.Detector({"claude-code", "codex"}).Detect(ctx::Context::Background());
  EXPECT_EQ(account, "unknown") << "no account loader";
  ASSERT_EQ(st.size(), 2u);
  EXPECT_EQ(st[0].State, "unknown") << "signed-in text but a failed exit";
  EXPECT_EQ(st[0].Action, "run `claude auth login`");
  EXPECT_EQ(st[1].State, "logged_out");
  EXPECT_EQ(st[1].Action, "run `codex login`");
}

TEST(SignIn, CodexKeyInTheEnvironmentSkipsTheProgram) {
  Fake f;
  f.env["OPENAI_API_KEY"] = "sk-test";
  RuntimeAuthStatus s = f.Detector({}).DetectRuntime(ctx::Context::Background(), "codex");
  EXPECT_EQ(s.State, "authenticated");
  EXPECT_EQ(s.Action, "");
  EXPECT_EQ(f.ran.load(), 0);
  f.missing.insert("codex");
  EXPECT_EQ(f.Detector({}).DetectRuntime(ctx::Context::Background(), "codex").State, "missing");
}

TEST(SignIn, OverrideThatIsNotFoundIsMissing) {
  Fake f;
  f.env["ZOLVANE_CODEX_BIN"] = " /nowhere/codex ";
  f.missing.insert("/nowhere/codex");
  RuntimeAuthStatus s = f.Detector({}).DetectRuntime(ctx::Context::Background(), "codex");
  EXPECT_EQ(s.State, "missing");
  EXPECT_EQ(s.Action, "install codex");
}

TEST(SignIn, UnknownRuntimeAndOrderOfSlots) {
  Fake f;
  f.runs["/bin/claude"] = {R"({"loggedIn": false})", {}};
  f.runs["/bin/codex"] = {"Logged in", {}};
  auto [account, st] =
      f.Detector({"codex", "no-such-runtime", "claude-code"}).Detect(ctx::Context::Background());
  ASSERT_EQ(st.size(), 3u);
  EXPECT_EQ(st[0].Adapter, "codex");
  EXPECT_EQ(st[0].State, "authenticated");
  EXPECT_EQ(st[1].Adapter, "no-such-runtime");
  EXPECT_EQ(st[1].State, "unknown");
  EXPECT_EQ(st[1].Action, "");
  EXPECT_EQ(st[2].State, "logged_out");
}

// Every program missing: each runtime says what to install, whether it has
// a status command (Claude Code, Codex) or only a program to find. Every
// program there: the ones without a status command cannot say more than
// "unknown", and none of them is run.
TEST(SignIn, EachRuntimesMissingProgram) {
  struct Case {
    std::string id, action;
  };
  const Case cases[] = {
      {"claude-code", "install claude"}, {"codex", "install codex"},
      {"cursor", "install agent"},       {"grok", "install grok"},
      {"omp", "install omp"},            {"opencode", "install opencode"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    Fake none;
    RuntimeAuthDetector missing = none.Detector({});
    missing.lookPath = [](const std::string&) -> Result<std::string> {
      return Error::New("not found");
    };
    RuntimeAuthStatus s = missing.DetectRuntime(ctx::Context::Background(), c.id);
    EXPECT_EQ(s.Adapter, c.id);
    EXPECT_EQ(s.State, "missing");
    EXPECT_EQ(s.Action, c.action);
    if (c.id == "claude-code" || c.id == "codex") continue;
    Fake all;
    RuntimeAuthStatus found = all.Detector({}).DetectRuntime(ctx::Context::Background(), c.id);
    EXPECT_EQ(found.State, "unknown");
    EXPECT_EQ(found.Action, "");
    EXPECT_EQ(all.ran.load(), 0);
  }
}

TEST(SignIn, AccountStates) {
  struct Case {
    Result<auth::Session> loaded;
    std::string state;
  };
  auth::Session with_token;
  with_token.Token = "tok";
  const Case cases[] = {
      {with_token, "session_present"},
      {auth::Session{}, "not_authenticated"},
      {Error::New("auth: session token is empty"), "not_authenticated"},
      {Error::New("auth: read session: permission denied"), "unknown"},
  };
  for (const Case& c : cases) {
    RuntimeAuthDetector d;
    d.runtimeIDs = {"none-probed"};
    d.lookPath = [](const std::string&) -> Result<std::string> { return Error::New("no"); };
    d.loadZV = [&c] { return c.loaded; };
    EXPECT_EQ(d.Detect(ctx::Context::Background()).first, c.state);
  }
}

TEST(SignIn, DetectedSelection) {
  EXPECT_EQ(DetectedAdapterSelection({"", {{"claude-code", "missing", ""}, {"codex", "unknown", ""}}}),
            "codex");
  EXPECT_EQ(DetectedAdapterSelection({"", {{"codex", "missing", ""}}}), "none");
}

}  // namespace
}  // namespace zv::setup
