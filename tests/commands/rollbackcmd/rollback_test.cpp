/*
 * Drives the rollback command in process against a temporary home and checks its exit codes, its
 * reports and the files it leaves behind. Most tests build a Fixture, let CaptureV2 take a
 * checkpoint and then change the home as an upgrade would, and run the command through RunWith.
 * The executable path, and in one test the install step, are injected through Deps, so the test
 * process's own binary is not the one replaced. State on disk carries over between runs in one
 * test: the journal, the configuration and the checkpoint decide whether a later run resumes,
 * refuses or finds nothing to restore.
 */
#include "commands/rollbackcmd/rollbackcmd.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/io/writer.h"
#include "base/json/json.h"
#include "commands/selfupdatecmd/selfupdatecmd.h"
#include "install/skillstore/mode.h"
#include "state/autoupdate/runlock.h"
#include "state/backups/checkpoint.h"
#include "state/backups/rollback_journal.h"
#include "state/binarylifecycle/binarylifecycle.h"
#include "state/config/config.h"
#include "support/dirlist.h"
#include "support/release_standin.h"
#include "support/scoped_env.h"
#include "support/testenv.h"

namespace zv::rollbackcmd {
namespace {

using zv::testing::ReadFile;
using zv::testing::ReleaseStandin;
using zv::testing::ScopedEnv;
using zv::testing::ScopedHome;
using zv::testing::TempDir;
using zv::testing::WriteFile;

struct Ran {
  Error err;
  std::string out, err_text;
  // An error that carries no exit code of its own counts as 1, and no error as 0.
  int code() const { return err ? errors::ExitCode(err).value_or(1) : 0; }
  // Output that does not parse yields an empty value instead of failing here, so assertions print
  // the raw text to show what was really written.
  json::Value doc() const {
    auto v = json::Decode(out);
    return v.ok() ? *v : json::Value();
  }
  // The error envelope of a failed JSON run.
  json::Value error() const {
    auto v = json::Decode(err_text);
    return v.ok() ? *v : json::Value();
  }
};

// The rollback command is itself the root here, so args begin with its flags and not with a
// command name. Each call builds a new command, and only the home on disk links one run to the
// next.
Ran RunWith(const Deps& deps, std::vector<std::string> args, const std::string& version = "3.1.0") {
  auto cmd = NewCmdWithDeps(version, deps);
  io::StringWriter out, err;
  cmd->SetOut(&out);
  cmd->SetErr(&err);
  cmd->SetArgs(std::move(args));
  Ran r;
  r.err = cmd->ExecuteC().err;
  r.out = out.str();
  r.err_text = err.str();
  return r;
}

// Both contents are runnable shell scripts, because the file at exe is executed by the health
// check after it may have been replaced.
const std::string kV3 = "#!/bin/sh\necho zv 3.1.0\n";
// Exits 0 for any arguments, so the health check passes once this content is installed as v2.
const std::string kV2 = "#!/bin/sh\nexit 0\n";

// A home captured at v2 before its skill-store upgrade, then moved on to
// v3, with a release host that serves the pinned v2 release.
struct Fixture {
  ScopedHome home;
  ScopedEnv env;
  TempDir bin;
  // Initialized from bin, so bin must stay declared above it.
  std::string exe = bin.Join("zv");
  Deps deps;

  Fixture() {
    // Points the agents' directories into the temporary home, which keeps captures and restores
    // away from the real ones of whoever runs the tests.
    env.Set("CODEX_HOME", home.home() + "/.codex");
    env.Set("ZOLVANE_CLAUDE_HOME", home.home() + "/.claude");
    // These are removed so that a value inherited from the shell cannot alter confirmation or
    // update behaviour.
    env.Unset("ZOLVANE_PLUGIN_DIR");
    env.Unset("ZV_YES");
    env.Unset("ZV_UPDATER_DISABLED");
    WriteFile(exe, kV3);
    ::chmod(exe.c_str(), 0755);
    // The lambda captures this, so a Fixture must not be copied or moved. It makes the command
    // treat the temporary script as its own binary, which the install step then overwrites.
    deps.executable = [this]() -> Result<std::string> { return exe; };
  }
  std::string z() const { return home.zolvane_home(); }
  std::string Config() const { return ReadFile(z() + "/config.yaml"); }

