// The render pass-through: which arguments reach npx, the failures before
// the child runs with their exit codes, the child's status passed on
// without an error box, and the Windows launcher choice. A stand-in npx
// script stands for the real one; the pinned package is never fetched.
#include "commands/rendercmd/rendercmd.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/json/json.h"
#include "cli/render/envelope.h"
#include "support/testenv.h"

namespace zv::rendercmd {
namespace {

namespace fs = std::filesystem;

// Rows pin how each spelling is treated. A bare --json is both noted and forwarded, while --quiet,
// -V, -y and their kin are swallowed. --json=TRUE is rewritten to --json and --json=false is
// dropped, but --json=yes is no boolean, so it goes to the child untouched with json left false.
// After a bare "--" everything passes as written, so --help there does not set help.
TEST(SplitUniversalFlagsTest, WhatReachesTheChild) {
  struct Case {
    std::vector<std::string> in;
    std::vector<std::string> child;
    // separated is true only when something follows the "--": {"--", "--help", "-y"} sets it,
    // {"a", "--"} does not, though both lose the separator itself.
    bool help, json, separated;
  };
  const std::vector<Case> cases = {
      {{"page.page.yaml", "--json", "--quiet", "-V"}, {"page.page.yaml", "--json"}, false, true,
       false},
      {{"--json=false", "page.yaml"}, {"page.yaml"}, false, false, false},
      {{"--json=TRUE", "page.yaml"}, {"--json", "page.yaml"}, false, true, false},
      {{"--json=yes", "page.yaml"}, {"--json=yes", "page.yaml"}, false, false, false},
      {{"--yes=1", "-y", "--no-interactive", "-q", "--verbose", "x"}, {"x"}, false, false, false},
      {{"-h", "x"}, {"x"}, true, false, false},
      {{"--", "--help", "-y"}, {"--help", "-y"}, false, false, true},
      {{"a", "--"}, {"a"}, false, false, false},
      {{"--out", "p.html", "--theme=editorial"}, {"--out", "p.html", "--theme=editorial"}, false,
       false, false},
  };
  for (const Case& c : cases) {
    SplitArgs s = SplitUniversalFlags(c.in);
    // The first input argument labels a failure, so every row needs a non-empty in.
    EXPECT_EQ(s.child, c.child) << c.in[0];
    EXPECT_EQ(s.help, c.help) << c.in[0];
    EXPECT_EQ(s.json, c.json) << c.in[0];
    EXPECT_EQ(s.separator_with_args, c.separated) << c.in[0];
  }
}

// The last argument of ResolveLauncher is a file-exists probe, so Windows paths can be tested on
// any host without touching the disk.
TEST(ResolveLauncherTest, BatchShimsNeedNodeBesideThem) {
  const std::string dir = "C:\\node";
  // Reports exactly the two files a batch shim is replaced with: node.exe and npm's npx-cli.js
  // under the same directory.
  auto both = [&](const std::string& p) {
    return p == dir + "\\node.exe" || p == dir + "\\node_modules\\npm\\bin\\npx-cli.js";
  };
  auto none = [](const std::string&) { return false; };
  // The upper-case extension and the trailing space must not hide the batch file. "C:\node\npx.CMD
  // " resolves to C:\node\node.exe, with the script path as the leading argument ahead of the
  // caller's own.
  auto l = ResolveLauncher(dir + "\\npx.CMD ", "windows", both);
  ASSERT_TRUE(l.ok());
  EXPECT_EQ(l->program, dir + "\\node.exe");
  EXPECT_EQ(l->leading, std::vector<std::string>{dir + "\\node_modules\\npm\\bin\\npx-cli.js"});
  // With neither file present there is nothing to run in the shim's place, so the launcher is
  // refused instead of falling back to the batch file.
  auto refused = ResolveLauncher(dir + "\\npx.bat", "windows", none);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().Message().find("is a batch shim without node.exe"), std::string::npos);
  // Only the extension of the last path component counts. In C:\node.cmd\npx the .cmd belongs to a
  // directory, so the path is started directly and the probe's false answers do not matter.
  for (const std::string& plain : {dir + "\\npx.exe", dir + ".cmd\\npx"}) {
    auto p = ResolveLauncher(plain, "windows", none);
    ASSERT_TRUE(p.ok()) << plain;
    EXPECT_EQ(p->program, plain);
    EXPECT_TRUE(p->leading.empty());
  }
  // Off Windows the suffix carries no meaning, and the path is used as given.
  auto posix = ResolveLauncher("/usr/bin/npx.cmd", "linux", none);
  ASSERT_TRUE(posix.ok());
  EXPECT_EQ(posix->program, "/usr/bin/npx.cmd");
}

struct Ran {
  Error err;
  std::string out, errText;
  int code() const { return err ? errors::ExitCodeFor(err) : 0; }
};

// Swaps the npx lookup and the runner for the test's, and puts them back.
class RenderTest : public ::testing::Test {
 protected:
  // NpxLookup() and PassthroughRunner() hand out assignable references that outlive one test, so
  // the current values are saved before they are overwritten.
  void SetUp() override {
    saved_lookup_ = NpxLookup();
    saved_runner_ = PassthroughRunner();
    NpxLookup() = [](const std::string&) -> Result<std::string> { return std::string("/bin/npx"); };
    // Records what would have been started, writes one fixed line as the child's output and
    // returns status_ as its exit status. It captures this, so it must not stay installed once the
    // fixture is gone.
    PassthroughRunner() = [this](const std::string& program, const std::vector<std::string>& args,
                                 io::Writer& out, io::Writer&) -> Result<int> {
      started_ = true;
      program_ = program;
      args_ = args;
      (void)out.Write("child output\n");
      return status_;
    };
  }
  void TearDown() override {
    NpxLookup() = saved_lookup_;
    PassthroughRunner() = saved_runner_;
  }
  // Builds a new command tree for each call and puts "render" in front, so tests pass only what
  // follows it. The fields set by the fake runner are not cleared between calls.
  Ran Run(std::vector<std::string> args) {
    // The JSON output state is kept outside the command tree. Without the reset, a --json in one
    // run could shape the error output of the next.
    render::ResetJSONOutputState();
    auto root = std::make_unique<cmdtree::Command>("zv");
    root->AddCommand(NewCmd());
    io::StringWriter out, err;
    root->SetOut(&out);
    root->SetErr(&err);
    args.insert(args.begin(), "render");
    root->SetArgs(std::move(args));
    Ran r;
    r.err = root->ExecuteC().err;
    r.out = out.str();
    r.errText = err.str();
    return r;
  }

