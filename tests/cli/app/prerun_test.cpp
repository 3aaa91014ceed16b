#include "cli/app/prerun.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <stdexcept>

#include "base/io/writer.h"
#include "cli/cmdtree/tree.h"
#include "cli/flags/flags.h"
#include "cli/render/envelope.h"
#include "support/testenv.h"

namespace zv::app {
namespace {

using cmdtree::Command;
using zv::testing::ReadFile;
using zv::testing::ScopedHome;
using zv::testing::TempDir;
using zv::testing::WriteFile;

autoupdate::Getenv EnvMap(std::map<std::string, std::string> m) {
  return [m](const std::string& n) -> std::optional<std::string> {
    auto it = m.find(n);
    if (it == m.end()) return std::nullopt;
    return it->second;
  };
}

TEST(PreRunHelpers, PathRules) {
  EXPECT_TRUE(ReleaseVersion("1.2.3"));
  EXPECT_FALSE(ReleaseVersion(" dev "));
  EXPECT_FALSE(ReleaseVersion(""));
  EXPECT_TRUE(ManagedInstallPath("/home/u/Scoop/apps/zv"));
  EXPECT_TRUE(ManagedInstallPath("/opt/homebrew/Cellar/zv/1/bin/zv"));
  EXPECT_TRUE(ManagedInstallPath("/tmp/go-build123/b001/exe/zv"));
  EXPECT_FALSE(ManagedInstallPath("/usr/local/bin/zv"));
  EXPECT_TRUE(PathUnder("/var/tmpx/zv", "/var/tmpx", "linux"));
  EXPECT_FALSE(PathUnder("/var/other/zv", "/var/tmpx", "linux"));
  EXPECT_FALSE(PathUnder("/VAR/TMPX/zv", "/var/tmpx", "linux"));
  EXPECT_TRUE(PathUnder("/VAR/TMPX/zv", "/var/tmpx", "darwin"));
}

class BackfillTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bin_ = tmp_.Join("bin/zv");
    WriteFile(bin_, "#!/bin/sh\n");
    ::chmod(bin_.c_str(), 0755);
    deps_.Executable = [this]() -> Result<std::string> { return bin_; };
    deps_.LookPath = [this](const std::string&) -> Result<std::string> { return bin_; };
    deps_.TempDir = [] { return std::string("/nonexistent-temp-folder"); };
    deps_.Getenv = EnvMap({{"ZOLVANE_HOME", home_.zolvane_home()}});
  }
  std::string cfg() { return home_.zolvane_home() + "/config.yaml"; }
  ScopedHome home_;
  TempDir tmp_;
  std::string bin_;
  CLIPathBackfillDeps deps_;
};

TEST_F(BackfillTest, NeverCreatesTheFile) {
  EXPECT_FALSE(BackfillCLIPathErr(deps_));
  EXPECT_FALSE(std::filesystem::exists(cfg()));
}

TEST_F(BackfillTest, WritesOnlyTheLeafAndKeepsComments) {
  const std::string before = "# my notes\nupdates:\n    # why stable\n    channel: stable\n";
  WriteFile(cfg(), before);
  ASSERT_FALSE(BackfillCLIPathErr(deps_));
  const std::string after = ReadFile(cfg());
  EXPECT_NE(after.find("# my notes\n"), std::string::npos) << after;
  EXPECT_NE(after.find("    # why stable\n    channel: stable\n"), std::string::npos) << after;
  EXPECT_NE(after.find("cli_path: " + std::filesystem::canonical(bin_).string()), std::string::npos)
      << after;
}