  // The order matters: the v2 files are written, the checkpoint records them, and only then do the
  // v3 changes land. A rollback must therefore turn kit.yaml from "name: a\nstore: true\n" back
  // into "name: a\n". Returns the checkpoint id, or an empty string after recording a test
  // failure.
  std::string CaptureV2(const std::string& config = "updates:\n  channel: stable\n") {
    WriteFile(z() + "/config.yaml", config);
    WriteFile(z() + "/kits/a/kit.yaml", "name: a\n");
    backups::CheckpointOptions o;
    o.Purpose = "pre-upgrade";
    // This version becomes the rollback target: the plan reports it as target_cli_version, and the
    // install looks for a release with the same number.
    o.StateVersion = "2.18.3";
    o.Layout = "legacy";
    o.Yes = true;
    auto r = backups::CreateCheckpoint(ctx::Context::Background(), o);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().Message());
    // The upgrade to v3 that followed.
    WriteFile(z() + "/kits/a/kit.yaml", "name: a\nstore: true\n");
    WriteFile(z() + "/state/skill-store-mode.json",
              "{\"schema\":\"zolvane.skill-store-mode/v1\",\"scopes\":[]}\n");
    return r.ok() ? r->GetString("id") : "";
  }
};

// The last row uses --to 2 and gets as far as the checkpoint id, which shows that "2" is accepted
// as a spelling of v2. None of the refusals may create the backups directory.
TEST(RollbackCommand, FlagRefusalsExitTwoBeforeAnythingIsRead) {
  Fixture f;
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{}, "rollback: --to v2 is required (only v2 is supported)"},
      {{"--to", "v3"}, "rollback: --to v2 is required (only v2 is supported)"},
      {{"--to", "v2", "--with-desktop"}, "rollback: --with-desktop requires --install-v2"},
      {{"--to", "2", "--checkpoint", "nope"}, "backups: invalid backup id: \"nope\""},
  };
  for (const Case& c : cases) {
    Ran r = RunWith(f.deps, c.args);
    EXPECT_EQ(r.code(), 2) << c.message;
    EXPECT_EQ(r.err.Message(), c.message);
  }
  EXPECT_FALSE(zv::testing::PathExists(f.z() + "/backups"));
}

// Two homes without a checkpoint both exit 5 but need different words: one that no upgrade ever
// touched, and one whose upgrade was committed with nothing to save. The upper-case V2 is accepted
// as well.
TEST(RollbackCommand, NoCheckpointGivesGuidanceAndExitFive) {
  Fixture f;
  WriteFile(f.z() + "/config.yaml", "updates:\n  channel: stable\n");
  Ran r = RunWith(f.deps, {"--to", "V2", "--json"});
  EXPECT_EQ(r.code(), 5) << r.err.Message();
  json::Value doc = r.error();
  EXPECT_EQ(doc.GetString("error_code"), "not_found") << r.err_text;
  // Get returns null for a missing key, so the outer lookup is tested before the inner one is
  // made.
  const json::Value* steps = doc.Get("remediation") ? doc.Get("remediation")->Get("steps") : nullptr;
  ASSERT_NE(steps, nullptr) << r.err_text;
  ASSERT_EQ(steps->as_array().size(), 1u) << r.err_text;  // no candidates line
  EXPECT_NE(steps->as_array()[0].as_string().find("never ran on this home"), std::string::npos);
  EXPECT_FALSE(zv::testing::PathExists(f.z() + "/backups/rollback"));

  // An upgrade that committed a home with no prior state took no checkpoint.
  WriteFile(f.z() + "/state/skill-store-mode.json",
            "{\"schema\":\"zolvane.skill-store-mode/v1\",\"scopes\":[{\"scope\":\"global\","
            "\"committed_at\":\"2026-10-19T08:00:00Z\",\"receipt\":\"state/upgrades/r1.json\"}]}\n");
  // The mode file now lists a committed scope, so the message says there is nothing to restore and
  // cites that scope's receipt.
  Ran nothing = RunWith(f.deps, {"--to", "v2"});
  EXPECT_EQ(nothing.code(), 5);
  EXPECT_NE(nothing.err.Message().find("rollback: nothing to restore: "), std::string::npos)
      << nothing.err.Message();
  EXPECT_NE(nothing.err.Message().find("(receipt state/upgrades/r1.json)"), std::string::npos);
}

