// The update wizard on a real pseudo-terminal (standard input and output of
// the test process are the terminal's slave side while a run lasts), with
// stand-in steps: which questions it asks, what each answer does, the gate
// that keeps kit steps from running against an outdated program, and how
// quit, interrupts and failed steps end the run.
#include "commands/updatecmd/wizard.h"

#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include "base/io/writer.h"
#include "hooks_fixture.h"
#include "support/testenv.h"

namespace zv::updatecmd {
namespace {

using zv::testing::ScopedHome;

// Points fd 0 and 1 at a fresh pseudo-terminal for as long as it lives.
class OnTerminal {
 public:
  OnTerminal() {
    EXPECT_EQ(::openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0);
    saved_in_ = ::dup(0);
    saved_out_ = ::dup(1);
    ::dup2(slave_, 0);
    ::dup2(slave_, 1);
  }
  ~OnTerminal() {
    ::dup2(saved_in_, 0);
    ::dup2(saved_out_, 1);
    ::close(saved_in_);
    ::close(saved_out_);
    ::close(slave_);
    ::close(master_);
  }
  // What the user types, line by line, before the program asks.
  void Type(const std::string& keys) {
    ASSERT_EQ(::write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  }

 private:
  int master_ = -1, slave_ = -1, saved_in_ = -1, saved_out_ = -1;
};

// One line from the terminal, as the program reads its answers.
Result<std::string> ReadTerminalLine() {
  std::string line;
  char c;
  while (::read(0, &c, 1) == 1) {
    line.push_back(c);
    if (c == '\n') break;
  }
  return line;
}

struct Outcome {
  Error err;
  std::string err_text;
  int code() const { return err ? errors::ExitCodeFor(err) : 0; }
  bool Asked(const std::string& q) const { return err_text.find(q) != std::string::npos; }
};

constexpr const char* kCLIQuestion = "Update the zv CLI now (signed binary self-update)? [y/N/a/s/q]: ";
constexpr const char* kGateQuestion =
    "Update the zv CLI now so kit refresh can continue? [y/N/a/s/q]: ";
constexpr const char* kGlobalQuestion = "Refresh global/user kit installs? [y/N/a/s/q]: ";
constexpr const char* kProjectQuestion =
    "Refresh project kits in the current directory? [y/N/a/s/q]: ";

class Wizard : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_steps_ = WizardStepsSlot();
    HooksSlot().stdoutIsTTY = [] { return io::IsTerminal(1); };
    HooksSlot().readAnswer = ReadTerminalLine;
    HooksSlot().writeFailureReport = [this](const FailureReportRequest& r) {
      reports.push_back(r.err ? r.err.Message() : "rows:" + std::to_string(r.rows.size()));
    };
    WizardStepsSlot().probe =
        [this](const ctx::Context&,
               const ProjectUpdateOptions&) -> Result<binaryupdate::LifecycleProbe> {
      ++probes;
      return binaryupdate::LifecycleProbe{probe_state, "9.9.9", "stable"};
    };
    WizardStepsSlot().ensureCLI = [this](const ctx::Context&, const ProjectUpdateOptions&) {
      ++ensures;
      return Error{};
    };
    WizardStepsSlot().global = [this](cmdtree::Command& c, render::Renderer&,
                                  const flags::UniversalFlags&, const ProjectUpdateOptions& o) {
      ran.push_back("global");
      global_channel = o.channel;
      if (on_global) on_global(c);
      return global_outcome;
    };
    WizardStepsSlot().project = [this](cmdtree::Command&, render::Renderer&,
                                   const flags::UniversalFlags&, const ProjectUpdateOptions&) {
      ran.push_back("project");
      return project_outcome;
    };
    WizardStepsSlot().projectLabels = [this](const ctx::Context&, const ProjectUpdateOptions&) {
      return labels;
    };
  }
  void TearDown() override { WizardStepsSlot() = saved_steps_; }

  Outcome Run(const std::string& typed, std::vector<std::string> args = {},
              const std::string& version = "1.4.0") {
    OnTerminal term;
    term.Type(typed);
    auto cmd = NewCmdWith(version);
    io::StringWriter out, err;
    cmd->SetOut(&out);
    cmd->SetErr(&err);
    cmd->SetArgs(std::move(args));
    ctx::Cancellable root = ctx::WithCancel(ctx::Context::Background());
    cancel_ = root.cancel;
    cmd->SetContext(root.ctx);
    Outcome o;
    o.err = cmd->ExecuteC().err;
    o.err_text = err.str();
    return o;
  }
  void CancelRoot() { cancel_(); }

