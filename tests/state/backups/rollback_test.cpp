/*
 * Tests the rollback from v3 state to a v2 checkpoint, together with the journal that makes it
 * resumable. Most rollback tests capture a checkpoint through RolledHome, change the files with
 * MoveOn, call RunRollback with the counting callbacks from Opts, then read the report, the
 * journal and the files. The journal links the parts: RunRollback records each step in it, a later
 * run resumes from it, RollbackHold reads its status, and stage cleanup spares what it still
 * needs. Its tests write it directly to set up states that a full run would pass through too
 * quickly.
 */
#include <gtest/gtest.h>

#include "base/json/json.h"
#include "state/backups/checkpoint.h"
#include "state/backups/checkpoint_create.h"
#include "state/backups/rollback_journal.h"
#include "support/backups_fixture.h"
#include "support/faults.h"
#include "support/scoped_env.h"

namespace zv::backups {
namespace {

using namespace zv::backups::testing;

// An error that is not a CheckpointError gives an empty string, so a comparison with an expected
// code fails with a message instead of reading through null.
std::string CodeOf(const Error& e) {
  const CheckpointError* ce = AsCheckpointError(e);
  return ce ? ce->Code : "";
}

// A home whose v2 state was captured by a pre-upgrade checkpoint, then
// moved on: the rollback has something to put back.
class RolledHome {
 public:
  // The variables are set before any checkpoint is made, since they decide which homes it covers.
  // CODEX_HOME points into the temporary home and the others are unset, so settings on the
  // developer's machine can't leak in.
  RolledHome() {
    env_.Set("CODEX_HOME", home_.path() + "/.codex");
    env_.Unset("ZOLVANE_BINARY_UPDATE_URL");
    for (const char* v : {"ZOLVANE_CURSOR_HOME", "DSH_HOME", "GROK_HOME", "ZOLVANE_OMP_HOME",
                          "OMP_HOME", "PI_CODING_AGENT_DIR", "ZOLVANE_PI_HOME"})
      env_.Unset(v);
    WriteFile(z() + "/config.yaml", "v2 config\n");
    WriteFile(z() + "/kits/a/kit.yaml", "name: a\n");
    WriteFile(home_.claude() + "/CLAUDE.md", "v2 claude\n");
  }
  std::string z() const { return home_.zolvane(); }

  // The defaults describe a checkpoint that a rollback accepts: legacy layout, a 2.x version and
  // the pre-upgrade purpose. A failed capture is recorded as a test failure and gives an empty id;
  // the calling test goes on.
  std::string Capture(const std::string& layout = "legacy", const std::string& version = "2.18.3",
                      const std::string& purpose = "pre-upgrade") {
    CheckpointOptions opts;
    opts.Purpose = purpose;
    opts.StateVersion = version;
    opts.Layout = layout;
    opts.Yes = true;
    auto receipt = CreateCheckpoint(Bg(), opts);
    EXPECT_TRUE(receipt.ok()) << (receipt.ok() ? "" : receipt.error().Message());
    return receipt.ok() ? receipt->GetString("id") : "";
  }

  // What the v3 upgrade left behind.
  void MoveOn() {
    WriteFile(z() + "/config.yaml", "v3 config\n");
    // The checkpoint has neither of these two state files, so a restore has to delete them and not
    // just overwrite what it holds. The pending one also makes the rollback warn that it abandoned
    // an unfinished upgrade.
    WriteFile(z() + "/state/skill-store-mode.json", "{}\n");
    WriteFile(z() + "/state/ssot-upgrade.pending.json", "{}\n");
    WriteFile(home_.claude() + "/CLAUDE.md", "v3 claude\n");
  }