TEST(RollbackCommand, DryRunAndUnconfirmedRunsChangeNothing) {
  Fixture f;
  f.CaptureV2();
  // Taken after CaptureV2, so it includes the v3 changes. The comparison at the end covers all
  // three runs at once.
  const auto before = zv::testing::TreeContents(f.z());
  Ran plan = RunWith(f.deps, {"--to", "v2", "--dry-run", "--json"});
  ASSERT_EQ(plan.code(), 0) << plan.err.Message();
  json::Value doc = plan.doc();
  EXPECT_EQ(doc.GetString("kind"), "rollback.plan") << plan.out;
  EXPECT_TRUE(doc.Get("data")->Get("dry_run")->as_bool());
  EXPECT_EQ(doc.Get("data")->GetString("target_cli_version"), "2.18.3");

  // With --json and no --yes the command cannot ask, so it refuses with 3 and puts the reason in
  // the envelope.
  Ran unconfirmed = RunWith(f.deps, {"--to", "v2", "--json"});
  EXPECT_EQ(unconfirmed.code(), 3);
  EXPECT_EQ(unconfirmed.error().GetString("error"), "rollback: not confirmed; re-run with --yes");
  // The plain form prints the plan on standard output before refusing with the same code.
  Ran plain = RunWith(f.deps, {"--to", "v2", "--no-interactive"});
  EXPECT_EQ(plain.code(), 3);
  EXPECT_NE(plain.out.find("Rollback plan (checkpoint "), std::string::npos) << plain.out;
  EXPECT_EQ(zv::testing::TreeContents(f.z()), before);
}

TEST(RollbackCommand, RunRestoresPinsHoldsAndTheUpdateReleasesIt) {
  Fixture f;
  ReleaseStandin host;
  host.Publish("2.18.3", "stable", kV2);
  const std::string id = f.CaptureV2();
  Ran r = RunWith(f.deps, {"--to", "v2", "--install-v2", "--yes", "--json"});
  ASSERT_EQ(r.code(), 0) << r.err.Message() << r.out;
  // Get points into the temporary that doc() returns, so the data is copied here; steps below then
  // refers into this copy.
  json::Value data = *r.doc().Get("data");
  EXPECT_EQ(r.doc().GetString("kind"), "rollback.result");
  const json::Value& steps = *data.Get("journal")->Get("steps");
  ASSERT_EQ(steps.as_array().size(), 7u);
  // A finished step may be done or skipped; pending would mean the run ended without reaching it.
  for (const json::Value& s : steps.as_array())
    EXPECT_NE(s.GetString("status"), "pending") << s.GetString("name");
  EXPECT_EQ(steps.as_array()[5].GetString("detail"), "installed zv 2.18.3");
  EXPECT_EQ(steps.as_array()[6].GetString("detail"), "zv doctor passed");

  EXPECT_EQ(ReadFile(f.z() + "/kits/a/kit.yaml"), "name: a\n");
  EXPECT_EQ(ReadFile(f.exe), kV2);
  auto cfg = config::LoadConfig(f.z() + "/config.yaml");
  ASSERT_TRUE(cfg.ok());
  // Both update switches are off, and the registry URL names the 2.18.3 manifest itself, so a
  // plain update cannot move the home forward again.
  EXPECT_EQ(cfg->AutoUpdate.Schedule, "off");
  EXPECT_FALSE(cfg->Updates.Enabled);
  EXPECT_EQ(cfg->Updates.RegistryURL, host.url() + "/binaries/2.18.3/binary-update.json");
  EXPECT_TRUE(skillstore::ExplainMode().HomeRolledBack);

  // v3 is held, and a second run finds nothing to do.
  host.Publish("3.2.0", "stable", kV3);
  // The update command is told that it runs as 2.18.3. Although 3.2.0 is now on the stable
  // channel, it must report rollback-hold. The empty InstallManager stands for a binary that no
  // package manager owns.
  auto su = selfupdatecmd::NewCmdWith("2.18.3", f.exe, [](const ctx::Context&, const std::string&) {
    return Result<binaryupdate::InstallManager>(binaryupdate::InstallManager{});
  });
  io::StringWriter out, err;
  su->SetOut(&out);
  su->SetErr(&err);
  su->SetArgs({"--check", "--json"});
  // The hold is reported as a status, not as a failure.
  ASSERT_FALSE(su->ExecuteC().err);
  EXPECT_EQ(json::Decode(out.str())->Get("data")->GetString("status"), "rollback-hold")
      << out.str();
  // The completed rollback is remembered, so repeating it is an error that names the checkpoint
  // instead of a second restore.
  Ran again = RunWith(f.deps, {"--to", "v2", "--yes"});
  EXPECT_EQ(again.code(), 1);
  EXPECT_NE(again.err.Message().find("already rolled back to checkpoint " + id),
            std::string::npos)
      << again.err.Message();

  // Lifting the hold puts the registry URL back and ends the hold.
  ASSERT_FALSE(binarylifecycle::ReleaseRollbackHold(f.z(), id));
  // cfg holds the values from before the release, so the file is loaded again. The URL is now
  // empty because the captured configuration never set one.
  cfg = config::LoadConfig(f.z() + "/config.yaml");
  EXPECT_EQ(cfg->Updates.RegistryURL, "");
  EXPECT_FALSE(backups::RollbackHold().first);
}