  ScopedHome home_;
  ScopedHooks hooks_;
  WizardSteps saved_steps_;
  std::function<void()> cancel_;

  std::string probe_state = "update-available";
  int probes = 0;
  int ensures = 0;
  std::vector<std::string> ran;
  std::vector<std::string> reports;
  std::vector<std::string> labels;
  std::string global_channel;
  std::function<void(cmdtree::Command&)> on_global;
  WizardStepOutcome global_outcome{.applied = true};
  WizardStepOutcome project_outcome{.applied = true};
};

TEST_F(Wizard, QuitAtTheFirstQuestionEndsSilently) {
  Outcome o = Run("q\n");
  EXPECT_EQ(o.code(), 0) << o.err_text;
  EXPECT_EQ(o.err_text,
            "[i] Update wizard: CLI \u2192 global kits \u2192 project kits\n"
            "[i] Each step: y=yes, Enter/N=no, a=all remaining, s=skip, q=quit.\n" +
                std::string(kCLIQuestion));
  EXPECT_TRUE(ran.empty());
  EXPECT_EQ(ensures, 0);
}

TEST_F(Wizard, DecliningTheCLIThenAcceptingAKitStepAsksTheGateAgain) {
  // n: program; y: global; n: gate (global skipped); y: project; y: gate.
  Outcome o = Run("n\ny\nn\ny\ny\n");
  ASSERT_EQ(o.code(), 0) << o.err.Message() << "\n" << o.err_text;
  EXPECT_NE(o.err_text.find("[i] skipped CLI update\n"), std::string::npos);
  const std::string gate = "[!] Kit refresh requires a current zv CLI and may run a signed "
                           "self-update.\n    -> Answer the prompt to continue.\n" +
                           std::string(kGateQuestion);
  EXPECT_NE(o.err_text.find(std::string(kGlobalQuestion) + gate), std::string::npos)
      << o.err_text;
  EXPECT_NE(o.err_text.find(std::string(kProjectQuestion) + gate), std::string::npos)
      << o.err_text;
  EXPECT_NE(o.err_text.find("[i] skipped global kit refresh (CLI update declined)\n"),
            std::string::npos);
  EXPECT_EQ(ran, std::vector<std::string>{"project"});
  EXPECT_EQ(ensures, 1);
  EXPECT_EQ(probes, 3);
}

TEST_F(Wizard, TheGateGoesOnWhenTheProgramBecameCurrent) {
  // The first probe finds an update, the gate's probe finds it current.
  WizardStepsSlot().probe =
      [this](const ctx::Context&,
             const ProjectUpdateOptions&) -> Result<binaryupdate::LifecycleProbe> {
    return binaryupdate::LifecycleProbe{++probes == 1 ? "update-available" : "current", "", ""};
  };
  Outcome o = Run("n\ny\nn\n");
  ASSERT_EQ(o.code(), 0) << o.err.Message();
  EXPECT_FALSE(o.Asked(kGateQuestion));
  EXPECT_NE(o.err_text.find("[i] CLI already current; continuing kit refresh\n"),
            std::string::npos);
  EXPECT_EQ(ran, std::vector<std::string>{"global"});
}

TEST_F(Wizard, YesAsksNothingAndNeverSaysNothingApplied) {
  global_outcome = {.note = "no Zolvane-owned global kit installs; skipped"};
  project_outcome = {.note = "no project kits in .zolvane/ownership.json; skipped"};
  Outcome o = Run("", {"--yes"});
  ASSERT_EQ(o.code(), 0) << o.err.Message();
  for (const char* q : {kCLIQuestion, kGateQuestion, kGlobalQuestion, kProjectQuestion})
    EXPECT_FALSE(o.Asked(q)) << q;
  EXPECT_FALSE(o.Asked("nothing applied"));
  EXPECT_NE(o.err_text.find("[i] no Zolvane-owned global kit installs; skipped\n"),
            std::string::npos);
  EXPECT_EQ(ran, (std::vector<std::string>{"global", "project"}));
  EXPECT_EQ(ensures, 1);
  EXPECT_EQ(probes, 0);
}

TEST_F(Wizard, NothingAppliedIsSaidWithoutYes) {
  probe_state = "current";
  Outcome o = Run("n\nn\n");
  ASSERT_EQ(o.code(), 0);
  EXPECT_NE(o.err_text.find("[i] CLI already current\n"), std::string::npos);
  const std::string tail = std::string(kProjectQuestion) +
                           "[i] skipped project kit refresh\n[i] nothing applied\n";
  ASSERT_GE(o.err_text.size(), tail.size());
  EXPECT_EQ(o.err_text.substr(o.err_text.size() - tail.size()), tail) << o.err_text;
  EXPECT_NE(o.err_text.find("[i] skipped global kit refresh\n"), std::string::npos);
}

TEST_F(Wizard, InterruptDuringTheGlobalStep) {
  struct Case {
    const char* name;
    WizardStepOutcome outcome;
    std::string message;
    bool reported;
  };
  const std::vector<Case> cases = {
      {"applied", {.applied = true}, "update: interrupted after partial apply", true},
      {"failed", {.failed = true}, "update: interrupted after partial apply", true},
      {"nothing", {}, "update: interrupted", false},
  };
  for (const Case& c : cases) {
    ran.clear();
    reports.clear();
    global_outcome = c.outcome;
    on_global = [this](cmdtree::Command&) { CancelRoot(); };
    Outcome o = Run("y\ny\ny\n");
    EXPECT_EQ(o.code(), 1) << c.name;
    ASSERT_TRUE(o.err) << c.name;
    EXPECT_EQ(o.err.Message(), c.message) << c.name;
    EXPECT_EQ(ran, std::vector<std::string>{"global"}) << c.name;
    EXPECT_FALSE(o.Asked(kProjectQuestion)) << c.name;
    EXPECT_EQ(!reports.empty(), c.reported) << c.name;
  }
}

TEST_F(Wizard, QuitAtTheProjectQuestionAfterAnAppliedGlobalStep) {
  struct Case {
    std::vector<std::string> args;
    std::string followUp;
  };
  const std::vector<Case> cases = {
      {{}, "zv update ."},
      {{"--channel", "beta", "--kits", " core-x "}, "zv update . --channel beta --kits core-x"},
      {{"--beta"}, "zv update . --beta"},
  };
  probe_state = "current";
  for (const Case& c : cases) {
    Outcome o = Run("y\nq\n", c.args);
    ASSERT_EQ(o.code(), 0) << o.err.Message();
    EXPECT_NE(o.err_text.find(
                  "[i] stopped at your request: the steps you accepted were applied and none "
                  "failed; the remaining steps were not run.\n[i] Next: run `" +
                  c.followUp + "` to finish the remaining steps.\n"),
              std::string::npos)
        << o.err_text;
  }
  global_outcome = {.applied = true, .failed = true};
  Outcome failed = Run("y\nq\n");
  EXPECT_EQ(failed.code(), 1);
  EXPECT_EQ(failed.err.Message(), "update: quit after partial apply");
}

TEST_F(Wizard, BetaBuildIsOfferedTheBetaKitChannel) {
  probe_state = "current";
  Outcome o = Run("y\ny\nn\n", {}, "1.5.0-beta.2");
  ASSERT_EQ(o.code(), 0) << o.err.Message();
  EXPECT_TRUE(o.Asked("This CLI is 1.5.0-beta.2 (beta). Use kit registry channel beta for kit "
                      "refresh? [y/N/a/s/q]: "));
  EXPECT_NE(o.err_text.find("[i] using kit registry channel beta\n"), std::string::npos);
  EXPECT_EQ(global_channel, "beta");

  Outcome flagged = Run("y\nn\n", {"--beta"}, "1.5.0-beta.2");
  EXPECT_FALSE(flagged.Asked("(beta). Use kit registry channel beta"));
  Outcome stable = Run("n\nn\nn\n", {}, "1.4.0");
  EXPECT_FALSE(stable.Asked("Use kit registry channel beta"));
}

TEST_F(Wizard, FailedRowsEndWithTheBatchMessageAfterEveryStep) {
  probe_state = "current";
  kitupdate::GlobalKitUpdateResult row;
  row.Kit = "core-x";
  row.Status = "failed";
  row.Why = "runtime refresh failed";
  row.Next = "re-run `zv update . --yes`";
  project_outcome = {.applied = true, .failed = true, .rows = {row}};
  Outcome o = Run("y\ny\n");
  EXPECT_EQ(o.code(), 1);
  EXPECT_EQ(o.err.Message(),
            "update --global: core-x: runtime refresh failed; next: re-run `zv update . --yes`; "
            "finished with 1 failure(s), 0 updated; see rows above");
  EXPECT_EQ(ran, (std::vector<std::string>{"global", "project"}));
  EXPECT_EQ(reports, std::vector<std::string>{"rows:1"});
}

TEST_F(Wizard, AProjectStepErrorAddsAProjectRowAndKeepsItsCode) {
  probe_state = "current";
  project_outcome = {.err = kitupdate::CommandError(2, "update: nothing to refresh")};
  std::vector<kitupdate::GlobalKitUpdateResult> seen;
  HooksSlot().writeFailureReport = [&](const FailureReportRequest& r) { seen = r.rows; };
  Outcome o = Run("n\ny\n");
  EXPECT_EQ(o.code(), 2);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Kit, "project");
  EXPECT_EQ(seen[0].Status, "failed");
  EXPECT_EQ(seen[0].Why, "project kit refresh failed");
  EXPECT_NE(seen[0].Error.find("nothing to refresh"), std::string::npos);
}

