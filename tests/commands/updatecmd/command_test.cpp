// The dispatcher of `zv update`: which mode a command line reaches, in
// order of precedence, and the refusals it makes itself before any mode
// runs.
#include "commands/updatecmd/updatecmd.h"

#include <gtest/gtest.h>

#include "base/io/writer.h"
#include "hooks_fixture.h"
#include "support/testenv.h"

namespace zv::updatecmd {
namespace {

using zv::testing::ScopedHome;

struct Ran {
  std::string mode;
  Error err;
  std::string err_text;
  ProjectUpdateOptions project;
  GlobalUpdateParams global;
};

class UpdateDispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    ModesSlot().autoUpdate = [this](cmdtree::Command&, const std::vector<std::string>&,
                                const AutoUpdateOptions& o) {
      ran_.mode = "settings:" + o.schedule;
      return Error{};
    };
    ModesSlot().ssot = [this](cmdtree::Command&, render::Renderer&, const flags::UniversalFlags&,
                          const SsotOptions& o) {
      ran_.mode = o.allProjects ? "ssot:all" : "ssot";
      return Error{};
    };
    ModesSlot().wizard = [this](cmdtree::Command&, render::Renderer&, const flags::UniversalFlags&,
                            const ProjectUpdateOptions& o) {
      ran_.mode = "wizard";
      ran_.project = o;
      return Error{};
    };
    ModesSlot().projectScope = [this](cmdtree::Command&, render::Renderer&,
                                  const flags::UniversalFlags&, const ProjectUpdateOptions& o) {
      ran_.mode = "project";
      ran_.project = o;
      return Error{};
    };
  }
  Ran Run(std::vector<std::string> args) {
    ran_ = {};
    auto cmd = NewCmdWith(" 1.4.0 ");
    io::StringWriter out, err;
    cmd->SetOut(&out);
    cmd->SetErr(&err);
    cmd->SetArgs(std::move(args));
    ran_.err = cmd->ExecuteC().err;
    ran_.err_text = err.str();
    return ran_;
  }

  ScopedHome home_;
  ScopedHooks hooks_;
  Ran ran_;
};

TEST_F(UpdateDispatch, ModesInOrderOfPrecedence) {
  EXPECT_EQ(Run({"--status", "--json", "--global"}).mode, "settings:");
  EXPECT_EQ(Run({"--schedule", "daily", "--ssot"}).mode, "settings:daily");
  EXPECT_EQ(Run({"--ssot", "--all-projects"}).mode, "ssot:all");
  EXPECT_EQ(Run({"--yes"}).mode, "project");  // not a terminal
  HooksSlot().stdoutIsTTY = [] { return true; };
  EXPECT_EQ(Run({"--yes"}).mode, "wizard");
  EXPECT_EQ(Run({".", "--yes"}).mode, "project");
  EXPECT_EQ(Run({"--json"}).mode, "project");
  EXPECT_EQ(Run({"--dry-run"}).mode, "project");
}

TEST_F(UpdateDispatch, TheChannelAndRuntimeReachTheMode) {
  Ran r = Run({".", "--channel", " BETA ", "--target", "claude code"});
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.project.channel, "beta");
  EXPECT_EQ(r.project.channelSource, "flag");
  EXPECT_EQ(r.project.runtimeSpec, "claude-code");
  EXPECT_EQ(r.project.cliVersion, "1.4.0");
  // An explicit blank channel falls back without a refusal.
  r = Run({".", "--channel", " "});
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.project.channel, "stable");
  EXPECT_EQ(r.project.channelSource, "default");
}

TEST_F(UpdateDispatch, RefusalsExitTwoAndNoticesGoToStandardError) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--backup-sessions"}, {"--channel", "dev"},
        {"--beta", "--channel", "stable"}, {"--target", "codex", "--runtime", "cursor"},
        {"--backup", "--no-backup"}}) {
    SCOPED_TRACE(args[0]);
    Ran r = Run(args);
    EXPECT_EQ(r.mode, "");
    const std::optional<int>* code = errors::FirstOffered(r.err, &errors::Abilities::exit_code);
    ASSERT_NE(code, nullptr) << r.err.Message();
    EXPECT_EQ(code->value_or(0), 2) << r.err.Message();
  }
  Ran forced = Run({".", "--no-backup", "--force", "--json"});
  EXPECT_EQ(forced.err_text,
            "[!] --no-backup: skipping pre-update snapshot. Existing files will not be backed up.\n"
            "[!] --force --no-backup: user-modified files will be overwritten with NO recovery "
            "path.\n");
  Ran global = Run({"--global", "--force", "--no-backup", "--backup-sessions"});
  EXPECT_EQ(global.err_text, "");  // refused before the notices
  global = Run({"--global", "--backup", "--dry-run"});
  EXPECT_NE(global.err_text.find("[i] --backup widens project snapshots only"), std::string::npos)
      << global.err_text;
}

}  // namespace
}  // namespace zv::updatecmd