 private:
  // Must stay declared before env_: members are destroyed in reverse order, so the variables are
  // dealt with while the home still exists.
  Home home_;
  zv::testing::ScopedEnv env_;
};

struct Calls {
  int freezes = 0;
  int pins = 0;
  int installs = 0;
};

// The callbacks keep a reference to calls, so it must outlive the returned options. Both
// confirmations are given up front so that a run isn't refused for want of consent.
RollbackOptions Opts(Calls& calls, bool pin = true) {
  RollbackOptions o;
  o.FromVersion = "3.1.0";
  o.Confirmed = true;
  o.ConfirmedDiskSpace = true;
  o.FreezeUpdates = [&calls](const ctx::Context&) {
    ++calls.freezes;
    return Error();
  };
  o.PinUpdates = [&calls, pin](const ctx::Context&, const CheckpointRestoration& r)
      -> Result<std::optional<RollbackUpdatePin>> {
    ++calls.pins;
    // An empty optional is a success without a pin, not an error; the refreeze step then finishes
    // with an empty detail.
    if (!pin) return std::optional<RollbackUpdatePin>();
    return std::optional<RollbackUpdatePin>(RollbackUpdatePin{
        r.CLIVersion, "https://releases.zolvane.com/binaries/" + r.CLIVersion + "/binary-update.json",
        ""});
  };
  return o;
}

TEST(RollbackJournal, WithoutAJournalThereIsNoHold) {
  RolledHome h;
  auto j = ReadRollbackJournal();
  ASSERT_TRUE(j.ok());
  EXPECT_FALSE(j->has_value());
  EXPECT_FALSE(RollbackHold().first);
  // Clearing when there is no journal counts as success, so callers need not check first.
  EXPECT_FALSE(ClearRollbackHold());
  // With no journal to consult, the address is judged by its form: the
  // /binaries/2.18.3/binary-update.json tail is cut off and the root remains.
  EXPECT_EQ(UnpinnedRegistryURL("https://mirror.example/binaries/2.18.3/binary-update.json"),
            "https://mirror.example");
}

TEST(RollbackJournal, DocumentFormAndRoundTrip) {
  RolledHome h;
  RollbackJournal j;
  j.CheckpointID = "20261019T080000Z-1a2b3c4d";
  j.Status = "in_progress";
  j.StartedAt = std::chrono::system_clock::now();
  j.InstallCommand = "curl -fsSL https://x <y> && sh";
  j.Steps.push_back(RollbackStepState{"freeze-updater", "pending", "", Time{}});
  // FinishStep also writes the journal to disk, which is why the file can be read straight after
  // it. The step "verify" isn't in the list, so it becomes the second entry while "freeze-updater"
  // stays pending.
  ASSERT_FALSE(j.FinishStep("verify", "skipped", "why"));  // missing: appended
  auto bytes = zv::testing::ReadFile(h.z() + "/backups/rollback/journal.json");
  EXPECT_EQ(bytes.back(), '\n');
  EXPECT_NE(bytes.find("\n  \"version\": 1,\n  \"checkpoint_id\""), std::string::npos) << bytes;
  EXPECT_NE(bytes.find("\\u003cy\\u003e \\u0026\\u0026"), std::string::npos) << bytes;
  // The pending step and the unfinished journal carry the zero time.
  EXPECT_NE(bytes.find("\"finished_at\": \"0001-01-01T00:00:00Z\",\n  \"steps\""),
            std::string::npos)
      << bytes;
  EXPECT_NE(bytes.find("\"status\": \"pending\",\n      \"finished_at\": \"0001-01-01T00:00:00Z\""),
            std::string::npos);
  auto back = ReadRollbackJournal();
  ASSERT_TRUE(back.ok() && back->has_value());
  ASSERT_EQ((*back)->Steps.size(), 2u);
  EXPECT_EQ((*back)->Steps[1].Name, "verify");
  EXPECT_EQ((*back)->Steps[1].Status, "skipped");
  EXPECT_NE((*back)->Steps[1].FinishAt, Time{});
  EXPECT_EQ((*back)->Steps[0].FinishAt, Time{});
  // Encoding the decoded journal must give the same bytes, which shows that reading and rewriting
  // loses no field and changes no formatting.
  EXPECT_EQ(EncodeRollbackJournal(**back), bytes);
}

TEST(RollbackJournal, TimesAreWrittenInTheLocalZone) {
  RolledHome h;
  zv::testing::ScopedEnv tz;
  tz.Set("TZ", "UTC-2");  // two hours east of UTC
  ::tzset();
  RollbackJournal j;
  j.Status = "done";
  // These seconds are midnight UTC on 1 January 2026. At two hours east, with 250 ms added, the
  // text reads 02:00:00.25+02:00, without a trailing zero in the fraction.
  j.StartedAt = Time{} + std::chrono::seconds(1767225600) + std::chrono::milliseconds(250);
  const std::string bytes = EncodeRollbackJournal(j);
  EXPECT_NE(bytes.find("\"started_at\": \"2026-01-01T02:00:00.25+02:00\""), std::string::npos)
      << bytes;
  auto back = DecodeRollbackJournal(bytes);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->StartedAt, j.StartedAt);
  // Unset here, not left to the destructor, so that the following tzset makes the C library drop
  // the zone before other tests format times.
  tz.Unset("TZ");
  ::tzset();
}

TEST(RollbackJournal, HoldAndItsRelease) {
  RolledHome h;
  RollbackJournal j;
  j.CheckpointID = "20261019T080000Z-1a2b3c4d";
  j.Status = "in_progress";
  ASSERT_FALSE(WriteRollbackJournal(j));
  EXPECT_TRUE(RollbackHold().first);
  // A rollback in progress can't be released by hand: the call fails and the hold stays. Once the
  // status is "done" the same call succeeds and the hold ends.
  EXPECT_EQ(CodeOf(ClearRollbackHold()), "rollback.in_progress_other");
  EXPECT_TRUE(RollbackHold().first);
  j.Status = "done";
  ASSERT_FALSE(WriteRollbackJournal(j));
  EXPECT_FALSE(ClearRollbackHold());
  EXPECT_FALSE(RollbackHold().first);
  // A damaged journal is an error for readers, no hold, and stays in place.
  WriteFile(h.z() + "/backups/rollback/journal.json", "{not json");
  auto bad = ReadRollbackJournal();
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().Message().find("backups: rollback journal: "), std::string::npos);
  EXPECT_FALSE(RollbackHold().first);
  // Clearing reports the damage instead of deleting the file, so its content stays available.
  EXPECT_TRUE(ClearRollbackHold());
  EXPECT_TRUE(Exists(h.z() + "/backups/rollback/journal.json"));
}