TEST_F(Wizard, AProbeFailureEndsWithTheHardGate) {
  WizardStepsSlot().probe = ProbeUnifiedLifecycleCLI;
  HooksSlot().probeLifecycleCLI = [](const ctx::Context&, const binaryupdate::LifecycleOptions&)
      -> Result<binaryupdate::LifecycleProbe> { return Error::New("release catalog unreadable"); };
  Outcome o = Run("");
  EXPECT_EQ(o.code(), 1);
  EXPECT_TRUE(errors::Is(o.err, ErrGlobalLifecycleHardGate()));
  EXPECT_EQ(o.err.Message().rfind("update --global: lifecycle CLI hard-gate: release catalog "
                                  "unreadable\nWhy: ",
                                  0),
            0u)
      << o.err.Message();
  EXPECT_EQ(reports.size(), 1u);
}

TEST_F(Wizard, RuntimeLabelsAreShownBeforeTheProjectQuestion) {
  probe_state = "current";
  labels = {"core-x [claude-code]", "core-x [codex]"};
  Outcome o = Run("n\nn\n");
  EXPECT_NE(o.err_text.find("[i] project step also refreshes runtime installs: core-x "
                            "[claude-code], core-x [codex]\n" +
                            std::string(kProjectQuestion)),
            std::string::npos)
      << o.err_text;
}

