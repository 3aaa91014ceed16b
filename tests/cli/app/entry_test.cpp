#include "cli/app/entry.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "base/io/writer.h"
#include "cli/cmdtree/tree.h"
#include "cli/flags/flags.h"
#include "cli/help/configure.h"
#include "cli/render/envelope.h"
#include "cli/tui/tui.h"
#include "support/scoped_env.h"

namespace zv::app {
namespace {

using Words = std::vector<std::string>;
using cmdtree::Command;

// A tree whose "fail" command returns whatever the test puts in `result`,
// and whose "wait" command blocks until its context is cancelled.
struct Fake {
  std::unique_ptr<Command> root;
  io::StringWriter out, err;
  Error result;
  bool wait_saw_cancel = false;

  Fake() {
    cmdtree::BuildDeps deps;
    deps.AttachGroupedChildren = [this](Command& r, const cmdtree::Metadata&) {
      auto fail = std::make_unique<Command>("fail", "Fails as told");
      flags::RegisterUniversal(*fail);
      fail->GroupID = cmdtree::kGroupDiagnostics;
      fail->Run = [this](Command&, const Words&) { return result; };
      help::ConfigureHelp(fail.get(), help::HelpSpec{"Fails."});
      r.AddCommand(std::move(fail));

      auto wait = std::make_unique<Command>("wait", "Waits for cancellation");
      wait->GroupID = cmdtree::kGroupDiagnostics;
      wait->Run = [this](Command& c, const Words&) -> Error {
        Error e = c.Context().SleepFor(std::chrono::seconds(20));
        wait_saw_cancel = c.Context().Done();
        return e;
      };
      help::ConfigureHelp(wait.get(), help::HelpSpec{"Waits."});
      r.AddCommand(std::move(wait));
    };
    root = cmdtree::BuildWithDeps("", "", "", std::move(deps));
    root->SetOut(&out);
    root->SetErr(&err);
  }
  int Run(Words args, ctx::Context c = ctx::Context::Background()) {
    out.clear();
    err.clear();
    return run(c, *root, args, err);
  }
};

TEST(Run, SuccessWritesNothing) {
  Fake f;
  EXPECT_EQ(f.Run({"fail"}), 0);
  EXPECT_EQ(f.out.str(), "");
  EXPECT_EQ(f.err.str(), "");
}

TEST(Run, FailuresAndTheirExitCodes) {
  struct Case {
    Error err;
    Words extra;
    int code;
    std::string stderr_text;
  };
  const std::vector<Case> cases = {
      {Error::New("boom"), {}, 1, "Error: boom\n"},
      {Errorf("wrapped: {}", Error::New("gone").WithExitCode(5)), {}, 5, "Error: wrapped: gone\n"},
      {Error::New("boom"),
       {"--json"},
       1,
       "{\"schema_version\":1,\"error\":\"boom\",\"error_code\":\"unknown\",\"exit_code\":1}\n"},
      {Error::New("shown already").WithSuppressBox(), {}, 1, ""},
      {Error::New("shown already").WithSuppressBox(), {"--json"}, 1, ""},
      {errors::ErrUserCancelled(), {}, 1, ""},  // no box for a cancellation
      {MakeCommandError(7), {}, 7, ""},
      {MakeCommandError(3, Error::New("child said no")), {}, 3, "Error: child said no\n"},
      // A child's failure record never gets an envelope from the entry.
      {MakeCommandError(3, Error::New("child said no")), {"--json"}, 3, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err.Message());
    Fake f;
    f.result = c.err;
    Words args = {"fail"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    EXPECT_EQ(f.Run(args), c.code);
    EXPECT_EQ(f.err.str(), c.stderr_text);
    EXPECT_EQ(f.out.str(), "");
  }
}

TEST(Run, FlagErrorsExitTwoWithOneDocument) {
  Fake f;
  EXPECT_EQ(f.Run({"fail", "--bogus"}), 2);
  EXPECT_EQ(f.err.str().rfind("unknown flag: --bogus\n\nUsage:\n", 0), 0u) << f.err.str();
  EXPECT_EQ(f.Run({"fail", "--bogus", "--json"}), 2);
  EXPECT_EQ(f.err.str(),
            "{\"schema_version\":1,\"error\":\"unknown flag: --bogus\",\"error_code\":"
            "\"validation_failed\",\"exit_code\":2}\n");
  // The root has no --json: still a flag error, still answered in JSON.
  EXPECT_EQ(f.Run({"--json"}), 2);
  EXPECT_EQ(f.err.str(),
            "{\"schema_version\":1,\"error\":\"unknown flag: --json\",\"error_code\":"
            "\"validation_failed\",\"exit_code\":2}\n");
  EXPECT_EQ(f.out.str(), "");
}

TEST(Run, UnknownWordWithJSONWritesOneEnvelope) {
  Fake f;
  EXPECT_EQ(f.Run({"bogus", "--json"}), 1);
  std::string e = f.err.str();
  EXPECT_EQ(e.rfind("{\"schema_version\":1,\"error\":\"unknown command \\\"bogus\\\" for "
                    "\\\"zv\\\"",
                    0),
            0u)
      << e;
  EXPECT_EQ(std::count(e.begin(), e.end(), '\n'), 1);
  EXPECT_EQ(e.find("Error:"), std::string::npos);
}

TEST(Run, TwoRunsInOneProcessStartClean) {
  Fake f;
  f.result = Error::New("first");
  EXPECT_EQ(f.Run({"fail", "--json"}), 1);
  render::AddEnvelopeNotice("left_over", "from the first run");
  f.result = Error::New("second");
  EXPECT_EQ(f.Run({"fail", "--json"}), 1);
  // The second run writes its own envelope (the first run's marker is gone)
  // and carries no notice of the first.
  EXPECT_EQ(f.err.str(),
            "{\"schema_version\":1,\"error\":\"second\",\"error_code\":\"unknown\",\"exit_code\":"
            "1}\n");
}

TEST(Run, EffectiveFlags) {
  EXPECT_FALSE(EffectiveUniversalFlags(nullptr).JSON);
  Command c("x", "");
  flags::RegisterUniversal(c);
  ASSERT_FALSE(c.Flags().Parse({"--json", "-q", "-V"}));
  flags::UniversalFlags u = EffectiveUniversalFlags(&c);
  EXPECT_TRUE(u.JSON);
  EXPECT_TRUE(u.NoInteractive);
  EXPECT_FALSE(u.Verbose);
  EXPECT_FALSE(ShouldRenderErrorBox(Error::New("x"), true));
  EXPECT_TRUE(ShouldRenderErrorBox(Error::New("x"), false));
  EXPECT_FALSE(ShouldRenderErrorBox(errors::ErrCanceled(), false));
}

TEST(ProgramNames, DesktopName) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"zv-gui", true},      {"ZV-GUI", true},   {"Zv-Gui.exe", true},      {"zv-gui.EXE", true},
      {"zv", false},         {"zv-gui2", false}, {"zv-gui.exe.exe", false}, {".exe", false},
      {"zv-gui.bat", false}, {"", false},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(IsDesktopBinaryName(name), want) << name;
  EXPECT_TRUE(LaunchedAsDesktopApp("/opt/zolvane/zv-gui"));
  EXPECT_FALSE(LaunchedAsDesktopApp("/opt/zv-gui/zv"));
}

TEST(ProgramNames, LegacyRename) {
  const std::vector<std::tuple<std::string, std::string, bool>> cases = {
      {"/usr/local/bin/qm", "/usr/local/bin/zv", true},
      {"/opt/x/qm.exe", "/opt/x/zv", true},
      {"qm", "zv", true},
      {"./qm", "zv", true},
      {"/usr/bin/QM.EXE", "/usr/bin/QM.EXE", false},  // the name is compared exactly
      {"/usr/bin/qmx", "/usr/bin/qmx", false},
      {"/qm/zv", "/qm/zv", false},
  };
  for (const auto& [in, want, renamed] : cases) {
    Words argv = {in, "doctor"};
    EXPECT_EQ(RenameLegacyProgram(argv), renamed) << in;
    EXPECT_EQ(argv[0], want) << in;
    EXPECT_EQ(argv[1], "doctor");
  }
}

TEST(ProgramNames, DesktopLaunchAddsGuiOnlyWithoutArguments) {
  cmdtree::FileManagerGuard saved = cmdtree::GetFileManagerGuard();
  Words none = {"/x/zv-gui"};
  PrepareDesktopLaunch(true, none);
  EXPECT_EQ(none, (Words{"/x/zv-gui", "gui"}));
  EXPECT_FALSE(cmdtree::GetFileManagerGuard().Enabled);
  cmdtree::GetFileManagerGuard() = saved;

  Words help = {"/x/zv-gui", "--help"};
  PrepareDesktopLaunch(true, help);
  EXPECT_EQ(help, (Words{"/x/zv-gui", "--help"}));
  cmdtree::GetFileManagerGuard() = saved;

  Words cli = {"/x/zv"};
  PrepareDesktopLaunch(false, cli);
  EXPECT_EQ(cli, (Words{"/x/zv"}));
  EXPECT_TRUE(cmdtree::GetFileManagerGuard().Enabled);
}

TEST(Signals, FirstSignalCancelsLaterOnesAreAbsorbed) {
  SignalContext sig;
  EXPECT_FALSE(sig.context().Done());
  ASSERT_EQ(::raise(SIGINT), 0);
  for (int i = 0; i < 200 && !sig.context().Done(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(sig.context().Done());
  ASSERT_EQ(::raise(SIGTERM), 0);  // would end the process without the registration
  ASSERT_EQ(::raise(SIGINT), 0);
  for (int i = 0; i < 200 && sig.Received() < 3; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(sig.Received(), 3);
  sig.Release();
  // Released: the previous handling is back (here: the default of SIGINT).
  struct sigaction now {};
  ::sigaction(SIGINT, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_DFL);
}

TEST(Signals, InterruptCancelsTheRunningCommand) {
  Fake f;
  SignalContext sig;
  std::thread interrupter([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ::raise(SIGINT);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ::raise(SIGINT);  // a second interrupt does not end the process
  });
  auto start = std::chrono::steady_clock::now();
  int code = f.Run({"wait"}, sig.context());
  interrupter.join();
  sig.Release();
  EXPECT_TRUE(f.wait_saw_cancel);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  // A cancelled context is a cancellation: no error view, exit status 1.
  EXPECT_EQ(code, 1);
  EXPECT_EQ(f.err.str(), "");
}

// ---- Error views and redacted envelopes -------------------------------------------

TEST(ErrorPresentation, MultiLineErrorShowsItsRedactedFirstLine) {
  Fake t;
  testing::ScopedEnv env;
  env.Set("NO_COLOR", "1");  // plain lines whatever the test's own output is
  t.result = Error::New(
      "sync failed for https://vault.example/api?key=abcdef\nresponse: token=abcdefghijklmnop");
  EXPECT_EQ(t.Run({"fail"}), 1);
  EXPECT_EQ(t.err.str(),
            "Error: sync failed for https://vault.example/api?[redacted]\n"
            "  -> Re-run with --verbose for diagnostic details.\n");
  for (const char* verbose : {"-V", "--verbose"}) {
    EXPECT_EQ(t.Run({"fail", verbose}), 1);
    EXPECT_EQ(t.err.str(), "Error: " + t.result.Message() + "\n") << verbose;
  }
  EXPECT_EQ(t.out.str(), "");
}

TEST(ErrorPresentation, JSONEnvelopeTextIsRedacted) {
  Fake t;
  testing::ScopedEnv env;
  env.Set("NO_COLOR", "1");  // plain lines whatever the test's own output is
  t.result =
      Error::New("push failed: Authorization: Bearer abcdefghijklmnopqrstuvwxyz").WithExitCode(6);
  EXPECT_EQ(t.Run({"fail", "--json"}), 6);
  EXPECT_EQ(t.err.str(),
            "{\"schema_version\":1,\"error\":\"push failed: Authorization: Bearer [redacted]\","
            "\"error_code\":\"conflict\",\"exit_code\":6}\n");
}

TEST(ErrorPresentation, UnknownCommandGetsSuggestionsAsItsHint) {
  Fake t;
  testing::ScopedEnv env;
  env.Set("NO_COLOR", "1");  // plain lines whatever the test's own output is
  EXPECT_EQ(t.Run({"fial"}), 1);
  EXPECT_EQ(t.err.str(),
            "Error: unknown command \"fial\" for \"zv\"\n"
            "  -> Did you mean `zv fail`? Run `zv --help` to list its commands.\n");
  EXPECT_EQ(t.Run({"nothing-like-it"}), 1);
  EXPECT_EQ(t.err.str(),
            "Error: unknown command \"nothing-like-it\" for \"zv\"\n"
            "  -> Run `zv --help` to list its commands.\n");
}

TEST(ErrorPresentation, CancelledFormShowsNoError) {
  Fake t;
  testing::ScopedEnv env;
  env.Set("NO_COLOR", "1");  // plain lines whatever the test's own output is
  t.result = Errorf("kit init: {}", tui::ErrCancelled());
  EXPECT_EQ(t.Run({"fail"}), 1);
  EXPECT_EQ(t.err.str(), "");
  EXPECT_TRUE(IsUserCancel(t.result));
}

TEST(ErrorPresentation, SignInHint) {
  Fake t;
  testing::ScopedEnv env;
  env.Set("NO_COLOR", "1");  // plain lines whatever the test's own output is
  t.result = Error::New("registry: login required");
  EXPECT_EQ(t.Run({"fail"}), 1);
  EXPECT_EQ(t.err.str(),
            "Error: registry: login required\n  -> Run `zv login`, then re-run this command.\n");
}

}  // namespace
}  // namespace zv::app
