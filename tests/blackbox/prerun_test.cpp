// Black-box tests of the housekeeping steps that run before every command.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "support/testenv.h"

namespace {

using zv::testing::ReadFile;
using zv::testing::RunOptions;
using zv::testing::RunResult;
using zv::testing::RunZv;
using zv::testing::ScopedHome;
using zv::testing::WriteFile;

TEST(ZvPreRun, ReadOnlyCommandsCreateAndRewriteNoConfig) {
  ScopedHome home;
  const std::string cfg = home.zolvane_home() + "/config.yaml";
  RunOptions opts;
  opts.cwd = home.home();
  // The zv under test is the one PATH finds, as for an installed copy.
  opts.env["PATH"] =
      std::filesystem::path(zv::testing::ZvBinary()).parent_path().string() + ":/usr/bin:/bin";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"features", "list"},
        std::vector<std::string>{"config", "prefs", "resolve"}}) {
    RunResult r = RunZv(home.home(), args, opts);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_FALSE(std::filesystem::exists(cfg)) << args[0];
  }
  const std::string text = "# mine\nupdates:\n    # keep\n    channel: stable\n";
  WriteFile(cfg, text);
  opts.env["CI"] = "true";
  RunResult r = RunZv(home.home(), {"features", "list"}, opts);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(ReadFile(cfg), text);
}

// A global install that may write into Codex leaves a linked account home
// for the canonical one and says so; other targets and the opt-out leave
// CODEX_HOME alone.
TEST(ZvPreRun, CodexAccountHomeIsRetargetedForCodexWrites) {
  ScopedHome home;
  namespace fs = std::filesystem;
  const std::string account = home.home() + "/accounts/work";
  fs::create_directories(home.home() + "/.codex/agents");
  fs::create_directories(account);
  fs::create_symlink(home.home() + "/.codex/agents", account + "/agents");
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    bool notice;
  };
  const std::vector<Case> cases = {
      {{"kit", "install", "demo", "--global", "--target", "codex"}, {}, true},
      {{"kit", "install", "demo", "--global", "--target", "codex", "--quiet"}, {}, false},
      {{"kit", "install", "demo", "--global", "--target", "claude-code"}, {}, false},
      {{"kit", "install", "demo", "--target", "codex"}, {}, false},
      {{"kit", "install", "demo", "--global", "--target", "codex"},
       {{"ZOLVANE_CODEX_NO_RETARGET", "1"}},
       false},
  };
  const std::string notice = "[i] codex: CODEX_HOME " + account +
                             " is an account home whose managed directories link to ~/.codex, "
                             "so this run uses ~/.codex instead";
  for (const Case& c : cases) {
    RunOptions opts;
    opts.cwd = home.home();
    opts.env = c.env;
    opts.env["CODEX_HOME"] = account;
    RunResult r = RunZv(home.home(), c.args, opts);
    EXPECT_EQ(r.err.find(notice) != std::string::npos, c.notice) << r.err;
  }
}

}  // namespace
