/*
 * Runs the real command runner against a fake `claude` script and checks the error and output it
 * returns, along with the arguments, config folder and working folder the script logged. The
 * fixture points ZOLVANE_CLAUDE_BIN at the script; a test then sets answers, environment or limits
 * before it calls the runner, since these decide how the run goes. The tests outside the fixture
 * check helpers on plain strings and start no program.
 */
#include "adapters/claude_code/claudecli_runner.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "adapters/claude_code/claudecli_fake.h"
#include "platform/fsutil/file.h"
#include "support/scoped_env.h"
#include "support/testenv.h"

namespace zv::claude_code {
namespace {

using testfixture::FakeClaude;
using zv::testing::ScopedEnv;
using zv::testing::ScopedHome;
using zv::testing::TempDir;

// SetClaudeCLILimits hands back the limits it replaces, and the destructor sets those again. This
// also happens when a failed ASSERT leaves the test early, so a short timeout or small cap does
// not leak into the next test.
class ScopedLimits {
 public:
  explicit ScopedLimits(ClaudeCLILimits l) : prev_(SetClaudeCLILimits(l)) {}
  ~ScopedLimits() { SetClaudeCLILimits(prev_); }

 private:
  ClaudeCLILimits prev_;
};

class ClaudeRunnerTest : public ::testing::Test {
 protected:
  // Clears the two variables that gate the runner, so that settings on the developer's machine
  // cannot change a result. Naming the fake outright also keeps a `claude` installed there from
  // being run.
  void SetUp() override {
    env_.Unset("ZOLVANE_CLAUDE_HOME");
    env_.Unset("ZOLVANE_ALLOW_PROJECT_CLAUDE_CLI");
    env_.Set("ZOLVANE_CLAUDE_BIN", fake_.path());
  }
  ClaudeCLIAnswer Run(const std::string& config, const std::string& cwd,
                      const std::vector<std::string>& args) {
    return DefaultClaudeRunnerWithConfig(config, cwd)(ctx::Context::Background(), args);
  }