TEST_F(BackfillTest, LeavesTheFileAloneWhenItShould) {
  struct Case {
    std::string name;
    std::function<void(CLIPathBackfillDeps&)> tweak;
    std::string config;
  };
  const std::vector<Case> cases = {
      {"ci",
       [&](CLIPathBackfillDeps& d) {
         d.Getenv = EnvMap({{"ZOLVANE_HOME", home_.zolvane_home()}, {"CI", "true"}});
       },
       "kit: {}\n"},
      {"disabled",
       [&](CLIPathBackfillDeps& d) {
         d.Getenv = EnvMap({{"ZOLVANE_HOME", home_.zolvane_home()}, {"ZV_NO_AUTO_UPDATE", "1"}});
       },
       "kit: {}\n"},
      {"already set", [](CLIPathBackfillDeps&) {}, "updates:\n    cli_path: /x/zv\n"},
      {"in temp", [&](CLIPathBackfillDeps& d) { d.TempDir = [&] { return tmp_.path(); }; },
       "kit: {}\n"},
      {"other zv on PATH",
       [&](CLIPathBackfillDeps& d) {
         WriteFile(tmp_.Join("other/zv"), "x");
         d.LookPath = [&](const std::string&) -> Result<std::string> {
           return tmp_.Join("other/zv");
         };
       },
       "kit: {}\n"},
  };
  for (const Case& c : cases) {
    WriteFile(cfg(), c.config);
    CLIPathBackfillDeps d = deps_;
    c.tweak(d);
    (void)BackfillCLIPathErr(d);
    EXPECT_EQ(ReadFile(cfg()), c.config) << c.name;
  }
}

std::unique_ptr<Command> Leaf(const std::string& use) {
  auto c = std::make_unique<Command>(use, "x");
  c->Run = [](Command&, const std::vector<std::string>&) -> Error { return {}; };
  flags::RegisterUniversal(*c);
  return c;
}

// A tree with setup, kit init and kit install, wired through the builder.
struct Tree {
  explicit Tree(PreRunDeps pre) {
    cmdtree::BuildDeps deps;
    deps.AttachGroupedChildren = [](Command& root, const cmdtree::Metadata&) {
      root.AddCommand(Leaf("setup"));
      root.AddCommand(Leaf("doctor"));
      auto kit = std::make_unique<Command>("kit", "kits");
      kit->AddCommand(Leaf("init"));
      auto install = Leaf("install");
      install->Flags().Bool("global", "", false, "g");
      install->Flags().String("target", "", "", "t");
      kit->AddCommand(std::move(install));
      auto failing = std::make_unique<Command>("fail", "x");
      failing->Run = [](Command&, const std::vector<std::string>&) -> Error {
        return Error::New("boom");
      };
      root.AddCommand(std::move(failing));
      root.AddCommand(std::move(kit));
    };
    InstallPreRun(deps, "1.0.0", std::move(pre));
    root = cmdtree::BuildWithDeps("1.0.0", "", "", std::move(deps));
    root->SetOut(&out);
    root->SetErr(&err);
  }
  cmdtree::ExecResult Run(std::vector<std::string> args) {
    out.clear();
    err.clear();
    return cmdtree::Execute(ctx::Context::Background(), *root, std::move(args));
  }
  std::unique_ptr<Command> root;
  io::StringWriter out, err;
};

TEST(PreRunSteps, LegacyNoticeAfterLifecycleCommandsOnly) {
  ScopedHome home;
  WriteFile(home.home() + "/.claude/.qm.json", R"({"codingLevel": 4})");
  Tree t({});
  ASSERT_FALSE(t.Run({"setup"}).err);
  EXPECT_NE(t.err.str().find("\n[!] legacy Quillmere preferences have not been migrated: " +
                             home.home() + "/.claude/.qm.json"),
            std::string::npos)
      << t.err.str();
  EXPECT_NE(t.err.str().find("\n    Run: zv migrate prefs --dry-run=false --yes\n"),
            std::string::npos);
  ASSERT_FALSE(t.Run({"kit", "init", "--json"}).err);
  EXPECT_NE(t.err.str().find("[!] legacy"), std::string::npos) << "printed in every mode";
  ASSERT_FALSE(t.Run({"kit", "install"}).err);
  EXPECT_EQ(t.err.str(), "");
  EXPECT_TRUE(t.Run({"fail"}).err);
  EXPECT_EQ(t.err.str().find("[!] legacy"), std::string::npos);

  WriteFile(home.zolvane_home() + "/config.yaml", "coding_level: 2\n");
  ASSERT_FALSE(t.Run({"setup"}).err);
  EXPECT_EQ(t.err.str(), "") << "nothing pending once config.yaml has the value";
}