// Covers two rules in one journal: a manifest URL the user chose is not replaced by a pin, and an
// install that a package manager owns stops the run at that step, leaving it resumable.
TEST(RollbackCommand, AUserManifestURLIsKeptAndAManagedBinaryFailsAtInstall) {
  Fixture f;
  const std::string mine = "https://mirror.example/mine/binary-update.json";
  f.CaptureV2("updates:\n  registry_url: " + mine + "\n");
  // Counts install attempts across both runs, so the resumed one can be shown not to try again.
  int applies = 0;
  f.deps.apply = [&](const ctx::Context&, const binaryupdate::ApplyOptions& o)
      -> Result<binaryupdate::ApplyResult> {
    ++applies;
    // Going from 3.1.0 to 2.18.3 is a downgrade, so the install must explicitly permit it.
    EXPECT_TRUE(o.AllowDowngrade);
    // The run passes --with-desktop, yet this call is asked for the command-line binary alone.
    EXPECT_FALSE(o.IncludeDesktop);
    binaryupdate::ApplyResult res;
    res.Status = "managed-install";
    res.Manager.Name = "Homebrew";
    return res;
  };
  Ran r = RunWith(f.deps, {"--to", "v2", "--install-v2", "--with-desktop", "--yes", "--json"});
  EXPECT_EQ(r.code(), 1);
  EXPECT_EQ(r.error().GetString("error_code"), "unknown") << r.err_text;
  EXPECT_NE(r.error().GetString("error").find("managed by Homebrew"), std::string::npos)
      << r.err_text;
  // The journal outlives the failed run. Steps before the install are done, the install is still
  // pending and the whole is in_progress, which is what lets the next run pick up there.
  auto j = backups::ReadRollbackJournal();
  ASSERT_TRUE(j.ok() && j->has_value());
  EXPECT_EQ((*j)->Status, "in_progress");
  // No pin is recorded because the user's URL was left in place; the configuration check below
  // confirms it.
  EXPECT_FALSE((*j)->UpdatePin.has_value());
  EXPECT_EQ((*j)->Step("refreeze-updater")->Status, "done");
  EXPECT_EQ((*j)->Step("install-v2")->Status, "pending");
  auto cfg = config::LoadConfig(f.z() + "/config.yaml");
  EXPECT_EQ(cfg->Updates.RegistryURL, mine);

  // Without consent the re-run resumes at the install and skips it.
  Ran resumed = RunWith(f.deps, {"--to", "v2", "--yes", "--json"});
  ASSERT_EQ(resumed.code(), 0) << resumed.err.Message();
  json::Value data = *resumed.doc().Get("data");
  EXPECT_TRUE(data.Get("resumed")->as_bool());
  EXPECT_EQ(applies, 1);
  const json::Value* next = data.Get("next_steps");
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(next->as_array().back().as_string(),
            "Automatic updates stay off; upgrade again explicitly with `zv update` when ready.");
}

TEST(RollbackCommand, ARunningBackgroundUpdateRefusesBeforeAnyStep) {
  Fixture f;
  f.CaptureV2();
  auto paths = autoupdate::ResolvePaths(f.z());
  ASSERT_TRUE(paths.ok());
  // Holds the same lock a background update would take, for the length of the run; the call at the
  // end of the test gives it back.
  auto held = autoupdate::AcquireRunLock(ctx::Context::Background(), *paths);
  ASSERT_TRUE(held.ok());
  Ran r = RunWith(f.deps, {"--to", "v2", "--yes"});
  EXPECT_EQ(r.code(), 4);
  EXPECT_EQ(r.err.Message(),
            "rollback: an automatic update is running; wait for it to finish (or close Zolvane "
            "Desktop), then retry");
  // The lock is tested before the journal is created, so a refused run leaves nothing to resume.
  EXPECT_FALSE(zv::testing::PathExists(f.z() + "/backups/rollback/journal.json"));
  (*held)();
}