  ScopedHome home_;
  ScopedEnv env_;
  FakeClaude fake_;
  TempDir project_;
};

TEST_F(ClaudeRunnerTest, PassesArgumentsWorkingFolderAndConfigFolder) {
  fake_.Answer("installed\n", "", 0);
  // A decoy: the log must show the folder passed to Run, which proves that it wins over an
  // inherited value.
  env_.Set("CLAUDE_CONFIG_DIR", "/elsewhere");
  env_.Set("claude_config_dir", "kept");
  auto a = Run(project_.Join(".claude"), project_.path(),
               {"plugin", "install", "zv-demo@zolvane-local", "--scope", "project"});
  ASSERT_FALSE(a.err) << a.err.Message();
  EXPECT_EQ(a.output, "installed\n");
  EXPECT_EQ(fake_.Argvs(),
            std::vector<std::string>{"plugin install zv-demo@zolvane-local --scope project"});
  EXPECT_EQ(fake_.Configs(), std::vector<std::string>{project_.Join(".claude")});
  // Compares the folders by file identity, not by text, because `pwd` may print another spelling
  // of the same folder when the temporary path goes through a symbolic link.
  auto real = fsutil::Stat(project_.path());
  auto seen = fsutil::Stat(fake_.Cwds().at(0));
  ASSERT_TRUE(real.ok() && seen.ok());
  EXPECT_TRUE(fsutil::SameFile(*real, *seen));
}

TEST_F(ClaudeRunnerTest, UserScopeInheritsConfigFolderUnchanged) {
  fake_.Answer("", "", 0);
  env_.Set("CLAUDE_CONFIG_DIR", "/inherited/claude");
  auto a = Run("", "", {"plugin", "marketplace", "remove", "zolvane-local"});
  ASSERT_FALSE(a.err) << a.err.Message();
  EXPECT_EQ(fake_.Configs(), std::vector<std::string>{"/inherited/claude"});
  EXPECT_EQ(fake_.Argvs(), std::vector<std::string>{"plugin marketplace remove zolvane-local"});
}

// Both exact matches go, the duplicate included, and one new entry is added at the end: six
// entries lose two and gain one, leaving five in their old order. A name that differs in case or
// merely starts with the same letters stays.
TEST(EnvironmentWithOverride, ReplacesOnlyTheExactNameAndAppendsLast) {
  std::vector<std::string> env = {"A=1", "CLAUDE_CONFIG_DIR=/old", "claude_config_dir=x",
                                  "CLAUDE_CONFIG_DIRX=y", "CLAUDE_CONFIG_DIR=/dup", "B=2"};
  EXPECT_EQ(EnvironmentWithOverride(env, "CLAUDE_CONFIG_DIR", "/new"),
            (std::vector<std::string>{"A=1", "claude_config_dir=x", "CLAUDE_CONFIG_DIRX=y", "B=2",
                                      "CLAUDE_CONFIG_DIR=/new"}));
  EXPECT_EQ(EnvironmentWithOverride({}, "K", ""), std::vector<std::string>{"K="});
}

// While ZOLVANE_CLAUDE_HOME is set, the program runs only for a project config folder with the
// allowance set to exactly "1". Words such as "true" and a padded " 1 " do not count, and the
// allowance does nothing for user scope.
TEST_F(ClaudeRunnerTest, RedirectedClaudeHomeGatesTheProgram) {
  struct Case {
    const char* name;
    bool project;
    const char* allow;  // nullptr: unset
    bool runs;
  };
  const Case cases[] = {
      {"user scope, no allowance", false, nullptr, false},
      {"user scope, allowance does not apply", false, "1", false},
      {"project, no allowance", true, nullptr, false},
      {"project, allowed", true, "1", true},
      {"project, true is not 1", true, "true", false},
      {"project, yes is not 1", true, "yes", false},
      {"project, padded 1", true, " 1 ", false},
  };
  env_.Set("ZOLVANE_CLAUDE_HOME", "");
  fake_.Answer("ran", "", 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.allow)
      env_.Set("ZOLVANE_ALLOW_PROJECT_CLAUDE_CLI", c.allow);
    else
      env_.Unset("ZOLVANE_ALLOW_PROJECT_CLAUDE_CLI");
    // The log grows over the whole table, so each case compares with its own starting count. Only
    // the fourth case runs, so the count goes from 0 to 1 there and has to stay at 1 for the last
    // three.
    size_t before = fake_.Argvs().size();
    auto a = Run(c.project ? project_.Join(".claude") : "", "", {"plugin", "list"});
    if (c.runs) {
      EXPECT_FALSE(a.err) << a.err.Message();
      EXPECT_EQ(fake_.Argvs().size(), before + 1);
    } else {
      EXPECT_TRUE(errors::Is(a.err, ErrClaudeCLINotFound()));
      EXPECT_EQ(a.output, "");
      EXPECT_EQ(fake_.Argvs().size(), before);
    }
  }
}

TEST_F(ClaudeRunnerTest, BlankProgramVariableFallsBackToSearchPath) {
  fake_.Answer("from path", "", 0);
  env_.Set("ZOLVANE_CLAUDE_BIN", "   ");
  const char* path = std::getenv("PATH");
  // The fake's folder comes first so that it hides any installed `claude`. The rest of the path is
  // kept because the script itself needs tools such as `cat`.
  env_.Set("PATH", fake_.bin_dir() + ":" + (path ? path : "/usr/bin:/bin"));
  auto a = Run("", "", {"--version"});
  ASSERT_FALSE(a.err) << a.err.Message();
  EXPECT_EQ(a.output, "from path");

  TempDir empty;
  env_.Set("PATH", empty.path() + ":" + (path ? path : "/usr/bin:/bin"));
  auto missing = Run("", "", {"--version"});
  EXPECT_TRUE(errors::Is(missing.err, ErrClaudeCLINotFound()));
}

// A program named by the variable is not looked up elsewhere when it is absent. The failure must
// differ from ErrClaudeCLINotFound, which the search and the gate report.
TEST_F(ClaudeRunnerTest, NamedProgramThatCannotStartIsAStartError) {
  env_.Set("ZOLVANE_CLAUDE_BIN", project_.Join("no-such-claude"));
  auto a = Run("", "", {"plugin", "list"});
  ASSERT_TRUE(a.err);
  EXPECT_FALSE(errors::Is(a.err, ErrClaudeCLINotFound()));
}

// A failed run still returns what was printed, standard output and then standard error in the
// order the script wrote them. IsMissingMessage depends on this, as the text to recognise arrives
// on standard error.
TEST_F(ClaudeRunnerTest, FailureKeepsBothStreamsAsOutput) {
  fake_.Answer("partial\n", "Plugin \"zv-demo\" NOT FOUND\n", 3);
  auto a = Run("", "", {"plugin", "uninstall", "zv-demo@zolvane-local"});
  ASSERT_TRUE(a.err);
  EXPECT_NE(a.err.Message().find("exit status 3"), std::string::npos) << a.err.Message();
  EXPECT_EQ(a.output, "partial\nPlugin \"zv-demo\" NOT FOUND\n");
  EXPECT_TRUE(IsMissingMessage(a.output));
}

// The script would sleep for 30 seconds and the limit is 300 milliseconds. The bound of 10 seconds
// leaves room for a slow machine yet still proves that the sleep was cut short.
TEST_F(ClaudeRunnerTest, HangingProgramIsCutOffAtTheTimeLimit) {
  ClaudeCLILimits l;
  l.command_timeout = std::chrono::milliseconds(300);
  ScopedLimits limits(l);
  fake_.Hang();
  auto start = std::chrono::steady_clock::now();
  auto a = Run("", "", {"plugin", "update", "zv-demo@zolvane-local"});
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(a.err);
  EXPECT_NE(a.err.Message().find("timed out"), std::string::npos) << a.err.Message();
  EXPECT_LT(took, std::chrono::seconds(10));
}

TEST_F(ClaudeRunnerTest, CancellingTheContextEndsTheProgram) {
  fake_.Hang();
  auto c = ctx::WithCancel(ctx::Context::Background());
  // The runner blocks this thread until the program ends, so the cancel has to come from another
  // one. The 200 milliseconds give the program time to start first.
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    c.cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto a = DefaultClaudeRunnerWithConfig("", "")(c.ctx, {"plugin", "install", "x"});
  auto took = std::chrono::steady_clock::now() - start;
  // Must come before the ASSERT below: a failed ASSERT returns at once, and destroying a thread
  // that has not been joined ends the whole test program.
  canceller.join();
  ASSERT_TRUE(a.err);
  EXPECT_TRUE(errors::Is(a.err, errors::ErrCanceled())) << a.err.Message();
  EXPECT_LT(took, std::chrono::seconds(10));
}

// The script writes 3000000 bytes of `z`, of which the first 4096 are kept. Going over the cap is
// not an error: the rest is dropped and the run still ends with the script's exit status.
TEST_F(ClaudeRunnerTest, OutputIsCappedAndTheRunCompletes) {
  ClaudeCLILimits l;
  l.output_cap = 4096;
  ScopedLimits limits(l);
  fake_.Flood();
  // Answer text is printed ahead of the flood, so any text here would use up part of the cap and
  // break the comparison below.
  fake_.Answer("", "", 0);
  auto a = Run("", "", {"plugin", "install", "zv-demo@zolvane-local"});
  ASSERT_FALSE(a.err) << a.err.Message();
  EXPECT_EQ(a.output, std::string(4096, 'z'));
}

// Letter case does not matter. Each phrase that counts as latest also counts as already, but not
// the reverse: "already uninstalled" is only already. A plain "up to date" without "already"
// matches none of the three.
TEST(ClaudeOutputClassification, FollowsThePhraseTable) {
  struct Case {
    const char* text;
    bool already, missing, latest;
  };
  const Case cases[] = {
      {"Plugin zv-demo is already uninstalled", true, false, false},
      {"Error: Plugin \"zv-demo@zolvane-local\" NOT FOUND", false, true, false},
      {"plugin is not installed", false, true, false},
      {"marketplace not declared in settings", false, true, false},
      {"No plugin named zv-demo", false, true, false},
      {"path does not exist", false, true, false},
      {"zv-demo is Already at the latest version", true, false, true},
      {"already up to date", true, false, true},
      {"ALREADY UP-TO-DATE", true, false, true},
      {"zv-demo is up to date", false, false, false},
      {"installed zv-demo", false, false, false},
      {"", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(IsAlreadyMessage(c.text), c.already);
    EXPECT_EQ(IsMissingMessage(c.text), c.missing);
    EXPECT_EQ(IsAlreadyLatestMessage(c.text), c.latest);
  }
}

// The folder is built only for project scope with a project path that is not blank. Other input
// gives an empty string, not a path relative to the current folder.
TEST(LegacyProjectClaudePluginsDir, OnlyProjectScopeWithAProject) {
  EXPECT_EQ(LegacyProjectClaudePluginsDir("project", "/p"), "/p/.claude/plugins");
  EXPECT_EQ(LegacyProjectClaudePluginsDir("project", "  "), "");
  EXPECT_EQ(LegacyProjectClaudePluginsDir("user", "/p"), "");
}

}  // namespace
}  // namespace zv::claude_code