// Through the frame's slot with the real trigger: a refused command leaves
// the auto-update state alone even with a pass due. The program path names
// no file, so an allowed command's start fails after its claim is written.
TEST(PreRunSteps, AutoUpdateGateRefusalsTouchNoState) {
  ScopedHome home;
  TempDir bin;
  const std::string state_dir = home.zolvane_home() + "/state";
  WriteFile(home.zolvane_home() + "/config.yaml", "auto_update:\n  schedule: daily\n");
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string program;
    bool triggers;
  };
  const std::vector<Case> cases = {
      {"CI", {"doctor"}, {{"CI", "true"}}, "zv", false},
      {"--json", {"doctor", "--json"}, {}, "zv", false},
      {"an excluded command", {"kit", "install"}, {}, "zv", false},
      {"a background child", {"doctor"}, {{"ZV_AUTO_UPDATE_CHILD", "1"}}, "zv", false},
      {"switched off", {"doctor"}, {{"ZV_NO_AUTO_UPDATE", " TRUE "}}, "zv", false},
      {"another program name", {"doctor"}, {}, "zv-gui", false},
      {"yes is no switch", {"doctor"}, {{"ZV_NO_AUTO_UPDATE", "yes"}}, "zv", true},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(state_dir);
    PreRunDeps pre;
    pre.Trigger.Executable = [&]() -> Result<std::string> { return bin.Join(c.program); };
    pre.Trigger.Getenv = EnvMap(c.env);
    pre.Trigger.StderrTTY = [] { return true; };
    Tree t(std::move(pre));
    ASSERT_FALSE(t.Run(c.args).err) << c.name;
    EXPECT_EQ(std::filesystem::exists(state_dir), c.triggers) << c.name;
  }
}

TEST(PreRunSteps, AFaultInTheTriggerSlotIsLoggedAndTheCommandRuns) {
  ScopedHome home;
  std::vector<autoupdate::DebugRecord> records;
  autoupdate::DebugSink previous =
      autoupdate::SetDebugSink([&](const autoupdate::DebugRecord& r) { records.push_back(r); });
  PreRunDeps pre;
  pre.Trigger.MaybeRun = [](const TriggerRun&) { throw std::runtime_error("slot fault"); };
  Tree t(std::move(pre));
  EXPECT_FALSE(t.Run({"doctor"}).err);
  autoupdate::SetDebugSink(previous);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].Message, "auto-update: trigger hook recovered from panic");
  EXPECT_EQ(records[0].Value, "slot fault");
}

TEST(PreRunSteps, SkillStoreScopeAndCodexRetarget) {
  ScopedHome home;
  std::vector<SkillStoreScope> scopes;
  int retargets = 0;
  PreRunDeps pre;
  pre.SetScope = [&](const SkillStoreScope& s) { scopes.push_back(s); };
  pre.Homes.Runtimes = {{"codex", [&]() -> std::optional<HomeSettled> {
                           ++retargets;
                           return HomeSettled{"codex_home_retargeted",
                                              "Using the effective Codex home",
                                              {{"from", "/a"}}};
                         }}};
  Tree t(std::move(pre));
  struct Case {
    std::vector<std::string> args;
    bool global;
    int retargets;
    bool info_line;
  };
  const std::vector<Case> cases = {
      {{"kit", "install", "--global", "--target", "codex"}, true, 1, true},
      {{"kit", "install", "--global", "--target", "claude-code"}, true, 0, false},
      {{"kit", "install", "--target", "codex"}, false, 0, false},
      {{"kit", "install", "--global", "--target", "codex", "--json"}, true, 1, false},
      {{"setup"}, false, 0, false},
  };
  for (const Case& c : cases) {
    scopes.clear();
    retargets = 0;
    render::ResetEnvelopeNotices();
    ASSERT_FALSE(t.Run(c.args).err) << c.args.back();
    ASSERT_EQ(scopes.size(), 1u);
    EXPECT_EQ(scopes[0].Global, c.global) << c.args.back();
    EXPECT_EQ(retargets, c.retargets) << c.args.back();
    EXPECT_EQ(t.err.str() == "[i] Using the effective Codex home\n", c.info_line) << t.err.str();
  }
}

}  // namespace
}  // namespace zv::app