// Standard input replaced by a pipe holding the answer, for one scope.
class StdinAnswer {
 public:
  explicit StdinAnswer(const std::string& text) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    // The text is written before anyone reads, so it has to fit the pipe's buffer or this would
    // block; the answers here are a few bytes. Closing the write end next gives the reader
    // end-of-file after the answer instead of an endless wait.
    EXPECT_EQ(::write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fds[1]);
    // Keeps the real standard input under another descriptor, because dup2 replaces descriptor 0.
    saved_ = ::dup(STDIN_FILENO);
    ::dup2(fds[0], STDIN_FILENO);
    ::close(fds[0]);
  }
  ~StdinAnswer() {
    ::dup2(saved_, STDIN_FILENO);
    ::close(saved_);
  }

 private:
  int saved_ = -1;
};

TEST(RollbackCommand, TheQuestionAcceptsYesInAnyCaseAndAnythingElseCancels) {
  // A bare newline stands for accepting the default, which is no. Each answer gets its own
  // Fixture, since the accepted one changes the home.
  for (const std::string answer : {"\n", "YES\n"}) {
    Fixture f;
    // Removed so that an inherited setting cannot suppress the question.
    f.env.Unset("ZV_NO_INTERACTIVE");
    f.CaptureV2();
    // Must exist before RunWith, which reads the answer from descriptor 0.
    StdinAnswer in(answer);
    Ran r = RunWith(f.deps, {"--to", "v2"});
    if (answer == "\n") {
      EXPECT_EQ(r.code(), 3);
      // The question and the cancel notice go to standard error, so standard output stays free for
      // the report.
      EXPECT_NE(r.err_text.find("Roll back to checkpoint "), std::string::npos) << r.err_text;
      EXPECT_NE(r.err_text.find("[i] cancelled"), std::string::npos);
      EXPECT_FALSE(zv::testing::PathExists(f.z() + "/backups/rollback/journal.json"));
    } else {
      EXPECT_EQ(r.code(), 0) << r.err.Message();
      EXPECT_NE(r.out.find("[OK] rolled back to checkpoint "), std::string::npos) << r.out;
      EXPECT_EQ(ReadFile(f.z() + "/kits/a/kit.yaml"), "name: a\n");
    }
  }
}

// RunDoctor separates a verdict from a check that could not be made. Exit 0 is healthy, and exit 2
// with output is a completed check that found problems. A binary that says on standard error that
// doctor is not available yields an error instead of a result.
TEST(RollbackCommand, TheHealthCheckOutcomes) {
  TempDir bin;
  const std::string exe = bin.Join("zv");
  Deps deps;
  deps.executable = [&exe]() -> Result<std::string> { return exe; };
  struct Case {
    std::string script;
    // error means that no result comes back at all; ok is the verdict, and counts only when error
    // is false.
    bool error, ok;
    std::string summary, issue;
  } cases[] = {
      {"exit 0", false, true, "zv doctor passed", ""},
      {"printf ' two problems \\nmore\\n'; exit 2", false, false,
       "zv doctor reported problems (exit 2); run `zv doctor` for details", "two problems"},
      {"echo 'doctor: not available in this build' >&2; exit 1", true, false, "", ""},
  };
  for (const Case& c : cases) {
    WriteFile(exe, "#!/bin/sh\n" + c.script + "\n");
    ::chmod(exe.c_str(), 0755);
    auto d = RunDoctor(ctx::Context::Background(), deps);
    ASSERT_EQ(!d.ok(), c.error) << c.script;
    // Without a result there is nothing further to compare for this row.
    if (!d.ok()) continue;
    EXPECT_EQ(d->OK, c.ok) << c.script;
    EXPECT_EQ(d->Summary, c.summary) << c.script;
    // Only the first output line is kept, with its outer blanks trimmed: " two problems \nmore\n"
    // becomes the single issue "two problems".
    EXPECT_EQ(d->Issues, c.issue.empty() ? std::vector<std::string>{}
                                         : std::vector<std::string>{c.issue})
        << c.script;
  }
}

TEST(RollbackCommand, PlainReportLines) {
  backups::RollbackReport rep;
  rep.Checkpoint = json::Value(json::Object{{"id", "c1"}});
  backups::RollbackJournal j;
  j.Steps = {{"freeze-updater", "done", "", {}}, {"install-v2", "skipped", "no install consent", {}}};
  rep.Journal = j;
  rep.Warnings = {"w1"};
  rep.NextSteps = {"n1"};
  // Names are padded to 25 columns and statuses to 9, so details line up. The padding remains when
  // a step has no detail, which is why the first step line ends in blanks.
  EXPECT_EQ(RenderReport(rep),
            "[OK] rolled back to checkpoint c1\n"
            "  freeze-updater           done     \n"
            "  install-v2               skipped  no install consent\n"
            "[!] w1\n"
            "  next: n1\n");
}

}  // namespace
}  // namespace zv::rollbackcmd
