// `zv update --global` over a stand-in inventory and kit refresh: the
// refusals (exit 2) before anything is refreshed, the preview (exit 3, or
// 0 with --dry-run), the batch with one row per kit and runtime in
// runtime and kit order, the lifecycle partition that asks the gate for
// the highest satisfiable zv and blocks the kits no zv can satisfy, the
// interactive questions, and an interrupt in the middle of a batch.
#include <gtest/gtest.h>

#include <deque>

#include "base/io/writer.h"
#include "base/json/json.h"
#include "cli/render/renderer.h"
#include "commands/updatecmd/update.h"
#include "hooks_fixture.h"
#include "support/testenv.h"

namespace zv::updatecmd {
namespace {

using installtxn::GlobalKitInstall;
using zv::testing::ScopedHome;

bool Has(const std::string& s, const std::string& sub) { return s.find(sub) != std::string::npos; }

int CodeOf(const Error& e) {
  const std::optional<int>* c = errors::FirstOffered(e, &errors::Abilities::exit_code);
  return c && *c ? **c : (e ? 1 : 0);
}

struct Outcome {
  Error err;
  std::string out, err_text;
  int code() const { return CodeOf(err); }
};

class UpdateGlobal : public ::testing::Test {
 protected:
  void SetUp() override {
    HooksSlot().globalRemoteTargetIDs = [] { return std::vector<std::string>{"claude-code", "codex"}; };
    HooksSlot().discoverGlobalKitInstalls = [this] { return installs_; };
    HooksSlot().refreshInstalledKit = [this](const ctx::Context&,
                                         const kitengine::RefreshInstalledKitParams& p)
        -> Result<kitengine::InstallOutcome> {
      refreshed_.push_back(p.KitName + "@" + p.Targets.at(0));
      if (fail_.count(p.KitName)) return Error::New("write failed: disk on fire");
      kitengine::InstallOutcome vm;
      vm.Result.ReceiptRecorded = true;
      return vm;
    };
  }
  void Install(const std::string& kit, const std::string& target, const std::string& kind = "native") {
    installs_.push_back({kit, "1.0.0", kind, target, "/home/.x/" + target + "/" + kit});
  }
  Outcome Run(GlobalUpdateParams p, flags::UniversalFlags uf = {},
              const ctx::Context& ctx = ctx::Context::Background()) {
    io::StringWriter out, err;
    auto renderer = render::NewForTest(uf.JSON ? render::ModeJSON : render::ModePlain, out, err);
    Outcome o;
    o.err = RunGlobalUpdate(ctx, out, err, *renderer, uf.Normalize(), p);
    o.out = out.str();
    o.err_text = err.str();
    return o;
  }
  static flags::UniversalFlags Yes() {
    flags::UniversalFlags uf;
    uf.Yes = true;
    return uf;
  }
  static GlobalUpdateParams Local() {
    GlobalUpdateParams p;
    p.local = p.localSet = true;
    return p;
  }
  std::vector<std::string> Statuses(const std::string& plain) {
    std::vector<std::string> rows;
    for (const std::string& line : zv::testing::OutputLines(plain))
      if (line.rfind("  - ", 0) == 0) rows.push_back(line.substr(4));
    return rows;
  }