TEST(RollbackJournal, PinRules) {
  RolledHome h;
  zv::testing::ScopedEnv env;
  // An address under the default root gives an empty string, meaning no custom registry. One on a
  // mirror gives the mirror's root, path included. A 3.0.0 address is not a rollback pin and comes
  // back unchanged, as does a plain root.
  struct Case {
    std::string url, want;
  } cases[] = {
      {"", ""},
      {"https://releases.zolvane.com/binaries/2.18.3/binary-update.json", ""},
      {"https://mirror.example/r/binaries/2.18.3/binary-update.json", "https://mirror.example/r"},
      {"https://mirror.example/binaries/3.0.0/binary-update.json",
       "https://mirror.example/binaries/3.0.0/binary-update.json"},
      {"https://mirror.example", "https://mirror.example"},
  };
  for (const Case& c : cases) EXPECT_EQ(UnpinnedRegistryURL(c.url), c.want) << c.url;
  // The journal's own pin gives back what it replaced, whatever its root.
  RollbackJournal j;
  j.Status = "done";
  j.UpdatePin = RollbackUpdatePin{"2.18.3",
                                  "https://env.example/binaries/2.18.3/binary-update.json", ""};
  ASSERT_FALSE(WriteRollbackJournal(j));
  EXPECT_EQ(UnpinnedRegistryURL("https://env.example/binaries/2.18.3/binary-update.json"), "");
  EXPECT_EQ(UnpinnedRegistryURL(""), "");

  EXPECT_EQ(BinaryUpdateRoot("https://a.example/root//"), "https://a.example/root");
  // Must come before the variable is set below: a blank argument falls back to
  // ZOLVANE_BINARY_UPDATE_URL and, without it, to the public address.
  EXPECT_EQ(BinaryUpdateRoot("  "), "https://releases.zolvane.com");
  env.Set("ZOLVANE_BINARY_UPDATE_URL", "https://env.example/");
  EXPECT_EQ(BinaryUpdateRoot(""), "https://env.example");
}