TEST(RunsUnifiedWizard, OnlyABareTerminalRun) {
  ScopedHooks scoped;
  struct Case {
    std::vector<std::string> args;
    bool tty;
    bool want;
  };
  const std::vector<Case> cases = {
      {{}, true, true},
      {{"--yes"}, true, true},
      {{}, false, false},
      {{"--json"}, true, false},
      {{"--quiet"}, true, false},
      {{"--no-interactive"}, true, false},
      {{"--dry-run"}, true, false},
      {{"--global"}, true, false},
      {{"--ssot"}, true, false},
      {{"."}, true, false},
      {{"--status"}, true, false},
      {{"--schedule", ""}, true, false},
  };
  for (const Case& c : cases) {
    HooksSlot().stdoutIsTTY = [&] { return c.tty; };
    auto cmd = NewCmdWith("1.4.0");
    ASSERT_FALSE(cmd->Flags().Parse(c.args));
    std::vector<std::string> positional = cmd->Flags().Args();
    std::string joined;
    for (const std::string& a : c.args) joined += a + " ";
    EXPECT_EQ(RunsUnifiedWizard(*cmd, positional), c.want) << joined << "tty " << c.tty;
  }
}

TEST(UnsignedWindowsBetaNotice, OnlyWindowsBetaBuildsOrChannel) {
  EXPECT_EQ(UnsignedWindowsBetaNotice("linux", "1.5.0-beta.1", "beta"), "");
  EXPECT_EQ(UnsignedWindowsBetaNotice("windows", "1.5.0", "stable"), "");
  EXPECT_NE(UnsignedWindowsBetaNotice("windows", "1.5.0-beta.1", "stable"), "");
  EXPECT_NE(UnsignedWindowsBetaNotice("windows", "1.5.0", " beta "), "");
  // Off Windows nothing is printed, and the mark is left alone.
  io::StringWriter w;
  MaybeWarnUnsignedWindowsBeta(w, false, false, "1.5.0-beta.1", "beta");
  EXPECT_EQ(w.str(), "");
}

}  // namespace
}  // namespace zv::updatecmd