  ScopedHome home_;
  ScopedHooks hooks_;
  std::vector<GlobalKitInstall> installs_;
  std::vector<std::string> refreshed_;
  std::set<std::string> fail_;
};

TEST_F(UpdateGlobal, RefusalsExitTwoBeforeAnythingIsRefreshed) {
  Install("torvik", "claude-code");
  struct Case {
    const char* name;
    GlobalUpdateParams p;
    const char* message;
  };
  GlobalUpdateParams arg;
  arg.args = {"./proj"};
  GlobalUpdateParams both = Local();
  both.remote = both.remoteSet = true;
  GlobalUpdateParams commas;
  commas.kits = ",,";
  GlobalUpdateParams unknown;
  unknown.runtimeSpec = "nosuch";
  GlobalUpdateParams local_only;
  local_only.runtimeSpec = "cursor";
  GlobalUpdateParams other_kit;
  other_kit.kits = "velcana";
  const Case cases[] = {
      {"argument", arg,
       "update --global: does not accept a project directory argument (\"./proj\"); drop the "
       "argument, or omit --global to update a project"},
      {"both sources", both, "update --global: --remote and --local are mutually exclusive"},
      {"empty kit list", commas, "update: --kits must include at least one kit id"},
      {"unknown runtime", unknown, "update --global: unknown runtime target(s) "},
      {"local-only runtime in a remote run", local_only,
       "update --global: runtime target \"cursor\" is available only from an explicit local source"},
      {"no matching install", other_kit,
       "update --global: no Zolvane-owned global installs matched --kits velcana"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = Run(c.p, Yes());
    EXPECT_EQ(o.code(), 2) << o.err.Message();
    EXPECT_TRUE(Has(o.err.Message(), c.message)) << o.err.Message();
  }
  EXPECT_TRUE(refreshed_.empty());
  EXPECT_TRUE(hooks_.gate_calls.empty());
}

TEST_F(UpdateGlobal, AKitWithAPluginInstallIsOnlyReported) {
  Install("torvik", "claude-code", "plugin");
  Install("torvik", "codex");
  Outcome o = Run({}, Yes());
  EXPECT_EQ(o.code(), 2);
  EXPECT_TRUE(Has(o.err.Message(), "user-plugin installs for [torvik] require explicit opt-in"))
      << o.err.Message();
  EXPECT_TRUE(refreshed_.empty());
}

TEST_F(UpdateGlobal, WithoutYesThePreviewRendersAndExitsThree) {
  Install("velcana", "claude-code");
  Install("torvik", "claude-code");
  Install("torvik", "pi");  // not served by the registry: a source row
  Outcome o = Run({});
  EXPECT_EQ(o.code(), 3);
  EXPECT_EQ(o.err.Message(),
            "update: operation not confirmed; re-run with --yes or confirm interactively");
  EXPECT_TRUE(Has(o.err_text, "[i] preview only; re-run with --yes to apply")) << o.err_text;
  EXPECT_TRUE(Has(o.out, "[i] global update preview: 3 kit(s)")) << o.out;
  EXPECT_EQ(Statuses(o.out), (std::vector<std::string>{"torvik [claude-code]: preview",
                                                       "velcana [claude-code]: preview",
                                                       "torvik [pi]: skipped"}));
  EXPECT_TRUE(refreshed_.empty());

  flags::UniversalFlags json;
  json.JSON = true;
  Outcome j = Run({}, json);
  EXPECT_EQ(j.code(), 3);
  EXPECT_FALSE(Has(j.err_text, "preview only")) << j.err_text;
  auto doc = json::Decode(j.out);
  ASSERT_TRUE(doc.ok()) << j.out;
  EXPECT_EQ(doc->Get("kind")->as_string(), "update");
  EXPECT_TRUE(doc->Get("data")->Get("dry_run")->as_bool());
  EXPECT_EQ(doc->Get("data")->Get("scope")->as_string(), "global");
  EXPECT_EQ(doc->Get("data")->Get("backup_skipped"), nullptr);

  GlobalUpdateParams dry;
  dry.dryRun = true;
  EXPECT_EQ(Run(dry).code(), 0);
  EXPECT_EQ(Run(dry, Yes()).code(), 0);
  EXPECT_TRUE(refreshed_.empty());
}

TEST_F(UpdateGlobal, TheBatchRefreshesEachKitAndRuntimeInOrderAndReportsFailures) {
  Install("velcana", "codex");
  Install("torvik", "codex");
  Install("torvik", "claude-code");
  Install("torvik", "pi");
  Install("mira", "claude-code", "plugin");
  fail_ = {"velcana"};
  GlobalUpdateParams p;
  p.noBackup = true;
  Outcome o = Run(p, Yes());
  EXPECT_EQ(refreshed_, (std::vector<std::string>{"torvik@claude-code", "torvik@codex",
                                                  "velcana@codex"}));
  EXPECT_EQ(Statuses(o.out),
            (std::vector<std::string>{"torvik [claude-code]: updated", "torvik [codex]: updated",
                                      "velcana [codex]: failed", "mira: plugin_only",
                                      "torvik [pi]: skipped"}));
  EXPECT_TRUE(Has(o.out, "[X] global update finished with 1 failure(s), 2 updated: 5 kit(s)"))
      << o.out;
  EXPECT_TRUE(Has(o.err_text, "[i] updating torvik [claude-code] (1/3)...")) << o.err_text;
  EXPECT_TRUE(Has(o.err_text, "[i] updating velcana [codex] (3/3)...")) << o.err_text;
  EXPECT_EQ(o.code(), 1);
  EXPECT_EQ(o.err.Message(),
            "update --global: velcana: write failed: disk on fire; next: re-run with `-y` after "
            "fixing the cause, or report with the support bundle; finished with 1 failure(s), 2 "
            "updated; see rows above");
  // The gate ran once, before the first kit.
  ASSERT_EQ(hooks_.gate_calls.size(), 1u);
  EXPECT_EQ(hooks_.gate_calls[0].Mode, "kit-only");
  EXPECT_EQ(hooks_.gate_calls[0].RequiredVersion, "");
}

TEST_F(UpdateGlobal, AGateRefusalStopsTheBatchBeforeAnyKit) {
  Install("torvik", "claude-code");
  HooksSlot().ensureLifecycleCLI = [](const ctx::Context&, const binaryupdate::LifecycleOptions&) {
    return Error::New("lifecycle CLI update blocked by Homebrew; run `brew upgrade zv`");
  };
  Outcome o = Run(Local(), Yes());
  EXPECT_EQ(o.code(), 1);
  EXPECT_TRUE(errors::Is(o.err, ErrGlobalLifecycleHardGate())) << o.err.Message();
  EXPECT_TRUE(Has(o.err.Message(), "\nWhy: this zv install is managed by a package manager"))
      << o.err.Message();
  EXPECT_TRUE(refreshed_.empty());
}

// Running 1.4.0; the registry's candidate is 1.6.0. alpha needs 1.5.0 and
// beta 1.5.5 (an update satisfies both: the gate is asked for 1.5.5);
// gamma needs 9.0.0 on two runtimes: one failed row, not refreshed.
TEST_F(UpdateGlobal, TheLifecyclePartitionAsksForTheHighestAndBlocksTheRest) {
  Install("alpha", "claude-code");
  Install("beta", "codex");
  Install("gamma", "claude-code");
  Install("gamma", "codex");
  HooksSlot().remoteKitCLIRequirements = [](const ctx::Context&, const std::vector<std::string>& ids,
                                        const kitupdate::IncomingOptions& o) {
    EXPECT_EQ(o.channel, "stable");
    // The requirement is read for the first runtime of the filter.
    EXPECT_EQ(o.runtime, "claude-code");
    std::vector<kitupdate::KitCLIRequirement> out;
    for (const std::string& id : ids)
      out.push_back({id, id == "alpha" ? "1.5.0" : id == "beta" ? "1.5.5" : "9.0.0", {}, "stable"});
    return Result<std::vector<kitupdate::KitCLIRequirement>>(out);
  };
  int probes = 0;
  HooksSlot().probeLifecycleCLI = [&probes](const ctx::Context&,
                                            const binaryupdate::LifecycleOptions&) {
    ++probes;
    return Result<binaryupdate::LifecycleProbe>(
        binaryupdate::LifecycleProbe{"update-available", "1.6.0", "stable"});
  };
  GlobalUpdateParams p;
  p.cliVersion = "1.4.0";
  p.runtimeSpec = "claude-code,codex";
  Outcome o = Run(p, Yes());
  ASSERT_EQ(hooks_.gate_calls.size(), 1u);
  EXPECT_EQ(hooks_.gate_calls[0].RequiredVersion, "1.5.5");
  EXPECT_TRUE(hooks_.gate_calls[0].AllowOfflineFallback);
  EXPECT_EQ(probes, 1);
  EXPECT_EQ(refreshed_, (std::vector<std::string>{"alpha@claude-code", "beta@codex"}));
  EXPECT_EQ(Statuses(o.out), (std::vector<std::string>{"alpha [claude-code]: updated",
                                                       "beta [codex]: updated", "gamma: failed"}));
  EXPECT_TRUE(Has(o.out, "Why: the stable gamma kit requires zv >= 9.0.0; the newest stable "
                         "build of zv is 1.6.0, so no stable build satisfies this kit yet"))
      << o.out;
  EXPECT_TRUE(Has(o.out, "wait for the next stable release of zv, then re-run only this "
                         "destination: `zv update --global --yes --kits gamma`"))
      << o.out;
  EXPECT_EQ(o.code(), 1);
}

TEST_F(UpdateGlobal, AGroupWhoseRequirementsCannotBeReadBlocksNothing) {
  Install("torvik", "claude-code");
  HooksSlot().resolveKitOnlyLifecycle = [](const ctx::Context&, const std::string&, const std::string&,
                                       const std::vector<std::string>&, const kitupdate::IncomingOptions&) {
    return Result<kitupdate::KitOnlyLifecycle>(Error::New("update: login required for remote registry: x"));
  };
  GlobalUpdateParams p;
  p.channel = " BETA ";
  p.channelSet = true;
  flags::UniversalFlags uf = Yes();
  uf.JSON = true;
  Outcome o = Run(p, uf);
  EXPECT_EQ(o.code(), 0) << o.err.Message();
  EXPECT_EQ(refreshed_, (std::vector<std::string>{"torvik@claude-code"}));
  ASSERT_EQ(hooks_.gate_calls.size(), 1u);
  EXPECT_EQ(hooks_.gate_calls[0].RequiredVersion, "");
  // The gate and the rows get the channel by its name.
  EXPECT_EQ(hooks_.gate_calls[0].Channel, "beta");
  auto doc = json::Decode(o.out);
  ASSERT_TRUE(doc.ok()) << o.out;
  EXPECT_EQ(doc->Get("data")->Get("channel")->as_string(), "beta");
  EXPECT_EQ(doc->Get("data")->Get("channel_source")->as_string(), "flag");
}

TEST_F(UpdateGlobal, AnInterruptTurnsTheRemainingKitsIntoFailedRows) {
  Install("torvik", "claude-code");
  Install("velcana", "claude-code");
  ctx::Cancellable c = ctx::WithCancel(ctx::Context::Background());
  HooksSlot().refreshInstalledKit = [&](const ctx::Context&, const kitengine::RefreshInstalledKitParams& p)
      -> Result<kitengine::InstallOutcome> {
    refreshed_.push_back(p.KitName);
    c.cancel();
    kitengine::InstallOutcome vm;
    vm.Result.ReceiptRecorded = true;
    return vm;
  };
  flags::UniversalFlags uf = Yes();
  uf.JSON = true;
  Outcome o = Run(Local(), uf, c.ctx);
  EXPECT_EQ(refreshed_, (std::vector<std::string>{"torvik"}));
  auto doc = json::Decode(o.out);
  ASSERT_TRUE(doc.ok()) << o.out;
  const json::Array& kits = doc->Get("data")->Get("kits")->as_array();
  ASSERT_EQ(kits.size(), 2u);
  EXPECT_EQ(kits[1].Get("status")->as_string(), "failed");
  EXPECT_EQ(kits[1].Get("why")->as_string(), "update interrupted");
  EXPECT_EQ(kits[1].Get("next")->as_string(),
            "re-run `zv update --global --yes` to continue remaining kits");
  EXPECT_EQ(o.code(), 1);
}

class UpdateGlobalInteractive : public UpdateGlobal {
 protected:
  void SetUp() override {
    UpdateGlobal::SetUp();
    HooksSlot().stdoutIsTTY = [] { return true; };
    HooksSlot().readAnswer = [this]() -> Result<std::string> {
      if (answers_.empty()) return std::string();
      Result<std::string> a = answers_.front();
      answers_.pop_front();
      return a;
    };
    Install("torvik", "claude-code");
    Install("torvik", "codex");
  }
  std::deque<Result<std::string>> answers_;
};

TEST_F(UpdateGlobalInteractive, AnswersAcceptOrDeclineARuntime) {
  struct Case {
    const char* answer;
    bool yes;
  };
  for (const Case& c : {Case{" Yes \n", true}, Case{"y", true}, Case{"\n", false},
                        Case{"yep\n", false}, Case{"", false}}) {
    SCOPED_TRACE(c.answer);
    refreshed_.clear();
    answers_ = {std::string(c.answer), std::string("n\n")};
    Outcome o = Run(Local());
    EXPECT_EQ(o.code(), 0) << o.err.Message();
    EXPECT_EQ(refreshed_.size(), c.yes ? 1u : 0u);
    if (!c.yes) {
      EXPECT_EQ(Statuses(o.out), std::vector<std::string>{});
    } else {
      EXPECT_EQ(Statuses(o.out), (std::vector<std::string>{"torvik [claude-code]: updated",
                                                           "torvik [codex]: skipped"}));
    }
    EXPECT_TRUE(Has(o.out, "Runtime claude-code \u2014 1 kit(s): torvik")) << o.out;
    EXPECT_TRUE(Has(o.err_text, "Update claude-code? [y/N]: ")) << o.err_text;
  }
}

TEST_F(UpdateGlobalInteractive, AnUnreadableAnswerEndsTheRunAfterTheAcceptedRuntimes) {
  answers_ = {std::string("y\n"), Result<std::string>(Error::New("input closed"))};
  Outcome o = Run(Local());
  EXPECT_EQ(o.code(), 1);
  EXPECT_EQ(o.err.Message(), "update --global: read confirmation: input closed");
  EXPECT_EQ(refreshed_, (std::vector<std::string>{"torvik@claude-code"}));
  EXPECT_EQ(Statuses(o.out), std::vector<std::string>{});
}

}  // namespace
}  // namespace zv::updatecmd

namespace zv::updatecmd {
namespace {

// Every install is on a runtime the registry does not serve: the source
// rows are the whole result, previewed (exit 3) or, with --yes, rendered
// with success and nothing refreshed.
TEST_F(UpdateGlobal, OnlySourceRows) {
  Install("torvik", "pi");
  Install("torvik", "pi");  // listed twice: one row
  Outcome preview = Run({});
  EXPECT_EQ(preview.code(), 3);
  EXPECT_EQ(Statuses(preview.out), std::vector<std::string>{"torvik [pi]: skipped"});
  Outcome yes = Run({}, Yes());
  EXPECT_EQ(yes.code(), 0) << yes.err.Message();
  EXPECT_EQ(Statuses(yes.out), std::vector<std::string>{"torvik [pi]: skipped"});
  EXPECT_TRUE(Has(yes.out, "Why: remote update does not support this runtime")) << yes.out;
  EXPECT_TRUE(refreshed_.empty());
  EXPECT_TRUE(hooks_.gate_calls.empty());
  // A local run refreshes it.
  installs_.pop_back();
  Outcome local = Run(Local(), Yes());
  EXPECT_EQ(local.code(), 0) << local.err.Message();
  EXPECT_EQ(refreshed_, std::vector<std::string>{"torvik@pi"});
}

}  // namespace
}  // namespace zv::updatecmd