TEST(Rollback, PlanChangesNothing) {
  RolledHome h;
  const std::string id = h.Capture();
  h.MoveOn();
  Calls calls;
  RollbackOptions o = Opts(calls);
  o.DryRun = true;
  RollbackReport rep;
  ASSERT_FALSE(RunRollback(Bg(), o, &rep));
  EXPECT_TRUE(rep.DryRun);
  EXPECT_EQ(rep.Checkpoint.GetString("id"), id);
  ASSERT_TRUE(rep.Verification.has_value());
  ASSERT_TRUE(rep.Restore.has_value());
  // The dry run still verifies the checkpoint and works out the restore, so Written counts files
  // that would be written; config.yaml keeps its v3 text.
  EXPECT_GT(rep.Restore->Written, 0);
  EXPECT_EQ(rep.TargetCLIVersion, "2.18.3");
  ASSERT_EQ(rep.Plan.size(), 8u);
  EXPECT_NE(rep.Plan[5].find("Pin binary updates"), std::string::npos);
  EXPECT_NE(rep.Plan[6].find("no --install-v2 consent"), std::string::npos);
  EXPECT_EQ(calls.freezes, 0);
  EXPECT_FALSE(Exists(h.z() + "/backups/rollback/journal.json"));
  EXPECT_EQ(zv::testing::ReadFile(h.z() + "/config.yaml"), "v3 config\n");
}

TEST(Rollback, RunRestoresRecordsEveryStepAndHolds) {
  RolledHome h;
  const std::string id = h.Capture();
  h.MoveOn();
  Calls calls;
  RollbackReport rep;
  Error e = RunRollback(Bg(), Opts(calls), &rep);
  ASSERT_FALSE(e) << e.Message();
  EXPECT_EQ(zv::testing::ReadFile(h.z() + "/config.yaml"), "v2 config\n");
  EXPECT_FALSE(Exists(h.z() + "/state/ssot-upgrade.pending.json"));
  EXPECT_FALSE(Exists(h.z() + "/state/skill-store-mode.json"));
  // Updates are frozen twice, in the first step and again after the restore, which puts back older
  // configuration. The pin is made once, with the second freeze.
  EXPECT_EQ(calls.freezes, 2);
  EXPECT_EQ(calls.pins, 1);
  ASSERT_TRUE(rep.Journal.has_value());
  const RollbackJournal& j = *rep.Journal;
  EXPECT_EQ(j.Status, "done");
  ASSERT_EQ(j.Steps.size(), 7u);
  for (size_t i = 0; i < 7; ++i) EXPECT_EQ(j.Steps[i].Name, kRollbackSteps[i]);
  // Step 1 records the checkpoint taken of the v3 state before anything is restored.
  EXPECT_EQ(j.Steps[1].Detail, j.PreRollbackID);
  EXPECT_FALSE(j.PreRollbackID.empty());
  EXPECT_EQ(j.Steps[4].Detail, "binary updates pinned to 2.18.3");
  EXPECT_EQ(j.Steps[5].Status, "skipped");
  EXPECT_EQ(j.Steps[5].Detail, "no install consent");
  EXPECT_EQ(j.Steps[6].Detail, "run `zv doctor` after installing the v2 CLI");
  ASSERT_TRUE(rep.Restore.has_value());
  // The warning may stand anywhere in the list, so it is searched for and not read at a fixed
  // index.
  bool abandoned = false;
  for (const std::string& w : rep.Warnings)
    abandoned = abandoned || w.find("abandoned the unfinished SSOT upgrade") != std::string::npos;
  EXPECT_TRUE(abandoned);
  ASSERT_FALSE(rep.NextSteps.empty());
  EXPECT_NE(rep.NextSteps[0].find("official installer"), std::string::npos);
  EXPECT_NE(rep.NextSteps.back().find("`zv self-update --registry-url "
                                      "https://releases.zolvane.com --version 3.1.0 --yes`"),
            std::string::npos)
      << rep.NextSteps.back();
  EXPECT_TRUE(RollbackHold().first);

  RollbackReport again;
  // The journal now says "done", so a second real run is refused. The install step was skipped for
  // lack of consent, and the advice given with the error says so.
  Error done = RunRollback(Bg(), Opts(calls), &again);
  EXPECT_EQ(CodeOf(done), "rollback.already_done");
  const CheckpointError* ce = AsCheckpointError(done);
  ASSERT_NE(ce, nullptr);
  EXPECT_NE(ce->Remediation[0].find("was not installed"), std::string::npos);
  // A plan of the same checkpoint is still computed.
  RollbackOptions plan = Opts(calls);
  plan.DryRun = true;
  RollbackReport p;
  EXPECT_FALSE(RunRollback(Bg(), plan, &p));
  // The first run added a checkpoint of the v3 state, yet the plan still picks the original one
  // and not the newest.
  EXPECT_EQ(p.Checkpoint.GetString("id"), id);
}

class RollbackInterrupted : public ::testing::TestWithParam<std::string> {};

