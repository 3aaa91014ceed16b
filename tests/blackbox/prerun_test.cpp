// Black-box tests of the housekeeping steps that run before every command.
#include <gtest/gtest.h>

#include <filesystem>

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

}  // namespace
