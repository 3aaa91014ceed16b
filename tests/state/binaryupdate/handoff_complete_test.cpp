/*
 * Runs the Windows replacement handoff on a POSIX host, with files in temporary folders and the
 * system calls swapped through the hooks of ActiveHandoffOS(). Staging writes a pending state and
 * gives the launcher an id and a digest; completion takes both back, checks them against the state
 * and swaps the candidates in. Inspection later decides whether a leftover transaction is still
 * running or should be retired, restoring a missing target from its backup. The hooks and the
 * logger are shared by the whole process, so the fixture must install its own before staging.
 */
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "base/pathx/pathx.h"
#include "base/strutil/strutil.h"
#include "platform/fsutil/errors.h"
#include "state/binaryupdate/handoff.h"
#include "state/binaryupdate/handoff_support.h"
#include "support/testenv.h"

namespace zv::binaryupdate {
namespace {

using zv::testing::ReadFile;
using zv::testing::TempDir;
using zv::testing::WriteFile;

const ctx::Context& Ctx() {
  static const ctx::Context c = ctx::Context::Background();
  return c;
}

// The candidates, backups, helpers and temporaries in a folder.
std::vector<std::string> TransactionFiles(const std::string& dir) {
  // Lock files match neither pattern, because .zv-update.lock follows the target's name, so an
  // empty result still allows them to remain.
  std::vector<std::string> out;
  for (const std::string& n : Names(dir))
    if (strutil::HasPrefix(n, ".zv-update-") || strutil::Contains(n, ".old-")) out.push_back(n);
  return out;
}

// A staged transaction (launch recorded, not run) and a helper beside the
// targets whose parent has already gone.
struct Txn {
  // Members are built in declaration order: slot has to exist before cli and gui read
  // ActiveHandoffOS(), and it is destroyed after everything that follows it.
  SlotGuard slot;
  TempDir bin, home;
  std::string cli = bin.Join(HandoffCLIName(ActiveHandoffOS().os));
  std::string gui = bin.Join(HandoffGUIName(ActiveHandoffOS().os));
  std::string id, digest, state_path;
  std::vector<std::string> logs;
  // Captured before the constructor body replaces the logger. The replacement holds this, so the
  // destructor must put the old one back or later log lines would reach a dead object.
  std::function<void(const std::string&)> saved_log = HandoffLogger();
  Txn() {
    WriteFile(cli, "old cli");
    ActiveHandoffOS().executable = [this]() -> Result<std::string> {
      return bin.Join(".zv-update-helper-1.exe");
    };
    // Acts as if the parent had exited at once: the opened callback still runs and its error is
    // passed on, but nothing waits.
    ActiveHandoffOS().waitForExit = [](int64_t, const std::function<Error()>& opened) { return opened(); };
    ActiveHandoffOS().startDesktop = [this](const std::string& exe) { relaunched.push_back(exe); };
    HandoffLogger() = [this](const std::string& line) { logs.push_back(line); };
  }
  ~Txn() { HandoffLogger() = saved_log; }
  std::vector<std::string> relaunched;
  // Starts no process. The launcher stores the id and digest that a real helper would receive, and
  // Complete() later passes them on, so a test can alter either one in between.
  windowsHandoffLauncher Record() {
    return [this](const std::string&, const std::string&, int64_t, const std::string& i,
                  const std::string& d) -> Result<std::string> {
      id = i, digest = d;
      return std::string("/helper");
    };
  }
  // A failed ASSERT leaves this helper but not the calling test, which would then go on with an
  // empty state_path.
  void StageCLI() {
    auto r = StageWindowsCLIUpdate(home.path(), cli, {}, Record(), Manifest{}, "new cli", {});
    ASSERT_TRUE(r.ok()) << r.error().Message();
    state_path = r->PendingPath;
  }
  void StagePaired() {
    WriteFile(gui, "old gui");
    auto r = StageWindowsDesktopUpdate(home.path(), cli, gui, {}, Manifest{},
                                       std::string("new cli"), std::string("new gui"), {}, Record());
    ASSERT_TRUE(r.ok()) << r.error().Message();
    state_path = r->PendingPath;
  }
  PendingState State() {
    auto r = ReadWindowsPendingStatePath(state_path);
    EXPECT_TRUE(r.ok() && r->found);
    return r.ok() ? r->state : PendingState{};
  }
  // Rewrites the state (and the digest the helper gets).
  void Rewrite(const std::function<void(PendingState&)>& edit) {
    PendingState s = State();
    edit(s);
    ASSERT_TRUE(WritePendingStatePath(state_path, s).ok());
    // Completion compares the digest with the state file's bytes. Without this refresh, an edited
    // state would be refused as changed after launch and never reach the check a test is aiming
    // at.
    digest = Sha(ReadFile(state_path));
  }
  std::string Marker() { return UpdaterDir(home.path()) + "/.zv-update-ready-7.json"; }
  // The default parent number is arbitrary, since waitForExit is replaced; it only has to be
  // positive.
  Result<HandoffOutcome> Complete(int64_t parent = 12345) {
    return CompleteWindowsHandoff(Ctx(), home.path(), parent, Marker(), id, digest);
  }
};

TEST(HandoffComplete, SwapsTheCandidateInAndRetiresTheTransaction) {
  Txn t;
  t.StageCLI();
  auto done = t.Complete();
  ASSERT_TRUE(done.ok()) << done.error().Message();
  EXPECT_TRUE(done->applied);
  EXPECT_EQ(done->updated, (std::vector<std::string>{t.cli}));
  EXPECT_EQ(ReadFile(t.cli), "new cli");
  EXPECT_EQ(ReadFile(t.Marker()), "{\"ready\":true}\n");
  EXPECT_FALSE(Exists(t.state_path));
  // The target and its lock file are all that may remain; candidate and backup are gone.
  EXPECT_EQ(Names(t.bin.path()),
            (std::vector<std::string>{HandoffCLIName(ActiveHandoffOS().os),
                                      HandoffCLIName(ActiveHandoffOS().os) + ".zv-update.lock"}));
  EXPECT_TRUE(t.relaunched.empty());
}

// A wrong digest or transaction id leaves the state file in place. The other four refusals retire
// the transaction: state and candidate are removed and one log line is written. No case may alter
// the target's bytes.
TEST(HandoffComplete, RefusesWhatWasNotStagedForThisHelper) {
  Txn t;
  t.StageCLI();
  const std::string good_digest = t.digest;
  struct Case {
    std::string what;
    std::function<void(Txn&)> setup;
    std::string message;
    bool retired;
  };
  // The first row adds just a newline, which leaves the JSON's meaning intact but changes the
  // file's bytes; that alone must be refused.
  const std::vector<Case> cases = {
      {"other spacing",
       [](Txn& x) { WriteFile(x.state_path, ReadFile(x.state_path) + "\n"); },
       "binaryupdate: pending Windows state changed after launch", false},
      {"foreign transaction",
       [](Txn& x) { x.id = "ffffffffffffffffffffffffffffffff"; },
       "binaryupdate: read pending Windows state: ", false},
      {"stale",
       [](Txn& x) {
         // Goes back 86,401 seconds, one second more than a day.
         x.Rewrite([](PendingState& s) {
           s.CreatedAt = TimePoint::FromUnixNanos(TimePoint::Now().UnixNanos() -
                                                   (24LL * 3600 + 1) * 1000000000LL);
         });
       },
       "binaryupdate: pending Windows update is stale", true},
      {"helper elsewhere",
       [](Txn&) {
         ActiveHandoffOS().executable = []() -> Result<std::string> { return std::string("/tmp/h.exe"); };
       },
       "binaryupdate: Windows helper is not beside the update target", true},
      {"changed target",
       [](Txn& x) { WriteFile(x.cli, "someone else's"); },
       "binaryupdate: Windows update target changed during handoff", true},
      {"changed candidate",
       [](Txn& x) { WriteFile(x.State().CandidatePath, "tampered"); },
       "binaryupdate: Windows update candidate changed after launch", true},
  };
  for (const Case& c : cases) {
    // Takes over the hooks and the logger while t is still alive. A fresh one for each row also
    // undoes the executable hook that "helper elsewhere" replaces.
    Txn x;
    x.StageCLI();
    c.setup(x);
    // Read after setup, because "changed target" writes foreign bytes that must survive the
    // refusal.
    const std::string cli_before = ReadFile(x.cli);
    auto r = x.Complete();
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_TRUE(strutil::HasPrefix(r.error().Message(), c.message))
        << c.what << ": " << r.error().Message();
    EXPECT_EQ(ReadFile(x.cli), cli_before) << c.what;
    EXPECT_EQ(Exists(x.state_path), !c.retired) << c.what;
    EXPECT_EQ(errors::Is(r.error(), ErrConcurrentUpdate()), c.what == "changed target") << c.what;
    if (c.retired) {
      EXPECT_EQ(TransactionFiles(x.bin.path()), std::vector<std::string>{}) << c.what;
      ASSERT_EQ(x.logs.size(), 1u) << c.what;
      EXPECT_TRUE(strutil::Contains(x.logs[0], "binaryupdate: cleared stale Windows update state"));
    }
  }
  (void)good_digest;
  EXPECT_EQ(t.Complete(0).error().Message(), "binaryupdate: parent PID must be positive");
}

TEST(HandoffComplete, APairedSwapIsAllOrNothingAcrossRetries) {
  Txn t;
  t.StagePaired();
  auto real = ActiveHandoffOS().moveNoReplace;
  int cli_failures = 0;
  ActiveHandoffOS().moveNoReplace = [&](const std::string& from, const std::string& to) -> Error {
    // Fails just the move that brings the candidate onto the CLI path. Backup names share the
    // .zv-update- prefix, so they are excluded by name; otherwise putting the old CLI back would
    // fail too and the test would exercise a failed rollback instead.
    if (to == t.cli && strutil::HasPrefix(pathx::Base(from), ".zv-update-") &&
        !strutil::HasPrefix(pathx::Base(from), ".zv-update-backup-")) {
      ++cli_failures;
      return fsutil::NewLinkError("MoveFileEx", from, to, fsutil::WinErr(fsutil::kWinSharingViolation));
    }
    return real(from, to);
  };
  auto r = t.Complete();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(strutil::HasPrefix(r.error().Message(), "binaryupdate: Windows replacement remained locked: "))
      << r.error().Message();
  // A sharing violation is retried: 50 attempts with a pause between neighbours, hence 49 pauses.
  EXPECT_EQ(cli_failures, 50);
  EXPECT_EQ(t.slot.pauses, 49);
  // Every attempt's desktop swap was rolled back; the transaction retired.
  EXPECT_EQ(ReadFile(t.gui), "old gui");
  EXPECT_EQ(ReadFile(t.cli), "old cli");
  EXPECT_FALSE(Exists(t.state_path));
  EXPECT_TRUE(t.relaunched.empty());
}

TEST(HandoffComplete, PairedUpdateRelaunchesTheDesktopAppAfterSuccess) {
  Txn t;
  t.StagePaired();
  auto r = t.Complete();
  ASSERT_TRUE(r.ok()) << r.error().Message();
  // The desktop app is swapped before the CLI, so a CLI failure, as in the test above, finds a
  // desktop swap to undo.
  EXPECT_EQ(r->updated, (std::vector<std::string>{t.gui, t.cli}));
  EXPECT_EQ(ReadFile(t.gui), "new gui");
  EXPECT_EQ(ReadFile(t.cli), "new cli");
  EXPECT_EQ(t.relaunched, (std::vector<std::string>{t.gui}));
  EXPECT_EQ(Names(t.bin.path()).size(), 4u);  // two targets, two lock files
}

TEST(HandoffComplete, TargetsThatAlreadyHoldTheirCandidatesAreNotSwappedAgain) {
  Txn t;
  t.StagePaired();
  // Neither target holds its staged old bytes any more, but both equal their candidates, so this
  // counts as finished work and not as a foreign change.
  WriteFile(t.cli, "new cli");
  WriteFile(t.gui, "new gui");
  auto r = t.Complete();
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->updated, (std::vector<std::string>{t.cli, t.gui}));
  EXPECT_FALSE(Exists(t.state_path));
  EXPECT_EQ(Names(t.bin.path()).size(), 4u);
}

TEST(HandoffComplete, AMissingTargetWhoseBackupHoldsTheOldBytesIsReplaced) {
  Txn t;
  t.StageCLI();
  const PendingState s = t.State();
  // Recreates a helper that stopped after moving the old file aside and before moving the new one
  // in.
  ASSERT_EQ(::rename(t.cli.c_str(), s.BackupPath.c_str()), 0);
  // The interrupted attempt's backup name is taken: the swap uses a default one.
  auto r = t.Complete();
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(ReadFile(t.cli), "new cli");
  // That backup stays for a later pruning.
  EXPECT_EQ(ReadFile(s.BackupPath), "old cli");
}

TEST(HandoffComplete, AFailedRestoreKeepsTheStateAndTheBackupForRecovery) {
  Txn t;
  t.StageCLI();
  const PendingState s = t.State();
  auto real = ActiveHandoffOS().moveNoReplace;
  ActiveHandoffOS().moveNoReplace = [&](const std::string& from, const std::string& to) -> Error {
    // Blocks every move onto the target, the restoring one included, so the old bytes survive only
    // in the backup. The code differs from a sharing violation and is not retried, hence zero
    // pauses below. The state file must stay, as it records where that backup is.
    if (to == t.cli) return fsutil::NewLinkError("MoveFileEx", from, to, fsutil::WinErr(1));
    return real(from, to);
  };
  auto r = t.Complete();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(errors::Is(r.error(), ErrRollbackFailed())) << r.error().Message();
  EXPECT_EQ(t.slot.pauses, 0);
  EXPECT_TRUE(Exists(t.state_path));
  EXPECT_EQ(ReadFile(s.BackupPath), "old cli");
  EXPECT_FALSE(Exists(t.cli));

  // The next inspection restores the target from that backup.
  ActiveHandoffOS().moveNoReplace = real;
  auto pending = WindowsCLIReplacementPending(t.home.path(), t.cli);
  ASSERT_TRUE(pending.ok()) << pending.error().Message();
  EXPECT_FALSE(*pending);
  EXPECT_EQ(ReadFile(t.cli), "old cli");
  EXPECT_FALSE(Exists(t.state_path));
  EXPECT_FALSE(Exists(s.BackupPath));
  EXPECT_FALSE(Exists(s.CandidatePath));
}

// ---- inspection -------------------------------------------------------------

pid_t DeadPID() {
  // The child leaves through _exit so that it runs none of the test process's exit handlers. The
  // waitpid below reaps it; until then it would remain a zombie, which still counts as an existing
  // process.
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  int st = 0;
  ::waitpid(pid, &st, 0);
  return pid;
}

TEST(HandoffInspect, TellsInFlightFromTerminalTransactions) {
  Txn t;
  auto empty = WindowsCLIReplacementPending(t.home.path(), t.cli);
  ASSERT_TRUE(empty.ok());
  EXPECT_FALSE(*empty);

  t.StageCLI();  // staged by this live process
  auto live = WindowsCLIReplacementPending(t.home.path(), t.cli);
  ASSERT_TRUE(live.ok()) << live.error().Message();
  EXPECT_TRUE(*live);
  EXPECT_FALSE(*WindowsCLIReplacementPending(t.home.path(), t.bin.Join("other")));

  {  // A helper at work holds the lock: pending, whatever the state says.
    // A dead staging process would normally end the transaction. The held lock outranks that, and
    // once this block releases it, the next inspection retires the same state.
    t.Rewrite([](PendingState& s) { s.StagingPID = DeadPID(); });
    auto held = LockWindowsUpdateTarget(Ctx(), t.cli, LockWait::kFailImmediately);
    ASSERT_TRUE(held.ok());
    EXPECT_TRUE(*WindowsCLIReplacementPending(t.home.path(), t.cli));
    EXPECT_TRUE(Exists(t.state_path));
  }
  auto dead = WindowsCLIReplacementPending(t.home.path(), t.cli);
  ASSERT_TRUE(dead.ok());
  EXPECT_FALSE(*dead);
  EXPECT_FALSE(Exists(t.state_path));
  ASSERT_EQ(t.logs.size(), 1u);
  EXPECT_TRUE(strutil::Contains(t.logs[0], "update process exited before the replacement completed"));
  EXPECT_EQ(TransactionFiles(t.bin.path()), std::vector<std::string>{});

  // A desktop transaction never makes the CLI pending.
  t.StagePaired();
  // A live staging process rules out retirement, so the false result below comes from the
  // transaction being a desktop one.
  t.Rewrite([](PendingState& s) { s.StagingPID = ::getpid(); });
  EXPECT_FALSE(*WindowsCLIReplacementPending(t.home.path(), t.cli));
  EXPECT_TRUE(Exists(t.state_path));
}

TEST(HandoffInspect, TerminalReasonsInOrder) {
  Txn t;
  t.StageCLI();
  const PendingState base = t.State();
  const TimePoint now = TimePoint::Now();
  auto alive = [](int64_t) { return true; };
  struct Case {
    std::string reason;
    std::function<void(PendingState&)> edit;
  };
  const std::vector<Case> cases = {
      {"", [](PendingState&) {}},
      {"staged update is stale", [](PendingState& s) { s.CreatedAt = TimePoint{}; }},
      {"staged update is incomplete", [](PendingState& s) { s.CandidateSHA256 = "abc"; }},
      {"staged update backup path is invalid", [](PendingState& s) { s.BackupPath = "/tmp/x.tmp"; }},
      {"replacement already applied to this binary",
       [&](PendingState& s) { s.CurrentSHA256 = Sha("x"), WriteFile(t.cli, "new cli"); }},
      {"target binary changed during handoff", [&](PendingState&) { WriteFile(t.cli, "theirs"); }},
      {"staged replacement bytes are gone",
       [&](PendingState& s) { WriteFile(t.cli, "old cli"), ::unlink(s.CandidatePath.c_str()); }},
  };
  // Each row edits a fresh copy of the state, but changes on disk carry over: the CLI goes from
  // "new cli" to "theirs" and back to "old cli", so the rows cannot be reordered freely.
  for (const Case& c : cases) {
    PendingState s = base;
    c.edit(s);
    auto r = WindowsTransactionTerminalReason(now, alive, s);
    ASSERT_TRUE(r.ok()) << c.reason;
    EXPECT_EQ(*r, c.reason);
  }
  PendingState s = base;
  // The last row deleted the candidate; it is put back so that the dead process is the one reason
  // left.
  WriteFile(s.CandidatePath, "new cli");
  auto gone = WindowsTransactionTerminalReason(now, [](int64_t) { return false; }, s);
  EXPECT_EQ(*gone, "update process exited before the replacement completed");
  EXPECT_TRUE(ActiveHandoffOS().pidAlive(::getpid()));
  EXPECT_FALSE(ActiveHandoffOS().pidAlive(DeadPID()));
  EXPECT_FALSE(ActiveHandoffOS().pidAlive(0));
}

TEST(HandoffInspect, RetirementRestoresOnlyAVerifiedBackupAndMalformedStatesStop) {
  Txn t;
  t.StageCLI();
  PendingState s = t.State();
  ::unlink(t.cli.c_str());
  // With the target gone, a backup whose digest does not match the recorded one must not be
  // restored. Retirement then returns an error, and the state stays for a later attempt.
  WriteFile(s.BackupPath, "other bytes");
  Error e = RetireWindowsTransaction(t.state_path, "why", s);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message(), "binaryupdate: cannot restore missing target " + strutil::Quote(t.cli) +
                             ": backup " + strutil::Quote(s.BackupPath) +
                             " is missing or digest does not match expected current SHA256");
  EXPECT_TRUE(Exists(t.state_path));
  PendingState unowned = s;
  unowned.BackupPath = "";
  EXPECT_TRUE(strutil::Contains(RetireWindowsTransaction(t.state_path, "why", unowned).Message(),
                                "is unowned or empty"));

  // The restore never overwrites.
  WriteFile(t.cli, "late");
  EXPECT_TRUE(RestoreWindowsBackupNoReplace(s.BackupPath, t.cli));
  EXPECT_EQ(ReadFile(t.cli), "late");

  // An unreadable state stops the inspection with an error instead of counting as "not pending",
  // and the file is left where it is.
  WriteFile(UpdaterDir(t.home.path()) + "/pending-windows-0.json", "{oops");
  auto r = WindowsCLIReplacementPending(t.home.path(), t.cli);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(strutil::Contains(r.error().Message(), "is malformed; close all other zv processes"))
      << r.error().Message();
  EXPECT_TRUE(Exists(UpdaterDir(t.home.path()) + "/pending-windows-0.json"));
}

}  // namespace
}  // namespace zv::binaryupdate