// Runs once per step name. Each run is stopped at that step and then started again without the
// injected failure.
TEST_P(RollbackInterrupted, ResumesAtTheFirstUnfinishedStep) {
  RolledHome h;
  h.Capture();
  h.MoveOn();
  Calls calls;
  {
    zv::testing::ScopedFault fault("backups.rollback." + GetParam() + "=fail");
    RollbackReport rep;
    EXPECT_EQ(CodeOf(RunRollback(Bg(), Opts(calls), &rep)), "rollback.step_failed");
  }
  auto first = ReadRollbackJournal();
  ASSERT_TRUE(first.ok() && first->has_value());
  EXPECT_EQ((*first)->Status, "in_progress");
  std::vector<RollbackStepState> before = (*first)->Steps;
  // The loop has no bound of its own, so each parameter must be the name of a journal step.
  size_t stop = 0;
  while (before[stop].Name != GetParam()) ++stop;
  // The injected failure strikes after the step's result is recorded, so the named step is already
  // finished and the next one is the first to be resumed. For "verify" there is no next step, but
  // the journal still says "in_progress".
  EXPECT_NE(before[stop].Status, "pending");
  if (stop + 1 < before.size()) {
    EXPECT_EQ(before[stop + 1].Status, "pending");
  }

  // A plain re-run picks the journal's checkpoint and passes finished steps.
  RollbackReport rep;
  Error e = RunRollback(Bg(), Opts(calls), &rep);
  ASSERT_FALSE(e) << e.Message();
  EXPECT_TRUE(rep.Resumed);
  ASSERT_TRUE(rep.Journal.has_value());
  EXPECT_EQ(rep.Journal->Status, "done");
  // An unchanged finish time shows that the second run passed over the step; doing it again would
  // have stamped a new one.
  for (size_t i = 0; i <= stop; ++i)
    EXPECT_EQ(rep.Journal->Steps[i].FinishAt, before[i].FinishAt) << before[i].Name;
  EXPECT_TRUE(rep.Restore.has_value());
  EXPECT_FALSE(Exists(h.z() + "/state/ssot-upgrade.pending.json"));
  EXPECT_EQ(zv::testing::ReadFile(h.z() + "/config.yaml"), "v2 config\n");
}

INSTANTIATE_TEST_SUITE_P(EachStep, RollbackInterrupted,
                         ::testing::Values("freeze-updater", "pre-rollback-checkpoint",
                                           "revert-kits", "restore", "refreeze-updater",
                                           "install-v2", "verify"),
                         [](const auto& info) {
                           // GoogleTest allows only letters, digits and underscores in these
                           // names, so "freeze-updater" becomes "freeze_updater".
                           std::string n = info.param;
                           for (char& c : n)
                             if (c == '-') c = '_';
                           return n;
                         });

TEST(Rollback, RefusesANonLegacySourceAndAnotherInProgress) {
  RolledHome h;
  const std::string legacy = h.Capture();
  const std::string ssot = h.Capture("ssot", "3.0.0");
  Calls calls;
  RollbackOptions o = Opts(calls);
  o.CheckpointID = ssot;
  RollbackReport rep;
  EXPECT_EQ(CodeOf(RunRollback(Bg(), o, &rep)), "rollback.source_not_v2");
  RollbackReport rep2;
  // Naming no checkpoint picks the newer ssot one, which is refused; the run doesn't fall back to
  // the older legacy checkpoint.
  EXPECT_EQ(CodeOf(RunRollback(Bg(), Opts(calls), &rep2)), "rollback.source_not_v2");

  RollbackJournal j;
  j.CheckpointID = legacy;
  j.Status = "in_progress";
  ASSERT_FALSE(WriteRollbackJournal(j));
  // This one is legacy too and would pass the source check, so the refusal below comes from the
  // journal naming another checkpoint.
  const std::string other = h.Capture("legacy", "2.17.0", "manual");
  // A plan is refused here as well, unlike after a finished rollback, where it is still computed.
  for (bool dry : {false, true}) {
    RollbackOptions p = Opts(calls);
    p.CheckpointID = other;
    p.DryRun = dry;
    RollbackReport r;
    EXPECT_EQ(CodeOf(RunRollback(Bg(), p, &r)), "rollback.in_progress_other") << dry;
  }
}