  LookupFunc saved_lookup_;
  RunnerFunc saved_runner_;
  // Set by the fake runner and never cleared by it. A test that checks for false after an earlier
  // successful run has to reset it first.
  bool started_ = false;
  std::string program_;
  std::vector<std::string> args_;
  // The status the fake child ends with; set it before calling Run.
  int status_ = 0;
};

// The child's line is -y, the pinned package, the subcommand and then the filtered arguments. The
// build subcommand reaches the child under the name compile, and the "--" in front of --help is
// consumed.
TEST_F(RenderTest, PassesExactlyThePinnedCommandLine) {
  Ran r = Run({"validate", "page.page.yaml", "--json", "--quiet", "-V"});
  ASSERT_EQ(r.code(), 0) << r.err.Message();
  EXPECT_EQ(program_, "/bin/npx");
  EXPECT_EQ(args_, (std::vector<std::string>{"-y", "@corvanthelix/render@0.3.0", "validate",
                                             "page.page.yaml", "--json"}));
  EXPECT_EQ(r.out, "child output\n");
  Run({"build", "p.yaml", "--out", "p.html"});
  EXPECT_EQ(args_, (std::vector<std::string>{"-y", "@corvanthelix/render@0.3.0", "compile",
                                             "p.yaml", "--out", "p.html"}));
  Run({"mcp", "--", "--help"});
  EXPECT_EQ(args_, (std::vector<std::string>{"-y", "@corvanthelix/render@0.3.0", "mcp", "--help"}));
}

// A child status of 3 comes back as an error with exit code 3, marked so that no error box is
// drawn. Standard error stays empty even with --json, since the child has already reported its own
// failure.
TEST_F(RenderTest, TheChildsStatusIsTheCommandsWithoutABox) {
  status_ = 3;
  Ran r = Run({"validate", "page.yaml", "--json"});
  EXPECT_EQ(r.code(), 3);
  EXPECT_TRUE(errors::SuppressErrorBox(r.err));
  EXPECT_EQ(r.err.Message(), "zv-render exited with status 3");
  EXPECT_TRUE(r.errText.empty()) << r.errText;
}

TEST_F(RenderTest, FailuresBeforeTheChildRuns) {
  Ran r = Run({"build", "--json"});
  EXPECT_EQ(r.code(), 2);
  EXPECT_FALSE(started_);
  EXPECT_EQ(r.err.Message(), "render build: a page file path (or - for stdin) is required");
  // Only the first line is decoded as the envelope. If there is no newline, find returns npos and
  // substr takes the whole text.
  auto env = json::Decode(r.errText.substr(0, r.errText.find('\n')));
  ASSERT_TRUE(env.ok()) << r.errText;
  int64_t code = 0;
  ASSERT_TRUE(env->Get("exit_code")->GetInt64(&code));
  EXPECT_EQ(code, 2);
  // A separator followed by arguments skips the page-file check; "-" names one (stdin).
  EXPECT_EQ(Run({"build", "--", "--json"}).code(), 0);
  EXPECT_EQ(Run({"validate", "-"}).code(), 0);

  // The two successful runs above set this flag, so it is cleared to make the later EXPECT_FALSE
  // mean something.
  started_ = false;
  NpxLookup() = [](const std::string&) -> Result<std::string> {
    return Error::New("executable file not found in $PATH");
  };
  r = Run({"validate", "page.yaml"});
  EXPECT_EQ(r.code(), 127);
  EXPECT_FALSE(started_);
  EXPECT_EQ(r.err.Message(),
            "render validate: npx not found on PATH; install Node.js >= 20.11 (which ships npx) "
            "and retry");
  // The lookup still fails here, so exit code 0 shows that help is answered without needing npx.
  r = Run({"mcp", "--help"});
  EXPECT_EQ(r.code(), 0);
  EXPECT_NE(r.out.find("as MCP tools over stdio"), std::string::npos) << r.out;
}

// The real runner with a stand-in npx on PATH: argv, environment, output
// and status all come through the built zv.
TEST(RenderBinaryTest, StandInNpxSeesTheArgumentsAndSetsTheStatus) {
  zv::testing::TempDir home;
  const std::string bin = home.Join("bin");
  fs::create_directories(bin);
  const std::string npx = bin + "/npx";
  // Arguments go to standard output one per line, the environment value goes to standard error,
  // and the status is 4, so each channel can be checked on its own.
  zv::testing::WriteFile(npx,
                         "#!/bin/sh\n"
                         "for a in \"$@\"; do printf '%s\\n' \"$a\"; done\n"
                         "echo \"notifier=$npm_config_update_notifier\" >&2\n"
                         "exit 4\n");
  fs::permissions(npx, fs::perms::owner_all);
  zv::testing::RunOptions opts;
  opts.env["PATH"] = bin + ":/usr/bin:/bin";
  // The trailing -y is swallowed by zv; the single -y in the expected output is the one placed
  // before the package name.
  auto r = zv::testing::RunZv(home.path(), {"render", "validate", "page.yaml", "-y"}, opts);
  EXPECT_EQ(r.exit_code, 4) << r.err;
  EXPECT_EQ(r.out, "-y\n@corvanthelix/render@0.3.0\nvalidate\npage.yaml\n");
  EXPECT_EQ(r.err, "notifier=false\n");

  // This directory is never created, so the search for npx finds nothing and the run ends with
  // 127.
  opts.env["PATH"] = home.Join("empty");
  r = zv::testing::RunZv(home.path(), {"render", "validate", "page.yaml"}, opts);
  EXPECT_EQ(r.exit_code, 127) << r.err;
  EXPECT_NE(r.err.find("npx not found on PATH"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace zv::rendercmd