TEST(Rollback, InstallAndHealthCheckOutcomes) {
  // When the install needs a restart, the doctor isn't run and verify is skipped. When the doctor
  // can't run, verify still counts as done and the rollback succeeds; the trouble shows in the
  // detail, the Verify record and a warning.
  struct Case {
    std::string name;
    bool restart;
    bool doctor_fails;
    std::string verify_status, verify_detail;
  } cases[] = {
      {"restart", true, false, "skipped", "restart required: run `zv doctor` after restarting"},
      {"doctor cannot run", false, true, "done", "exec failed"},
      {"doctor passes", false, false, "done", "zv doctor passed"},
  };
  for (const Case& c : cases) {
    RolledHome h;
    h.Capture();
    h.MoveOn();
    Calls calls;
    RollbackOptions o = Opts(calls, /*pin=*/false);
    o.InstallV2 = true;
    o.InstallPinned = [&](const ctx::Context&, const CheckpointRestoration& r)
        -> Result<RollbackInstall> {
      ++calls.installs;
      return RollbackInstall{"installed zv " + r.CLIVersion, c.restart,
                             c.restart ? "/tmp/zv.pending" : ""};
    };
    o.RunDoctor = [&](const ctx::Context&) -> Result<RollbackDoctor> {
      if (c.doctor_fails) return Error::New("exec failed");
      return RollbackDoctor{true, "zv doctor passed", {}};
    };
    RollbackReport rep;
    Error e = RunRollback(Bg(), o, &rep);
    ASSERT_FALSE(e) << c.name << ": " << e.Message();
    const RollbackJournal& j = *rep.Journal;
    EXPECT_EQ(j.Steps[4].Detail, "") << c.name;  // no pin was given
    EXPECT_EQ(j.Steps[5].Status, "done") << c.name;
    EXPECT_EQ(j.Steps[6].Status, c.verify_status) << c.name;
    EXPECT_EQ(j.Steps[6].Detail, c.verify_detail) << c.name;
    EXPECT_EQ(rep.NextSteps.back(),
              "Automatic updates stay off; upgrade again explicitly with `zv update` when ready.");
    if (c.restart) {
      EXPECT_NE(rep.NextSteps[0].find("(staged at /tmp/zv.pending) takes over."),
                std::string::npos);
    }
    if (c.doctor_fails) {
      // A "done" verify step says that the check was attempted, not that it passed; OK carries the
      // outcome.
      ASSERT_TRUE(j.Verify.has_value());
      EXPECT_FALSE(j.Verify->OK);
      EXPECT_EQ(rep.Warnings.back(), "zv doctor could not run: exec failed");
    }
  }
}

TEST(Rollback, StageReconciliationKeepsTheRestoreStageOfARollbackInProgress) {
  RolledHome h;
  const std::string id = h.Capture();
  const std::string root = h.z() + "/backups/checkpoints";
  // Two restore stages are left behind, one for the journal's checkpoint and one that no rollback
  // refers to.
  WriteFile(root + "/.restore-" + id + "/journal.json", "{}");
  WriteFile(root + "/.restore-20260101T000000Z-00000000/journal.json", "{}");
  RollbackJournal j;
  j.CheckpointID = id;
  j.Status = "in_progress";
  ASSERT_FALSE(WriteRollbackJournal(j));
  ReconcileCheckpointStages(root);
  EXPECT_TRUE(Exists(root + "/.restore-" + id));
  EXPECT_FALSE(Exists(root + "/.restore-20260101T000000Z-00000000"));
  j.Status = "done";
  ASSERT_FALSE(WriteRollbackJournal(j));
  // With the rollback done nothing will resume from the stage, so the same call now removes it.
  ReconcileCheckpointStages(root);
  EXPECT_FALSE(Exists(root + "/.restore-" + id));
}

TEST(Rollback, WithoutACheckpointNothingIsWritten) {
  RolledHome h;
  Calls calls;
  RollbackReport rep;
  EXPECT_EQ(CodeOf(RunRollback(Bg(), Opts(calls), &rep)), "checkpoint.not_found");
  // The checkpoint is looked up before the first step, so a run without one neither freezes
  // updates nor starts a journal.
  EXPECT_EQ(calls.freezes, 0);
  EXPECT_FALSE(Exists(h.z() + "/backups/rollback/journal.json"));
}

}  // namespace
}  // namespace zv::backups
